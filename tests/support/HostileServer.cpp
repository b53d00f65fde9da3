// The faults that the misbehaving test servers share.
#include "HostileServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "NetTestSupport.h"
#include "Watchdog.h"
#include "net/Socket.h"

namespace zarvo::test {

namespace {

// Carries out one planned fault at a named moment of a server's dialogue and checks how a client
// session copes with it. The serving thread reports its steps to Reached; when that says true, the
// server calls Misbehave, which spoils the reply and marks the fault done. On the client's side
// RunAgainst hooks into the idle and event callbacks, passing events to the server and, if asked,
// cancelling once the fault is done. Both sides meet in the plan, the moments and the event
// counts, which mutex_ guards and changed_ announces.
constexpr std::size_t kFloodBytes = 1 << 20;

// The start value is fixed, so each call gives the same bytes and a failing test can be repeated.
// The top byte is used because the low bits of such a generator repeat after short periods.
std::string Garbage() {
    std::string g;
    std::uint32_t x = 0x2545F491u;
    for (int i = 0; i < 512; ++i) {
        x = x * 1103515245u + 12345u;
        g += static_cast<char>(x >> 24);
    }
    g[3] = '\x01';  // never a reply's fourth character, so it never reads as one
    return g;
}

}  // namespace

const char* FaultName(HostileServer::Fault fault) {
    using F = HostileServer::Fault;
    switch (fault) {
        case F::kNone: return "none";
        case F::kClose: return "close";
        case F::kReset: return "reset";
        case F::kHalfThenClose: return "half a reply, then close";
        case F::kHalfThenReset: return "half a reply, then reset";
        case F::kMegabyte: return "1 MB without a line feed";
        case F::kEndless: return "endless reply";
        case F::kGarbage: return "garbage";
        case F::kSilent: return "silence";
    }
    // Reached only by a value outside the enum; without a default label the compiler can warn when
    // a new fault has no name here.
    return "?";
}

void ResetOnClose(int fd) {
    // With lingering on and a time of zero, close throws away unsent data and sends RST instead of
    // the normal end.
    const linger resetOnClose{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
}

// Runs once per idle round. The round that sets the flag is not counted, only later ones that
// still find it set.
void CancelWhenStuck::operator()() {
    if (cancelled) {
        roundsAfterCancel += NetCancelled() != 0;
    } else if (server->FaultDone()) {
        cancelled = true;
        NetSetCancel(1);
    }
}

HostileRun RunAgainst(HostileServer& server, bool cancel, const std::string& what,
                      const std::function<std::string()>& session) {
    CancelWhenStuck canceller{&server};
    // The hook refers to the local canceller through a lambda. Given the object itself,
    // std::function would keep a copy, and the checks below would read untouched values.
    NetTest::onIdle = cancel ? std::function<void()>([&] { canceller(); }) : nullptr;
    NetTest::onEvent = [&server](const TNetStatus& s) { server.ClientEvent(s.event); };
    HostileRun run;
    {
        Watchdog watchdog(what, std::chrono::milliseconds(30000));
        run.result = session();
    }
    // Both hooks point to objects that may be gone after this function, so they are removed before
    // it returns.
    NetTest::onIdle = nullptr;
    NetTest::onEvent = nullptr;
    // Waits for the close first, as the serving thread may still be busy with the fault when the
    // session returns.
    EXPECT_TRUE(server.WaitUntilClosed()) << "the client left the connection open";
    EXPECT_TRUE(server.FaultDone());
    EXPECT_EQ(canceller.cancelled, cancel);
    EXPECT_LE(canceller.roundsAfterCancel, kRoundsAfterCancel) << "a wait went on after the cancel";
    run.cancelled = canceller.cancelled;
    return run;
}

// Moments already counted and a fault already done are kept, so on a used server nth goes on from
// the earlier count.
void HostileServer::Plan(Moment at, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    planAt_ = std::move(at);
    fault_ = fault;
}

std::vector<std::string> HostileServer::Moments() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return moments_;
}

bool HostileServer::FaultDone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faultDone_;
}

HostileServer::Fault HostileServer::Planned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fault_;
}

void HostileServer::MarkFaultDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    faultDone_ = true;
    changed_.notify_all();
}

void HostileServer::ClientEvent(std::uint32_t event) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++clientEvents_[event];
    changed_.notify_all();
}

namespace {

// True once the peer has closed or reset the connection; what it sent is left unread.
bool PeerGone(int conn) {
    char c;
    const ssize_t n = ::recv(conn, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

bool HostileServer::Reached(const std::string& name, std::uint32_t clientEvent, int conn) {
    std::unique_lock<std::mutex> lock(mutex_);
    moments_.push_back(name);
    if (fault_ == Fault::kNone || name != planAt_.name) return false;
    const auto seen = std::count(moments_.begin(), moments_.end(), name);
    if (planAt_.nth != 0 && seen != planAt_.nth) return false;
    if (clientEvent == 0) return true;
    while (clientEvents_[clientEvent] < seen) {
        if (Stopping() || (conn >= 0 && PeerGone(conn))) return false;
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

// Reads and writes in one loop without blocking. If it only sent, a client that is itself sending
// could fill its buffers, and both sides would stand still.
bool HostileServer::Flood(int fd, const std::string& bytes, bool endless) {
    std::size_t done = 0;
    char sink[4096];
    while (!Stopping()) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        // The short timeout brings the loop back to Stopping when the client neither reads nor
        // writes.
        if (::poll(&p, 1, 20) <= 0) continue;
        if (p.revents & POLLIN) {
            ssize_t r = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
        }
        if (p.revents & (POLLERR | POLLHUP)) return false;
        if (!(p.revents & POLLOUT)) continue;
        // May take only part of the bytes; done remembers where to go on. MSG_NOSIGNAL turns a
        // vanished client into an error instead of a signal that would end the test process.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) done += static_cast<std::size_t>(n);
        if (done == bytes.size()) {
            if (!endless) return true;
            done = 0;
        }
    }
    return false;
}

bool HostileServer::Misbehave(int fd, const std::string& reply, bool* reset) {
    const Fault fault = Planned();
    // Keeps the code of the spoiled reply, so that the flood still looks like the answer awaited:
    // "331 password please" gives "331".
    const std::string code = reply.size() >= 3 ? reply.substr(0, 3) : "250";
    bool silent = false;
    switch (fault) {
        case Fault::kNone: break;
        case Fault::kClose: break;
        case Fault::kReset: *reset = true; break;
        case Fault::kHalfThenClose:
        case Fault::kHalfThenReset:
            // The half is rounded down and has no line end: of the 9 bytes of "221 bye\r\n" the
            // client gets "221 ".
            SendAllBytes(fd, reply.data(), reply.size() / 2);
            *reset = fault == Fault::kHalfThenReset;
            break;
        case Fault::kMegabyte:
            // True means that all bytes went out with the client still there, and the connection
            // then falls silent; otherwise it ends at once.
            silent = Flood(fd, code + " " + std::string(kFloodBytes, 'x'), false);
            break;
        case Fault::kEndless: {
            std::string lines;
            // The hyphen marks each line as one with more to follow, so the client never sees a
            // last line.
            for (int i = 0; i < 200; ++i) lines += code + "-endless\r\n";
            Flood(fd, lines, true);
            break;
        }
        case Fault::kGarbage: silent = Flood(fd, Garbage(), false); break;
        case Fault::kSilent: silent = true; break;
    }
    // Must come before the silent loop, which lasts until the client leaves. A client waiting for
    // Cancel leaves only after the fault is marked done, so marking it later would keep both sides
    // waiting.
    MarkFaultDone();
    // Silent from now on; what arrives is read, so that no sender ever stalls.
    std::string dropped;
    while (silent && ReceiveSome(fd, dropped)) {
    }
    return false;
}

}  // namespace zarvo::test
