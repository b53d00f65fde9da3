// The TLS layer: certificate verification (authority, name, validity) against a
// real TLS server with certificates made by the test, data through the layer,
// and the handshake's waits (cancel, a server that speaks no TLS).
#include "net/Tls.h"

#include <gtest/gtest.h>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "net/SmtpClient.h"
#include "support/FakeSmtpServer.h"
#include "support/NetTestSupport.h"
#include "support/SecureSmtpServer.h"

using namespace zarvo;
using zarvo::test::FakeSmtpServer;
using zarvo::test::SecureServerOptions;
using zarvo::test::SecureSmtpServer;

namespace {

// The tests here first connect a plain socket with NetConnect, then hand it to TlsStart with the
// host name to check, and read the outcome from its result, the TTlsError and TlsActive. They
// close the socket themselves, after a failed handshake too.
class TlsTest : public zarvo::test::NetTest {};

}  // namespace

// Each failing row spoils one property of an otherwise good certificate, so the reported failure
// can have only one cause. The validity bounds are offsets from the present: -7200 to -3600 has
// already ended, 3600 to 7200 has not begun.
TEST_F(TlsTest, CertificateIsCheckedForAuthorityNameAndTime) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        bool untrusted;
        long from, to;
        const char* host;
        TTlsFailure want;
        // Compared only when the handshake fails, so the value in the two passing rows is never
        // read.
        TextId text;
    } cases[] = {
        {"trusted, right name", {"localhost"}, false, -3600, 86400, "localhost", tfNone, txTlsHandshake},
        {"an address checked as an address", {"127.0.0.1"}, false, -3600, 86400, "127.0.0.1", tfNone, txTlsHandshake},
        {"another name", {"mail.other.example"}, false, -3600, 86400, "localhost", tfWrongName, txTlsWrongName},
        {"a name where an address is asked", {"localhost"}, false, -3600, 86400, "127.0.0.1", tfWrongName, txTlsWrongName},
        {"an untrusted authority", {"localhost"}, true, -3600, 86400, "localhost", tfUnknownAuthority,
         txTlsUnknownAuthority},
        {"expired", {"localhost"}, false, -7200, -3600, "localhost", tfExpired, txTlsExpired},
        {"not yet valid", {"localhost"}, false, 3600, 7200, "localhost", tfNotYetValid, txTlsNotYetValid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SecureServerOptions o;
        o.mode = "tls";
        o.certNames = c.names;
        o.untrustedIssuer = c.untrusted;
        o.validFrom = c.from;
        o.validTo = c.to;
        // The certificate is fixed by the options, so each row needs a server of its own, which
        // goes away at the end of the pass.
        SecureSmtpServer server(o);
        ASSERT_NE(server.Port(), 0) << "the TLS server did not start";
        std::int32_t sock = NetConnect(net, c.host, server.Port(), nullptr);
        ASSERT_NE(sock, -1);
        // Declared inside the loop so that no failure carries over from the row before.
        TTlsError err;
        bool ok = TlsStart(net, sock, c.host, &err);
        EXPECT_EQ(ok, c.want == tfNone);
        EXPECT_EQ(err.failure, c.want) << err.detail;
        EXPECT_EQ(TlsActive(net, sock), ok);
        if (ok) {
            // The greeting comes through the layer.
            char reply[512];
            EXPECT_EQ(ReadReply(net, sock, reply, sizeof reply), 220);
            EXPECT_NE(std::string(reply).find("secure.interop.test"), std::string::npos) << reply;
        } else {
            EXPECT_EQ(TlsFailureText(err), Txt(c.text));
        }
        NetAbortClose(net, sock);
        // The layer is looked up by socket number, so closing must drop its entry too.
        EXPECT_FALSE(TlsActive(net, sock));
    }
}

// An empty name leaves nothing to compare the certificate with, so TlsStart must refuse instead of
// skipping the check.
TEST_F(TlsTest, NoNameMeansNoSecureConnection) {
    FakeSmtpServer server;
    std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
    ASSERT_NE(sock, -1);
    TTlsError err;
    EXPECT_FALSE(TlsStart(net, sock, "", &err));
    EXPECT_EQ(err.failure, tfWrongName);
    NetAbortClose(net, sock);
    // Waiting for the close first means that bytes still on their way would be counted in the
    // check below.
    EXPECT_TRUE(server.WaitUntilClosed());
    EXPECT_EQ(server.Received(), "");  // not even a ClientHello went out
}

TEST_F(TlsTest, CancelEndsAHandshakeThatTheServerNeverAnswers) {
    FakeSmtpServer server;
    server.SetGreeting({"", false, true});
    std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
    ASSERT_NE(sock, -1);
    // Once the ClientHello is in, the handshake waits for an answer that never comes.
    CancelWhen([&] { return !server.Received().empty(); });
    TTlsError err;
    EXPECT_FALSE(TlsStart(net, sock, "localhost", &err));
    EXPECT_EQ(err.failure, tfCancelled);
    EXPECT_EQ(TlsFailureText(err), Txt(txTlsCancelled));
    // The cancel can still be read after TlsStart has returned.
    EXPECT_EQ(NetCancelled(), 1);
    EXPECT_GT(idleCalls, 1);  // the window was kept alive while it waited
    EXPECT_FALSE(TlsActive(net, sock));
    NetAbortClose(net, sock);
}

TEST_F(TlsTest, AHandshakeThatTheServerNeverAnswersEndsAtItsTimeLimit) {
    FakeSmtpServer server;
    server.SetGreeting({"", false, true});
    std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
    ASSERT_NE(sock, -1);
    TNetTimeLimits limits;
    // Set after connecting, so the short limit bears on the handshake alone.
    limits.ms[nwHandshake] = 100;
    NetSetTimeLimits(net, limits);
    TTlsError err;
    EXPECT_FALSE(TlsStart(net, sock, "localhost", &err));
    EXPECT_EQ(err.failure, tfTimeLimit);
    EXPECT_TRUE(NetTimedOut(net));
    // The limit of 100 ms is shown as 1 in the message, not rounded down to 0.
    EXPECT_EQ(TlsFailureText(err), Fmt(Txt(txTlsTimeLimit), 1));
    NetAbortClose(net, sock);
}

TEST_F(TlsTest, AServerThatSpeaksNoTlsFailsTheHandshakeInItsOwnWords) {
    FakeSmtpServer server;  // greets in the clear
    std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
    ASSERT_NE(sock, -1);
    TTlsError err;
    EXPECT_FALSE(TlsStart(net, sock, "localhost", &err));
    EXPECT_EQ(err.failure, tfHandshake);
    // Needed for the next check, since searching for an empty string always succeeds.
    EXPECT_FALSE(err.detail.empty());
    EXPECT_NE(TlsFailureText(err).find(err.detail), std::string::npos);
    NetAbortClose(net, sock);
}
