// The reply protocol that SMTP and FTP share: three-digit replies, single and
// multi-line, exchanged for commands of bounded length and reported through the
// status record. Each protocol adds only its own commands on top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/Socket.h"

namespace zarvo {

constexpr std::int32_t kNotifyReplySize = 4096;
constexpr std::int32_t kCommandLogSize = 100;
constexpr std::int32_t kCommandLogChars = 90;

// End offset of the complete reply in the first count bytes, 0 while
// incomplete, -1 when the first line is malformed. user is not used.
std::int32_t ReplyComplete(const char* buffer, std::int32_t count, void* user);
// The number formed by the reply's first three characters.
int ReplyCode(const char* reply);
// The last reply that ReadReply tried to read on the session: its code (-1
// when none came) and its text. Callers that must tell a refusal from a
// deferral or a lost connection read it after the exchange.
const TLastReply& LastReply(const TNetSession& session);
void ClearLastReply(TNetSession& session);

// The reply code, or -1 when no complete reply was read.
int ReadReply(TNetSession& session, std::int32_t sock, char* buffer, std::int32_t size);
// Sends a complete command line and reads its reply; the reply code or -1.
// A command holding "PASS" is logged as "PASS xxxx", the AUTH command ("AUTH"
// and a blank) as "AUTH xxxx".
// The exchange is one state of the session's time limits (wait).
int SendCommand(TNetSession& session, std::int32_t sock, const char* command, char* reply, std::int32_t replySize,
                TNetStatus* status, TNetWaitKind wait = nwCommand);
// SendCommand with the log text given: for lines that carry credentials.
int SendCommandLogged(TNetSession& session, std::int32_t sock, const char* command, const char* logText, char* reply,
                      std::int32_t replySize, TNetStatus* status, TNetWaitKind wait = nwCommand);
// Reads one reply and reports it; the reply code or -1.
int ReadReplyNotify(TNetSession& session, std::int32_t sock, TNetStatus* status);

// What the status line shows for a command: "PASS xxxx" for one holding
// "PASS", "AUTH xxxx" for the AUTH command, else the line cut to a few words.
std::string CommandLogText(const char* command);

// Replies that come back to back, as they do for pipelined commands: bytes in
// any pieces in, each complete reply out in the order it came.
class TReplyReader {
public:
    // A reply longer than maxReply bytes is none.
    explicit TReplyReader(std::size_t maxReply) : max_(maxReply) {}
    void Feed(const char* bytes, std::size_t n);
    // 1: *reply holds the next reply, line ends kept; 0: it is not complete
    // yet; -1: what is held cannot begin a reply (a malformed first line, or
    // no end within maxReply bytes), and never will.
    int Next(std::string* reply);
    // Bytes received and not yet taken as a reply.
    std::size_t Held() const { return held_.size() - start_; }
    // Whole replies received and not yet taken, up to the first that is not one.
    std::size_t WholeHeld() const;
    // Next found bytes that can never be a reply.
    bool Broken() const { return broken_; }
    // The next reply from the socket, received as needed; its code, or -1 when
    // none came whole (the connection ended, a wait ended, the bytes were no
    // reply). LastReply holds it.
    int Read(TNetSession& session, std::int32_t sock);
    // Read without a wait: from what has arrived already; -1 when no whole
    // reply has.
    int ReadArrived(TNetSession& session, std::int32_t sock);

private:
    int Take(TNetSession& session, std::int32_t sock, bool wait);

    std::string held_;
    std::size_t start_ = 0;
    std::size_t max_;
    bool broken_ = false;
};

// The command formatted into its bounded buffer (cut on a character boundary).
std::string BoundedCommand(std::string command, std::int32_t bufferSize);

// True when the text holds a byte below 0x20 or DEL.
bool HasControlChar(const char* text);

}  // namespace zarvo
