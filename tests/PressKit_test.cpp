// The checks before a run with attachments, against the scripted server: a
// file that cannot be read, a total over the user's limit, and the server's
// SIZE limit; the SIZE extension and the limit's setting.
#include "mailing/PressKit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "net/SmtpClient.h"
#include "support/FakeSmtpServer.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::FakeSmtpServer;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;

namespace {

struct Box {
    int style;
    std::string text;
};

// The quiet host that keeps every box with its style; questions get the
// answer set.
class AnsweringHost : public TQuietHost {
public:
    int MessageBox(int style, std::string_view, std::string_view text) override {
        boxes.push_back({style, std::string(text)});
        return style == kMbQuestionYesNo ? answer : kIdOk;
    }

    int answer = kIdNo;
    std::vector<Box> boxes;
};

class PressKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        zarvo::test::PrepareMailing(server.Port(), &settings, release.get());
        for (int i = 0; i < 3; ++i) {
            TMediaContact* c = NewMediaContact();
            c->Id = 1000 + i;
            c->State = rsSelected;
            std::snprintf(c->EMail, sizeof c->EMail, "c%d@example.org", i);
            dir.Add(c);
        }
        ctx = zarvo::test::MailingContextOf(release.get(), &settings, &dir, &host, tmp.File("kit.zpr"));
    }
    void TearDown() override { SmtpSetHostNameSource(nullptr); }

    std::string Attach(const std::string& name, std::size_t bytes) {
        const std::string path = tmp.File(name);
        WriteFileBytes(path, "%PDF-" + std::string(bytes - 5, 'p'));
        EXPECT_TRUE(AddAttachment(release.get(), path));
        return path;
    }
    // The server's EHLO reply ends with these extension lines.
    void Announce(const std::string& lines) {
        server.SetHandler([lines](const std::string& line) {
            if (line.rfind("EHLO", 0) == 0) return FakeSmtpServer::Action{"250-fake.test\r\n" + lines};
            return FakeSmtpServer::StandardReply(line);
        });
    }
    int DataCount() const {
        int n = 0;
        for (const std::string& c : server.Commands()) n += c == "DATA\r\n";
        return n;
    }

    FakeSmtpServer server;
    TempDir tmp;
    zarvo::test::Record release = zarvo::test::NewRecord();
    TSettings settings;
    TMediaDirectory dir;
    AnsweringHost host;
    TMailingContext ctx;
    TNetStatus status;
};

}  // namespace

TEST_F(PressKitTest, FileThatCannotBeReadStopsTheRunAndIsNamed) {
    Attach("photo.pdf", 100);
    mkdir(tmp.File("folder.pdf").c_str(), 0700);
    const std::string locked = tmp.File("locked.pdf");
    WriteFileBytes(locked, "%PDF-locked");
    chmod(locked.c_str(), 0);
    struct Case { std::string path; bool skip; } cases[] = {
        {tmp.File("gone.pdf"), false},
        {tmp.File("folder.pdf"), false},
        {locked, geteuid() == 0},  // root reads it all the same
    };
    for (const Case& c : cases) {
        if (c.skip) continue;
        SCOPED_TRACE(c.path);
        release->AttachmentCount = 1;
        ASSERT_TRUE(AddAttachment(release.get(), c.path));
        host.boxes.clear();
        RunMailing(ctx, &status);
        ASSERT_EQ(host.boxes.size(), 1u) << "no summary: the run never began";
        EXPECT_EQ(host.boxes[0].style, kMbWarning);
        EXPECT_NE(host.boxes[0].text.find(c.path), std::string::npos) << host.boxes[0].text;
        EXPECT_TRUE(server.Commands().empty());
        for (int i = 0; i < dir.Count(); ++i) EXPECT_EQ(dir.Items(i)->State, rsSelected);
    }
}

TEST_F(PressKitTest, TotalOverTheLimitAsksFirst) {
    settings.AttachmentLimit = 3000;
    Attach("a.pdf", 1500);
    Attach("b.pdf", 1500);
    RunMailing(ctx, &status);  // at the limit: no question
    EXPECT_EQ(DataCount(), 3);
    EXPECT_EQ(host.boxes.size(), 1u);

    Attach("c.pdf", 10);
    for (dir.Items(0)->State = rsSelected; int answer : {kIdNo, kIdYes}) {
        SCOPED_TRACE(answer == kIdYes ? "yes" : "no");
        host.boxes.clear();
        host.answer = answer;
        const int before = DataCount();
        RunMailing(ctx, &status);
        ASSERT_FALSE(host.boxes.empty());
        EXPECT_EQ(host.boxes[0].style, kMbQuestionYesNo);
        EXPECT_EQ(host.boxes[0].text, Fmt(Txt(txAttachmentsLarge), "3010 bytes", "3000 bytes"));
        EXPECT_EQ(DataCount() - before, answer == kIdYes ? 1 : 0);
    }
    // No limit: never asks.
    settings.AttachmentLimit = 0;
    dir.Items(1)->State = rsSelected;
    host.boxes.clear();
    RunMailing(ctx, &status);
    EXPECT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(dir.Items(1)->State, rsSent);
}

TEST_F(PressKitTest, ServerSizeLimitIsRespected) {
    Attach("big.pdf", 20000);  // about 27 KB encoded
    struct Case { std::string announce; bool sent; } cases[] = {
        {"250 SIZE 20000\r\n", false},
        {"250-PIPELINING\r\n250 SIZE 40000\r\n", true},
        {"250 SIZE\r\n", true},      // no number: no fixed limit
        {"250 SIZE 0\r\n", true},    // 0: no fixed limit
        {"250 8BITMIME\r\n", true},  // not offered
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announce);
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        Announce(c.announce);
        host.boxes.clear();
        const int before = DataCount();
        RunMailing(ctx, &status);
        EXPECT_EQ(DataCount() - before, c.sent ? 3 : 0);
        ASSERT_FALSE(host.boxes.empty());
        if (!c.sent) {
            ASSERT_EQ(host.boxes.size(), 1u);  // the summary, which says why
            EXPECT_EQ(host.boxes[0].style, kMbWarning);
            EXPECT_NE(host.boxes[0].text.find("The run stopped: the mail server 127.0.0.1 accepts messages of at most 20 KB"),
                      std::string::npos)
                << host.boxes[0].text;
            EXPECT_EQ(server.Commands().back(), "QUIT\r\n");
            EXPECT_EQ(dir.Items(0)->State, rsSelected);
        }
    }
    // Without attachments the limit is the server's to apply.
    release->AttachmentCount = 0;
    Announce("250 SIZE 10\r\n");
    dir.Items(0)->State = rsSelected;
    const int before = DataCount();
    RunMailing(ctx, &status);
    EXPECT_EQ(DataCount() - before, 1);
}

// The limit is held against the largest message the run will send: the
// contact with the longest To line, measured here as the server got it.
TEST_F(PressKitTest, ServerSizeLimitCountsTheLongestToLine) {
    Attach("big.pdf", 20000);
    CopyToSlot(dir.Items(1)->Name, sizeof dir.Items(1)->Name,
               "R\xC3\xA9" "daction \xC3\xA9" "conomie et " + std::string(sizeof dir.Items(1)->Name, 'x'));
    // The same release to all, then one that greets each outlet in its text.
    for (const char* text : {"The text.", "Dear {outlet},\r\n\r\nthe text."}) {
        SCOPED_TRACE(text);
        std::strcpy(release->ReleaseText, text);
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        Announce("250 8BITMIME\r\n");
        const std::size_t before = server.Messages().size();
        RunMailing(ctx, &status);
        const std::vector<std::string> all = server.Messages();
        const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_EQ(sent.size(), 3u);
        // The fake keeps each message without its last line end.
        const std::uint64_t largest = sent[1].size() + 2;
        ASSERT_GT(sent[1].size(), sent[0].size() + 200);  // the long name made it the largest
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        EXPECT_GE(LargestKitMessage(ctx), largest);
        // A limit just below that message stops the run; one a little above lets
        // it go, which room for a To line of unknown length would not.
        struct Case { std::uint64_t limit; bool sent; } cases[] = {{largest - 1, false}, {largest + 32, true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.limit);
            for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
            Announce("250 SIZE " + std::to_string(c.limit) + "\r\n");
            const int data = DataCount();
            RunMailing(ctx, &status);
            EXPECT_EQ(DataCount() - data, c.sent ? 3 : 0);
        }
    }
}

TEST(PressKit, SizeExtensionAndSizeTexts) {
    struct Case { const char* reply; std::uint64_t max; } cases[] = {
        {"250-mail.example.org\r\n250-SIZE 35882577\r\n250 HELP\r\n", 35882577u},
        {"250-mail.example.org\r\n250 size 1000\r\n", 1000u},
        {"250-mail.example.org\r\n250 SIZE 12x\r\n", 0u},
        {"250-mail.example.org\r\n250 SIZE 99999999999999999999999\r\n", 0u},
        {"250 SIZE 5000\r\n", 0u},  // the first line names the server
    };
    for (const Case& c : cases) EXPECT_EQ(SmtpParseExtensions(c.reply).maxSize, c.max) << c.reply;
    struct Size { std::uint64_t bytes; const char* text; } sizes[] = {
        {0, "0 bytes"}, {1023, "1023 bytes"}, {1024, "1 KB"}, {1536, "2 KB"},
        {1024 * 1024, "1.0 MB"}, {10ull * 1024 * 1024 + 1024 * 1024 / 2, "10.5 MB"}, {5000000000ull, "4768.4 MB"},
    };
    for (const Size& s : sizes) EXPECT_EQ(ByteSizeText(s.bytes), s.text);
}

TEST(PressKit, LimitSettingKeptInTheExtension) {
    TempDir tmp;
    TSettings s, back;
    SetDefaultSettings(&s);
    EXPECT_EQ(s.AttachmentLimit, 10ull * 1024 * 1024);
    ASSERT_TRUE(SaveSettings(&s, tmp.File("default")));
    s.AttachmentLimit = 25ull * 1024 * 1024;
    ASSERT_TRUE(SaveSettings(&s, tmp.File("changed")));
    const std::string plain = zarvo::test::ReadFileBytes(tmp.File("default"));
    const std::string changed = zarvo::test::ReadFileBytes(tmp.File("changed"));
    // The default writes nothing; a change one record of 8 bytes behind the (empty) user name.
    EXPECT_EQ(changed.substr(0, plain.size()), plain);
    EXPECT_EQ(changed.substr(plain.size()), std::string("\0\0\x01\x05\x08\0\0\0\x90\x01\0\0\0\0", 14));
    SetDefaultSettings(&back);
    ASSERT_TRUE(LoadSettings(&back, tmp.File("changed")));
    EXPECT_EQ(back.AttachmentLimit, 25ull * 1024 * 1024);
}
