// The benchmarks' own SMTP server on loopback: a sink for the runs that go
// without smtp-sink, and the silent server that accepts and never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "BenchSockets.h"

namespace zarvo::bench {

// A minimal SMTP sink on 127.0.0.1 for one session: 250 to everything, 354 to
// DATA, 250 after the end marker, 221 to QUIT. A silent sink accepts and
// never answers.
class Sink {
public:
    // The listener is opened before the thread starts, so Port() is set once the constructor
    // returns, and a client may connect before Run reaches accept.
    explicit Sink(bool silent) : silent_(silent) {
        listener_ = LoopbackListener(&port_, 1);
        thread_ = std::thread([this] { Run(); });
    }
    ~Sink() {
        // The flag must be set before the join, or Run could wait for a client without end. The
        // listener is closed after the join because the thread still polls it until then.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t Port() const { return port_; }

private:
    static void Say(int fd, const char* text) {
        std::string s(text);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the benchmark.
        if (::send(fd, s.data(), s.size(), MSG_NOSIGNAL) < 0) return;
    }

    void Run() {
        int conn = -1;
        while (!stop_ && conn < 0) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms limit lets the loop notice stop_ when no client comes.
            if (::poll(&p, 1, 50) > 0) conn = ::accept(listener_, nullptr, nullptr);
        }
        if (conn < 0) return;
        if (!silent_) Say(conn, "220 sink\r\n");
        std::string pending;
        bool inData = false;
        char chunk[65536];
        while (!stop_) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            // A silent sink still reads and drops what arrives, so the client waits for a reply
            // rather than on a full socket buffer.
            if (silent_) continue;
            pending.append(chunk, static_cast<std::size_t>(n));
            // One read may hold several commands or part of one, so this loop answers each
            // complete line and leaves the rest in pending.
            for (;;) {
                if (inData) {
                    std::size_t end = pending.find("\r\n.\r\n");
                    if (end == std::string::npos) {
                        // The end marker is 5 bytes and may be split between reads; keeping the
                        // last 8 bytes preserves its beginning while a large message is not
                        // stored.
                        if (pending.size() > 8) pending.erase(0, pending.size() - 8);
                        break;
                    }
                    // Bytes after the marker stay, as they belong to the next command.
                    pending.erase(0, end + 5);
                    inData = false;
                    Say(conn, "250 queued\r\n");
                    continue;
                }
                std::size_t nl = pending.find('\n');
                if (nl == std::string::npos) break;
                std::string line = pending.substr(0, nl + 1);
                pending.erase(0, nl + 1);
                if (line.rfind("DATA", 0) == 0) {
                    inData = true;
                    Say(conn, "354 go ahead\r\n");
                } else if (line.rfind("QUIT", 0) == 0) {
                    // The connection stays open here; the session ends when the client closes it
                    // or stop_ is set.
                    Say(conn, "221 bye\r\n");
                } else {
                    Say(conn, "250 ok\r\n");
                }
            }
        }
        ::close(conn);
    }

    bool silent_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    // Atomic because the destructor sets it while Run reads it on the other thread.
    std::atomic<bool> stop_{false};
};

}  // namespace zarvo::bench
