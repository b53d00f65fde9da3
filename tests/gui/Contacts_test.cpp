// The contact commands through the real window: the editor (new, edit,
// delete, the address checked as typed), the import dialog with its column
// mapping and preview, the export, and a failed write that changes nothing.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <filesystem>

#include "GuiTestSupport.h"
#include "media/ContactEditor.h"
#include "media/ContactImport.h"
#include "media/ContactImportDialog.h"
#include "media/Selection.h"
#include "ui_ContactEditor.h"
#include "ui_ContactImport.h"

namespace zarvo::test {
namespace {

// Drives the contact commands of a running main window and compares three views of the result: the
// directory in memory, the directory file read back from disk, and the rows of the two lists. Each
// test starts with four contacts and an open window. What a dialog should do is set up before the
// command is triggered, because the command returns only when its dialogs are closed: WhenModalOf
// holds the steps for a contact or import dialog, dialogs.answers the replies to message boxes,
// dialogs.files the chosen paths.
class Contacts : public MainWindowTest {
protected:
    void SetUp() override {
        WriteDirectory(4);  // Ids 101..104
        Start();
    }
    // Looks a contact up by position, not by Id: in the starting directory C(1) has Id 102.
    // Position 4 exists only after an addition, so the tests assert the count before they use it.
    TMediaContact& C(int i) { return *w->Directory->Items(i); }
    // The contacts of the user's directory file as it is on disk.
    std::vector<std::string> OnDisk() const {
        // A fresh directory is loaded on each call, so the result shows what was really written
        // and not what the window holds. Only Id, name and address are compared; a difference in
        // category or state goes unnoticed here.
        TMediaDirectory dir;
        EXPECT_TRUE(LoadDirectoryFile(&dir, UserDirectoryPath()));
        std::vector<std::string> out;
        for (int i = 0; i < dir.Count(); ++i)
            out.push_back(std::to_string(dir.Items(i)->Id) + " " + std::string(SlotText(dir.Items(i)->Name)) + " <" +
                          std::string(SlotText(dir.Items(i)->EMail)) + ">");
        return out;
    }
    // Builds the same text form as OnDisk, in directory order, so that comparing the two checks
    // the order of the contacts as well as their contents.
    std::vector<std::string> InMemory() const {
        std::vector<std::string> out;
        for (int i = 0; i < w->Directory->Count(); ++i)
            out.push_back(std::to_string(w->Directory->Items(i)->Id) + " " +
                          std::string(SlotText(w->Directory->Items(i)->Name)) + " <" +
                          std::string(SlotText(w->Directory->Items(i)->EMail)) + ">");
        return out;
    }
    // Sends real key presses after clearing, so the field's checks run at every character as they
    // do for a user. It is static so that callbacks capturing nothing of the test can call it.
    static void Type(QLineEdit* edit, const QString& text) {
        edit->clear();
        QTest::keyClicks(edit, text);
    }
};

TEST_F(Contacts, NewContactWithTheAddressCheckedAsTyped) {
    // The commands are on each list's context menu too.
    for (QListView* list : {F()->LBAEng, F()->LBSEng}) {
        EXPECT_EQ(list->contextMenuPolicy(), Qt::ActionsContextMenu);
        EXPECT_EQ(list->actions(), (QList<QAction*>{F()->NewContact1, F()->EditContact1, F()->DeleteContact1, F()->LiftMarks1}));
    }
    Type(F()->EdAEngFilter, "tribune");  // the new line must show through the filter
    std::string checked;
    bool okWhileBad = true;
    WhenModalOf<TFContact>([&](TFContact* d) {
        Ui::TFContact* e = d->Form();
        Type(e->EdContactName, "Weekly Tribune");
        e->EdDetail2->setText(QString::fromUtf8("Rémy Caron, Editor"));
        Type(e->EdContactEMail, "remy@tribune");
        okWhileBad = d->OkButton()->isEnabled();
        Type(e->EdContactEMail, "remy@tribune..example.com");
        checked = e->LBCheck->text().toStdString();
        EXPECT_FALSE(d->OkButton()->isEnabled());
        Type(e->EdContactEMail, "remy@tribune.example.com");
        EXPECT_TRUE(d->OkButton()->isEnabled());
        EXPECT_TRUE(e->LBCheck->text().isEmpty());
        e->CBCategory->setCurrentIndex(1);
        d->OkButton()->click();
    });
    F()->NewContact1->trigger();
    EXPECT_FALSE(okWhileBad);
    EXPECT_EQ(checked,
              "This is not a valid e-mail address: the domain is not a valid domain name (two or more labels of "
              "letters, digits and inner hyphens, each beginning with a letter).");
    ASSERT_EQ(w->Directory->Count(), 5);
    EXPECT_EQ(C(4).Id, 105);
    EXPECT_EQ(C(4).Category, 1);
    EXPECT_EQ(SlotText(C(4).Detail2), "Rémy Caron, Editor");
    EXPECT_EQ(OnDisk(), InMemory());
    EXPECT_EQ(ReadIdMark(UserDirectoryPath()), 105);
    // The list shows it at once, through the filter.
    ASSERT_EQ(ShownContacts(F()->LBAEng), std::vector<int>{4});
    EXPECT_EQ(TipAt(F()->LBAEng, 0).toStdString(), "remy@tribune.example.com");
    // The sample beside the program is left alone.
    TMediaDirectory sample;
    ASSERT_TRUE(LoadDirectoryFile(&sample, folder.File("ZVR.DAT")));
    EXPECT_EQ(sample.Count(), 4);
}

// An international address is taken as typed (in NFC); another contact with
// the same address in its other spelling, and a domain that mixes scripts,
// are named before the contact is stored; the list shows U-labels.
TEST_F(Contacts, InternationalAddressesInTheEditor) {
    ASSERT_TRUE(w->Directory->Count() == 4);
    CopyToSlot(C(2).EMail, sizeof C(2).EMail, "redaktion@zeitung-m\xC3\xBCnchen.de");
    std::vector<std::string> notes;
    std::vector<bool> ok;
    WhenModalOf<TFContact>([&](TFContact* d) {
        Ui::TFContact* e = d->Form();
        Type(e->EdContactName, "Blatt");
        for (const char* typed : {"redaktion@xn--zeitung-mnchen-osb.de", "press@ex\xD0\xB0mple.org",
                                  "x@xn--0.de", "jo\xCC\x88rn@\xC3\xB8stby.no"}) {
            e->EdContactEMail->setText(QString::fromUtf8(typed));  // keyClicks types ASCII only
            notes.push_back(e->LBCheck->text().toStdString());
            ok.push_back(d->OkButton()->isEnabled());
        }
        d->OkButton()->click();
    });
    F()->NewContact1->trigger();
    EXPECT_EQ(notes[0], "Contact 2 has the same address.");
    EXPECT_EQ(notes[1], "The domain mixes scripts: press@ex\xD0\xB0mple.org (xn--exmple-4nf.org)");
    EXPECT_EQ(notes[2], "This is not a valid e-mail address: a label of the domain begins with xn-- but does not "
                        "decode to a valid name.");
    EXPECT_EQ(notes[3], "");
    EXPECT_EQ(ok, (std::vector<bool>{true, true, false, true}));
    ASSERT_EQ(w->Directory->Count(), 5);
    EXPECT_EQ(SlotText(C(4).EMail), "j\xC3\xB6rn@\xC3\xB8stby.no");
    EXPECT_EQ(OnDisk(), InMemory());

    // A contact kept in A-labels is shown in U-labels.
    WhenModalOf<TFContact>([&](TFContact* d) {
        Type(d->Form()->EdContactEMail, "desk@xn--fa-hia.de");
        d->OkButton()->click();
    });
    F()->NewContact1->trigger();
    ASSERT_EQ(Rows(F()->LBAEng), 6);
    EXPECT_EQ(TipAt(F()->LBAEng, 5).toStdString(), "desk@fa\xC3\x9F.de");
    // And the filter finds it by its U-labels.
    F()->EdAEngFilter->setText(QString::fromUtf8("fa\xC3\x9F.de"));
    EXPECT_EQ(ShownContacts(F()->LBAEng), std::vector<int>{5});
}

TEST_F(Contacts, EditAndDeleteKeepIdsAndNeverReuseOne) {
    C(1).State = rsSelected;
    C(3).State = rsSent;
    w->FillMediaLists();
    // Edit the recipient highlighted in the lower list.
    Pick(F()->LBSEng, 0);
    F()->LBSEng->setFocus();
    WhenModalOf<TFContact>([&](TFContact* d) {
        EXPECT_EQ(d->Form()->EdContactName->text().toStdString(), "Contact 1");
        Type(d->Form()->EdContactName, "Renamed");
        d->OkButton()->click();
    });
    F()->EditContact1->trigger();
    EXPECT_EQ(SlotText(C(1).Name), "Renamed");
    EXPECT_EQ(C(1).Id, 102);
    EXPECT_EQ(C(1).State, rsSelected);
    EXPECT_EQ(LineAt(F()->LBSEng, 0).toStdString(), SelectedContactLine(C(1)));
    EXPECT_EQ(OnDisk(), InMemory());
    EXPECT_FALSE(w->ProjectModified);

    // Delete both recipients (Id 102 and the highest, 104) after the question.
    F()->LBSEng->selectAll();
    dialogs.answers = {kIdNo, kIdYes};
    F()->DeleteContact1->trigger();
    EXPECT_EQ(w->Directory->Count(), 4);
    F()->DeleteContact1->trigger();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[1].text, "Delete these 2 contacts from the media directory?");
    EXPECT_EQ(InMemory(), (std::vector<std::string>{"101 Contact 0 <c0@example.net>", "103 Contact 2 <c2@example.net>"}));
    EXPECT_EQ(OnDisk(), InMemory());
    EXPECT_EQ(Rows(F()->LBSEng), 0);
    EXPECT_EQ(Rows(F()->LBAEng), 2);
    EXPECT_TRUE(w->ProjectModified);  // the project's selection lost two recipients

    // The next new contact does not get 104 again, also after a restart.
    CloseWindow();
    Start();
    WhenModalOf<TFContact>([&](TFContact* d) {
        Type(d->Form()->EdContactEMail, "later@example.net");
        d->OkButton()->click();
    });
    F()->NewContact1->trigger();
    EXPECT_EQ(w->Directory->Items(2)->Id, 105);
}

TEST_F(Contacts, AFailedWriteChangesNothing) {
    const std::string before = ReadFileBytes(UserDirectoryPath());
    std::filesystem::create_directory(IdMarkPath(UserDirectoryPath()));  // the mark cannot be written
    Pick(F()->LBAEng, 0);
    WhenModalOf<TFContact>([&](TFContact* d) {
        Type(d->Form()->EdContactName, "Renamed");
        d->OkButton()->click();
    });
    dialogs.answers = {kIdOk};
    F()->EditContact1->trigger();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbStop);
    EXPECT_NE(dialogs.boxes[0].text.find(UserDirectoryPath()), std::string::npos);
    EXPECT_EQ(SlotText(C(0).Name), "Contact 0");
    EXPECT_EQ(LineAt(F()->LBAEng, 0).toStdString(), ContactLine(C(0)));
    EXPECT_EQ(ReadFileBytes(UserDirectoryPath()), before);
}

// A damaged directory written back keeps only what was read of it: the
// first change asks, once.
TEST_F(Contacts, ADamagedDirectoryAsksAtTheFirstChange) {
    // SetUp has already opened a window on an intact directory; it must be closed before the
    // damaged file is put in place, so that the next start reads that one.
    CloseWindow();
    WriteDirectory(10);
    const std::string whole = ReadFileBytes(folder.File("ZVR.DAT"));
    WriteFileBytes(folder.File("ZVR.DAT"), whole.substr(0, whole.size() / 2));
    dialogs.answers = {kIdOk};  // the damage is reported at start-up
    Start();
    const std::int32_t read = w->Directory->Count();
    ASSERT_LT(read, 10);
    const std::string before = ReadFileBytes(UserDirectoryPath());
    auto add = [&](const char* email) {
        WhenModalOf<TFContact>([email](TFContact* d) {
            Type(d->Form()->EdContactEMail, email);
            d->OkButton()->click();
        });
        F()->NewContact1->trigger();
    };
    dialogs.answers = {kIdNo};
    add("one@example.net");
    EXPECT_EQ(dialogs.boxes.back().style, kMbQuestionYesNo);
    EXPECT_NE(dialogs.boxes.back().text.find(Fmt("keeps only the %d contacts", read)), std::string::npos);
    EXPECT_EQ(ReadFileBytes(UserDirectoryPath()), before);
    EXPECT_EQ(w->Directory->Count(), read);
    dialogs.answers = {kIdYes};
    add("one@example.net");
    EXPECT_EQ(w->Directory->Count(), read + 1);
    // Boxes pile up over the whole test, the start-up report included, so the count is taken here
    // and compared after the next addition.
    const std::size_t boxes = dialogs.boxes.size();
    add("two@example.net");  // asked once only
    EXPECT_EQ(dialogs.boxes.size(), boxes);
    EXPECT_EQ(w->Directory->Count(), read + 2);
    EXPECT_EQ(OnDisk(), InMemory());
}

TEST_F(Contacts, ImportWithMappingAndPreview) {
    const std::string csv = folder.File("book.csv");
    WriteFileBytes(csv,
                   "Full Name;Company;Job Title;E-Mail\r\n"
                   "Anna Berg;Daily Star;Editor;anna@example.org\r\n"
                   "Bo Li;;Reporter;C1@example.net\r\n"  // Contact 1's address: an update
                   "No Mail;Somewhere;;\r\n");
    dialogs.files = {csv};
    std::string firstPreview, secondPreview, cell;
    WhenModalOf<TFImport>([&](TFImport* d) {
        Ui::TFImport* f = d->Form();
        ASSERT_EQ(f->TBColumns->rowCount(), 4);
        cell = f->TBColumns->item(1, 2)->text().toStdString();  // Company, first row
        EXPECT_EQ(d->RoleOf(3), crEmail);
        firstPreview = f->EdPreview->toPlainText().toStdString();
        // The company column is not wanted: the outlet then is the person.
        d->SetRole(1, crIgnore);
        f->CBImportCategory->setCurrentIndex(3);
        secondPreview = f->EdPreview->toPlainText().toStdString();
        d->ImportButton()->click();
    });
    F()->ImportContacts1->trigger();
    EXPECT_EQ(cell, "Daily Star");
    EXPECT_NE(firstPreview.find("1 to add, 1 to update (same e-mail address), 0 unchanged, 1 skipped"),
              std::string::npos)
        << firstPreview;
    EXPECT_NE(firstPreview.find("line 4: no e-mail address"), std::string::npos);
    EXPECT_EQ(firstPreview.rfind("Read as utf-8 text, fields separated by semicolons.\n", 0), 0u) << firstPreview;
    EXPECT_NE(secondPreview.find("1 to add, 1 to update"), std::string::npos);
    ASSERT_EQ(w->Directory->Count(), 5);
    EXPECT_EQ(SlotText(C(4).Name), "Anna Berg");
    EXPECT_EQ(SlotText(C(4).Detail2), "Anna Berg, Editor");
    EXPECT_EQ(C(4).Category, 3);
    EXPECT_EQ(C(4).Id, 105);
    EXPECT_EQ(SlotText(C(1).Name), "Bo Li");
    EXPECT_EQ(C(1).Id, 102);
    EXPECT_EQ(OnDisk(), InMemory());
    EXPECT_EQ(Rows(F()->LBAEng), 5);

    // A file that is not a contact list: the dialog says so and cannot import.
    WriteFileBytes(folder.File("bad.vcf"), "just some text\n");
    dialogs.files = {folder.File("bad.vcf")};
    WhenModalOf<TFImport>([&](TFImport* d) {
        EXPECT_FALSE(d->ImportButton()->isEnabled());
        EXPECT_NE(d->Form()->EdPreview->toPlainText().toStdString().find("not a vCard file"), std::string::npos);
        d->reject();
    });
    F()->ImportContacts1->trigger();
    EXPECT_EQ(w->Directory->Count(), 5);
}

// The encoding found, and another one chosen in the dialog.
TEST_F(Contacts, ImportEncodingFoundOrChosen) {
    // A lone E9 before a space is not valid UTF-8, so the file is taken as windows-1252, where 80
    // is the euro sign.
    WriteFileBytes(folder.File("old.txt"), "Email\tCompany\r\ncafe@example.org\tCaf\xE9 \x80uro\r\n");
    dialogs.files = {folder.File("old.txt")};
    std::string found;
    std::vector<std::string> names;
    WhenModalOf<TFImport>([&](TFImport* d) {
        found = d->Form()->EdPreview->toPlainText().toStdString();
        names.push_back(d->Plan().steps.at(0).contact.name);
        d->Form()->CBEncoding->setCurrentIndex(d->Form()->CBEncoding->findText("iso-8859-1"));
        // The plan is fetched again because choosing another encoding reads the same bytes anew.
        names.push_back(d->Plan().steps.at(0).contact.name);
        d->reject();
    });
    F()->ImportContacts1->trigger();
    EXPECT_EQ(found.rfind("Read as windows-1252 text, fields separated by tabs.\n", 0), 0u) << found;
    // ISO-8859-1 has a control character at 0x80, which the import makes a space.
    EXPECT_EQ(names, (std::vector<std::string>{"Caf\u00e9 \u20acuro", "Caf\u00e9 uro"}));
    EXPECT_EQ(w->Directory->Count(), 4);  // cancelled: nothing imported
}

TEST_F(Contacts, ExportAllOrTheHighlighted) {
    Pick(F()->LBAEng, 1);
    Pick(F()->LBAEng, 3);
    dialogs.answers = {kIdYes};
    dialogs.files = {folder.File("some.vcf")};
    F()->ExportContacts1->trigger();
    TImportedFile cards = ReadVCards(ReadFileBytes(folder.File("some.vcf")));
    ASSERT_EQ(cards.contacts.size(), 2u);
    EXPECT_EQ(cards.contacts[0].email, "c1@example.net");
    EXPECT_EQ(cards.contacts[1].id, 104);

    dialogs.answers = {kIdNo};
    dialogs.files = {folder.File("all.csv")};
    F()->ExportContacts1->trigger();
    TContactCsv all = ReadContactCsv(ReadFileBytes(folder.File("all.csv")));
    ASSERT_EQ(all.error, "");
    EXPECT_EQ(all.contacts.size(), 4u);
}

}  // namespace
}  // namespace zarvo::test
