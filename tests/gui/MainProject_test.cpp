// The release controls and the project commands of the main window: copying
// between controls and record, what counts as a change, New, Open, Save and
// Save As with their questions, and the window caption.
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QWindow>
#include <filesystem>

#include "GuiTestSupport.h"
#include "net/MailAttachment.h"
#include "project/ProjectFile.h"

namespace zarvo::test {
namespace {

using Project = MainWindowTest;

// Fmt puts nothing between the two parts, so any space before the dash has to come from
// txStdCaption itself. A project with unsaved changes is expected as this text plus "*", which the
// tests append themselves.
std::string Caption(const std::string& name) {
    return Fmt("%s", Txt(txStdCaption)) + Fmt("- %s", name);
}

// Works on whole strings, so a character of several UTF-8 bytes can be repeated, which the count
// constructor of std::string cannot do. An n of zero or less gives an empty string.
std::string Repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST_F(Project, FormToRecordCutsEachTextToItsSlot) {
    WriteDirectory(1);
    Start();
    // 300 two-byte characters: 127 of them fit the 255 bytes of a slot.
    F()->EdName->setText(QString::fromStdString(Repeat("\xC3\xA9", 300)));
    // Exactly as long as the slot's limit: 255 one-byte characters must come through uncut.
    F()->EdCompany->setText(QString(255, QLatin1Char('c')));
    F()->EdURL->setText(QString(1200, QLatin1Char('w')));
    F()->EdDecrip->setPlainText(QString(9000, QLatin1Char('t')));
    F()->EdTitle->setText("Headline");
    w->FormToRecord(w->Release);
    // 127 characters take 254 bytes. The 255th byte would be the first half of the next character,
    // so the cut has to fall back to a character boundary.
    EXPECT_EQ(std::string(w->Release->ContactName), Repeat("\xC3\xA9", 127));
    EXPECT_EQ(std::string(w->Release->ContactCompany), std::string(255, 'c'));
    EXPECT_EQ(std::strlen(w->Release->ContactWeb), 999u);
    EXPECT_EQ(std::strlen(w->Release->ReleaseText), 8095u);
    EXPECT_STREQ(w->Release->Headline, "Headline");
    // An empty subject stays empty: the default subject is not filled in.
    EXPECT_STREQ(w->Release->Subject, "");
}

// Covers both directions: FormToRecord with line ends turned into CR LF, then RecordToForm with
// any kind of line end turned into a plain line break.
TEST_F(Project, ReleaseTextAndDateTravelBetweenControlsAndRecord) {
    WriteDirectory(1);
    Start();
    F()->EdDecrip->setPlainText("First line\nsecond line\n\nlast\n");
    // The date field takes keys only while it is enabled, so this radio button has to be clicked
    // before the typing below.
    F()->RBOnDate->click();
    EXPECT_TRUE(F()->EdReleaseOn->isEnabled());
    QTest::keyClicks(F()->EdReleaseOn, "May 1");
    F()->RBInmediate->click();
    EXPECT_FALSE(F()->EdReleaseOn->isEnabled());
    w->FormToRecord(w->Release);
    // Each single line feed becomes CR LF, including those of the blank line and the one at the
    // very end.
    EXPECT_STREQ(w->Release->ReleaseText, "First line\r\nsecond line\r\n\r\nlast\r\n");
    EXPECT_EQ(w->Release->ReleaseOnDate, 0);
    // Going back to immediate release clears only the flag. The typed date stays in the record and
    // in the disabled field, ready if the user changes the choice again.
    EXPECT_STREQ(w->Release->ReleaseDate, "May 1");
    EXPECT_EQ(F()->EdReleaseOn->text(), "May 1");

    Record r = NewRecord();
    r->ReleaseOnDate = 1;
    CopyToSlot(r->ReleaseDate, sizeof r->ReleaseDate, "June 2");
    // Mixes a CR LF pair with a lone CR. Each must count as one line break, so the control ends up
    // with three lines.
    CopyToSlot(r->ReleaseText, sizeof r->ReleaseText, "a\r\nb\rc");
    CopyToSlot(r->ContactFax, sizeof r->ContactFax, "+44 1632 960 115");
    w->RecordToForm(r.get());
    EXPECT_TRUE(F()->RBOnDate->isChecked());
    EXPECT_FALSE(F()->RBInmediate->isChecked());
    EXPECT_TRUE(F()->EdReleaseOn->isEnabled());
    EXPECT_EQ(F()->EdReleaseOn->text(), "June 2");
    EXPECT_EQ(F()->EdDecrip->toPlainText(), "a\nb\nc");
    EXPECT_EQ(F()->EdFax->text(), "+44 1632 960 115");
    // The test puts no subject into this record, yet the control shows the default one.
    EXPECT_EQ(F()->EdSubject->text().toStdString(), TxtS(txDefaultSubject));
    // Putting a record into the controls is no change of the user's.
    EXPECT_FALSE(w->AnyFieldModified());
}

// There are two separate marks of a change: AnyFieldModified for typed text and ProjectModified
// for other changes. This test pins which control raises which mark.
TEST_F(Project, WhatCountsAsAChange) {
    WriteDirectory(1);
    Start();
    Ui::TFMain* f = F();
    // EdReleaseOn is left out on purpose, as it is checked separately below. EdDecrip is a plain
    // text edit, not a line edit, so it cannot be in this array.
    QLineEdit* tracked[] = {f->EdName,  f->EdCompany, f->EdAdd,   f->EdCity, f->EdState, f->EdZip,  f->EdCountry,
                            f->EdEmail, f->EdURL,     f->EdPhone, f->EdFax,  f->EdTitle, f->EdSubject};
    for (QLineEdit* edit : tracked) {
        // Real key strokes are needed here: QLineEdit::setText resets the modified flag of the
        // field, so text set that way would not count as a change.
        QTest::keyClicks(edit, "x");
        EXPECT_TRUE(w->AnyFieldModified()) << edit->objectName().toStdString();
        // Cleared after every field, so that the next true result can come only from the field
        // typed into next.
        w->ClearModified();
        EXPECT_FALSE(w->AnyFieldModified());
    }
    QTest::keyClicks(f->EdDecrip, "x");
    EXPECT_TRUE(w->AnyFieldModified());
    w->ClearModified();

    // The release date alone is not a change.
    f->RBOnDate->click();
    // The click above has already raised this flag. It is lowered so that the checks below measure
    // the typing alone.
    w->ProjectModified = false;
    QTest::keyClicks(f->EdReleaseOn, "May 1");
    EXPECT_FALSE(w->AnyFieldModified());
    EXPECT_FALSE(w->ProjectModified);
    // The radio buttons set the project's flag.
    f->RBInmediate->click();
    EXPECT_TRUE(w->ProjectModified);
    EXPECT_FALSE(w->AnyFieldModified());
}

// The command resets the controls of the release but must leave the selected contacts and the
// project's file name as they are.
TEST_F(Project, ClearAllFieldsLeavesListsFileAndCaption) {
    WriteDirectory(3);
    Start();
    w->Directory->Items(1)->State = rsSelected;
    // Setting State on a contact does not put it into the lower list by itself. The lists are
    // rebuilt from the directory here.
    w->FillMediaLists();
    w->ProjectFileName = folder.File("spring.zpr");
    w->UpdateMainCaption();
    F()->EdName->setText("Mara");
    F()->EdReleaseOn->setText("May 1");
    // Besides enabling the date field, this click gives the clearing a radio choice to undo and
    // raises ProjectModified. The setText calls around it leave the fields unmodified.
    F()->RBOnDate->click();
    F()->EdDecrip->setPlainText("text");
    F()->CrearAllFiels1->trigger();
    EXPECT_TRUE(F()->EdName->text().isEmpty());
    EXPECT_TRUE(F()->EdReleaseOn->text().isEmpty());
    EXPECT_FALSE(F()->EdReleaseOn->isEnabled());
    EXPECT_TRUE(F()->RBInmediate->isChecked());
    EXPECT_TRUE(F()->EdDecrip->toPlainText().isEmpty());
    // Clearing leaves the subject empty, whereas New and Open put the default subject there.
    EXPECT_TRUE(F()->EdSubject->text().isEmpty());
    EXPECT_EQ(Rows(F()->LBSEng), 1);
    EXPECT_EQ(w->ProjectFileName, folder.File("spring.zpr"));
    EXPECT_EQ(ShownTitle(), Caption("spring.zpr") + "*");  // the radio click changed the project
}

TEST_F(Project, SaveAsWritesAndNamesTheProject) {
    WriteDirectory(3);
    Start();
    F()->EdName->setText("Mara");
    // The lists are not rebuilt after this, so the ID checked in the file below must come from the
    // directory's states and not from the list widgets.
    w->Directory->Items(2)->State = rsSelected;
    std::string path = folder.File("spring.zpr");
    dialogs.files = {path};
    F()->SaveAs1->trigger();
    EXPECT_TRUE(dialogs.boxes.empty());  // a new file: nothing to confirm
    EXPECT_EQ(w->ProjectFileName, path);
    EXPECT_EQ(ShownTitle(), Caption("spring.zpr"));
    EXPECT_STREQ(w->Settings.LastProject, path.c_str());
    EXPECT_EQ(w->StatusText().toStdString(), TxtS(txIdleStatus));
    Record back = NewRecord();
    // No directory is passed, so the selection is checked in the record's own Selection arrays and
    // the window's contacts are not involved.
    ASSERT_TRUE(ReadProjectFile(path, back.get(), nullptr));
    EXPECT_STREQ(back->ContactName, "Mara");
    ASSERT_EQ(back->Selection.Count, 1);
    // The test directory numbers its contacts from 101, so the contact at index 2 has the ID 103.
    EXPECT_EQ(back->Selection.Ids[0], 103);

    // Save on a named project writes without a dialog.
    QTest::keyClicks(F()->EdName, " Ellison");
    // No file name is queued for this save. Setting the text has left the cursor at its end, so
    // the typed part follows "Mara".
    F()->BSave->click();
    ASSERT_TRUE(ReadProjectFile(path, back.get(), nullptr));
    EXPECT_STREQ(back->ContactName, "Mara Ellison");
    EXPECT_FALSE(w->AnyFieldModified());
}

TEST_F(Project, SaveAsOntoAnExistingFileAnsweredNo) {
    WriteDirectory(1);
    Start();
    std::string other = folder.File("other.zpr");
    WriteFileBytes(other, "someone else's project");
    QTest::keyClicks(F()->EdName, "Mara");
    dialogs.files = {other};
    dialogs.answers = {kIdNo};
    EXPECT_FALSE(w->SaveProjectAs());
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbQuestionYesNoCancel);
    EXPECT_EQ(dialogs.boxes[0].caption, TxtS(txStdCaption));
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txOverwriteQuestion), other));
    EXPECT_EQ(ReadFileBytes(other), "someone else's project");
    // Refusing the overwrite leaves the project unnamed. A save that was confirmed but failed on
    // disk is different: it keeps the chosen name.
    EXPECT_TRUE(w->ProjectFileName.empty());
    EXPECT_EQ(ShownTitle(), Caption(Txt(txNoFileText)) + "*");  // still unsaved
    EXPECT_TRUE(w->AnyFieldModified());

    // Called directly for its results: 1 means go ahead, 2 means cancel. A file that does not
    // exist gives 1 without a question, so no answer is queued for this call.
    EXPECT_EQ(TFMain::ConfirmOverwrite(folder.File("new.zpr"), "q", "c"), 1);
    dialogs.answers = {kIdYes, kIdCancel};
    EXPECT_EQ(TFMain::ConfirmOverwrite(other, "q", "c"), 1);
    EXPECT_EQ(TFMain::ConfirmOverwrite(other, "q", "c"), 2);
}

TEST_F(Project, SaveThatCannotReachTheDiskKeepsTheProjectModified) {
    WriteDirectory(1);
    Start();
    QTest::keyClicks(F()->EdName, "Mara");
    std::string path = folder.File("no-such-folder/spring.zpr");
    dialogs.files = {path};
    dialogs.answers = {kIdOk};
    // The project has no name yet, so a plain Save has to ask for one and takes the path queued
    // above.
    EXPECT_FALSE(w->SaveProject());
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txFileNotSaved), path, Txt(txSaveFaultNoFolder)));
    // The chosen name is kept although the write failed, and so are the marks of a change.
    // LastProject stays empty, so the next start will not look for a file that was never written.
    EXPECT_EQ(w->ProjectFileName, path);
    EXPECT_EQ(ShownTitle(), Caption("spring.zpr") + "*");
    EXPECT_TRUE(w->AnyFieldModified());
    EXPECT_STREQ(w->Settings.LastProject, "");
}

TEST_F(Project, OpenOfAFileOfAnotherKind) {
    WriteDirectory(3);
    Start();
    w->Directory->Items(0)->State = rsSent;
    w->FillMediaLists();
    // Text set this way is not a user change, so the open below may replace it without a question.
    F()->EdName->setText("kept until the open");
    std::string notes = folder.File("notes.txt");
    WriteFileBytes(notes, "Just some notes, not a project.");
    dialogs.files = {notes};
    F()->BOpen->click();
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_EQ(dialogs.fileRequests.at(0).title, TxtS(txOpenTitle));
    EXPECT_FALSE(dialogs.fileRequests.at(0).save);
    // A file that is no project is still adopted by name, with emptied fields. It is not
    // remembered in LastProject, and the selection in the directory stays as it was.
    EXPECT_EQ(w->ProjectFileName, notes);
    EXPECT_EQ(ShownTitle(), Caption("notes.txt"));
    EXPECT_TRUE(F()->EdName->text().isEmpty());
    EXPECT_EQ(F()->EdSubject->text().toStdString(), TxtS(txDefaultSubject));
    EXPECT_STREQ(w->Settings.LastProject, "");
    EXPECT_EQ(w->Directory->Items(0)->State, rsSent);
    EXPECT_EQ(Rows(F()->LBSEng), 1);
    EXPECT_EQ(ReadFileBytes(notes), "Just some notes, not a project.");
}

TEST_F(Project, OpenAsksAboutChangesOnlyAfterAFileWasChosen) {
    WriteDirectory(3);
    Start();
    QTest::keyClicks(F()->EdName, "Mara");
    // An empty name stands for a cancelled file dialog. OpenProject must then return before it
    // asks about the unsaved text.
    dialogs.files = {""};
    EXPECT_FALSE(w->OpenProject());
    EXPECT_TRUE(dialogs.boxes.empty());

    std::string path = folder.File("spring.zpr");
    {
        Record r = NewRecord();
        CopyToSlot(r->ContactName, sizeof r->ContactName, "From the file");
        ASSERT_TRUE(WriteProjectFile(path, r.get(), nullptr));
    }
    dialogs.files = {path};
    dialogs.answers = {kIdCancel};
    EXPECT_FALSE(w->OpenProject());
    EXPECT_EQ(F()->EdName->text(), "Mara");
    EXPECT_TRUE(w->ProjectFileName.empty());

    dialogs.files = {path};
    // No gives up the typed text and goes on with the open, while Cancel above left both the text
    // and the missing file name alone.
    dialogs.answers = {kIdNo};
    EXPECT_TRUE(w->OpenProject());
    EXPECT_EQ(F()->EdName->text(), "From the file");
    EXPECT_EQ(dialogs.fileRequests.back().fileName, "");
}

TEST_F(Project, NewAfterOpenKeepsTheSelection) {
    WriteDirectory(4);
    Start();
    std::string path = folder.File("spring.zpr");
    {
        Record r = NewRecord();
        CopyToSlot(r->ContactName, sizeof r->ContactName, "Mara");
        // IDs 102 and 104 belong to the contacts at index 1 and 3. One is waiting and one sent,
        // and both kinds belong in the lower list.
        r->Selection.Count = 2;
        r->Selection.Ids[0] = 102;
        r->Selection.States[0] = rsSelected;
        r->Selection.Ids[1] = 104;
        r->Selection.States[1] = rsSent;
        ASSERT_TRUE(WriteProjectFile(path, r.get(), nullptr));
    }
    dialogs.files = {path};
    w->Open1Click();
    EXPECT_EQ(F()->EdName->text(), "Mara");
    ASSERT_EQ(Rows(F()->LBSEng), 2);
    EXPECT_STREQ(w->Settings.LastProject, path.c_str());

    F()->BNew->click();
    // Loading a project leaves nothing marked as changed, so New has no reason to ask.
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_TRUE(F()->EdName->text().isEmpty());
    EXPECT_EQ(F()->EdSubject->text().toStdString(), TxtS(txDefaultSubject));
    EXPECT_TRUE(w->ProjectFileName.empty());
    EXPECT_EQ(ShownTitle(), Caption(Txt(txNoFileText)));
    ASSERT_EQ(Rows(F()->LBSEng), 2);
    EXPECT_EQ(ContactOf(F()->LBSEng, 0), 1);
    EXPECT_EQ(ContactOf(F()->LBSEng, 1), 3);
    // The next start still reopens the project that was open before New.
    EXPECT_STREQ(w->Settings.LastProject, path.c_str());
    EXPECT_FALSE(w->ProjectModified);
}

TEST_F(Project, CaptionNamesTheFileWithoutItsFolder) {
    WriteDirectory(1);
    Start();
    struct Case {
        // The last path contains "[*]", which Qt treats in a window title as the place of the
        // modified mark. It must be shown literally.
        std::string path, shown;
    } cases[] = {{"/srv/press/spring.zpr", "spring.zpr"},
                 {"/srv/press/no extension", "no extension"},
                 {"/srv/a[*]b.zpr", "a[*]b.zpr"}};
    for (const Case& c : cases) {
        w->ProjectFileName = c.path;
        w->UpdateMainCaption();
        EXPECT_EQ(ShownTitle(), Caption(c.shown));
    }
}

}  // namespace
}  // namespace zarvo::test

namespace zarvo::test {
namespace {

TEST_F(Project, AttachmentListAddRemoveSaveAndReopen) {
    WriteDirectory(1);
    Start();
    // The literal is split after \x9C because a hex escape takes every hex digit that follows, and
    // the "b" of the next word is one.
    const std::string photo = folder.File("photo.jpg"), facts = folder.File("Fakten \xC3\x9C" "bersicht.pdf");
    // 3 + 2045 bytes make 2048, shown as "2 KB". The PDF has 5 + 95 = 100 bytes, which is shown in
    // bytes.
    WriteFileBytes(photo, "\xFF\xD8\xFF" + std::string(2045, 'j'));
    WriteFileBytes(facts, "%PDF-" + std::string(95, 'p'));
    QTreeWidget* list = F()->LvAttachments;
    EXPECT_FALSE(F()->BAttachRemove->isEnabled());
    // One dialog picks several; the photo comes twice; the last dialog is cancelled.
    dialogs.files = {photo + "\n" + facts, photo, ""};
    // Each click uses up one entry of the queue: two files, then the photo again, then a cancel.
    // Only the first click may add rows.
    for (int i = 0; i < 3; ++i) F()->BAttachAdd->click();
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(0)->text(0).toStdString(), "photo.jpg");
    EXPECT_EQ(list->topLevelItem(0)->text(1).toStdString(), "2 KB");
    EXPECT_EQ(list->topLevelItem(1)->text(0).toStdString(), "Fakten \xC3\x9C" "bersicht.pdf");
    EXPECT_EQ(list->topLevelItem(1)->text(1).toStdString(), "100 bytes");
    // 2048 + 100 = 2148 bytes, which is still shown as 2 KB.
    EXPECT_EQ(F()->LbAttachTotal->text().toStdString(), "Total: 2 KB");
    EXPECT_TRUE(w->isWindowModified());

    list->topLevelItem(0)->setSelected(true);
    EXPECT_TRUE(F()->BAttachRemove->isEnabled());
    F()->BAttachRemove->click();
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(F()->LbAttachTotal->text().toStdString(), "Total: 100 bytes");
    // Added again after its removal, the photo goes to the end, so the saved order is the reverse
    // of the first one.
    dialogs.files = {photo};
    F()->BAttachAdd->click();

    const std::string path = folder.File("kit.zpr");
    dialogs.files = {path};
    F()->SaveAs1->trigger();
    Record back = NewRecord();
    ASSERT_TRUE(ReadProjectFile(path, back.get(), nullptr));
    ASSERT_EQ(back->AttachmentCount, 2);
    EXPECT_EQ(std::string(back->Attachments[0]), facts);
    EXPECT_EQ(std::string(back->Attachments[1]), photo);

    // Read back into the controls; a file gone meanwhile shows as missing.
    std::filesystem::remove(photo);
    w->RecordToForm(back.get());
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(1)->text(1).toStdString(), "(missing)");
    // A missing file keeps its row but adds nothing to the total.
    EXPECT_EQ(F()->LbAttachTotal->text().toStdString(), "Total: 100 bytes");
    // Clear All Fields empties the list with the rest.
    w->ClearAllFields();
    EXPECT_EQ(list->topLevelItemCount(), 0);
    EXPECT_EQ(F()->LbAttachTotal->text().toStdString(), "");
}

}  // namespace
}  // namespace zarvo::test

namespace zarvo::test {
namespace {

// With the window up, the desktop's MIME database types what the core's rule
// cannot, and leaves the types the rule knows as the command line sends them.
TEST_F(Project, TheWindowRefinesOnlyUnknownContentTypes) {
    WriteDirectory(1);
    Start();
    const std::string clip = folder.File("clip.mp3"), facts = folder.File("facts.pdf");
    // The length is given because the data contains zero bytes. Taken as a C string it would end
    // after the fourth byte.
    WriteFileBytes(clip, std::string("ID3\x03\0\0\0\0\x0F\x76\xFF\xFB\x90\x64", 15));
    WriteFileBytes(facts, "%PDF-1.7\n");
    EXPECT_EQ(FileContentType(clip), "audio/mpeg");
    EXPECT_EQ(FileContentType(facts), "application/pdf");
    // The refinement lasts only as long as the window. Once it is closed, the same file gets the
    // general type again, while the PDF never needed the window.
    CloseWindow();
    EXPECT_EQ(FileContentType(clip), "application/octet-stream");
}

}  // namespace
}  // namespace zarvo::test
