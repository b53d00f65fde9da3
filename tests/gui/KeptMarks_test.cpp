// Nothing lost without a word, in the real main window: the selection limit,
// marks of contacts the directory lacks, a damaged directory, states the
// program does not know, failed saves and saves through a symbolic link.
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <filesystem>

#include "GuiTestSupport.h"
#include "base/SafeSave.h"
#include "media/Selection.h"
#include "project/MarkJournal.h"
#include "project/ProjectFile.h"
#include "project/ProjectLock.h"
#include "support/ProcessLimits.h"

namespace zarvo::test {
namespace {

// One mark as the selection stores it: a four-byte id and a one-byte state. The same id may stand
// in several entries, and the state may be a number the program has no meaning for.
struct TEntry {
    std::int32_t id;
    std::uint8_t state;
};

// Tests write the directory and project files first and call Start() after, since the window reads
// the directory as it starts. Answers to message boxes are queued in dialogs.answers before the
// action that raises them, and dialogs.boxes keeps what was shown.
class Kept : public MainWindowTest {
protected:
    // A project file whose selection holds exactly these entries.
    void WriteProject(const std::string& path, const std::vector<TEntry>& entries, const char* name = "Kept") {
        Record r = NewRecord();
        CopyToSlot(r->ContactName, sizeof r->ContactName, name);
        for (const TEntry& e : entries) {
            // Count moves on only in the second statement, so the id and its state land under the
            // same index. Nothing here checks the bound: callers pass at most kMaxSelection
            // entries.
            r->Selection.Ids[r->Selection.Count] = e.id;
            r->Selection.States[r->Selection.Count++] = e.state;
        }
        ASSERT_TRUE(WriteProjectFile(path, r.get(), nullptr));
    }

    // The entries a project file holds.
    static std::vector<std::pair<std::int32_t, int>> Saved(const std::string& path) {
        // The entries come back in file order with duplicates kept, so tests can compare order as
        // well as content. The check is an EXPECT because an ASSERT cannot be used in a function
        // that returns a value.
        Record r = NewRecord();
        EXPECT_TRUE(ReadProjectFile(path, r.get(), nullptr));
        std::vector<std::pair<std::int32_t, int>> out;
        for (int i = 0; i < r->Selection.Count; ++i) out.emplace_back(r->Selection.Ids[i], r->Selection.States[i]);
        return out;
    }

    void Open(const std::string& path) {
        // OpenProject takes its path from the file dialog, which the queue answers here. A box
        // that opening may raise needs its answer set before this call.
        dialogs.files = {path};
        ASSERT_TRUE(w->OpenProject());
    }

    std::string KeptLine() const { return F()->LBKeptMarks->text().toStdString(); }
    std::string LowerCaption() const { return F()->GBSEng->title().toStdString(); }
};

TEST_F(Kept, SelectAllAndSelectStopAtTheLimit) {
    WriteDirectory(kMaxListEntries);
    Start();
    dialogs.answers = {kIdOk};
    F()->BSelectAll->click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    // The numbers are contacts taken, contacts asked for and the limit. The later attempt with no
    // room left reads 0 of 1.
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txSelectionLimitReached), kMaxSelection, kMaxListEntries, kMaxSelection));
    EXPECT_EQ(dialogs.boxes[0].style, kMbWarning);
    EXPECT_EQ(Rows(F()->LBSEng), kMaxSelection);
    EXPECT_EQ(Rows(F()->LBAEng), kMaxListEntries - kMaxSelection);
    // The limit note is added to the caption only while the project is full; with one contact
    // unselected further down it is gone again.
    EXPECT_EQ(LowerCaption(), Fmt(Txt(txSelectedCaption), kMaxSelection, kMaxSelection, 0, 0) +
                                  Fmt(Txt(txSelectionLimitCaption), kMaxSelection));
    // The first 6000 in the list's order became recipients.
    EXPECT_EQ(w->Directory->Items(kMaxSelection - 1)->State, rsSelected);
    // Items counts from 0, so index 5999 is the last contact taken and index 6000 the first one
    // left.
    EXPECT_EQ(w->Directory->Items(kMaxSelection)->State, rsUnselected);

    // Select with the project full takes nothing, and says so.
    Pick(F()->LBAEng, 0);
    dialogs.answers = {kIdOk};
    F()->BSelect->click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[1].text, Fmt(Txt(txSelectionLimitReached), 0, 1, kMaxSelection));
    EXPECT_EQ(Rows(F()->LBSEng), kMaxSelection);

    // What the window shows is what the project keeps.
    const std::string path = folder.File("all.zpr");
    dialogs.files = {path};
    ASSERT_TRUE(w->SaveProjectAs());
    EXPECT_EQ(Saved(path).size(), static_cast<std::size_t>(kMaxSelection));

    // Room again: one unselected, one more may be selected.
    Pick(F()->LBSEng, 0);
    F()->BUnselect->click();
    EXPECT_EQ(LowerCaption(), Fmt(Txt(txSelectedCaption), kMaxSelection - 1, kMaxSelection - 1, 0, 0));
    // Just one place is free, so row 5 has to be the only highlighted row; a second one would run
    // into the limit again.
    F()->LBAEng->clearSelection();
    Pick(F()->LBAEng, 5);
    F()->BSelect->click();
    EXPECT_EQ(Rows(F()->LBSEng), kMaxSelection);
}

TEST_F(Kept, MarksOfAbsentContactsSurviveSavesAndComeBack) {
    WriteDirectory(3);  // Ids 101..103
    const std::string path = folder.File("spring.zpr");
    // Contact 104 stands here twice with different states, and neither 104 nor 105 is in the
    // directory of 101 to 103.
    WriteProject(path, {{101, rsSent}, {104, rsSent}, {105, rsSelected}, {104, rsRefused}});
    Start();
    Open(path);
    // The line counts contacts, not entries: three entries are absent, but they belong to two ids,
    // 104 and 105.
    EXPECT_EQ(KeptLine(), Fmt(Txt(txAbsentMarks), 2));
    EXPECT_FALSE(F()->LBKeptMarks->isHidden());
    EXPECT_EQ(Rows(F()->LBSEng), 1);
    // The absent marks take their room in the project.
    EXPECT_EQ(SelectionRoom(*w->Directory, w->Release->Selection), kMaxSelection - 4);

    Pick(F()->LBAEng, 0);  // contact 102
    F()->BSelect->click();
    ASSERT_TRUE(w->SaveProject());
    ASSERT_TRUE(w->SaveProject());  // a second save keeps them as well
    // Contacts of the directory are written first, in its order, which puts the new 102 before the
    // absent marks. Those follow in the order they were read, duplicates included.
    const std::vector<std::pair<std::int32_t, int>> want = {
        {101, rsSent}, {102, rsSelected}, {104, rsSent}, {105, rsSelected}, {104, rsRefused}};
    EXPECT_EQ(Saved(path), want);
    CloseWindow();

    WriteDirectory(5);  // now with 104 and 105
    Start();
    Open(path);
    // Of the two marks for 104 the first one in the file wins: sent, not refused.
    EXPECT_EQ(w->Directory->Items(3)->State, rsSent);
    EXPECT_EQ(w->Directory->Items(4)->State, rsSelected);
    // Contacts 101, 102, 104 and 105 are listed; 103 never had a mark.
    EXPECT_EQ(Rows(F()->LBSEng), 4);
    EXPECT_TRUE(F()->LBKeptMarks->isHidden());
}

TEST_F(Kept, DamagedDirectoryIsReportedAndSavesWaitForTheUser) {
    WriteDirectory(10);
    const std::string dat = folder.File(Txt(txDirectoryFileName));
    const std::string whole = ReadFileBytes(dat);
    WriteFileBytes(dat, whole.substr(0, whole.size() / 2));
    // A separate load tells how many contacts survive the cut, so the test needs no knowledge of
    // the record size. The count must lie between 1 and 9: then 101 is still there and 110 is
    // lost, which the marks below depend on.
    TMediaDirectory probe;
    TDirectoryLoadNotes notes;
    ASSERT_TRUE(LoadDirectoryFile(&probe, dat, &notes));
    ASSERT_TRUE(notes.damaged);
    ASSERT_GT(notes.read, 0);
    ASSERT_LT(notes.read, 10);

    const std::string path = folder.File("spring.zpr");
    WriteProject(path, {{101, rsSent}, {110, rsSent}});
    const std::string before = ReadFileBytes(path);
    dialogs.answers = {kIdOk};
    Start();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txDirectoryDamaged), UserDirectoryPath(), notes.read));
    EXPECT_EQ(dialogs.boxes[0].style, kMbWarning);
    EXPECT_EQ(w->Directory->Count(), notes.read);

    Open(path);
    EXPECT_EQ(KeptLine(), Fmt(Txt(txAbsentMarks), 1));
    QTest::keyClicks(F()->EdName, "x");
    // No stops the save before the file is touched, and the edit stays unsaved. The refusal is not
    // remembered, so the next save asks again.
    dialogs.answers = {kIdNo};
    EXPECT_FALSE(w->SaveProject());
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[1].text, Fmt(Txt(txDamagedSaveQuestion), UserDirectoryPath(), notes.read));
    EXPECT_EQ(ReadFileBytes(path), before);
    EXPECT_TRUE(w->AnyFieldModified());

    dialogs.answers = {kIdYes};
    EXPECT_TRUE(w->SaveProject());
    EXPECT_EQ(dialogs.boxes.size(), 3u);
    // The mark of 110 is written back although the damaged directory no longer has that contact.
    EXPECT_EQ(Saved(path), (std::vector<std::pair<std::int32_t, int>>{{101, rsSent}, {110, rsSent}}));
    // Confirmed once for the run.
    QTest::keyClicks(F()->EdName, "y");
    EXPECT_TRUE(w->SaveProject());
    EXPECT_EQ(dialogs.boxes.size(), 3u);
}

TEST_F(Kept, UnknownStatesAreShownCountedAndKept) {
    WriteDirectory(4);
    const std::string path = folder.File("spring.zpr");
    // 2 and 200 are the states the program does not know; 103 is the ordinary mark to compare
    // with.
    WriteProject(path, {{101, 2}, {102, 200}, {103, rsSent}});
    Start();
    Open(path);
    ASSERT_EQ(Rows(F()->LBSEng), 3);
    // rfind with position 0 tests for a prefix: it gives 0 only when the line begins with the
    // mark.
    EXPECT_EQ(LineAt(F()->LBSEng, 0).toStdString().rfind(Txt(txMarkUnknown), 0), 0u);
    EXPECT_EQ(LineAt(F()->LBSEng, 2).toStdString().rfind(Txt(txMarkSent), 0), 0u);
    EXPECT_EQ(KeptLine(), Fmt(Txt(txUnknownStates), 2));
    // All three count in the total, but only 103 counts as sent. The two unknown ones appear in no
    // other number of the caption, and LBKeptMarks reports them instead.
    EXPECT_EQ(LowerCaption(), Fmt(Txt(txSelectedCaption), 3, 0, 1, 0));
    dialogs.answers = {kIdYes};
    F()->BResetAll->click();
    ASSERT_TRUE(w->SaveProject());
    // Resetting turns sent into selected but leaves the unknown states alone, byte for byte.
    EXPECT_EQ(Saved(path), (std::vector<std::pair<std::int32_t, int>>{{101, 2}, {102, 200}, {103, rsSelected}}));
}

TEST_F(Kept, ProjectAboveTheLimitKeepsWhatFitsWithAWarning) {
    WriteDirectory(3);
    const std::string path = folder.File("many.zpr");
    std::vector<TEntry> entries;
    for (int i = 0; i < kMaxSelection; ++i) entries.push_back({101 + i, rsSent});
    WriteProject(path, entries);
    // The count made larger by hand, with 5 more entries behind the 6000.
    std::string b = ReadFileBytes(path);
    // Counted from the end of the file: the subject's text and 2 bytes with it, then 5 bytes per
    // entry (all ids at 4 bytes, then all states at 1), then the 2-byte count itself. A change to
    // the file's layout after the count has to be followed here.
    const std::size_t countAt = b.size() - 2 - TxtLen(txDefaultSubject) - kMaxSelection * 5 - 2;
    const int stored = kMaxSelection + 5;
    // The count is stored low byte first: 6005 is 0x1775, so 0x75 is written and then 0x17.
    b[countAt] = static_cast<char>(stored & 0xFF);
    b[countAt + 1] = static_cast<char>(stored >> 8);
    // The states go in before the ids, because they lie further back: inserting the ids first
    // would shift this offset by 20 bytes. The five extra ids are 0x7F7F7F7F, which the directory
    // does not have.
    b.insert(countAt + 2 + kMaxSelection * 4 + kMaxSelection, std::string(5, static_cast<char>(rsSent)));
    b.insert(countAt + 2 + kMaxSelection * 4, std::string(20, '\x7F'));
    WriteFileBytes(path, b);
    Start();
    dialogs.answers = {kIdOk};
    Open(path);
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txProjectAboveLimit), path, stored, kMaxSelection, kMaxSelection));
    EXPECT_EQ(Rows(F()->LBSEng), 3);
    // The subject lies behind both arrays, so it reads correctly only if the surplus ids and
    // states were skipped in full.
    EXPECT_EQ(F()->EdSubject->text().toStdString(), Txt(txDefaultSubject));
}

// Each way a save can fail: a box that names the file and the reason, the
// project still modified, the file as it was.
TEST_F(Kept, EveryFailedSaveIsReported) {
    WriteDirectory(2);
    Start();
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        // Run when the case's turn comes, not when the table is built, so each case makes its own
        // file or folder just before its save.
        std::function<std::string()> setUp;  // the project's path
        TSaveFault fault;
        bool asOtherUser;
    };
    const std::string old = "old project bytes";
    const Case cases[] = {
        {"a full disk",
         [&] {
             WriteFileBytes(folder.File("full.zpr"), old);
             return folder.File("full.zpr");
         },
         TSaveFault::NoSpace, false},
        {"a folder in the file's place",
         [&] {
             std::filesystem::create_directory(folder.File("dir.zpr"));
             return folder.File("dir.zpr");
         },
         TSaveFault::NotRegular, false},
        {"a FIFO in the file's place",
         [&] {
             // Opening a FIFO for writing waits until there is a reader, so the save has to see
             // what kind of file it is first; otherwise the test would hang.
             mkfifo(folder.File("fifo.zpr").c_str(), 0644);
             return folder.File("fifo.zpr");
         },
         TSaveFault::NotRegular, false},
        {"a write-protected file",
         [&] {
             WriteFileBytes(folder.File("ro.zpr"), old);
             // This case runs for root as well, whom the mode bits do not keep from writing, so
             // the refusal cannot be left to the system there.
             chmod(folder.File("ro.zpr").c_str(), 0444);
             return folder.File("ro.zpr");
         },
         TSaveFault::Permission, false},
        {"a folder that takes no new file",
         [&] {
             std::filesystem::create_directory(folder.File("locked"));
             chmod(folder.File("locked").c_str(), 0555);
             return folder.File("locked/new.zpr");
         },
         TSaveFault::Permission, true},
        {"another user's file",
         [&] {
             WriteFileBytes(folder.File("theirs.zpr"), old);
             chmod(folder.File("theirs.zpr").c_str(), 0644);
             return folder.File("theirs.zpr");
         },
         TSaveFault::Permission, true},
    };
    // The folder is open to all, so another user could replace theirs.zpr by renaming a new file
    // over it. The save must still refuse, and the refusal comes from the file or the locked
    // folder, not from this one.
    chmod(folder.Path().c_str(), 0777);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asOtherUser && !root) continue;  // the files are then the user's own
        const std::string path = c.setUp();
        // Only a regular file is read for comparison, as reading the FIFO would block.
        // locked/new.zpr does not exist yet, so the same flag later proves that the failed save
        // created nothing.
        const bool regular = std::filesystem::is_regular_file(path);
        const std::string before = regular ? ReadFileBytes(path) : std::string();
        w->ProjectFileName = path;
        w->UpdateMainCaption();
        // Taken after the new name is shown and before the save, so a failed save that changed the
        // title would be noticed.
        const QString caption = w->windowTitle();
        QTest::keyClicks(F()->EdName, "z");
        dialogs.answers = {kIdOk};
        bool saved;
        {
            // The limit and the other user last for the save alone. Both end with this block, so
            // the checks after it read the files with the test's own rights.
            std::unique_ptr<FileSizeLimit> limit;
            if (c.fault == TSaveFault::NoSpace) limit = std::make_unique<FileSizeLimit>(20);
            std::unique_ptr<AsOtherUser> user;
            if (c.asOtherUser) {
                user = std::make_unique<AsOtherUser>();
                ASSERT_TRUE(user->ok());
            }
            saved = w->SaveProject();
        }
        EXPECT_FALSE(saved);
        ASSERT_FALSE(dialogs.boxes.empty());
        EXPECT_EQ(dialogs.boxes.back().text, Fmt(Txt(txFileNotSaved), path, SaveFaultText(c.fault)));
        EXPECT_EQ(dialogs.boxes.back().style, kMbStop);
        EXPECT_TRUE(w->AnyFieldModified());
        EXPECT_EQ(w->windowTitle(), caption);
        if (regular) EXPECT_EQ(ReadFileBytes(path), before);
        EXPECT_EQ(std::filesystem::is_regular_file(path), regular);
    }
    // Closing asks, the save fails and says so, and the question comes back.
    w->ProjectFileName = folder.File("fifo.zpr");
    dialogs.boxes.clear();
    // Yes leads to the failed save on the FIFO left by the loop, Ok closes the error box, and No
    // to the repeated question lets the window close without saving.
    dialogs.answers = {kIdYes, kIdOk, kIdNo};
    EXPECT_TRUE(w->close());
    ASSERT_EQ(dialogs.boxes.size(), 3u);
    EXPECT_EQ(dialogs.boxes[0].text, TxtS(txSaveChangesQuestion));
    EXPECT_EQ(dialogs.boxes[1].style, kMbStop);
    EXPECT_EQ(dialogs.boxes[2].text, TxtS(txSaveChangesQuestion));
}

// The settings are saved on closing, where a failure can still be told.
TEST_F(Kept, SettingsThatCannotBeSavedOnClosingAreReported) {
    WriteDirectory(1);
    Start();
    std::filesystem::remove(SettingsPath());
    // A folder in the place of the settings file makes the save fail for root too, with
    // NotRegular. The failure is reported but does not keep the window open.
    std::filesystem::create_directory(SettingsPath());
    dialogs.answers = {kIdOk};
    EXPECT_TRUE(w->close());
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txFileNotSaved), SettingsPath(), SaveFaultText(TSaveFault::NotRegular)));
    std::filesystem::remove(SettingsPath());
    w.reset();
    EXPECT_TRUE(FileExists(SettingsPath()));  // written once more as the window goes
}

TEST_F(Kept, SavingThroughASymbolicLink) {
    WriteDirectory(2);
    std::filesystem::create_directory(folder.File("real"));
    const std::string real = folder.File("real/spring.zpr"), link = folder.File("spring.zpr");
    WriteProject(real, {{101, rsSent}}, "Before");
    // The target is relative, so it is resolved from the link's own folder and not from the
    // working directory.
    ASSERT_EQ(symlink("real/spring.zpr", link.c_str()), 0);
    Start();
    Open(link);
    EXPECT_EQ(F()->EdName->text(), "Before");
    F()->EdName->setText("After");
    ASSERT_TRUE(w->SaveProject());
    struct stat st {};
    // lstat looks at the link itself where stat would follow it; a save that replaced the link
    // with a regular file would show here.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    Record back = NewRecord();
    ASSERT_TRUE(ReadProjectFile(real, back.get(), nullptr));
    EXPECT_STREQ(back->ContactName, "After");
    // The exact listing also shows that the save left no temporary file beside the link.
    EXPECT_EQ(folder.List(), (std::vector<std::string>{"ZVR.DAT", "real", "spring.zpr"}));
}

}  // namespace
}  // namespace zarvo::test

namespace zarvo::test {
namespace {

// The marks a killed run left in its journal are saved into the project when
// the window opens it, and the journal goes; a journal of a run still under
// way (it holds the project's lock) is left to that run.
TEST_F(Kept, MarksAKilledRunLeftInItsJournalAreSavedOnOpening) {
    WriteDirectory(4);  // Ids 101..104
    const std::string path = folder.File("spring.zpr");
    WriteProject(path, {{101, rsSelected}, {102, rsSelected}, {103, rsSelected}, {104, rsSent}});
    // The last line was cut short by the kill: it counts for nothing.
    const std::string journal = "ZARVO MARKS 1\nS 101\nR 103\nS 104\nS 10";
    WriteFileBytes(MarkJournalPath(path), journal);
    Start();
    {
        // The lock is held for this block only and let go at its end, so the second Open finds the
        // project free and may take in the journal.
        TProjectLock running;
        ASSERT_EQ(running.Take(path), TProjectLock::TResult::Taken);
        Open(path);
        EXPECT_EQ(ReadFileBytes(MarkJournalPath(path)), journal);
        EXPECT_EQ(Saved(path)[0], (std::pair<std::int32_t, int>{101, rsSelected}));
    }
    Open(path);
    EXPECT_FALSE(FileExists(MarkJournalPath(path)));
    EXPECT_EQ(Saved(path), (std::vector<std::pair<std::int32_t, int>>{
                               {101, rsSent}, {102, rsSelected}, {103, rsRefused}, {104, rsSent}}));
    EXPECT_EQ(w->Directory->Items(0)->State, rsSent);
    EXPECT_EQ(w->Directory->Items(2)->State, rsRefused);
    // The journal's marks are already in the file by now, so opening leaves nothing unsaved to ask
    // about.
    EXPECT_FALSE(w->ProjectModified);
}

}  // namespace
}  // namespace zarvo::test
