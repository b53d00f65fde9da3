// The socket layer: host resolution, connect and its events, options, the
// polling waits with the cancel flag, sending and receiving one unit.
#include "net/Socket.h"

#include "net/Reply.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/FakeSmtpServer.h"
#include "support/LoopbackServer.h"
#include "support/NetTestSupport.h"

using namespace zarvo;
using zarvo::test::FakeSmtpServer;

namespace {

class SocketTest : public zarvo::test::NetTest {};

// A name whose 70-character label no resolver accepts: it fails at once and
// without a query leaving the machine.
const std::string kUnresolvable = std::string(70, 'a') + ".invalid";

std::uint32_t Loopback() {
    return htonl(INADDR_LOOPBACK);
}

// A unit is one line, up to and including its LF; a line starting with '!'
// can never be one.
std::int32_t LineUnit(const char* b, std::int32_t n, void*) {
    if (n > 0 && b[0] == '!') return -1;
    for (std::int32_t i = 0; i < n; ++i)
        if (b[i] == '\n') return i + 1;
    return 0;
}

FakeSmtpServer::Action Silence(const std::string&) {
    return {};
}

}  // namespace

TEST(NetIsNumericHost, LastLabelDecides) {
    struct Case { const char* host; bool numeric; } cases[] = {
        {"127.0.0.1", true}, {"10.1.2.300", true}, {"mail.example.com", false}, {"localhost", false},
        {"host.9net", true}, {"1.2.3.example", false}, {"example.", true}, {"", true}, {"Zeta", false},
        {"x.-y", true},
    };
    for (const auto& c : cases) EXPECT_EQ(NetIsNumericHost(c.host), c.numeric) << c.host;
}

TEST_F(SocketTest, DottedAddressNeedsNoLookup) {
    EXPECT_EQ(NetResolveHost(net, "127.0.0.1", &status), Loopback());
    EXPECT_EQ(idleCalls, 0);  // no look-up loop ran
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, neResolving);
    EXPECT_EQ(events[0].text, "127.0.0.1");

    NetSetCancel(1);  // a dotted address resolves even after a cancel
    EXPECT_EQ(NetResolveHost(net, "127.0.0.1", nullptr), Loopback());
}

TEST_F(SocketTest, NamesGoThroughThePolledLookup) {
    EXPECT_EQ(NetResolveHost(net, "localhost", &status), Loopback());
    EXPECT_GT(idleCalls, 0);  // the window was served while the look-up ran

    idleCalls = 0;
    EXPECT_EQ(NetResolveHost(net, kUnresolvable.c_str(), &status), NetNoAddress);
    EXPECT_GT(idleCalls, 0);

    // A dotted form that inet_addr rejects falls through to the look-up.
    idleCalls = 0;
    std::string badDotted = "1.2.3." + std::string(70, '9');
    EXPECT_EQ(NetResolveHost(net, badDotted.c_str(), nullptr), NetNoAddress);
    EXPECT_GT(idleCalls, 0);
}

TEST_F(SocketTest, LookupSkippedOrAbandonedOnCancel) {
    NetSetCancel(1);
    EXPECT_EQ(NetResolveHost(net, "localhost", &status), NetNoAddress);
    EXPECT_EQ(idleCalls, 0);  // skipped before any look-up started

    NetSetCancel(0);
    onIdle = [] { NetSetCancel(1); };  // the user cancels while the look-up runs
    EXPECT_EQ(NetResolveHost(net, "localhost", nullptr), NetNoAddress);
    EXPECT_EQ(idleCalls, 1);

    // The mailing run's way to stop only the look-up.
    NetSetCancel(0);
    bool sawLookup = false;
    onIdle = [&] {
        sawLookup = NetLookupInProgress();
        NetCancelLookup();
    };
    EXPECT_EQ(NetResolveHost(net, "localhost", nullptr), NetNoAddress);
    EXPECT_TRUE(sawLookup);
    EXPECT_FALSE(NetLookupInProgress());
    EXPECT_FALSE(NetCancelLookup());
    EXPECT_EQ(NetCancelled(), 0);

    onIdle = nullptr;
    EXPECT_EQ(NetResolveHost(net, "localhost", nullptr), Loopback());  // nothing left over
    NetCleanup();
}

TEST_F(SocketTest, ConnectRaisesItsEventsAndSetsTheFullOptionSet) {
    FakeSmtpServer server;
    std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), &status);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(EventCodes(), (std::vector<std::uint32_t>{neResolving, neSocketReady, neConnected}));
    EXPECT_EQ(events.back().text, "127.0.0.1");
    EXPECT_EQ(status.port, server.Port());

    EXPECT_TRUE(fcntl(sock, F_GETFL) & O_NONBLOCK);
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
    EXPECT_NE(value, 0);
    linger l{};
    len = sizeof l;
    ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_LINGER, &l, &len), 0);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 0);
    len = sizeof value;
    ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &value, &len), 0);
    EXPECT_EQ(value, 0);
    len = sizeof value;
    ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_OOBINLINE, &value, &len), 0);
    EXPECT_EQ(value, 0);

    // The buffers are the kernel's: the sizes of an untouched socket connected
    // the same way, which it grows with the link (any size set fixes them).
    const int fresh = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GE(fresh, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.Port());
    to.sin_addr.s_addr = Loopback();
    ASSERT_EQ(::connect(fresh, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
        int ours = -1, untouched = -2;
        len = sizeof ours;
        ASSERT_EQ(getsockopt(sock, SOL_SOCKET, option, &ours, &len), 0);
        len = sizeof untouched;
        ASSERT_EQ(getsockopt(fresh, SOL_SOCKET, option, &untouched, &len), 0);
        EXPECT_EQ(ours, untouched) << (option == SO_SNDBUF ? "SO_SNDBUF" : "SO_RCVBUF");
    }
    ::close(fresh);

    EXPECT_EQ(NetAbortClose(net, sock), 0);
    EXPECT_TRUE(server.WaitUntilClosed());
}

// A server that leaves Nagle on sends its next reply only once the last one
// is acknowledged: every read asks for an immediate acknowledgement. Without
// that, a request-and-reply exchange soon puts the kernel into delaying them
// (TCP_QUICKACK reads back 0), which is what the switch shows.
TEST_F(SocketTest, EveryReadAsksForAnImmediateAcknowledgement) {
    std::uint16_t port = 0;
    const int listener = zarvo::test::ListenOnLoopback(&port, 1);
    ASSERT_GE(listener, 0);
    for (bool quick : {true, false}) {
        NetSetQuickAck(quick);
        std::int32_t sock = NetConnect(net, "127.0.0.1", port, &status);
        ASSERT_GE(sock, 0);
        const int peer = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        std::vector<int> modes;
        for (int i = 0; i < 20; ++i) {
            char b[16];
            ASSERT_EQ(NetSendAll(net, sock, "NOOP\r\n", 6, 0), 6);
            ASSERT_EQ(::recv(peer, b, 6, MSG_WAITALL), 6);
            ASSERT_TRUE(zarvo::test::SendAllBytes(peer, "250 ok\r\n", 8));
            ASSERT_EQ(NetWaitRecv(net, sock, b, 8, 0), 8);
            int mode = -1;
            socklen_t len = sizeof mode;
            ASSERT_EQ(getsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &mode, &len), 0);
            modes.push_back(mode);
        }
        if (quick) EXPECT_EQ(std::count(modes.begin(), modes.end(), 1), 20);
        else EXPECT_GT(std::count(modes.begin(), modes.end(), 0), 0);
        ::close(peer);
        NetAbortClose(net, sock);
    }
    NetSetQuickAck(true);
    ::close(listener);
}

namespace {
// The reply read in parts: its rest goes once the client waits for it, and
// the client's acknowledgement mode is read at that moment.
struct TRestOfReply {
    int client = -1, peer = -1;
    bool sent = true;  // nothing owed: the waits before the reply send nothing
    std::vector<int> modes;
} gRest;

int QuickAckMode(int sock) {
    int mode = -1;
    socklen_t len = sizeof mode;
    return getsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &mode, &len) == 0 ? mode : -1;
}

bool SendTheRest() {
    if (gRest.sent) return false;
    gRest.sent = true;
    gRest.modes.push_back(QuickAckMode(gRest.client));
    return zarvo::test::SendAllBytes(gRest.peer, "250 second\r\n", 12);
}
}  // namespace

// A reply read whole is answered by the next command, which carries its
// acknowledgement: an immediate one would be a packet more each way, so the
// kernel is left to delay it (TCP_QUICKACK soon reads back 0). A reply read
// in parts asks for it at once, so that a server holding the rest behind it
// sends the rest; so does a preliminary reply, which another follows without
// a command of ours.
TEST_F(SocketTest, AReplyReadWholeLeavesItsAcknowledgementToTheNextCommand) {
    std::uint16_t port = 0;
    const int listener = zarvo::test::ListenOnLoopback(&port, 1);
    ASSERT_GE(listener, 0);
    enum TShape { whole, preliminary, inParts };
    for (TShape shape : {whole, preliminary, inParts}) {
        SCOPED_TRACE(shape);
        TNetSession session(shape == inParts ? &SendTheRest : nullptr);
        std::int32_t sock = NetConnect(session, "127.0.0.1", port, &status);
        ASSERT_GE(sock, 0);
        const int peer = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        gRest = {sock, peer, true, {}};
        const char* reply = shape == whole ? "250 ok\r\n" : shape == preliminary ? "150 go\r\n" : "250-first\r\n";
        std::vector<int> modes;
        for (int i = 0; i < 20; ++i) {
            char b[64];
            ASSERT_EQ(NetSendAll(session, sock, "NOOP\r\n", 6, 0), 6);
            ASSERT_EQ(::recv(peer, b, 6, MSG_WAITALL), 6);
            ASSERT_TRUE(zarvo::test::SendAllBytes(peer, reply, std::strlen(reply)));
            // The first part is there before the reply is read, so that the
            // client's wait is the one for the rest.
            pollfd p{sock, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, -1), 1);
            gRest.sent = shape != inParts;
            ASSERT_EQ(ReadReply(session, sock, b, sizeof b), shape == preliminary ? 150 : 250);
            if (shape == inParts) EXPECT_STREQ(b, "250-first\r\n250 second\r\n");
            modes.push_back(QuickAckMode(sock));
        }
        if (shape == whole) EXPECT_GT(std::count(modes.begin(), modes.end(), 0), 0);
        if (shape == preliminary) EXPECT_EQ(std::count(modes.begin(), modes.end(), 1), 20);
        if (shape == inParts) EXPECT_EQ(std::count(gRest.modes.begin(), gRest.modes.end(), 1), 20);
        gRest = {};
        ::close(peer);
        NetAbortClose(session, sock);
    }
    ::close(listener);
}

TEST_F(SocketTest, RefusedConnectionEndsAfterSocketReady) {
    zarvo::test::ClosedPort closed;
    ASSERT_NE(closed.Port(), 0);
    EXPECT_EQ(NetConnect(net, "127.0.0.1", closed.Port(), &status), -1);
    EXPECT_EQ(EventCodes(), (std::vector<std::uint32_t>{neResolving, neSocketReady}));
    EXPECT_EQ(NetLastConnectError(net).reason, ncRefused);
    EXPECT_EQ(NetLastConnectError(net).code, ECONNREFUSED);

    events.clear();
    EXPECT_EQ(NetConnect(net, kUnresolvable.c_str(), 25, &status), -1);
    EXPECT_EQ(EventCodes(), (std::vector<std::uint32_t>{neResolving}));
    EXPECT_EQ(NetLastConnectError(net).reason, ncNameNotFound);

    NetSetCancel(1);
    EXPECT_EQ(NetConnect(net, "127.0.0.1", closed.Port(), nullptr), -1);
    EXPECT_EQ(NetLastConnectError(net).reason, ncCancelled);
    NetSetCancel(0);

    FakeSmtpServer server;
    std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(NetLastConnectError(net).reason, ncNone);
    NetAbortClose(net, sock);
}

TEST_F(SocketTest, AConnectionNobodyAnswersTimesOut) {
    // A listener whose queue is full drops the next handshake: the connect
    // hangs until the waits' limit, which the test sets short.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = Loopback();
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // The fillers wait under the same limit: once the queue is full, a filler
    // itself is one of the handshakes that nobody answers.
    std::vector<std::int32_t> fillers;
    for (int i = 0; i < 2; ++i) {
        NetLimitWaits(net, 200);
        std::int32_t f = NetConnect(net, "127.0.0.1", ntohs(sin.sin_port), nullptr);
        if (f >= 0) fillers.push_back(f);
    }
    NetLimitWaits(net, 200);
    std::int32_t sock = NetConnect(net, "127.0.0.1", ntohs(sin.sin_port), nullptr);
    NetLimitWaits(net, 0);
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(NetLastConnectError(net).reason, ncTimedOut);
    for (std::int32_t f : fillers) NetAbortClose(net, f);
    if (sock >= 0) NetAbortClose(net, sock);
    ::close(listener);
}

TEST(NetConnectFailure, ErrnoToReason) {
    struct Case {
        int error;
        TNetConnectFailure reason;
    } cases[] = {{0, ncNone},           {ECONNREFUSED, ncRefused}, {EHOSTUNREACH, ncNoRoute},
                 {ENETUNREACH, ncNoRoute}, {ENETDOWN, ncNoRoute},   {ETIMEDOUT, ncTimedOut},
                 {EACCES, ncOther}};
    for (const Case& c : cases) EXPECT_EQ(NetConnectFailureOf(c.error), c.reason) << c.error;
}

TEST_F(SocketTest, SendAll) {
    FakeSmtpServer server;
    server.SetGreeting({});
    server.SetHandler(Silence);
    std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
    ASSERT_GE(sock, 0);

    EXPECT_EQ(NetSendAll(net, sock, "unused", 0, NetChunkSize), 0);
    std::string data;
    for (int i = 0; i < 3000; ++i) data += static_cast<char>('a' + i % 26);
    data += "\n";
    EXPECT_EQ(NetSendAll(net, sock, data.data(), data.size(), NetChunkSize), static_cast<long>(data.size()));
    ASSERT_TRUE(server.WaitForReceived(data));

    NetSetCancel(1);
    EXPECT_EQ(NetSendAll(net, sock, "late\n", 5, NetChunkSize), -1);
    NetSetCancel(0);
    NetAbortClose(net, sock);
    ASSERT_TRUE(server.WaitUntilClosed());
    EXPECT_EQ(server.Received(), data);  // nothing went out after the cancel
}

TEST_F(SocketTest, ReceiveUntilReadsOneUnitAtATime) {
    FakeSmtpServer server;
    server.SetGreeting({"first\nsecond\nthird"});
    std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
    ASSERT_GE(sock, 0);
    char buf[64];
    ASSERT_EQ(NetReceiveUntil(net, sock, buf, sizeof buf, LineUnit, nullptr), 1);
    EXPECT_STREQ(buf, "first\n");
    ASSERT_EQ(NetReceiveUntil(net, sock, buf, sizeof buf, LineUnit, nullptr), 1);
    EXPECT_STREQ(buf, "second\n");  // left in the socket by the first read

    // "third" never completes: the wait has no time-out, only the cancel ends
    // it, set once the client has read all there is.
    CancelWhen([&] { return NetPollRead(sock) == 0; });
    EXPECT_EQ(NetReceiveUntil(net, sock, buf, sizeof buf, LineUnit, nullptr), 0);
    EXPECT_EQ(NetCancelled(), 1);
    EXPECT_STREQ(buf, "third");
    NetAbortClose(net, sock);
}

TEST_F(SocketTest, ReceiveUntilFailures) {
    FakeSmtpServer server;
    char buf[8];

    // Longer than the buffer: 0 once it is full, the bytes read are gone.
    server.SetGreeting({"0123456789\nrest\n"});
    std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
    ASSERT_EQ(NetReceiveUntil(net, sock, buf, sizeof buf, LineUnit, nullptr), 0);
    EXPECT_STREQ(buf, "0123456");
    ASSERT_EQ(NetReceiveUntil(net, sock, buf, sizeof buf, LineUnit, nullptr), 1);
    EXPECT_STREQ(buf, "789\n");
    NetAbortClose(net, sock);

    // The connection ends inside a unit.
    server.SetGreeting({"par", false, false, true});
    sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
    EXPECT_EQ(NetReceiveUntil(net, sock, buf, sizeof buf, LineUnit, nullptr), 0);
    EXPECT_STREQ(buf, "par");
    NetAbortClose(net, sock);

    // Data that can never be a unit is read like an incomplete one.
    server.SetGreeting({"!x\n", false, false, true});
    sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
    EXPECT_EQ(NetReceiveUntil(net, sock, buf, sizeof buf, LineUnit, nullptr), 0);
    EXPECT_STREQ(buf, "!x\n");
    NetAbortClose(net, sock);
}

TEST_F(SocketTest, WaitsSleepOnTheSocketAndEndOnCancel) {
    FakeSmtpServer server;
    server.SetGreeting({});
    std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(NetPollRead(sock), 0);
    EXPECT_EQ(NetPollWrite(sock), 1);
    EXPECT_EQ(NetPollRead(-1), -1);

    // The cancel comes at the wait's 21st round: the 20 before it each slept
    // on the socket (10 ms) since the idle procedure had nothing to do; a busy
    // spin would run through them at once.
    constexpr int kRounds = 20;
    idleCalls = 0;
    CancelWhen([] { return idleCalls > kRounds; });
    auto start = std::chrono::steady_clock::now();
    char c;
    EXPECT_EQ(NetWaitRecv(net, sock, &c, 1, 0), -1);
    EXPECT_EQ(idleCalls, kRounds + 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kRounds * 9));

    onIdle = nullptr;
    NetSetCancel(0);
    EXPECT_EQ(NetWaitRecv(net, sock, &c, 0, 0), 0);  // size 0 returns at once
    NetSetCancel(1);
    EXPECT_EQ(NetWaitRecv(net, sock, &c, 0, 0), -1);
    EXPECT_EQ(NetWaitSend(net, sock, "x", 1, 0), -1);
    NetSetCancel(0);

    // A limit ends a wait as a cancel would, and can be lifted.
    NetLimitWaits(net, 50);
    EXPECT_EQ(NetWaitRecv(net, sock, &c, 1, 0), -1);
    NetLimitWaits(net, 0);
    EXPECT_EQ(NetWaitSend(net, sock, "x", 1, 0), 1);
    NetAbortClose(net, sock);
}

TEST_F(SocketTest, AbortCloseResetsAfterDraining) {
    FakeSmtpServer server;
    server.SetGreeting({"unread bytes\r\n"});
    std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
    ASSERT_GE(sock, 0);
    char c;
    ASSERT_EQ(NetWaitRecv(net, sock, &c, 1, MSG_PEEK), 1);
    EXPECT_EQ(NetAbortClose(net, sock), 0);
    EXPECT_TRUE(server.WaitUntilClosed());
    EXPECT_EQ(NetAbortClose(net, -1), -1);
}
