// The socket layer over POSIX sockets: name look-up, non-blocking connect,
// polling waits and the abortive close.
#include "net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Shell.h"

namespace zarvo {

TNetIdleProc NetIdleProc = NetDefaultIdleProc;

// The session's private parts, for the layer's own functions.
class TNetSessionAccess {
public:
    using Clock = TNetSession::Clock;
    static bool& CancelHeld(TNetSession& s) { return s.cancelHeld_; }
    static const std::atomic<bool>*& Stop(TNetSession& s) { return s.stop_; }
    static const std::atomic<bool>* Stop(const TNetSession& s) { return s.stop_; }
    static bool& WaitLimited(TNetSession& s) { return s.waitLimited_; }
    static Clock::time_point& WaitDeadline(TNetSession& s) { return s.waitDeadline_; }
    static std::atomic<bool>& StateWaiting(TNetSession& s) { return s.stateWaiting_; }
    static const std::atomic<bool>& StateWaiting(const TNetSession& s) { return s.stateWaiting_; }
    static std::atomic<std::int64_t>& StateStart(TNetSession& s) { return s.stateStart_; }
    static const std::atomic<std::int64_t>& StateStart(const TNetSession& s) { return s.stateStart_; }
    static std::atomic<std::uint32_t>& StateLimit(TNetSession& s) { return s.stateLimit_; }
    static const std::atomic<std::uint32_t>& StateLimit(const TNetSession& s) { return s.stateLimit_; }
    static bool& StateLimited(TNetSession& s) { return s.stateLimited_; }
    static bool& TimedOut(TNetSession& s) { return s.timedOut_; }
    static bool TimedOut(const TNetSession& s) { return s.timedOut_; }
    static Clock::time_point& StateDeadline(TNetSession& s) { return s.stateDeadline_; }
    static std::vector<std::pair<std::int32_t, std::unique_ptr<TNetLayer>>>& Layers(TNetSession& s) {
        return s.layers_;
    }
};

TNetSession::~TNetSession() = default;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kIdleIntervalMs = 8;

// A wait that finds neither its socket nor the window busy sleeps this long on
// the socket before the next round, so that a silent server costs no processor.
constexpr int kIdleSleepMs = 10;

// Whether each read is acknowledged at once (see NetSetQuickAck).
std::atomic<bool> gQuickAck{true};

// A server that leaves Nagle on holds its next reply until the last one is
// acknowledged, and the kernel delays that acknowledgement by up to 40 ms
// unless told otherwise. Linux forgets the request after a while, so it is
// renewed after every read.
void AckAtOnce(std::int32_t sock) {
    if (!gQuickAck.load(std::memory_order_relaxed)) return;
    const int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

using A = TNetSessionAccess;

// One flag for the whole run: Cancel stops every session at once.
std::atomic<std::uint8_t> gCancel{0};

// A session on its way out after a cancel still owes the server its QUIT:
// its own waits then pass over the flag, which stays set for the others.
bool Cancelled(TNetSession& s) {
    return (gCancel != 0 && !A::CancelHeld(s)) || NetSessionStopped(s);
}

bool WaitEnded(TNetSession& s) {
    if (Cancelled(s) || (A::WaitLimited(s) && Clock::now() >= A::WaitDeadline(s))) return true;
    if (A::StateLimited(s) && Clock::now() >= A::StateDeadline(s)) {
        A::TimedOut(s) = true;
        return true;
    }
    return false;
}

bool RunIdleProc(TNetSession& s) {
    const TNetIdleProc idle = s.idle ? *s.idle : NetIdleProc;
    return idle ? idle() : false;
}

// 1 ready (or in error, which the next call reports), 0 not ready, -1 error.
int PollSocket(std::int32_t sock, short events, int timeoutMs) {
    if (sock < 0) return -1;
    pollfd p{};
    p.fd = sock;
    p.events = events;
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) return -1;
    return 1;
}

bool WouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Name look-ups in flight. One that is abandoned while the resolver still works
// on it must stay alive until the resolver is done with it.
struct TLookup {
    gaicb cb{};
    addrinfo hints{};
    std::string name;
};

std::mutex gAbandonedLock;
std::vector<TLookup*> gAbandoned;
// Look-ups in progress on any thread; NetCancelLookup abandons them all by
// moving the generation on.
std::atomic<int> gLookupsActive{0};
std::atomic<unsigned> gLookupGeneration{0};

void FreeLookup(TLookup* q) {
    if (q->cb.ar_result) freeaddrinfo(q->cb.ar_result);
    delete q;
}

void ReapAbandoned() {
    std::lock_guard<std::mutex> lock(gAbandonedLock);
    auto ended = [](TLookup* q) {
        if (gai_error(&q->cb) == EAI_INPROGRESS) return false;
        FreeLookup(q);
        return true;
    };
    gAbandoned.erase(std::remove_if(gAbandoned.begin(), gAbandoned.end(), ended), gAbandoned.end());
}

void AbandonLookup(TLookup* q) {
    if (gai_cancel(&q->cb) != EAI_NOTCANCELED) {
        FreeLookup(q);
        return;
    }
    std::lock_guard<std::mutex> lock(gAbandonedLock);
    gAbandoned.push_back(q);
}

std::uint32_t FirstIpv4(const addrinfo* ai) {
    for (; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr) {
            sockaddr_in sin;
            std::memcpy(&sin, ai->ai_addr, sizeof sin);
            return sin.sin_addr.s_addr;
        }
    }
    return NetNoAddress;
}

std::uint32_t LookUpName(TNetSession& session, const char* host, int* lookupError) {
    ReapAbandoned();
    auto* q = new TLookup;
    q->name = host;
    q->hints.ai_family = AF_INET;
    q->hints.ai_socktype = SOCK_STREAM;
    q->hints.ai_protocol = IPPROTO_TCP;
    q->cb.ar_name = q->name.c_str();
    q->cb.ar_request = &q->hints;
    gaicb* list[1] = {&q->cb};
    if (int e = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); e != 0) {
        *lookupError = e;
        delete q;
        return NetNoAddress;
    }
    const unsigned generation = gLookupGeneration;
    ++gLookupsActive;
    std::uint32_t addr = NetNoAddress;
    for (;;) {
        bool busy = RunIdleProc(session);
        if (WaitEnded(session) || gLookupGeneration != generation) {
            AbandonLookup(q);
            break;
        }
        int e = gai_error(&q->cb);
        if (e == EAI_INPROGRESS) {
            if (!busy) {
                timespec ts{0, kIdleSleepMs * 1000000L};
                gai_suspend(list, 1, &ts);
            }
            continue;
        }
        if (e == 0) addr = FirstIpv4(q->cb.ar_result);
        *lookupError = e;
        FreeLookup(q);
        break;
    }
    --gLookupsActive;
    return addr;
}

// A socket call's result as a layer gives it: a would-block asks for a retry.
long SocketResult(ssize_t n, long retry) {
    if (n >= 0) return static_cast<long>(n);
    return WouldBlock(errno) ? retry : -1;
}

// Tries the transfer, and waits for what it needs only when it cannot go on
// at once: a poll before every send and every read was most of what a
// command cost on a fast link. A layer may need the other direction first
// (TLS reads that must write, and the reverse).
template <class Op>
long WaitTransfer(TNetSession& session, std::int32_t sock, bool forWrite, Op transfer) {
    if (WaitEnded(session)) return -1;
    bool pollWrite = forWrite;
    for (;;) {
        long n = transfer();
        if (n == NetWantRead) pollWrite = false;
        else if (n == NetWantWrite) pollWrite = true;
        else return n;
        if (NetWaitReady(session, sock, pollWrite) < 0) return -1;
    }
}

// The connect's own error once the socket is writable; 0 when it connected.
int ConnectError(std::int32_t sock) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno ? errno : EIO;
    return err;
}

void SetConnectError(TNetSession& session, TNetConnectFailure reason, int code) {
    session.connectError.reason = reason;
    session.connectError.code = code;
}

}  // namespace

void NetNotify(TNetStatus* status, std::uint32_t event) {
    if (!status) return;
    status->event = event;
    if (status->callback) status->callback(status);
}

void NetSetCancel(std::uint8_t flag) {
    gCancel = flag ? 1 : 0;
}

void NetHoldCancel(TNetSession& session, bool hold) {
    A::CancelHeld(session) = hold;
}

void NetSetSessionStop(TNetSession& session, const std::atomic<bool>* stop) {
    A::Stop(session) = stop;
}

bool NetSessionStopped(const TNetSession& session) {
    const std::atomic<bool>* stop = A::Stop(session);
    return stop && stop->load();
}

std::uint8_t NetCancelled() {
    return gCancel;
}

bool NetDefaultIdleProc() {
    // A pass of the window's events repaints every line that changed, and the
    // waits of a mailing run come by thousands of times a second: painting then
    // cost more than the mail. A pass every few milliseconds keeps the window
    // alive and Cancel quick.
    static std::uint32_t last = 0;
    static bool ran = false;
    std::uint32_t now = GetTickCount();
    if (ran && now - last < kIdleIntervalMs) return false;
    ran = true;
    last = now;
    return ProcessOneMessage(nullptr);
}

bool NetStartup() {
    return true;
}

void NetCleanup() {
    ReapAbandoned();
}

void NetLimitWaits(TNetSession& session, std::uint32_t ms) {
    A::WaitLimited(session) = ms != 0;
    A::WaitDeadline(session) = Clock::now() + std::chrono::milliseconds(ms);
}

void NetSetTimeLimits(TNetSession& session, const TNetTimeLimits& limits) {
    session.limits = limits;
}

const TNetTimeLimits& NetTimeLimits(const TNetSession& session) {
    return session.limits;
}

void NetBeginWait(TNetSession& session, TNetWaitKind kind) {
    const Clock::time_point start = Clock::now();
    const std::uint32_t limit = kind < nwKinds ? session.limits.ms[kind] : 0;
    A::TimedOut(session) = false;
    A::StateLimited(session) = limit != 0;
    A::StateDeadline(session) = start + std::chrono::milliseconds(limit);
    A::StateStart(session) = start.time_since_epoch().count();
    A::StateLimit(session) = limit;
    A::StateWaiting(session) = true;
}

void NetEndWait(TNetSession& session) {
    A::StateWaiting(session) = false;
    A::StateLimited(session) = false;
    A::StateLimit(session) = 0;
}

bool NetTimedOut(const TNetSession& session) {
    return A::TimedOut(session);
}

std::uint32_t NetWaitElapsed(const TNetSession& session) {
    if (!A::StateWaiting(session)) return 0;
    const Clock::time_point start{Clock::duration(A::StateStart(session).load())};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return static_cast<std::uint32_t>(std::max<long long>(ms, 0));
}

std::uint32_t NetWaitLimit(const TNetSession& session) {
    return A::StateWaiting(session) ? A::StateLimit(session).load() : 0;
}

bool NetIsNumericHost(const char* host) {
    if (!host) return true;
    const char* dot = std::strrchr(host, '.');
    unsigned char first = static_cast<unsigned char>(dot ? dot[1] : host[0]);
    bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    return !letter;
}

std::uint32_t NetResolveHost(TNetSession& session, const char* host, TNetStatus* status) {
    if (status) {
        status->text = host;
        NetNotify(status, neResolving);
    }
    SetConnectError(session, ncNameNotFound, 0);
    if (!host) return NetNoAddress;
    std::uint32_t addr = NetNoAddress;
    if (NetIsNumericHost(host)) addr = inet_addr(host);
    int lookupError = 0;
    if (addr == NetNoAddress && !Cancelled(session)) addr = LookUpName(session, host, &lookupError);
    if (addr == NetNoAddress) SetConnectError(session, Cancelled(session) ? ncCancelled : ncNameNotFound, lookupError);
    return addr;
}

TNetConnectError NetLastConnectError(const TNetSession& session) {
    return session.connectError;
}

TNetConnectFailure NetConnectFailureOf(int error) {
    switch (error) {
        case 0: return ncNone;
        case ECONNREFUSED: return ncRefused;
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case EHOSTDOWN: return ncNoRoute;
        case ETIMEDOUT: return ncTimedOut;
        default: return ncOther;
    }
}

bool NetLookupInProgress() {
    return gLookupsActive > 0;
}

bool NetCancelLookup() {
    if (gLookupsActive == 0) return false;
    ++gLookupGeneration;
    return true;
}

int NetSetOptions(std::int32_t sock, std::uint8_t full) {
    bool ok = true;
    auto set = [&](int level, int name, const void* value, socklen_t len) {
        if (setsockopt(sock, level, name, value, len) != 0) ok = false;
    };
    const int zero = 0, one = 1;
    set(SOL_SOCKET, SO_DEBUG, &zero, sizeof zero);
    set(SOL_SOCKET, SO_DONTROUTE, &zero, sizeof zero);
    set(SOL_SOCKET, SO_REUSEADDR, &zero, sizeof zero);
    // The send and receive buffers are left to the kernel, which grows them to
    // what the link carries: fixed at 8 KB, a session across 30 ms spent most
    // of its time waiting to write, and a large message on loopback went at a
    // seventh of the speed. Setting any size would turn that growth off.
    if (full) {
        const linger off{0, 0}, resetOnClose{1, 0};
        set(SOL_SOCKET, SO_LINGER, &off, sizeof off);
        set(SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
        set(SOL_SOCKET, SO_KEEPALIVE, &zero, sizeof zero);
        set(SOL_SOCKET, SO_OOBINLINE, &zero, sizeof zero);
        // Nagle off: with it on, every message waited for the peer's delayed
        // acknowledgement of its last small piece.
        set(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return ok ? 1 : 0;
}

void NetSetQuickAck(bool on) {
    gQuickAck = on;
}

std::int32_t NetConnect(TNetSession& session, const char* host, std::uint32_t port, TNetStatus* status) {
    // The look-up and the connection count towards the wait for the greeting.
    NetBeginWait(session, nwGreeting);
    std::uint32_t addr = NetResolveHost(session, host, status);
    if (addr == NetNoAddress) return -1;
    std::int32_t sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
        SetConnectError(session, ncOther, errno);
        return -1;
    }
    SetConnectError(session, ncOther, 0);
    int nonBlocking = 1;
    bool connected = false;
    if (ioctl(sock, FIONBIO, &nonBlocking) == 0 && NetSetOptions(sock, 1)) {
        NetNotify(status, neSocketReady);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<std::uint16_t>(port));
        sin.sin_addr.s_addr = addr;
        SetConnectError(session, ncCancelled, 0);
        if (!Cancelled(session)) {
            if (::connect(sock, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) {
                connected = true;
            } else if (errno != EINPROGRESS) {
                SetConnectError(session, NetConnectFailureOf(errno), errno);
            } else if (NetWaitReady(session, sock, true) == 1) {
                int err = ConnectError(sock);
                connected = err == 0;
                if (!connected) SetConnectError(session, NetConnectFailureOf(err), err);
            } else if (Cancelled(session)) {
                SetConnectError(session, ncCancelled, 0);
            } else if (WaitEnded(session)) {
                // The waits' time limit ran out before the server answered.
                SetConnectError(session, ncTimedOut, ETIMEDOUT);
            } else {
                SetConnectError(session, ncOther, errno);
            }
        }
        if (connected) {
            SetConnectError(session, ncNone, 0);
            char dotted[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &sin.sin_addr, dotted, sizeof dotted);
            if (status) {
                status->text = dotted;
                status->port = ntohs(sin.sin_port);
            }
            NetNotify(status, neConnected);
            return sock;
        }
    }
    NetAbortClose(session, sock);
    return -1;
}

void NetSetLayer(TNetSession& session, std::int32_t sock, TNetLayer* layer) {
    std::unique_ptr<TNetLayer> owned(layer);
    auto& layers = A::Layers(session);
    for (auto it = layers.begin(); it != layers.end(); ++it) {
        if (it->first != sock) continue;
        if (owned) it->second = std::move(owned);
        else layers.erase(it);
        return;
    }
    if (owned) layers.emplace_back(sock, std::move(owned));
}

TNetLayer* NetLayer(TNetSession& session, std::int32_t sock) {
    for (auto& [s, layer] : A::Layers(session))
        if (s == sock) return layer.get();
    return nullptr;
}

int NetAbortClose(TNetSession& session, std::int32_t sock) {
    if (sock < 0) return -1;
    NetSetLayer(session, sock, nullptr);
    ::shutdown(sock, SHUT_RDWR);
    char scratch[256];
    while (::recv(sock, scratch, sizeof scratch, 0) > 0) RunIdleProc(session);
    const linger resetOnClose{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
    return ::close(sock);
}

int NetPollRead(std::int32_t sock) {
    return PollSocket(sock, POLLIN, 0);
}

int NetPollWrite(std::int32_t sock) {
    return PollSocket(sock, POLLOUT, 0);
}

int NetWaitReady(TNetSession& session, std::int32_t sock, bool forWrite) {
    TNetLayer* layer = forWrite ? nullptr : NetLayer(session, sock);
    for (;;) {
        bool busy = RunIdleProc(session);
        if (WaitEnded(session)) return -1;
        if (layer && layer->Buffered()) return 1;
        int r = PollSocket(sock, forWrite ? POLLOUT : POLLIN, busy ? 0 : kIdleSleepMs);
        if (r != 0) return r;
    }
}

namespace {

// A receive after the wait; ack says whether its bytes are acknowledged at once.
long WaitRecv(TNetSession& session, std::int32_t sock, void* buffer, std::size_t size, int flags, bool ack) {
    if (size == 0) {
        RunIdleProc(session);
        return WaitEnded(session) ? -1 : 0;
    }
    const bool peek = (flags & MSG_PEEK) != 0;
    long n = WaitTransfer(session, sock, false, [&] {
        if (TNetLayer* layer = NetLayer(session, sock)) return layer->Read(buffer, size, peek);
        return SocketResult(::recv(sock, buffer, size, flags), NetWantRead);
    });
    if (n > 0 && !peek && ack) AckAtOnce(sock);
    return n;
}

}  // namespace

long NetWaitRecv(TNetSession& session, std::int32_t sock, void* buffer, std::size_t size, int flags) {
    return WaitRecv(session, sock, buffer, size, flags, true);
}

void NetAckAtOnce(std::int32_t sock) {
    AckAtOnce(sock);
}

long NetWaitSend(TNetSession& session, std::int32_t sock, const void* data, std::size_t length, int flags) {
    return WaitTransfer(session, sock, true, [&] {
        if (TNetLayer* layer = NetLayer(session, sock)) return layer->Write(data, length);
        // A peer that went away must fail the send, not kill the program.
        return SocketResult(::send(sock, data, length, flags | MSG_NOSIGNAL), NetWantWrite);
    });
}

long NetSendAll(TNetSession& session, std::int32_t sock, const void* data, std::size_t length,
                std::int32_t chunkSize) {
    const char* bytes = static_cast<const char*>(data);
    std::size_t chunk = chunkSize > 0 ? std::min(static_cast<std::size_t>(chunkSize), length) : length;
    std::size_t piece = chunk, sent = 0;
    bool error = false;
    while (!Cancelled(session) && !error && sent < length) {
        long n = NetWaitSend(session, sock, bytes + sent, piece, 0);
        if (n < 0) {
            error = true;
        } else {
            sent += static_cast<std::size_t>(n);
            piece = std::min(length - sent, chunk);
        }
    }
    if (error || Cancelled(session)) return -1;
    return static_cast<long>(sent);
}

int NetReceiveUntil(TNetSession& session, std::int32_t sock, char* buffer, std::int32_t size, TUnitTest test,
                    void* user) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = '\0';
    const std::int32_t capacity = size - 1;
    std::int32_t pos = 0, room = capacity;
    for (;;) {
        long n = NetWaitRecv(session, sock, buffer + pos, static_cast<std::size_t>(room), MSG_PEEK);
        if (n <= 0) return 0;
        std::int32_t end = test(buffer, pos + static_cast<std::int32_t>(n), user);
        if (end > pos && end <= pos + n) {
            // Consume exactly the unit: what follows it belongs to the next read.
            // Its acknowledgement waits for what the caller sends next, which
            // carries it; in a command-and-reply exchange an immediate one
            // would be a packet more each way and a call more each reply.
            long want = end - pos;
            long got = WaitRecv(session, sock, buffer + pos, static_cast<std::size_t>(want), 0, false);
            if (got != want) {
                buffer[pos + std::max(got, 0L)] = '\0';
                return 0;
            }
            buffer[end] = '\0';
            return 1;
        }
        long got = NetWaitRecv(session, sock, buffer + pos, static_cast<std::size_t>(n), 0);
        if (got <= 0) {
            buffer[pos] = '\0';
            return 0;
        }
        pos += static_cast<std::int32_t>(got);
        buffer[pos] = '\0';
        if (pos >= capacity) return 0;
        room = capacity - pos;
    }
}

TNetBuffer::TNetBuffer(std::size_t size)
    : data_(static_cast<char*>(AllocateOrExit(size))), size_(size) {}

TNetBuffer::~TNetBuffer() {
    FreeBlock(data_);
}

}  // namespace zarvo
