// Hostile TLS peers: a server that answers the ClientHello with garbage, a
// flood, half its flight or nothing, or closes or resets the connection in
// the middle of the handshake, and STARTTLS answered with an error or by a
// lost connection. The handshake must fail by itself, in words, and never
// leave a half-made layer behind; one that is never answered ends at Cancel,
// promptly; a refused STARTTLS sends nothing further.
#include <gtest/gtest.h>

#include <string>

#include "base/BuiltinTexts.h"
#include "net/SmtpClient.h"
#include "net/SmtpSecure.h"
#include "net/Tls.h"
#include "support/FakeSmtpServer.h"
#include "support/HostileTlsServer.h"
#include "support/NetTestSupport.h"

using namespace zarvo;
using zarvo::test::FakeSmtpServer;
using zarvo::test::HostileRun;
using zarvo::test::HostileTlsServer;
using zarvo::test::RunAgainst;
using Action = FakeSmtpServer::Action;
using Fault = HostileTlsServer::Fault;

namespace {

// SmtpPort is a global and outlives a test, so it goes back to -1 before the base class tears
// down. The tests here give their port to the connection or the session directly and never need it
// set.
class HostileTlsTest : public zarvo::test::NetTest {
protected:
    void TearDown() override {
        SmtpPort = -1;
        NetTest::TearDown();
    }
};

}  // namespace

// The control case for the tests below: with no fault planned, the same server, host name and
// trust settings must give a working layer. Only then does a failed handshake further down speak
// for the fault and not for the setup.
TEST_F(HostileTlsTest, AnUndisturbedHandshakeGivesALayer) {
    HostileTlsServer server;
    ASSERT_TRUE(server.Ready());
    std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
    ASSERT_NE(sock, -1);
    TTlsError err;
    ASSERT_TRUE(TlsStart(net, sock, "localhost", &err)) << TlsFailureText(err);
    char reply[256];
    // The greeting is read after TlsStart through the same socket, so 220 shows that the new layer
    // carries data, not just that the handshake returned true.
    EXPECT_EQ(ReadReply(net, sock, reply, sizeof reply), 220);
    // The client has to close first: the wait for the server's side follows on this same thread.
    NetAbortClose(net, sock);
    EXPECT_TRUE(server.WaitUntilClosed());
    EXPECT_EQ(server.Handshakes(), 1);
    // The one moment recorded carries the name that the plans below use to place their fault.
    EXPECT_EQ(server.Moments(), std::vector<std::string>{"ClientHello"});
}

// Each case gets a fresh server that misbehaves once the ClientHello is in. The client's outcome
// comes back as a word, and the error and the state of the layer through captured variables.
TEST_F(HostileTlsTest, EveryFaultInTheHandshakeFails) {
    struct Case {
        Fault fault;
        TTlsFailure want;
        bool cancel;  // only Cancel can end it
    } cases[] = {
        {Fault::kGarbage, tfHandshake, false},       {Fault::kClose, tfHandshake, false},
        {Fault::kReset, tfHandshake, false},         {Fault::kHalfThenClose, tfHandshake, false},
        {Fault::kHalfThenReset, tfHandshake, false}, {Fault::kMegabyte, tfHandshake, false},
        {Fault::kEndless, tfHandshake, false},       {Fault::kSilent, tfCancelled, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FaultName(c.fault));
        HostileTlsServer server;
        ASSERT_TRUE(server.Ready());
        server.Plan({"ClientHello"}, c.fault);
        TTlsError err;
        // Starts as true so that a run that never gets as far as asking TlsActive fails the check
        // below instead of passing it unasked.
        bool layerLeft = true;
        const std::string what = std::string("TLS handshake, ") + FaultName(c.fault);
        HostileRun run = RunAgainst(server, c.cancel, what, [&]() -> std::string {
            std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
            if (sock == -1) return "no connection";
            bool ok = TlsStart(net, sock, "localhost", &err);
            // Asked before the socket is closed; afterwards the answer would no longer tell what
            // the failed TlsStart left behind.
            layerLeft = TlsActive(net, sock);
            NetAbortClose(net, sock);
            return ok ? "secure" : "failed";
        });
        EXPECT_EQ(run.result, "failed");
        EXPECT_EQ(err.failure, c.want) << err.detail;
        EXPECT_FALSE(layerLeft);
        EXPECT_FALSE(TlsFailureText(err).empty());
        EXPECT_EQ(server.Handshakes(), 0);
        // The cancel flag is global too. Left set, it would end whatever network call comes next,
        // in a later case or a later test.
        NetSetCancel(0);
    }
}

TEST_F(HostileTlsTest, AHandshakeFaultEndsTheSessionFromTheStart) {
    HostileTlsServer server;
    ASSERT_TRUE(server.Ready());
    server.Plan({"ClientHello"}, Fault::kHalfThenReset);
    TSmtpSession session;
    session.security = ssTls;
    session.port = server.Port();
    // Starts at 0, not -1, so the check below proves that SmtpOpenSession itself wrote the -1.
    std::int32_t sock = 0;
    TSmtpOpenError err;
    EXPECT_EQ(SmtpOpenSession(net, &sock, "localhost", session, &status, &err), kSmtpTlsFailed);
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(err.tls.failure, tfHandshake);
    EXPECT_TRUE(server.WaitUntilClosed());
    EXPECT_TRUE(EventTexts(neCommandSent).empty());  // not a byte in the clear
}

TEST_F(HostileTlsTest, StartTlsAnsweredWithAnErrorSendsNothingFurther) {
    struct Case {
        const char* what;
        Action answer;
        int want;
        // What err.reply must hold: the server's words unchanged, with each line of a multi-line
        // reply and its line ends. When the connection is lost it stays empty, even if "220 go"
        // had arrived, because a line without its end is no reply.
        std::string reply;
    } cases[] = {
        {"temporary refusal", {"454 4.7.0 TLS not available now\r\n"}, kSmtpStartTlsRefused,
         "454 4.7.0 TLS not available now\r\n"},
        {"permanent refusal", {"554 5.7.3 no\r\n"}, kSmtpStartTlsRefused, "554 5.7.3 no\r\n"},
        {"a multi-line refusal", {"501-syntax\r\n501 error\r\n"}, kSmtpStartTlsRefused, "501-syntax\r\n501 error\r\n"},
        {"the connection closed instead", {"", false, false, true}, -3, ""},
        {"half a reply, then closed", {"220 go", false, false, true}, -3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSmtpServer server;
        // The EHLO answer offers AUTH PLAIN next to STARTTLS in the clear, so a client that
        // carried on after the refusal would have a login to try.
        server.SetHandler([&c](const std::string& line) {
            if (line.rfind("EHLO", 0) == 0) return Action{"250-fake\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"};
            if (line.rfind("STARTTLS", 0) == 0) return c.answer;
            return FakeSmtpServer::StandardReply(line);
        });
        TSmtpSession session;
        session.security = ssStartTls;
        session.authenticate = true;
        session.user = "ann";
        // Counts the calls for the password. With a user, a password and authenticate all set, a
        // count of 0 means that the session gave up before the login began.
        int asked = 0;
        session.password = [&asked](std::string* p) {
            ++asked;
            *p = "secret";
            return true;
        };
        session.port = server.Port();
        std::int32_t sock = 0;
        TSmtpOpenError err;
        EXPECT_EQ(SmtpOpenSession(net, &sock, "127.0.0.1", session, &status, &err), c.want);
        EXPECT_EQ(sock, -1);
        EXPECT_EQ(err.reply, c.reply);
        // Waiting for the close first makes the record below complete; a command sent late would
        // otherwise be missed.
        EXPECT_TRUE(server.WaitUntilClosed());
        EXPECT_EQ(server.Received(), "EHLO client.example.test\r\nSTARTTLS\r\n");
        EXPECT_EQ(asked, 0);
    }
}
