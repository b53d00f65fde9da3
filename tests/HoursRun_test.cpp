// A run that keeps to the sending hours, in Berlin's time: outside them it
// opens no connection and waits (a countdown that Cancel ends) or stops with
// the time to run again; when a stretch ends mid-run, what has not started
// waits. The run's wall clock is the test's, moved by the test, never slept on.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "mailing/SendingHours.h"
#include "net/SmtpClient.h"
#include "support/FakeSmtpServer.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::FakeSmtpServer;
using zarvo::test::TempDir;

namespace {

std::int64_t Utc(const char* text) {
    std::tm tm{};
    const char* end = strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_TRUE(end && !*end) << text;
    return timegm(&tm);
}

class HookedHost : public TQuietHost {
public:
    void ProcessMessages() override {
        if (onProcess) onProcess();
    }
    void SetProgressStatus(std::string_view text) override {
        std::lock_guard<std::mutex> lock(lock_);
        statusLines.emplace_back(text);
    }
    std::string Last() {
        std::lock_guard<std::mutex> lock(lock_);
        return statusLines.empty() ? std::string() : statusLines.back();
    }
    void WaitBegins(std::string_view text) override { waits.emplace_back(text); }
    std::function<void()> onProcess;
    std::vector<std::string> waits;

private:
    std::mutex lock_;
    std::vector<std::string> statusLines;
};

class HoursRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        zarvo::test::PrepareMailing(0, &settings, release.get());
        ctx = zarvo::test::MailingContextOf(release.get(), &settings, &dir, &host, tmp.File("spring.zpr"));
        ctx.wallClock = [this] { return wall.load(); };
        ctx.waitForQuota = false;
        settings.RetryWaitMs = 0;
        // Office hours, Monday to Friday.
        settings.WindowEnabled = 1;
        SmtpPort = server.Port();
    }
    void TearDown() override {
        NetSetCancel(0);
        SmtpSetHostNameSource(nullptr);
        unsetenv("TZ");
        tzset();
    }
    void AddContacts(int n) {
        for (int i = 0; i < n; ++i) {
            TMediaContact* c = NewMediaContact();
            const int k = dir.Count();
            c->Id = 1000 + k;
            c->State = rsSelected;
            std::snprintf(c->Name, sizeof c->Name, "Outlet %d", k);
            std::snprintf(c->EMail, sizeof c->EMail, "c%d@example.org", k);
            dir.Add(c);
        }
    }
    std::vector<std::uint8_t> States() const {
        std::vector<std::uint8_t> s;
        for (int i = 0; i < dir.Count(); ++i) s.push_back(dir.Items(i)->State);
        return s;
    }
    // How many times the server was given each address.
    std::map<std::string, int> Rcpts() const {
        std::map<std::string, int> seen;
        for (const std::string& c : server.Commands())
            if (c.rfind("RCPT TO:<", 0) == 0) ++seen[c.substr(9, c.find('>') - 9)];
        return seen;
    }

    std::atomic<std::int64_t> wall{0};
    TempDir tmp;
    zarvo::test::Record release = zarvo::test::NewRecord();
    TSettings settings;
    TMediaDirectory dir;
    HookedHost host;
    TMailingContext ctx;
    TNetStatus status;
    FakeSmtpServer server{true};
};

}  // namespace

// On a Saturday the run opens no connection: it stops with Monday's opening,
// and every contact still waits.
TEST_F(HoursRunTest, OutsideTheHoursTheRunStopsWithTheTimeToRunAgain) {
    RestoreBuiltinTexts();
    AddContacts(3);
    wall = Utc("2027-03-27 11:00:00");  // Saturday, 12:00 in Berlin
    const TMailingRun run = RunMailing(ctx, &status);
    EXPECT_EQ(run.End, reStopped);
    EXPECT_TRUE(run.OutsideHours);
    EXPECT_EQ(run.QuotaUntil, Utc("2027-03-29 07:00:00"));  // Monday 09:00, summer time by then
    EXPECT_NE(run.Why.find("run again at 09:00 Monday"), std::string::npos) << run.Why;
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(run.NotTried, 3);
    EXPECT_EQ(States(), std::vector<std::uint8_t>(3, rsSelected));
    // Test Mode's messages go to the sender, at any hour.
    settings.TestMode = 1;
    const TMailingRun test = RunMailing(ctx, &status);
    EXPECT_EQ(test.End, reCompleted) << test.Why;
    EXPECT_EQ(test.SentCount, 3);
}

// Waiting: a countdown to the opening, no connection before it, then everyone.
TEST_F(HoursRunTest, OutsideTheHoursTheRunWaitsForThemAndGoesOn) {
    RestoreBuiltinTexts();
    AddContacts(3);
    wall = Utc("2027-03-26 07:59:00");  // Friday 08:59
    ctx.waitForQuota = true;
    const std::string countdown = Fmt(Txt(txHoursCountdown), "09:00", "0:01:00");
    int connectionsDuringWait = -1;
    host.onProcess = [&] {
        if (connectionsDuringWait < 0 && host.Last() == countdown) {
            connectionsDuringWait = server.Connections();
            wall = Utc("2027-03-26 08:00:00");
        }
    };
    const TMailingRun run = RunMailing(ctx, &status);
    EXPECT_EQ(connectionsDuringWait, 0) << "the countdown never showed, or a connection opened before the hours";
    EXPECT_EQ(host.waits, std::vector<std::string>{Fmt(Txt(txWaitHours), "09:00")});
    EXPECT_EQ(run.End, reCompleted) << run.Why;
    EXPECT_EQ(run.SentCount, 3);
    EXPECT_EQ(States(), std::vector<std::uint8_t>(3, rsSent));
}

// Cancel ends the wait at once (the clock never moves); everyone waits.
TEST_F(HoursRunTest, CancelEndsTheWaitForTheHours) {
    RestoreBuiltinTexts();
    AddContacts(2);
    wall = Utc("2027-03-27 11:00:00");
    ctx.waitForQuota = true;
    const std::string countdown = Fmt(Txt(txHoursCountdown), "09:00 Monday", "");
    host.onProcess = [&] {
        if (host.Last().rfind(countdown.substr(0, countdown.size() - 4), 0) == 0) NetSetCancel(1);
    };
    const TMailingRun run = RunMailing(ctx, &status);
    EXPECT_EQ(run.End, reCancelled);
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(States(), std::vector<std::uint8_t>(2, rsSelected));
}

// The stretch ends after the third message: nothing starts after it, the
// rest wait, and the run says when it may go on.
TEST_F(HoursRunTest, TheEndOfTheHoursMidRunLeavesTheRestWaiting) {
    RestoreBuiltinTexts();
    AddContacts(6);
    wall = Utc("2027-03-26 15:50:00");  // Friday 16:50
    std::atomic<int> ends{0}, mailsAfter{0};
    server.SetHandler([&](const std::string& line) {
        if (line.rfind("MAIL ", 0) == 0 && wall >= Utc("2027-03-26 16:00:00")) ++mailsAfter;
        // The clock reaches 17:00 while the server takes the third message.
        if (line == ".\r\n" && ++ends == 3) wall = Utc("2027-03-26 16:00:00");
        return FakeSmtpServer::StandardReply(line);
    });
    const TMailingRun run = RunMailing(ctx, &status);
    EXPECT_EQ(run.End, reStopped);
    EXPECT_TRUE(run.OutsideHours);
    EXPECT_EQ(run.QuotaUntil, Utc("2027-03-29 07:00:00"));
    EXPECT_EQ(run.SentCount, 3);
    EXPECT_EQ(mailsAfter.load(), 0);
    EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsSent, rsSent, rsSelected, rsSelected, rsSelected}));
}

// Over several pipelined connections the end of a stretch stops them all;
// the run waits for Monday and then sends the rest: every contact once.
TEST_F(HoursRunTest, OverSeveralConnectionsTheRestGoesInTheNextStretchOnce) {
    RestoreBuiltinTexts();
    AddContacts(12);
    settings.Connections = 3;
    server.Announce({"PIPELINING"});
    wall = Utc("2027-03-26 15:50:00");
    ctx.waitForQuota = true;
    std::atomic<int> ends{0}, sentBeforeMonday{-1};
    server.SetHandler([&](const std::string& line) {
        if (line == ".\r\n" && ++ends == 4) wall = Utc("2027-03-26 16:00:00");
        return FakeSmtpServer::StandardReply(line);
    });
    const std::string countdown = Fmt(Txt(txHoursCountdown), "09:00 Monday", "");
    host.onProcess = [&] {
        if (sentBeforeMonday < 0 && host.Last().rfind(countdown.substr(0, countdown.size() - 4), 0) == 0) {
            sentBeforeMonday = static_cast<int>(server.Messages().size());
            wall = Utc("2027-03-29 07:00:00");
        }
    };
    const TMailingRun run = RunMailing(ctx, &status);
    EXPECT_EQ(run.End, reCompleted) << run.Why;
    EXPECT_GE(sentBeforeMonday.load(), 4);
    EXPECT_LT(sentBeforeMonday.load(), 12);
    EXPECT_EQ(run.SentCount, 12);
    EXPECT_EQ(States(), std::vector<std::uint8_t>(12, rsSent));
    const std::map<std::string, int> rcpts = Rcpts();
    EXPECT_EQ(rcpts.size(), 12u);
    for (const auto& [address, times] : rcpts) EXPECT_EQ(times, 1) << address;
}

// Hours that cannot be kept to (a stretch of no length, from a settings file
// written elsewhere) stop the run before it begins.
TEST_F(HoursRunTest, HoursThatCannotBeKeptToSendNothing) {
    RestoreBuiltinTexts();
    AddContacts(2);
    wall = Utc("2027-03-26 10:00:00");
    settings.WindowUntil = settings.WindowFrom;
    const TMailingRun run = RunMailing(ctx, &status);
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(run.SentCount, 0);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_NE(host.boxes[0].find("start and end at the same time (09:00)"), std::string::npos) << host.boxes[0];
    EXPECT_EQ(States(), std::vector<std::uint8_t>(2, rsSelected));
}
