// The SMTP connection and envelope operations, on the reply protocol that the
// FTP client shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/TextFormat.h"
#include "net/Reply.h"
#include "net/Socket.h"

namespace zarvo {

constexpr std::int32_t kSmtpCommandSize = 2048;
constexpr std::int32_t kSmtpReplySize = 2048;
constexpr std::int32_t kGreetingSize = 4096;

// The "smtp" service port, looked up by the first SmtpOpen of the process; -1
// until then.
extern std::atomic<std::int32_t> SmtpPort;

int SmtpCommandText(TNetSession& session, std::int32_t sock, TNetStatus* status, const std::string& command,
                    TNetWaitKind wait = nwCommand);

template <class... A>
int SmtpCommand(TNetSession& session, std::int32_t sock, TNetStatus* status, std::string_view format, const A&... args) {
    return SmtpCommandText(session, sock, status, BoundedCommand(Fmt(format, args...), kSmtpCommandSize));
}

// An opening's result beyond -2 and -3: the server sent no greeting in time.
constexpr int kSmtpNoGreeting = -13;

// 1 open (*sock valid); -2 no connection (*sock -1); -3 connected but the
// greeting, EHLO or HELO failed (closed, *sock -1); kSmtpNoGreeting when no
// greeting came within its time limit after a plain connection. greetingName
// as for SmtpGreetingName.
int SmtpOpen(TNetSession& session, std::int32_t* sock, const char* server, TNetStatus* status,
             std::string_view greetingName = {});
// SmtpOpen on the port given, without the service look-up.
int SmtpOpenAt(TNetSession& session, std::int32_t* sock, const char* server, std::uint32_t port, TNetStatus* status,
               std::string_view greetingName = {});
// The "smtp" service port (SmtpPort), looked up on the first call.
std::uint32_t SmtpServicePort(const char* server, TNetStatus* status);
// One step of an opening on the connected socket: 1 to go on, else the
// opening's result.
using TSmtpOpenStep = std::function<int(std::int32_t sock)>;
// Every opening of a session: connects, runs beforeGreeting (a TLS handshake),
// awaits the 220 greeting and runs afterGreeting (EHLO, or HELO where it is
// refused, and what follows); a step left empty is skipped. 1 open; -2 no connection; -3 no 220
// greeting; or the failing step's result. Any failure closes the connection
// (*sock -1).
int SmtpOpenWith(TNetSession& session, std::int32_t* sock, const char* server, std::uint32_t port, TNetStatus* status,
                 const TSmtpOpenStep& beforeGreeting, const TSmtpOpenStep& afterGreeting);
// The name the client greets with. configured, when it is a domain name or an
// address literal ("[192.0.2.10]"); else the machine's fully qualified host
// name; else the address literal of the connection's local address, which a
// receiving system can check against the connection.
std::string SmtpGreetingName(std::int32_t sock, std::string_view configured);
// A domain name (letters, digits and '-' in labels of 1 to 63, 253 at most)
// or an address literal: what EHLO may carry.
bool IsGreetingName(std::string_view name);
// Where the machine's host name comes from: by default its own name, made
// fully qualified through the local resolver's canonical name where it is
// not; a test puts its own in place (nullptr restores the default).
using THostNameSource = std::string (*)();
void SmtpSetHostNameSource(THostNameSource source);

// The greeting exchange: EHLO with the name; HELO when EHLO is refused and
// nothing needs the extensions (RFC 5321 section 3.2). 1 EHLO accepted (*reply
// holds its lines); 2 HELO accepted; 0 EHLO refused where the extensions are
// needed (*reply holds the refusal); -3 no exchange or HELO refused.
int SmtpHello(TNetSession& session, std::int32_t sock, std::string_view name, bool needExtensions, TNetStatus* status,
              std::string* reply);

// Awaits and reports the server's greeting; the reply code or -1.
int SmtpGreeting(TNetSession& session, std::int32_t sock, TNetStatus* status);
// 1 when answered 250, else 0.
int SmtpReset(TNetSession& session, std::int32_t sock, TNetStatus* status);
// 1 when answered 250, else 0; an address that IsEnvelopeAddress refuses
// (without SMTPUTF8) is never sent (0).
int SmtpMailFrom(TNetSession& session, std::int32_t sock, const char* address, TNetStatus* status);
// The results of SmtpRcptTo.
enum : int {
    kRcptAccepted = 1,   // 250, 251
    kRcptRefused = -4,   // any 5xx, or an address IsEnvelopeAddress refuses
                         // (without SMTPUTF8), which is never sent
    kRcptDeferred = -5,  // any 4xx but 421: try again later
    kRcptFailed = 0,     // a failed exchange, 421 (the server is closing) or another reply
};
// One of the results above; LastReply(session) holds the reply's code and text.
int SmtpRcptTo(TNetSession& session, std::int32_t sock, const char* address, TNetStatus* status);
// What a reply code says, as one of the results above: the one reading of
// replies for the envelope and the message alike.
int SmtpReplyClass(int code);
// An address the envelope can carry (in its wire form, WireMailAddress): one
// the address check takes, and whose local part is ASCII unless the
// transaction goes with SMTPUTF8.
bool IsEnvelopeAddress(const char* address, bool smtpUtf8 = false);
// "MAIL FROM:<sender>" in the sender's wire form, with SMTPUTF8 (RFC 6531)
// and BODY=8BITMIME (where the server offers it) for a transaction that
// needs UTF-8; without, what it always was.
std::string MailFromCommand(const char* sender, bool smtpUtf8, bool eightBitMime);
// "RCPT TO:<address>" in the address's wire form.
std::string RcptToCommand(const char* address);

// The wire of one session: commands and message text gathered into few
// writes, and the replies read back in the order their commands went out,
// each with the tag its sender gave the command. Without pipelining every
// reply is read exactly, nothing beyond it; with it, replies that come back to
// back are taken from one read.
class TSmtpPipe {
public:
    TSmtpPipe(TNetSession& session, std::int32_t sock, TNetStatus* status, bool pipelining)
        : session_(session), sock_(sock), status_(status), pipelining_(pipelining), reader_(kGreetingSize) {}
    TNetSession& Session() const { return session_; }
    std::int32_t Sock() const { return sock_; }
    bool Pipelining() const { return pipelining_; }
    // Queues a command line (cut to kSmtpCommandSize) whose reply is owed; wait
    // is the time limit the reply has.
    void Command(const std::string& line, TNetWaitKind wait, std::uint64_t tag = 0);
    // A reply is owed for what was queued last (the end of a message).
    void Owe(TNetWaitKind wait, std::uint64_t tag = 0) { owed_.push_back({tag, wait, queued_}); }
    // Queues message text, for which no reply is owed.
    void Text(const char* bytes, std::size_t n);
    // Message text of size bytes from the start of the file fd, after what is
    // queued: straight from the file to the socket where no layer (TLS)
    // stands between, else read and written. False when it did not all go.
    bool FileText(int fd, std::uint64_t size);
    // Writes what is queued; false when the connection took it not.
    bool Flush();
    // Writes what is queued, then reads the reply owed longest: its code, or
    // -1 when none came (nothing owed, the connection lost, a time limit).
    // *tag gets its command's tag; LastReply(session) holds the reply.
    int Reply(std::uint64_t* tag = nullptr);
    // Reply, without writing or waiting: from what has arrived already (after
    // a cancel, what the server said still counts); -1 when no whole reply has.
    int ReplyArrived(std::uint64_t* tag = nullptr);
    // Replies still owed.
    std::size_t Owed() const { return owed_.size(); }
    // Every byte queued so far.
    std::uint64_t Queued() const { return queued_; }
    // The bytes queued up to the last write attempt: what the server may have
    // received (a failed write may have sent part of what it was given).
    std::uint64_t Attempted() const { return attempted_; }
    // Whether the command the reply owed longest answers has gone to a write:
    // else no reply to it can come.
    bool FrontWritten() const { return !owed_.empty() && attempted_ >= owed_.front().at; }
    // Reply without writing anything first (after a cancel, only what went
    // already is answered), even after a failed write.
    int ReplyOwed(std::uint64_t* tag = nullptr);
    // The bytes that came were no reply (a malformed first line, a line
    // longer than a reply can be): the wire cannot be trusted any more.
    bool Garbled() const { return reader_.Broken(); }
    // More replies have come than are owed (with pipelining: complete ones
    // held beyond those owed, or anything when nothing is owed): one of them
    // answers nothing that was sent.
    bool Surplus();

    // Queued bytes are written once this many are held.
    static constexpr std::size_t kWriteSize = 64 * 1024;

private:
    void Notify(int code);

    struct TOwed {
        std::uint64_t tag;
        TNetWaitKind wait;
        std::uint64_t at;  // queued_ once its command was queued
    };
    int Read(std::uint64_t* tag);
    TNetSession& session_;
    std::int32_t sock_;
    TNetStatus* status_;
    bool pipelining_;
    bool failed_ = false;
    bool textHeld_ = false;
    TNetWaitKind lastWait_ = nwCommand;
    std::string out_;
    std::deque<TOwed> owed_;
    TReplyReader reader_;
    std::uint64_t queued_ = 0;
    std::uint64_t attempted_ = 0;
};

// Sends QUIT even after a cancel, then closes the socket; always 1.
int SmtpQuit(TNetSession& session, std::int32_t sock, TNetStatus* status);

// How long QUIT waits for its reply after a cancel: the server may still be
// reading message text and owe no reply at all.
constexpr std::uint32_t kQuitAfterCancelMs = 2000;
// That bound, kQuitAfterCancelMs unless set (tests that cancel many sessions
// set a short one); 0 sets the default back.
void SmtpSetQuitAfterCancelMs(std::uint32_t ms);
std::uint32_t SmtpQuitAfterCancelMs();

}  // namespace zarvo
