// The reply protocol shared by the SMTP and FTP clients.
#include "net/Reply.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"

namespace zarvo {

namespace {

// Index just past the first LF at or after from, or 0.
std::int32_t LineEnd(const char* b, std::int32_t from, std::int32_t n) {
    for (std::int32_t k = from; k < n; ++k)
        if (b[k] == '\n') return k + 1;
    return 0;
}

// What follows the code of a reply's last line: a space and its text, or (as
// later standards allow) the line end right after three digits.
bool EndsReply(const char* line) {
    if (line[3] == ' ') return true;
    return (line[3] == '\r' || line[3] == '\n') && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]);
}

// The AUTH command itself, the word and a blank: its arguments are
// credentials. Another command that merely begins with the letters (an
// "AUTHOR" of some extension) is logged as it is.
bool IsAuthCommand(const char* command) {
    const std::size_t n = TxtLen(txAuthMarker);
    return std::strncmp(command, Txt(txAuthMarker), n) == 0 && command[n] == ' ';
}

}  // namespace

const TLastReply& LastReply(const TNetSession& session) {
    return session.lastReply;
}

void ClearLastReply(TNetSession& session) {
    session.lastReply.code = -1;
    session.lastReply.text.clear();
}

std::int32_t ReplyComplete(const char* b, std::int32_t n, void* /*user*/) {
    if (!b || n < 4) return 0;
    if (b[3] == '\n' && EndsReply(b)) return 4;
    if (n == 4) return 0;
    if (EndsReply(b)) return LineEnd(b, 3, n);
    if (b[3] != '-') return -1;
    for (std::int32_t k = 4; k < n; ++k) {
        if (b[k] != '\n') continue;
        std::int32_t s = k + 1;
        if (s + 3 < n && b[s] == b[0] && b[s + 1] == b[1] && b[s + 2] == b[2] && EndsReply(b + s))
            return LineEnd(b, s + 3, n);
    }
    return 0;
}

int ReplyCode(const char* reply) {
    if (!reply) return 0;
    std::size_t n = 0;
    while (n < 3 && reply[n]) ++n;
    return LeadingInteger(std::string_view(reply, n));
}

int ReadReply(TNetSession& session, std::int32_t sock, char* buffer, std::int32_t size) {
    ClearLastReply(session);
    if (!NetReceiveUntil(session, sock, buffer, size, ReplyComplete, nullptr)) return -1;
    session.lastReply.code = ReplyCode(buffer);
    session.lastReply.text = buffer;
    // A preliminary reply (FTP's 150) is followed by another without a
    // command of ours to carry its acknowledgement; every other reply is
    // answered by the next command.
    if (session.lastReply.code >= 100 && session.lastReply.code < 200) NetAckAtOnce(sock);
    return session.lastReply.code;
}

std::string CommandLogText(const char* command) {
    char logText[kCommandLogSize];
    if (std::strstr(command, Txt(txPassMarker)))
        CopyToSlot(logText, sizeof logText, Txt(txPassLogText));
    else if (IsAuthCommand(command))
        CopyToSlot(logText, sizeof logText, Txt(txAuthLogText));
    else
        CopyToSlot(logText, sizeof logText, Utf8Cut(command, kCommandLogChars));
    return logText;
}

int SendCommand(TNetSession& session, std::int32_t sock, const char* command, char* reply, std::int32_t replySize,
                TNetStatus* status, TNetWaitKind wait) {
    return SendCommandLogged(session, sock, command, CommandLogText(command).c_str(), reply, replySize, status, wait);
}

void TReplyReader::Feed(const char* bytes, std::size_t n) {
    // What was taken goes once it is most of the buffer: the copy stays cheap.
    if (start_ > 0 && start_ >= held_.size() / 2) {
        held_.erase(0, start_);
        start_ = 0;
    }
    held_.append(bytes, n);
}

int TReplyReader::Next(std::string* reply) {
    const std::size_t n = std::min(Held(), max_);
    const std::int32_t end = ReplyComplete(held_.data() + start_, static_cast<std::int32_t>(n), nullptr);
    if (end < 0) return -1;
    if (end == 0) return Held() >= max_ ? -1 : 0;
    reply->assign(held_, start_, static_cast<std::size_t>(end));
    start_ += static_cast<std::size_t>(end);
    return 1;
}

int TReplyReader::Take(TNetSession& session, std::int32_t sock, bool wait) {
    ClearLastReply(session);
    std::string reply;
    char chunk[16384];
    for (;;) {
        const int r = Next(&reply);
        if (r < 0) return -1;
        if (r > 0) break;
        long got;
        if (wait) got = NetWaitRecv(session, sock, chunk, sizeof chunk, 0);
        else if (TNetLayer* layer = NetLayer(session, sock)) got = layer->Read(chunk, sizeof chunk, false);
        else got = ::recv(sock, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got <= 0) return -1;
        Feed(chunk, static_cast<std::size_t>(got));
    }
    // As a C text, the way ReadReply's buffer holds it.
    session.lastReply.text = reply.substr(0, reply.find('\0'));
    session.lastReply.code = ReplyCode(session.lastReply.text.c_str());
    return session.lastReply.code;
}

int TReplyReader::Read(TNetSession& session, std::int32_t sock) {
    return Take(session, sock, true);
}

int TReplyReader::ReadArrived(TNetSession& session, std::int32_t sock) {
    return Take(session, sock, false);
}

int SendCommandLogged(TNetSession& session, std::int32_t sock, const char* command, const char* logText, char* reply,
                      std::int32_t replySize, TNetStatus* status, TNetWaitKind wait) {
    NetBeginWait(session, wait);
    ClearLastReply(session);
    if (status) status->text = logText;
    NetNotify(status, neCommandSent);
    if (NetSendAll(session, sock, command, std::strlen(command), NetChunkSize) < 0) return -1;
    int code = ReadReply(session, sock, reply, replySize);
    if (code != -1) {
        if (status) status->text = reply;
        NetNotify(status, neReplyReceived);
    }
    return code;
}

int ReadReplyNotify(TNetSession& session, std::int32_t sock, TNetStatus* status) {
    TNetBuffer reply(kNotifyReplySize);
    int code = ReadReply(session, sock, reply.Data(), kNotifyReplySize);
    if (code != -1 && status) {
        status->text = reply.Data();
        NetNotify(status, neReplyReceived);
    }
    return code;
}

std::string BoundedCommand(std::string command, std::int32_t bufferSize) {
    command.resize(Utf8PrefixLength(command, static_cast<std::size_t>(bufferSize - 1)));
    return command;
}

bool HasControlChar(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

}  // namespace zarvo
