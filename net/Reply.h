// The reply protocol that SMTP and FTP share: three-digit replies, single and
// multi-line, exchanged for commands of bounded length and reported through the
// status record. Each protocol adds only its own commands on top.
#pragma once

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
// The last reply that ReadReply tried to read: its code (-1 when none came)
// and its text. Callers that must tell a refusal from a deferral or a lost
// connection read it after the exchange. It is the calling thread's own.
struct TLastReply {
    int code = -1;
    std::string text;
};
const TLastReply& LastReply();
void ClearLastReply();

// The reply code, or -1 when no complete reply was read.
int ReadReply(std::int32_t sock, char* buffer, std::int32_t size);
// Sends a complete command line and reads its reply; the reply code or -1.
// A command holding "PASS" is logged as "PASS xxxx", the AUTH command ("AUTH"
// and a blank) as "AUTH xxxx".
// The exchange is one state of the session's time limits (wait).
int SendCommand(std::int32_t sock, const char* command, char* reply, std::int32_t replySize,
                TNetStatus* status, TNetWaitKind wait = nwCommand);
// SendCommand with the log text given: for lines that carry credentials.
int SendCommandLogged(std::int32_t sock, const char* command, const char* logText, char* reply,
                      std::int32_t replySize, TNetStatus* status, TNetWaitKind wait = nwCommand);
// Reads one reply and reports it; the reply code or -1.
int ReadReplyNotify(std::int32_t sock, TNetStatus* status);

// The command formatted into its bounded buffer (cut on a character boundary).
std::string BoundedCommand(std::string command, std::int32_t bufferSize);

// True when the text holds a byte below 0x20 or DEL.
bool HasControlChar(const char* text);

}  // namespace zarvo
