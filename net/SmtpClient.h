// The reply protocol that SMTP and FTP share (three-digit replies, single and
// multi-line, exchanged for commands and reported through the status record),
// and the SMTP connection and envelope operations on top of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/TextFormat.h"
#include "net/Socket.h"

namespace zarvo {

constexpr std::int32_t kSmtpCommandSize = 2048;
constexpr std::int32_t kSmtpReplySize = 2048;
constexpr std::int32_t kGreetingSize = 4096;
constexpr std::int32_t kNotifyReplySize = 4096;
constexpr std::int32_t kFtpCommandSize = 2000;
constexpr std::int32_t kCommandLogSize = 100;
constexpr std::int32_t kCommandLogChars = 90;

// The "smtp" service port, looked up by the first SmtpOpen of the process; -1
// until then.
extern std::int32_t SmtpPort;

// End offset of the complete reply in the first count bytes, 0 while
// incomplete, -1 when the first line is malformed. user is not used.
std::int32_t ReplyComplete(const char* buffer, std::int32_t count, void* user);
// The number formed by the reply's first three characters.
int ReplyCode(const char* reply);
// The reply code, or -1 when no complete reply was read.
int ReadReply(std::int32_t sock, char* buffer, std::int32_t size);
// Sends a complete command line and reads its reply; the reply code or -1.
// A command holding "PASS" is logged as "PASS xxxx", one that begins with
// "AUTH" as "AUTH xxxx".
int SendCommand(std::int32_t sock, const char* command, char* reply, std::int32_t replySize,
                TNetStatus* status);
// SendCommand with the log text given: for lines that carry credentials.
int SendCommandLogged(std::int32_t sock, const char* command, const char* logText, char* reply,
                      std::int32_t replySize, TNetStatus* status);
// Reads one reply and reports it; the reply code or -1.
int ReadReplyNotify(std::int32_t sock, TNetStatus* status);

// The command formatted into its bounded buffer (cut on a character boundary).
std::string BoundedCommand(std::string command, std::int32_t bufferSize);
int SmtpCommandText(std::int32_t sock, TNetStatus* status, const std::string& command);

template <class... A>
int SmtpCommand(std::int32_t sock, TNetStatus* status, std::string_view format, const A&... args) {
    return SmtpCommandText(sock, status, BoundedCommand(Fmt(format, args...), kSmtpCommandSize));
}

template <class... A>
int FtpCommand(std::int32_t sock, char* reply, std::int32_t replySize, TNetStatus* status,
               std::string_view format, const A&... args) {
    std::string command = BoundedCommand(Fmt(format, args...), kFtpCommandSize);
    return SendCommand(sock, command.c_str(), reply, replySize, status);
}

// 1 open (*sock valid); -2 no connection (*sock -1); -3 connected but the
// greeting or HELO failed (closed, *sock -1).
int SmtpOpen(std::int32_t* sock, const char* server, TNetStatus* status);
// SmtpOpen on the port given, without the service look-up.
int SmtpOpenAt(std::int32_t* sock, const char* server, std::uint32_t port, TNetStatus* status);
// Awaits and reports the server's greeting; the reply code or -1.
int SmtpGreeting(std::int32_t sock, TNetStatus* status);
// 1 when answered 250, else 0.
int SmtpReset(std::int32_t sock, TNetStatus* status);
// 1 when answered 250, else 0; an address with a control character or a byte
// of 0x80 or above is never sent (0).
int SmtpMailFrom(std::int32_t sock, const char* address, TNetStatus* status);
// 1 accepted (250, 251); -4 refused (450, 550, 551, 553, or an address with a
// control character or a byte of 0x80 or above, which is never sent); 0 any
// other reply or a failure.
int SmtpRcptTo(std::int32_t sock, const char* address, TNetStatus* status);
// Sends QUIT even after a cancel, then closes the socket; always 1.
int SmtpQuit(std::int32_t sock, TNetStatus* status);

// How long QUIT waits for its reply after a cancel: the server may still be
// reading message text and owe no reply at all.
constexpr std::uint32_t kQuitAfterCancelMs = 2000;

// True when the text holds a byte below 0x20 or DEL.
bool HasControlChar(const char* text);

}  // namespace zarvo
