// The main window's start-up and shutdown, its first activation, closing with a
// changed project, the bar switches, help, the web links, the HTML export
// with the browser, and View Report.
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <cstdlib>
#include <filesystem>

#include "GuiTestSupport.h"
#include "base/SafeSave.h"
#include "app/AboutBox.h"
#include "app/HelpViewer.h"
#include "app/WindowShell.h"
#include "mailing/Greeting.h"
#include "media/Selection.h"
#include "project/ProjectFile.h"
#include "render/Html.h"
#include "render/PlainText.h"
#include "render/ViewMsg.h"
#include "settings/OptionsDialog.h"

namespace zarvo::test {
namespace {

using Main = MainWindowTest;

std::string Caption(const std::string& name) {
    return Fmt("%s", Txt(txStdCaption)) + Fmt("- %s", name);
}

// With neither a user directory nor a sample, the window must still come up after one error box,
// with empty lists and usable defaults.
TEST_F(Main, StartsWithoutDirectoryFile) {
    dialogs.answers = {kIdOk};
    Start();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbStop);
    EXPECT_EQ(dialogs.boxes[0].caption, TxtS(txAltCaption));
    // Without a sample there is no copy: the message names the user's own file.
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txDirectoryLoadFailed), UserDirectoryPath()));
    EXPECT_EQ(w->DirectoryFileName, UserDirectoryPath());
    EXPECT_EQ(w->SampleDirectoryFileName, folder.File("ZVR.DAT"));
    // The failed load must not leave an empty file behind, as a later start could take it for the
    // user's directory.
    EXPECT_FALSE(FileExists(UserDirectoryPath()));
    EXPECT_EQ(Rows(F()->LBAEng), 0);
    EXPECT_EQ(Rows(F()->LBSEng), 0);
    EXPECT_EQ(F()->GBAEng->title().toStdString(), Fmt(Txt(txUnselectedCaption), 0));
    // The four numbers are the selected, waiting, sent and refused contacts.
    EXPECT_EQ(F()->GBSEng->title().toStdString(), Fmt(Txt(txSelectedCaption), 0, 0, 0, 0));
    EXPECT_EQ(ShownTitle(), Caption(Txt(txNoFileText)));
    EXPECT_EQ(w->StatusText().toStdString(), TxtS(txIdleStatus));
    // The fields are empty, the subject too, while the record holds the default subject.
    EXPECT_TRUE(F()->EdName->text().isEmpty());
    EXPECT_TRUE(F()->EdSubject->text().isEmpty());
    EXPECT_STREQ(w->Release->Subject, Txt(txDefaultSubject));
    EXPECT_TRUE(F()->RBInmediate->isChecked());
    EXPECT_FALSE(F()->EdReleaseOn->isEnabled());
    EXPECT_FALSE(w->ProjectModified);
    EXPECT_FALSE(w->AnyFieldModified());
    // The label has two lines: the first tells normal mode from test mode, the second names the
    // mail format.
    EXPECT_EQ(F()->LBInfo->text().toStdString(), TxtS(txNormalModeNotice) + "\n" + TxtS(txHtmlNotice));
    EXPECT_EQ(HelpFile(), folder.File("ZVR.HTM"));
    // Walks each menu of the bar and each of its items, so an item added without a help topic
    // fails here, with its text in the message.
    for (QAction* menu : F()->MainMenu1->actions()) {
        EXPECT_EQ(HelpContext(menu), 10);
        for (QAction* item : menu->menu()->actions()) EXPECT_EQ(HelpContext(item), 10) << item->text().toStdString();
    }
    EXPECT_EQ(HelpContext(F()->HTMLformat1), 10);

    // The settings file is written at the end although nothing changed.
    EXPECT_FALSE(FileExists(SettingsPath()));
    CloseWindow();
    // The exact size is checked, so any change to what a default settings file contains shows up
    // here.
    EXPECT_EQ(ReadFileBytes(SettingsPath()).size(), 47u);
}

// The first start copies the sample into the user's data folder; from then on
// the copy is the directory, whatever becomes of the sample.
TEST_F(Main, UsesItsOwnCopyOfTheDirectory) {
    WriteDirectory(2);
    // Kept in memory because the file itself is overwritten further down, and the user's copy is
    // compared with these bytes both times.
    const std::string sample = ReadFileBytes(folder.File("ZVR.DAT"));
    Start();
    EXPECT_EQ(w->DirectoryFileName, UserDirectoryPath());
    EXPECT_EQ(ReadFileBytes(UserDirectoryPath()), sample);
    EXPECT_EQ(w->Directory->Count(), 2);
    CloseWindow();

    // Were the second start to read or copy the sample again, the count and the bytes checked
    // below could not stay the same.
    WriteFileBytes(folder.File("ZVR.DAT"), "a sample that is no directory any more");
    Start();
    EXPECT_EQ(w->Directory->Count(), 2);
    EXPECT_EQ(ReadFileBytes(UserDirectoryPath()), sample);
}

TEST_F(Main, StartsWithDirectoryAndSettings) {
    WriteDirectory(5);
    // Has to be written before Start, which is when the window reads its settings.
    WriteSettings([](TSettings& s) {
        s.TestMode = 1;
        s.MailKind = mkHtml;
        CopyToSlot(s.SmtpServer, sizeof s.SmtpServer, "mail.example.net");
    });
    Start();
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_STREQ(w->Settings.SmtpServer, "mail.example.net");
    ASSERT_EQ(Rows(F()->LBAEng), 5);
    for (int i = 0; i < 5; ++i) {
        // Without a selection the rows follow the directory, so row and contact index are equal.
        EXPECT_EQ(ContactOf(F()->LBAEng, i), i);
        EXPECT_EQ(LineAt(F()->LBAEng, i).toStdString(), ContactLine(*w->Directory->Items(i)));
    }
    EXPECT_EQ(Rows(F()->LBSEng), 0);
    EXPECT_EQ(F()->GBAEng->title().toStdString(), Fmt(Txt(txUnselectedCaption), 5));
    EXPECT_EQ(F()->LBInfo->text().toStdString(), TxtS(txTestModeNotice) + "\n" + TxtS(txHtmlNotice));
}

// A project file saved with the given name and contacts 1 and 3 selected.
std::string SaveSampleProject(TFMain& w, const std::string& path) {
    // The record is filled by hand and does not come from the controls, so the window's own fields
    // stay empty. The directory needs at least four contacts, because indices 1 and 3 are used.
    Record r = NewRecord();
    CopyToSlot(r->ContactName, sizeof r->ContactName, "Mara Ellison");
    CopyToSlot(r->Headline, sizeof r->Headline, "Lanterns");
    // The states are set only for the time of the write, since the selection saved in the file is
    // taken from the directory. They are put back afterwards so that the window is left as it was
    // found.
    for (int i : {1, 3}) w.Directory->Items(i)->State = rsSelected;
    EXPECT_TRUE(WriteProjectFile(path, r.get(), w.Directory));
    for (int i : {1, 3}) w.Directory->Items(i)->State = rsUnselected;
    return path;
}

TEST_F(Main, FirstActivationShowsAboutThenReopensTheLastProject) {
    WriteDirectory(5);
    std::string project = folder.File("spring.zpr");
    {
        // This first run serves only to get a loaded directory for writing the project file.
        Start();
        SaveSampleProject(*w, project);
        // Closing writes the settings file, so it has to happen before WriteSettings below. In the
        // other order the prepared settings would be overwritten.
        CloseWindow();
    }
    WriteSettings([&](TSettings& s) {
        s.ShowAbout = 1;
        CopyToSlot(s.LastProject, sizeof s.LastProject, project);
    });
    Start(true);
    bool aboutSeen = false;
    // Set up before the window is shown: the box is modal and holds up its caller, so the checks
    // and the click on OK have to run from inside it.
    WhenModal([&](QWidget* modal) {
        auto* about = qobject_cast<TAboutB1*>(modal);
        // An ASSERT in a lambda leaves only the lambda. The test as a whole then fails at the wait
        // below, because aboutSeen is never set.
        ASSERT_NE(about, nullptr);
        aboutSeen = true;
        EXPECT_EQ(about->windowTitle().toStdString(), TxtS(txAboutCaption));
        EXPECT_EQ(about->Id1()->text().toStdString(), TxtS(txAboutText));
        EXPECT_EQ(HelpContext(about), 1401);
        // The project is reopened only after the box.
        EXPECT_TRUE(F()->EdName->text().isEmpty());
        about->findChild<QPushButton*>("OKButton")->click();
    });
    ShowAndActivate();
    // Both conditions are needed: the name shows that the project was loaded, the flag that the
    // box came up as well.
    ASSERT_TRUE(WaitFor([&] { return aboutSeen && F()->EdName->text() == "Mara Ellison"; }));
    EXPECT_EQ(w->ProjectFileName, project);
    EXPECT_EQ(ShownTitle(), Caption("spring.zpr"));
    EXPECT_EQ(Rows(F()->LBSEng), 2);
    // The reopened text and selection count as the saved state, so closing now would ask nothing.
    EXPECT_FALSE(w->ProjectModified);
    EXPECT_FALSE(w->AnyFieldModified());

    // Later activations change nothing.
    QWidget other;
    // Takes the activation away from the main window so that it can be given back. Only the first
    // activation may show the box and load the project.
    other.show();
    MakeActive(&other);
    MakeActive(w.get());
    ExpectNoModal();
}

TEST_F(Main, MissingLastProjectIsIgnored) {
    WriteDirectory(2);
    // Only the name is made up here, the file is never written.
    std::string gone = folder.File("gone.zpr");
    WriteSettings([&](TSettings& s) {
        s.ShowAbout = 0;
        CopyToSlot(s.LastProject, sizeof s.LastProject, gone);
    });
    Start();
    ShowAndActivate();
    ExpectNoModal();
    EXPECT_TRUE(w->ProjectFileName.empty());
    EXPECT_EQ(ShownTitle(), Caption(Txt(txNoFileText)));
    // The remembered path is kept although the file is missing, so a project on a drive that is
    // absent for now can be found at a later start.
    EXPECT_STREQ(w->Settings.LastProject, gone.c_str());
}

// Goes through the answers one after the other on the same window: Cancel, Yes without a name,
// then Yes with a name. A refused close must leave text and marks intact for the next try.
TEST_F(Main, ClosingAChangedProject) {
    WriteDirectory(2);
    Start();
    QTest::keyClicks(F()->EdName, "Mara");

    dialogs.answers = {kIdCancel};
    EXPECT_FALSE(w->close());
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbQuestionYesNoCancel);
    EXPECT_EQ(dialogs.boxes[0].caption, TxtS(txStdCaption));
    EXPECT_EQ(dialogs.boxes[0].text, TxtS(txSaveChangesQuestion));
    EXPECT_EQ(F()->EdName->text(), "Mara");
    EXPECT_TRUE(w->AnyFieldModified());

    // Yes on an unnamed project asks for a name; cancelling that brings the
    // question back, and Cancel there keeps the program running.
    dialogs.answers = {kIdYes, kIdCancel};
    dialogs.files = {""};
    EXPECT_FALSE(w->close());
    // One box from the first attempt and two from this one: the question, then the same question
    // again after the cancelled file dialog.
    ASSERT_EQ(dialogs.boxes.size(), 3u);
    EXPECT_EQ(dialogs.boxes[2].text, TxtS(txSaveChangesQuestion));
    ASSERT_EQ(dialogs.fileRequests.size(), 1u);
    EXPECT_TRUE(dialogs.fileRequests[0].save);
    EXPECT_EQ(dialogs.fileRequests[0].title, TxtS(txSaveAsTitle));
    EXPECT_EQ(dialogs.fileRequests[0].defaultExt, TxtS(txProjectExt));
    EXPECT_EQ(dialogs.fileRequests[0].filter, TxtS(txProjectFilter));
    EXPECT_TRUE(w->ProjectFileName.empty());
    EXPECT_TRUE(w->AnyFieldModified());

    // Yes with a name saves, then closes.
    std::string path = folder.File("mara.zpr");
    dialogs.answers = {kIdYes};
    dialogs.files = {path};
    EXPECT_TRUE(w->close());
    Record back = NewRecord();
    // Read back from disk to show that the save was finished before the window closed.
    ASSERT_TRUE(ReadProjectFile(path, back.get(), nullptr));
    EXPECT_STREQ(back->ContactName, "Mara");
    // close() hides the window but does not destroy it, so its members can still be read.
    EXPECT_STREQ(w->Settings.LastProject, path.c_str());
}

TEST_F(Main, ClosingAnswersNoOrHasNothingToAsk) {
    WriteDirectory(2);
    Start();
    EXPECT_TRUE(w->close());
    EXPECT_TRUE(dialogs.boxes.empty());

    // The same window is used again after its close. The radio click is enough of a change to
    // bring up the question.
    F()->RBOnDate->click();
    EXPECT_TRUE(w->ProjectModified);
    // No closes without saving, so no file name needs to be queued although the project is
    // unnamed.
    dialogs.answers = {kIdNo};
    EXPECT_TRUE(w->close());
    EXPECT_EQ(dialogs.boxes.size(), 1u);
    CloseWindow();
    EXPECT_TRUE(FileExists(SettingsPath()));
}

TEST_F(Main, ToolbarAndStatusBarSwitches) {
    WriteDirectory(2);
    Start();
    ShowAndActivate();
    // Lower bounds only, as the real heights may be larger with another font or style.
    EXPECT_GE(w->ToolbarHeight(), 33);
    EXPECT_GE(w->StatusBarHeight(), 19);
    EXPECT_EQ(F()->BB->height(), w->ToolbarHeight());
    // Window size and page height are noted before any switch, so the later checks can compare
    // with them and not with fixed numbers.
    QSize windowSize = w->size();
    int pages = F()->PageControl1->height();

    F()->ViewToolbar1->trigger();
    // Lets the layout run. Without it the heights read below could still be the old ones.
    QApplication::processEvents();
    EXPECT_FALSE(F()->ViewToolbar1->isChecked());
    EXPECT_FALSE(F()->BB->isVisible());
    // Hiding is not enough: the bar must give up its height, which the pages then take over while
    // the window keeps its size.
    EXPECT_EQ(F()->BB->height(), 0);
    EXPECT_GT(F()->PageControl1->height(), pages);
    EXPECT_EQ(w->size(), windowSize);

    F()->ViewStatusbar1->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(F()->ViewStatusbar1->isChecked());
    EXPECT_FALSE(F()->StatusBar1->isVisible());

    F()->ViewToolbar1->trigger();
    F()->ViewStatusbar1->trigger();
    QApplication::processEvents();
    EXPECT_TRUE(F()->ViewToolbar1->isChecked());
    EXPECT_TRUE(F()->ViewStatusbar1->isChecked());
    EXPECT_EQ(F()->BB->height(), w->ToolbarHeight());
    EXPECT_EQ(F()->StatusBar1->height(), w->StatusBarHeight());
    // With both bars back the pages must have exactly their first height, so nothing is lost or
    // gained by switching off and on.
    EXPECT_EQ(F()->PageControl1->height(), pages);
}

TEST_F(Main, HelpOpensAtItsTopic) {
    WriteDirectory(1);
    CopyHelpFile();
    Start();
    ShowAndActivate();
    // Asks for the viewer anew on each call and gives an empty string while there is none, so a
    // missing viewer fails a comparison and does not crash the test.
    auto topic = [] { return CurrentHelpViewer() ? CurrentHelpViewer()->Topic().toStdString() : std::string(); };

    // F1 anywhere in the window is the contents.
    F()->EdCompany->setFocus();
    QTest::keyClick(F()->EdCompany, Qt::Key_F1);
    EXPECT_EQ(topic(), "contents");
    ASSERT_TRUE(CurrentHelpViewer()->isVisible());

    // The Help button depends on the page in front, so the page is changed first. F1 above gives
    // the contents instead.
    F()->PageControl1->setCurrentWidget(F()->TabSheet2);
    F()->BHelp->click();
    EXPECT_EQ(topic(), "context-106");
    F()->HelponHelp1->trigger();
    EXPECT_EQ(topic(), "using-help");
    EXPECT_TRUE(QTest::qWaitForWindowActive(CurrentHelpViewer()));

    // F1 in a dialog: the dialog's topic, in a viewer that the modal dialog does not block.
    std::string inDialog;
    bool viewerAboveDialog = false;
    // The handler must be in place before Preferences1Click, which returns only when the dialog
    // has closed. It stores what it sees, and the checks follow afterwards.
    WhenModal([&](QWidget* modal) {
        MakeActive(modal);
        QTest::keyClick(modal, Qt::Key_F1);
        inDialog = topic();
        // A modal dialog blocks the other windows of the program but not its own children. The
        // viewer therefore has to be a child of the dialog to be usable.
        viewerAboveDialog = CurrentHelpViewer() && CurrentHelpViewer()->isVisible() &&
                            CurrentHelpViewer()->parentWidget() == modal;
        // Without this the dialog would stay open and the call that opened it would never return.
        modal->close();
    });
    w->Preferences1Click();
    EXPECT_EQ(inDialog, "context-1300");
    EXPECT_TRUE(viewerAboveDialog);

    WhenModal([&](QWidget* modal) {
        MakeActive(modal);
        QTest::keyClick(modal, Qt::Key_F1);
        inDialog = topic();
        modal->close();
    });
    w->About1Click();
    EXPECT_EQ(inDialog, "context-1401");
}

TEST_F(Main, F1InAnOpenMenuShowsTheItemsTopic) {
    WriteDirectory(1);
    CopyHelpFile();
    Start();
    ShowAndActivate();
    // popup() returns at once, unlike exec(), so the test can go on and send a key to the open
    // menu.
    F()->File1->popup(w->mapToGlobal(QPoint(0, 0)));
    F()->File1->setActiveAction(F()->Save1);
    QTest::keyClick(F()->File1, Qt::Key_F1);
    ASSERT_NE(CurrentHelpViewer(), nullptr);
    EXPECT_EQ(CurrentHelpViewer()->Topic(), "context-10");
    // F1 must also close the menu, since an open popup would keep the mouse and keyboard from the
    // help viewer.
    EXPECT_FALSE(F()->File1->isVisible());
}

TEST_F(Main, MissingHelpFileIsReported) {
    WriteDirectory(1);
    // The help file is not copied into the folder in this test, so the command can only report the
    // path where it looked.
    Start();
    dialogs.answers = {kIdOk};
    w->Index1Click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbStop);
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txHelpMissing), folder.File("ZVR.HTM")));
}

TEST_F(Main, ToolbarAndInfoLabelOpenThePreferences) {
    WriteDirectory(1);
    Start();
    ShowAndActivate();
    int opened = 0;
    auto cancel = [&](QWidget* modal) {
        // Adds one only if the box that came up is the preferences dialog. Any other dialog is
        // closed too, but leaves the count behind and fails the next check.
        opened += qobject_cast<TFOptions*>(modal) != nullptr;
        modal->close();
    };
    // After Cancel the label is rebuilt from the settings as they are.
    w->Settings.TestMode = 1;
    // Registered again before each way of opening the dialog, as each registration serves for one
    // dialog.
    WhenModal(cancel);
    QTest::mouseClick(F()->LBInfo, Qt::LeftButton);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(F()->LBInfo->text().toStdString(), TxtS(txTestModeNotice) + "\n" + TxtS(txHtmlNotice));

    WhenModal(cancel);
    // Aims at the bar itself, three pixels from its right edge, and not at the Preferences button,
    // which has its own check below.
    QTest::mouseClick(F()->BB, Qt::LeftButton, {}, QPoint(F()->BB->width() - 3, 5));
    EXPECT_EQ(opened, 2);
    WhenModal(cancel);
    F()->BOptions->click();
    EXPECT_EQ(opened, 3);
    WhenModal(cancel);
    // A keyboard shortcut works only in the active window, and the dialogs before may have changed
    // which one that is.
    MakeActive(w.get());
    QTest::keyClick(w.get(), Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(opened, 4);
}

// A browser stand-in: writes each argument it gets on a line of args.txt.
class Recorder {
public:
    // The script writes to a ".part" file and renames it when done. Args() waits for the final
    // name, so it can never read a half-written list.
    explicit Recorder(const TempDir& dir) : args_(dir.File("args.txt")), script_(dir.File("browser.sh")) {
        WriteFileBytes(script_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + args_ + ".part\" && mv \"" + args_ +
                                    ".part\" \"" + args_ + "\"\n");
        // A shell script needs the execute permission to be started as a program.
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    }
    // The variable belongs to the whole test process, so it is removed here to keep later tests
    // from starting this script.
    ~Recorder() { unsetenv("BROWSER"); }
    void Use(const std::string& templ) { setenv("BROWSER", templ.c_str(), 1); }
    const std::string& Script() const { return script_; }
    // The arguments of the one start, waiting for it.
    std::string Args() const {
        // A start that never comes gives a text that matches no expected arguments, so the failure
        // explains itself.
        if (!WaitFor([&] { return FileExists(args_); })) return "(not started)";
        std::string got = ReadFileBytes(args_);
        // Removing the file makes the next call wait for a new start. Otherwise it would return
        // the arguments of the previous one.
        std::filesystem::remove(args_);
        return got;
    }

private:
    std::string args_, script_;
};

TEST_F(Main, WebLinks) {
    WriteDirectory(1);
    Start();
    Recorder browser(folder);
    browser.Use(browser.Script());
    w->Programhomepage1Click();
    EXPECT_EQ(browser.Args(), TxtS(txProgramHomePage) + "\n");
    w->Companyhomepage1Click();
    EXPECT_EQ(browser.Args(), TxtS(txCompanyHomePage) + "\n");

    // The program does not exist, so the start fails and each link must show its own notice in
    // place of the page.
    browser.Use(folder.File("no-such-browser"));
    dialogs.answers = {kIdOk, kIdOk};
    w->Programhomepage1Click();
    w->Companyhomepage1Click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbInformation);
    EXPECT_EQ(dialogs.boxes[0].caption, TxtS(txWebLinkCaption));
    EXPECT_EQ(dialogs.boxes[0].text, TxtS(txProgramPageNotice));
    EXPECT_EQ(dialogs.boxes[1].text, TxtS(txCompanyPageNotice));
}

// Shared by the export tests: FillComplete gives a release that passes the completeness check, and
// ExpectedPage gives the bytes the file must have.
class Export : public MainWindowTest {
protected:
    void FillComplete(const char* email = "press@northwind.example") {
        F()->EdName->setText("Mara Ellison");
        F()->EdEmail->setText(email);
        // The ampersand and the angle brackets have a meaning in HTML, so the headline also runs
        // through the escaping of the page.
        F()->EdTitle->setText("Lanterns & <moorings>");
        F()->EdDecrip->setPlainText("First line.\n\nSecond paragraph.");
    }
    // The page as it must be on disk: the HTML rendering with CR LF line ends.
    std::string ExpectedPage() {
        // Call this after the export. It renders w->Release, while the tests fill only the
        // controls, and it is the export that copies those into the record.
        std::string html = RenderHtml(*w->Release, kHtmlExportCapacity), crlf;
        for (char c : html) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return crlf;
    }
};

TEST_F(Export, NoticesBeforeAnythingIsWritten) {
    WriteDirectory(1);
    Start();
    FillComplete("not an address");
    // The project gets a name here so that the address is the only thing wrong. Further down it is
    // the other way round: a complete release without a name.
    w->ProjectFileName = folder.File("spring.zpr");
    dialogs.answers = {kIdOk};
    F()->BViewhtml->click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbWarning);
    EXPECT_EQ(dialogs.boxes[0].caption, TxtS(txStdCaption));
    EXPECT_EQ(dialogs.boxes[0].text, TxtS(txReleaseIncomplete));

    FillComplete();
    w->ProjectFileName.clear();
    dialogs.answers = {kIdOk};
    w->HTMLformat1Click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[1].text, TxtS(txSaveProjectFirst));
    // Neither attempt may leave a page or a partial file: the folder still holds just the sample
    // directory.
    EXPECT_EQ(folder.List(), (std::vector<std::string>{"ZVR.DAT"}));
    EXPECT_TRUE(dialogs.opened.empty());
}

TEST_F(Export, PageBesideTheProjectOpenedByTheDesktop) {
    WriteDirectory(1);
    Start();
    FillComplete();
    w->ProjectFileName = folder.File("spring.zpr");
    dialogs.openDocumentResult = true;
    // Were the browser asked as well, it would fail with a box.
    setenv("BROWSER", folder.File("no-such-browser").c_str(), 1);
    w->HTMLformat1Click();
    unsetenv("BROWSER");
    EXPECT_TRUE(dialogs.boxes.empty());
    // The page goes beside the project, with the project's extension replaced: spring.zpr gives
    // spring.htm.
    std::string page = folder.File("spring.htm");
    EXPECT_EQ(dialogs.opened, std::vector<std::string>{page});
    EXPECT_EQ(ReadFileBytes(page), ExpectedPage());
    EXPECT_NE(ReadFileBytes(page).find("Second paragraph."), std::string::npos);

    // Without an extension the page's is added; a project with the page's own
    // extension keeps its file.
    w->ProjectFileName = folder.File("autumn");
    w->HTMLformat1Click();
    EXPECT_TRUE(FileExists(folder.File("autumn.htm")));
    // Replacing the extension would give the project's own name here and destroy it. The page's
    // extension is added instead, which makes winter.htm.htm.
    WriteFileBytes(folder.File("winter.htm"), "project bytes");
    w->ProjectFileName = folder.File("winter.htm");
    w->HTMLformat1Click();
    EXPECT_EQ(ReadFileBytes(folder.File("winter.htm")), "project bytes");
    EXPECT_EQ(ReadFileBytes(folder.File("winter.htm.htm")), ExpectedPage());

    // A page that cannot be written says so, and nothing is opened.
    std::filesystem::create_directory(folder.File("summer.htm"));
    w->ProjectFileName = folder.File("summer.zpr");
    // Emptied so that the last check sees only what this failed export asked the desktop to open.
    dialogs.opened.clear();
    dialogs.answers = {kIdOk};
    w->HTMLformat1Click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text,
              Fmt(Txt(txFileNotSaved), folder.File("summer.htm"), SaveFaultText(TSaveFault::NotRegular)));
    EXPECT_TRUE(dialogs.opened.empty());
}

TEST_F(Export, BrowserCommandLines) {
    WriteDirectory(1);
    Start();
    FillComplete();
    // A folder with blanks: the page must still reach the browser as one argument.
    std::filesystem::create_directory(folder.File("my releases"));
    w->ProjectFileName = folder.File("my releases/spring.zpr");
    std::string page = folder.File("my releases/spring.htm");
    Recorder browser(folder);
    struct Case {
        std::string templ, args;
    } cases[] = {
        // The placeholder inside quotes: the target follows the opening quote, the rest is dropped.
        {"\"" + browser.Script() + "\" tab \"%s\" tail", "tab\n" + page + "\n"},
        // "-h" before "%1": the target takes the place of "-h", and the rest goes.
        {browser.Script() + " -h %s", page + "\n"},
        // No placeholder: the target is appended; a "-" after the program goes with
        // the character after it.
        {browser.Script() + " --private", "private\n" + page + "\n"},
    };
    // The script's own path is part of each template, so every case really starts a program, and
    // the arguments compared are those it received.
    for (const Case& c : cases) {
        browser.Use(c.templ);
        w->HTMLformat1Click();
        EXPECT_EQ(browser.Args(), c.args) << c.templ;
    }
    // The desktop was asked in each of the three runs. It did not take the page, so the browser
    // was started as well.
    EXPECT_EQ(dialogs.opened.size(), 3u);
    EXPECT_TRUE(dialogs.boxes.empty());

    browser.Use(folder.File("no-such-browser"));
    dialogs.answers = {kIdOk};
    w->HTMLformat1Click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbStop);
    EXPECT_EQ(dialogs.boxes[0].text, TxtS(txNoBrowser));
    // Only the display failed. The page was written before that and stays on disk.
    EXPECT_TRUE(FileExists(page));
}

TEST_F(Main, ViewReport) {
    WriteDirectory(1);
    Start();
    w->ViewReport1Click();  // no project file: nothing at all
    ExpectNoModal();
    EXPECT_TRUE(dialogs.boxes.empty());

    w->ProjectFileName = folder.File("spring.zpr");
    // The report lies beside the project under the same base name, with txReportExt in place of
    // .zpr.
    std::string report = folder.File("spring") + Txt(txReportExt);
    dialogs.answers = {kIdOk};
    w->ViewReport1Click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbWarning);
    EXPECT_EQ(dialogs.boxes[0].caption, TxtS(txAltCaption));
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txNoReport), report));

    // The percent sign checks that the report is shown as plain text and not used as a format
    // string.
    WriteFileBytes(report, "Sent:\r\nCaldrith Courier\r\n100% Radio\r\n");
    std::string shown, caption;
    WhenModal([&](QWidget* modal) {
        auto* viewer = qobject_cast<TFViewMsg*>(modal);
        ASSERT_NE(viewer, nullptr);
        // Read while the viewer is still open, because the Escape key below closes it.
        shown = viewer->MMsg()->toPlainText().toStdString();
        caption = viewer->windowTitle().toStdString();
        QTest::keyClick(viewer->MMsg(), Qt::Key_Escape);
    });
    w->ViewReport1Click();
    // The CR LF pairs show as single line breaks, and the one at the end of the file adds no empty
    // last line.
    EXPECT_EQ(shown, "Sent:\nCaldrith Courier\n100% Radio");
    EXPECT_EQ(caption, TxtS(txReportViewerCaption));
}

}  // namespace
}  // namespace zarvo::test
