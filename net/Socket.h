// The socket layer of the mail library: TCP connections over POSIX sockets
// (IPv4), polling waits that keep the window alive through the idle procedure,
// a process-wide cancel flag, and the status record every operation reports
// its events through. Everything runs on the calling thread; several sessions
// may run at once on threads of their own, since what belongs to a session
// (its idle procedure, time limits and current wait, the last connect error
// and reply, its TLS layers) lives in the TNetSession every call is given.
#pragma once

#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvo {

// Event codes of TNetStatus::event (4 and 5 are not raised).
enum TNetEvent : std::uint32_t {
    neResolving = 1,
    neSocketReady = 2,
    neConnected = 3,
    neProgress = 6,
    neCommandSent = 7,
    neReplyReceived = 8,
    neAwaitGreeting = 9,
    neSessionReady = 10,
};

struct TNetStatus;
class TNetSession;
// The return value is ignored.
using TNetCallback = int (*)(TNetStatus* status);

// Owned by the caller and passed to every operation; the layer fills it and
// then calls the callback synchronously.
struct TNetStatus {
    std::uint32_t port = 0;      // remote port, host byte order (neConnected)
    const char* text = nullptr;  // the event's text, valid during the callback only
    TNetCallback callback = nullptr;
    std::uint32_t event = 0;
    std::int32_t total = 0;      // bytes moved so far in a file transfer
    std::int32_t elapsed = 0;    // milliseconds since the transfer began
    void* user = nullptr;        // the caller's own, for the callback
};

// Sets status->event and calls the callback; nothing when either is missing.
void NetNotify(TNetStatus* status, std::uint32_t event);

// The process-wide cancel flag, tested by every wait on every thread.
void NetSetCancel(std::uint8_t flag);
std::uint8_t NetCancelled();

// Called by every wait between polls; true when it dispatched something. The
// default runs ProcessOneMessage() (the window layer installs the real pump).
// NetIdleProc is the window thread's: the procedure of every session that
// names none of its own (a session on a thread of its own names none at all).
using TNetIdleProc = bool (*)();
extern TNetIdleProc NetIdleProc;
bool NetDefaultIdleProc();

constexpr std::int32_t NetChunkSize = 512;
constexpr std::uint32_t NetNoAddress = 0xFFFFFFFFu;  // "not resolved" (INADDR_NONE)

// Start-up and clean-up around a run of network work. Start-up cannot fail on
// this platform; clean-up releases look-ups that were abandoned and have ended.
bool NetStartup();
void NetCleanup();

// The address (network byte order) of a host name or dotted address, or
// NetNoAddress. The name look-up runs asynchronously, polled by the wait loop,
// and is abandoned when the cancel flag is set or NetCancelLookup is called.
std::uint32_t NetResolveHost(TNetSession& session, const char* host, TNetStatus* status);
// True when the name should first be tried as a dotted address.
bool NetIsNumericHost(const char* host);
// True while NetResolveHost waits for a look-up.
bool NetLookupInProgress();
// Abandons the look-up in progress (the resolve then fails); true when there was one.
bool NetCancelLookup();

// Why the last NetConnect gave no connection, so that the user can be told
// what to check.
enum TNetConnectFailure : std::uint8_t {
    ncNone = 0,          // the last attempt connected
    ncNameNotFound = 1,  // the name look-up found no address
    ncRefused = 2,       // nothing listens on that port (ECONNREFUSED)
    ncNoRoute = 3,       // no route to the host or its network
    ncTimedOut = 4,      // the server never answered the connection
    ncCancelled = 5,     // the user stopped the attempt
    ncOther = 6,         // another system error (code holds its errno)
};
struct TNetConnectError {
    TNetConnectFailure reason = ncNone;
    int code = 0;  // the errno or look-up error behind the reason, 0 when none
};
TNetConnectError NetLastConnectError(const TNetSession& session);
// The reason an errno of a failed connect stands for.
TNetConnectFailure NetConnectFailureOf(int error);

// 1 when every option was set, else 0; every option is attempted. The
// buffers keep the kernel's own sizing; the full set adds no linger (a reset
// on close), no keep-alive, no out-of-band inline and TCP_NODELAY.
int NetSetOptions(std::int32_t sock, std::uint8_t full);
// Every read that takes bytes asks the kernel to acknowledge them at once
// (TCP_QUICKACK), so that a server whose replies wait for an acknowledgement
// is not held by a delayed one. On by default; the benchmark turns it off to
// measure what it gives.
void NetSetQuickAck(bool on);
// Asks for that immediate acknowledgement of what was read last (when the
// switch is on): for a reader that leaves the acknowledgement to its next
// command (NetReceiveUntil) and then expects more without sending.
void NetAckAtOnce(std::int32_t sock);
// A connected non-blocking socket, or -1.
std::int32_t NetConnect(TNetSession& session, const char* host, std::uint32_t port, TNetStatus* status);
// Shuts down, drains and closes with a reset (its layer goes); the result of close().
int NetAbortClose(TNetSession& session, std::int32_t sock);

// Zero-time-out readiness polls: 1 ready, 0 not ready, -1 error.
int NetPollRead(std::int32_t sock);
int NetPollWrite(std::int32_t sock);
// One wait for readiness as every wait of the layer does it: idle procedure,
// cancel test, poll (sleeping on the socket up to 10 ms when neither the
// socket nor the idle procedure had anything). 1 ready, -1 cancelled or error.
int NetWaitReady(TNetSession& session, std::int32_t sock, bool forWrite);

// recv()/send() after the wait: byte count (0 = closed for a receive), or -1.
long NetWaitRecv(TNetSession& session, std::int32_t sock, void* buffer, std::size_t size, int flags);
long NetWaitSend(TNetSession& session, std::int32_t sock, const void* data, std::size_t length, int flags);
// The length, or -1 on error or when the cancel flag is set at the end.
long NetSendAll(TNetSession& session, std::int32_t sock, const void* data, std::size_t length,
                std::int32_t chunkSize);

// Completeness test of NetReceiveUntil: end offset of the complete unit (> 0),
// 0 while incomplete, negative when the data cannot be a valid unit.
using TUnitTest = std::int32_t (*)(const char* buffer, std::int32_t count, void* user);
// Reads exactly one unit, leaving what follows it in the socket. 1 when a
// complete unit was read; the buffer is NUL-terminated either way. A part of
// a unit is acknowledged at once, so that the rest is not held behind it; the
// read that completes it leaves its acknowledgement to what the caller sends
// next (NetAckAtOnce where nothing is sent before the next unit).
int NetReceiveUntil(TNetSession& session, std::int32_t sock, char* buffer, std::int32_t size, TUnitTest test,
                    void* user);

// A layer over a connection's bytes (TLS). While a socket has one, the waits
// read and write through it; the socket's own readiness still drives the polls.
constexpr long NetWantRead = -2;   // the layer needs the socket readable, then a retry
constexpr long NetWantWrite = -3;  // the layer needs the socket writable, then a retry
class TNetLayer {
public:
    virtual ~TNetLayer() = default;
    // Byte count (0 = closed), -1 error, or NetWantRead / NetWantWrite.
    virtual long Read(void* buffer, std::size_t size, bool peek) = 0;
    virtual long Write(const void* data, std::size_t length) = 0;
    // True when received bytes are already decoded: a read needs no poll.
    virtual bool Buffered() = 0;
};
// Gives the session's socket a layer (owned from now on); nullptr removes and
// deletes it. NetAbortClose removes it too.
void NetSetLayer(TNetSession& session, std::int32_t sock, TNetLayer* layer);
TNetLayer* NetLayer(TNetSession& session, std::int32_t sock);

// Makes every wait of the session end like a cancel once ms milliseconds have
// passed; 0 lifts the limit. For exchanges that may never be answered (QUIT
// after a cancel).
void NetLimitWaits(TNetSession& session, std::uint32_t ms);
// While held, the session's waits pass over the cancel flag, which stays set
// for every other session: for the exchange a session still owes the server
// after a cancel (bound it with NetLimitWaits).
void NetHoldCancel(TNetSession& session, bool hold);
// A flag of the session that ends its waits as a cancel would, without
// cancelling the run: set when other sessions have finished the work this one
// was opening for. Null: none.
void NetSetSessionStop(TNetSession& session, const std::atomic<bool>* stop);
// The session's flag was set (and so ended the last wait).
bool NetSessionStopped(const TNetSession& session);

// Time limits of the waits, one for each state of a mail session (RFC 5321
// section 4.5.3.2 requires a client to have them). A state's limit runs from
// NetBeginWait until the next state begins; a wait that passes it ends like a
// cancel, and NetTimedOut says so. A limit of 0 is none.
enum TNetWaitKind : std::uint8_t {
    nwGreeting,   // the name look-up, the connection and the server's greeting
    nwCommand,    // a command and its reply
    nwDataStart,  // DATA and its 354
    nwDataBlock,  // each block of message text
    nwDataEnd,    // the reply to the end of the message
    nwHandshake,  // a TLS handshake
    nwKinds,
};
struct TNetTimeLimits {
    std::uint32_t ms[nwKinds] = {};
};
void NetSetTimeLimits(TNetSession& session, const TNetTimeLimits& limits);
const TNetTimeLimits& NetTimeLimits(const TNetSession& session);
// The state of the given kind begins now.
void NetBeginWait(TNetSession& session, TNetWaitKind kind);
// No state is waiting any more (NetWaitElapsed gives 0 until the next begins).
void NetEndWait(TNetSession& session);
// True when the last wait that ended early ended at its time limit.
bool NetTimedOut(const TNetSession& session);
// Milliseconds since the current state began, 0 when none is waiting. Any
// thread may ask (the progress dialog asks of a session on a thread of its own).
std::uint32_t NetWaitElapsed(const TNetSession& session);
// The limit of the current state in milliseconds, 0 for none.
std::uint32_t NetWaitLimit(const TNetSession& session);

// The last reply that the reply protocol tried to read on a session: its code
// (-1 when none came) and its text (net/Reply.h reads and clears it).
struct TLastReply {
    int code = -1;
    std::string text;
};

// What belongs to one session of the layer, passed to every call that waits,
// connects or reads replies for it. One thread uses a session at a time; its
// current wait may be read from any thread (NetWaitElapsed).
class TNetSession {
public:
    // idle: the session's own idle procedure (nullptr: none); without one it
    // takes NetIdleProc, the window thread's, at every wait.
    TNetSession() = default;
    explicit TNetSession(TNetIdleProc idle) : idle(idle) {}
    TNetSession(const TNetSession&) = delete;
    TNetSession& operator=(const TNetSession&) = delete;
    ~TNetSession();

    std::optional<TNetIdleProc> idle;
    TNetTimeLimits limits;
    TNetConnectError connectError;
    TLastReply lastReply;

private:
    friend class TNetSessionAccess;
    using Clock = std::chrono::steady_clock;
    bool cancelHeld_ = false;
    const std::atomic<bool>* stop_ = nullptr;
    bool waitLimited_ = false;  // NetLimitWaits
    Clock::time_point waitDeadline_;
    // The current state's wait; its start and limit are read from other threads.
    std::atomic<bool> stateWaiting_{false};
    std::atomic<std::int64_t> stateStart_{0};  // Clock ticks
    std::atomic<std::uint32_t> stateLimit_{0};
    bool stateLimited_ = false;
    bool timedOut_ = false;
    Clock::time_point stateDeadline_;
    std::vector<std::pair<std::int32_t, std::unique_ptr<TNetLayer>>> layers_;
};

// A zeroed heap block from AllocateOrExit, freed when the owner goes.
class TNetBuffer {
public:
    explicit TNetBuffer(std::size_t size);
    ~TNetBuffer();
    TNetBuffer(const TNetBuffer&) = delete;
    TNetBuffer& operator=(const TNetBuffer&) = delete;
    char* Data() const { return data_; }
    std::size_t Size() const { return size_; }

private:
    char* data_;
    std::size_t size_;
};

}  // namespace zarvo
