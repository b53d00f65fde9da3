// A delaying TCP proxy on loopback, to measure a mail session as if the server
// were a real network away: every byte read from one side leaves for the other
// a fixed delay after it was read, whatever else is on its way, so a burst of
// pipelined commands arrives as one burst and not as a series of round trips.
// It adds no other limit: it reads whatever is there at once into memory of
// its own, and every socket has Nagle's delay turned off. The end of a
// direction (a close or a shutdown) is passed on after the same delay, behind
// the data that went before it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "BenchSockets.h"

namespace zarvo::bench {

class DelayProxy {
public:
    // Forwards each connection to 127.0.0.1:targetPort, oneWay late in each direction.
    DelayProxy(std::uint16_t targetPort, std::chrono::nanoseconds oneWay)
        : target_(targetPort), delayNs_(static_cast<std::uint64_t>(oneWay.count())) {
        std::uint16_t port = 0;
        listener_ = LoopbackListener(&port, 64);
        if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
        port_ = port;
        thread_ = std::thread([this] { Run(); });
    }
    ~DelayProxy() {
        if (thread_.joinable()) {
            char b = 0;
            while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        // Whatever is still on its way is dropped with the connections.
        for (TPair& p : pairs_) {
            ::close(p.client);
            ::close(p.server);
        }
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    // 0 when the proxy could not start.
    std::uint16_t Port() const { return port_; }
    // Bytes carried so far from the clients to the server and back.
    std::uint64_t BytesUp() const { return up_; }
    std::uint64_t BytesDown() const { return down_; }

private:
    struct TChunk {
        std::uint64_t dueNs;
        std::string bytes;
        std::size_t sent = 0;
    };
    // One direction of one connection.
    struct TFlow {
        int from = -1, to = -1;
        std::deque<TChunk> queue;
        bool ended = false;      // its source has ended
        std::uint64_t endNs = 0;  // when the end is passed on
        bool done = false;       // the end was passed on (or the peer is gone)
        bool blocked = false;    // the receiver's buffer was full
        std::atomic<std::uint64_t>* count = nullptr;
    };
    struct TPair {
        int client = -1, server = -1;
        TFlow flows[2];
    };

    static std::uint64_t NowNs() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
    }

    void Accept() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            // The server is on loopback too: a blocking connect is done at once.
            int server = ConnectToLoopback(target_);
            if (server < 0) {
                ::close(client);
                continue;
            }
            NoDelay(client);
            for (int fd : {client, server}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            TPair& p = pairs_.emplace_back();
            p.client = client;
            p.server = server;
            p.flows[0].from = client;
            p.flows[0].to = server;
            p.flows[0].count = &up_;
            p.flows[1].from = server;
            p.flows[1].to = client;
            p.flows[1].count = &down_;
        }
    }

    // Takes in everything the source has, each read stamped with its moment.
    void Read(TFlow& f) {
        if (f.ended) return;
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::recv(f.from, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            const std::uint64_t due = NowNs() + delayNs_;
            if (n <= 0) {  // the end, or a reset: passed on the same way
                f.ended = true;
                f.endNs = due;
                return;
            }
            f.queue.push_back({due, std::string(buf, static_cast<std::size_t>(n))});
        }
    }

    // Sends what is due; passes the end on once everything before it has left.
    void Write(TFlow& f, std::uint64_t now) {
        f.blocked = false;
        while (!f.done && !f.queue.empty() && f.queue.front().dueNs <= now) {
            TChunk& c = f.queue.front();
            ssize_t n = ::send(f.to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                f.blocked = true;
                return;
            }
            if (n < 0) {  // the receiver is gone: nothing more can reach it
                f.queue.clear();
                f.done = true;
                ::shutdown(f.from, SHUT_RD);
                return;
            }
            c.sent += static_cast<std::size_t>(n);
            *f.count += static_cast<std::uint64_t>(n);
            if (c.sent == c.bytes.size()) f.queue.pop_front();
        }
        if (!f.done && f.ended && f.queue.empty() && f.endNs <= now) {
            ::shutdown(f.to, SHUT_WR);
            f.done = true;
        }
    }

    void Run() {
        // Wake-ups on the dot: the default timer slack would add up to 50 us to every delay.
        ::prctl(PR_SET_TIMERSLACK, 1UL);
        for (;;) {
            const std::uint64_t now = NowNs();
            std::uint64_t next = UINT64_MAX;
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            // Two entries a pair: its client and its server socket.
            for (auto it = pairs_.begin(); it != pairs_.end();) {
                for (TFlow& f : it->flows) Write(f, now);
                if (it->flows[0].done && it->flows[1].done) {
                    ::close(it->client);
                    ::close(it->server);
                    it = pairs_.erase(it);
                    continue;
                }
                short events[2] = {0, 0};  // client, server
                for (int d = 0; d < 2; ++d) {
                    TFlow& f = it->flows[d];
                    if (!f.ended) events[d] |= POLLIN;
                    if (f.blocked) events[1 - d] |= POLLOUT;
                    else if (!f.done && !f.queue.empty()) next = std::min(next, f.queue.front().dueNs);
                    else if (!f.done && f.ended) next = std::min(next, f.endNs);
                }
                // A socket with nothing to wait for is left out (a negative
                // descriptor), so that a hang-up it reports cannot keep the loop awake.
                fds.push_back({events[0] ? it->client : -1, events[0], 0});
                fds.push_back({events[1] ? it->server : -1, events[1], 0});
                ++it;
            }
            timespec wait{};
            timespec* waitFor = nullptr;
            if (next != UINT64_MAX) {
                const std::uint64_t left = next > now ? next - now : 0;
                wait.tv_sec = static_cast<time_t>(left / 1000000000ull);
                wait.tv_nsec = static_cast<long>(left % 1000000000ull);
                waitFor = &wait;
            }
            if (::ppoll(fds.data(), fds.size(), waitFor, nullptr) < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) Accept();
            std::size_t k = 2;
            for (auto it = pairs_.begin(); it != pairs_.end() && k + 1 < fds.size(); ++it, k += 2) {
                if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) Read(it->flows[0]);
                if (fds[k + 1].revents & (POLLIN | POLLHUP | POLLERR)) Read(it->flows[1]);
            }
        }
    }

    std::uint16_t target_;
    std::uint64_t delayNs_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::list<TPair> pairs_;
    std::atomic<std::uint64_t> up_{0}, down_{0};
    std::thread thread_;
};

}  // namespace zarvo::bench
