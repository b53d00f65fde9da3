// The benchmarks' delaying proxy must carry a session as it was sent: every
// byte, in order, both ways, and each side's end passed on to the other.
#include "DelayProxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/LoopbackServer.h"
#include "support/Watchdog.h"

using zarvo::bench::ConnectToLoopback;
using zarvo::bench::DelayProxy;
using zarvo::test::ListenOnLoopback;
using zarvo::test::SendAllBytes;

namespace {

// Bytes that differ from one position to the next, so that a lost, doubled or
// reordered piece shows.
std::string Pattern(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

// Exactly n bytes, or fewer when the peer ended first.
std::string ReadBytes(int fd, std::size_t n) {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

// Everything up to the peer's end; *ended tells whether the end came.
std::string ReadToEnd(int fd, bool* ended) {
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
            *ended = r == 0;
            return got;
        }
        got.append(buf, static_cast<std::size_t>(r));
    }
}

}  // namespace

// A conversation of small bursts both ways, then more each way than the socket
// buffers hold (so that the proxy meets a full receiver), then one side ends
// and the other sees it; the table says which side ends first.
TEST(DelayProxy, CarriesEveryByteInOrderBothWaysAndPassesTheEnd) {
    for (bool clientEndsFirst : {true, false}) {
        SCOPED_TRACE(clientEndsFirst ? "the client ends first" : "the server ends first");
        zarvo::test::Watchdog watchdog("a session through the delaying proxy", std::chrono::milliseconds(60000));
        std::uint16_t upstreamPort = 0;
        int upstream = ListenOnLoopback(&upstreamPort);
        ASSERT_GE(upstream, 0);
        DelayProxy proxy(upstreamPort, std::chrono::milliseconds(1));
        ASSERT_NE(proxy.Port(), 0);
        int client = ConnectToLoopback(proxy.Port());
        ASSERT_GE(client, 0);
        int server = ::accept(upstream, nullptr, nullptr);
        ASSERT_GE(server, 0);
        zarvo::bench::NoDelay(server);  // both ends send each write at once, as the proxy does

        std::size_t carried = 0;  // what the proxy's counters should show at the end
        // Replies of 1 byte up to a few kilobytes, each sent in two writes
        // that the proxy may well read as one.
        for (std::uint32_t turn = 0; turn < 40; ++turn) {
            const std::string ask = Pattern(1 + turn * 97, turn);
            const std::string answer = Pattern(1 + turn * 31, turn + 1000);
            ASSERT_TRUE(SendAllBytes(client, ask.data(), ask.size() / 2));
            ASSERT_TRUE(SendAllBytes(client, ask.data() + ask.size() / 2, ask.size() - ask.size() / 2));
            ASSERT_EQ(ReadBytes(server, ask.size()), ask);
            ASSERT_TRUE(SendAllBytes(server, answer.data(), answer.size()));
            ASSERT_EQ(ReadBytes(client, answer.size()), answer);
            carried += ask.size() + answer.size();
        }
        const std::string up = Pattern(16 << 20, 7), down = Pattern(12 << 20, 8);
        ASSERT_TRUE(SendAllBytes(client, up.data(), up.size()));
        ASSERT_TRUE(SendAllBytes(server, down.data(), down.size()));

        int first = clientEndsFirst ? client : server;
        int second = clientEndsFirst ? server : client;
        const std::string& toSecond = clientEndsFirst ? up : down;
        const std::string& toFirst = clientEndsFirst ? down : up;
        ::shutdown(first, SHUT_WR);
        bool ended = false;
        EXPECT_TRUE(ReadToEnd(second, &ended) == toSecond) << "the bytes that reached the other side differ";
        EXPECT_TRUE(ended);
        // The other direction still carries what was sent, and then its end.
        const std::string last = Pattern(1000, 9);
        ASSERT_TRUE(SendAllBytes(second, last.data(), last.size()));
        ::shutdown(second, SHUT_WR);
        ended = false;
        EXPECT_TRUE(ReadToEnd(first, &ended) == toFirst + last) << "the bytes that came back differ";
        EXPECT_TRUE(ended);
        EXPECT_EQ(proxy.BytesUp() + proxy.BytesDown(), carried + up.size() + down.size() + last.size());
        for (int fd : {client, server, upstream}) ::close(fd);
    }
}
