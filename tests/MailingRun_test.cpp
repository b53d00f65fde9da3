// The mailing run against a scripted SMTP server: grouping, refusals, Test
// Mode, failures and the send report.
#include "mailing/MailingRun.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/SendReport.h"
#include "net/SmtpClient.h"
#include "render/PlainText.h"
#include "support/FakeSmtpServer.h"
#include "support/LyingSmtpServer.h"
#include "net/SmtpTransactions.h"
#include "support/NetTestSupport.h"
#include "support/WaitsReported.h"
#include "support/PostfixServer.h"
#include "support/SecureSmtpServer.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"

using namespace zarvo;
using zarvo::test::FakeSmtpServer;
using zarvo::test::WaitsReported;
using zarvo::test::TempDir;

namespace {

struct Box {
    int style;
    std::string caption, text;
};

// Records what the run shows; every box is answered OK.
class RecordingHost : public TMailingHost {
public:
    void SetProgressCaption(std::string_view t) override { caption = t; }
    void SetProgressStatus(std::string_view t) override {
        statusLines.emplace_back(t);
        if (onStatus) onStatus(statusLines.back());
    }
    void SetProgressContact(std::string_view t) override { contact = t; }
    void SetProgressCount(std::string_view t) override { count = t; }
    void SetProgressBar(std::int32_t p, std::int32_t t) override {
        barPos = p;
        barTotal = t;
    }
    int MessageBox(int style, std::string_view cap, std::string_view text) override {
        boxes.push_back({style, std::string(cap), std::string(text)});
        return kIdOk;
    }
    void ProcessMessages() override {
        if (onProcess) onProcess();
    }

    std::string caption, contact, count;
    std::vector<std::string> statusLines;
    std::int32_t barPos = -1, barTotal = -1;
    std::vector<Box> boxes;
    std::function<void()> onProcess;
    std::function<void(const std::string&)> onStatus;
};

// The RCPT addresses of each message that went to DATA, from the command log,
// less those the server refused.
std::vector<std::vector<std::string>> Envelopes(const std::vector<std::string>& commands,
                                                const std::set<std::string>& refused = {}) {
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> rcpts;
    for (const std::string& c : commands) {
        if (c.rfind("MAIL FROM:", 0) == 0) rcpts.clear();
        if (c.rfind("RCPT TO:<", 0) == 0) {
            std::string a = c.substr(9, c.find('>') - 9);
            if (!refused.count(a)) rcpts.push_back(a);
        }
        if (c == "DATA\r\n" || (c.rfind("BDAT ", 0) == 0 && c.find(" LAST") != std::string::npos)) out.push_back(rcpts);
    }
    return out;
}

std::string HeaderField(const std::string& message, const std::string& name) {
    std::size_t at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos) return message.rfind(name + ": ", 0) == 0 ? message.substr(name.size() + 2, message.find("\r\n") - name.size() - 2) : "";
    at += name.size() + 4;
    return message.substr(at, message.find("\r\n", at) - at);
}

using Action = FakeSmtpServer::Action;

// What a concurrent scripted server took, connection by connection: the
// envelope of every message whose end it answered 250. A script may answer a
// line otherwise (or hold it); it gets the connection, the verb and how many
// times that connection has seen the verb.
class Ledger {
public:
    using Script = std::function<std::optional<Action>(int connection, const std::string& verb, int nth,
                                                       const std::string& line)>;
    explicit Ledger(FakeSmtpServer& server, Script script = {}) : script_(std::move(script)) {
        server.SetHandler([this](const std::string& line) { return Answer(line); });
    }
    // Before the run: a script that asks the ledger itself.
    void SetScript(Script script) { script_ = std::move(script); }
    // How many times any connection has seen the line.
    int Seen(const std::string& line) {
        std::lock_guard<std::mutex> lock(lock_);
        return lines_[line];
    }
    // Copies the server took for each address.
    std::map<std::string, int> Copies() {
        std::lock_guard<std::mutex> lock(lock_);
        std::map<std::string, int> copies;
        for (const auto& [conn, envelope] : delivered_)
            for (const std::string& a : envelope) ++copies[a];
        return copies;
    }
    std::set<int> DeliveringConnections() {
        std::lock_guard<std::mutex> lock(lock_);
        std::set<int> conns;
        for (const auto& d : delivered_) conns.insert(d.first);
        return conns;
    }
    int Held() {
        std::lock_guard<std::mutex> lock(lock_);
        return held_;
    }

private:
    Action Answer(const std::string& line) {
        const int conn = FakeSmtpServer::ServedConnection();
        const std::string verb = zarvo::test::CommandVerb(line);
        int nth;
        {
            std::lock_guard<std::mutex> lock(lock_);
            ++lines_[line];
            nth = ++verbs_[{conn, verb}];
        }
        std::optional<Action> scripted = script_ ? script_(conn, verb, nth, line) : std::nullopt;
        Action action = scripted ? *scripted : FakeSmtpServer::StandardReply(line);
        const bool ok = action.reply.rfind("250", 0) == 0;
        std::lock_guard<std::mutex> lock(lock_);
        if (verb == "MAIL" || verb == "RSET") open_[conn].clear();
        if (verb == "RCPT" && ok) open_[conn].push_back(line.substr(9, line.find('>') - 9));
        if (verb == "." && ok) delivered_.emplace_back(conn, open_[conn]);
        if (action.silent) ++held_;
        return action;
    }

    Script script_;
    std::mutex lock_;
    std::map<std::string, int> lines_;
    std::map<std::pair<int, std::string>, int> verbs_;
    std::map<int, std::vector<std::string>> open_;
    std::vector<std::pair<int, std::vector<std::string>>> delivered_;
    int held_ = 0;
};

// Holds server threads until `count` have arrived or the test opens it. The
// guard only keeps a broken run from hanging the suite.
class Meeting {
public:
    explicit Meeting(int count) : count_(count) {}
    void Arrive() {
        std::unique_lock<std::mutex> lock(lock_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= count_; });
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= count_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(lock_);
        arrived_ = count_;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_, arrived_ = 0;
};

class MailingRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        zarvo::test::PrepareMailing(server.Port(), &settings, release.get());
        ctx = zarvo::test::MailingContextOf(release.get(), &settings, &dir, &host, tmp.File("spring.zpr"));
        status.callback = MailingStatusHandler;
        // No test waits for a retry unless it says so.
        settings.RetryWaitMs = 0;
    }
    void TearDown() override {
        NetSetCancel(0);
        SmtpSetHostNameSource(nullptr);
    }

    // n contacts, all waiting; contact i is c<i>@example.org.
    void AddContacts(int n, std::uint8_t state = rsSelected) {
        for (int i = 0; i < n; ++i) {
            TMediaContact* c = NewMediaContact();
            int k = dir.Count();
            c->Id = 1000 + k;
            c->State = state;
            std::snprintf(c->Name, sizeof c->Name, "Outlet %d", k);
            std::snprintf(c->EMail, sizeof c->EMail, "c%d@example.org", k);
            dir.Add(c);
        }
    }
    void SelectAll() {
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        host.boxes.clear();
    }
    // Every contact handled at most once in the run's outcomes.
    bool OutcomesOnce() const {
        std::set<std::int32_t> seen;
        for (const TContactOutcome& o : result.Outcomes)
            if (!seen.insert(o.index).second) return false;
        return true;
    }
    std::vector<std::uint8_t> States() const {
        std::vector<std::uint8_t> s;
        for (int i = 0; i < dir.Count(); ++i) s.push_back(dir.Items(i)->State);
        return s;
    }
    // The summary of a run that ended as `end` says.
    static std::string Summary(int reached, int refused, int deferred = 0, int notTried = 0,
                               std::string end = Txt(txRunCompleted)) {
        return end + "\n\n" + Fmt(Txt(txRunCounts), reached, refused, deferred, notTried);
    }
    // A summary that adds the contacts whose messages went unconfirmed.
    static std::string Unconfirmed(std::string summary, int n) {
        return summary + "\n\n" + Fmt(Txt(txRunUnconfirmed), n);
    }
    const TContactOutcome* OutcomeOf(std::int32_t index) const {
        for (const TContactOutcome& o : result.Outcomes)
            if (o.index == index) return &o;
        return nullptr;
    }
    // A server of its own for one case of a table, announcing ext, and the
    // contacts waiting again.
    std::unique_ptr<FakeSmtpServer> Fresh(const std::vector<std::string>& ext = {}, bool concurrent = false) {
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        auto fresh = std::make_unique<FakeSmtpServer>(concurrent);
        SmtpPort = fresh->Port();
        fresh->Announce(ext);
        return fresh;
    }
    std::size_t Count(const std::string& command) const {
        auto c = server.Commands();
        return static_cast<std::size_t>(std::count(c.begin(), c.end(), command));
    }
    // A secure server that wants the settings' user with this password, and
    // the settings' security set.
    zarvo::test::SecureServerOptions Login(zarvo::test::SecureServerOptions o, const char* password,
                                           std::uint16_t security) {
        o.user = settings.SmtpUser;
        o.password = password;
        settings.Security = security;
        return o;
    }

    FakeSmtpServer server;
    TempDir tmp;
    zarvo::test::Record release = zarvo::test::NewRecord();
    TSettings settings;
    TMediaDirectory dir;
    RecordingHost host;
    TMailingContext ctx;
    TNetStatus status;
    TMailingRun result;  // what the last RunMailing returned
};

}  // namespace

TEST_F(MailingRunTest, GroupsOfTenGoToTheSender) {
    AddContacts(25);
    settings.GroupSize = 10;
    result = RunMailing(ctx, &status);
    auto env = Envelopes(server.Commands());
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[0].size(), 10u);
    EXPECT_EQ(env[1].size(), 10u);
    EXPECT_EQ(env[2].size(), 5u);
    EXPECT_EQ(env[0][0], "c0@example.org");
    EXPECT_EQ(env[2][4], "c24@example.org");
    for (const std::string& m : server.Messages()) EXPECT_EQ(HeaderField(m, "To"), "Ann Sender <ann@example.com>");
    EXPECT_EQ(States(), std::vector<std::uint8_t>(25, rsSent));
    const TMailingRun& run = result;
    EXPECT_EQ(run.SentCount, 25);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(run.SentList[static_cast<std::size_t>(i)], i);
    ASSERT_FALSE(host.boxes.empty());
    EXPECT_EQ(host.boxes.back().text, Summary(25, 0));
    EXPECT_EQ(host.boxes.back().caption, Txt(txAltCaption));
    EXPECT_EQ(host.barPos, 25);
    EXPECT_EQ(host.barTotal, 25);
    EXPECT_EQ(server.Commands().back(), "QUIT\r\n");
}

// Each message is made for its contact, also when the messages go pipelined
// or in chunks, one after another without waiting.
TEST_F(MailingRunTest, GroupSizeOneAddressesEachContact) {
    AddContacts(4);
    std::strcpy(release->Subject, "Our news for {outlet}");
    for (const std::vector<std::string>& ext : {std::vector<std::string>{}, std::vector<std::string>{"PIPELINING"},
                                                std::vector<std::string>{"PIPELINING", "CHUNKING"}}) {
        SCOPED_TRACE(ext.size());
        auto fresh = Fresh(ext);
        result = RunMailing(ctx, &status);
        auto msgs = fresh->Messages();
        ASSERT_EQ(msgs.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            const std::string& m = msgs[static_cast<std::size_t>(i)];
            EXPECT_EQ(HeaderField(m, "To"), "Outlet " + std::to_string(i) + " <c" + std::to_string(i) + "@example.org>");
            EXPECT_EQ(HeaderField(m, "Subject"), "Our news for Outlet " + std::to_string(i));
        }
        EXPECT_EQ(HeaderField(msgs[0], "From"), "Ann Sender <ann@example.com>");
        EXPECT_EQ(States(), std::vector<std::uint8_t>(4, rsSent));
    }
}

// Each contact reached keeps the Message-ID of the message that carried it,
// the returns check's way back from a bounce or reply to the contact: one ID
// for a group, a new one when a lost message's contacts go again.
TEST_F(MailingRunTest, EachContactReachedKeepsTheMessageIdOfItsMessage) {
    AddContacts(5);
    settings.GroupSize = 2;
    struct Case { std::vector<std::string> ext; int dropAt; } cases[] = {
        {{}, 2},  // the second message is lost with its connection
        {{"PIPELINING", "CHUNKING"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext.size());
        auto fresh = Fresh(c.ext);
        auto ends = std::make_shared<int>(0);
        const int dropAt = c.dropAt;
        fresh->SetHandler([ends, dropAt](const std::string& l) {
            if (l == "RCPT TO:<c1@example.org>\r\n") return Action{"550 no such user\r\n"};
            const bool end = l == ".\r\n" || (l.rfind("BDAT ", 0) == 0 && l.find(" LAST") != std::string::npos);
            if (end && ++*ends == dropAt) return Action{"", false, false, true};
            return FakeSmtpServer::StandardReply(l);
        });
        result = RunMailing(ctx, &status);
        const auto env = Envelopes(fresh->Commands(), {"c1@example.org"});
        const auto msgs = fresh->Messages();
        ASSERT_EQ(env.size(), msgs.size());
        ASSERT_GE(msgs.size(), 2u);
        // The lost one went whole: unconfirmed, never sent again.
        if (dropAt) ASSERT_EQ(msgs.size(), 2u);
        // The message each address went in last, as the server took it.
        std::map<std::string, std::string> idOf;
        for (std::size_t m = 0; m < msgs.size(); ++m)
            for (const std::string& a : env[m]) idOf[a] = HeaderField(msgs[m], "Message-ID");
        EXPECT_NE(HeaderField(msgs[0], "Message-ID"), HeaderField(msgs[1], "Message-ID"));
        ASSERT_EQ(result.Outcomes.size(), 5u);
        for (const TContactOutcome& o : result.Outcomes) {
            const std::string address = dir.Items(o.index)->EMail;
            // Unconfirmed: the message may have arrived, and keeps its Message-ID.
            if (o.result == crUnconfirmed) {
                EXPECT_TRUE(dropAt);
                EXPECT_EQ(o.messageId, idOf[address]) << address;
                continue;
            }
            if (o.result != crReached) {
                EXPECT_EQ(address, "c1@example.org");
                EXPECT_EQ(o.messageId, "");
                continue;
            }
            EXPECT_EQ(o.messageId.front(), '<') << address;
            EXPECT_EQ(o.messageId, idOf[address]) << address;
        }
    }
}

TEST_F(MailingRunTest, RefusedRecipientsDoNotCountTowardsAGroup) {
    AddContacts(25);
    settings.GroupSize = 10;
    server.SetHandler([](const std::string& line) {
        if (line == "RCPT TO:<c2@example.org>\r\n") return FakeSmtpServer::Action{"550 no such user\r\n"};
        return FakeSmtpServer::StandardReply(line);
    });
    result = RunMailing(ctx, &status);
    auto env = Envelopes(server.Commands(), {"c2@example.org"});
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[0], (std::vector<std::string>{"c0@example.org", "c1@example.org", "c3@example.org", "c4@example.org",
                                                "c5@example.org", "c6@example.org", "c7@example.org", "c8@example.org",
                                                "c9@example.org", "c10@example.org"}));
    EXPECT_EQ(dir.Items(2)->State, rsRefused);
    EXPECT_EQ(host.boxes.back().text, Summary(24, 1));
    EXPECT_EQ(result.RefusedList, std::vector<std::int32_t>{2});
}

TEST_F(MailingRunTest, LastContactRefusedAfterAGroupWasSent) {
    AddContacts(3);
    settings.GroupSize = 2;
    server.SetHandler([](const std::string& line) {
        if (line == "RCPT TO:<c2@example.org>\r\n") return FakeSmtpServer::Action{"553 mailbox name not allowed\r\n"};
        return FakeSmtpServer::StandardReply(line);
    });
    result = RunMailing(ctx, &status);
    EXPECT_EQ(Envelopes(server.Commands()).size(), 1u);
    EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsSent, rsRefused}));
    EXPECT_EQ(host.boxes.back().text, Summary(2, 1));
}

TEST_F(MailingRunTest, TestModeStopsAfterTenAccepted) {
    AddContacts(30);
    settings.TestMode = 1;
    std::strcpy(settings.TestAddress, "test@example.net");
    // Test Mode keeps to one connection whatever the settings ask, so that
    // its limit holds as it does for one; pipelined, no more is in flight
    // than may still be accepted.
    struct Case {
        int group;
        std::size_t messages;
        std::string to;
        int connections;
        std::vector<std::string> ext;
    } cases[] = {
        {50, 1, "Ann Sender <ann@example.com>", 1, {}},
        {1, 10, "<test@example.net>", 1, {}},  // the contact's name is not the test address's
        {1, 10, "<test@example.net>", 4, {}},
        {50, 1, "Ann Sender <ann@example.com>", 1, {"PIPELINING"}},
        {1, 10, "<test@example.net>", 4, {"PIPELINING", "CHUNKING"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.connections << " connections, " << c.ext.size() << " extensions");
        auto fresh = Fresh(c.ext, true);
        settings.GroupSize = c.group;
        settings.Connections = static_cast<std::uint8_t>(c.connections);
        result = RunMailing(ctx, &status);
        auto env = Envelopes(fresh->Commands());
        ASSERT_EQ(env.size(), c.messages) << c.group;
        std::size_t rcpts = 0;
        for (const auto& e : env)
            for (const std::string& a : e) {
                EXPECT_EQ(a, "test@example.net");
                ++rcpts;
            }
        EXPECT_EQ(rcpts, 10u);
        for (const std::string& m : fresh->Messages()) EXPECT_EQ(HeaderField(m, "To"), c.to);
        EXPECT_EQ(fresh->Connections(), 1);
        // Only the test address was mailed: every contact keeps its state.
        EXPECT_EQ(States(), std::vector<std::uint8_t>(30, rsSelected));
        EXPECT_EQ(host.boxes.back().text, Txt(txRunCompleted) + std::string("\n\n") +
                                              Fmt(Txt(txTestRunNote), "test@example.net") + "\n\n" +
                                              Fmt(Txt(txTestRunCounts), 10, 0, 0, 10, 20));
    }
}

// Test Mode mails the test address only: when the server refuses it, or
// defers it, no contact's mark changes; every contact still waits.
TEST_F(MailingRunTest, TestModeRefusedOrDeferredLeavesEveryContactWaiting) {
    AddContacts(3);
    settings.TestMode = 1;
    settings.Retries = 0;
    std::strcpy(settings.TestAddress, "test@example.org");
    for (const char* answer : {"550 5.1.1 no such user\r\n", "451 4.3.0 try later\r\n"}) {
        SCOPED_TRACE(answer);
        auto fresh = Fresh();
        const std::string reply = answer;
        fresh->SetHandler([reply](const std::string& l) {
            if (l == "RCPT TO:<test@example.org>\r\n") return FakeSmtpServer::Action{reply};
            return FakeSmtpServer::StandardReply(l);
        });
        result = RunMailing(ctx, &status);
        EXPECT_EQ(States(), std::vector<std::uint8_t>(3, rsSelected));
        EXPECT_TRUE(fresh->Messages().empty());
        EXPECT_EQ(result.SentCount, 0);
        // The summary never claims that the messages went.
        ASSERT_FALSE(host.boxes.empty());
        EXPECT_NE(host.boxes.back().text.find(Fmt(Txt(txTestRunNothingSent), "test@example.org")), std::string::npos)
            << host.boxes.back().text;
    }
    // No connection at all: the same, and every contact counted as not sent in this test.
    zarvo::test::ClosedPort closed;
    SmtpPort = closed.Port();
    host.boxes.clear();
    result = RunMailing(ctx, &status);
    EXPECT_EQ(States(), std::vector<std::uint8_t>(3, rsSelected));
    ASSERT_FALSE(host.boxes.empty());
    const std::string summary = host.boxes.back().text;
    EXPECT_NE(summary.find(Fmt(Txt(txTestRunNothingSent), "test@example.org")), std::string::npos) << summary;
    EXPECT_EQ(summary.find(Fmt(Txt(txTestRunNote), "test@example.org")), std::string::npos) << summary;
    EXPECT_NE(summary.find(Fmt(Txt(txTestRunCounts), 0, 0, 0, 10, 3)), std::string::npos) << summary;
}

TEST_F(MailingRunTest, TestModeWithAnInvalidTestAddressUsesTheSender) {
    AddContacts(2);
    settings.TestMode = 1;
    std::strcpy(settings.TestAddress, "not an address");
    result = RunMailing(ctx, &status);
    for (const auto& e : Envelopes(server.Commands())) EXPECT_EQ(e, std::vector<std::string>{"ann@example.com"});
    for (const std::string& m : server.Messages()) EXPECT_EQ(HeaderField(m, "To"), "Ann Sender <ann@example.com>");
}

TEST_F(MailingRunTest, EmptySubjectGetsTheDefault) {
    AddContacts(1);
    release->Subject[0] = '\0';
    result = RunMailing(ctx, &status);
    ASSERT_EQ(server.Messages().size(), 1u);
    EXPECT_EQ(HeaderField(server.Messages()[0], "Subject"), Txt(txDefaultSubject));
}

// An unexpected reply to a RCPT, or to DATA (250 takes no message), stops
// the run. Pipelined, DATA had gone with the RCPTs: the others of the group
// got the message, and only they are marked.
TEST_F(MailingRunTest, AnUnexpectedReplyStopsTheRunAndSaysWhy) {
    AddContacts(12);
    settings.GroupSize = 10;
    // A 250 to DATA cannot be its answer: the replies no longer match the
    // commands, and each connection (the first and its three reconnections)
    // is closed at once, without QUIT.
    struct Case { std::string line, reply; std::vector<std::string> ext; int reached; bool mismatch = false; } cases[] = {
        {"RCPT TO:<c6@example.org>\r\n", "299 what?", {}, 0},
        {"DATA\r\n", "250 what?", {}, 0, true},
        {"RCPT TO:<c6@example.org>\r\n", "299 what?", {"PIPELINING"}, 9},
        {"DATA\r\n", "250 what?", {"PIPELINING"}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + c.reply);
        auto fresh = Fresh(c.ext);
        fresh->SetHandler([c](const std::string& line) {
            if (line == c.line) return FakeSmtpServer::Action{c.reply + "\r\n"};
            return FakeSmtpServer::StandardReply(line);
        });
        result = RunMailing(ctx, &status);
        EXPECT_EQ(fresh->Messages().size(), c.reached ? 1u : 0u);
        std::vector<std::uint8_t> want(12, rsSelected);
        for (int i = 0; i < 10 && c.reached; ++i) want[static_cast<std::size_t>(i)] = i == 6 ? rsSelected : rsSent;
        EXPECT_EQ(States(), want);
        const std::string why = c.mismatch ? Fmt(Txt(txWhyProtocolError), c.reply) : Fmt(Txt(txWhyServerReply), c.reply);
        EXPECT_EQ(host.boxes.back().text, Summary(c.reached, 0, 0, 12 - c.reached, Fmt(Txt(txRunStopped), why)));
        EXPECT_EQ(host.boxes.back().style, kMbWarning);
        EXPECT_EQ(fresh->Commands().back(), c.mismatch ? "DATA\r\n" : "QUIT\r\n");
        if (c.mismatch) EXPECT_EQ(fresh->Connections(), 1 + settings.Reconnects);
        EXPECT_EQ(fresh->Messages().size(), c.reached ? 1u : 0u);
    }
}

TEST_F(MailingRunTest, UnresolvableServerIsNamedAndTheReportHasZeros) {
    AddContacts(3);
    // A label over 63 characters cannot be asked for, so no query leaves the machine.
    std::string name = std::string(70, 'q') + ".invalid";
    std::strcpy(settings.SmtpServer, name.c_str());
    result = RunMailing(ctx, &status);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].style, kMbWarning);
    EXPECT_EQ(host.boxes[0].caption, Txt(txAltCaption));
    EXPECT_EQ(host.boxes[0].text, Summary(0, 0, 0, 3, Fmt(Txt(txRunStopped), Fmt(Txt(txServerUnreachable), name, 25, Txt(txConnectNameNotFound), Txt(txConnectNameNotFoundHint)))));
    EXPECT_TRUE(zarvo::test::FileExists(ReportPath(ctx.projectFileName)));
    EXPECT_EQ(server.Connections(), 0);
}

// A project saved under the report's own extension: a run that sends nothing
// still writes its report, beside the project, never over it.
TEST_F(MailingRunTest, AProjectNamedLikeItsReportKeepsItsFile) {
    AddContacts(1);
    server.SetGreeting({"554 go away\r\n"});
    ctx.projectFileName = tmp.File("spring.txt");
    zarvo::test::WriteFileBytes(ctx.projectFileName, "the project's own bytes");
    result = RunMailing(ctx, &status);
    EXPECT_EQ(zarvo::test::ReadFileBytes(tmp.File("spring.txt")), "the project's own bytes");
    EXPECT_EQ(ReportPath(ctx.projectFileName), tmp.File("spring.txt.txt"));
    std::string report = zarvo::test::ReadFileBytes(tmp.File("spring.txt.txt"));
    EXPECT_NE(report.find(Fmt(Txt(txRunStopped), Txt(txSessionRefused))), std::string::npos) << report;
}

TEST_F(MailingRunTest, GreetingRefusedIsTheSecondNotice) {
    AddContacts(1);
    server.SetGreeting({"554 go away\r\n"});
    result = RunMailing(ctx, &status);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, Summary(0, 0, 0, 1, Fmt(Txt(txRunStopped), Txt(txSessionRefused))));
}

TEST_F(MailingRunTest, CancelWhileTheServerIsSilentKeepsEarlierGroups) {
    AddContacts(5);
    settings.GroupSize = 2;
    // The user cancels once the reply to c2 has come and the server has gone
    // quiet at c3. The replies owed are awaited within their time limits,
    // and the connection then closes without QUIT (replies are still owed).
    // One reply at a time or pipelined with DATA, c3's message never went:
    // its contacts wait. In chunks, c3's message and the next went whole
    // with their envelopes: their contacts may have them (unconfirmed).
    settings.CommandLimitMs = settings.DataStartLimitMs = settings.DataEndLimitMs = 200;
    static std::atomic<bool> quiet, answered, cancelled;
    for (const std::vector<std::string>& ext : {std::vector<std::string>{}, std::vector<std::string>{"PIPELINING"},
                                                std::vector<std::string>{"PIPELINING", "CHUNKING"}}) {
        SCOPED_TRACE(ext.size());
        auto fresh = Fresh(ext);
        quiet = answered = cancelled = false;
        fresh->SetHandler([](const std::string& line) {
            if (line == "RCPT TO:<c2@example.org>\r\n") return FakeSmtpServer::Action{"250 2.1.5 c2 ok\r\n"};
            if (line == "RCPT TO:<c3@example.org>\r\n") {
                quiet = true;
                return FakeSmtpServer::Action{"", false, true};
            }
            return FakeSmtpServer::StandardReply(line);
        });
        host.onStatus = [](const std::string& l) { answered = answered || l.find("c2 ok") != std::string::npos; };
        NetIdleProc = [] {
            if (!cancelled && quiet && answered) {
                cancelled = true;
                NetSetCancel(1);
            }
            return false;
        };
        host.onProcess = [] {};
        zarvo::test::QuitBound bound(zarvo::test::kShortQuitBoundMs);
        result = RunMailing(ctx, &status);
        NetIdleProc = NetDefaultIdleProc;
        host.onStatus = nullptr;
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(result.End, reCancelled);
        const bool chunked = ext.size() == 2;
        const std::uint8_t rest = chunked ? rsUnconfirmed : rsSelected;
        EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsSent, rest, rest, rest}));
        EXPECT_EQ(host.boxes.back().text, chunked ? Unconfirmed(Summary(2, 0, 0, 0, Txt(txRunCancelled)), 3)
                                                  : Summary(2, 0, 0, 3, Txt(txRunCancelled)));
    }
}

TEST_F(MailingRunTest, StatusLinesShowTheConversation) {
    AddContacts(1);
    result = RunMailing(ctx, &status);
    auto has = [&](const std::string& prefix) {
        for (const std::string& l : host.statusLines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(has(Fmt(Txt(txNetConnected), "127.0.0.1", server.Port())));
    EXPECT_TRUE(has(Fmt("%s: %s", Txt(txNetCommandPrefix), "EHLO client.example.test")));
    EXPECT_TRUE(has(Fmt("%s: %s", Txt(txNetReplyPrefix), "250")));
    EXPECT_TRUE(has(Txt(txNetSessionReady)));
    EXPECT_TRUE(has(Txt(txNetAwaitGreeting)));
}

// Sending as today's providers take mail, from the settings alone: a real
// server that requires STARTTLS or TLS from the start and a login.
TEST_F(MailingRunTest, SecureSendingFromTheSettingsAlone) {
    AddContacts(3);
    std::strcpy(release->ReleaseText, "Caf\xC3\xA9 au lait = 100% \xE2\x80\x93 line one.\n.a dot\nend ");
    settings.GroupSize = 2;
    settings.MailKind = mkPlain;
    std::strcpy(settings.SmtpServer, "localhost");
    std::strcpy(settings.SmtpUser, "ann@example.com");
    settings.UseAuth = 1;
    int asked = 0;
    ctx.password = [&asked](std::string* p) {
        ++asked;
        *p = "correct horse";
        return true;
    };
    struct Case { const char* mode; std::uint16_t security; } cases[] = {{"starttls", ssStartTls}, {"tls", ssTls}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        zarvo::test::SecureServerOptions o;
        o.mode = c.mode;
        zarvo::test::SecureSmtpServer real(Login(o, "correct horse", c.security));
        ASSERT_NE(real.Port(), 0);
        settings.ServerPort = real.Port();
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        host.boxes.clear();
        host.statusLines.clear();
        asked = 0;
        result = RunMailing(ctx, &status);
        EXPECT_TRUE(real.Stop());
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(States(), std::vector<std::uint8_t>(3, rsSent));
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].text, Summary(3, 0));
        ASSERT_EQ(real.MessageCount(), 2);
        for (int m = 0; m < 2; ++m) {
            auto info = real.Info(m);
            EXPECT_EQ(zarvo::test::InfoField(info, "Subject"), "Our news");
            EXPECT_EQ(zarvo::test::InfoField(info, "From"), "Ann Sender <ann@example.com>");
            // Lines go out with CR LF; the end marker's line end closes the last.
            std::string want;
            for (char ch : RenderPlainMail(*release, "ann@example.com"))
                want += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
            EXPECT_EQ(real.Body(m), want + "\r\n");
        }
        EXPECT_EQ(zarvo::test::InfoField(real.Info(1), "rcpt_to"), "c2@example.org");
        bool loggedIn = false;
        for (const std::string& l : host.statusLines) {
            EXPECT_EQ(l.find("horse"), std::string::npos) << l;
            loggedIn |= l == Fmt("%s: %s", Txt(txNetCommandPrefix), "AUTH xxxx");
        }
        EXPECT_TRUE(loggedIn);
    }
}

TEST_F(MailingRunTest, SecureSessionFailuresSayWhatFailed) {
    AddContacts(2);
    std::strcpy(settings.SmtpServer, "localhost");
    std::strcpy(settings.SmtpUser, "ann@example.com");
    settings.UseAuth = 1;
    ctx.password = [](std::string* p) {
        *p = "not the password";
        return true;
    };
    struct Case {
        const char* what;
        std::string mode;
        std::vector<std::string> certNames;
        std::uint16_t security;
        std::string text;
    } cases[] = {
        {"wrong password", "starttls", {"localhost"}, ssStartTls,
         Fmt(Txt(txLoginRefusedDetail), "localhost", "PLAIN", "LOGIN PLAIN", "535 5.7.8 Authentication credentials invalid\r\n")},
        {"certificate for another name", "tls", {"mx.other.example"}, ssTls,
         Fmt(Txt(txSecureFailed), "localhost", Txt(txTlsWrongName))},
        {"STARTTLS not offered", "plain", {"localhost"}, ssStartTls, Fmt(Txt(txNoStartTls), "localhost")},
        {"a login without encryption", "plain", {"localhost"}, ssNone, Fmt(Txt(txCleartextLogin), "localhost")},
        // A choice of a later version, kept in the settings as stored, asks for STARTTLS.
        {"a security this version does not know", "plain", {"localhost"}, 7, Fmt(Txt(txNoStartTls), "localhost")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zarvo::test::SecureServerOptions o;
        o.mode = c.mode;
        o.certNames = c.certNames;
        zarvo::test::SecureSmtpServer real(Login(o, "the password", c.security));
        ASSERT_NE(real.Port(), 0);
        settings.ServerPort = real.Port();
        host.boxes.clear();
        result = RunMailing(ctx, &status);
        EXPECT_TRUE(real.Stop());
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].style, kMbWarning);
        EXPECT_EQ(host.boxes[0].text, Summary(0, 0, 0, 2, Fmt(Txt(txRunStopped), c.text)));
        EXPECT_EQ(States(), std::vector<std::uint8_t>(2, rsSelected));
        EXPECT_EQ(real.MessageCount(), 0);
    }
}

// Any 5xx to RCPT refuses that contact with the server's words; the run goes on.
TEST_F(MailingRunTest, EveryPermanentRefusalIsTheContactsAndTheRunGoesOn) {
    AddContacts(5);
    settings.GroupSize = 2;
    for (const char* reply : {"554 5.7.1 <c1@example.org>: Recipient address rejected: Access denied",
                              "521 5.3.2 does not accept mail", "550 5.1.1 no such user"}) {
        SCOPED_TRACE(reply);
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        host.boxes.clear();
        std::string line = std::string(reply) + "\r\n";
        server.SetHandler([line](const std::string& l) {
            if (l == "RCPT TO:<c1@example.org>\r\n") return FakeSmtpServer::Action{line};
            return FakeSmtpServer::StandardReply(l);
        });
        result = RunMailing(ctx, &status);
        EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsRefused, rsSent, rsSent, rsSent}));
        ASSERT_NE(OutcomeOf(1), nullptr);
        EXPECT_EQ(OutcomeOf(1)->result, crRefused);
        EXPECT_EQ(OutcomeOf(1)->reply, reply);
        EXPECT_EQ(host.boxes.back().text, Summary(4, 1));
    }
}

// 4xx to RCPT defers: the contact waits, is tried again after the others, and
// what is still deferred at the end stays waiting.
TEST_F(MailingRunTest, DeferredContactsAreRetriedAndWhatStaysDeferredWaits) {
    AddContacts(5);
    settings.GroupSize = 2;
    settings.Retries = 3;
    auto tries = std::make_shared<std::map<std::string, int>>();
    server.SetHandler([tries](const std::string& l) {
        int n = ++(*tries)[l];
        if (l == "RCPT TO:<c1@example.org>\r\n" && n == 1) return FakeSmtpServer::Action{"450 4.2.0 greylisted\r\n"};
        if (l == "RCPT TO:<c3@example.org>\r\n" && n <= 2) return FakeSmtpServer::Action{"451 4.3.0 try later\r\n"};
        if (l == "RCPT TO:<c4@example.org>\r\n") return FakeSmtpServer::Action{"450 4.2.1 mailbox busy\r\n"};
        return FakeSmtpServer::StandardReply(l);
    });
    result = RunMailing(ctx, &status);
    EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsSent, rsSent, rsSent, rsSelected}));
    EXPECT_EQ(Count("RCPT TO:<c1@example.org>\r\n"), 2u);
    EXPECT_EQ(Count("RCPT TO:<c3@example.org>\r\n"), 3u);
    EXPECT_EQ(Count("RCPT TO:<c4@example.org>\r\n"), 4u);  // the first try and three retries
    EXPECT_EQ(result.DeferredList, std::vector<std::int32_t>{4});
    EXPECT_EQ(OutcomeOf(4)->reply, "450 4.2.1 mailbox busy");
    EXPECT_EQ(OutcomeOf(1)->result, crReached);
    EXPECT_EQ(host.boxes.back().text, Summary(4, 0, 1, 0));
    // The first message went to c0 and c2: the deferred c1 came after the others.
    auto env = Envelopes(server.Commands(), {"c1@example.org", "c3@example.org", "c4@example.org"});
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(env[0], (std::vector<std::string>{"c0@example.org", "c2@example.org"}));
}

// A retry waits with a countdown, and Cancel ends the wait at once.
TEST_F(MailingRunTest, CancelDuringTheRetryCountdownEndsTheWaitAtOnce) {
    AddContacts(3);
    settings.RetryWaitMs = 3600000;
    server.SetHandler([](const std::string& l) {
        if (l == "RCPT TO:<c1@example.org>\r\n") return FakeSmtpServer::Action{"450 later\r\n"};
        return FakeSmtpServer::StandardReply(l);
    });
    std::string countdown;
    host.onStatus = [&](const std::string& line) {
        if (line.find(Fmt(Txt(txRetryCountdown), 3600, 1)) == 0) {
            countdown = line;
            NetSetCancel(1);
        }
    };
    result = RunMailing(ctx, &status);
    EXPECT_FALSE(countdown.empty());
    EXPECT_EQ(result.End, reCancelled);
    EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsSelected, rsSent}));
    EXPECT_EQ(host.boxes.back().text, Summary(2, 0, 1, 0, Txt(txRunCancelled)));
}

// Each retry waits twice as long as the one before: the second countdown
// starts at two seconds where the first started at one.
TEST_F(MailingRunTest, RetryWaitsDouble) {
    AddContacts(2);
    settings.RetryWaitMs = 1000;
    settings.Retries = 3;
    server.SetHandler([](const std::string& l) {
        if (l == "RCPT TO:<c1@example.org>\r\n") return FakeSmtpServer::Action{"450 later\r\n"};
        return FakeSmtpServer::StandardReply(l);
    });
    std::vector<std::string> firsts;  // the first countdown line of each retry
    host.onStatus = [&](const std::string& line) {
        for (int retry = 1; retry <= 3; ++retry) {
            const std::string tail = Fmt(" s (retry %d)...", retry);
            if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) continue;
            if (firsts.size() < static_cast<std::size_t>(retry)) firsts.push_back(line);
            if (retry == 2) NetSetCancel(1);
        }
    };
    result = RunMailing(ctx, &status);
    ASSERT_EQ(firsts.size(), 2u);
    EXPECT_EQ(firsts[0], Fmt(Txt(txRetryCountdown), 1, 1));
    EXPECT_EQ(firsts[1], Fmt(Txt(txRetryCountdown), 2, 2));
    EXPECT_EQ(result.End, reCancelled);
    // The longest wait there can be (a day, doubled twenty times) counts its
    // seconds in full: past 2^31, never wrapped to a negative count.
    settings.RetryWaitMs = 86400000;
    EXPECT_EQ(RetryWait(settings, 100), std::uint64_t{86400000} << 20);
    EXPECT_EQ(CountdownSeconds(RetryWait(settings, 100)), std::int64_t{86400} << 20);
    EXPECT_EQ(Fmt(Txt(txRetryCountdown), CountdownSeconds(RetryWait(settings, 100)), 101),
              "Trying the deferred contacts again in 90596966400 s (retry 101)...");
    EXPECT_EQ(CountdownSeconds(1), 1);
    EXPECT_EQ(CountdownSeconds(1000), 1);
    EXPECT_EQ(CountdownSeconds(1001), 2);
}

// 452 after six recipients: those six get the message, the rest the next ones.
TEST_F(MailingRunTest, TooManyRecipientsSendsToThoseAcceptedAndGoesOn) {
    AddContacts(15);
    settings.GroupSize = 10;
    auto inMessage = std::make_shared<int>(0);
    server.SetHandler([inMessage](const std::string& l) {
        if (l.rfind("MAIL FROM:", 0) == 0) *inMessage = 0;
        if (l.rfind("RCPT TO:", 0) == 0 && ++*inMessage > 6) return FakeSmtpServer::Action{"452 4.5.3 too many recipients\r\n"};
        return FakeSmtpServer::StandardReply(l);
    });
    result = RunMailing(ctx, &status);
    // The seventh address of each message was answered 452 and opened the next one.
    auto env = Envelopes(server.Commands());
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[0].size(), 7u);
    EXPECT_EQ(env[0].back(), "c6@example.org");
    EXPECT_EQ(env[1].front(), "c6@example.org");
    EXPECT_EQ(env[1].back(), "c12@example.org");
    EXPECT_EQ(env[2], (std::vector<std::string>{"c12@example.org", "c13@example.org", "c14@example.org"}));
    EXPECT_EQ(States(), std::vector<std::uint8_t>(15, rsSent));
    EXPECT_EQ(host.boxes.back().text, Summary(15, 0));
}

// 4xx to MAIL FROM, DATA or the end of the message defers the whole group.
TEST_F(MailingRunTest, TemporaryFailuresOfAMessageDeferItsGroup) {
    AddContacts(5);
    settings.GroupSize = 3;
    settings.Retries = 0;
    struct Case { const char* what; std::string line; std::vector<std::string> ext; } cases[] = {
        {"MAIL FROM", "MAIL FROM:<ann@example.com>\r\n", {}},
        {"DATA", "DATA\r\n", {}},
        {"end of message", ".\r\n", {}},
        // Pipelined, the group's RCPTs and DATA follow a refused MAIL, and are
        // answered as a server without a transaction answers them.
        {"MAIL FROM, pipelined", "MAIL FROM:<ann@example.com>\r\n", {"PIPELINING"}},
        {"DATA, pipelined", "DATA\r\n", {"PIPELINING"}},
        {"end of message, pipelined", ".\r\n", {"PIPELINING"}},
        {"MAIL FROM, in chunks", "MAIL FROM:<ann@example.com>\r\n", {"PIPELINING", "CHUNKING"}},
        {"the chunk", "BDAT", {"PIPELINING", "CHUNKING"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = Fresh(c.ext);
        auto seen = std::make_shared<int>(0);
        auto noMail = std::make_shared<bool>(false);
        std::string line = c.line;
        fresh->SetHandler([seen, noMail, line](const std::string& l) {
            const std::string verb = zarvo::test::CommandVerb(l);
            if (verb == "MAIL") *noMail = false;
            if ((l == line || verb == line) && ++*seen == 1) {
                *noMail = verb == "MAIL";
                return FakeSmtpServer::Action{"451 4.3.2 please try again\r\n"};
            }
            if (*noMail && (verb == "RCPT" || verb == "DATA" || verb == "BDAT"))
                return FakeSmtpServer::Action{"503 5.5.1 need MAIL command\r\n"};
            return FakeSmtpServer::StandardReply(l);
        });
        result = RunMailing(ctx, &status);
        EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSelected, rsSelected, rsSelected, rsSent, rsSent}));
        EXPECT_EQ(result.DeferredList, (std::vector<std::int32_t>{0, 1, 2}));
        EXPECT_EQ(OutcomeOf(0)->reply, "451 4.3.2 please try again");
        EXPECT_EQ(host.boxes.back().text, Summary(2, 0, 3, 0));
    }
}

// A 421 or a dropped connection mid-run: a new connection, and the run goes on
// from the first contact not yet accepted; nobody is marked before the server
// took the message that carried them.
TEST_F(MailingRunTest, ALostConnectionIsReopenedAndTheRunGoesOn) {
    AddContacts(5);
    settings.GroupSize = 2;
    // A message whose end went unanswered is never sent again: its contacts
    // are unconfirmed; the others go over the new connection.
    struct Case {
        const char* what;
        std::string line;
        FakeSmtpServer::Action action;
        int nth;
        std::vector<std::uint8_t> states;
    } cases[] = {
        {"421 to RCPT", "RCPT TO:<c3@example.org>\r\n", {"421 4.3.0 closing\r\n", false, false, true}, 1,
         std::vector<std::uint8_t>(5, rsSent)},
        {"dropped after the message", ".\r\n", {"", false, false, true}, 2,
         {rsSent, rsSent, rsUnconfirmed, rsUnconfirmed, rsSent}},
        {"dropped after the last message", ".\r\n", {"", false, false, true}, 3,
         {rsSent, rsSent, rsSent, rsSent, rsUnconfirmed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        FakeSmtpServer fresh;
        SmtpPort = fresh.Port();
        auto seen = std::make_shared<std::map<std::string, int>>();
        std::string line = c.line;
        FakeSmtpServer::Action action = c.action;
        // The nth time the line comes breaks the first connection only.
        const int nth = c.nth;
        fresh.SetHandler([seen, line, action, nth](const std::string& l) {
            if (l == line && ++(*seen)[l] == nth) return action;
            return FakeSmtpServer::StandardReply(l);
        });
        result = RunMailing(ctx, &status);
        EXPECT_EQ(States(), c.states);
        const int unconfirmed = static_cast<int>(std::count(c.states.begin(), c.states.end(), rsUnconfirmed));
        EXPECT_EQ(fresh.Connections(), 2);
        std::vector<std::int32_t> sent;
        for (int i = 0; i < 5; ++i)
            if (c.states[static_cast<std::size_t>(i)] == rsSent) sent.push_back(i);
        EXPECT_EQ(result.SentList, sent);
        EXPECT_EQ(result.UnconfirmedCount, unconfirmed);
        EXPECT_EQ(fresh.Messages().size(), 3u);
        EXPECT_EQ(host.boxes.back().text,
                  unconfirmed ? Unconfirmed(Summary(5 - unconfirmed, 0), unconfirmed) : Summary(5, 0));
    }
}

TEST_F(MailingRunTest, WithoutReconnectionsALostConnectionStopsTheRunAndSaysWhy) {
    AddContacts(5);
    settings.GroupSize = 2;
    settings.Reconnects = 0;
    auto seen = std::make_shared<int>(0);
    server.SetHandler([seen](const std::string& l) {
        if (l == ".\r\n" && ++*seen == 2) return FakeSmtpServer::Action{"", false, false, true};
        return FakeSmtpServer::StandardReply(l);
    });
    result = RunMailing(ctx, &status);
    // The second message went whole but was never answered: its contacts
    // may have it; the third was never sent.
    EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsSent, rsUnconfirmed, rsUnconfirmed, rsSelected}));
    EXPECT_EQ(result.UnconfirmedList, (std::vector<std::int32_t>{2, 3}));
    EXPECT_EQ(host.boxes.back().text,
              Unconfirmed(Summary(2, 0, 0, 1, Fmt(Txt(txRunStopped), Txt(txWhyConnectionLost))), 2));
}

// Every wait of the session has its limit: a server that goes quiet at any
// step stops the run (no reconnection here) with the reason.
TEST_F(MailingRunTest, EveryWaitHasItsTimeLimit) {
    AddContacts(3);
    settings.Reconnects = 0;
    settings.GreetingLimitMs = settings.CommandLimitMs = settings.DataStartLimitMs = 150;
    settings.DataEndLimitMs = 150;
    std::strcpy(settings.GreetingName, "client.test");
    struct Case { const char* what; std::string line; int reached; std::string why; } cases[] = {
        {"greeting", "", 0, Fmt(Txt(txNoGreeting), "127.0.0.1", 1)},
        {"EHLO", "EHLO client.test\r\n", 0, Txt(txSessionRefused)},
        {"MAIL FROM", "MAIL FROM:<ann@example.com>\r\n", 0, Fmt(Txt(txWhyTimeLimit), 1)},
        {"RCPT", "RCPT TO:<c1@example.org>\r\n", 1, Fmt(Txt(txWhyTimeLimit), 1)},
        {"DATA", "DATA\r\n", 0, Fmt(Txt(txWhyTimeLimit), 1)},
        {"end of message", ".\r\n", 0, Fmt(Txt(txWhyTimeLimit), 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        FakeSmtpServer fresh;
        SmtpPort = fresh.Port();
        std::string line = c.line;
        if (line.empty()) fresh.SetGreeting({"", false, true});
        fresh.SetHandler([line](const std::string& l) {
            if (l == line) return FakeSmtpServer::Action{"", false, true};
            return FakeSmtpServer::StandardReply(l);
        });
        result = RunMailing(ctx, &status);
        std::vector<std::uint8_t> want(3, rsSelected);
        for (int i = 0; i < c.reached; ++i) want[static_cast<std::size_t>(i)] = rsSent;
        // The end of the text went: the server may have the message.
        if (c.line == ".\r\n") want[0] = rsUnconfirmed;
        EXPECT_EQ(States(), want);
        EXPECT_EQ(result.End, reStopped);
        EXPECT_EQ(result.Why, c.why);
    }
}

namespace {


std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Each pipelined RCPT reply marks its own contact: refusals at the first, a
// middle and the last RCPT of a message, a deferral among them, with the
// server answering at once or one reply per read, with DATA or BDAT.
TEST_F(MailingRunTest, PipelinedRepliesMarkEachItsOwnContact) {
    AddContacts(10);
    settings.GroupSize = 5;
    settings.Retries = 0;
    struct Case { std::vector<std::string> ext; bool paced; std::set<int> refused, deferred; } cases[] = {
        {{"PIPELINING"}, false, {0}, {}},
        {{"PIPELINING"}, false, {2, 9}, {5}},
        {{"PIPELINING"}, false, {4}, {}},
        {{"PIPELINING"}, true, {0, 2, 4}, {7}},
        {{"PIPELINING", "CHUNKING"}, false, {0, 6, 9}, {2}},
        {{"PIPELINING", "CHUNKING"}, true, {1, 4}, {8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ext.size() << " extensions, paced " << c.paced);
        auto fresh = Fresh(c.ext);
        fresh->SetPaced(c.paced);
        WaitsReported waits(*fresh);
        std::set<std::string> refused, deferred;
        for (int i : c.refused) refused.insert("RCPT TO:<c" + std::to_string(i) + "@example.org>\r\n");
        for (int i : c.deferred) deferred.insert("RCPT TO:<c" + std::to_string(i) + "@example.org>\r\n");
        fresh->SetHandler([refused, deferred](const std::string& l) {
            if (refused.count(l)) return FakeSmtpServer::Action{"550 5.1.1 no such user " + l.substr(8, l.size() - 10) + "\r\n"};
            if (deferred.count(l)) return FakeSmtpServer::Action{"450 4.2.1 busy\r\n"};
            return FakeSmtpServer::StandardReply(l);
        });
        result = RunMailing(ctx, &status);
        std::vector<std::uint8_t> want;
        std::vector<std::int32_t> sent, refusedList;
        for (int i = 0; i < 10; ++i) {
            want.push_back(c.refused.count(i) ? rsRefused : c.deferred.count(i) ? rsSelected : rsSent);
            if (c.refused.count(i)) refusedList.push_back(i);
            else if (!c.deferred.count(i)) sent.push_back(i);
        }
        EXPECT_EQ(States(), want);
        EXPECT_EQ(result.SentList, sent);
        EXPECT_EQ(result.RefusedList, refusedList);
        for (int i : c.refused)
            EXPECT_EQ(OutcomeOf(i)->reply, "550 5.1.1 no such user <c" + std::to_string(i) + "@example.org>");
        for (int i : c.deferred) EXPECT_EQ(OutcomeOf(i)->reply, "450 4.2.1 busy");
        EXPECT_EQ(fresh->Messages().size(), 2u);
        EXPECT_EQ(host.boxes.back().text, Summary(static_cast<int>(sent.size()), static_cast<int>(c.refused.size()),
                                                  static_cast<int>(c.deferred.size())));
    }
}

// 452 in a pipeline: the recipients accepted before it get the message, the
// rest open the next message not yet sent: with DATA the next one (it waits
// for the 354, after every RCPT reply), with BDAT the one after the message
// already in flight.
TEST_F(MailingRunTest, TooManyRecipientsInAPipeline) {
    AddContacts(15);
    settings.GroupSize = 10;
    auto range = [](int from, int to) {
        std::vector<std::string> a;
        for (int i = from; i <= to; ++i) a.push_back("c" + std::to_string(i) + "@example.org");
        return a;
    };
    struct Case { std::vector<std::string> ext; std::vector<std::vector<std::string>> accepted; } cases[] = {
        {{"PIPELINING"}, {range(0, 5), range(6, 11), range(12, 14)}},
        {{"PIPELINING", "CHUNKING"}, {range(0, 5), range(10, 14), range(6, 9)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext.size());
        auto fresh = Fresh(c.ext);
        auto inMessage = std::make_shared<int>(0);
        auto accepted = std::make_shared<std::vector<std::vector<std::string>>>();
        fresh->SetHandler([inMessage, accepted](const std::string& l) {
            if (l.rfind("MAIL FROM:", 0) == 0) {
                *inMessage = 0;
                accepted->emplace_back();
            }
            if (l.rfind("RCPT TO:", 0) == 0) {
                if (++*inMessage > 6) return FakeSmtpServer::Action{"452 4.5.3 too many recipients\r\n"};
                accepted->back().push_back(l.substr(9, l.find('>') - 9));
            }
            return FakeSmtpServer::StandardReply(l);
        });
        result = RunMailing(ctx, &status);
        EXPECT_EQ(*accepted, c.accepted);
        EXPECT_EQ(fresh->Messages().size(), 3u);
        EXPECT_EQ(States(), std::vector<std::uint8_t>(15, rsSent));
        EXPECT_EQ(host.boxes.back().text, Summary(15, 0));
    }
}

// Every RCPT of a pipelined message refused: DATA went all the same. Its
// refusal sends no text, and the next message begins with RSET; a server
// that answers 354 anyway gets an empty text, which ends the transaction.
TEST_F(MailingRunTest, AllRecipientsRefusedInAPipeline) {
    AddContacts(6);
    settings.GroupSize = 3;
    struct Case { std::string data; std::size_t messages, resets; } cases[] = {
        {"554 5.5.1 no valid recipients\r\n", 1, 1},
        {"354 go ahead\r\n", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        auto fresh = Fresh({"PIPELINING"});
        auto rcpts = std::make_shared<int>(0);
        std::string data = c.data;
        fresh->SetHandler([rcpts, data](const std::string& l) {
            if (l.rfind("RCPT TO:", 0) == 0 && ++*rcpts <= 3) return FakeSmtpServer::Action{"550 5.1.1 unknown\r\n"};
            if (l == "DATA\r\n" && *rcpts <= 3) return FakeSmtpServer::Action{data};
            return FakeSmtpServer::StandardReply(l);
        });
        result = RunMailing(ctx, &status);
        EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsRefused, rsRefused, rsRefused, rsSent, rsSent, rsSent}));
        const std::vector<std::string> messages = fresh->Messages();
        ASSERT_EQ(messages.size(), c.messages);
        if (c.messages == 2) EXPECT_EQ(messages[0], "");
        EXPECT_NE(messages.back().find("Subject: Our news"), std::string::npos);
        const std::vector<std::string> commands = fresh->Commands();
        const auto rset = std::find(commands.begin(), commands.end(), "RSET\r\n");
        EXPECT_EQ(static_cast<std::size_t>(std::count(commands.begin(), commands.end(), "RSET\r\n")), c.resets);
        if (rset != commands.end()) EXPECT_EQ(*(rset + 1), "MAIL FROM:<ann@example.com>\r\n");
        EXPECT_EQ(host.boxes.back().text, Summary(3, 3));
    }
}

// BDAT: the message in chunks of known size, without dot-stuffing; one
// chunk, or with an attachment the text, the file and the rest. A refused
// chunk, the first or the last, leaves its contact unmarked; the replies of
// the other chunks still come, and the next message begins with RSET.
TEST_F(MailingRunTest, ChunksAcceptedOrRefused) {
    AddContacts(3);
    settings.Retries = 0;
    settings.PipelineWindow = 1;  // the next message only after the refusal: its RSET shows
    std::strcpy(release->ReleaseText, "a line\r\n.a line with a leading dot\r\nthe end");
    struct Case {
        const char* what;
        std::vector<std::string> ext;
        bool attach;
        int refuseChunk;  // the nth BDAT line refused with 451, 0 none
        std::size_t chunks, datas, resets;
    } cases[] = {
        {"accepted", {"PIPELINING", "CHUNKING"}, false, 0, 3, 0, 0},
        {"accepted with a file", {"PIPELINING", "CHUNKING"}, true, 0, 9, 0, 0},
        {"without pipelining", {"CHUNKING"}, false, 0, 3, 0, 0},
        {"a file without pipelining takes DATA", {"CHUNKING"}, true, 0, 0, 3, 0},
        {"refused at LAST", {"PIPELINING", "CHUNKING"}, false, 2, 3, 0, 1},
        {"refused at the first chunk", {"PIPELINING", "CHUNKING"}, true, 4, 9, 0, 1},
        {"refused at LAST after a file", {"PIPELINING", "CHUNKING"}, true, 6, 9, 0, 1},
    };
    const std::string file = tmp.File("kit.pdf");
    zarvo::test::WriteFileBytes(file, "%PDF-" + std::string(10000, 'k'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        release->AttachmentCount = 0;
        if (c.attach) ASSERT_TRUE(AddAttachment(release.get(), file));
        auto fresh = Fresh(c.ext);
        auto seen = std::make_shared<int>(0);
        int refuse = c.refuseChunk;
        fresh->SetHandler([seen, refuse](const std::string& l) {
            if (l.rfind("BDAT ", 0) == 0 && ++*seen == refuse) return FakeSmtpServer::Action{"451 4.3.0 try later\r\n"};
            return FakeSmtpServer::StandardReply(l);
        });
        result = RunMailing(ctx, &status);
        const bool refused = c.refuseChunk != 0;
        EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, refused ? rsSelected : rsSent, rsSent}));
        if (refused) EXPECT_EQ(OutcomeOf(1)->reply, "451 4.3.0 try later");
        std::size_t chunks = 0, last = 0, datas = 0, resets = 0;
        for (const std::string& l : fresh->Commands()) {
            chunks += l.rfind("BDAT ", 0) == 0;
            last += l.rfind("BDAT ", 0) == 0 && l.find(" LAST\r\n") != std::string::npos;
            datas += l == "DATA\r\n";
            resets += l == "RSET\r\n";
        }
        EXPECT_EQ(chunks, c.chunks);
        EXPECT_EQ(last, c.chunks ? 3u : 0u);
        EXPECT_EQ(datas, c.datas);
        EXPECT_EQ(resets, c.resets);
        const std::vector<std::string> messages = fresh->Messages();
        ASSERT_EQ(messages.size(), 3u);
        for (const std::string& m : messages) {
            // Chunks carry the line as it is; DATA doubles its dot.
            EXPECT_NE(m.find(c.chunks ? "\r\n.a line with" : "\r\n..a line with"), std::string::npos) << m;
            EXPECT_EQ(m.find(c.chunks ? "\r\n..a line with" : "\r\n.a line with"), std::string::npos) << m;
            if (c.chunks) EXPECT_EQ(m.substr(m.size() - 2), "\r\n");  // the last line ends as after DATA
            if (c.attach) EXPECT_NE(m.find("name=\"kit.pdf\""), std::string::npos);
        }
    }
}

// Personal messages share the kit: the file is opened twice in the whole run
// (the kit's check before it, then the one read; inotify counts the opens),
// and every message carries the same encoded part, which decodes to the file.
TEST_F(MailingRunTest, EachFileReadOnceAndSharedByPersonalMessages) {
    constexpr int kContacts = 6;
    AddContacts(kContacts);
    std::strcpy(release->ReleaseText, "Dear {name},\r\nthe kit is attached.");
    const std::string file = tmp.File("kit.pdf");
    std::string bytes = "%PDF-";
    for (int i = 0; bytes.size() < 200001; ++i) bytes += static_cast<char>(i * 131 % 251);
    zarvo::test::WriteFileBytes(file, bytes);
    ASSERT_TRUE(AddAttachment(release.get(), file));
    for (const auto& ext : {std::vector<std::string>{}, std::vector<std::string>{"PIPELINING", "CHUNKING"}}) {
        SCOPED_TRACE(ext.empty() ? "DATA" : "BDAT");
        auto fresh = Fresh(ext);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // With each close between them, no two opens are merged into one event.
        ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
        RunMailing(ctx, &status);
        int opens = 0;
        alignas(inotify_event) char events[4096];
        for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
            for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(sizeof(inotify_event)) +
                                                reinterpret_cast<inotify_event*>(events + at)->len)
                opens += (reinterpret_cast<inotify_event*>(events + at)->mask & IN_OPEN) != 0;
        ::close(watch);
        EXPECT_EQ(opens, 2);
        EXPECT_EQ(States(), std::vector<std::uint8_t>(kContacts, rsSent));
        const std::vector<std::string> messages = fresh->Messages();
        ASSERT_EQ(messages.size(), static_cast<std::size_t>(kContacts));
        std::string shared;
        for (int i = 0; i < kContacts; ++i) {
            const std::string& m = messages[static_cast<std::size_t>(i)];
            EXPECT_NE(m.find(Fmt("Dear Outlet %d,", i)), std::string::npos);
            const std::size_t head = m.find("filename=\"kit.pdf\"");
            ASSERT_NE(head, std::string::npos);
            const std::size_t start = m.find("\r\n\r\n", head) + 4;
            const std::string part = m.substr(start, m.find("\r\n--", start) - start);
            if (i == 0) shared = part;
            EXPECT_EQ(part, shared) << i;
        }
        // The shared part is the file.
        std::string packed;
        for (char c : shared)
            if (c != '\r' && c != '\n') packed += c;
        std::string decoded(packed.size() / 4 * 3, '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                      reinterpret_cast<const unsigned char*>(packed.data()),
                                      static_cast<int>(packed.size()));
        ASSERT_GT(n, 0);
        decoded.resize(static_cast<std::size_t>(n) - std::count(packed.end() - 2, packed.end(), '='));
        EXPECT_TRUE(decoded == bytes);
    }
}

// The connection lost with messages in flight: the contacts of every message
// whose end was not answered go back to waiting, never marked; a new
// connection sends them, or without one they stay waiting.
TEST_F(MailingRunTest, ALostConnectionWithMessagesInFlight) {
    AddContacts(6);
    settings.PipelineWindow = 4;
    settings.DataEndLimitMs = 150;
    // In chunks, the messages of the window that had been written before the
    // server broke off at the second are unconfirmed, never sent again (the
    // second always, the next ones as far as their writes had gone); the
    // rest wait, or go over the new connection. With DATA the next text
    // waits for its 354: only the second went whole. A 421 answers the end:
    // that message was not taken and waits.
    constexpr std::uint8_t S = rsSent, U = rsUnconfirmed, W = rsSelected;
    struct Case {
        const char* what;
        std::vector<std::string> ext;
        std::string line;  // the second of these ends the connection
        FakeSmtpServer::Action action;
        std::int32_t reconnects;
        std::string why;
        std::vector<std::uint8_t> states;  // U at 2 to 4: unconfirmed or the rest's state
    } cases[] = {
        {"dropped at the second chunk", {"PIPELINING", "CHUNKING"}, "BDAT", {"", false, false, true}, 0,
         Txt(txWhyConnectionLost), {S, U, U, U, U, W}},
        {"silent at the second chunk", {"PIPELINING", "CHUNKING"}, "BDAT", {"", false, true}, 0,
         Fmt(Txt(txWhyTimeLimit), 1), {S, U, U, U, U, W}},
        {"421 at the second text's end", {"PIPELINING"}, ".", {"421 4.3.0 closing\r\n", false, false, true}, 0,
         Fmt(Txt(txWhyServerClosing), "421 4.3.0 closing"), {S, W, W, W, W, W}},
        {"dropped, then a new connection", {"PIPELINING", "CHUNKING"}, "BDAT", {"", false, false, true}, 1, "",
         {S, U, U, U, U, S}},
        {"dropped at a text's end, then a new connection", {"PIPELINING"}, ".", {"", false, false, true}, 1, "",
         {S, U, S, S, S, S}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings.Reconnects = c.reconnects;
        auto fresh = Fresh(c.ext);
        auto seen = std::make_shared<int>(0);
        std::string verb = c.line;
        FakeSmtpServer::Action action = c.action;
        fresh->SetHandler([seen, verb, action](const std::string& l) {
            if (zarvo::test::CommandVerb(l) == verb && ++*seen == 2) return action;
            return FakeSmtpServer::StandardReply(l);
        });
        result = RunMailing(ctx, &status);
        const std::vector<std::uint8_t> states = States();
        const std::uint8_t rest = c.states.back();
        bool prefix = true;
        for (std::size_t i = 0; i < 6; ++i) {
            if (i >= 2 && i <= 4 && c.states[i] == U && rest != U) {
                // Unconfirmed only right behind the other unconfirmed.
                EXPECT_TRUE(states[i] == rest || (states[i] == U && prefix)) << i;
                prefix = prefix && states[i] == U;
            } else {
                EXPECT_EQ(int(states[i]), int(c.states[i])) << i;
            }
        }
        std::vector<std::int32_t> sent;
        int unconfirmed = 0, waiting = 0;
        for (int i = 0; i < 6; ++i) {
            const std::uint8_t st = states[static_cast<std::size_t>(i)];
            if (st == S) sent.push_back(i);
            unconfirmed += st == U;
            waiting += st == W;
        }
        EXPECT_EQ(result.SentList, sent);
        const int reached = static_cast<int>(sent.size());
        if (c.reconnects) {
            EXPECT_EQ(fresh->Connections(), 2);
            EXPECT_EQ(host.boxes.back().text, Unconfirmed(Summary(reached, 0), unconfirmed));
        } else {
            std::string summary = Summary(reached, 0, 0, waiting, Fmt(Txt(txRunStopped), c.why));
            EXPECT_EQ(host.boxes.back().text, unconfirmed ? Unconfirmed(summary, unconfirmed) : summary);
        }
        // None went twice.
        std::set<std::string> once;
        for (const std::string& m : fresh->Messages()) EXPECT_TRUE(once.insert(HeaderField(m, "To")).second);
    }
}

// The settings keep a pipelining server to today's session: one command,
// then its reply.
TEST_F(MailingRunTest, PipeliningAndChunkingOffInTheSettings) {
    AddContacts(4);
    settings.GroupSize = 2;
    settings.Pipelining = 0;
    settings.Chunking = 0;
    server.Announce({"PIPELINING", "CHUNKING"});
    server.HoldAt("MAIL");
    WaitsReported waits(server);
    result = RunMailing(ctx, &status);
    EXPECT_EQ(Occurrences(server.HeldReceived(), "MAIL FROM:"), 1u);
    EXPECT_EQ(Occurrences(server.HeldReceived(), "RCPT TO:"), 0u);
    EXPECT_EQ(Count("DATA\r\n"), 2u);
    EXPECT_EQ(States(), std::vector<std::uint8_t>(4, rsSent));
}

// A real Postfix on loopback, its pipelining and chunking on: runs in groups
// of 1 and of 50 with a file go out pipelined in BDAT chunks, and the copies
// it delivered, read back with Python's email package, are whole and are
// exactly those the marks call reached.
TEST_F(MailingRunTest, PipelinedChunkedRunThroughPostfix) {
    if (std::string why = zarvo::test::PostfixServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    constexpr int kContacts = 120;
    zarvo::test::PostfixOptions o;
    for (int i = 0; i < kContacts; ++i) o.mailboxes.push_back("c" + std::to_string(i));
    o.rejected = {"c7", "c64"};
    o.deferred = {"c20"};
    std::strcpy(release->ReleaseText, "First line.\r\n.a line with a leading dot\r\nLast line.");
    const std::string file = tmp.File("kit.pdf");
    std::string bytes = "%PDF-";
    for (int i = 0; bytes.size() < 30000; ++i) bytes += static_cast<char>(i * 7 % 256);
    zarvo::test::WriteFileBytes(file, bytes);
    ASSERT_TRUE(AddAttachment(release.get(), file));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &digestSize, EVP_sha256(), nullptr), 1);
    std::string sha;
    for (unsigned int i = 0; i < digestSize; ++i) sha += Fmt("%02x", digest[i]);
    settings.Retries = 0;
    AddContacts(kContacts);
    for (int i = 0; i < kContacts; ++i) std::snprintf(dir.Items(i)->EMail, sizeof dir.Items(i)->EMail, "c%d@press.test", i);
    for (int group : {1, 50}) {
        SCOPED_TRACE(group);
        settings.GroupSize = group;
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        zarvo::test::PostfixServer postfix(o);
        ASSERT_TRUE(postfix.Started()) << postfix.Log();
        settings.ServerPort = postfix.Port();
        SmtpPort = postfix.Port();
        host.statusLines.clear();
        result = RunMailing(ctx, &status);
        ASSERT_TRUE(postfix.WaitUntilDelivered()) << postfix.Log();
        EXPECT_EQ(host.boxes.back().text, Summary(kContacts - 3, 2, 1));
        EXPECT_TRUE(std::any_of(host.statusLines.begin(), host.statusLines.end(),
                                [](const std::string& l) { return l.find(": BDAT ") != std::string::npos; }));
        EXPECT_EQ(postfix.Log().find("improper command pipelining"), std::string::npos) << postfix.Log();
        std::vector<std::string> args = {"/usr/bin/python3", ZARVO_SOURCE_DIR "/tests/interop/mail_read.py"};
        for (int i = 0; i < kContacts; ++i) {
            const std::string box = "c" + std::to_string(i);
            const auto copies = postfix.Delivered(box);
            const std::uint8_t mark = dir.Items(i)->State;
            EXPECT_EQ(mark, i == 7 || i == 64 ? rsRefused : i == 20 ? rsSelected : rsSent) << box;
            EXPECT_EQ(copies.size(), mark == rsSent ? 1u : 0u) << box;
            for (std::size_t k = 0; k < copies.size(); ++k) {
                args.push_back(tmp.File(box + "-" + std::to_string(k)));
                zarvo::test::WriteFileBytes(args.back(), copies[k]);
            }
        }
        const zarvo::test::ProgramRun read = zarvo::test::RunProgram(tmp, args);
        ASSERT_EQ(read.status, 0) << read.err;
        std::size_t copies = 0;
        for (std::size_t start = 0, end; (end = read.out.find("\n\n", start)) != std::string::npos; start = end + 2) {
            const std::string block = read.out.substr(start, end - start + 1);
            const std::string to = block.substr(3, block.find('\n') - 3);
            if (group == 1) EXPECT_NE(std::regex_search(to, std::regex("^Outlet \\d+ <c\\d+@press.test>$")), false) << to;
            else EXPECT_EQ(to, "Ann Sender <ann@example.com>");
            EXPECT_NE(block.find("\nSubject\tOur news\n"), std::string::npos) << block;
            EXPECT_NE(block.find("\ndefects\t0\n"), std::string::npos) << block;
            EXPECT_NE(block.find("First line.\\n.a line with a leading dot\\nLast line."), std::string::npos) << block;
            EXPECT_NE(block.find("\nfile\tkit.pdf\t" + std::to_string(bytes.size()) + "\t" + sha + "\n"),
                      std::string::npos) << block;
            ++copies;
        }
        EXPECT_EQ(copies, static_cast<std::size_t>(kContacts - 3));
    }
}

// The report keeps every run, each added after the earlier ones, a run that
// could not connect included; each section names the date with its zone, the
// mode, the subject, the server and every contact handled with its result.
// The earlier runs are never rewritten: the file stays the same file and its
// bytes before the new section stay as they were.
TEST_F(MailingRunTest, TheReportKeepsEveryRunEachAfterTheEarlierOnes) {
    AddContacts(3);
    std::strcpy(dir.Items(0)->Name, "Outlet 100% local");
    std::strcpy(dir.Items(0)->Detail2, "Ann Editor");
    settings.Retries = 0;
    server.SetHandler([](const std::string& l) {
        if (l == "RCPT TO:<c1@example.org>\r\n") return FakeSmtpServer::Action{"550 5.1.1 no such user\r\n"};
        if (l == "RCPT TO:<c2@example.org>\r\n") return FakeSmtpServer::Action{"450 4.2.0 greylisted\r\n"};
        return FakeSmtpServer::StandardReply(l);
    });
    result = RunMailing(ctx, &status);
    // The second run finds no server.
    std::strcpy(settings.SmtpServer, (std::string(70, 'q') + ".invalid").c_str());
    struct stat before {}, after {};
    ASSERT_EQ(stat(ReportPath(ctx.projectFileName).c_str(), &before), 0);
    const std::string firstRun = zarvo::test::ReadFileBytes(ReportPath(ctx.projectFileName));
    result = RunMailing(ctx, &status);
    ASSERT_EQ(stat(ReportPath(ctx.projectFileName).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(zarvo::test::ReadFileBytes(ReportPath(ctx.projectFileName)).substr(0, firstRun.size()), firstRun);
    // The third is a test run through the server again.
    std::strcpy(settings.SmtpServer, "127.0.0.1");
    settings.TestMode = 1;
    std::strcpy(settings.TestAddress, "test@example.net");
    result = RunMailing(ctx, &status);

    std::string file = zarvo::test::ReadFileBytes(ReportPath(ctx.projectFileName));
    EXPECT_EQ(file.find("\n"), file.find("\r\n") + 1);  // CR LF lines
    std::string text = std::regex_replace(file, std::regex("\r\n"), "\n");
    std::regex head("==== Send run of \\d{1,2} [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4} \\(\\S+\\) ====\n");
    std::vector<std::string> sections;
    for (std::sregex_token_iterator it(text.begin(), text.end(), head, -1), end; it != end; ++it)
        if (!it->str().empty()) sections.push_back(*it);
    ASSERT_EQ(sections.size(), 3u) << text;
    const std::string port = " port " + std::to_string(server.Port());
    // Each run after the earlier ones: the first, the failed one, the test run.
    EXPECT_NE(sections[2].find(Fmt(Txt(txReportTestMode), "test@example.net")), std::string::npos) << sections[2];
    EXPECT_NE(sections[1].find("The run stopped: Could not connect to the mail server " + std::string(70, 'q') + ".invalid"),
              std::string::npos) << sections[1];
    const std::string& first = sections[0];
    EXPECT_NE(first.find(Txt(txReportNormalMode)), std::string::npos) << first;
    EXPECT_NE(first.find("Subject:      Our news\n"), std::string::npos) << first;
    EXPECT_NE(first.find("Server:       127.0.0.1" + port + "\n"), std::string::npos) << first;
    EXPECT_NE(first.find(Txt(txCliReached) + std::string("  Ann Editor | Outlet 100% local | c0@example.org\n")),
              std::string::npos) << first;
    EXPECT_NE(first.find(" | Outlet 1 | c1@example.org | 550 5.1.1 no such user\n"), std::string::npos) << first;
    EXPECT_NE(first.find(Txt(txCliDeferred) + std::string(" ") + " | Outlet 2 | c2@example.org | 450 4.2.0 greylisted\n"),
              std::string::npos) << first;
    EXPECT_NE(first.find(Fmt(Txt(txRunCounts), 1, 1, 1, 0)), std::string::npos) << first;
    EXPECT_EQ(ReportPath(""), "");
    EXPECT_FALSE(WriteSendReport(result, dir, ""));
}

// ----------------------------------------------------- several connections

// A session that holds nothing waits while another may still put contacts
// back, takes what comes back, and is done once the others are gone.
TEST(ContactQueue, ASessionWithNothingLeftWaitsForWhatComesBack) {
    TContactQueue queue({});
    auto sending = std::make_unique<TContactQueue::TMember>(queue);
    std::int32_t again = -1;
    bool early = true, done = false;
    std::thread idle([&] {
        TContactQueue::TMember me(queue);
        early = queue.WaitFinished();
        if (!early) queue.Take(&again);
        done = queue.WaitFinished();
    });
    // The other session could not send its contact: it goes back, then that session ends.
    queue.PutBack(8);
    sending.reset();
    idle.join();
    EXPECT_FALSE(early);
    EXPECT_EQ(again, 8);
    EXPECT_TRUE(done);
    EXPECT_EQ(queue.Size(), 0u);
}

// Four sessions share the groups: each carries a share, each contact's result
// is set once, and the counts, the summary and the report are those of one
// connection. Each session holds its first message until all four have one.
TEST_F(MailingRunTest, SeveralConnectionsShareTheGroupsAndMarkEachContactOnce) {
    AddContacts(40);
    settings.Retries = 1;
    for (int group : {1, 3}) {
        settings.GroupSize = group;
        std::map<int, std::string> reports;
        for (int connections : {1, 4}) {
            SCOPED_TRACE(Fmt("groups of %d over %d", group, connections));
            SelectAll();
            FakeSmtpServer fresh(true);
            SmtpPort = fresh.Port();
            settings.Connections = static_cast<std::uint8_t>(connections);
            Meeting everyOne(connections);
            Ledger ledger(fresh);
            ledger.SetScript([&](int, const std::string& verb, int nth, const std::string& line) -> std::optional<Action> {
                if (verb == "MAIL" && nth == 1) everyOne.Arrive();
                if (line == "RCPT TO:<c5@example.org>\r\n") return Action{"550 5.1.1 no such user\r\n"};
                if (line == "RCPT TO:<c7@example.org>\r\n" && ledger.Seen(line) == 1) return Action{"450 4.2.0 greylisted\r\n"};
                return std::nullopt;
            });
            result = RunMailing(ctx, &status);
            // The retry round has one message to send: one more connection.
            EXPECT_EQ(fresh.Connections(), connections + 1);
            EXPECT_EQ(ledger.DeliveringConnections().size(), static_cast<std::size_t>(connections + 1));
            std::map<std::string, int> copies = ledger.Copies();
            for (int i = 0; i < 40; ++i) EXPECT_EQ(copies["c" + std::to_string(i) + "@example.org"], i == 5 ? 0 : 1) << i;
            std::vector<std::uint8_t> want(40, rsSent);
            want[5] = rsRefused;
            EXPECT_EQ(States(), want);
            EXPECT_TRUE(OutcomesOnce());
            EXPECT_EQ(result.Outcomes.size(), 40u);
            EXPECT_EQ(host.boxes.back().text, Summary(39, 1));
            EXPECT_EQ(host.count, Fmt(Txt(txProgressCount), 40, 40));
            EXPECT_EQ(host.barPos, 40);
            EXPECT_EQ(host.barTotal, 40);
            // The report's lines, in any order, with the elapsed time and the port left out.
            TMailingRun run = result;
            run.StartTicks = 0;
            run.Port = 0;
            std::istringstream text(SendReportText(run, dir, "today"));
            std::vector<std::string> lines;
            for (std::string line; std::getline(text, line);) lines.push_back(line);
            std::sort(lines.begin(), lines.end());
            for (const std::string& l : lines) reports[connections] += l + "\n";
        }
        EXPECT_EQ(reports[1], reports[4]);
    }
}

// A server that will not take every connection: the run goes on over those
// it took, and stops as one connection would only when it took none.
TEST_F(MailingRunTest, ConnectionsTheServerRefusesLeaveTheRunToTheOthers) {
    AddContacts(12);
    const Action welcome{"220 fake.test ready\r\n"}, busy{"421 4.7.0 too many connections\r\n", false, false, true},
        refused{"554 5.7.1 go away\r\n"}, closed{"", false, false, true}, mute{"", false, true};
    struct Case { const char* what; std::function<Action(int)> greeting; std::set<int> refused; int served = 4; } cases[] = {
        {"421 to the second", [&](int n) { return n == 2 ? busy : welcome; }, {2}},
        {"554 to the third and fourth", [&](int n) { return n >= 3 ? refused : welcome; }, {3, 4}},
        {"the first closed before its greeting", [&](int n) { return n == 1 ? closed : welcome; }, {1}},
        {"421 to every one", [&](int) { return busy; }, {1, 2, 3, 4}},
        {"no more connections after the first", [&](int) { return welcome; }, {}, 1},
        // The first does all the work while the others wait for a greeting
        // that never comes: the run ends with the work, not with their wait.
        {"the others never greeted", [&](int n) { return n == 1 ? welcome : mute; }, {2, 3, 4}},
    };
    settings.GreetingLimitMs = 0;
    zarvo::test::Watchdog watchdog("sessions waiting for a greeting after the work was done",
                                   std::chrono::milliseconds(60000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string oneWhy;
        for (int connections : {1, 4}) {
            SelectAll();
            // Every greeting waits until all four have connected: a session
            // still opening gives up once the others have done the work, so
            // without the hold how many connect would depend on timing. (It
            // outlives the server, whose threads hold it.)
            Meeting allConnected(connections == 4 && c.served == 4 ? 4 : 1);
            FakeSmtpServer fresh(true);
            SmtpPort = fresh.Port();
            fresh.SetGreetings([&](int n) {
                allConnected.Arrive();
                return c.greeting(n);
            });
            if (c.served < 4) fresh.AcceptOnly(c.served);
            settings.Connections = static_cast<std::uint8_t>(connections);
            result = RunMailing(ctx, &status);
            if (connections == 1) {
                oneWhy = result.Why;
                continue;
            }
            EXPECT_EQ(fresh.Connections(), c.served);
            for (int conn : fresh.MessageConnections()) EXPECT_EQ(c.refused.count(conn), 0u) << conn;
            if (c.refused.size() < 4) {
                EXPECT_EQ(result.End, reCompleted);
                EXPECT_EQ(States(), std::vector<std::uint8_t>(12, rsSent));
                EXPECT_EQ(host.boxes.back().text, Summary(12, 0));
            } else {
                EXPECT_EQ(result.End, reStopped);
                EXPECT_FALSE(oneWhy.empty());
                EXPECT_EQ(result.Why, oneWhy);
                EXPECT_EQ(States(), std::vector<std::uint8_t>(12, rsSelected));
                EXPECT_EQ(host.boxes.back().text, Summary(0, 0, 0, 12, Fmt(Txt(txRunStopped), oneWhy)));
            }
        }
    }
}

// A session lost at the end of its second message while the others wait: its
// contacts go back to the queue, the others take them, and it comes back
// where the run may reconnect. Nobody is marked twice or before the server
// took their message.
TEST_F(MailingRunTest, ASessionLostMidRunLeavesItsContactsToTheOthers) {
    AddContacts(12);
    settings.Connections = 4;
    for (int reconnects : {1, 0}) {
        SCOPED_TRACE(reconnects);
        SelectAll();
        settings.Reconnects = static_cast<std::uint16_t>(reconnects);
        // Every greeting waits until all four have connected: a session
        // still opening gives up once the others have sent everything, so
        // without the hold how many connect would depend on timing. (It
        // outlives the server, whose threads hold it.)
        Meeting allConnected(4);
        FakeSmtpServer fresh(true);
        SmtpPort = fresh.Port();
        fresh.SetGreetings([&](int) {
            allConnected.Arrive();
            return Action{"220 fake.test ready\r\n"};
        });
        Meeting afterTheCut(1);
        Ledger ledger(fresh, [&](int conn, const std::string& verb, int nth, const std::string&) -> std::optional<Action> {
            if (conn == 1 && verb == "." && nth == 2) {
                afterTheCut.Open();
                return Action{"", false, false, true};
            }
            if (conn != 1 && verb == "MAIL") afterTheCut.Wait();
            return std::nullopt;
        });
        result = RunMailing(ctx, &status);
        EXPECT_EQ(result.End, reCompleted);
        // The cut message arrived but was never answered: its contact is
        // unconfirmed and it never went again; the others took the rest.
        EXPECT_EQ(fresh.Messages().size(), 12u);
        const std::map<std::string, int> copies = ledger.Copies();
        for (const auto& [address, n] : copies) EXPECT_EQ(n, 1) << address;
        EXPECT_EQ(copies.size(), 11u);
        ASSERT_EQ(result.UnconfirmedList.size(), 1u);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(dir.Items(i)->State, copies.count(dir.Items(i)->EMail) ? rsSent : rsUnconfirmed) << i;
        EXPECT_TRUE(OutcomesOnce());
        EXPECT_EQ(result.SentCount, 11);
        EXPECT_EQ(host.boxes.back().text, Unconfirmed(Summary(11, 0), 1));
    }
}

// Cancel while every session waits for the reply to a message's end: all of
// them stop sending, read the reply still owed, mark what it says and QUIT.
TEST_F(MailingRunTest, CancelStopsEverySessionAndKeepsEachContactsState) {
    AddContacts(20);
    settings.Connections = 4;
    FakeSmtpServer fresh(true);
    SmtpPort = fresh.Port();
    // Each connection holds the reply to the end of its second message
    // until the user has cancelled, then accepts it.
    std::atomic<int> holding{0};
    auto release = std::make_shared<zarvo::test::Gate>();
    Ledger ledger(fresh, [&holding, release](int, const std::string& verb, int nth,
                                             const std::string&) -> std::optional<Action> {
        if (verb == "." && nth == 2) {
            ++holding;
            release->WaitFor(20000);
        }
        return std::nullopt;
    });
    bool cancelled = false;
    host.onProcess = [&] {
        if (!cancelled && holding == 4) {
            cancelled = true;
            NetSetCancel(1);
            release->Open();
        }
    };
    zarvo::test::QuitBound bound(zarvo::test::kShortQuitBoundMs);
    result = RunMailing(ctx, &status);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(result.End, reCancelled);
    std::map<std::string, int> copies = ledger.Copies();
    EXPECT_EQ(copies.size(), 8u);
    EXPECT_EQ(fresh.Connections(), 4);
    EXPECT_EQ(ledger.DeliveringConnections().size(), 4u);
    for (int i = 0; i < 20; ++i) {
        const std::string address = "c" + std::to_string(i) + "@example.org";
        EXPECT_EQ(dir.Items(i)->State, copies.count(address) ? rsSent : rsSelected) << address;
    }
    EXPECT_EQ(host.boxes.back().text, Summary(8, 0, 0, 12, Txt(txRunCancelled)));
    EXPECT_EQ(ledger.Seen("QUIT\r\n"), 4);
    EXPECT_TRUE(fresh.WaitUntilClosed(4));
}

// A real Postfix on loopback takes 500 contacts over four connections, in
// groups of one and of fifty: the copies it delivered are those the marks say.
TEST_F(MailingRunTest, FiveHundredContactsOverFourConnectionsThroughPostfix) {
    if (std::string why = zarvo::test::PostfixServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    constexpr int kContacts = 500;
    zarvo::test::PostfixOptions o;
    for (int i = 0; i < kContacts; ++i) o.mailboxes.push_back("c" + std::to_string(i));
    o.rejected = {"c17"};
    AddContacts(kContacts);
    for (int i = 0; i < kContacts; ++i) std::snprintf(dir.Items(i)->EMail, sizeof dir.Items(i)->EMail, "c%d@press.test", i);
    settings.Connections = 4;
    for (int group : {1, 50}) {
        SCOPED_TRACE(group);
        SelectAll();
        zarvo::test::PostfixServer postfix(o);
        ASSERT_TRUE(postfix.Started()) << postfix.Log();
        settings.ServerPort = postfix.Port();
        settings.GroupSize = group;
        result = RunMailing(ctx, &status);
        ASSERT_TRUE(postfix.WaitUntilDelivered()) << postfix.Log();
        EXPECT_EQ(result.End, reCompleted) << result.Why;
        EXPECT_EQ(host.boxes.back().text, Summary(kContacts - 1, 1));
        for (int i = 0; i < kContacts; ++i) {
            const std::string box = "c" + std::to_string(i);
            EXPECT_EQ(postfix.Delivered(box).size(), dir.Items(i)->State == rsSent ? 1u : 0u) << box;
            EXPECT_EQ(dir.Items(i)->State, i == 17 ? rsRefused : rsSent) << box;
        }
        // Four sessions: Postfix logs each.
        std::string log = postfix.Log();
        std::size_t connects = 0;
        for (std::size_t at = 0; (at = log.find("]: connect from ", at)) != std::string::npos; ++at) ++connects;
        EXPECT_EQ(connects, 4u) << log;
    }
}

namespace {

// What the server of the held-replies test saw: envelopes by connection, the
// copies it confirmed and the messages it broke off unanswered.
struct THeldLog {
    std::mutex m;
    std::map<int, std::vector<std::string>> open;
    std::map<std::string, int> accepted;
    std::set<std::string> dropped;
    int ends = 0;
};
std::atomic<int> gHolding{0};
std::atomic<bool> gCancelled{false};

}  // namespace

// Cancel while the server holds the replies to the ends of messages, from
// the first, second or third end on, with one connection and four, in
// groups of 1 and of 10, one reply at a time, pipelined and in chunks: the
// sessions send nothing more, read the replies they are owed, and mark what
// those say. The odd connections confirm their held message, the even ones
// break off without an answer. Marked sent is exactly what the server
// accepted, unconfirmed exactly the messages whose reply was owed when the
// connection ended, and the rest still waits.
TEST_F(MailingRunTest, CancelWhileEndRepliesAreHeldMarksWhatTheServerSaid) {
    AddContacts(24);
    struct Wire {
        const char* name;
        std::vector<std::string> ext;
        std::uint16_t window;
    } const wires[] = {
        {"one reply at a time", {}, 16}, {"pipelined", {"PIPELINING"}, 16}, {"in chunks", {"PIPELINING", "CHUNKING"}, 1}};
    for (int connections : {1, 4})
        for (int group : {1, 10})
            for (const Wire& w : wires)
                for (int k : {1, 2, 3}) {
                    SCOPED_TRACE(Fmt("%d connections, groups of %d, %s, held from end %d", connections, group, w.name, k));
                    settings.Connections = static_cast<std::uint8_t>(connections);
                    settings.GroupSize = static_cast<std::uint16_t>(group);
                    settings.PipelineWindow = w.window;
                    auto fresh = Fresh(w.ext, true);
                    THeldLog log;
                    auto release = std::make_shared<zarvo::test::Gate>();
                    struct TOpenAtEnd {
                        std::shared_ptr<zarvo::test::Gate> gate;
                        ~TOpenAtEnd() { gate->Open(); }
                    } openAtEnd{release};
                    gHolding = 0;
                    gCancelled = false;
                    fresh->SetHandler([&log, release, k](const std::string& l) {
                        const int conn = FakeSmtpServer::ServedConnection();
                        const std::string verb = zarvo::test::CommandVerb(l);
                        const bool end = verb == "." || (verb == "BDAT" && l.find(" LAST") != std::string::npos);
                        std::unique_lock<std::mutex> lock(log.m);
                        if (verb == "MAIL" || verb == "RSET") log.open[conn].clear();
                        if (verb == "RCPT") log.open[conn].push_back(l.substr(9, l.find('>') - 9));
                        if (!end) return FakeSmtpServer::StandardReply(l);
                        if (++log.ends >= k) {
                            ++gHolding;
                            lock.unlock();
                            release->WaitFor(20000);
                            lock.lock();
                            if (conn % 2 == 0) {
                                log.dropped.insert(log.open[conn].begin(), log.open[conn].end());
                                return Action{"", false, false, true};
                            }
                        }
                        for (const std::string& a : log.open[conn]) ++log.accepted[a];
                        return FakeSmtpServer::StandardReply(l);
                    });
                    static std::shared_ptr<zarvo::test::Gate> gRelease;
                    gRelease = release;
                    NetIdleProc = [] {
                        if (!gCancelled && gHolding > 0) {
                            gCancelled = true;
                            NetSetCancel(1);
                            gRelease->Open();
                        }
                        return false;
                    };
                    result = RunMailing(ctx, &status);
                    NetIdleProc = NetDefaultIdleProc;
                    gRelease.reset();
                    EXPECT_TRUE(gCancelled);
                    EXPECT_EQ(result.End, reCancelled);
                    std::lock_guard<std::mutex> lock(log.m);
                    int sent = 0, unconfirmed = 0;
                    for (int i = 0; i < dir.Count(); ++i) {
                        const std::string address = dir.Items(i)->EMail;
                        const std::uint8_t want = log.accepted.count(address)  ? rsSent
                                                  : log.dropped.count(address) ? rsUnconfirmed
                                                                               : rsSelected;
                        EXPECT_EQ(int(dir.Items(i)->State), int(want)) << address;
                        sent += want == rsSent;
                        unconfirmed += want == rsUnconfirmed;
                    }
                    for (const auto& [address, n] : log.accepted) EXPECT_EQ(n, 1) << address;
                    EXPECT_EQ(result.SentCount, sent);
                    EXPECT_EQ(result.UnconfirmedCount, unconfirmed);
                    EXPECT_TRUE(OutcomesOnce());
                    EXPECT_TRUE(fresh->WaitUntilClosed(fresh->Connections()));
                }
}

// Pipelined, a reply that cannot answer the command it would be matched to
// ends the connection at once: one nobody asked for (behind the reply to
// MAIL, to DATA or to the end of a message), a 354 to RCPT, a 250 to DATA,
// a line longer than a reply, a malformed code. Whatever came of it, no
// contact is marked sent whose message the server did not accept (the
// server refuses c1's and c5's), none gets two accepted copies, and no
// message goes more than twice.
TEST_F(MailingRunTest, RepliesThatCannotBeTheAnswerEndTheConnection) {
    using zarvo::test::LyingSmtpServer;
    using Lie = LyingSmtpServer::Lie;
    AddContacts(12);
    const std::vector<std::string> chunks{"PIPELINING", "CHUNKING"}, data{"PIPELINING"};
    struct Case {
        Lie lie;
        std::string verb;
        int nth;
        std::vector<std::string> ext;
    } const cases[] = {
        {Lie::kExtraReply, "MAIL", 2, chunks},   {Lie::kExtraReply, "MAIL", 2, data},
        {Lie::kExtraReply, "BDAT", 2, chunks},   {Lie::kExtraReply, ".", 2, data},
        {Lie::kExtraReply, "DATA", 2, data},     {Lie::kWrongReply, "RCPT", 2, chunks},
        {Lie::kWrongReply, "DATA", 2, data},     {Lie::kLongLine, "BDAT", 2, chunks},
        {Lie::kLongLine, ".", 2, data},          {Lie::kLongLine, "RCPT", 3, chunks},
        {Lie::kMalformedCode, "BDAT", 2, chunks}, {Lie::kMalformedCode, "MAIL", 3, data},
    };
    for (int connections : {1, 4})
        for (const Case& c : cases) {
            SCOPED_TRACE(Fmt("%s at %s %d, %s, %d connections", LyingSmtpServer::Name(c.lie), c.verb, c.nth,
                             c.ext.size() == 2 ? "in chunks" : "with DATA", connections));
            SelectAll();
            settings.Connections = static_cast<std::uint8_t>(connections);
            LyingSmtpServer lying(c.lie, c.verb, c.nth, c.ext);
            lying.RefuseMessageOf("c1@example.org");
            lying.RefuseMessageOf("c5@example.org");
            SmtpPort = lying.Port();
            result = RunMailing(ctx, &status);
            const std::map<std::string, int> accepted = lying.Accepted(), ended = lying.Ended();
            for (int i = 0; i < dir.Count(); ++i) {
                const std::string address = dir.Items(i)->EMail;
                const auto a = accepted.find(address);
                if (dir.Items(i)->State == rsSent) EXPECT_TRUE(a != accepted.end()) << address;
                if (a != accepted.end()) EXPECT_EQ(a->second, 1) << address;
                const auto e = ended.find(address);
                if (e != ended.end()) EXPECT_LE(e->second, 2) << address;
            }
            EXPECT_NE(dir.Items(1)->State, rsSent);
            EXPECT_NE(dir.Items(5)->State, rsSent);
            // The lie was seen: the connection it came on was closed and another
            // opened, or the run stopped (at a refused message, or out of reconnections).
            EXPECT_TRUE(lying.Server().Connections() >= 2 || result.End == reStopped);
            EXPECT_TRUE(OutcomesOnce());
        }
}

// A real Postfix whose check_sender_access refuses the project's sender: it
// says so at RCPT for every contact ("Sender address rejected"). The run
// stops with that reply as its reason and every contact stays waiting, over
// one connection and four, one contact a message and five; nothing arrives.
// A refusal of a contact's own address among them stays the contact's.
TEST_F(MailingRunTest, APostfixThatRefusesTheSenderStopsTheRunAndEveryContactWaits) {
    if (std::string why = zarvo::test::PostfixServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    // Fewer refusals than Postfix's soft error limit: it answers without its error sleeps.
    constexpr int kContacts = 8;
    zarvo::test::PostfixOptions o;
    for (int i = 0; i < kContacts; ++i) o.mailboxes.push_back("c" + std::to_string(i));
    o.rejectedSenders = {release->ContactEmail};
    AddContacts(kContacts);
    for (int i = 0; i < kContacts; ++i) std::snprintf(dir.Items(i)->EMail, sizeof dir.Items(i)->EMail, "c%d@press.test", i);
    for (int connections : {1, 4})
        for (int group : {1, 5}) {
            SCOPED_TRACE(Fmt("%d connections, groups of %d", connections, group));
            SelectAll();
            zarvo::test::PostfixServer postfix(o);
            ASSERT_TRUE(postfix.Started()) << postfix.Log();
            settings.ServerPort = postfix.Port();
            settings.Connections = static_cast<std::uint8_t>(connections);
            settings.GroupSize = static_cast<std::uint16_t>(group);
            result = RunMailing(ctx, &status);
            EXPECT_EQ(result.End, reStopped);
            EXPECT_TRUE(result.SenderRefused);
            const std::string prefix = Txt(txWhySenderRefused);
            EXPECT_EQ(result.Why.rfind(prefix.substr(0, prefix.find('%')), 0), 0u) << result.Why;
            EXPECT_NE(result.Why.find("Sender address rejected"), std::string::npos) << result.Why;
            EXPECT_EQ(States(), std::vector<std::uint8_t>(kContacts, rsSelected));
            EXPECT_EQ(result.RefusedCount, 0);
            ASSERT_TRUE(postfix.WaitUntilDelivered()) << postfix.Log();
            for (int i = 0; i < kContacts; ++i) EXPECT_TRUE(postfix.Delivered("c" + std::to_string(i)).empty()) << i;
        }
}

// Which refusals at RCPT are the sender's: those that name its address and
// not the contact's, and the enhanced codes of the sender, the account and
// its login; a contact's own refusal never is.
TEST(SenderRefusal, TheRepliesThatAreAboutTheSender) {
    const std::string ann = "ann@example.com", c0 = "c0@example.org";
    struct Case {
        const char* reply;
        bool sender;
    } const cases[] = {
        {"553 5.7.1 <ann@example.com>: Sender address rejected: not owned by user", true},
        {"554 5.7.1 <ANN@example.com>: Sender address rejected: Access denied", true},
        {"550 5.7.30 Basic authentication is not supported for Client Submission", true},
        {"535 5.7.8 Authentication credentials invalid", true},
        {"550 5.7.60 SMTP; Client does not have permissions to send as this sender", true},
        {"550 5.7.57 Client not authenticated to send mail", true},
        {"550 5.1.8 Bad sender's system address", true},
        {"550 5.7.13 User account disabled", true},
        {"550 5.1.1 <c0@example.org>: Recipient address rejected: User unknown", false},
        {"550 5.7.1 <c0@example.org>: Relay access denied", false},
        {"554 5.7.1 <c0@example.org>: mail from <ann@example.com> refused for c0@example.org", false},
        {"550 5.2.1 mailbox disabled", false},
        {"550 5.7.1 rejected", false},
        {"550 5.7.300 no such code", false},
        {"550 no such user", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSenderRefusal(c.reply, ann, c0), c.sender) << c.reply;
}

// The same refusal at RCPT for the first contacts, none of them accepted and
// none of the replies the contact's own, is the refusal of the sender said
// again: the run stops with it and they all wait. Once one was accepted, the
// same refusal is each contact's.
TEST_F(MailingRunTest, TheSameRefusalForTheFirstContactsIsTheSenders) {
    AddContacts(8);
    for (const std::vector<std::string>& ext :
         {std::vector<std::string>{}, std::vector<std::string>{"PIPELINING"}, std::vector<std::string>{"PIPELINING", "CHUNKING"}}) {
        for (bool oneAccepted : {false, true}) {
            SCOPED_TRACE(Fmt("%d extensions, %s", static_cast<int>(ext.size()), oneAccepted ? "c0 accepted" : "none accepted"));
            auto fresh = Fresh(ext);
            fresh->SetHandler([oneAccepted](const std::string& l) {
                if (l.rfind("RCPT TO:", 0) == 0 && !(oneAccepted && l == "RCPT TO:<c0@example.org>\r\n"))
                    return FakeSmtpServer::Action{"550 5.7.1 Not allowed here\r\n"};
                return FakeSmtpServer::StandardReply(l);
            });
            host.boxes.clear();
            result = RunMailing(ctx, &status);
            if (oneAccepted) {
                std::vector<std::uint8_t> want(8, rsRefused);
                want[0] = rsSent;
                EXPECT_EQ(States(), want);
                EXPECT_EQ(result.End, reCompleted);
            } else {
                EXPECT_EQ(States(), std::vector<std::uint8_t>(8, rsSelected));
                EXPECT_EQ(result.End, reStopped);
                EXPECT_TRUE(result.SenderRefused);
                EXPECT_EQ(result.Why, Fmt(Txt(txWhySenderRefused), "550 5.7.1 Not allowed here"));
            }
        }
    }
}
