// The FTP client's protected sessions at the edges a real server will not
// show, against a scripted server: the passive replies read, a PASV reply
// naming another host (never followed: the FTP bounce), PROT P refused, and a
// download whose TLS ends without its close_notify (a cut transfer must not
// pass for a whole one). The paths a real server takes are tested against
// vsftpd in Publish_test.
#include "net/FtpClient.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "support/FakeFtpsServer.h"
#include "support/NetTestSupport.h"
#include "support/TestCertificates.h"

using namespace zarvo;
using zarvo::test::FakeFtpsServer;

// Both parsers take a whole reply line and either fill in the port, and for PASV the address, or
// return false. Port 0 is rejected in both forms because nothing can be connected to there.
TEST(FtpPassiveReplies, PortsAndAddressesAreReadOnlyFromWellFormedReplies) {
    struct Case {
        const char* reply;
        bool ok;
        std::uint16_t port;
    } epsv[] = {
        {"229 Entering Extended Passive Mode (|||6446|)\r\n", true, 6446},
        {"229 ok (!!!65535!)\r\n", true, 65535},
        {"229 ok (|||0|)\r\n", false, 0},
        {"229 ok (|||65536|)\r\n", false, 0},
        {"229 ok (|||123456|)\r\n", false, 0},
        {"229 ok (||6446|)\r\n", false, 0},
        {"229 ok (|||6446)\r\n", false, 0},
        {"229 ok (1116446|)\r\n", false, 0},
        {"229 no parenthesis\r\n", false, 0},
    };
    // The delimiter may be "|" or "!", but not a digit: in "(1116446|)" it could not be told from
    // the port. Three delimiters must come before the number and one after it, and 65536 no longer
    // fits a port.
    for (const Case& c : epsv) {
        SCOPED_TRACE(c.reply);
        std::uint16_t port = 0;
        EXPECT_EQ(FtpParseEpsv(c.reply, &port), c.ok);
        if (c.ok) EXPECT_EQ(port, c.port);
    }
    struct PasvCase {
        const char* reply;
        bool ok;
        const char* address;
        std::uint16_t port;
    } pasv[] = {
        {"227 Entering Passive Mode (192,168,1,20,195,80)\r\n", true, "192.168.1.20", 50000},
        {"227 =10,0,0,1,0,21\r\n", true, "10.0.0.1", 21},
        {"227 ok (256,0,0,1,4,1)\r\n", false, "", 0},
        {"227 ok (1,2,3,4,5)\r\n", false, "", 0},
        {"227 ok (1,2,3,4,0,0)\r\n", false, "", 0},
        {"227 ok (1,2,3,4,5,1000)\r\n", false, "", 0},
        {"227 nothing\r\n", false, "", 0},
    };
    // The last two numbers are the port's high and low byte: 195 * 256 + 80 is 50000. Parentheses
    // are not required, but there must be six numbers and none may exceed 255.
    for (const PasvCase& c : pasv) {
        SCOPED_TRACE(c.reply);
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        EXPECT_EQ(FtpParsePasv(c.reply, &address, &port), c.ok);
        if (!c.ok) continue;
        char dotted[INET_ADDRSTRLEN] = {};
        // The parsed address is already in network byte order, as inet_ntop expects, so it is
        // passed on without conversion.
        inet_ntop(AF_INET, &address, dotted, sizeof dotted);
        EXPECT_STREQ(dotted, c.address);
        EXPECT_EQ(port, c.port);
    }
}

namespace {

// Trust is set outside the fixture object, so SetUp points it at this server's authority before
// any login, and TearDown replaces it so that the next test does not inherit it.
class FtpsTest : public zarvo::test::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        zarvo::test::TrustOnlyAuthority(server.Authority());
    }
    void TearDown() override {
        zarvo::test::TrustOnlyAuthority("");
        NetTest::TearDown();
    }
    std::int32_t Login(TFtpFault* fault) {
        return FtpLoginTls(net, "127.0.0.1", server.Port(), "anna", "secret", "", &status, fault);
    }
    // Matches the start of a line, so a verb is found whatever argument follows it.
    bool Sent(const std::string& verb) {
        for (const std::string& line : server.Commands())
            if (line.rfind(verb, 0) == 0) return true;
        return false;
    }
    FakeFtpsServer server;
};

}  // namespace

TEST_F(FtpsTest, APassiveReplyNamingAnotherHostIsNotFollowed) {
    // A server that knows no EPSV, whose PASV names 127.0.0.2, where a
    // listener waits at the same port for a client that would follow it.
    server.SetReply("EPSV", "500 EPSV not understood\r\n");
    server.AnnounceAddress("127.0.0.2");
    TFtpFault fault;
    const std::int32_t sock = Login(&fault);
    ASSERT_GE(sock, 0) << fault.reply;
    // The store succeeds because the client takes only the port from the PASV reply and connects
    // to the host it is already talking to.
    EXPECT_EQ(FtpStoreBytes(net, sock, "note.txt", "the bytes", &status, &fault), 1) << fault.reply;
    FtpQuit(net, sock, &status);
    EXPECT_EQ(server.Uploaded(), "the bytes");
    EXPECT_EQ(server.Bounced(), 0);
    // Without this check the test could pass with PASV never sent and the false address never
    // read.
    EXPECT_TRUE(Sent("PASV"));
}

TEST_F(FtpsTest, AServerThatWillNotProtectTheDataGetsNoTransfer) {
    // A permanent refusal (5xx) and a temporary one (4xx) must both end the login; neither may
    // lead to unprotected transfers.
    for (const std::string refusal : {"534 protection level not accepted\r\n", "431 not now\r\n"}) {
        SCOPED_TRACE(refusal);
        FakeFtpsServer refusing;
        refusing.SetReply("PROT", refusal);
        TFtpFault fault;
        EXPECT_EQ(FtpLoginTls(net, "127.0.0.1", refusing.Port(), "anna", "secret", "", &status, &fault), -1);
        EXPECT_EQ(fault.failure, ffProtection);
        // The fault keeps the server's answer, both as a number and as the full line, so a caller
        // can report why the login failed.
        EXPECT_EQ(fault.code, std::stoi(refusal.substr(0, 3)));
        EXPECT_EQ(fault.reply, refusal);
        ASSERT_TRUE(refusing.WaitUntilClosed());
        const std::vector<std::string> sent = refusing.Commands();
        ASSERT_FALSE(sent.empty());
        // Nothing follows PROT P, not even a QUIT: the client drops the connection, and no
        // transfer command is ever sent.
        EXPECT_EQ(sent.back(), "PROT P");
    }
}

TEST_F(FtpsTest, ADownloadIsWholeOnlyWhenItsTlsEndsWithCloseNotify) {
    const std::string bytes(200000, 'r');
    // Both rounds offer the same bytes, so the way the TLS connection ends is the only difference
    // between failure and success.
    for (const bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "closed without close_notify" : "closed with close_notify");
        server.SetDownload(bytes, cut);
        TFtpFault fault;
        const std::int32_t sock = Login(&fault);
        ASSERT_GE(sock, 0) << fault.reply;
        std::string got;
        // The limit of 1048576 bytes is well above the 200000 sent, so size cannot be the cause of
        // a failure.
        EXPECT_EQ(FtpRetrieveBytes(net, sock, "feed.atom", &got, 1u << 20, &status, &fault), cut ? 0 : 1);
        if (cut) EXPECT_EQ(fault.failure, ffData);
        else EXPECT_EQ(got, bytes);
        // The server is used for both rounds, so each session is ended before the next login.
        FtpQuit(net, sock, &status);
    }
}
