// No descriptor leaks in the socket layer, the SMTP client, the FTP client
// (control, listener and data sockets, local files) and the TLS layer: after
// many failed and successful connections, logins, transfers and handshakes in
// one process, the process has exactly the descriptors it had before. (The
// sanitizer build also finds any TLS session left unfreed.)
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "net/FtpClient.h"
#include "net/SmtpClient.h"
#include "net/Tls.h"
#include "support/FakeFtpServer.h"
#include "support/HostileFtpServer.h"
#include "support/HostileSmtpServer.h"
#include "support/HostileTlsServer.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::ClosedPort;
using zarvo::test::FakeFtpServer;
using zarvo::test::HostileFtpServer;
using zarvo::test::HostileSmtpServer;
using zarvo::test::HostileTlsServer;
using Fault = HostileSmtpServer::Fault;

namespace {

// The open descriptors of this process, the listing's own left out.
int OpenDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.' && std::stoi(e->d_name) != dirfd(d)) ++n;
    closedir(d);
    return n;
}

class DescriptorLeakTest : public zarvo::test::NetTest {
protected:
    void TearDown() override {
        SmtpPort = -1;
        NetTest::TearDown();
    }
};

}  // namespace

TEST_F(DescriptorLeakTest, ThousandFailedAndThousandGoodConnections) {
    ClosedPort refusing;
    HostileSmtpServer good, refusingGreeting;
    refusingGreeting.Plan({"greeting", 0}, Fault::kHalfThenReset);
    const std::string unresolvable = std::string(70, 'q') + ".invalid";  // no query can leave the machine

    // Whatever the first use of each path opens for good (the services
    // database, the resolver) is open before counting.
    std::int32_t sock = -1;
    SmtpPort = good.Port();
    ASSERT_EQ(SmtpOpen(net, &sock, "127.0.0.1", &status), 1);
    SmtpQuit(net, sock, &status);
    EXPECT_EQ(NetConnect(net, unresolvable.c_str(), 25, &status), -1);
    ASSERT_TRUE(good.WaitUntilClosed());

    const int before = OpenDescriptors();
    ASSERT_GT(before, 0);
    int failed = 0, succeeded = 0;
    for (int i = 0; i < 400; ++i) failed += NetConnect(net, "127.0.0.1", refusing.Port(), &status) == -1;
    for (int i = 0; i < 100; ++i) failed += NetConnect(net, unresolvable.c_str(), 25, &status) == -1;
    NetSetCancel(1);
    for (int i = 0; i < 200; ++i) failed += NetConnect(net, "127.0.0.1", good.Port(), &status) == -1;
    NetSetCancel(0);
    SmtpPort = refusingGreeting.Port();
    // The reset waits for each client to await its greeting.
    onEvent = [&](const TNetStatus& s) { refusingGreeting.ClientEvent(s.event); };
    for (int i = 0; i < 300; ++i) {
        failed += SmtpOpen(net, &sock, "127.0.0.1", &status) == -3;
        EXPECT_EQ(sock, -1);
    }
    onEvent = nullptr;
    SmtpPort = good.Port();
    for (int i = 0; i < 1000; ++i) {
        if (SmtpOpen(net, &sock, "127.0.0.1", &status) != 1) continue;
        ++succeeded;
        SmtpQuit(net, sock, &status);
    }
    EXPECT_EQ(failed, 1000);
    EXPECT_EQ(succeeded, 1000);
    // The servers' ends of the connections live in this process too.
    ASSERT_TRUE(good.WaitUntilClosed());
    ASSERT_TRUE(refusingGreeting.WaitUntilClosed());
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(DescriptorLeakTest, FailedAndSuccessfulFtpLoginsAndTransfers) {
    zarvo::test::TempDir dir;
    const auto oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());  // where the listing file goes
    const std::string local = dir.File("local.bin"), upload = dir.File("upload.bin");
    zarvo::test::WriteFileBytes(upload, std::string(20000, 'u'));
    const std::string listing = "-rw-r--r-- 1 o g 5 Jan 1 2020 a\r\ndrwxr-xr-x 2 o g 4096 Feb 2 2021 b\r\n";

    ClosedPort refusing;
    FakeFtpServer good, wrongPassword, refusedTransfers;
    good.SetDownload(listing);
    wrongPassword.SetReply("PASS", "530 wrong\r\n");
    HostileFtpServer cut, never;
    cut.SetDownload(std::string(200000, 'd'));
    cut.Plan({"DATA", 0}, Fault::kReset);
    never.NeverConnect();
    // In a session with `never`, cancels the wait for the data connection
    // once the transfer command has its 150.
    bool armed = false, cancelNext = false;
    onEvent = [&](const TNetStatus& s) {
        if (armed && s.event == neReplyReceived && s.text && std::string(s.text).rfind("150", 0) == 0)
            cancelNext = true;
    };
    onIdle = [&] {
        if (cancelNext) NetSetCancel(1);
    };

    auto login = [&](std::uint16_t port) { return FtpLogin(net, "127.0.0.1", port, "anna", "secret", "", &status); };
    auto goodSession = [&] {
        std::int32_t sock = login(good.Port());
        if (sock < 0) return false;
        TPointerList* list = FtpCreateEntryList();
        bool ok = FtpRetrieve(net, sock, "f", local.c_str(), 0, &status) == 1 &&
                  FtpStore(net, sock, "u", upload.c_str(), 1, &status) == 1 &&
                  FtpList(net, sock, list, 10, "/", &status) == 1 && PointerListCount(list) == 2;
        FreePointerList(list);
        return FtpQuit(net, sock, &status) == 221 && ok;
    };
    auto cutSession = [&] {
        std::int32_t sock = login(cut.Port());
        if (sock < 0) return false;
        bool failed = FtpRetrieve(net, sock, "f", local.c_str(), 0, &status) == 0;
        FtpQuit(net, sock, &status);
        return failed;
    };
    auto neverSession = [&] {
        std::int32_t sock = login(never.Port());
        if (sock < 0) return false;
        armed = true;
        bool failed = FtpRetrieve(net, sock, "f", local.c_str(), 0, &status) == 0 && NetCancelled();
        FtpQuit(net, sock, &status);
        armed = cancelNext = false;
        NetSetCancel(0);
        return failed;
    };

    // Each path once before counting.
    ASSERT_TRUE(goodSession());
    ASSERT_TRUE(cutSession());
    ASSERT_TRUE(neverSession());
    ASSERT_TRUE(good.WaitUntilClosed() && cut.WaitUntilClosed() && never.WaitUntilClosed());

    const int before = OpenDescriptors();
    ASSERT_GT(before, 0);
    int failed = 0, succeeded = 0;
    for (int i = 0; i < 100; ++i) failed += login(refusing.Port()) == -1;
    for (int i = 0; i < 100; ++i) failed += login(wrongPassword.Port()) == -1;
    // Transfers refused at PORT and at RETR: the listener is closed each time.
    std::int32_t sock = login(refusedTransfers.Port());
    ASSERT_GE(sock, 0);
    refusedTransfers.SetReply("PORT", "500 no PORT here\r\n");
    for (int i = 0; i < 100; ++i) failed += FtpRetrieve(net, sock, "f", local.c_str(), 0, &status) == 0;
    refusedTransfers.SetReply("PORT", "200 ok\r\n");
    refusedTransfers.SetReply("RETR", "550 no such file\r\n");
    for (int i = 0; i < 100; ++i) failed += FtpRetrieve(net, sock, "f", local.c_str(), 0, &status) == 0;
    FtpQuit(net, sock, &status);
    for (int i = 0; i < 100; ++i) failed += cutSession();
    for (int i = 0; i < 100; ++i) failed += neverSession();
    for (int i = 0; i < 300; ++i) succeeded += goodSession();
    EXPECT_EQ(failed, 600);
    EXPECT_EQ(succeeded, 300);
    for (const zarvo::test::LoopbackServer* s :
         std::initializer_list<const zarvo::test::LoopbackServer*>{&good, &wrongPassword, &refusedTransfers, &cut, &never})
        ASSERT_TRUE(s->WaitUntilClosed());
    std::filesystem::current_path(oldCwd);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(DescriptorLeakTest, FailedAndGoodTlsSessions) {
    HostileTlsServer good, garbage, cut, silent;
    ASSERT_TRUE(good.Ready() && garbage.Ready() && cut.Ready() && silent.Ready());
    garbage.Plan({"ClientHello", 0}, Fault::kGarbage);
    cut.Plan({"ClientHello", 0}, Fault::kHalfThenReset);
    // Never answered, so that the handshake is sure to wait, and the wait ends at the cancel.
    silent.Plan({"ClientHello", 0}, Fault::kSilent);
    // A handshake and a greeting read through the layer; the socket closed
    // as every session's is, layer and all.
    auto session = [&](const HostileTlsServer& server, const char* host, bool cancel) {
        std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), &status);
        if (sock < 0) return -1;
        if (cancel) NetSetCancel(1);
        TTlsError err;
        bool ok = TlsStart(net, sock, host, &err);
        NetSetCancel(0);
        char reply[256];
        if (ok) ok = ReadReply(net, sock, reply, sizeof reply) == 220;
        NetAbortClose(net, sock);
        return ok ? 1 : 0;
    };
    ASSERT_EQ(session(good, "localhost", false), 1);
    ASSERT_EQ(session(good, "127.0.0.1", false), 0);  // the certificate names localhost only
    ASSERT_EQ(session(garbage, "localhost", false), 0);
    ASSERT_EQ(session(cut, "localhost", false), 0);
    ASSERT_EQ(session(silent, "localhost", true), 0);
    ASSERT_TRUE(good.WaitUntilClosed() && garbage.WaitUntilClosed() && cut.WaitUntilClosed() &&
                silent.WaitUntilClosed());

    const int before = OpenDescriptors();
    ASSERT_GT(before, 0);
    // A session that leaks leaks every time, or now and then on a path that
    // depends on how the bytes arrive: a few sessions of each kind show either.
    constexpr int kSessions = 5;
    int garbled = 0, cutOff = 0, wrongName = 0, cancelled = 0, succeeded = 0;
    for (int i = 0; i < kSessions; ++i) {
        garbled += session(garbage, "localhost", false) == 0;
        cutOff += session(cut, "localhost", false) == 0;
        wrongName += session(good, "127.0.0.1", false) == 0;
        cancelled += session(silent, "localhost", true) == 0;
        succeeded += session(good, "localhost", false) == 1;
    }
    EXPECT_EQ(garbled, kSessions);
    EXPECT_EQ(cutOff, kSessions);
    EXPECT_EQ(wrongName, kSessions);
    EXPECT_EQ(cancelled, kSessions);
    EXPECT_EQ(succeeded, kSessions);
    ASSERT_TRUE(good.WaitUntilClosed() && garbage.WaitUntilClosed() && cut.WaitUntilClosed() &&
                silent.WaitUntilClosed());
    EXPECT_EQ(OpenDescriptors(), before);
}
