// Whole runs of the program from the command line with what comes back:
// a real Postfix delivers the release and bounces a recipient it does not
// know into the sender's maildir, a real Dovecot serves that maildir over
// IMAP with TLS, and --check-returns turns the mailbox into marks: the
// bounced contact refused with the reason, the unsubscribed address skipped
// by the next project's run, the auto-reply's proposal listed, nothing
// deleted and only what was handled marked read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ProgramFiles.h"
#include "base/TextFormat.h"
#include "mailing/Publish.h"
#include "mailing/SendReport.h"
#include "media/ContactMarks.h"
#include "media/MediaDirectory.h"
#include "project/ProjectFile.h"
#include "settings/Settings.h"
#include "support/ChildProgram.h"
#include "support/DovecotServer.h"
#include "support/PostfixServer.h"
#include "support/SieveVacation.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace zarvo {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

struct Contact {
    std::int32_t id;
    const char* name;
    const char* email;
};
const Contact kContacts[] = {
    {701, "Harbour Times", "ok@press.test"},
    {702, "Gone Weekly", "gone@press.test"},  // no such mailbox: bounced after queueing
    {703, "Contoso News", "holm@press.test"},
};

class ReturnsRun : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& why : {test::PostfixServer::Unavailable(), test::DovecotServer::Unavailable()})
            if (!why.empty()) GTEST_SKIP() << why;
        test::PostfixOptions po;
        po.mailboxes = {"dana", "ok", "holm", "lind"};
        po.acceptUnknown = true;
        postfix_ = std::make_unique<test::PostfixServer>(po);
        ASSERT_TRUE(postfix_->Started()) << postfix_->Log();
        test::DovecotOptions dovo;
        dovo.maildir = postfix_->MailboxPath("dana");
        dovo.mailOwner = "postfix";
        dovecot_ = std::make_unique<test::DovecotServer>(dovo);
        ASSERT_TRUE(dovecot_->Started()) << dovecot_->Log();
        test::TrustOnlyAuthority(dovecot_->AuthorityFile());

        std::filesystem::copy_file(std::string(ZARVO_BIN_DIR) + "/zarvo-press-release", tmp.File("zarvo-press-release"));
        WriteFileBytes(tmp.File(kBuildFolderMarker), "");
        TMediaDirectory dir;
        for (const Contact& k : kContacts) {
            TMediaContact* c = NewMediaContact();
            c->Id = k.id;
            std::strcpy(c->Name, k.name);
            std::strcpy(c->EMail, k.email);
            dir.Add(c);
        }
        ASSERT_TRUE(WriteDirectoryFile(dir, tmp.File("ZVR.DAT")));
        SetDefaultSettings(&settings);
        std::strcpy(settings.SmtpServer, "127.0.0.1");
        settings.ServerPort = postfix_->Port();
        settings.RetryWaitMs = 0;
        std::strcpy(settings.ImapServer, "127.0.0.1");
        settings.ImapPort = dovecot_->TlsPort();
        std::strcpy(settings.ImapUser, "dana");
        ASSERT_TRUE(SaveSettings(&settings, tmp.File("test.cfg")));
        WriteFileBytes(tmp.File("imap.pw"), "secret-imap-1\n");
    }
    void TearDown() override { test::TrustOnlyAuthority(""); }

    // A project that selects the contacts with these ids.
    void MakeProject(const std::string& path, const std::vector<std::int32_t>& ids, const char* subject = "Ferry line") {
        TMediaDirectory dir;
        ASSERT_TRUE(LoadDirectoryFile(&dir, tmp.File("ZVR.DAT")));
        for (std::int32_t i = 0; i < dir.Count(); ++i)
            for (std::int32_t id : ids)
                if (dir.Items(i)->Id == id) dir.Items(i)->State = rsSelected;
        test::Record r = test::NewRecord();
        std::strcpy(r->ContactName, "Dana Press");
        std::strcpy(r->ContactEmail, "dana@press.test");
        std::strcpy(r->Headline, "New ferry line");
        std::strcpy(r->ReleaseText, "The new ferry line opens in March.");
        std::strcpy(r->Subject, subject);
        ASSERT_TRUE(WriteProjectFile(path, r.get(), &dir));
    }

    // The user's copy of the directory that the program works on.
    std::string DirectoryInUse() const {
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(tmp.File("data"), ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().filename() == "ZVR.DAT") return it->path().string();
        return tmp.File("ZVR.DAT");
    }

    std::vector<std::uint8_t> States(const std::string& project) {
        TMediaDirectory dir;
        EXPECT_TRUE(LoadDirectoryFile(&dir, DirectoryInUse()));
        test::Record r = test::NewRecord();
        EXPECT_TRUE(ReadProjectFile(project, r.get(), &dir));
        std::vector<std::uint8_t> s;
        for (std::int32_t i = 0; i < dir.Count(); ++i) s.push_back(dir.Items(i)->State);
        return s;
    }

    test::ProgramRun Program(std::vector<std::string> args) {
        args.insert(args.begin(), {tmp.File("zarvo-press-release"), "--settings", tmp.File("test.cfg")});
        return test::RunProgram(tmp, args, "", {"XDG_DATA_HOME=" + tmp.File("data"), "XDG_CONFIG_HOME=" + tmp.File("config")});
    }

    // Sends a message into Postfix as a mail program would (Python's smtplib).
    void SendMail(const std::string& from, const std::string& message) {
        WriteFileBytes(tmp.File("mail.eml"), message);
        const auto r = test::RunProgram(
            tmp, {"python3", "-c",
                  "import smtplib,sys\n"
                  "s=smtplib.SMTP('127.0.0.1'," + std::to_string(postfix_->Port()) + ")\n"
                  "s.sendmail(sys.argv[1],['dana@press.test'],open(sys.argv[2],'rb').read())\n"
                  "s.quit()\n",
                  from, tmp.File("mail.eml")});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    test::TempDir tmp;
    TSettings settings;
    std::unique_ptr<test::PostfixServer> postfix_;
    std::unique_ptr<test::DovecotServer> dovecot_;
};

TEST_F(ReturnsRun, SendBounceCheckUnsubscribeAndTheNextProjectSkipsTheAddress) {
    const std::string a = tmp.File("ferry.zpr"), b = tmp.File("harbour.zpr");
    MakeProject(a, {701, 702, 703}, "Ferry line");
    const auto sent = Program({"--send", a, "--password-file", tmp.File("imap.pw")});
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    ASSERT_TRUE(postfix_->WaitUntilDelivered());
    ASSERT_EQ(postfix_->Delivered("ok").size(), 1u);
    // One copy in Sent: the message as it went out, To naming how many got it.
    EXPECT_NE(sent.out.find("A copy of the release was filed in the Sent folder"), std::string::npos) << sent.err;
    const auto inSent = dovecot_->Messages("Sent");
    ASSERT_EQ(inSent.size(), 1u);
    EXPECT_NE(test::LfLines(inSent[0].bytes).find("\nTo: 3 media contacts:;\n"), std::string::npos) << inSent[0].bytes;
    EXPECT_NE(inSent[0].bytes.find("Subject: Ferry line"), std::string::npos);
    EXPECT_NE(inSent[0].flags.find('S'), std::string::npos);
    // Python's email reads it back as one whole message with the release's text.
    WriteFileBytes(tmp.File("copy.eml"), inSent[0].bytes);
    const auto parsed = test::RunProgram(
        tmp, {"python3", "-c",
              "import email,sys\n"
              "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
              "assert not m.defects, m.defects\n"
              "t=(m.get_payload(0) if m.is_multipart() else m).get_payload(decode=True).decode()\n"
              "print(m['To']);print('ferry line opens' in t)\n",
              tmp.File("copy.eml")});
    EXPECT_EQ(parsed.out, "3 media contacts:;\nTrue\n") << parsed.err;

    // What comes back: Postfix's own bounce for gone@ is in the maildir
    // already; the journalist at holm@ clicks the unsubscribe link; the one at
    // ok@ has left and their auto-reply names the successor; a newsletter
    // answers nothing.
    const std::string release = postfix_->Delivered("ok")[0];
    const std::size_t idAt = release.find("Message-ID: ");
    ASSERT_NE(idAt, std::string::npos);
    const std::string messageId = release.substr(idAt + 12, release.find('\n', idAt) - idAt - 12);
    SendMail("holm@press.test",
             "From: holm@press.test\r\nTo: dana@press.test\r\nSubject: unsubscribe\r\n\r\n\r\n");
    SendMail("ok@press.test",
             "From: Harbour Desk <ok@press.test>\r\nTo: dana@press.test\r\nSubject: Auto: Ferry line\r\n"
             "Auto-Submitted: auto-replied\r\nIn-Reply-To: " + messageId +
                 "\r\n\r\nI am no longer with the Harbour Times.\x1b]0;PWNED\x07\r\n"
                 "Please write to my successor at lind@press.test.\r\n");
    SendMail("news@shop.example",
             "From: news@shop.example\r\nTo: dana@press.test\r\nSubject: Winter sale\r\n\r\nUp to 50% off.\r\n");
    ASSERT_TRUE(postfix_->WaitUntilDelivered());
    ASSERT_EQ(dovecot_->Messages().size(), 4u) << postfix_->Log();

    const auto checked = Program({"--check-returns", a, "--password-file", tmp.File("imap.pw")});
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err << dovecot_->Log();
    EXPECT_NE(checked.out.find("Checked 4 new messages on the mailbox; 3 of them answer this project."),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("Bounced (marked refused): 1"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("Gone Weekly <gone@press.test>: bounced: "), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("Unsubscribed (no project mails them again): 1"), std::string::npos);
    EXPECT_NE(checked.out.find("proposal: ok@press.test -> lind@press.test"), std::string::npos) << checked.out;
    // The sender chose those bytes: shown, never acted on by the terminal.
    EXPECT_EQ(checked.out.find('\x1b'), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("\\x1b]0;PWNED\\x07"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("Left alone (answer nothing of this project): 1"), std::string::npos);

    // The bounced contact is refused, with Postfix's reason in the report.
    EXPECT_EQ(States(a), (std::vector<std::uint8_t>{rsSent, rsRefused, rsSent}));
    const std::string report = ReadFileBytes(ReportPath(a));
    EXPECT_NE(report.find("bounced: "), std::string::npos);
    EXPECT_NE(report.find("5.1.1"), std::string::npos) << report;
    // The unsubscribe is in the directory's marks; the directory is as it was.
    TContactMarks marks;
    ASSERT_TRUE(LoadContactMarks(DirectoryInUse(), &marks));
    EXPECT_TRUE(test::FileExists(ContactMarksPath(DirectoryInUse())));
    EXPECT_EQ(marks.MarkOf("holm@press.test"), cmUnsubscribed);
    EXPECT_EQ(marks.MarkOf("ok@press.test"), cmNone);  // a proposal changes nothing by itself

    // Nothing deleted; only the three handled messages are marked read.
    const auto stored = dovecot_->Messages();
    ASSERT_EQ(stored.size(), 4u);
    for (const auto& m : stored) {
        const bool newsletter = m.bytes.find("Winter sale") != std::string::npos;
        EXPECT_EQ(m.flags.find('S') == std::string::npos, newsletter) << m.flags << "\n" << m.bytes.substr(0, 300);
        EXPECT_EQ(m.flags.find('T'), std::string::npos);
    }

    // The next check reads nothing again.
    const auto again = Program({"--check-returns", a, "--password-file", tmp.File("imap.pw")});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("Checked 0 new messages"), std::string::npos) << again.out;

    // Another project with holm@ selected: the run leaves it out.
    MakeProject(b, {701, 703}, "Harbour");
    const auto next = Program({"--send", b, "--password-file", tmp.File("imap.pw")});
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_NE(next.out.find("1 selected contacts are not mailed"), std::string::npos) << next.out;
    ASSERT_TRUE(postfix_->WaitUntilDelivered());
    EXPECT_EQ(postfix_->Delivered("holm").size(), 1u);
    EXPECT_EQ(postfix_->Delivered("ok").size(), 2u);
    EXPECT_EQ(dovecot_->Messages("Sent").size(), 2u);  // one copy for each run
    // It stays selected in its project, waiting, should the mark be lifted.
    EXPECT_EQ(States(b), (std::vector<std::uint8_t>{rsSent, rsUnselected, rsSelected}));
}

// An auto-reply from an address the project never mailed (the journalist's
// mail is forwarded) names nothing but the Message-ID it answers: the one the
// run kept beside the project finds the contact, and without it the reply
// answers nothing.
TEST_F(ReturnsRun, TheMessageIdTheRunKeptFindsTheContactOfAForwardedAutoReply) {
    const std::string a = tmp.File("ferry.zpr");
    MakeProject(a, {701, 703}, "Ferry line");
    const auto sent = Program({"--send", a, "--password-file", tmp.File("imap.pw")});
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    ASSERT_TRUE(postfix_->WaitUntilDelivered());
    ASSERT_EQ(postfix_->Delivered("ok").size(), 1u);
    const std::string release = postfix_->Delivered("ok")[0];
    const std::size_t idAt = release.find("Message-ID: ");
    ASSERT_NE(idAt, std::string::npos);
    const std::string messageId = release.substr(idAt + 12, release.find('\n', idAt) - idAt - 12);
    // Kept beside the project, not in the project file.
    const std::string bare = messageId.substr(1, messageId.size() - 2);
    EXPECT_NE(ReadFileBytes(a + ".returns").find(bare), std::string::npos) << messageId;
    EXPECT_EQ(ReadFileBytes(a).find(bare), std::string::npos);

    SendMail("desk@harbour.example",
             "From: Harbour Desk <desk@harbour.example>\r\nTo: dana@press.test\r\nSubject: Auto: Ferry line\r\n"
             "Auto-Submitted: auto-replied\r\nIn-Reply-To: " + messageId +
                 "\r\n\r\nI am no longer with the Harbour Times.\r\n"
                 "Please write to my successor at lind@press.test.\r\n");
    ASSERT_TRUE(postfix_->WaitUntilDelivered());
    ASSERT_EQ(dovecot_->Messages().size(), 1u) << postfix_->Log();

    auto checked = Program({"--check-returns", a, "--password-file", tmp.File("imap.pw")});
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("1 of them answer this project"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("proposal: ok@press.test -> lind@press.test"), std::string::npos) << checked.out;

    // Without the kept IDs (and so from the mailbox's first message again).
    std::filesystem::remove(a + ".returns");
    checked = Program({"--check-returns", a, "--password-file", tmp.File("imap.pw")});
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("Checked 1 new messages on the mailbox; 0 of them answer this project."),
              std::string::npos)
        << checked.out;
}

// A real out-of-office reply: Dovecot's sieve vacation of the journalist at
// ok@, who has left and names a successor. It answers no release (the
// List-Unsubscribe header makes it a list's message, which RFC 3834
// responders leave alone), but it answers the user's own follow-up, and the
// check reads that answer as an auto-reply proposing the successor.
TEST_F(ReturnsRun, ASieveVacationNamingASuccessorIsReadAsAProposal) {
    if (const std::string why = test::SieveVacation::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::SieveVacation vacation("ok@press.test",
                                 "I am no longer with the Harbour Times. Please write to my successor at "
                                 "lind@press.test.");
    const std::string a = tmp.File("ferry.zpr");
    MakeProject(a, {701}, "Ferry line");
    const auto sent = Program({"--send", a, "--password-file", tmp.File("imap.pw")});
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    ASSERT_TRUE(postfix_->WaitUntilDelivered());
    ASSERT_EQ(postfix_->Delivered("ok").size(), 1u);
    EXPECT_TRUE(vacation.Deliver(postfix_->Delivered("ok")[0], "dana@press.test").empty()) << vacation.Log();
    EXPECT_NE(vacation.Log().find("mailinglist"), std::string::npos) << vacation.Log();

    const auto replies = vacation.Deliver(
        "From: Dana Press <dana@press.test>\r\nTo: ok@press.test\r\nSubject: Ferry line: pictures\r\n"
        "Message-ID: <follow-up.1@press.test>\r\n\r\nDid you get the pictures?\r\n",
        "dana@press.test");
    ASSERT_EQ(replies.size(), 1u) << vacation.Log();
    EXPECT_NE(replies[0].find("Auto-Submitted: auto-replied"), std::string::npos) << replies[0];
    SendMail("", replies[0]);  // as the LDA's sendmail sends it: from the null sender
    ASSERT_TRUE(postfix_->WaitUntilDelivered());
    ASSERT_EQ(dovecot_->Messages().size(), 1u) << postfix_->Log();

    const auto checked = Program({"--check-returns", a, "--password-file", tmp.File("imap.pw")});
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("Auto-replies: 1"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("proposal: ok@press.test -> lind@press.test"), std::string::npos) << checked.out;
    // Handled: marked read, nothing else.
    const auto stored = dovecot_->Messages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].flags, "S");
}

TEST_F(ReturnsRun, AMailboxThatCannotBeReadChangesNothing) {
    const std::string a = tmp.File("ferry.zpr");
    MakeProject(a, {701, 702}, "Ferry line");
    WriteFileBytes(tmp.File("wrong.pw"), "not-the-password\n");
    const auto r = Program({"--check-returns", a, "--password-file", tmp.File("wrong.pw")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the login was refused"), std::string::npos) << r.err;
    EXPECT_EQ(States(a), (std::vector<std::uint8_t>{rsSelected, rsSelected, rsUnselected}));
    EXPECT_FALSE(test::FileExists(ReportPath(a)));
}

TEST_F(ReturnsRun, TheSentCopyFollowsItsSettingAndAFailedOneOnlyWarns) {
    const std::string a = tmp.File("ferry.zpr");
    MakeProject(a, {701});
    settings.SentCopy = 0;
    ASSERT_TRUE(SaveSettings(&settings, tmp.File("test.cfg")));
    auto r = Program({"--send", a, "--password-file", tmp.File("imap.pw")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dovecot_->Messages("Sent").empty());

    // On, with a password the mailbox refuses: the run still counts as done.
    settings.SentCopy = 1;
    ASSERT_TRUE(SaveSettings(&settings, tmp.File("test.cfg")));
    MakeProject(a, {701});
    WriteFileBytes(tmp.File("wrong.pw"), "not-the-password\n");
    r = Program({"--send", a, "--password-file", tmp.File("wrong.pw")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("could not be put into the Sent folder: the login was refused"), std::string::npos) << r.err;
    EXPECT_TRUE(dovecot_->Messages("Sent").empty());
}

// The note that an embargoed release is public goes into Sent as the
// release does: one copy each, from the command the embargo's timer runs.
TEST_F(ReturnsRun, TheNoteOfALiftedEmbargoIsFiledInSentToo) {
    test::TempDir site;
    settings.SentCopy = 1;
    CopyToSlot(settings.NewsroomTarget, sizeof settings.NewsroomTarget, site.Path());
    CopyToSlot(settings.NewsroomUrl, sizeof settings.NewsroomUrl, "https://news.press.test/");
    ASSERT_TRUE(SaveSettings(&settings, tmp.File("test.cfg")));
    const std::string a = tmp.File("ferry.zpr");
    MakeProject(a, {701});
    const auto edit = [&](const std::function<void(TPressRelease*)>& change) {
        test::Record r = test::NewRecord();
        ASSERT_TRUE(ReadProjectFile(a, r.get(), nullptr));
        change(r.get());
        ASSERT_TRUE(WriteProjectFile(a, r.get(), nullptr));
    };
    edit([&](TPressRelease* r) {
        r->EmbargoAt = static_cast<std::int64_t>(::time(nullptr)) + 86400;
        r->TellOnLift = 1;
        ASSERT_TRUE(ReservePublication(r, settings, r->EmbargoAt));
        r->PublishScheduledAt = r->EmbargoAt;
    });
    auto r = Program({"--send", a, "--password-file", tmp.File("imap.pw")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(dovecot_->Messages("Sent").size(), 1u);

    // At the time (the embargo moved to the moment just passed).
    edit([](TPressRelease* r) { r->EmbargoAt = static_cast<std::int64_t>(::time(nullptr)) - 1; });
    r = Program({"--publish", a, "--password-file", tmp.File("imap.pw")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto sent = dovecot_->Messages("Sent");
    ASSERT_EQ(sent.size(), 2u);
    std::vector<bool> note;
    for (const auto& m : sent) note.push_back(m.bytes.find("\nSubject: Now public: New ferry line\n") != std::string::npos);
    EXPECT_EQ(std::count(note.begin(), note.end(), true), 1) << sent[0].bytes << sent[1].bytes;
    ASSERT_TRUE(postfix_->WaitUntilDelivered()) << postfix_->Log();
    EXPECT_EQ(postfix_->Delivered("ok").size(), 2u);
}

}  // namespace
}  // namespace zarvo
