// The folder for handled messages against a real Dovecot the test starts:
// after a check, the bounces, unsubscribe requests and auto-replies it took
// in go to the user's folder (a nested one with non-ASCII letters, created
// and subscribed when missing) by UID MOVE, or by UID COPY, \Deleted and UID
// EXPUNGE of exactly those where the server lacks MOVE, or only copied and
// marked deleted where it lacks UIDPLUS too. A reply, a message of nobody in
// the project and a message the user had marked deleted stay as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/ReturnsCheck.h"
#include "media/ContactMarks.h"
#include "support/DovecotServer.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace zarvo {
namespace {

using test::DovecotServer;

// The name the user gives, and where Dovecot's Maildir++ keeps it (levels
// parted by '.', each in modified UTF-7, worked out by hand: U+00FC is
// "&APw-", U+00E4 is "&AOQ-").
constexpr const char* kFolder = "Erledigt/Rückläufer";
constexpr const char* kFolderOnDisk = "Erledigt.R&APw-ckl&AOQ-ufer";
constexpr const char* kFolderOnServer = "Erledigt/R&APw-ckl&AOQ-ufer";

// What Dovecot offers by default, less MOVE, and less UIDPLUS as well.
constexpr const char* kWithoutMove = "IMAP4rev1 SASL-IR LITERAL+ ID ENABLE IDLE NAMESPACE SPECIAL-USE UIDPLUS";
constexpr const char* kWithoutEither = "IMAP4rev1 SASL-IR LITERAL+ ID ENABLE IDLE NAMESPACE SPECIAL-USE";

std::string Fixture(const std::string& name) {
    return test::ReadFileBytes(std::string(ZARVO_SOURCE_DIR) + "/tests/returns/" + name);
}

int CommandSent(TNetStatus* status) {
    if (status->event == neCommandSent && status->text)
        static_cast<std::vector<std::string>*>(status->user)->push_back(status->text);
    return 0;
}

struct Check {
    explicit Check(const DovecotServer& server) {
        const char* addresses[] = {"c.weber@courier.example",     "news@daily.example",  "j.ostergaard@courier.example",
                                   "m.holm@contoso-news.example", "desk@weekly.example", "per.lund@tidende.example"};
        for (int i = 0; i < 6; ++i) {
            TMediaContact* c = NewMediaContact();
            c->Id = 401 + i;
            std::strcpy(c->EMail, addresses[i]);
            c->State = rsSent;
            dir.Add(c);
        }
        account.server = "127.0.0.1";
        account.port = server.TlsPort();
        account.user = "dana";
        account.password = [](std::string* p) {
            *p = "secret-imap-1";
            return true;
        };
        in.directory = &dir;
        in.marks = &marks;
        in.mail.sender = "dana@press.test";
        in.state = &state;
        in.now = 1767345600;
        in.moveTo = kFolder;
    }
    TReturnsCheck Run() {
        commands.clear();
        TNetStatus status;
        status.callback = CommandSent;
        status.user = &commands;
        return CheckReturns(account, in, &status);
    }
    bool Sent(const std::string& prefix) const {
        for (const std::string& c : commands)
            if (c.find(prefix) != std::string::npos) return true;
        return false;
    }

    TMediaDirectory dir;
    TContactMarks marks;
    TReturnsState state;
    TImapAccount account;
    TReturnsInput in;
    std::vector<std::string> commands;
};

std::string Subjects(const std::vector<DovecotServer::Stored>& messages, const std::string& flags) {
    std::vector<std::string> found;
    for (const auto& m : messages) {
        if (m.flags != flags) continue;
        const std::size_t at = m.bytes.find("\nSubject: ");
        std::string s = at == std::string::npos ? "?" : m.bytes.substr(at + 10, m.bytes.find('\n', at + 1) - at - 10);
        while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
        found.push_back(s);
    }
    std::sort(found.begin(), found.end());
    std::string all;
    for (const std::string& s : found) all += s + "|";
    return all;
}

void DeliverTheMailbox(DovecotServer& server) {
    server.Deliver(Fixture("postfix-multi.eml"));  // bounced: handled
    server.Deliver(Fixture("unsubscribe.eml"));    // handled
    server.Deliver(Fixture("has-left.eml"));       // an auto-reply: handled
    server.Deliver(Fixture("reply.eml"));          // a journalist's reply: the user's to read
    server.Deliver(Fixture("not-ours.eml"));       // nobody of the project
    server.Deliver("From: old@example.org\r\nTo: dana@press.test\r\nSubject: Deleted by the user\r\n\r\nOld.\r\n", "",
                   "ST");
}

constexpr const char* kHandled = "Auto: New ferry line opens in March|Undelivered Mail Returned to Sender|unsubscribe|";
constexpr const char* kLeft = "Our winter sale|Re: New ferry line opens in March|";

class ReturnsMove : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = DovecotServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override { test::TrustOnlyAuthority(""); }
    std::unique_ptr<DovecotServer> Server(const std::string& capability) {
        test::DovecotOptions o;
        o.capability = capability;
        auto server = std::make_unique<DovecotServer>(o);
        EXPECT_TRUE(server->Started()) << server->Log();
        test::TrustOnlyAuthority(server->AuthorityFile());
        return server;
    }
};

TEST_F(ReturnsMove, HandledMessagesGoToTheFolderAndTheRestStays) {
    struct Case {
        const char* capability;
        const char* way;  // the command that takes them out
        TextId note;
    } cases[] = {
        {"", "UID MOVE ", txCheckMoved},
        {kWithoutMove, "UID EXPUNGE ", txCheckMoved},
        {kWithoutEither, "UID COPY ", txCheckCopiedMarkedDeleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        std::unique_ptr<DovecotServer> server = Server(c.capability);
        ASSERT_TRUE(server->Started());
        DeliverTheMailbox(*server);
        Check check(*server);
        const TReturnsCheck result = check.Run();
        ASSERT_TRUE(result.ok) << result.error << server->Log();
        EXPECT_EQ(result.read, 6);
        EXPECT_EQ(result.moved, 3);
        EXPECT_EQ(result.moveNote, Fmt(Txt(c.note), 3, kFolder));
        EXPECT_NE(ReturnsSummary(result, check.dir).find(result.moveNote), std::string::npos);
        EXPECT_TRUE(check.Sent(c.way));
        EXPECT_TRUE(check.Sent(std::string("CREATE \"") + kFolderOnServer + "\""));
        EXPECT_EQ(c.capability[0] == '\0', check.Sent("UID MOVE "));
        // Never an expunge of everything marked deleted (EXPUNGE or CLOSE).
        for (const std::string& command : check.commands) {
            const bool expunge = command.find("EXPUNGE") != std::string::npos;
            EXPECT_TRUE(!expunge || command.find(" UID EXPUNGE ") != std::string::npos) << command;
            EXPECT_EQ(command.find(" CLOSE"), std::string::npos) << command;
        }
        if (c.note == txCheckCopiedMarkedDeleted) EXPECT_FALSE(check.Sent("EXPUNGE"));

        // In the folder: the three it handled, read. The folder is subscribed.
        EXPECT_EQ(Subjects(server->Messages(kFolderOnDisk), "S"), kHandled);
        EXPECT_EQ(server->Messages(kFolderOnDisk).size(), 3u);
        // (Dovecot's own list keeps the levels parted by a TAB.)
        const std::string subscribed = test::ReadFileBytes(server->Maildir() + "/subscriptions");
        EXPECT_NE(subscribed.find("Erledigt\tR&APw-ckl&AOQ-ufer\n"), std::string::npos) << subscribed;
        // In the inbox: the reply and the newsletter unread and undeleted, the
        // user's deleted message as it was; without UIDPLUS the handled ones
        // too, marked deleted.
        const auto inbox = server->Messages();
        EXPECT_EQ(Subjects(inbox, ""), kLeft);
        EXPECT_EQ(Subjects(inbox, "ST"), c.note == txCheckCopiedMarkedDeleted
                                             ? "Auto: New ferry line opens in March|Deleted by the user|"
                                               "Undelivered Mail Returned to Sender|unsubscribe|"
                                             : "Deleted by the user|");
        EXPECT_EQ(inbox.size(), c.note == txCheckCopiedMarkedDeleted ? 6u : 3u);
        // What the check found is the same as without a folder.
        EXPECT_EQ(check.dir.Items(0)->State, rsRefused);
        EXPECT_EQ(check.marks.MarkOf("m.holm@contoso-news.example"), cmUnsubscribed);

        if (c.capability[0] != '\0') continue;
        // The next check finds the folder there: no CREATE, one more in it.
        server->Deliver(Fixture("postfix-multi.eml"));
        const TReturnsCheck again = check.Run();
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_EQ(again.moved, 1);
        EXPECT_FALSE(check.Sent("CREATE"));
        EXPECT_EQ(server->Messages(kFolderOnDisk).size(), 4u);
        EXPECT_EQ(server->Messages().size(), 3u);
    }
}

// Without a folder nothing moves; a folder the server refuses leaves every
// message in place and says why, and the check's findings stand.
TEST_F(ReturnsMove, NoFolderOrARefusedOneMovesNothing) {
    std::unique_ptr<DovecotServer> server = Server("");
    ASSERT_TRUE(server->Started());
    DeliverTheMailbox(*server);
    {
        Check check(*server);
        check.in.moveTo.clear();
        const TReturnsCheck result = check.Run();
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.moved, 0);
        EXPECT_EQ(result.moveNote, "");
        EXPECT_FALSE(check.Sent("MOVE"));
        EXPECT_FALSE(check.Sent("COPY"));
        EXPECT_EQ(server->Messages().size(), 6u);
    }
    DeliverTheMailbox(*server);
    Check check(*server);
    // 240 bytes of UTF-8 that modified UTF-7 makes 322: longer than a file
    // name may be, so Dovecot refuses to create it.
    check.in.moveTo.clear();
    for (int i = 0; i < 120; ++i) check.in.moveTo += "\xc3\xbc";
    const TReturnsCheck result = check.Run();
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.moved, 0);
    EXPECT_EQ(result.moveNote.rfind(Fmt(Txt(txCheckNotMoved), 6, check.in.moveTo, "").substr(0, 40), 0), 0u)
        << result.moveNote;
    EXPECT_EQ(check.dir.Items(0)->State, rsRefused);
    EXPECT_EQ(server->Messages().size(), 12u);
}

}  // namespace
}  // namespace zarvo
