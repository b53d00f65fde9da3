// The note that an embargoed release is public, through a real Postfix that
// refuses one of the addresses, read back with Python's email package: an
// embargoed release sent from the command line to three contacts, then its
// publication at the embargo time (in the program's own functions at that
// moment, and as the user timer runs it) tells each contact it reached once,
// with the page's address; the refused contact, one still waiting, one the
// server never confirmed and one unsubscribed get nothing; a contact the note
// could not reach (no server, or one refusing its address) gets it at the
// next publication; with the setting off nothing goes.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/ProgramFiles.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "mailing/Publish.h"
#include "mailing/PublicNote.h"
#include "mailing/SendReport.h"
#include "media/ContactImport.h"
#include "media/ContactMarks.h"
#include "media/MediaDirectory.h"
#include "project/MarkJournal.h"
#include "project/ProjectFile.h"
#include "support/NetTestSupport.h"
#include "support/PostfixServer.h"
#include "support/ScriptReport.h"
#include "support/StandInSystemd.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;
using Info = zarvo::test::TReport;

namespace {

constexpr char kBase[] = "https://news.example.test/press/";
constexpr int kContacts = 6;  // c0..c2 get the release; c3..c5 are given other states

std::vector<std::string> All(const Info& info, const std::string& name) { return zarvo::test::ReportValues(info, name); }

class PublicNoteTest : public zarvo::test::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        if (std::string why = zarvo::test::PostfixServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        zarvo::test::PostfixOptions o;
        for (int i = 0; i < kContacts; ++i) o.mailboxes.push_back("c" + std::to_string(i));
        o.rejected = {"c1"};
        postfix = std::make_unique<zarvo::test::PostfixServer>(o);
        ASSERT_TRUE(postfix->Started()) << postfix->Log();

        // The program as the timer starts it: in a folder of its own, with
        // its settings, directory and project there.
        std::filesystem::copy_file(std::string(ZARVO_BIN_DIR) + "/zarvo-press-release", Program());
        WriteFileBytes(tmp.File(kBuildFolderMarker), "");
        SetDefaultSettings(&settings);
        std::strcpy(settings.SmtpServer, "127.0.0.1");
        settings.ServerPort = postfix->Port();
        settings.Retries = 0;
        settings.RetryWaitMs = 0;
        CopyToSlot(settings.NewsroomTarget, sizeof settings.NewsroomTarget, site.Path());
        CopyToSlot(settings.NewsroomUrl, sizeof settings.NewsroomUrl, kBase);
        ASSERT_TRUE(SaveSettings(&settings, tmp.File(Txt(txSettingsFileName))));

        TMediaDirectory dir;
        for (int i = 0; i < kContacts; ++i) {
            TMediaContact* c = NewMediaContact();
            c->Id = 900 + i;
            std::snprintf(c->Name, sizeof c->Name, "Outlet %d", i);
            std::snprintf(c->Detail2, sizeof c->Detail2, "Editor %d", i);
            std::snprintf(c->EMail, sizeof c->EMail, "c%d@press.test", i);
            c->State = i < 3 ? rsSelected : rsUnselected;
            dir.Add(c);
        }
        // The sample beside the program; the program (and this test) works on the user's copy.
        ASSERT_TRUE(WriteDirectoryFile(dir, tmp.File("ZVR.DAT")));
        userDirectory = UserDirectoryFile(tmp.File("ZVR.DAT"));
        ASSERT_NE(userDirectory, tmp.File("ZVR.DAT"));
        release = zarvo::test::NewRecord();
        std::strcpy(release->ContactName, "Ann Sender");
        std::strcpy(release->ContactEmail, "ann@example.com");
        std::strcpy(release->Headline, "Spring opening");
        std::strcpy(release->ReleaseText, "Text of the release.");
        std::strcpy(release->Subject, "Our news");
        release->EmbargoAt = static_cast<std::int64_t>(::time(nullptr)) + 3 * 86400;
        release->EmbargoOffsetMinutes = 60;
        std::strcpy(release->EmbargoZone, "CET");
        release->TellOnLift = 1;
    }

    std::string Program() const { return tmp.File("zarvo-press-release"); }
    std::string Project() const { return tmp.File("spring.zpr"); }
    std::string Directory() const { return userDirectory; }

    // The embargoed release from the command line, before its time; then the
    // contacts it did not mail are given the states a project may hold: one
    // waiting, one whose message the server never confirmed, and one reached
    // whose address has since asked for no more releases.
    void SendTheRelease() {
        // The messages link the page that goes up at the embargo time.
        if (release->PublishScheduledAt == 0) {
            ASSERT_TRUE(ReservePublication(release.get(), settings, release->EmbargoAt));
            release->PublishScheduledAt = release->EmbargoAt;
        }
        {
            TMediaDirectory dir;
            ASSERT_TRUE(LoadDirectoryFile(&dir, Directory()));
            for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = i < 3 ? rsSelected : rsUnselected;
            ASSERT_TRUE(WriteProjectFile(Project(), release.get(), &dir));
        }
        zarvo::test::ProgramRun sent = zarvo::test::RunProgram(tmp, {Program(), "--send", Project()});
        EXPECT_EQ(sent.status, 1) << sent.out << sent.err;  // one refused
        ASSERT_TRUE(postfix->WaitUntilDelivered()) << postfix->Log();
        ASSERT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsRefused, rsSent, rsUnselected, rsUnselected,
                                                       rsUnselected}));
        TMediaDirectory dir;
        ASSERT_TRUE(LoadDirectoryFile(&dir, Directory()));
        ASSERT_TRUE(ReadProjectFile(Project(), release.get(), &dir));
        dir.Items(3)->State = rsSelected;
        dir.Items(4)->State = rsUnconfirmed;
        dir.Items(5)->State = rsSent;
        ASSERT_TRUE(WriteProjectFile(Project(), release.get(), &dir));
        TContactMarks marks;
        marks.Set("c5@press.test", cmUnsubscribed, 1, "unsubscribe");
        ASSERT_TRUE(SaveContactMarks(Directory(), marks));
        for (int i = 0; i < kContacts; ++i) ASSERT_EQ(Delivered(i).size(), i == 0 || i == 2 ? 1u : 0u) << i;
    }

    std::vector<std::uint8_t> States() const {
        TMediaDirectory dir;
        EXPECT_TRUE(LoadDirectoryFile(&dir, Directory()));
        zarvo::test::Record r = zarvo::test::NewRecord();
        EXPECT_TRUE(ReadProjectFile(Project(), r.get(), &dir));
        std::vector<std::uint8_t> s;
        for (int i = 0; i < dir.Count(); ++i) s.push_back(dir.Items(i)->State);
        return s;
    }

    std::vector<std::string> Delivered(int i) const { return postfix->Delivered("c" + std::to_string(i)); }

    // The messages mailbox i holds that are not the release, as Python's email package reads them.
    std::vector<Info> Notes(int i) {
        std::vector<std::string> args = {"/usr/bin/python3",
                                          std::string(ZARVO_SOURCE_DIR) + "/tests/interop/newsroom_read.py", "mail"};
        int n = 0;
        for (const std::string& m : Delivered(i)) {
            const std::string path = out.File("c" + std::to_string(i) + "-" + std::to_string(n++) + ".eml");
            WriteFileBytes(path, m);
            args.push_back(path);
        }
        if (args.size() == 3) return {};
        const zarvo::test::ProgramRun run = zarvo::test::RunProgram(tmp, args);
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<Info> notes;
        for (const Info& m : zarvo::test::ParseReports(run.out))
            if (All(m, "Subject").at(0).rfind("EMBARGOED UNTIL ", 0) != 0) notes.push_back(m);
        return notes;
    }

    // Every note that went out: one per contact that should have it, with the page's address.
    void ExpectOneNoteEachTo(const std::vector<int>& told) {
        const std::string page(release->PublishedUrl);
        ASSERT_EQ(page.rfind(kBase, 0), 0u) << page;
        for (int i = 0; i < kContacts; ++i) {
            SCOPED_TRACE(i);
            const std::vector<Info> notes = Notes(i);
            const bool owed = std::find(told.begin(), told.end(), i) != told.end();
            ASSERT_EQ(notes.size(), owed ? 1u : 0u);
            if (!owed) continue;
            const Info& m = notes[0];
            EXPECT_EQ(All(m, "Subject").at(0), "Now public: Spring opening");
            EXPECT_EQ(All(m, "defects"), std::vector<std::string>{"0"});
            EXPECT_EQ(All(m, "To").at(0), "Outlet " + std::to_string(i) + " <c" + std::to_string(i) + "@press.test>");
            EXPECT_NE(All(m, "List-Unsubscribe").at(0).find("mailto:ann@example.com"), std::string::npos);
            EXPECT_TRUE(All(m, "file").empty()) << "the note carries no attachment";
            EXPECT_TRUE(All(m, "html-text").empty());
            const std::string plain = All(m, "plain").at(0);
            EXPECT_NE(plain.find("Read it online: " + page + "\n"), std::string::npos) << plain;
            EXPECT_EQ(plain.find("EMBARGOED"), std::string::npos) << plain;
        }
    }

    // The report's last section, with LF line ends.
    std::string LastReportSection() const {
        const std::string report =
            std::regex_replace(ReadFileBytes(ReportPath(Project())), std::regex("\r\n"), "\n");
        return report.substr(report.rfind(ReportSectionHead()));
    }

    TempDir tmp, out, site;
    zarvo::test::ScopedEnv dataHome{"XDG_DATA_HOME", tmp.File("data")};
    zarvo::test::ScopedEnv configHome{"XDG_CONFIG_HOME", tmp.File("config")};
    std::unique_ptr<zarvo::test::PostfixServer> postfix;
    TSettings settings;
    zarvo::test::Record release;
    std::string userDirectory;
};

}  // namespace

// The program's own steps at the embargo's moment (the moment passed in).
TEST_F(PublicNoteTest, AtTheEmbargoEachContactReachedIsToldOnce) {
    SendTheRelease();
    TMediaDirectory dir;
    ASSERT_TRUE(LoadDirectoryFile(&dir, Directory()));
    ASSERT_TRUE(ReadProjectFile(Project(), release.get(), &dir));
    TContactMarks marks;
    ASSERT_TRUE(LoadContactMarks(Directory(), &marks));
    const std::int64_t lifts = release->EmbargoAt;

    // One step of the publication at a given moment: the page, then the note.
    TQuietHost host;
    const auto publishAt = [&](std::int64_t now) {
        std::string why;
        auto newsroom = OpenNewsroom(settings, nullptr, &why);
        EXPECT_TRUE(newsroom) << why;
        if (!newsroom) return TPublicNoteResult{};
        EXPECT_EQ(PublishRelease(release.get(), settings, *newsroom, now, &why), TPublishResult::kPublished) << why;
        TPublicNoteRequest request;
        request.release = release.get();
        request.settings = &settings;
        request.directory = &dir;
        request.marks = &marks;
        request.projectFileName = Project();
        TPublicNoteResult note = SendPublicNote(
            request, now, [&](const TMailingContext& given) {
                TMailingContext ctx = given;
                ctx.host = &host;
                return RunMailing(ctx, &status);
            },
            [&] { return WriteProjectFile(Project(), release.get(), &dir); });
        EXPECT_TRUE(postfix->WaitUntilDelivered()) << postfix->Log();
        return note;
    };

    // Before the embargo's time neither the page nor the note: the note is not due.
    EXPECT_FALSE(PublicNoteDue(*release, lifts - 1));
    // The setting off: the page goes up, no note.
    release->TellOnLift = 0;
    TPublicNoteResult note = publishAt(lifts);
    EXPECT_FALSE(note.ran);
    EXPECT_TRUE(Notes(0).empty());
    release->TellOnLift = 1;

    // The mail server out of reach: nobody is told, and everyone stays owed.
    const std::uint16_t port = settings.ServerPort;
    {
        zarvo::test::ClosedPort closed;
        settings.ServerPort = closed.Port();
        note = publishAt(lifts + 60);
    }
    settings.ServerPort = port;
    EXPECT_TRUE(note.ran);
    EXPECT_EQ(note.told, 0);
    EXPECT_EQ(note.left, 2);
    EXPECT_EQ(release->PublicNoteCount, 0);
    ExpectOneNoteEachTo({});

    // A server that refuses c2's address: c0 is told, c2 stays owed.
    {
        zarvo::test::PostfixOptions o;
        for (int i = 0; i < kContacts; ++i) o.mailboxes.push_back("c" + std::to_string(i));
        o.rejected = {"c2"};
        zarvo::test::PostfixServer refusing(o);
        ASSERT_TRUE(refusing.Started()) << refusing.Log();
        settings.ServerPort = refusing.Port();
        note = publishAt(lifts + 90);
        ASSERT_TRUE(refusing.WaitUntilDelivered()) << refusing.Log();
        EXPECT_EQ(note.told, 1);
        EXPECT_EQ(note.left, 1);
        EXPECT_EQ(PublicNoteSummary(note), Fmt(Txt(txPublicNoteLeft), 1, 1));
        EXPECT_EQ(refusing.Delivered("c0").size(), 1u);
        for (int i = 1; i < kContacts; ++i) EXPECT_TRUE(refusing.Delivered("c" + std::to_string(i)).empty()) << i;
        const std::string section = LastReportSection();
        EXPECT_NE(section.find(Fmt("%-8s Editor 2 | Outlet 2 | c2@press.test | 554", Txt(txCliRefused))),
                  std::string::npos)
            << section;
    }
    settings.ServerPort = port;

    // The next publication reaches the one left, c2; c0 is not told twice.
    note = publishAt(lifts + 120);
    EXPECT_TRUE(note.ran);
    EXPECT_EQ(note.told, 1);
    EXPECT_EQ(note.left, 0);
    ExpectOneNoteEachTo({2});
    EXPECT_EQ(PublicNoteSummary(note), Fmt(Txt(txPublicNoteDone), 1));
    // The release's own marks are as they were.
    EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsRefused, rsSent, rsSelected, rsUnconfirmed, rsSent}));
    // The project keeps whom it reached; the report has the run as its own.
    auto saved = zarvo::test::NewRecord();
    ASSERT_TRUE(ReadProjectFile(Project(), saved.get(), nullptr));
    EXPECT_EQ(std::vector<std::int32_t>(saved->PublicNoteIds, saved->PublicNoteIds + saved->PublicNoteCount),
              (std::vector<std::int32_t>{900, 902}));
    const std::string section = LastReportSection();
    EXPECT_NE(section.find("Mode:         " + std::string(Txt(txPublicNoteMode)) + "\n"), std::string::npos) << section;
    EXPECT_NE(section.find("Subject:      Now public: Spring opening\n"), std::string::npos) << section;
    EXPECT_NE(section.find(Fmt("%-8s Editor 2 | Outlet 2 | c2@press.test\n", Txt(txCliReached))), std::string::npos)
        << section;
    EXPECT_EQ(section.find("c0@press.test"), std::string::npos) << section;
    EXPECT_EQ(section.find("c1@press.test"), std::string::npos) << section;
    EXPECT_FALSE(zarvo::test::FileExists(MarkJournalPath(Project(), kPublicNoteJournal)));

    // Published again: nobody is told twice.
    note = publishAt(lifts + 180);
    EXPECT_FALSE(note.ran);
    ExpectOneNoteEachTo({2});
}

// The command the user timer runs at the embargo time publishes the page and
// tells the journalists (after a run that could not reach the mail server,
// exit status 1); run again, it tells nobody a second time.
TEST_F(PublicNoteTest, TheTimersCommandPublishesAndTellsOnce) {
    zarvo::test::StandInSystemd systemd;
    TScheduleRequest request;
    request.program = Program();
    request.project = Project();
    request.environment = ScheduleEnvironment();
    std::string why;
    ASSERT_EQ(SchedulePublication(release.get(), settings, request, &why), TScheduleResult::kScheduled) << why;
    const auto runs = systemd.CallsOf("systemd-run");
    ASSERT_EQ(runs.size(), 1u);
    const std::vector<std::string> command = zarvo::test::AsTheManagerRunsIt(runs[0]);
    SendTheRelease();
    const std::string page(release->PublishedUrl);

    // At the time (the clock cannot be moved here: the embargo is moved to the
    // moment just passed), the timer's command.
    {
        auto stored = zarvo::test::NewRecord();
        TMediaDirectory dir;
        ASSERT_TRUE(LoadDirectoryFile(&dir, Directory()));
        ASSERT_TRUE(ReadProjectFile(Project(), stored.get(), &dir));
        stored->EmbargoAt = static_cast<std::int64_t>(::time(nullptr)) - 1;
        ASSERT_TRUE(WriteProjectFile(Project(), stored.get(), &dir));
    }
    // With the mail server out of reach the page goes up, the note waits,
    // and the exit status says so.
    {
        zarvo::test::ClosedPort closed;
        TSettings unreachable = settings;
        unreachable.ServerPort = closed.Port();
        ASSERT_TRUE(SaveSettings(&unreachable, tmp.File("unreachable.cfg")));
        zarvo::test::ProgramRun early =
            zarvo::test::RunProgram(tmp, {Program(), "--settings", tmp.File("unreachable.cfg"), "--publish", Project()});
        EXPECT_EQ(early.status, 1) << early.out << early.err;
        EXPECT_NE(early.out.find(Fmt(Txt(txPublicNoteLeft), 0, 2)), std::string::npos) << early.out;
        EXPECT_TRUE(zarvo::test::FileExists(site.File(page.substr(std::strlen(kBase)))));
        ExpectOneNoteEachTo({});
    }
    zarvo::test::ProgramRun lifted = zarvo::test::RunProgram(tmp, command);
    ASSERT_EQ(lifted.status, 0) << lifted.out << lifted.err;
    ASSERT_TRUE(postfix->WaitUntilDelivered()) << postfix->Log();
    EXPECT_NE(lifted.out.find(Fmt(Txt(txCliPublished), page)), std::string::npos) << lifted.out;
    EXPECT_TRUE(zarvo::test::FileExists(site.File(page.substr(std::strlen(kBase)))));
    for (int i : {0, 2})
        EXPECT_NE(lifted.out.find(Fmt("%-8s Editor %d | Outlet %d | c%d@press.test\n", Txt(txCliReached), i, i, i)),
                  std::string::npos)
            << lifted.out;
    EXPECT_NE(lifted.out.find(Fmt(Txt(txPublicNoteDone), 2)), std::string::npos) << lifted.out;
    ExpectOneNoteEachTo({0, 2});
    EXPECT_NE(LastReportSection().find(Txt(txPublicNoteMode)), std::string::npos);

    // Run again (a second publication): the page is replaced, nobody is told twice.
    zarvo::test::ProgramRun again = zarvo::test::RunProgram(tmp, command);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    ASSERT_TRUE(postfix->WaitUntilDelivered()) << postfix->Log();
    EXPECT_EQ(again.out, Fmt(Txt(txCliPublished), page) + "\n");
    ExpectOneNoteEachTo({0, 2});
}
