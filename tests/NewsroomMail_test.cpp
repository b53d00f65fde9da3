// The newsroom as the messages meet it, through a real SMTP server (aiosmtpd)
// and read back with Python's email package: the page's published address and
// the press kit as links in both parts; a run that would link what is not on
// the newsroom refused; an embargoed release labelled in its subject and first
// lines, its publication scheduled at the embargo time through the user timer
// (the recording systemd stand-in), and nothing published before that time by
// the very command the timer would run.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/ProgramFiles.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "mailing/PressKit.h"
#include "mailing/Publish.h"
#include "media/MediaDirectory.h"
#include "project/ProjectFile.h"
#include "support/InteropServer.h"
#include "support/NetTestSupport.h"
#include "support/StandInSystemd.h"
#include "support/ScriptReport.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::FileExists;
using zarvo::test::InteropServer;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;
using Info = zarvo::test::TReport;

namespace {

constexpr char kBase[] = "https://news.example.test/press/";

std::vector<std::string> All(const Info& info, const std::string& name) { return zarvo::test::ReportValues(info, name); }

bool Has(const std::vector<std::string>& values, const std::string& v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

class NewsroomMailTest : public zarvo::test::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        ASSERT_NE(smtp.Port(), 0) << "aiosmtpd did not start";
        release = zarvo::test::NewRecord();
        zarvo::test::PrepareMailing(smtp.Port(), &settings, release.get());
        std::strcpy(release->ContactCompany, "Zarvo");
        settings.MailKind = mkHtml;
        CopyToSlot(settings.NewsroomTarget, sizeof settings.NewsroomTarget, site.Path());
        CopyToSlot(settings.NewsroomUrl, sizeof settings.NewsroomUrl, kBase);
        for (int i = 0; i < 2; ++i) {
            TMediaContact* c = NewMediaContact();
            c->Id = 700 + i;
            c->State = rsSelected;
            std::snprintf(c->Name, sizeof c->Name, "Outlet %d", i);
            std::snprintf(c->EMail, sizeof c->EMail, "desk%d@example.org", i);
            dir.Add(c);
        }
        ctx = zarvo::test::MailingContextOf(release.get(), &settings, &dir, &host, tmp.File("spring.zpr"));
        status.callback = MailingStatusHandler;
    }

    // The messages the server holds, as Python's email package reads them.
    std::vector<Info> Messages() {
        std::vector<std::string> args = {"/usr/bin/python3",
                                          std::string(ZARVO_SOURCE_DIR) + "/tests/interop/newsroom_read.py", "mail"};
        for (int n = 0; FileExists(out.File(std::to_string(n) + ".raw")); ++n)
            args.push_back(out.File(std::to_string(n) + ".raw"));
        if (args.size() == 3) return {};
        const zarvo::test::ProgramRun run = zarvo::test::RunProgram(tmp, args);
        EXPECT_EQ(run.status, 0) << run.err;
        return zarvo::test::ParseReports(run.out);
    }

    void Send() {
        host.boxes.clear();
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        result = RunMailing(ctx, &status);
    }

    TMailingRun result;  // what the last RunMailing returned
    TempDir tmp, out, site, kit;
    InteropServer smtp{"tests/interop/smtp_sink.py", {out.Path()}};
    zarvo::test::Record release;
    TSettings settings;
    TMediaDirectory dir;
    TQuietHost host;
    TMailingContext ctx;
};

}  // namespace

TEST_F(NewsroomMailTest, TheLinksAreThePublishedOnesInBothParts) {
    WriteFileBytes(kit.File("photo.jpg"), "\xFF\xD8\xFF\xE0" + std::string(50000, 'p'));
    WriteFileBytes(kit.File("facts sheet.pdf"), "%PDF-1.4\n" + std::string(900, 'f'));
    ASSERT_TRUE(AddAttachment(release.get(), kit.File("photo.jpg")));
    ASSERT_TRUE(AddAttachment(release.get(), kit.File("facts sheet.pdf")));
    settings.NewsroomLinks = 1;

    // Not published: the run says so and sends nothing.
    Send();
    ASSERT_FALSE(host.boxes.empty());
    EXPECT_EQ(host.boxes.back(), Txt(txNewsroomNotPublished));
    EXPECT_TRUE(Messages().empty());

    std::string why;
    auto newsroom = OpenNewsroom(settings, nullptr, &why);
    ASSERT_TRUE(newsroom) << why;
    ASSERT_EQ(PublishRelease(release.get(), settings, *newsroom, 1799917200, &why), TPublishResult::kPublished) << why;
    const std::string page(release->PublishedUrl);
    ASSERT_EQ(page.rfind(kBase, 0), 0u) << page;
    Send();
    ASSERT_EQ(result.SentCount, 2) << (host.boxes.empty() ? "" : host.boxes.back());
    const std::vector<Info> messages = Messages();
    ASSERT_EQ(messages.size(), 2u);
    for (const Info& m : messages) {
        EXPECT_EQ(All(m, "defects"), std::vector<std::string>{"0"});
        EXPECT_TRUE(All(m, "file").empty()) << "the kit went as an attachment";
        const std::string plain = All(m, "plain").at(0);
        EXPECT_EQ(All(m, "plain-first").at(0), "Read this release online: " + page);
        const std::vector<std::string> hrefs = All(m, "html-href");
        EXPECT_TRUE(Has(hrefs, page));
        // Every link of the kit is a file the newsroom holds, byte for byte.
        for (const auto& [local, shown] : {std::pair{kit.File("photo.jpg"), std::string("photo.jpg")},
                                           std::pair{kit.File("facts sheet.pdf"), std::string("facts sheet.pdf")}}) {
            std::string url;
            for (const std::string& h : hrefs)
                if (h != page && h.rfind(kBase, 0) == 0 && h.find(RemoteFileName(shown)) != std::string::npos) url = h;
            ASSERT_FALSE(url.empty()) << shown;
            EXPECT_TRUE(ReadFileBytes(site.File(url.substr(std::strlen(kBase)))) == ReadFileBytes(local)) << url;
            const std::string line = shown + " (" + ByteSizeText(ReadFileBytes(local).size()) + ", " +
                                     (shown == "photo.jpg" ? "image/jpeg" : "application/pdf") + "): " + url;
            EXPECT_NE(plain.find(line), std::string::npos) << plain;
        }
    }

    // A kit file changed after publishing would be linked as it is not there.
    WriteFileBytes(kit.File("photo.jpg"), "\xFF\xD8\xFF\xE0" + std::string(60000, 'q'));
    Send();
    ASSERT_FALSE(host.boxes.empty());
    EXPECT_EQ(host.boxes.back(), Fmt(Txt(txNewsroomKitChanged), "photo.jpg"));
    EXPECT_EQ(Messages().size(), 2u);

    // Without the links setting the kit is attached, and the page still linked.
    settings.NewsroomLinks = 0;
    Send();
    const std::vector<Info> attached = Messages();
    ASSERT_EQ(attached.size(), 4u);
    EXPECT_EQ(All(attached[2], "file"), (std::vector<std::string>{"photo.jpg", "facts sheet.pdf"}));
    EXPECT_EQ(All(attached[2], "plain-first").at(0), "Read this release online: " + page);
}

TEST_F(NewsroomMailTest, AnEmbargoedReleaseIsLabelledAndGoesUpOnlyAtItsTime) {
    // The program as the timer starts it, in a folder of its own.
    std::filesystem::copy_file(std::string(ZARVO_BIN_DIR) + "/zarvo-press-release", tmp.File("zarvo-press-release"));
    WriteFileBytes(tmp.File(kBuildFolderMarker), "");
    ASSERT_TRUE(SaveSettings(&settings, tmp.File(Txt(txSettingsFileName))));
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    release->EmbargoAt = now + 3 * 86400;
    release->EmbargoOffsetMinutes = 60;
    std::strcpy(release->EmbargoZone, "CET");
    std::strcpy(release->EmbargoZoneId, "Europe/Berlin");
    const std::string embargo = EmbargoTimeText(*release);
    const std::string project = tmp.File("spring.zpr");

    // "Publish" before the embargo: the timer of Send At, at the embargo's moment.
    test::StandInSystemd systemd;
    TScheduleRequest request;
    request.program = tmp.File("zarvo-press-release");
    request.project = project;
    request.environment = ScheduleEnvironment();
    std::string why;
    ASSERT_EQ(SchedulePublication(release.get(), settings, request, &why), TScheduleResult::kScheduled) << why;
    const auto runs = systemd.CallsOf("systemd-run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(Has(runs[0], "--on-calendar=" + ScheduleCalendar(release->EmbargoAt)));
    const std::vector<std::string> command = test::AsTheManagerRunsIt(runs[0]);
    EXPECT_EQ(command, (std::vector<std::string>{request.program, "--publish", project}));
    EXPECT_EQ(release->PublishScheduledAt, release->EmbargoAt);
    const std::string page(release->PublishedUrl);
    EXPECT_FALSE(page.empty());
    ASSERT_TRUE(WriteProjectFile(project, release.get(), &dir));

    // The embargoed messages: labelled first, linking the page to come.
    Send();
    ASSERT_EQ(result.SentCount, 2) << (host.boxes.empty() ? "" : host.boxes.back());
    const std::vector<Info> messages = Messages();
    ASSERT_EQ(messages.size(), 2u);
    for (const Info& m : messages) {
        EXPECT_EQ(All(m, "Subject").at(0), "EMBARGOED UNTIL " + embargo + ": Our news");
        EXPECT_EQ(All(m, "plain-first").at(0), "EMBARGOED UNTIL " + embargo);
        EXPECT_NE(All(m, "plain").at(0).find("Read this release online: " + page), std::string::npos);
        // In the HTML part too, above the release line and everything after it.
        const std::string html = All(m, "html-text").at(0);
        EXPECT_LT(html.find("EMBARGOED UNTIL " + embargo), html.find("FOR IMMEDIATE RELEASE")) << html;
        EXPECT_TRUE(Has(All(m, "html-href"), page));
    }

    // The timer's command before the embargo's time publishes nothing.
    zarvo::test::ProgramRun early = zarvo::test::RunProgram(tmp, command);
    EXPECT_EQ(early.status, 2) << early.out << early.err;
    EXPECT_NE(early.err.find(Fmt(Txt(txNewsroomEmbargoed), embargo)), std::string::npos) << early.err;
    EXPECT_TRUE(site.List().empty());

    // At the time (the clock cannot be moved here: the embargo is moved to
    // the moment just passed), the same command puts the page up where the
    // messages link it.
    {
        auto stored = zarvo::test::NewRecord();
        ASSERT_TRUE(ReadProjectFile(project, stored.get(), nullptr));
        stored->EmbargoAt = static_cast<std::int64_t>(::time(nullptr)) - 1;
        ASSERT_TRUE(WriteProjectFile(project, stored.get(), nullptr));
    }
    zarvo::test::ProgramRun onTime = zarvo::test::RunProgram(tmp, command);
    ASSERT_EQ(onTime.status, 0) << onTime.out << onTime.err;
    EXPECT_NE(onTime.out.find(page), std::string::npos) << onTime.out;
    EXPECT_TRUE(FileExists(site.File(page.substr(std::strlen(kBase)))));
    EXPECT_NE(ReadFileBytes(site.File("index.html")).find(page.substr(std::strlen(kBase))), std::string::npos);
    auto after = zarvo::test::NewRecord();
    ASSERT_TRUE(ReadProjectFile(project, after.get(), nullptr));
    EXPECT_STREQ(after->PublishedUrl, page.c_str());
    EXPECT_NE(after->PublishedAt, 0);
    EXPECT_EQ(after->PublishScheduledAt, 0);
    // The page as published is public: it carries no embargo line.
    EXPECT_EQ(ReadFileBytes(site.File(page.substr(std::strlen(kBase)))).find("EMBARGOED"), std::string::npos);
}
