// Hostile SMTP servers: at every moment of the dialogue the server closes or
// resets the connection, breaks off a reply, floods the client, sends garbage
// or falls silent. The client must neither crash nor hang (a silent server is
// ended by Cancel, and promptly), and a mailing run cut at any moment must
// leave exactly the contacts whose message the server accepted rsSent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "mailing/SendReport.h"
#include "net/MailMessage.h"
#include "net/SmtpClient.h"
#include "support/HostileSmtpServer.h"
#include "support/QuietHost.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"

using namespace zarvo;
using zarvo::test::CancelWhenStuck;
using zarvo::test::HostileRun;
using zarvo::test::RunAgainst;
using zarvo::test::HostileSmtpServer;
using zarvo::test::Watchdog;
using Fault = HostileSmtpServer::Fault;
using std::chrono::milliseconds;

namespace {

// Faults a client gets past by itself, and those only Cancel can end.
const Fault kSelfEnding[] = {Fault::kClose,         Fault::kReset,    Fault::kHalfThenClose,
                             Fault::kHalfThenReset, Fault::kMegabyte, Fault::kEndless};
const Fault kNeedCancel[] = {Fault::kGarbage, Fault::kSilent};

// The moments of one session and the step that a fault there makes fail.
struct SessionMoment {
    const char* name;
    const char* failedStep;
};
const SessionMoment kSessionMoments[] = {
    {"greeting", "open -3"}, {"EHLO", "open -3"}, {"RSET", "RSET"},       {"MAIL", "MAIL"}, {"RCPT", "RCPT"},
    {"DATA", "message"},     {"TEXT", "message"}, {".", "message"},       {"QUIT", "ok"},
};

// Long enough that the client is still sending it when the server breaks off.
std::string LongBody() {
    std::string body;
    for (int i = 0; body.size() < 300000; ++i) body += Fmt("Line %d of a long release.\n", i);
    return body;
}

class HostileServerTest : public zarvo::test::NetTest {
protected:
    void TearDown() override {
        SmtpPort = -1;
        NetTest::TearDown();
    }

    // One session as the mailing run drives it, up to the first step that fails.
    std::string RunSession(const std::string& body) {
        std::int32_t sock = -1;
        int open = SmtpOpen(net, &sock, "127.0.0.1", &status);
        if (open != 1) return "open " + std::to_string(open);
        const char* failed = nullptr;
        if (SmtpReset(net, sock, &status) != 1) failed = "RSET";
        else if (SmtpMailFrom(net, sock, "ann@example.com", &status) != 1) failed = "MAIL";
        else if (SmtpRcptTo(net, sock, "bob@example.org", &status) != 1) failed = "RCPT";
        else if (SmtpSendMessage(net, sock, "ann@example.com", "bob@example.org", "News", mkPlain, body.c_str(), &status) != 1)
            failed = "message";
        SmtpQuit(net, sock, &status);
        return failed ? failed : "ok";
    }

    void SessionWithFault(const SessionMoment& m, Fault fault, bool cancel) {
        const std::string what = std::string(FaultName(fault)) + " at " + m.name;
        SCOPED_TRACE(what);
        HostileSmtpServer server;
        SmtpPort = server.Port();
        server.Plan({m.name}, fault);
        HostileRun run = RunAgainst(server, cancel, what, [&] { return RunSession(body_); });
        EXPECT_EQ(run.result, m.failedStep);
        // QUIT puts back the flag it found, so a cancel during QUIT itself leaves none.
        if (std::string(m.name) != "QUIT") {
            EXPECT_EQ(NetCancelled(), cancel ? 1 : 0);
        }
        NetSetCancel(0);
    }

    const std::string body_ = LongBody();
    // QUIT after a cancel waits out its bound: a server gone silent owes no reply.
    zarvo::test::QuitBound quitBound_{zarvo::test::kShortQuitBoundMs};
};

}  // namespace

TEST_F(HostileServerTest, EveryFaultTheClientGetsPastByItself) {
    for (const SessionMoment& m : kSessionMoments)
        for (Fault f : kSelfEnding) SessionWithFault(m, f, false);
}

TEST_F(HostileServerTest, GarbageAndSilenceEndAtCancel) {
    for (const SessionMoment& m : kSessionMoments)
        for (Fault f : kNeedCancel) SessionWithFault(m, f, true);
}

TEST_F(HostileServerTest, MegabyteReplyFailsWhenTheBufferIsFull) {
    HostileSmtpServer server;
    server.Plan({"greeting"}, Fault::kMegabyte);
    std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), &status);
    ASSERT_GE(sock, 0);
    server.ClientEvent(neAwaitGreeting);
    std::vector<char> buffer(kSmtpReplySize + 16, '#');
    {
        Watchdog watchdog("reading a 1 MB reply", milliseconds(20000));
        EXPECT_EQ(ReadReply(net, sock, buffer.data(), kSmtpReplySize), -1);
    }
    // Filled to the last byte but one, terminated, and not a byte beyond.
    EXPECT_EQ(std::strlen(buffer.data()), static_cast<std::size_t>(kSmtpReplySize - 1));
    EXPECT_EQ(std::string(buffer.data(), 4), "220 ");
    EXPECT_EQ(std::string(buffer.data() + kSmtpReplySize, 16), std::string(16, '#'));
    NetAbortClose(net, sock);
    EXPECT_TRUE(server.WaitUntilClosed());
}

// ------------------------------------------------------------- mailing run

namespace {

using zarvo::test::QuietHost;

constexpr int kContacts = 7;
const std::string kRefusedAddress = "c4@example.org";

// The server of the run in progress, told the client's events.
HostileSmtpServer* gServer = nullptr;
int PassEventToServer(TNetStatus* s) {
    if (gServer) gServer->ClientEvent(s->event);
    return 0;
}

class CutRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        SmtpSetHostNameSource(zarvo::test::TestHostName);
        SetDefaultSettings(&settings);
        std::strcpy(settings.SmtpServer, "127.0.0.1");
        settings.GroupSize = 3;
        // A cut ends the run: each cut's marks are compared with what the server took.
        settings.Reconnects = 0;
        settings.Retries = 0;
        // After a cancel the replies owed are awaited at most this long: a
        // silent server's are never coming.
        settings.DataEndLimitMs = 600;
        std::strcpy(release->ContactName, "Ann Sender");
        std::strcpy(release->ContactEmail, "ann@example.com");
        std::strcpy(release->Headline, "News");
        std::strcpy(release->Subject, "Our news");
        // Long enough to be still on its way when the server breaks off.
        std::string text;
        while (text.size() < 7000) text += "A sentence of the release text. ";
        std::strcpy(release->ReleaseText, text.c_str());
        for (int i = 0; i < kContacts; ++i) {
            TMediaContact* c = NewMediaContact();
            c->Id = 100 + i;
            std::snprintf(c->Name, sizeof c->Name, "Outlet %d", i);
            std::snprintf(c->EMail, sizeof c->EMail, "c%d@example.org", i);
            dir.Add(c);
        }
        ctx = zarvo::test::MailingContextOf(release.get(), &settings, &dir, &host, tmp.File("spring.zpr"));
    }
    void TearDown() override {
        NetIdleProc = NetDefaultIdleProc;
        NetSetCancel(0);
        SmtpPort = -1;
        gServer = nullptr;
        SmtpSetHostNameSource(nullptr);
    }

    // One run against a server with the given fault, checked against what the
    // server really accepted and refused.
    void RunAndCompare(const HostileSmtpServer::Moment& at, Fault fault, bool cancel) {
        SCOPED_TRACE(std::string(FaultName(fault)) + " at " + at.name + " #" + std::to_string(at.nth) + " over " +
                     std::to_string(settings.Connections) + (pipelining ? " pipelined" : ""));
        for (int i = 0; i < kContacts; ++i) dir.Items(i)->State = rsSelected;
        host.boxes.clear();
        HostileSmtpServer server(settings.Connections > 1);
        SmtpPort = server.Port();
        server.RefuseRecipient(kRefusedAddress);
        if (pipelining) server.OfferPipelining();
        server.Plan(at, fault);
        static CancelWhenStuck canceller;
        canceller = CancelWhenStuck{&server};
        NetIdleProc = cancel ? +[] {
            canceller();
            return false;
        }
                             : +[] { return false; };
        TNetStatus status;
        status.callback = PassEventToServer;
        gServer = &server;
        {
            Watchdog watchdog(std::string("mailing run, ") + FaultName(fault) + " at " + at.name, milliseconds(30000));
            result = RunMailing(ctx, &status);
        }
        gServer = nullptr;
        // With several connections the others may finish the work (and the
        // stuck one give up its opening) before the window sees the fault:
        // then there was nothing left to cancel. Whether that happens is a
        // matter of timing; that the run then completed is not.
        if (cancel && !canceller.cancelled && settings.Connections > 1) EXPECT_EQ(result.End, reCompleted);
        else EXPECT_EQ(canceller.cancelled, cancel);
        // After a cancel the run still awaits the replies owed for what went
        // (within the time limits, here the short end-of-message one), so
        // the waits do not end at once as a session's do (HostileServerTest).

        std::set<std::string> delivered, refused;
        for (const auto& envelope : server.Delivered()) delivered.insert(envelope.begin(), envelope.end());
        for (const std::string& a : server.Refused()) refused.insert(a);
        int sent = 0, refusedCount = 0, unconfirmed = 0;
        // A message may be unconfirmed only where its text went whole and the
        // server broke off before its answer.
        const bool endMayHaveGone = at.name == "TEXT" || at.name == ".";
        // Cancel while other sessions are busy may come between a reply's
        // going out and its arrival: that contact stays waiting (it is sent
        // again by the next run), but none is ever marked beyond what the
        // server did.
        const bool replyInFlight = cancel && settings.Connections > 1;
        for (int i = 0; i < kContacts; ++i) {
            const TMediaContact& c = *dir.Items(i);
            const std::string address = c.EMail;
            std::uint8_t want = delivered.count(address) ? rsSent : refused.count(address) ? rsRefused : rsSelected;
            if (replyInFlight && c.State == rsSelected) continue;
            if (c.State == rsUnconfirmed && want == rsSelected && (endMayHaveGone || replyInFlight)) {
                ++unconfirmed;
                continue;
            }
            EXPECT_EQ(int(c.State), int(want)) << address;
            sent += c.State == rsSent;
            refusedCount += c.State == rsRefused;
        }
        EXPECT_EQ(result.SentCount, sent);
        EXPECT_EQ(result.RefusedCount, refusedCount);
        EXPECT_EQ(result.UnconfirmedCount, unconfirmed);
        ASSERT_FALSE(host.boxes.empty());
        EXPECT_NE(host.boxes.back().find(Fmt("Reached: %d\nRefused: %d\n", sent, refusedCount)), std::string::npos)
            << host.boxes.back();
        EXPECT_TRUE(zarvo::test::FileExists(ReportPath(ctx.projectFileName)));
        EXPECT_TRUE(server.WaitUntilClosed());
    }

    // The moments of a run that nothing disturbs, each with its count so far.
    std::vector<HostileSmtpServer::Moment> CutPoints() {
        for (int i = 0; i < kContacts; ++i) dir.Items(i)->State = rsSelected;
        HostileSmtpServer server(settings.Connections > 1);
        SmtpPort = server.Port();
        server.RefuseRecipient(kRefusedAddress);
        if (pipelining) server.OfferPipelining();
        NetIdleProc = +[] { return false; };
        TNetStatus status;
        result = RunMailing(ctx, &status);
        std::vector<HostileSmtpServer::Moment> points;
        std::vector<std::string> names = server.Moments();
        for (std::size_t i = 0; i < names.size(); ++i)
            points.push_back({names[i], static_cast<int>(std::count(names.begin(), names.begin() + i + 1, names[i]))});
        // All sent but the refused one: the undisturbed run is what the cuts are measured against.
        for (int i = 0; i < kContacts; ++i)
            EXPECT_EQ(int(dir.Items(i)->State), dir.Items(i)->EMail == kRefusedAddress ? rsRefused : rsSent);
        return points;
    }

    TMailingRun result;  // what the last RunMailing returned
    zarvo::test::TempDir tmp;
    zarvo::test::Record release = zarvo::test::NewRecord();
    TSettings settings;
    TMediaDirectory dir;
    QuietHost host;
    bool pipelining = false;  // the server offers PIPELINING
    TMailingContext ctx;
    zarvo::test::QuitBound quitBound_{zarvo::test::kShortQuitBoundMs};
};

}  // namespace

// Pipelined too: the moments are the same, but when one comes the client has
// sent what follows it up to the next message's text.
TEST_F(CutRunTest, CutAtAnyMomentKeepsEveryContactsState) {
    for (bool p : {false, true}) {
        pipelining = p;
        std::vector<HostileSmtpServer::Moment> points = CutPoints();
        // greeting, EHLO, the messages (MAIL, RCPTs, DATA, TEXT, .), QUIT, and
        // no RSET where no transaction failed: two messages, the refused
        // contact's place taken by the next; pipelined, three (3, 3 and 1
        // RCPTs), since the envelope goes before its replies.
        ASSERT_EQ(points.size(), p ? 22u : 18u);
        for (const auto& at : points)
            for (Fault f : kSelfEnding) RunAndCompare(at, f, false);
    }
}

TEST_F(CutRunTest, CancelAtAnyMomentKeepsEveryContactsState) {
    for (bool p : {false, true}) {
        pipelining = p;
        for (const auto& at : CutPoints()) RunAndCompare(at, Fault::kSilent, true);
    }
}

// Three sessions share the groups of one. How the contacts fall to them
// varies from run to run, so a cut may come where this run has no such
// moment; the marks must still be what the server took. Cancel comes at the
// first of each kind of moment, which every run reaches.
TEST_F(CutRunTest, SeveralConnectionsCutOrCancelledKeepEveryContactsState) {
    settings.GroupSize = 1;
    settings.Connections = 3;
    std::vector<HostileSmtpServer::Moment> points = CutPoints();
    std::set<std::string> kinds;
    for (const auto& at : points) {
        for (Fault f : kSelfEnding) RunAndCompare(at, f, false);
        if (kinds.insert(at.name).second) RunAndCompare({at.name, 1}, Fault::kSilent, true);
    }
    // An RSET comes only after the refused contact's transaction, and only
    // where that session had another message to send.
    kinds.erase("RSET");
    EXPECT_EQ(kinds, (std::set<std::string>{"greeting", "EHLO", "MAIL", "RCPT", "DATA", "TEXT", ".", "QUIT"}));
}
