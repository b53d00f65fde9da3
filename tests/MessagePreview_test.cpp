// The preview of a message against what a real SMTP server (aiosmtpd)
// receives from a run, read back with Python's email package: every header
// field in order and its decoded value (the Date and Message-ID new for every
// message, so their shapes), the plain and HTML parts, and the files with
// their sizes, for a personal release to each contact and for a group.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "mailing/MessagePreview.h"
#include "media/MediaDirectory.h"
#include "support/InteropServer.h"
#include "support/NetTestSupport.h"
#include "support/ScriptReport.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::FileExists;
using zarvo::test::InteropServer;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;

namespace {

// Cells are cut at the tabs first and unescaped afterwards, so a tab inside a value must arrive
// escaped. An empty line still gives one empty cell, which is why the caller can look at the first
// cell unasked.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        cells.push_back(zarvo::test::UnescapeReportValue(line.substr(start, tab - start)));
    cells.push_back(zarvo::test::UnescapeReportValue(line.substr(start)));
    return cells;
}

// A message as Python's email package reads it, in the shape of a preview.
TMessagePreview ReadByPython(const TempDir& tmp, const std::string& path) {
    const zarvo::test::ProgramRun run = zarvo::test::RunProgram(
        tmp, {"/usr/bin/python3", std::string(ZARVO_SOURCE_DIR) + "/tests/interop/message_read.py", path});
    // ASSERT cannot be used in a function that returns a value, so a failed script is recorded
    // here and the message comes back with whatever was printed.
    EXPECT_EQ(run.status, 0) << run.err;
    TMessagePreview m;
    std::size_t start = 0;
    for (std::size_t nl; (nl = run.out.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::vector<std::string> c = Split(run.out.substr(start, nl - start));
        if (c[0] == "field" && c.size() == 3) {
            // A preview's fields do not hold the MIME headers, and ExpectSame compares the two
            // lists by count and position, so they are dropped here. rfind at position 0 asks only
            // whether the name begins with "Content-".
            if (c[1] != "MIME-Version" && c[1].rfind("Content-", 0) != 0) m.fields.push_back({c[1], c[2]});
        } else if (c[0] == "plain") {
            m.plain = c[1];
        } else if (c[0] == "html") {
            m.html = c[1];
        } else if (c[0] == "file" && c.size() == 4) {
            m.files.push_back({c[1], c[2], std::stoull(c[3])});
        }
    }
    return m;
}

// The Message-ID's shape: time, random hex and count, at the sender's domain.
void ExpectSameShape(const TMessagePreview& preview, const TMessagePreview& sent) {
    const std::regex id(R"(<\d{14}\.[0-9A-F]{16}\.\d+@example\.com>)");
    EXPECT_TRUE(std::regex_match(PreviewField(preview, "Message-ID"), id)) << PreviewField(preview, "Message-ID");
    EXPECT_TRUE(std::regex_match(PreviewField(sent, "Message-ID"), id)) << PreviewField(sent, "Message-ID");
    const std::regex date(R"([A-Z][a-z]{2}, \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4})");
    EXPECT_TRUE(std::regex_match(PreviewField(preview, "Date"), date)) << PreviewField(preview, "Date");
    EXPECT_TRUE(std::regex_match(PreviewField(sent, "Date"), date)) << PreviewField(sent, "Date");
}

void ExpectSame(const TMessagePreview& preview, const TMessagePreview& sent) {
    // The counts are asserted so that the loop cannot index past the shorter list. ASSERT leaves
    // this helper only; the calling test goes on.
    ASSERT_EQ(preview.fields.size(), sent.fields.size());
    for (std::size_t i = 0; i < sent.fields.size(); ++i) {
        EXPECT_EQ(preview.fields[i].name, sent.fields[i].name);
        // The name is compared before the skip, so Date and Message-ID must still stand at the
        // same place in both lists; only their values may differ.
        if (sent.fields[i].name == "Date" || sent.fields[i].name == "Message-ID") continue;
        EXPECT_EQ(preview.fields[i].value, sent.fields[i].value) << sent.fields[i].name;
    }
    ExpectSameShape(preview, sent);
    EXPECT_EQ(zarvo::test::LfLines(preview.plain), zarvo::test::LfLines(sent.plain));
    EXPECT_EQ(zarvo::test::LfLines(preview.html), zarvo::test::LfLines(sent.html));
    ASSERT_EQ(preview.files.size(), sent.files.size());
    for (std::size_t i = 0; i < sent.files.size(); ++i) {
        EXPECT_EQ(preview.files[i].name, sent.files[i].name);
        EXPECT_EQ(preview.files[i].contentType, sent.files[i].contentType);
        EXPECT_EQ(preview.files[i].size, sent.files[i].size);
    }
}

class MessagePreviewTest : public zarvo::test::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running.
        ASSERT_NE(smtp.Port(), 0) << "aiosmtpd did not start";
        release = zarvo::test::NewRecord();
        zarvo::test::PrepareMailing(smtp.Port(), &settings, release.get());
        settings.MailKind = mkHtml;
        settings.Unsubscribe = 1;
        std::strcpy(settings.ReplyTo, "desk@example.com");
        // Three cases for the {first|...} field: a person with a department and non-ASCII letters,
        // no person at all, and a plain first and last name. The quotes in the last outlet's name
        // need escaping in an address header.
        const char* people[][2] = {{"Bay Evening Post", "J\xC3\xB8rn \xC3\x98stergaard, Arts"},
                                   {"Radio Kestrel", ""},
                                   {"The \"Quay\" Gazette", "Mara Ellison"}};
        for (int i = 0; i < 3; ++i) {
            TMediaContact* c = NewMediaContact();
            c->Id = 900 + i;
            c->State = rsSelected;
            std::strcpy(c->Name, people[i][0]);
            std::strcpy(c->Detail2, people[i][1]);
            std::snprintf(c->EMail, sizeof c->EMail, "desk%d@example.org", i);
            dir.Add(c);
        }
        // ctx is given the addresses of settings and dir, so a test can still change them after
        // SetUp and have both the preview and the run follow.
        ctx = zarvo::test::MailingContextOf(release.get(), &settings, &dir, &host, tmp.File("spring.zpr"));
        status.callback = MailingStatusHandler;
    }

    // What the server received, in the order sent.
    std::vector<TMessagePreview> Received() {
        // The server's files count up from 0.raw, and the first number without a file ends the
        // list. Call this after RunMailing has returned; in a personal release message n then
        // belongs to contact n.
        std::vector<TMessagePreview> sent;
        for (int n = 0; FileExists(out.File(std::to_string(n) + ".raw")); ++n)
            sent.push_back(ReadByPython(tmp, out.File(std::to_string(n) + ".raw")));
        return sent;
    }

    TempDir tmp, out, kit;
    // Members are built in the order declared, and the server is given out.Path(), so out must
    // stay above it. Destruction runs in reverse, so the server goes before its folder.
    InteropServer smtp{"tests/interop/smtp_sink.py", {out.Path()}};
    zarvo::test::Record release;
    TSettings settings;
    TMediaDirectory dir;
    TQuietHost host;
    TMailingContext ctx;
};

}  // namespace

TEST_F(MessagePreviewTest, EachContactsPreviewIsWhatTheServerReceives) {
    std::strcpy(release->Subject, "For {first|the editor}: the lantern festival");
    std::strcpy(release->Headline, "Lanterns on the quay");
    std::strcpy(release->ReleaseText, "Dear {first|Editor},\n\nBest regards,\nAnn Sender\n\xC3\x85rhus office");
    // Four leading bytes and 5000 more make 5004; the nine bytes of the PDF line and 900 more make
    // 909. These are the sizes checked at the end.
    WriteFileBytes(kit.File("photo.jpg"), "\xFF\xD8\xFF\xE0" + std::string(5000, 'p'));
    WriteFileBytes(kit.File("facts sheet.pdf"), "%PDF-1.4\n" + std::string(900, 'f'));
    ASSERT_TRUE(AddAttachment(release.get(), kit.File("photo.jpg")));
    ASSERT_TRUE(AddAttachment(release.get(), kit.File("facts sheet.pdf")));

    std::vector<TMessagePreview> previews;
    // The previews are taken before the run, so nothing the run changes in the contacts or the
    // release can find its way into them.
    for (int i = 0; i < dir.Count(); ++i) previews.push_back(PreviewContact(ctx, dir.Items(i)));
    RunMailing(ctx, &status);
    const std::vector<TMessagePreview> sent = Received();
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectSame(previews[i], sent[i]);
        EXPECT_TRUE(previews[i].problem.empty());
    }
    // Each contact's own greeting and address, and the routes back.
    EXPECT_EQ(PreviewField(previews[0], "Subject"), "For J\xC3\xB8rn: the lantern festival");
    // Contact 1 has no person, so the text after the bar is used.
    EXPECT_EQ(PreviewField(previews[1], "Subject"), "For the editor: the lantern festival");
    EXPECT_NE(PreviewField(previews[0], "To").find("desk0@example.org"), std::string::npos);
    EXPECT_NE(PreviewField(previews[2], "To").find("desk2@example.org"), std::string::npos);
    EXPECT_EQ(PreviewField(previews[0], "Reply-To"), "<desk@example.com>");
    // A name with quotes in it goes out as a quoted string, its inner quotes escaped with
    // backslashes.
    EXPECT_EQ(PreviewField(previews[2], "To"), "\"The \\\"Quay\\\" Gazette\" <desk2@example.org>");
    // Unsubscribing leads to the sender's address, not to the Reply-To desk.
    EXPECT_NE(PreviewField(previews[0], "List-Unsubscribe").find("mailto:ann@example.com"), std::string::npos);
    EXPECT_NE(previews[2].plain.find("Dear Mara,"), std::string::npos);
    EXPECT_NE(previews[2].html.find("Dear Mara,"), std::string::npos);
    ASSERT_EQ(previews[0].files.size(), 2u);
    EXPECT_EQ(previews[0].files[0].name, "photo.jpg");
    // The size is that of the file itself, not of its encoded form: 5004 bytes would be 6672
    // characters in base64.
    EXPECT_EQ(previews[0].files[0].size, 5004u);
    EXPECT_EQ(previews[0].files[1].size, 909u);
}

TEST_F(MessagePreviewTest, AGroupsPreviewGoesToTheSenderAsTheRunsMessagesDo) {
    settings.MailKind = mkPlain;
    // Three contacts in groups of three make one message, hence the single one expected below.
    settings.GroupSize = 3;
    settings.Unsubscribe = 0;
    settings.ReplyTo[0] = '\0';
    const TMessagePreview preview = PreviewContact(ctx, dir.Items(1));
    RunMailing(ctx, &status);
    const std::vector<TMessagePreview> sent = Received();
    ASSERT_EQ(sent.size(), 1u);
    ExpectSame(preview, sent[0]);
    EXPECT_EQ(PreviewField(preview, "To"), "Ann Sender <ann@example.com>");
    EXPECT_EQ(PreviewField(preview, "List-Unsubscribe"), "");
    EXPECT_TRUE(preview.html.empty());
}

TEST(MessagePreview, AFileThatCannotBeReadIsNamedAndTheRestShown) {
    TempDir kit;
    WriteFileBytes(kit.File("kept.txt"), "kept");
    zarvo::test::Record release = zarvo::test::NewRecord();
    TSettings settings;
    zarvo::test::PrepareMailing(25, &settings, release.get());
    // AddAttachment takes the path although no such file exists; that it is missing comes out when
    // the preview reads it.
    ASSERT_TRUE(AddAttachment(release.get(), kit.File("gone.pdf")));
    ASSERT_TRUE(AddAttachment(release.get(), kit.File("kept.txt")));
    TMediaDirectory dir;
    TMailingContext ctx = zarvo::test::MailingContextOf(release.get(), &settings, &dir, nullptr, "");
    // With no contact given and an empty directory there is still a preview. Nothing is sent, so
    // port 25 is never used.
    const TMessagePreview preview = PreviewContact(ctx, nullptr);
    EXPECT_EQ(preview.problem, Fmt(Txt(txPreviewFileUnreadable), kit.File("gone.pdf")));
    EXPECT_NE(preview.plain.find("Text."), std::string::npos);
    ASSERT_EQ(preview.files.size(), 2u);
    // The unreadable file was added first but is listed after the readable one, with size 0.
    EXPECT_EQ(preview.files[0].name, "kept.txt");
    EXPECT_EQ(preview.files[0].size, 4u);
    EXPECT_EQ(preview.files[1].name, "gone.pdf");
    EXPECT_EQ(preview.files[1].size, 0u);
}
