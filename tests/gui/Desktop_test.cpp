// The main window as a desktop user meets it: it grows with its window and
// gives the room to the release text and the lists, comes back at the size
// and place it was left at (the viewer too), answers the usual keys, marks
// unsaved changes in its title bar, and takes back Clear All Fields.
#include <QAction>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTreeWidget>

#include "GuiTestSupport.h"
#include "app/AboutBox.h"
#include "mailing/MailPreview.h"
#include "ui_MailPreview.h"
#include "settings/OptionsDialog.h"

namespace zarvo::test {
namespace {

using Desktop = MainWindowTest;

QSize SizeOnPage(TFMain& w, QWidget* page, QWidget* widget) {
    w.Form()->PageControl1->setCurrentWidget(page);
    QApplication::processEvents();
    return widget->size();
}

// The attachment list shows its files whole at the starting size, grows
// with the window, and keeps its width beside a long schedule caption.
TEST_F(Desktop, TheAttachmentListShowsItsFilesAndGrows) {
    WriteDirectory(1);
    Start();
    ShowAndActivate();
    std::string picked;
    for (const char* name : {"photo.jpg", "facts.pdf", "logo.png"}) {
        WriteFileBytes(folder.File(name), "x");
        picked += (picked.empty() ? "" : "\n") + folder.File(name);
    }
    dialogs.files = {picked};
    F()->BAttachAdd->click();
    QTreeWidget* kit = F()->LvAttachments;
    ASSERT_EQ(kit->topLevelItemCount(), 3);
    const QSize start = SizeOnPage(*w, F()->TabSheet2, kit);
    for (int i = 0; i < 2; ++i) {
        const QRect line = kit->visualItemRect(kit->topLevelItem(i));
        EXPECT_TRUE(kit->viewport()->rect().contains(line)) << i << ": the line is cut";
    }
    w->resize(w->size() + QSize(0, 300));
    EXPECT_GE(SizeOnPage(*w, F()->TabSheet2, kit).height(), start.height() + 40);

    // A long caption of a scheduled send beside the list leaves it its width.
    F()->GroupBoxSchedule->setTitle("Scheduled Send: Saturday, 2 January 2027 20:45:00 (the timer is waiting)");
    QApplication::processEvents();
    EXPECT_GE(SizeOnPage(*w, F()->TabSheet2, kit).width(), kit->fontMetrics().averageCharWidth() * 24);
}

// A place remembered on a larger screen opens whole on this one.
TEST_F(Desktop, ARememberedPlaceIsFittedToTheScreen) {
    WriteDirectory(1);
    const QRect room = QApplication::primaryScreen()->availableGeometry();
    WriteSettings([&](TSettings& s) {
        s.ShowAbout = 0;
        s.MainLeft = room.right() - 200;
        s.MainTop = room.bottom() - 150;
        s.MainWidth = 804;
        s.MainHeight = 499;
    });
    Start();
    ShowAndActivate();
    // Where the frame goes and how large the inside is (the decorations are
    // the desktop's, unknown before the window is shown).
    EXPECT_TRUE(room.contains(QRect(w->pos(), w->size()))) << w->x() << "," << w->y() << " " << w->width() << "x"
                                                          << w->height();
    EXPECT_EQ(w->width(), std::min(804, room.width()));
}

TEST_F(Desktop, TheReleaseTextAndTheListsGrowWithTheWindow) {
    WriteDirectory(8);
    Start();
    ShowAndActivate();
    QSize start = w->size();
    EXPECT_LT(w->minimumWidth(), 4000);
    QSize text = SizeOnPage(*w, F()->TabSheet2, F()->EdDecrip);
    QSize subject = SizeOnPage(*w, F()->TabSheet2, F()->EdSubject);
    QSize upper = SizeOnPage(*w, F()->TabSheet3, F()->LBAEng);
    QSize lower = SizeOnPage(*w, F()->TabSheet3, F()->LBSEng);
    QSize button = F()->BSelect->size();

    w->resize(start + QSize(300, 200));
    QApplication::processEvents();
    ASSERT_EQ(w->size(), start + QSize(300, 200));
    QSize text2 = SizeOnPage(*w, F()->TabSheet2, F()->EdDecrip);
    EXPECT_GE(text2.width(), text.width() + 250);
    EXPECT_GE(text2.height(), text.height() + 150);  // the text box takes the height, not the one-line fields
    EXPECT_EQ(F()->EdSubject->height(), subject.height());
    QSize upper2 = SizeOnPage(*w, F()->TabSheet3, F()->LBAEng);
    QSize lower2 = SizeOnPage(*w, F()->TabSheet3, F()->LBSEng);
    for (auto [before, after] : {std::pair{upper, upper2}, std::pair{lower, lower2}}) {
        EXPECT_GE(after.width(), before.width() + 250);
        EXPECT_GE(after.height(), before.height() + 60);
    }
    EXPECT_EQ(F()->BSelect->size(), button);  // the buttons keep their size beside the lists

    // Back to the start, never below what the designed arrangement needs.
    w->resize(QSize(100, 100));
    QApplication::processEvents();
    EXPECT_GE(w->width(), 541);
    EXPECT_GE(SizeOnPage(*w, F()->TabSheet2, F()->EdDecrip).height(), 161);
}

TEST_F(Desktop, TheMainWindowAndTheViewerComeBackWhereTheyWereLeft) {
    WriteDirectory(1);
    Start();
    ShowAndActivate();
    QRect area = w->screen()->availableGeometry();
    w->resize(760, 580);
    w->move(area.topLeft() + QPoint(30, 10));
    QApplication::processEvents();
    QPoint placed = w->pos();
    bool viewed = false;
    WhenModalOf<TFMailPreview>([&](TFMailPreview* viewer) {
        viewer->resize(700, 480);
        viewer->move(area.topLeft() + QPoint(60, 70));
        QApplication::processEvents();
        viewed = true;
        viewer->accept();
    });
    w->ComposeMessage1Click();
    ASSERT_TRUE(viewed);
    CloseWindow();

    TSettings disk{};
    SetDefaultSettings(&disk);
    ASSERT_TRUE(LoadSettings(&disk, SettingsPath()));
    EXPECT_EQ(disk.MainWidth, 760);
    EXPECT_EQ(disk.MainHeight, 580);
    EXPECT_EQ(disk.ViewerWidth, 700);
    EXPECT_EQ(disk.ViewerHeight, 480);

    Start();
    ShowAndActivate();
    EXPECT_EQ(w->size(), QSize(760, 580));
    EXPECT_EQ(w->pos(), placed);
    QSize viewerSize;
    WhenModalOf<TFMailPreview>([&](TFMailPreview* viewer) {
        viewerSize = viewer->size();
        viewer->accept();
    });
    w->ComposeMessage1Click();
    EXPECT_EQ(viewerSize, QSize(700, 480));
    CloseWindow();

    // A place on a screen that is gone: the size stays, the window is centred.
    WriteSettings([&](TSettings& s) {
        s.MainLeft = area.right() + 5000;
        s.MainTop = 20;
        s.MainWidth = 700;
        s.MainHeight = 600;  // above the smallest the Release page needs
    });
    Start();
    ShowAndActivate();
    EXPECT_EQ(w->size(), QSize(700, 600));
    EXPECT_TRUE(area.contains(w->frameGeometry().center())) << w->x() << "," << w->y();
}

TEST_F(Desktop, TheUsualKeys) {
    WriteDirectory(2);
    Start();
    ShowAndActivate();
    F()->PageControl1->setCurrentWidget(F()->TabSheet1);
    F()->EdName->setFocus();
    QTest::keyClicks(F()->EdName, "Mara");

    // Ctrl+S saves (no file yet: Save As), Ctrl+Shift+S is Save As.
    dialogs.files = {"", ""};
    QTest::keyClick(F()->EdName, Qt::Key_S, Qt::ControlModifier);
    QTest::keyClick(F()->EdName, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(dialogs.fileRequests.size(), 2u);
    EXPECT_TRUE(dialogs.fileRequests[0].save && dialogs.fileRequests[1].save);

    // Ctrl+A in a text field selects the text; About keeps Ctrl+A elsewhere.
    QTest::keyClick(F()->EdName, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(F()->EdName->selectedText(), "Mara");
    F()->PageControl1->setCurrentWidget(F()->TabSheet2);
    F()->EdDecrip->setPlainText("release text");
    F()->EdDecrip->setFocus();
    QTest::keyClick(F()->EdDecrip, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(F()->EdDecrip->textCursor().selectedText(), "release text");
    ExpectNoModal();
    bool about = false;
    WhenModalOf<TAboutB1>([&](TAboutB1* box) {
        about = true;
        box->accept();
    });
    F()->PageControl1->setCurrentWidget(F()->TabSheet2);
    F()->BViewPlain->setFocus();
    QTest::keyClick(F()->BViewPlain, Qt::Key_A, Qt::ControlModifier);
    EXPECT_TRUE(about);
    MakeActive(w.get());

    // Ctrl+, opens the Preferences, as the designed Ctrl+O does.
    bool preferences = false;
    WhenModalOf<TFOptions>([&](TFOptions* options) {
        preferences = true;
        options->reject();
    });
    QTest::keyClick(F()->BViewPlain, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_TRUE(preferences);
    MakeActive(w.get());

    // Ctrl+W closes the message preview.
    bool closedByKey = false;
    WhenModalOf<TFMailPreview>([&](TFMailPreview* viewer) {
        // A window's shortcut reaches it once it is the active window, which
        // the offscreen platform may make it a moment after it is shown.
        MakeActive(viewer);
        QTest::keyClick(viewer->Form()->MPlain, Qt::Key_W, Qt::ControlModifier);
        closedByKey = !viewer->isVisible();
        if (!closedByKey) viewer->accept();
    });
    w->ComposeMessage1Click();
    EXPECT_TRUE(closedByKey);
    MakeActive(w.get());

    // Ctrl+N asks about the change first (Cancel keeps it), Ctrl+Q closes the window.
    dialogs.answers = {kIdCancel};
    QTest::keyClick(F()->BViewPlain, Qt::Key_N, Qt::ControlModifier);
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, TxtS(txSaveChangesQuestion));
    EXPECT_EQ(F()->EdName->text(), "Mara");
    dialogs.answers = {kIdNo};
    QTest::keyClick(F()->BViewPlain, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(dialogs.boxes.size(), 2u);
}

TEST_F(Desktop, TheTitleBarMarksUnsavedChanges) {
    WriteDirectory(3);
    Start();
    ShowAndActivate();
    const std::string clean = Fmt("%s", Txt(txStdCaption)) + Fmt("- %s", Txt(txNoFileText));
    EXPECT_EQ(ShownTitle(), clean);
    QTest::keyClicks(F()->EdTitle, "Spring");
    EXPECT_EQ(ShownTitle(), clean + "*");

    dialogs.files = {folder.File("spring.zpr")};
    EXPECT_TRUE(w->SaveProject());
    const std::string saved = Fmt("%s", Txt(txStdCaption)) + "- spring.zpr";
    EXPECT_EQ(ShownTitle(), saved);

    // A change of the selection counts too, and so does the release text.
    F()->LBAEng->setCurrentIndex(RowAt(F()->LBAEng, 0));
    F()->BSelect->click();
    EXPECT_EQ(ShownTitle(), saved + "*");
    EXPECT_TRUE(w->SaveProject());
    EXPECT_EQ(ShownTitle(), saved);
    QTest::keyClicks(F()->EdDecrip, "x");
    EXPECT_EQ(ShownTitle(), saved + "*");
    EXPECT_TRUE(w->SaveProject());
    EXPECT_EQ(ShownTitle(), saved);
}

TEST_F(Desktop, ClearAllFieldsIsTakenBackByCtrlZ) {
    WriteDirectory(1);
    Start();
    ShowAndActivate();
    F()->EdName->setText("Mara Ellison");
    QTest::keyClicks(F()->EdCompany, "Ellison & Co");  // changed by the user: modified
    F()->PageControl1->setCurrentWidget(F()->TabSheet2);
    F()->RBOnDate->click();
    F()->EdReleaseOn->setText("May 1");
    F()->EdTitle->setText("Spring");
    F()->EdDecrip->setPlainText("line one\nline two");
    w->ProjectModified = false;  // only the company counts as changed from here
    EXPECT_FALSE(w->CanUndoClearAllFields());

    F()->CrearAllFiels1->trigger();
    EXPECT_EQ(w->StatusText().toStdString(), TxtS(txClearFieldsUndone));
    EXPECT_TRUE(F()->EdName->text().isEmpty());
    EXPECT_TRUE(F()->EdDecrip->toPlainText().isEmpty());
    EXPECT_TRUE(F()->RBInmediate->isChecked());
    QAction* undo = w->findChild<QAction*>("UndoClear1");
    ASSERT_NE(undo, nullptr);
    EXPECT_TRUE(undo->isEnabled());

    // Ctrl+Z in a field takes back the whole clear, not the field's own edit.
    F()->EdTitle->setFocus();
    QTest::keyClick(F()->EdTitle, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(F()->EdName->text(), "Mara Ellison");
    EXPECT_EQ(F()->EdCompany->text(), "Ellison & Co");
    EXPECT_EQ(F()->EdTitle->text(), "Spring");
    EXPECT_EQ(F()->EdReleaseOn->text(), "May 1");
    EXPECT_TRUE(F()->RBOnDate->isChecked());
    EXPECT_TRUE(F()->EdReleaseOn->isEnabled());
    EXPECT_EQ(F()->EdDecrip->toPlainText(), "line one\nline two");
    EXPECT_TRUE(F()->EdCompany->isModified());
    EXPECT_FALSE(F()->EdName->isModified());
    EXPECT_FALSE(w->ProjectModified);
    EXPECT_FALSE(undo->isEnabled());
    EXPECT_EQ(w->StatusText().toStdString(), TxtS(txIdleStatus));

    // Typing after a clear ends the chance: Ctrl+Z is the field's own again.
    F()->CrearAllFiels1->trigger();
    QTest::keyClicks(F()->EdTitle, "New");
    EXPECT_FALSE(undo->isEnabled());
    QTest::keyClick(F()->EdTitle, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(F()->EdName->text().isEmpty());
}

TEST_F(Desktop, AnInstalledProgramsProjectsStartInTheDocumentsFolder) {
    WriteDirectory(1);
    Start();
    dialogs.files = {"", "", ""};
    w->SaveProjectAs();  // from the build folder: the dialog's own choice
    w->Installed = true;
    w->SaveProjectAs();
    w->OpenProject();
    ASSERT_EQ(dialogs.fileRequests.size(), 3u);
    EXPECT_TRUE(dialogs.fileRequests[0].folder.empty());
    const std::string documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
    ASSERT_FALSE(documents.empty());
    EXPECT_EQ(dialogs.fileRequests[1].folder, documents);
    EXPECT_EQ(dialogs.fileRequests[2].folder, documents);
}

}  // namespace
}  // namespace zarvo::test
