// An SMTP server that answers everything at once: every command it has read
// is answered in one write as soon as it is read, with PIPELINING and
// CHUNKING offered, so that a session through the delaying proxy is held by
// the round trip and the client alone. Messages are counted and dropped. A
// set of recipients is refused (550), for the figures of what a refused
// contact costs; every byte received is counted.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchSockets.h"

namespace zarvo::bench {

// Runs one accepter thread on the listening socket and one further thread per connection. Each
// connection thread keeps its own input buffer and transaction state, and shares just the stop
// flag, the counters and the refused set with the others. Input is taken in one of three ways: as
// the rest of a BDAT chunk, as a DATA body searched for its end, or as command lines. The
// destructor raises the stop flag, which the threads check between short polls, and then joins
// them.
class IdealServer {
public:
    explicit IdealServer(std::set<std::string> refused = {}) : refused_(std::move(refused)) {
        // The socket and port must be set before the accepter starts, since that thread reads
        // listener_ without a lock.
        listener_ = LoopbackListener(&port_, 16);
        accepter_ = std::thread([this] { Accept(); });
    }
    ~IdealServer() {
        stop_ = true;
        // The accepter goes first: once it has been joined, no session can be added while the list
        // is walked.
        accepter_.join();
        std::lock_guard<std::mutex> lock(lock_);
        for (std::thread& t : sessions_) t.join();
        ::close(listener_);
    }
    std::uint16_t Port() const { return port_; }
    std::uint64_t BytesReceived() const { return received_; }
    // One for each finished DATA body, and one for each LAST chunk that had an accepted recipient.
    std::uint64_t MessagesAccepted() const { return messages_; }

private:
    void Accept() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms limit lets an idle thread come back to check stop_.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int conn = ::accept(listener_, nullptr, nullptr);
            if (conn < 0) continue;
            NoDelay(conn);
            std::lock_guard<std::mutex> lock(lock_);
            // A finished session's thread stays in the list until the destructor joins it.
            sessions_.emplace_back([this, conn] { Serve(conn); });
        }
    }

    // Only s is put in capitals, so word must be given in capitals: "ehlo x" matches "EHLO".
    static bool StartsWith(const std::string& s, std::size_t at, const char* word) {
        for (std::size_t i = 0; word[i]; ++i)
            if (at + i >= s.size() || std::toupper(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
        return true;
    }

    void Serve(int conn) {
        std::string in, out = "220 ideal.bench.test ESMTP\r\n";
        bool inData = false, quit = false;
        std::uint64_t chunkLeft = 0;
        bool chunkLast = false;
        int accepted = 0;  // recipients accepted in the transaction
        std::vector<char> buf(1 << 20);
        while (!stop_ && !quit) {
            if (!out.empty()) {
                if (::send(conn, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
                out.clear();
            }
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received_ += static_cast<std::uint64_t>(n);
            in.append(buf.data(), static_cast<std::size_t>(n));
            std::size_t at = 0;
            // Uses up all complete input before the next send, so pipelined commands share one
            // reply write.
            for (;;) {
                if (chunkLeft > 0) {
                    // With "BDAT 1000" and 300 bytes at hand, 300 are skipped and 700 stay due
                    // from later reads. A refused chunk is skipped too, or its bytes would be
                    // parsed as commands.
                    const std::uint64_t take = std::min<std::uint64_t>(chunkLeft, in.size() - at);
                    at += take;
                    chunkLeft -= take;
                    if (chunkLeft > 0) break;
                    out += accepted > 0 ? "250 2.0.0 chunk\r\n" : "554 5.5.1 no valid recipients\r\n";
                    if (chunkLast) {
                        if (accepted > 0) ++messages_;
                        accepted = 0;
                    }
                    continue;
                }
                if (inData) {
                    // Starts two bytes back because the line end of the DATA command can also be
                    // the start of the marker, as in an empty message.
                    const std::size_t end = in.find("\r\n.\r\n", at == 0 ? 0 : at - 2);
                    if (end == std::string::npos) {
                        // Keep the last bytes: the marker may straddle reads.
                        at = in.size() >= 4 ? in.size() - 4 : 0;
                        break;
                    }
                    at = end + 5;
                    inData = false;
                    ++messages_;
                    accepted = 0;
                    out += "250 2.0.0 queued\r\n";
                    continue;
                }
                const std::size_t eol = in.find("\r\n", at);
                // An incomplete line stays in the buffer until more arrives.
                if (eol == std::string::npos) break;
                const std::string line = in.substr(at, eol - at);
                at = eol + 2;
                if (StartsWith(line, 0, "EHLO")) {
                    out += "250-ideal.bench.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250-8BITMIME\r\n"
                           "250 SIZE 1000000000\r\n";
                } else if (StartsWith(line, 0, "MAIL")) {
                    accepted = 0;
                    out += "250 2.1.0 ok\r\n";
                } else if (StartsWith(line, 0, "RCPT")) {
                    const std::size_t open = line.find('<'), close = line.find('>');
                    const std::string who =
                        open != std::string::npos && close > open ? line.substr(open + 1, close - open - 1) : "";
                    if (refused_.count(who)) {
                        out += "550 5.1.1 no such user\r\n";
                    } else {
                        ++accepted;
                        out += "250 2.1.5 ok\r\n";
                    }
                } else if (StartsWith(line, 0, "DATA")) {
                    if (accepted > 0) {
                        inData = true;
                        out += "354 go ahead\r\n";
                    } else {
                        out += "554 5.5.1 no valid recipients\r\n";
                    }
                } else if (StartsWith(line, 0, "BDAT")) {
                    chunkLeft = std::strtoull(line.c_str() + 5, nullptr, 10);
                    chunkLast = line.find("LAST") != std::string::npos;
                    // An empty chunk is answered here, as the skipping branch above runs only for
                    // a size over zero.
                    if (chunkLeft == 0) {
                        out += accepted > 0 ? "250 2.0.0 chunk\r\n" : "554 5.5.1 no valid recipients\r\n";
                        if (chunkLast && accepted > 0) ++messages_;
                        if (chunkLast) accepted = 0;
                    }
                } else if (StartsWith(line, 0, "RSET")) {
                    accepted = 0;
                    out += "250 2.0.0 ok\r\n";
                } else if (StartsWith(line, 0, "QUIT")) {
                    out += "221 2.0.0 bye\r\n";
                    // Ends both loops; commands behind QUIT go unanswered.
                    quit = true;
                    break;
                } else {
                    out += "250 ok\r\n";
                }
            }
            in.erase(0, at);
        }
        // Sends the QUIT reply, which the loop no longer gets to.
        if (!out.empty()) ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(conn);
    }

    // Not changed after construction, so sessions read it without the lock.
    std::set<std::string> refused_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> received_{0}, messages_{0};
    std::mutex lock_;
    std::vector<std::thread> sessions_;
    std::thread accepter_;
};

}  // namespace zarvo::bench
