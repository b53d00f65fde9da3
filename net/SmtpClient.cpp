// SMTP connection and envelope operations over the shared reply protocol.
#include "net/SmtpClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/BuiltinTexts.h"
#include "mailmodel/MailAddress.h"

namespace zarvo {

// -1 stands for "not looked up yet". SmtpServicePort replaces it on first need, in host byte
// order, and a value stored here beforehand is used without a lookup.
std::atomic<std::int32_t> SmtpPort{-1};

namespace {

std::atomic<std::uint32_t> gQuitAfterCancelMs{kQuitAfterCancelMs};

}  // namespace

void SmtpSetQuitAfterCancelMs(std::uint32_t ms) {
    // Zero selects the default instead of being stored, because SmtpQuit passes NetLimitWaits a 0
    // for the state after the quit.
    gQuitAfterCancelMs = ms ? ms : kQuitAfterCancelMs;
}

std::uint32_t SmtpQuitAfterCancelMs() {
    return gQuitAfterCancelMs;
}

int SmtpCommandText(TNetSession& session, std::int32_t sock, TNetStatus* status, const std::string& command,
                    TNetWaitKind wait) {
    TNetBuffer reply(kSmtpReplySize);
    return SendCommand(session, sock, command.c_str(), reply.Data(), kSmtpReplySize, status, wait);
}

std::uint32_t SmtpServicePort(const char* server, TNetStatus* status) {
    // getservbyname is not safe on several threads at once.
    static std::mutex lookup;
    std::lock_guard<std::mutex> lock(lookup);
    // Test and store happen under the lock, so a second thread waits and then finds the port set.
    // The fallback 25 is stored too, and a missing service entry is not searched for again.
    if (SmtpPort == -1) {
        if (status) status->text = server;
        NetNotify(status, neResolving);
        const servent* service = getservbyname(Txt(txSmtpServiceName), "tcp");
        SmtpPort = service ? ntohs(static_cast<std::uint16_t>(service->s_port)) : 25;
    }
    return static_cast<std::uint32_t>(SmtpPort);
}

int SmtpOpen(TNetSession& session, std::int32_t* sock, const char* server, TNetStatus* status,
             std::string_view greetingName) {
    return SmtpOpenAt(session, sock, server, SmtpServicePort(server, status), status, greetingName);
}

namespace {

bool IsDomainName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    // The loop runs one step past the end and takes a '.' there, so the last label meets the same
    // checks as the others. For "a.b-" the step i = 4 finds label = 2 and name[3] == '-', and the
    // name fails. Testing label == 0 first keeps name[i - 1] in range when the name starts with a
    // dot.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        char c = i < name.size() ? name[i] : '.';
        if (c == '.') {
            // A label neither empty nor over 63, and no '-' at either end.
            if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

// Checks only the form: brackets around at least one printable character that is no blank, bracket
// or backslash. Whether the inside is a real address is not examined.
bool IsAddressLiteral(std::string_view name) {
    if (name.size() < 3 || name.front() != '[' || name.back() != ']') return false;
    for (char c : name.substr(1, name.size() - 2))
        if (c <= ' ' || c >= 0x7F || c == '[' || c == ']' || c == '\\') return false;
    return true;
}

// A name that says where the client is: a domain with a dot, not localhost.
bool IsFullyQualified(std::string_view name) {
    if (!IsDomainName(name) || name.find('.') == std::string_view::npos) return false;
    std::string_view first = name.substr(0, name.find('.'));
    // The length test comes first, since a view has no terminator and strncasecmp must find nine
    // bytes. "LOCALHOST.localdomain" is turned down, "localhost1.example.com" is not.
    return !(first.size() == 9 && strncasecmp(first.data(), "localhost", 9) == 0);
}

std::string MachineHostName() {
    // Looked up once: the answer does not change while the program runs.
    static const std::string name = [] {
        // Zero-filled and offered one byte short, so the text is terminated even if gethostname
        // cuts the name without ending it.
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0) return std::string();
        std::string n = host;
        if (n.find('.') != std::string::npos) return n;
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        // If the resolver fails or knows no canonical name, the short name stays; IsFullyQualified
        // then rejects it and the greeting falls back to the address literal.
        if (getaddrinfo(host, nullptr, &hints, &list) == 0 && list) {
            if (list->ai_canonname) n = list->ai_canonname;
            freeaddrinfo(list);
        }
        return n;
    }();
    return name;
}

THostNameSource gHostNameSource = MachineHostName;

// Uses the local end of this very connection, so on a machine with several addresses the literal
// is the one the connection goes out from.
std::string LocalAddressLiteral(std::int32_t sock) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    char text[INET6_ADDRSTRLEN] = {};
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        if (local.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
            if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return Fmt("[%s]", text);
        } else if (local.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
            if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return Fmt("[IPv6:%s]", text);
        }
    }
    // No address to be had: the loopback literal still keeps the command valid.
    return "[127.0.0.1]";
}

}  // namespace

bool IsGreetingName(std::string_view name) {
    return IsDomainName(name) || IsAddressLiteral(name);
}

void SmtpSetHostNameSource(THostNameSource source) {
    gHostNameSource = source ? source : MachineHostName;
}

// A configured name wins even without a dot, as long as its form is valid. The machine's own name
// must be fully qualified, else the address literal is used.
std::string SmtpGreetingName(std::int32_t sock, std::string_view configured) {
    if (IsGreetingName(configured)) return std::string(configured);
    std::string host = gHostNameSource();
    if (IsFullyQualified(host)) return host;
    return LocalAddressLiteral(sock);
}

int SmtpHello(TNetSession& session, std::int32_t sock, std::string_view name, bool needExtensions, TNetStatus* status,
              std::string* reply) {
    TNetBuffer buffer(kGreetingSize);
    const std::string ehlo = BoundedCommand(Fmt(Txt(txCmdEhlo), name), kSmtpCommandSize);
    int code = SendCommand(session, sock, ehlo.c_str(), buffer.Data(), kGreetingSize, status);
    if (code == -1) return -3;
    if (reply) *reply = buffer.Data();
    if (code == 250) return 1;
    if (needExtensions) return 0;
    return SmtpCommand(session, sock, status, Txt(txCmdHelo), name) == 250 ? 2 : -3;
}

int SmtpGreeting(TNetSession& session, std::int32_t sock, TNetStatus* status) {
    if (status) status->text = nullptr;
    NetNotify(status, neAwaitGreeting);
    NetBeginWait(session, nwGreeting);
    TNetBuffer greeting(kGreetingSize);
    int code = ReadReply(session, sock, greeting.Data(), kGreetingSize);
    if (status) status->text = greeting.Data();
    NetNotify(status, neReplyReceived);
    return code;
}

int SmtpOpenWith(TNetSession& session, std::int32_t* sock, const char* server, std::uint32_t port, TNetStatus* status,
                 const TSmtpOpenStep& beforeGreeting, const TSmtpOpenStep& afterGreeting) {
    *sock = NetConnect(session, server, port, status);
    if (*sock == -1) return -2;
    int r = beforeGreeting ? beforeGreeting(*sock) : 1;
    if (r == 1 && SmtpGreeting(session, *sock, status) != 220)
        r = !beforeGreeting && NetTimedOut(session) ? kSmtpNoGreeting : -3;
    if (r == 1 && afterGreeting) r = afterGreeting(*sock);
    if (r != 1) {
        NetAbortClose(session, *sock);
        *sock = -1;
    }
    return r;
}

int SmtpOpenAt(TNetSession& session, std::int32_t* sock, const char* server, std::uint32_t port, TNetStatus* status,
               std::string_view greetingName) {
    return SmtpOpenWith(session, sock, server, port, status, nullptr, [&](std::int32_t s) {
        return SmtpHello(session, s, SmtpGreetingName(s, greetingName), false, status, nullptr) > 0 ? 1 : -3;
    });
}

int SmtpReset(TNetSession& session, std::int32_t sock, TNetStatus* status) {
    return SmtpCommand(session, sock, status, Txt(txCmdRset)) == 250 ? 1 : 0;
}

// Only what the address check takes: a line break would put commands of its
// own on the wire, and a '>' or a space would end the path and add
// parameters of its own ("a@b.org> NOTIFY=NEVER"). It goes in its wire form.
bool IsEnvelopeAddress(const char* address, bool smtpUtf8) {
    if (!address) return false;
    const TMailAddress a = ParseMailAddress(address);
    return a.Valid() && (smtpUtf8 || !a.utf8Local);
}

std::string MailFromCommand(const char* sender, bool smtpUtf8, bool eightBitMime) {
    std::string command = Fmt(Txt(txCmdMailFrom), WireMailAddress(sender ? sender : ""));
    if (!smtpUtf8) return command;
    // The parameters go between the path and the line end.
    std::string params = std::string(" ") + Txt(txExtSmtpUtf8);
    if (eightBitMime) params += std::string(" ") + Txt(txParamBody8BitMime);
    return command.insert(command.size() - 2, params);
}

std::string RcptToCommand(const char* address) {
    return Fmt(Txt(txCmdRcptTo), WireMailAddress(address ? address : ""));
}

void TSmtpPipe::Command(const std::string& line, TNetWaitKind wait, std::uint64_t tag) {
    const std::string command = BoundedCommand(line, kSmtpCommandSize);
    if (status_) {
        const std::string logText = CommandLogText(command.c_str());
        status_->text = logText.c_str();
        NetNotify(status_, neCommandSent);
        status_->text = nullptr;
    }
    out_ += command;
    queued_ += command.size();
    owed_.push_back({tag, wait, queued_});
    lastWait_ = wait;
}

// Records no owed reply. A failed Flush is not reported here; it shows at the next Flush or Reply.
void TSmtpPipe::Text(const char* bytes, std::size_t n) {
    out_.append(bytes, n);
    queued_ += n;
    textHeld_ = true;
    if (out_.size() >= kWriteSize) Flush();
}

bool TSmtpPipe::FileText(int fd, std::uint64_t size) {
    if (!Flush()) {
        queued_ += size;
        return false;
    }
    queued_ += size;
    // What a failed transfer may have put on the wire counts as gone.
    attempted_ = queued_;
    NetBeginWait(session_, nwDataBlock);
    if (NetLayer(session_, sock_)) {
        std::vector<char> block(1 << 20);
        for (std::uint64_t at = 0; at < size && !failed_;) {
            const ssize_t n = ::pread(fd, block.data(), std::min<std::uint64_t>(block.size(), size - at),
                                      static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || NetSendAll(session_, sock_, block.data(), static_cast<std::size_t>(n), 0) < 0) failed_ = true;
            else at += static_cast<std::uint64_t>(n);
        }
        return !failed_;
    }
    off_t at = 0;
    while (!failed_ && static_cast<std::uint64_t>(at) < size) {
        if (NetWaitReady(session_, sock_, true) < 0) {
            failed_ = true;
            break;
        }
        const ssize_t n = ::sendfile(sock_, fd, &at, static_cast<std::size_t>(size - static_cast<std::uint64_t>(at)));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // A file that ended early (0) cannot give what was announced.
        if (n <= 0) failed_ = true;
    }
    return !failed_;
}

bool TSmtpPipe::Flush() {
    if (!failed_ && !out_.empty()) {
        // Message text has the limit of a block of it; commands that of their reply.
        NetBeginWait(session_, textHeld_ ? nwDataBlock : lastWait_);
        std::size_t sent = 0;
        if (NetSendAll(session_, sock_, out_.data(), out_.size(), static_cast<std::int32_t>(kWriteSize), &sent) < 0)
            failed_ = true;
        // A cancel stops a write between blocks: what never went is owed no reply.
        attempted_ = queued_ - out_.size() + sent;
    }
    out_.clear();
    textHeld_ = false;
    return !failed_;
}

int TSmtpPipe::Reply(std::uint64_t* tag) {
    ClearLastReply(session_);
    if (owed_.empty() || !Flush()) return -1;
    return Read(tag);
}

int TSmtpPipe::ReplyOwed(std::uint64_t* tag) {
    ClearLastReply(session_);
    if (owed_.empty()) return -1;
    return Read(tag);
}

bool TSmtpPipe::Surplus() {
    if (!pipelining_) {
        if (!owed_.empty()) return false;
    } else if (reader_.WholeHeld() > owed_.size() || (owed_.empty() && reader_.Held() > 0)) {
        return true;
    } else if (!owed_.empty()) {
        return false;
    }
    // Nothing owed: whatever is waiting in the connection answers nothing.
    char byte;
    long n;
    if (TNetLayer* layer = NetLayer(session_, sock_)) n = layer->Read(&byte, 1, true);
    else n = ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0;
}

int TSmtpPipe::Read(std::uint64_t* tag) {
    const TOwed owed = owed_.front();
    NetBeginWait(session_, owed.wait);
    int code;
    if (pipelining_) {
        code = reader_.Read(session_, sock_);
    } else {
        TNetBuffer reply(kGreetingSize);
        code = ReadReply(session_, sock_, reply.Data(), kGreetingSize);
    }
    // A reply that did not come is still owed: one that has come meanwhile
    // may yet be read (ReplyArrived) for the command it answers.
    if (code == -1) return -1;
    owed_.pop_front();
    if (tag) *tag = owed.tag;
    Notify(code);
    return code;
}

int TSmtpPipe::ReplyArrived(std::uint64_t* tag) {
    ClearLastReply(session_);
    if (owed_.empty() || failed_) return -1;
    const int code = reader_.ReadArrived(session_, sock_);
    if (code == -1) return -1;
    if (tag) *tag = owed_.front().tag;
    owed_.pop_front();
    Notify(code);
    return code;
}

void TSmtpPipe::Notify(int code) {
    if (code != -1 && status_) {
        status_->text = LastReply(session_).text.c_str();
        NetNotify(status_, neReplyReceived);
    }
}

int SmtpMailFrom(TNetSession& session, std::int32_t sock, const char* address, TNetStatus* status) {
    if (!IsEnvelopeAddress(address)) return 0;
    return SmtpCommandText(session, sock, status,
                           BoundedCommand(MailFromCommand(address, false, false), kSmtpCommandSize)) == 250
               ? 1
               : 0;
}

int SmtpRcptTo(TNetSession& session, std::int32_t sock, const char* address, TNetStatus* status) {
    if (!IsEnvelopeAddress(address)) {
        ClearLastReply(session);
        return kRcptRefused;
    }
    return SmtpReplyClass(SmtpCommandText(session, sock, status, BoundedCommand(RcptToCommand(address), kSmtpCommandSize)));
}

int SmtpReplyClass(int code) {
    if (code == 250 || code == 251) return kRcptAccepted;
    if (code >= 500 && code <= 599) return kRcptRefused;
    if (code >= 400 && code <= 499 && code != 421) return kRcptDeferred;
    return kRcptFailed;
}

int SmtpQuit(TNetSession& session, std::int32_t sock, TNetStatus* status) {
    // After a cancel only this session's waits go on, and only so long:
    // the other sessions must still see the flag.
    const bool cancelled = NetCancelled() != 0;
    if (cancelled) {
        NetHoldCancel(session, true);
        NetLimitWaits(session, gQuitAfterCancelMs);
    }
    SmtpCommand(session, sock, status, Txt(txCmdQuit));
    NetLimitWaits(session, 0);
    NetHoldCancel(session, false);
    NetAbortClose(session, sock);
    return 1;
}

}  // namespace zarvo
