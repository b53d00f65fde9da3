// "Check Returns" in the window against a real Dovecot the test starts: the
// bounced contacts refused, the unsubscribed address marked and then passed
// over by Select All, and an auto-reply's proposal applied or refused by the
// user's answer; and the check the window makes by itself at start, after a
// release that went out lately, while the user works on.
#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "GuiTestSupport.h"
#include "app/ContactListModel.h"
#include "mailing/ReturnsCheck.h"
#include "mailing/SendReport.h"
#include "media/ContactMarks.h"
#include "project/ProjectFile.h"
#include "settings/PasswordStore.h"
#include "support/DovecotServer.h"
#include "support/HeldForwarder.h"
#include "support/LoopbackServer.h"
#include "support/TestCertificates.h"

namespace zarvo::test {
namespace {

class FixedPassword final : public TPasswordStore {
public:
    TRead Read(const std::string& key, std::string* password, std::string*) override {
        keys.push_back(key);
        *password = "secret-imap-1";
        return psFound;
    }
    bool Write(const std::string&, const std::string&, std::string*) override { return true; }
    std::vector<std::string> keys;
};

std::string Fixture(const std::string& name) {
    return ReadFileBytes(std::string(ZARVO_SOURCE_DIR) + "/tests/returns/" + name);
}

class CheckReturnsWindow : public MainWindowTest {
protected:
    void SetUp() override {
        if (std::string why = DovecotServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        dovecot_ = std::make_unique<DovecotServer>();
        ASSERT_TRUE(dovecot_->Started()) << dovecot_->Log();
        TrustOnlyAuthority(dovecot_->AuthorityFile());
        previousStore_ = SetPasswordStore(&store_);
        ForgetRunPasswords();
        TMediaDirectory dir;
        const char* addresses[] = {"c.weber@courier.example", "news@daily.example", "j.ostergaard@courier.example",
                                   "m.holm@contoso-news.example", "desk@weekly.example"};
        for (int i = 0; i < 5; ++i) {
            TMediaContact* c = NewMediaContact();
            c->Id = 301 + i;
            CopyToSlot(c->Name, sizeof c->Name, "Outlet " + std::to_string(i));
            CopyToSlot(c->EMail, sizeof c->EMail, addresses[i]);
            dir.Add(c);
        }
        ASSERT_TRUE(WriteDirectoryFile(dir, folder.File(Txt(txDirectoryFileName))));
        ForgetUserDirectory();
        const std::uint16_t port = dovecot_->TlsPort();
        WriteSettings([port](TSettings& s) {
            std::strcpy(s.ImapServer, "127.0.0.1");
            s.ImapPort = port;
            std::strcpy(s.ImapUser, "dana");
            s.ShowAbout = 0;
        });
        // A project that went out to the first four; the fifth is not in it.
        for (int i = 0; i < 4; ++i) dir.Items(i)->State = rsSent;
        Record r = NewRecord();
        std::strcpy(r->ContactName, "Dana Press");
        std::strcpy(r->ContactEmail, "dana@press.test");
        std::strcpy(r->Headline, "New ferry line");
        std::strcpy(r->ReleaseText, "The new ferry line opens in March.");
        ASSERT_TRUE(WriteProjectFile(project_, r.get(), &dir));
        WriteSettingsLastProject();
    }
    void TearDown() override {
        SetPasswordStore(previousStore_);
        TrustOnlyAuthority("");
    }
    void WriteSettingsLastProject() {
        TSettings s;
        SetDefaultSettings(&s);
        ASSERT_TRUE(LoadSettings(&s, SettingsPath()));
        CopyToSlot(s.LastProject, sizeof s.LastProject, project_);
        ASSERT_TRUE(SaveSettings(&s, SettingsPath()));
    }
    std::uint8_t StateOf(int index) const { return w->Directory->Items(index)->State; }

    std::string project_ = folder.File("ferry.zpr");
    std::unique_ptr<DovecotServer> dovecot_;
    FixedPassword store_;
    TPasswordStore* previousStore_ = nullptr;
};

TEST_F(CheckReturnsWindow, BouncesUnsubscribesAndAProposalTheUserTakes) {
    dovecot_->Deliver(Fixture("postfix-multi.eml"));  // c.weber and news bounced, desk delayed
    dovecot_->Deliver(Fixture("unsubscribe.eml"));    // m.holm
    dovecot_->Deliver(Fixture("has-left.eml"));       // j.ostergaard proposes k.lind
    dovecot_->Deliver(Fixture("not-ours.eml"));
    Start();
    ShowAndActivate();
    ASSERT_EQ(w->ProjectFileName, project_);
    // The summary, then the proposal: Yes updates the address.
    dialogs.answers = {kIdOk, kIdYes};
    w->CheckReturns1Click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_NE(dialogs.boxes[0].text.find("Bounced (marked refused): 2"), std::string::npos) << dialogs.boxes[0].text;
    EXPECT_NE(dialogs.boxes[1].text.find("Update j.ostergaard@courier.example to k.lind@courier.example?"),
              std::string::npos)
        << dialogs.boxes[1].text;
    EXPECT_EQ(StateOf(0), rsRefused);
    EXPECT_EQ(StateOf(1), rsRefused);
    EXPECT_EQ(StateOf(2), rsSent);
    EXPECT_TRUE(w->ProjectModified);
    EXPECT_STREQ(w->Directory->Items(2)->EMail, "k.lind@courier.example");
    // The update reached the directory file; the marks are beside it.
    TMediaDirectory saved;
    ASSERT_TRUE(LoadDirectoryFile(&saved, UserDirectoryPath()));
    EXPECT_STREQ(saved.Items(2)->EMail, "k.lind@courier.example");
    TContactMarks marks;
    ASSERT_TRUE(LoadContactMarks(UserDirectoryPath(), &marks));
    EXPECT_EQ(marks.MarkOf("m.holm@contoso-news.example"), cmUnsubscribed);
    EXPECT_NE(ReadFileBytes(ReportPath(project_)).find("bounced: 550 5.1.1"), std::string::npos);
    // The mailbox's password was asked under the mailbox's own key.
    ASSERT_FALSE(store_.keys.empty());
    EXPECT_NE(store_.keys.back().find("127.0.0.1"), std::string::npos);

    // Select All passes over the unsubscribed contact with a word.
    w->Directory->Items(3)->State = rsUnselected;
    w->FillMediaLists();
    dialogs.answers = {kIdOk};
    w->BSelectAllClick();
    ASSERT_EQ(dialogs.boxes.size(), 3u);
    EXPECT_NE(dialogs.boxes[2].text.find("1 contacts were not selected"), std::string::npos) << dialogs.boxes[2].text;
    EXPECT_EQ(StateOf(3), rsUnselected);
    EXPECT_EQ(StateOf(4), rsSelected);
    // Its line in the upper list ends with the word; the others have none.
    int marked = 0;
    for (int row = 0; row < Rows(F()->LBAEng); ++row) {
        const std::string line = LineAt(F()->LBAEng, row).toStdString();
        const bool holm = ContactOf(F()->LBAEng, row) == 3;
        EXPECT_EQ(line.ends_with(Fmt(" (%s)", Txt(txMarkUnsubscribed))), holm) << line;
        marked += holm;
    }
    EXPECT_EQ(marked, 1);

    // Nothing new the second time; nothing was deleted, the newsletter is unread.
    dialogs.answers = {kIdOk};
    w->CheckReturns1Click();
    EXPECT_NE(dialogs.boxes.back().text.find("Checked 0 new messages"), std::string::npos);
    int unread = 0;
    for (const auto& m : dovecot_->Messages()) unread += m.flags.find('S') == std::string::npos;
    EXPECT_EQ(dovecot_->Messages().size(), 4u);
    EXPECT_EQ(unread, 1);
}

TEST_F(CheckReturnsWindow, AProposalRefusedChangesNothingAndLeftMarksTheAddress) {
    dovecot_->Deliver(Fixture("has-left.eml"));
    Start();
    ShowAndActivate();
    dialogs.answers = {kIdOk, kIdCancel};  // Cancel: ignore
    w->CheckReturns1Click();
    EXPECT_STREQ(w->Directory->Items(2)->EMail, "j.ostergaard@courier.example");
    EXPECT_EQ(ContactMark(w->Marks, *w->Directory->Items(2)), cmNone);

    // The same reply again (a new message): No marks the contact as left.
    dovecot_->Deliver(Fixture("has-left.eml"));
    dialogs.answers = {kIdOk, kIdNo};
    w->CheckReturns1Click();
    EXPECT_STREQ(w->Directory->Items(2)->EMail, "j.ostergaard@courier.example");
    EXPECT_EQ(ContactMark(w->Marks, *w->Directory->Items(2)), cmLeft);
    TContactMarks marks;
    ASSERT_TRUE(LoadContactMarks(UserDirectoryPath(), &marks));
    EXPECT_EQ(marks.MarkOf("j.ostergaard@courier.example"), cmLeft);

    // Mail Again on the highlighted contact, on the user's word: No keeps
    // the mark, Yes lifts it here and on disk, and Select takes it again.
    // Out of this release's recipients first, so that Select would take it.
    w->Directory->Items(2)->State = rsUnselected;
    w->FillMediaLists();
    QListView* list = F()->LBAEng;
    auto row = [&] { return static_cast<TContactListModel*>(list->model())->RowOf(2); };
    ASSERT_GE(row(), 0);
    Pick(list, row());
    list->setFocus();
    dialogs.answers = {kIdNo};
    F()->LiftMarks1->trigger();
    EXPECT_EQ(ContactMark(w->Marks, *w->Directory->Items(2)), cmLeft);
    dialogs.answers = {kIdYes};
    F()->LiftMarks1->trigger();
    EXPECT_EQ(dialogs.boxes.back().text, Fmt(Txt(txLiftMarksQuestion), 1));
    EXPECT_EQ(ContactMark(w->Marks, *w->Directory->Items(2)), cmNone);
    ASSERT_TRUE(LoadContactMarks(UserDirectoryPath(), &marks));
    EXPECT_EQ(marks.MarkOf("j.ostergaard@courier.example"), cmNone);
    EXPECT_EQ(w->StatusText().toStdString(), Fmt(Txt(txMarksLifted), 1));
    // Nothing keeps it from being picked any more.
    Pick(list, row());
    w->BSelectClick();
    EXPECT_EQ(w->Directory->Items(2)->State, rsSelected);
}

// What Dovecot's log says of a login to the mailbox.
constexpr const char* kDanaLoggedIn = "Login: user=<dana>";

// The check at start: the project's state says when a run last reached
// someone; the window opens it at start.
class CheckOnStart : public CheckReturnsWindow {
protected:
    void SentAgo(std::int64_t seconds) {
        TReturnsState state;
        state.lastSent = static_cast<std::int64_t>(std::time(nullptr)) - seconds;
        ASSERT_TRUE(SaveReturnsState(project_, state));
    }
    void ChangeSettings(const std::function<void(TSettings&)>& change) {
        TSettings s;
        SetDefaultSettings(&s);
        ASSERT_TRUE(LoadSettings(&s, SettingsPath()));
        change(s);
        ASSERT_TRUE(SaveSettings(&s, SettingsPath()));
    }
    TReturnsState State() const {
        TReturnsState state;
        EXPECT_TRUE(LoadReturnsState(project_, &state));
        return state;
    }
    std::string Status() const { return w->StatusText().toStdString(); }
    int Unread() const {
        int unread = 0;
        for (const auto& m : dovecot_->Messages()) unread += m.flags.find('S') == std::string::npos;
        return unread;
    }
};

// Sent yesterday: the window opens, the check waits at the mailbox (held
// there by the test) while the user types, then goes on and refuses the
// bounced contacts; only the summary of its news is a box.
TEST_F(CheckOnStart, ASendOfYesterdayIsCheckedWhileTheUserWorks) {
    dovecot_->Deliver(Fixture("postfix-multi.eml"));  // c.weber and news bounced, desk delayed
    dovecot_->Deliver(Fixture("not-ours.eml"));
    test::HeldForwarder relay(dovecot_->TlsPort());
    ChangeSettings([&](TSettings& s) { s.ImapPort = relay.Port(); });
    SentAgo(86400);
    Start();
    QSignalSpy finished(w.get(), &TFMain::StartCheckFinished);
    ShowAndActivate();
    ASSERT_EQ(w->ProjectFileName, project_);
    EXPECT_EQ(w->StartCheckDecision(), scDue);
    ASSERT_TRUE(relay.WaitConnected());
    EXPECT_TRUE(w->StartCheckRunning());
    EXPECT_EQ(Status(), TxtS(txStartCheckRunning));
    // The window is the user's while the check waits on the server.
    F()->EdName->clear();
    QTest::keyClicks(F()->EdName, "Dana Press Office");
    EXPECT_EQ(F()->EdName->text(), "Dana Press Office");
    EXPECT_TRUE(dialogs.boxes.empty());

    relay.Release();
    dialogs.answers = {kIdOk};
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_FALSE(w->StartCheckRunning());
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_NE(dialogs.boxes[0].text.find("Bounced (marked refused): 2"), std::string::npos) << dialogs.boxes[0].text;
    EXPECT_EQ(StateOf(0), rsRefused);
    EXPECT_EQ(StateOf(1), rsRefused);
    EXPECT_EQ(StateOf(2), rsSent);
    EXPECT_TRUE(w->ProjectModified);
    EXPECT_EQ(F()->EdName->text(), "Dana Press Office");  // the user's typing stays
    const TReturnsState state = State();
    EXPECT_EQ(state.lastUid, 2u);
    EXPECT_GE(state.lastChecked, state.lastSent);
    EXPECT_NE(ReturnsReason(state, 301).find("bounced: 550 5.1.1"), std::string::npos);
    EXPECT_NE(ReadFileBytes(ReportPath(project_)).find("bounced: 550 5.1.1"), std::string::npos);
    EXPECT_EQ(Unread(), 1);  // the newsletter it did not handle
    EXPECT_NE(dovecot_->Log().find(kDanaLoggedIn), std::string::npos) << dovecot_->Log();
}

// Nothing for the project, or no mailbox to reach: a word in the status bar
// and no box.
TEST_F(CheckOnStart, NothingToReportOrNoMailboxIsAWordInTheStatusBar) {
    dovecot_->Deliver(Fixture("not-ours.eml"));
    SentAgo(3600);
    Start();
    {
        QSignalSpy finished(w.get(), &TFMain::StartCheckFinished);
        ShowAndActivate();
        ASSERT_TRUE(finished.count() > 0 || finished.wait(60000));
    }
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_EQ(Status(), Fmt(TxtS(txStartCheckDone), 1));
    EXPECT_EQ(Unread(), 1);
    EXPECT_FALSE(w->ProjectModified);
    CloseWindow();

    // Sent again since; the mailbox's port now has nobody behind it.
    SentAgo(60);
    std::uint16_t port = 0;
    const int listener = test::ListenOnLoopback(&port);
    ASSERT_GE(listener, 0);
    ::close(listener);
    ChangeSettings([&](TSettings& s) { s.ImapPort = port; });
    Start();
    QSignalSpy finished(w.get(), &TFMain::StartCheckFinished);
    ShowAndActivate();
    ASSERT_TRUE(finished.count() > 0 || finished.wait(60000));
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_EQ(Status(), Fmt(TxtS(txStartCheckFailed), "127.0.0.1", TxtS(txImapNoConnection))) << Status();
    EXPECT_EQ(State().lastChecked, 0);
}

// Sent long ago, or the setting off: the window does not check at all.
TEST_F(CheckOnStart, NoCheckAfterAnOldSendOrWithTheSettingOff) {
    dovecot_->Deliver(Fixture("postfix-multi.eml"));
    struct Case {
        std::int64_t sentAgo;
        bool on;
        TStartCheck decision;
    } cases[] = {{10 * 86400, true, scNotSentRecently}, {3600, false, scOff}};
    for (const Case& c : cases) {
        SentAgo(c.sentAgo);
        ChangeSettings([&](TSettings& s) { s.CheckOnStart = c.on; });
        Start();
        ShowAndActivate();
        ASSERT_EQ(w->ProjectFileName, project_);
        EXPECT_EQ(w->StartCheckDecision(), c.decision);
        EXPECT_FALSE(w->StartCheckRunning());
        ExpectNoModal();
        EXPECT_EQ(StateOf(0), rsSent);
        EXPECT_EQ(State().lastChecked, 0);
        EXPECT_EQ(Unread(), 1);
        CloseWindow();
    }
    // Nobody logged in to the mailbox.
    EXPECT_EQ(dovecot_->Log().find(kDanaLoggedIn), std::string::npos) << dovecot_->Log();
}

// Closing the window while the check still waits on the server ends it at
// once; nothing is taken for checked.
TEST_F(CheckOnStart, ClosingTheWindowStopsTheCheck) {
    dovecot_->Deliver(Fixture("postfix-multi.eml"));
    test::HeldForwarder relay(dovecot_->TlsPort());
    // A check that did not stop would wait this long for the greeting.
    ChangeSettings([&](TSettings& s) {
        s.ImapPort = relay.Port();
        s.GreetingLimitMs = 3600 * 1000;
    });
    SentAgo(3600);
    Start();
    ShowAndActivate();
    ASSERT_TRUE(relay.WaitConnected());
    ASSERT_TRUE(w->StartCheckRunning());
    EXPECT_TRUE(w->close());
    EXPECT_FALSE(w->StartCheckRunning());
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_EQ(State().lastChecked, 0);
    EXPECT_EQ(Unread(), 1);
}

}  // namespace
}  // namespace zarvo::test
