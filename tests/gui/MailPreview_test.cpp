// View Message: the message preview over the window, as each waiting contact
// gets it (header fields, plain and HTML part, files with their sizes),
// stepping by button and by key, the page export of the contact shown, a
// plain-text release without an HTML part, the group's message with nobody
// waiting, a file that cannot be read, and HTML that loads nothing.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include "GuiTestSupport.h"
#include "app/WindowShell.h"
#include "mailing/Greeting.h"
#include "mailing/MailPreview.h"
#include "mailing/PressKit.h"
#include "ui_MailPreview.h"

namespace zarvo::test {
namespace {

using Preview = MainWindowTest;

// What the preview shows at one step.
struct Shown {
    std::string label, plain, html, problem;
    std::vector<std::pair<std::string, std::string>> fields;
    // One row for each attached file, holding its three columns in order: name, type and size.
    std::vector<std::vector<std::string>> files;
    bool prev = false, next = false, htmlTab = false;

    // Returns the value of the first field with this exact name. A missing field gives "(none)",
    // so a test can tell it from a field that is there but empty.
    std::string Field(const std::string& name) const {
        for (const auto& [n, v] : fields)
            if (n == name) return v;
        return "(none)";
    }
};

// Copies what the dialog shows into plain strings. The tests check the copy after the dialog has
// closed, so nothing in it may point back to the widgets.
Shown Look(TFMailPreview* p) {
    Ui::TFMailPreview* f = p->Form();
    Shown s;
    s.label = f->LContact->text().toStdString();
    s.plain = f->MPlain->toPlainText().toStdString();
    s.html = f->MHtml->toPlainText().toStdString();
    // A hidden problem label counts as no problem, whatever text it still holds.
    s.problem = f->LProblem->isVisibleTo(p) ? f->LProblem->text().toStdString() : "";
    for (int i = 0; i < f->TVFields->topLevelItemCount(); ++i)
        s.fields.emplace_back(f->TVFields->topLevelItem(i)->text(0).toStdString(),
                              f->TVFields->topLevelItem(i)->text(1).toStdString());
    for (int i = 0; i < f->TVFiles->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = f->TVFiles->topLevelItem(i);
        s.files.push_back({item->text(0).toStdString(), item->text(1).toStdString(), item->text(2).toStdString()});
    }
    s.prev = f->BPrevContact->isEnabled();
    s.next = f->BNextContact->isEnabled();
    // The tab is found by its page, so the check holds if the tabs are reordered.
    s.htmlTab = f->PageParts->isTabEnabled(f->PageParts->indexOf(f->TabHtml));
    return s;
}

// Walks through the preview of three waiting contacts, taking a snapshot after each step, and
// compares the snapshots once the dialog has closed.
TEST_F(Preview, EachWaitingContactsMessageWithItsHeaderPartsAndFiles) {
    WriteDirectory(4);
    WriteSettings([](TSettings& s) {
        s.MailKind = mkHtml;
        s.Unsubscribe = 1;
    });
    // The header line is 9 bytes, and 9 + 2039 = 2048, the size expected in the file list below.
    WriteFileBytes(folder.File("facts.pdf"), "%PDF-1.4\n" + std::string(2039, 'f'));
    Start();
    F()->EdName->setText("Mara Ellison");
    F()->EdEmail->setText("press@northwind.example");
    // The placeholder is filled in for each contact: contact 2 must see "For Contact 2".
    F()->EdSubject->setText("For {outlet}");
    F()->EdTitle->setText("Lanterns");
    F()->EdDecrip->setPlainText("Dear {name},\n\nBest regards,\nMara Ellison");
    dialogs.files = {folder.File("facts.pdf")};
    F()->BAttachAdd->click();
    // The exported page takes its name from the project: spring.zpr gives spring.htm in the same
    // folder.
    w->ProjectFileName = folder.File("spring.zpr");
    dialogs.openDocumentResult = true;
    // Contacts 1 to 3 wait; contact 0 has had the release already.
    w->Directory->Items(0)->State = rsSent;
    for (int i = 1; i < 4; ++i) w->Directory->Items(i)->State = rsSelected;

    std::vector<Shown> seen;
    std::string title;
    // Set up before the click that opens the preview, because the steps inside run while the
    // dialog is open.
    WhenModalOf<TFMailPreview>([&](TFMailPreview* p) {
        title = p->windowTitle().toStdString();
        seen.push_back(Look(p));
        p->Form()->BNextContact->click();
        seen.push_back(Look(p));
        // Ctrl+Page Down steps wherever the focus is.
        MakeActive(p);
        QTest::keyClick(p->Form()->MPlain, Qt::Key_PageDown, Qt::ControlModifier);
        seen.push_back(Look(p));
        p->Form()->BNextContact->click();  // already at the last one
        // The page of the contact shown.
        p->Form()->BContactHtml->click();
        // Sent to another widget than the step before, so the shortcut is tried from two places.
        // From contact 3 it must lead back to 2, which also shows that the extra Next click did
        // not wrap around.
        QTest::keyClick(p->Form()->TVFields, Qt::Key_PageUp, Qt::ControlModifier);
        seen.push_back(Look(p));
        QTest::keyClick(p->Form()->TVFields, Qt::Key_Escape);
    });
    F()->BViewPlain->click();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(title, TxtS(txMailPreviewCaption));
    // Stops the test here if a snapshot is missing or extra, since the loop below reads one entry
    // of at[] for each.
    ASSERT_EQ(seen.size(), 4u);
    const std::vector<std::int32_t> waiting = {1, 2, 3};
    // The contact expected in each snapshot: the first one, after Next, after Ctrl+Page Down, and
    // after Ctrl+Page Up.
    const int at[] = {1, 2, 3, 2};
    for (std::size_t k = 0; k < seen.size(); ++k) {
        SCOPED_TRACE(k);
        const Shown& s = seen[k];
        const std::string n = std::to_string(at[k]);
        // The label goes by the place in the waiting list, counted from 0, not by the directory
        // index: contact 3 is at place 2.
        EXPECT_EQ(s.label, PreviewLabel(*w->Directory, waiting, static_cast<std::size_t>(at[k] - 1)));
        EXPECT_EQ(s.prev, at[k] > 1);
        EXPECT_EQ(s.next, at[k] < 3);
        // The header as sent, in its order.
        std::vector<std::string> names;
        for (const auto& f : s.fields) names.push_back(f.first);
        // Compares the whole list, so an additional field or a changed order fails too.
        EXPECT_EQ(names, (std::vector<std::string>{"Date", "From", "To", "Subject", "Message-ID", "List-Unsubscribe"}));
        EXPECT_EQ(s.Field("From"), "Mara Ellison <press@northwind.example>");
        EXPECT_EQ(s.Field("To"), "Contact " + n + " <c" + n + "@example.net>");
        EXPECT_EQ(s.Field("Subject"), "For Contact " + n);
        // The domain of the Message-ID is that of the sender's address.
        EXPECT_NE(s.Field("Message-ID").find("@northwind.example>"), std::string::npos);
        EXPECT_NE(s.Field("List-Unsubscribe").find("mailto:press@northwind.example"), std::string::npos);
        // Both parts, each contact's own greeting, the lines kept in the HTML.
        EXPECT_NE(s.plain.find("Dear Editor " + n + ",\n\nBest regards,\nMara Ellison"), std::string::npos) << s.plain;
        EXPECT_TRUE(s.htmlTab);
        EXPECT_NE(s.html.find("Dear Editor " + n + ","), std::string::npos) << s.html;
        EXPECT_NE(s.html.find("Best regards,\nMara Ellison"), std::string::npos) << s.html;
        ASSERT_EQ(s.files.size(), 1u);
        EXPECT_EQ(s.files[0], (std::vector<std::string>{"facts.pdf", "application/pdf", ByteSizeText(2048)}));
        EXPECT_EQ(s.problem, "");
    }
    const std::string page = folder.File("spring.htm");
    // Exported while contact 3 was shown. The preview stepped back to 2 afterwards, which must not
    // rewrite the page.
    EXPECT_NE(ReadFileBytes(page).find("Dear Editor 3,"), std::string::npos);
    // The HTML command shows the first waiting contact's page.
    w->HTMLformat1Click();
    EXPECT_NE(ReadFileBytes(page).find("Dear Editor 1,"), std::string::npos);
    // Both commands write and open the same file, the second replacing the first one's page.
    EXPECT_EQ(dialogs.opened, (std::vector<std::string>{page, page}));
    EXPECT_TRUE(dialogs.boxes.empty());
}

// With no contact marked as waiting there is nobody to address, so the message shown goes to the
// sender's own address and both step buttons are off.
TEST_F(Preview, APlainReleaseToNobodyWaitingIsTheGroupsMessage) {
    WriteDirectory(2);
    WriteSettings([](TSettings& s) {
        s.MailKind = mkPlain;
        s.Unsubscribe = 0;
    });
    Start();
    F()->EdName->setText("Mara Ellison");
    F()->EdEmail->setText("press@northwind.example");
    F()->EdSubject->setText("Spring news");
    F()->EdDecrip->setPlainText("Text.");
    Shown s;
    WhenModalOf<TFMailPreview>([&](TFMailPreview* p) {
        s = Look(p);
        p->Form()->BClose->click();
    });
    w->ComposeMessage1Click();
    EXPECT_EQ(s.label, TxtS(txPreviewNoContactGroup));
    EXPECT_EQ(s.Field("To"), "Mara Ellison <press@northwind.example>");
    // "(none)" comes from Field(): with Unsubscribe off the header must be absent, not just empty.
    EXPECT_EQ(s.Field("List-Unsubscribe"), "(none)");
    EXPECT_FALSE(s.htmlTab);
    EXPECT_EQ(s.html, "");
    EXPECT_NE(s.plain.find("Text."), std::string::npos);
    EXPECT_FALSE(s.prev);
    EXPECT_FALSE(s.next);
    EXPECT_TRUE(s.files.empty());
}

TEST_F(Preview, AFileThatCannotBeReadIsSaid) {
    WriteDirectory(1);
    WriteFileBytes(folder.File("facts.pdf"), "%PDF");
    Start();
    F()->EdEmail->setText("press@northwind.example");
    dialogs.files = {folder.File("facts.pdf")};
    F()->BAttachAdd->click();
    // Removed only after it was attached, so that the preview is what finds it missing.
    std::filesystem::remove(folder.File("facts.pdf"));
    Shown s;
    WhenModalOf<TFMailPreview>([&](TFMailPreview* p) {
        s = Look(p);
        p->accept();
    });
    w->ComposeMessage1Click();
    // The problem text gives the full path, while the file list keeps its row with the bare name.
    EXPECT_EQ(s.problem, Fmt(Txt(txPreviewFileUnreadable), folder.File("facts.pdf")));
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0][0], "facts.pdf");
}

TEST(PreviewBrowser, LoadsNothingAMailProgramWouldNot) {
    // Widgets need a running application object, and this test has no main window fixture to start
    // one.
    GuiApp();
    TempDir folder;
    // A picture on this machine, which a plain browser would show.
    WriteFileBytes(folder.File("logo.svg"), "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>");
    const QUrl local = QUrl::fromLocalFile(QStr(folder.File("logo.svg")));
    QTextBrowser plain;
    // Shows that the file and its URL do load in an ordinary browser, so the refusal below comes
    // from TPreviewBrowser and not from a bad path.
    ASSERT_TRUE(plain.loadResource(QTextDocument::ImageResource, local).isValid());
    TPreviewBrowser preview;
    EXPECT_FALSE(preview.loadResource(QTextDocument::ImageResource, local).isValid());
    EXPECT_FALSE(preview.loadResource(QTextDocument::StyleSheetResource, QUrl("https://tracker.example/s.css")).isValid());
    // Fails if either flag is on: links may open neither in the preview nor in an outside program.
    EXPECT_FALSE(preview.openLinks() || preview.openExternalLinks());
}

}  // namespace
}  // namespace zarvo::test
