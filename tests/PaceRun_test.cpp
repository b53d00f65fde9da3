// The run keeps to the provider's limits: its pace over every connection,
// the recipients a message and a day may carry, the connections at once.
// The pace reads a clock the test holds, so that nothing here depends on
// how fast the machine runs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "mailing/QuotaHistory.h"
#include "net/SmtpClient.h"
#include "support/FakeSmtpServer.h"
#include "support/NetTestSupport.h"
#include "support/PostfixServer.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::FakeSmtpServer;
using zarvo::test::TempDir;
using Action = FakeSmtpServer::Action;

namespace {

// A quiet host whose window loop the test can hook.
class HookedHost : public TQuietHost {
public:
    void ProcessMessages() override {
        if (onProcess) onProcess();
    }
    void SetProgressStatus(std::string_view text) override {
        std::lock_guard<std::mutex> lock(lock_);
        statusLines.emplace_back(text);
    }
    void SetProgressCount(std::string_view text) override {
        std::lock_guard<std::mutex> lock(lock_);
        countLines.emplace_back(text);
    }
    void WaitBegins(std::string_view text) override { waits.emplace_back(text); }
    bool Counted(const std::string& text) {
        std::lock_guard<std::mutex> lock(lock_);
        for (const std::string& l : countLines)
            if (l == text) return true;
        return false;
    }
    bool Showed(const std::string& text) {
        std::lock_guard<std::mutex> lock(lock_);
        for (const std::string& l : statusLines)
            if (l == text) return true;
        return false;
    }
    std::function<void()> onProcess;
    std::vector<std::string> statusLines, countLines;
    std::vector<std::string> waits;  // said on the window thread only

private:
    std::mutex lock_;
};

class PaceRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        zarvo::test::PrepareMailing(0, &settings, release.get());
        ctx = zarvo::test::MailingContextOf(release.get(), &settings, &dir, &host, tmp.File("spring.zpr"));
        ctx.paceClock = [this] { return now.load(); };
        // The day's history in the test's own folder, on the test's own clock.
        ctx.quotaFolder = tmp.Path() + "/state";
        ctx.wallClock = [this] { return wall.load(); };
        settings.RetryWaitMs = 0;
    }
    void TearDown() override {
        NetSetCancel(0);
        SmtpSetHostNameSource(nullptr);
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
    void SelectAll() {
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        host.boxes.clear();
    }
    std::vector<std::uint8_t> States() const {
        std::vector<std::uint8_t> s;
        for (int i = 0; i < dir.Count(); ++i) s.push_back(dir.Items(i)->State);
        return s;
    }

    std::atomic<std::uint64_t> now{0};
    std::atomic<std::int64_t> wall{1'800'000'000};
    TempDir tmp;
    zarvo::test::Record release = zarvo::test::NewRecord();
    TSettings settings;
    TMediaDirectory dir;
    HookedHost host;
    TMailingContext ctx;
    TNetStatus status;
};

// The RCPT addresses of each message the server was given, in order.
std::vector<std::vector<std::string>> Envelopes(const std::vector<std::string>& commands) {
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> rcpts;
    for (const std::string& c : commands) {
        if (c.rfind("MAIL FROM:", 0) == 0) rcpts.clear();
        if (c.rfind("RCPT TO:<", 0) == 0) rcpts.push_back(c.substr(9, c.find('>') - 9));
        if (c == "DATA\r\n" || (c.rfind("BDAT ", 0) == 0 && c.find(" LAST") != std::string::npos)) out.push_back(rcpts);
    }
    return out;
}

}  // namespace

// Every MAIL the server sees comes when the clock allows one more start:
// no more than one per interval of the pace, over however many connections.
TEST_F(PaceRunTest, ThePaceSpacesTheMessagesOfEveryConnection) {
    constexpr int kContacts = 12;
    AddContacts(kContacts);
    settings.LimitMessagesPerMinute = 30;  // one start every 2000 ms
    for (int connections : {1, 4}) {
        for (int pipelining : {1, 0}) {
            SCOPED_TRACE(Fmt("%d connections, pipelining %d", connections, pipelining));
            SelectAll();
            now = 0;
            FakeSmtpServer server(true);
            SmtpPort = server.Port();
            server.Announce(pipelining ? std::vector<std::string>{"PIPELINING"} : std::vector<std::string>{});
            settings.Connections = static_cast<std::uint8_t>(connections);
            settings.Pipelining = static_cast<std::uint8_t>(pipelining);
            std::atomic<int> mails{0}, early{0};
            server.SetHandler([&](const std::string& line) {
                if (line.rfind("MAIL ", 0) == 0 && static_cast<std::uint64_t>(++mails) > now / 2000 + 1) ++early;
                return FakeSmtpServer::StandardReply(line);
            });
            // The window's loop moves the clock on; the sessions wait for it.
            host.onProcess = [&] { now += 100; };
            const TMailingRun run = RunMailing(ctx, &status);
            EXPECT_EQ(run.End, reCompleted) << run.Why;
            EXPECT_EQ(run.SentCount, kContacts);
            EXPECT_EQ(mails.load(), kContacts);
            EXPECT_EQ(early.load(), 0) << "a message started before the pace allowed it";
            EXPECT_TRUE(host.Showed(Fmt(Txt(txPaceWait), 30)));
            EXPECT_EQ(States(), std::vector<std::uint8_t>(kContacts, rsSent));
        }
    }
}

// Cancel ends a wait for the pace at once: the clock never moves, so
// nothing else could end it.
TEST_F(PaceRunTest, CancelEndsTheWaitForThePace) {
    AddContacts(3);
    settings.LimitMessagesPerMinute = 1;
    FakeSmtpServer server;
    SmtpPort = server.Port();
    host.onProcess = [&] {
        if (host.Showed(Fmt(Txt(txPaceWait), 1))) NetSetCancel(1);
    };
    const TMailingRun run = RunMailing(ctx, &status);
    EXPECT_EQ(run.End, reCancelled);
    EXPECT_EQ(run.SentCount, 1);
    EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsSelected, rsSelected}));
}

TEST_F(PaceRunTest, GroupsAreCutToTheRecipientLimit) {
    AddContacts(10);
    settings.GroupSize = 10;
    settings.LimitRecipientsPerMessage = 4;
    FakeSmtpServer server;
    SmtpPort = server.Port();
    const TMailingRun run = RunMailing(ctx, &status);
    EXPECT_EQ(run.SentCount, 10);
    const auto env = Envelopes(server.Commands());
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[0].size(), 4u);
    EXPECT_EQ(env[1].size(), 4u);
    EXPECT_EQ(env[2].size(), 2u);
}

TEST_F(PaceRunTest, ConnectionsAreCappedByTheLimit) {
    AddContacts(20);
    settings.Connections = 4;
    settings.LimitConnections = 2;
    FakeSmtpServer server(true);
    SmtpPort = server.Port();
    const TMailingRun run = RunMailing(ctx, &status);
    EXPECT_EQ(run.SentCount, 20);
    EXPECT_EQ(server.Connections(), 2);
}

// The day's limit counts every recipient given to the server, over every
// connection at once; the contacts past it stay waiting, and the run says why.
TEST_F(PaceRunTest, TheDayLimitLeavesTheRestWaiting) {
    AddContacts(12);
    settings.LimitRecipientsPerDay = 5;
    for (int group : {1, 3}) {
        for (int connections : {1, 4}) {
            SCOPED_TRACE(Fmt("groups of %d, %d connections", group, connections));
            SelectAll();
            ctx.quotaFolder = tmp.Path() + Fmt("/state-%d-%d", group, connections);
            ctx.waitForQuota = false;
            FakeSmtpServer server(true);
            SmtpPort = server.Port();
            server.Announce({"PIPELINING"});
            settings.GroupSize = group;
            settings.Connections = static_cast<std::uint8_t>(connections);
            std::atomic<int> rcpts{0};
            server.SetHandler([&](const std::string& line) {
                if (line.rfind("RCPT ", 0) == 0) ++rcpts;
                // One refusal: a refused recipient counts against the limit too.
                if (line == "RCPT TO:<c1@example.org>\r\n") return Action{"550 5.1.1 no such user\r\n"};
                return FakeSmtpServer::StandardReply(line);
            });
            const TMailingRun run = RunMailing(ctx, &status);
            EXPECT_EQ(rcpts.load(), 5);
            EXPECT_EQ(run.SentCount, 4);
            EXPECT_EQ(run.RefusedCount, 1);
            EXPECT_EQ(run.End, reStopped);
            EXPECT_EQ(run.QuotaUntil, wall + kQuotaSpan);
            EXPECT_EQ(run.Why, Fmt(Txt(txWhyDayLimitUntil), 5, QuotaTimeText(run.QuotaUntil, wall)));
            int waiting = 0;
            for (std::uint8_t s : States()) waiting += s == rsSelected;
            EXPECT_EQ(waiting, 7);
        }
    }
}

namespace {

// A scripted server that answers one step (MAIL, RCPT or the end of the
// message) with a throttling reply, as often as the test says, and keeps
// what each connection delivered. After a refused MAIL it refuses the rest
// of the transaction as a real server does.
class Throttler {
public:
    Throttler(FakeSmtpServer& server, std::string verb, std::string reply, int times)
        : verb_(std::move(verb)), reply_(std::move(reply)), left_(times) {
        server.SetHandler([this](const std::string& line) { return Answer(line); });
    }
    std::map<std::string, int> Copies() {
        std::lock_guard<std::mutex> lock(lock_);
        return copies_;
    }
    int Sent() {
        std::lock_guard<std::mutex> lock(lock_);
        return sent_;
    }
    // QUITs that came while some contact had not been delivered yet.
    int EarlyQuits() {
        std::lock_guard<std::mutex> lock(lock_);
        return earlyQuits_;
    }
    int total = 0;
    int after = 0;  // messages delivered before the first throttling reply

private:
    Action Answer(const std::string& line) {
        const int conn = FakeSmtpServer::ServedConnection();
        const std::string verb = zarvo::test::CommandVerb(line);
        std::lock_guard<std::mutex> lock(lock_);
        State& st = conns_[conn];
        if (verb == "MAIL" || verb == "RSET") st = State{};
        if (verb == "QUIT") {
            int delivered = 0;
            for (const auto& c : copies_) delivered += c.second;
            if (delivered < total) ++earlyQuits_;
        }
        int delivered = 0;
        for (const auto& c : copies_) delivered += c.second;
        if (verb == verb_ && left_ > 0 && delivered >= after && !(verb == "RCPT" && st.refused)) {
            --left_;
            ++sent_;
            if (verb == "MAIL") st.refused = true;
            st.rcpts.clear();
            Action a{reply_};
            a.drop = reply_.rfind("421", 0) == 0;
            return a;
        }
        if (st.refused && (verb == "RCPT" || verb == "DATA")) return Action{"503 5.5.1 Error: need MAIL command\r\n"};
        Action a = FakeSmtpServer::StandardReply(line);
        if (verb == "RCPT") st.rcpts.push_back(line.substr(9, line.find('>') - 9));
        if (verb == ".") {
            for (const std::string& r : st.rcpts) ++copies_[r];
            st.rcpts.clear();
        }
        return a;
    }
    struct State {
        bool refused = false;
        std::vector<std::string> rcpts;
    };
    std::string verb_, reply_;
    int left_;
    std::mutex lock_;
    std::map<int, State> conns_;
    std::map<std::string, int> copies_;
    int sent_ = 0, earlyQuits_ = 0;
};

struct TThrottleCase {
    const char* reply;
    bool daily;
};

const TThrottleCase kThrottleCases[] = {
    {"450 4.7.1 Error: too much mail from 127.0.0.1\r\n", false},
    {"451 4.7.1 Rate limit exceeded, slow down\r\n", false},
    {"421 4.7.0 Try again later, closing connection. - gsmtp\r\n", false},
    {"450-4.2.1 The user you are trying to contact is receiving mail at a rate that\r\n"
     "450 4.2.1 prevents additional messages from being delivered. - gsmtp\r\n", false},
    {"450 4.5.127 Excessive message rate from sender\r\n", false},
    {"432 4.3.2 STOREDRV.ClientSubmit; sender thread limit exceeded\r\n", false},
    {"451 4.7.500 Server busy. Please try again later from [127.0.0.1]\r\n", false},
    {"550 5.4.5 Daily user sending limit exceeded. - gsmtp\r\n", true},
    {"550 5.7.1 Daily SMTP relay limit exceeded for customer\r\n", true},
    {"554 5.7.1 Message rejected: sending limit reached\r\n", true},
};

}  // namespace

// A "too fast" anywhere in a transaction slows the run down: half the pace,
// a back-off, one connection; the contact waits and is sent again later,
// nobody is refused or mailed twice.
TEST_F(PaceRunTest, ATooFastReplySlowsTheRunDown) {
    constexpr int kContacts = 12;
    AddContacts(kContacts);
    settings.LimitMessagesPerMinute = 60;
    settings.RetryWaitMs = 5000;  // the first back-off, on the test's clock
    settings.Retries = 0;         // a contact deferred as any other would stay deferred
    for (const TThrottleCase& c : kThrottleCases) {
        if (c.daily) continue;
        for (const char* verb : {"MAIL", "RCPT", "."}) {
            for (int connections : {1, 4}) {
                SCOPED_TRACE(Fmt("%s at %s over %d", c.reply, verb, connections));
                SelectAll();
                host.statusLines.clear();
                now = 0;
                FakeSmtpServer server(true);
                SmtpPort = server.Port();
                server.Announce({"PIPELINING"});
                settings.Connections = static_cast<std::uint8_t>(connections);
                Throttler throttler(server, verb, c.reply, 1);
                throttler.total = kContacts;
                host.onProcess = [&] { now += 250; };
                const TMailingRun run = RunMailing(ctx, &status);
                EXPECT_EQ(run.End, reCompleted) << run.Why;
                EXPECT_EQ(throttler.Sent(), 1);
                EXPECT_EQ(run.SentCount, kContacts);
                EXPECT_EQ(run.RefusedCount, 0);
                EXPECT_EQ(run.DeferredCount, 0);
                const std::map<std::string, int> copies = throttler.Copies();
                for (int i = 0; i < kContacts; ++i) EXPECT_EQ(copies.count(Fmt("c%d@example.org", i)) ? copies.at(Fmt("c%d@example.org", i)) : 0, 1) << i;
                EXPECT_EQ(run.Throttles, 1);
                EXPECT_EQ(run.PaceBefore, 60);
                EXPECT_EQ(run.PaceAfter, 30);
                // (Several sessions' lines reach the window as the latest of each pass.)
                if (connections == 1) EXPECT_TRUE(host.Showed(Txt(txBackingOff)));
                // The other sessions closed their connections while contacts were
                // still waiting (a 421 closed the throttled one itself).
                const bool closing = std::string(c.reply).rfind("421", 0) == 0;
                EXPECT_GE(throttler.EarlyQuits(), connections - 1 - (closing && connections > 1 ? 1 : 0));
                EXPECT_NE(RunSummary(run).find(Fmt(Txt(txPaceChanged), 60, 30)), std::string::npos);
            }
        }
    }
}

// The count line says the time left as the run goes: what is still to go at
// the pace kept now, so a throttling reply that halves the pace doubles it.
TEST_F(PaceRunTest, TheTimeLeftFollowsWhatIsLeftAndThePace) {
    const int kContacts = 120;
    AddContacts(kContacts);
    settings.LimitMessagesPerMinute = 60;
    settings.RetryWaitMs = 1000;
    FakeSmtpServer server(true);
    SmtpPort = server.Port();
    Throttler throttler(server, "MAIL", "450 4.7.1 Error: too much mail from 127.0.0.1\r\n", 1);
    throttler.total = kContacts;
    throttler.after = 20;
    host.onProcess = [&] { now += 250; };
    const TMailingRun run = RunMailing(ctx, &status);
    ASSERT_EQ(run.SentCount, kContacts) << run.Why;
    ASSERT_EQ(run.PaceAfter, 30);
    const auto line = [&](int processed, const char* left) {
        return Fmt(Txt(txProgressCountLeft), Fmt(Txt(txProgressCount), processed, kContacts), left);
    };
    EXPECT_TRUE(host.Counted(line(0, "about 2 minutes left")));
    EXPECT_TRUE(host.Counted(line(1, "about 2 minutes left")));   // 119 s at 60 a minute
    EXPECT_TRUE(host.Counted(line(60, "about 2 minutes left")));  // 60 messages at 30 a minute
    EXPECT_FALSE(host.Counted(line(60, "about a minute left")));
    EXPECT_TRUE(host.Counted(line(100, "about a minute left")));
    EXPECT_FALSE(host.Counted(line(100, "less than a minute left")));
    // Every contact had its line with a time; the last says none.
    for (int done = 0; done < kContacts; ++done) {
        bool shown = false;
        for (const std::string& l : host.countLines)
            shown = shown || l.rfind(Fmt(Txt(txProgressCount), done, kContacts) + ", ", 0) == 0;
        EXPECT_TRUE(shown) << done;
    }
    EXPECT_EQ(host.countLines.back(), Fmt(Txt(txProgressCount), kContacts, kContacts));
}

// Without a pace of its own the run takes half the pace it kept.
TEST_F(PaceRunTest, ATooFastReplyGivesAnUnpacedRunAPace) {
    AddContacts(10);
    FakeSmtpServer server(true);
    SmtpPort = server.Port();
    Throttler throttler(server, "MAIL", "450 4.7.1 Error: too much mail from 127.0.0.1\r\n", 1);
    throttler.total = 10;
    throttler.after = 6;
    // The clock stands until the throttling reply: the seven starts so far
    // came within a minute. Then it moves, for the new pace.
    host.onProcess = [&] {
        if (throttler.Sent() > 0) now += 1000;
    };
    const TMailingRun run = RunMailing(ctx, &status);
    EXPECT_EQ(run.SentCount, 10);
    EXPECT_EQ(run.PaceBefore, 0);
    EXPECT_EQ(run.PaceAfter, 3.5);
    EXPECT_NE(RunSummary(run).find(Fmt(Txt(txPaceSet), 4)), std::string::npos);
}

// "Too much today" stops the run: nobody refused or deferred, the rest
// waiting, and a day from now to run again (no history of the account says
// sooner).
TEST_F(PaceRunTest, ADailyQuotaReplyStopsTheRunWithTheRestWaiting) {
    constexpr int kContacts = 12;
    AddContacts(kContacts);
    ctx.waitForQuota = false;
    for (const TThrottleCase& c : kThrottleCases) {
        if (!c.daily) continue;
        for (const char* verb : {"MAIL", "RCPT", "."}) {
            for (int connections : {1, 4}) {
                SCOPED_TRACE(Fmt("%s at %s over %d", c.reply, verb, connections));
                SelectAll();
                FakeSmtpServer server(true);
                SmtpPort = server.Port();
                server.Announce({"PIPELINING"});
                settings.Connections = static_cast<std::uint8_t>(connections);
                // The quota runs out after the fourth message, for good.
                Throttler throttler(server, verb, c.reply, 1000);
                throttler.after = 4;
                const TMailingRun run = RunMailing(ctx, &status);
                EXPECT_EQ(run.End, reStopped);
                EXPECT_EQ(run.QuotaUntil, wall + kQuotaSpan);
                EXPECT_EQ(run.Why, Fmt(Txt(txWhyDailyQuotaUntil), EscapedText(run.ThrottleReply, true),
                                       QuotaTimeText(run.QuotaUntil, wall)));
                EXPECT_EQ(run.ThrottleReply.rfind(std::string(c.reply).substr(0, 9), 0), 0u) << run.ThrottleReply;
                EXPECT_EQ(run.RefusedCount, 0);
                EXPECT_EQ(run.DeferredCount, 0);
                EXPECT_GE(run.SentCount, 4);
                EXPECT_LT(run.SentCount, kContacts);
                const std::map<std::string, int> copies = throttler.Copies();
                for (int i = 0; i < kContacts; ++i) {
                    const std::string a = Fmt("c%d@example.org", i);
                    const int n = copies.count(a) ? copies.at(a) : 0;
                    EXPECT_EQ(n, dir.Items(i)->State == rsSent ? 1 : 0) << a;
                    EXPECT_TRUE(dir.Items(i)->State == rsSent || dir.Items(i)->State == rsSelected) << a;
                }
            }
        }
    }
}

namespace {

// A Postfix that takes 20 messages a second from one client and a run of 300
// contacts in groups of 5 (60 messages) over 4 connections.
class PacedPostfixTest : public PaceRunTest {
protected:
    static constexpr int kContacts = 300;
    void SetUp() override {
        PaceRunTest::SetUp();
        if (std::string why = zarvo::test::PostfixServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        ctx.paceClock = nullptr;  // the real clock: Postfix keeps its own
        for (int i = 0; i < kContacts; ++i) options.mailboxes.push_back("c" + std::to_string(i));
        options.messageRateLimit = 20;
        options.rateTimeUnit = 1;
        AddContacts(kContacts);
        for (int i = 0; i < kContacts; ++i)
            std::snprintf(dir.Items(i)->EMail, sizeof dir.Items(i)->EMail, "c%d@press.test", i);
        settings.GroupSize = 5;
        settings.Connections = 4;
    }
    // Every contact reached, each with exactly one copy.
    void ExpectEveryContactOnce(const zarvo::test::PostfixServer& postfix) {
        for (int i = 0; i < kContacts; ++i) {
            const std::string box = "c" + std::to_string(i);
            EXPECT_EQ(postfix.Delivered(box).size(), 1u) << box;
            EXPECT_EQ(dir.Items(i)->State, rsSent) << box;
        }
    }
    zarvo::test::PostfixOptions options;
};

}  // namespace

// Half the server's limit: never a throttling reply, and the run takes at
// least the time the pace asks for.
TEST_F(PacedPostfixTest, AtTheMatchingPaceNothingIsThrottled) {
    zarvo::test::PostfixServer postfix(options);
    ASSERT_TRUE(postfix.Started()) << postfix.Log();
    settings.ServerPort = postfix.Port();
    settings.LimitMessagesPerMinute = 600;
    const TMailingRun run = RunMailing(ctx, &status);
    ASSERT_TRUE(postfix.WaitUntilDelivered()) << postfix.Log();
    EXPECT_EQ(run.End, reCompleted) << run.Why;
    EXPECT_EQ(run.Throttles, 0) << run.ThrottleReply;
    EXPECT_EQ(run.SentCount, kContacts);
    EXPECT_EQ(postfix.Log().find("too much mail"), std::string::npos);
    // 60 messages, one every 100 ms.
    EXPECT_GE(run.StartTicks, 59u * 100u);
    ExpectEveryContactOnce(postfix);
}

// Five times the limit: the first "too much mail" slows the run down until
// the server takes it; nobody is refused, deferred or mailed twice.
TEST_F(PacedPostfixTest, TooFastTheRunSlowsDownAndCompletes) {
    zarvo::test::PostfixServer postfix(options);
    ASSERT_TRUE(postfix.Started()) << postfix.Log();
    settings.ServerPort = postfix.Port();
    settings.LimitMessagesPerMinute = 6000;
    settings.RetryWaitMs = 1500;  // the first back-off: longer than the server's time unit
    const TMailingRun run = RunMailing(ctx, &status);
    ASSERT_TRUE(postfix.WaitUntilDelivered()) << postfix.Log();
    EXPECT_EQ(run.End, reCompleted) << run.Why;
    EXPECT_GE(run.Throttles, 1);
    EXPECT_NE(run.ThrottleReply.find("too much mail"), std::string::npos) << run.ThrottleReply;
    EXPECT_LT(run.PaceAfter, 6000);
    EXPECT_EQ(run.SentCount, kContacts);
    EXPECT_EQ(run.RefusedCount, 0);
    EXPECT_EQ(run.DeferredCount, 0);
    ExpectEveryContactOnce(postfix);
}

// Postfix counting recipients instead (20 a second): "too many recipients"
// at RCPT is the sender's pace too; the run slows down and completes, nobody
// refused, deferred or mailed twice.
TEST_F(PacedPostfixTest, TooManyRecipientsAtOnceTheRunSlowsDownAndCompletes) {
    options.messageRateLimit = 0;
    options.recipientRateLimit = 20;
    zarvo::test::PostfixServer postfix(options);
    ASSERT_TRUE(postfix.Started()) << postfix.Log();
    settings.ServerPort = postfix.Port();
    settings.LimitMessagesPerMinute = 6000;
    settings.RetryWaitMs = 1500;  // the first back-off: longer than the server's time unit
    const TMailingRun run = RunMailing(ctx, &status);
    ASSERT_TRUE(postfix.WaitUntilDelivered()) << postfix.Log();
    EXPECT_EQ(run.End, reCompleted) << run.Why;
    EXPECT_GE(run.Throttles, 1);
    EXPECT_NE(run.ThrottleReply.find("too many recipients"), std::string::npos) << run.ThrottleReply;
    EXPECT_EQ(run.SentCount, kContacts);
    EXPECT_EQ(run.RefusedCount, 0);
    EXPECT_EQ(run.DeferredCount, 0);
    ExpectEveryContactOnce(postfix);
}

// A second run on the same day sends only what the first left of the quota;
// a day later the rest goes.
TEST_F(PaceRunTest, TheQuotaSpansRuns) {
    AddContacts(8);
    settings.LimitRecipientsPerDay = 5;
    ctx.waitForQuota = false;
    FakeSmtpServer server;
    SmtpPort = server.Port();
    TMailingRun run = RunMailing(ctx, &status);
    EXPECT_EQ(run.SentCount, 5);
    EXPECT_EQ(run.End, reStopped);
    EXPECT_EQ(run.QuotaUntil, wall + kQuotaSpan);
    const int connections = server.Connections();
    // The same day: nothing left, no connection made, the same time given.
    wall += 3600;
    run = RunMailing(ctx, &status);
    EXPECT_EQ(run.SentCount, 0);
    EXPECT_EQ(run.End, reStopped);
    EXPECT_EQ(run.QuotaUntil, wall - 3600 + kQuotaSpan);
    EXPECT_EQ(server.Connections(), connections);
    // A day after the first run: the rest.
    wall += kQuotaSpan;
    run = RunMailing(ctx, &status);
    EXPECT_EQ(run.End, reCompleted) << run.Why;
    EXPECT_EQ(run.SentCount, 3);
    EXPECT_EQ(States(), std::vector<std::uint8_t>(8, rsSent));
}

// The server's "too much today" with a history of the account: room comes
// back when its oldest send leaves the day; waiting for it (the window, or
// --wait), the run counts down and then sends the rest, each contact once.
TEST_F(PaceRunTest, ADailyQuotaReplyIsWaitedForUntilTheOldestSendLeavesTheDay) {
    AddContacts(6);
    settings.LimitRecipientsPerDay = 1000;  // the account's history is kept
    {
        TQuotaHistory earlier(QuotaHistoryPath(ctx.quotaFolder, "127.0.0.1", 25, ""),
                              [this] { return wall - kQuotaSpan + 600; });
        ASSERT_TRUE(earlier.Take(1000));
    }
    FakeSmtpServer server;
    SmtpPort = server.Port();
    Throttler throttler(server, "MAIL", "550 5.4.5 Daily user sending limit exceeded.\r\n", 1);
    throttler.after = 2;
    const std::string at = QuotaTimeText(wall + 600, wall);
    bool counted = false;
    host.onProcess = [&] {
        if (!counted && !host.statusLines.empty() &&
            host.statusLines.back().rfind(Fmt(Txt(txDailyQuotaCountdown), at, "").substr(0, 40), 0) == 0) {
            counted = true;
            wall += 600;  // the day moves on while the run waits
        }
    };
    const TMailingRun run = RunMailing(ctx, &status);
    EXPECT_TRUE(counted);
    EXPECT_EQ(host.waits, std::vector<std::string>{Fmt(Txt(txWaitQuota), at)});
    EXPECT_EQ(run.End, reCompleted) << run.Why;
    EXPECT_EQ(run.SentCount, 6);
    EXPECT_EQ(States(), std::vector<std::uint8_t>(6, rsSent)) << server.Received();
    for (const auto& [address, n] : throttler.Copies()) EXPECT_EQ(n, 1) << address;
}

// Waiting for the quota: a countdown until it allows more, then the rest.
TEST_F(PaceRunTest, TheRunWaitsForTheQuotaAndGoesOn) {
    AddContacts(3);
    settings.LimitRecipientsPerDay = 5;
    // An earlier run used the quota up; its first recipient leaves the day in one second.
    {
        TQuotaHistory earlier(QuotaHistoryPath(ctx.quotaFolder, "127.0.0.1", 25, ""),
                              [this] { return wall - kQuotaSpan + 1; });
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(earlier.Take(5));
    }
    FakeSmtpServer server;
    SmtpPort = server.Port();
    bool counted = false;
    host.onProcess = [&] {
        if (!counted && !host.statusLines.empty() &&
            host.statusLines.back().rfind(Fmt(Txt(txQuotaCountdown), 5, QuotaTimeText(wall + 1, wall), 1).substr(0, 30), 0) == 0) {
            counted = true;
            wall += 2;  // the day moves on while the run waits
        }
    };
    const TMailingRun run = RunMailing(ctx, &status);
    EXPECT_TRUE(counted);
    // The wait is said once, as it begins (the command line's line).
    EXPECT_EQ(host.waits, std::vector<std::string>{Fmt(Txt(txWaitQuota), QuotaTimeText(wall - 2 + 1, wall - 2))});
    EXPECT_EQ(run.End, reCompleted) << run.Why;
    EXPECT_EQ(run.SentCount, 3);
}

// Cancel ends the wait for the quota; the contacts stay waiting.
TEST_F(PaceRunTest, CancelEndsTheWaitForTheQuota) {
    AddContacts(8);
    settings.LimitRecipientsPerDay = 5;
    FakeSmtpServer server;
    SmtpPort = server.Port();
    const std::string countdown = Fmt(Txt(txQuotaCountdown), 5, "", 0).substr(0, 30);
    host.onProcess = [&] {
        if (!host.statusLines.empty() && host.statusLines.back().rfind(countdown, 0) == 0) NetSetCancel(1);
    };
    const TMailingRun run = RunMailing(ctx, &status);
    EXPECT_EQ(run.End, reCancelled);
    EXPECT_EQ(run.SentCount, 5);
    int waiting = 0;
    for (std::uint8_t s : States()) waiting += s == rsSelected;
    EXPECT_EQ(waiting, 3);
}

// The day's limit of messages holds like that of recipients: across runs
// and over every connection, each message counted at its start whatever
// recipients it carries; the contacts left wait, and the history keeps no
// recipients when only messages are limited.
TEST_F(PaceRunTest, TheMessageLimitOfTheDaySpansRunsAndConnections) {
    AddContacts(10);
    settings.GroupSize = 3;
    settings.LimitMessagesPerDay = 2;
    ctx.waitForQuota = false;
    const std::string path = QuotaHistoryPath(ctx.quotaFolder, "127.0.0.1", 25, "");
    for (int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        SelectAll();
        std::filesystem::remove(path);
        settings.Connections = static_cast<std::uint8_t>(connections);
        FakeSmtpServer server(true);
        SmtpPort = server.Port();
        server.Announce({"PIPELINING"});
        TMailingRun run = RunMailing(ctx, &status);
        EXPECT_EQ(run.End, reStopped);
        EXPECT_EQ(server.Messages().size(), 2u);
        EXPECT_EQ(run.SentCount, 6);
        EXPECT_EQ(run.QuotaUntil, wall + kQuotaSpan);
        EXPECT_EQ(run.Why, Fmt(Txt(txWhyMessageDayLimitUntil), 2, QuotaTimeText(wall + kQuotaSpan, wall)));
        TQuotaHistory history(path, [this] { return wall.load(); });
        EXPECT_EQ(history.Used(qcMessages), 2u);
        EXPECT_EQ(history.Used(), 0u);
        // The same day: nothing more.
        run = RunMailing(ctx, &status);
        EXPECT_EQ(run.SentCount, 0);
        EXPECT_EQ(server.Messages().size(), 2u);
        int waiting = 0;
        for (std::uint8_t s : States()) waiting += s == rsSelected;
        EXPECT_EQ(waiting, 4);
    }
    // Both limits: the second message is cut to the recipients left, and
    // the recipients' limit is the one said.
    SelectAll();
    std::filesystem::remove(path);
    settings.Connections = 1;
    settings.LimitRecipientsPerDay = 4;
    FakeSmtpServer server(true);
    SmtpPort = server.Port();
    const TMailingRun run = RunMailing(ctx, &status);
    EXPECT_EQ(run.SentCount, 4);  // a group of 3, then one cut to the limit
    EXPECT_EQ(server.Messages().size(), 2u);
    EXPECT_EQ(run.Why, Fmt(Txt(txWhyDayLimitUntil), 4, QuotaTimeText(wall + kQuotaSpan, wall)));
}
