// "Check Returns" in the window against a real Dovecot the test starts: the
// bounced contacts refused, the unsubscribed address marked and then passed
// over by Select All, and an auto-reply's proposal applied or refused by the
// user's answer.
#include <gtest/gtest.h>

#include <cstring>

#include "GuiTestSupport.h"
#include "mailing/ReturnsCheck.h"
#include "mailing/SendReport.h"
#include "media/ContactMarks.h"
#include "project/ProjectFile.h"
#include "settings/PasswordStore.h"
#include "support/DovecotServer.h"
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
}

}  // namespace
}  // namespace zarvo::test
