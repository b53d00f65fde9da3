// The FTP client: login, directory commands, active-mode transfers, listings.
#include "net/FtpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "base/BuiltinTexts.h"
#include "base/SafeSave.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "net/SmtpClient.h"

namespace zarvo {

namespace {

using Clock = std::chrono::steady_clock;

const char* Arg(const char* text) {
    return text ? text : "";
}

// A line break in an argument would end the command early and start another.
bool HasLineBreak(const char* text) {
    for (const char* p = Arg(text); *p; ++p)
        if (*p == '\r' || *p == '\n') return true;
    return false;
}

// The command-and-reply exchange of the directory commands.
int ShortCommand(TNetSession& net, std::int32_t sock, TNetStatus* status, TextId format, const char* arg) {
    if (HasLineBreak(arg)) return -1;
    char reply[kFtpShortReplySize];
    return FtpCommand(net, sock, reply, sizeof reply, status, Txt(format), Arg(arg));
}

void Progress(TNetStatus* status, long long total, Clock::time_point start) {
    if (!status) return;
    status->total = static_cast<std::int32_t>(std::min<long long>(total, INT_MAX));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    status->elapsed = static_cast<std::int32_t>(std::min<long long>(ms, INT_MAX));
    NetNotify(status, neProgress);
}

// Data connection into sink, until the server closes it; 0 when the
// connection broke (over TLS: ended without its close_notify, so a cut
// transfer never passes for a whole one) or sink refused the bytes.
template <class Sink>
int ReceiveData(TNetSession& net, std::int32_t data, TNetStatus* status, Sink&& sink) {
    const auto start = Clock::now();
    long long total = 0;
    Progress(status, total, start);
    TNetBuffer block(kFtpBlockSize);
    for (;;) {
        long n = NetWaitRecv(net, data, block.Data(), block.Size(), 0);
        if (n <= 0) return n == 0 ? 1 : 0;
        total += n;
        Progress(status, total, start);
        if (!sink(block.Data(), static_cast<std::size_t>(n))) return 0;
    }
}

// source fills the block and gives its length: 0 at the end, -1 on a fault.
template <class Source>
int SendData(TNetSession& net, std::int32_t data, TNetStatus* status, Source&& source) {
    const auto start = Clock::now();
    long long total = 0;
    Progress(status, total, start);
    TNetBuffer block(kFtpBlockSize);
    for (;;) {
        const long n = source(block.Data(), block.Size());
        // A read error must not pass for the end of the file.
        if (n <= 0) return n == 0 ? 1 : 0;
        if (NetSendAll(net, data, block.Data(), static_cast<std::size_t>(n), NetChunkSize) < 0) return 0;
        total += n;
        Progress(status, total, start);
    }
}

// A file's bytes for SendData; the file is closed when the reader goes.
class TFileReader {
public:
    explicit TFileReader(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~TFileReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    TFileReader(const TFileReader&) = delete;
    TFileReader& operator=(const TFileReader&) = delete;
    bool Open() const { return fd_ >= 0; }
    long operator()(char* block, std::size_t size) {
        for (;;) {
            const ssize_t n = ::read(fd_, block, size);
            if (n < 0 && errno == EINTR) continue;
            return static_cast<long>(n);
        }
    }

private:
    int fd_;
};

void Fail(TFtpFault* fault, TFtpFailure failure, TNetSession& net) {
    if (!fault) return;
    fault->failure = failure;
    fault->code = LastReply(net).code;
    fault->reply = LastReply(net).text;
}

bool SetType(TNetSession& net, std::int32_t sock, bool ascii, char* reply, std::int32_t size, TNetStatus* status) {
    int code = FtpCommand(net, sock, reply, size, status, Txt(ascii ? txFtpTypeAscii : txFtpTypeImage));
    // Some servers know only the plain form of the ASCII type.
    if (ascii && code >= 500 && code < 600) code = FtpCommand(net, sock, reply, size, status, Txt(txFtpTypeAsciiPlain));
    return code == 200;
}

// A listener on the control connection's local address, announced with PORT;
// -1 when that failed.
std::int32_t OpenDataPort(TNetSession& net, std::int32_t sock, char* reply, std::int32_t size, TNetStatus* status) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
    std::int32_t listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listener < 0) return -1;
    sockaddr_in bound = local;
    bound.sin_port = 0;
    len = sizeof bound;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        std::string command = FtpPortCommand(local.sin_addr.s_addr, ntohs(bound.sin_port));
        if (SendCommand(net, sock, command.c_str(), reply, size, status) == 200) return listener;
    }
    ::close(listener);
    return -1;
}

// The passive data connection: EPSV, else (a server that does not know it)
// PASV, connected to the control connection's server; -1 with the fault.
std::int32_t OpenPassive(TNetSession& net, std::int32_t sock, char* reply, std::int32_t size, TNetStatus* status,
                         TFtpFault* fault) {
    std::uint16_t port = 0;
    int code = FtpCommand(net, sock, reply, size, status, Txt(txFtpEpsv));
    bool named = code == 229 && FtpParseEpsv(reply, &port);
    if (code >= 500 && code < 600) {
        code = FtpCommand(net, sock, reply, size, status, Txt(txFtpPasv));
        std::uint32_t ignored = 0;
        named = code == 227 && FtpParsePasv(reply, &ignored, &port);
    }
    if (!named) {
        Fail(fault, code < 0 ? ffLost : code == 227 || code == 229 ? ffPassive : ffRefused, net);
        return -1;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char dotted[INET_ADDRSTRLEN] = {};
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        !::inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted)) {
        Fail(fault, ffLost, net);
        return -1;
    }
    const std::int32_t data = NetConnect(net, dotted, port, status);
    if (data < 0 && fault) *fault = TFtpFault{ffData, -1, {}, {}};
    return data;
}

// Closes a data connection: its TLS layer says close_notify first, so that
// the server knows an upload ended whole, and then the server closes first:
// unread bytes (the tickets a TLS 1.3 server sends) would turn our close
// into a reset, which can overtake the last bytes and fail the upload there.
void CloseData(TNetSession& net, std::int32_t data) {
    const bool secure = TlsActive(net, data);
    NetSetLayer(net, data, nullptr);
    if (secure) {
        ::shutdown(data, SHUT_WR);
        NetBeginWait(net, nwDataEnd);
        char scratch[512];
        while (NetWaitRecv(net, data, scratch, sizeof scratch, 0) > 0) {
        }
    }
    ::close(data);
}

// Reads the replies that end a transfer; the last code.
int ClosingReply(TNetSession& net, std::int32_t sock, char* reply, std::int32_t size, TNetStatus* status) {
    int code;
    do {
        code = ReadReply(net, sock, reply, size);
        if (status) status->text = reply;
        NetNotify(status, neReplyReceived);
    } while (code == 125 || code == 150);
    return code;
}

// Type, the data connection (PORT and an accepted connection, or passive and
// protected on a control connection with TLS), the transfer command, move
// over the data connection, the closing replies. True when move moved all
// and the server's closing reply says the transfer succeeded.
template <class Move>
bool Transfer(TNetSession& net, std::int32_t sock, const std::string& command, bool ascii, TNetStatus* status,
              TFtpFault* fault, Move&& move) {
    TNetBuffer reply(kFtpTransferReplySize);
    const std::int32_t size = kFtpTransferReplySize;
    const bool secure = TlsActive(net, sock);
    if (!SetType(net, sock, ascii, reply.Data(), size, status)) {
        Fail(fault, ffRefused, net);
        return false;
    }
    std::int32_t data = -1, listener = -1;
    if (secure) {
        data = OpenPassive(net, sock, reply.Data(), size, status, fault);
        if (data < 0) return false;
    } else {
        listener = OpenDataPort(net, sock, reply.Data(), size, status);
        if (listener < 0) {
            Fail(fault, ffRefused, net);
            return false;
        }
    }
    int code = SendCommand(net, sock, command.c_str(), reply.Data(), size, status);
    if (code != 125 && code != 150) {
        Fail(fault, code < 0 ? ffLost : ffRefused, net);
        if (listener >= 0) ::close(listener);
        if (data >= 0) CloseData(net, data);
        return false;
    }
    if (!secure) {
        // The accept is polled like every other wait, so the window stays
        // alive and Cancel ends it.
        if (NetWaitReady(net, listener, false) == 1) data = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        ::close(listener);
    }
    int moved = 0;
    TTlsError tls;
    // The server's TLS session is the one it checks the data connection
    // against (vsftpd refuses a new one by default).
    if (data >= 0 && (!secure || TlsStartBeside(net, data, sock, &tls))) moved = move(data);
    if (data >= 0) CloseData(net, data);  // ends an upload
    code = ClosingReply(net, sock, reply.Data(), size, status);
    // A closed data connection alone does not prove the file whole: the
    // server's closing reply must say the transfer succeeded.
    const bool ok = moved && code >= 200 && code < 300;
    if (!ok && fault) {
        Fail(fault, code < 0 ? ffLost : moved ? ffRefused : ffData, net);
        fault->tls = tls;
    }
    return ok;
}

// The command text of a transfer, or empty when it does not fit its buffer
// (a cut command would lose its line end and hang the session).
std::string TransferCommand(TextId format, const char* arg, std::int32_t bufferSize) {
    if (HasLineBreak(arg)) return {};
    std::string command = Fmt(Txt(format), Arg(arg));
    return command.size() < static_cast<std::size_t>(bufferSize) ? command : std::string();
}

// One line of the listing file: at most kFtpLineChars characters kept, the
// rest of a longer line skipped, CR LF read as LF. False at the end of the file.
bool ReadListLine(std::FILE* f, char* line) {
    std::size_t n = 0;
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (n < kFtpLineChars) line[n++] = static_cast<char>(c);
    }
    if (n > 0 && line[n - 1] == '\r') --n;
    line[n] = '\0';
    return any;
}

// The next token of the PWD reply: a run of digits, a quoted text (a doubled
// quote standing for one), or the rest of the text; none runs past the line end.
bool NextDirToken(std::string_view text, std::size_t& pos, std::string& token) {
    token.clear();
    while (pos < text.size() && IsWhiteSpace(text[pos])) ++pos;
    if (pos >= text.size()) return false;
    char c = text[pos];
    if (IsDigit(c)) {
        while (pos < text.size() && IsDigit(text[pos])) token += text[pos++];
    } else if (c == '"' || c == '\'') {
        ++pos;
        while (pos < text.size() && text[pos] != '\r' && text[pos] != '\n') {
            if (text[pos] != c) {
                token += text[pos++];
            } else if (pos + 1 < text.size() && text[pos + 1] == c) {
                token += c;  // a doubled quote stands for one
                pos += 2;
            } else {
                ++pos;
                break;
            }
        }
    } else {
        while (pos < text.size() && text[pos] != '\r' && text[pos] != '\n') token += text[pos++];
    }
    return true;
}

// Every kind of white space is skipped: a token that stopped at a stray CR or
// LF would be empty and still count as a column.
bool NextListToken(std::string_view text, std::size_t& pos, std::string_view& token) {
    while (pos < text.size() && IsWhiteSpace(text[pos])) ++pos;
    if (pos >= text.size()) return false;
    std::size_t start = pos;
    while (pos < text.size() && !IsWhiteSpace(text[pos])) ++pos;
    token = text.substr(start, pos - start);
    return true;
}

char* CopyText(std::string_view s) {
    char* copy = static_cast<char*>(AllocateOrExit(s.size() + 1));
    std::memcpy(copy, s.data(), s.size());
    copy[s.size()] = '\0';
    return copy;
}

}  // namespace

std::string FtpPortCommand(std::uint32_t address, std::uint16_t port) {
    const auto* a = reinterpret_cast<const unsigned char*>(&address);
    return Fmt(Txt(txFtpPort), a[0], a[1], a[2], a[3], port >> 8, port & 0xFF);
}

namespace {

// USER, PASS and ACCT as the server asks for them; true once logged in.
bool LogIn(TNetSession& net, std::int32_t sock, const char* user, const char* password, const char* account, char* r,
           std::int32_t size, TNetStatus* status) {
    int code = FtpCommand(net, sock, r, size, status, Txt(txFtpUser), Arg(user));
    if (code == 230) return true;
    if (code != 331 && code != 332) return false;
    if (code == 331) code = FtpCommand(net, sock, r, size, status, Txt(txFtpPass), Arg(password));
    if (code == 332) code = FtpCommand(net, sock, r, size, status, Txt(txFtpAcct), Arg(account));
    return code == 230 || code == 202;
}

int Greeting(TNetSession& net, std::int32_t sock, char* r, std::int32_t size) {
    int code;
    do {
        code = ReadReply(net, sock, r, size);
    } while (code == 120);
    return code;
}

}  // namespace

bool FtpParseEpsv(const char* reply, std::uint16_t* port) {
    if (!reply) return false;
    const std::string_view text(reply, strnlen(reply, kFtpLineChars));
    // "(<d><d><d>port<d>)": the delimiter is any printable character but a digit.
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos || text.size() < open + 6) return false;
    const char d = text[open + 1];
    if (d < 33 || d > 126 || IsDigit(d) || text[open + 2] != d || text[open + 3] != d) return false;
    std::size_t at = open + 4;
    long value = 0;
    std::size_t digits = 0;
    for (; at < text.size() && IsDigit(text[at]) && digits < 6; ++at, ++digits) value = value * 10 + (text[at] - '0');
    if (digits == 0 || digits > 5 || value == 0 || value > 65535) return false;
    if (at + 1 >= text.size() || text[at] != d || text[at + 1] != ')') return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

bool FtpParsePasv(const char* reply, std::uint32_t* address, std::uint16_t* port) {
    if (!reply) return false;
    const std::string_view text(reply, strnlen(reply, kFtpLineChars));
    // The six numbers follow the code, in parentheses or not.
    for (std::size_t at = 3; at < text.size(); ++at) {
        if (!IsDigit(text[at]) || IsDigit(text[at - 1])) continue;
        unsigned n[6] = {};
        std::size_t p = at;
        int got = 0;
        for (; got < 6; ++got) {
            std::size_t digits = 0;
            while (p < text.size() && IsDigit(text[p]) && digits < 4) n[got] = n[got] * 10 + (text[p++] - '0'), ++digits;
            if (digits == 0 || digits > 3 || n[got] > 255) break;
            if (got < 5) {
                if (p >= text.size() || text[p] != ',') break;
                ++p;
            }
        }
        if (got != 6 || (p < text.size() && IsDigit(text[p]))) continue;
        const unsigned value = n[4] * 256 + n[5];
        if (value == 0) return false;
        const unsigned char bytes[4] = {static_cast<unsigned char>(n[0]), static_cast<unsigned char>(n[1]),
                                        static_cast<unsigned char>(n[2]), static_cast<unsigned char>(n[3])};
        std::memcpy(address, bytes, 4);
        *port = static_cast<std::uint16_t>(value);
        return true;
    }
    return false;
}

std::int32_t FtpLogin(TNetSession& net, const char* host, std::uint32_t port, const char* user, const char* password,
                      const char* account, TNetStatus* status) {
    if (HasLineBreak(user) || HasLineBreak(password) || HasLineBreak(account)) return -1;
    std::int32_t sock = NetConnect(net, host, port, status);
    if (sock == -1) return -1;
    TNetBuffer reply(kFtpLoginReplySize);
    char* r = reply.Data();
    const std::int32_t size = kFtpLoginReplySize;
    if (Greeting(net, sock, r, size) != 220 || !LogIn(net, sock, user, password, account, r, size, status)) {
        ::close(sock);
        return -1;
    }
    if (status) status->text = r;
    NetNotify(status, neSessionReady);
    return sock;
}

std::int32_t FtpLoginTls(TNetSession& net, const char* host, std::uint32_t port, const char* user, const char* password,
                         const char* account, TNetStatus* status, TFtpFault* fault) {
    TFtpFault local;
    TFtpFault& f = fault ? *fault : local;
    f = TFtpFault{};
    if (HasLineBreak(user) || HasLineBreak(password) || HasLineBreak(account)) {
        f.failure = ffLogin;
        return -1;
    }
    std::int32_t sock = NetConnect(net, host, port, status);
    if (sock == -1) {
        f.failure = ffConnect;
        return -1;
    }
    TNetBuffer reply(kFtpLoginReplySize);
    char* r = reply.Data();
    const std::int32_t size = kFtpLoginReplySize;
    auto fail = [&](TFtpFailure failure) {
        Fail(&f, failure, net);
        NetAbortClose(net, sock);
        return -1;
    };
    const int greeting = Greeting(net, sock, r, size);
    if (greeting != 220) return fail(greeting < 0 ? ffLost : ffGreeting);
    const int code = FtpCommand(net, sock, r, size, status, Txt(txFtpAuthTls));
    // 234 alone starts the handshake; a server that answers anything else
    // gets no user name or password in the clear.
    if (code != 234) return fail(code < 0 ? ffLost : ffNoTls);
    // Nothing that came in the clear after the 234 may pass for protected.
    TlsDiscardReceived(net, sock);
    if (!TlsStart(net, sock, host, &f.tls)) return fail(ffTls);
    if (!LogIn(net, sock, user, password, account, r, size, status))
        return fail(LastReply(net).code < 0 ? ffLost : ffLogin);
    if (FtpCommand(net, sock, r, size, status, Txt(txFtpPbsz)) != 200 ||
        FtpCommand(net, sock, r, size, status, Txt(txFtpProt)) != 200)
        return fail(LastReply(net).code < 0 ? ffLost : ffProtection);
    if (status) status->text = r;
    NetNotify(status, neSessionReady);
    return sock;
}

int FtpQuit(TNetSession& net, std::int32_t sock, TNetStatus* status) {
    TNetBuffer reply(kFtpTransferReplySize);
    int code = FtpCommand(net, sock, reply.Data(), kFtpTransferReplySize, status, Txt(txCmdQuit));
    NetSetLayer(net, sock, nullptr);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return code;
}

int FtpGetFile(TNetSession& net, const char* host, std::uint32_t port, const char* user, const char* password, const char* account,
               const char* type, const char* remote, const char* local, TNetStatus* status) {
    bool ascii = type && (type[0] == 'a' || type[0] == 'A');
    if (status) status->total = 0;
    std::int32_t sock = FtpLogin(net, host, port, user, password, account, status);
    if (sock == -1) return 0;
    int result = FtpRetrieve(net, sock, remote, local, ascii, status);
    FtpQuit(net, sock, status);
    return result;
}

int FtpChangeDir(TNetSession& net, std::int32_t sock, const char* path, TNetStatus* status) {
    return ShortCommand(net, sock, status, txFtpCwd, path);
}

int FtpMakeDir(TNetSession& net, std::int32_t sock, const char* path, TNetStatus* status) {
    return ShortCommand(net, sock, status, txFtpMkd, path);
}

int FtpRemoveDir(TNetSession& net, std::int32_t sock, const char* path, TNetStatus* status) {
    return ShortCommand(net, sock, status, txFtpRmd, path);
}

int FtpDeleteFile(TNetSession& net, std::int32_t sock, const char* path, TNetStatus* status) {
    return ShortCommand(net, sock, status, txFtpDele, path);
}

int FtpRename(TNetSession& net, std::int32_t sock, const char* oldName, const char* newName, TNetStatus* status) {
    if (HasLineBreak(newName)) return -1;
    int code = ShortCommand(net, sock, status, txFtpRnfr, oldName);
    if (code != 350) return code;
    return ShortCommand(net, sock, status, txFtpRnto, newName);
}

int FtpCurrentDir(TNetSession& net, std::int32_t sock, char* dir, TNetStatus* status) {
    char reply[kFtpShortReplySize];
    int code = FtpCommand(net, sock, reply, sizeof reply, status, Txt(txFtpPwd));
    // A malformed reply can read as code 1, which would pass for success with
    // no directory filled in.
    if (code == 1) return -1;
    if (code != 257) return code;
    std::string_view text(reply, strnlen(reply, kFtpLineChars));
    std::size_t pos = 0;
    std::string token;
    if (!NextDirToken(text, pos, token) || token != "257") return 0;
    if (!NextDirToken(text, pos, token)) return 0;
    CopyToSlot(dir, kFtpDirSize, token);
    return 1;
}

namespace {

// A download into the local file, which it replaces only once it is whole.
int RetrieveToFile(TNetSession& net, std::int32_t sock, const std::string& command, const char* local, bool ascii,
                   TNetStatus* status, TFtpFault* fault) {
    TSafeSave* save = nullptr;
    const bool ok = Transfer(net, sock, command, ascii, status, fault, [&](std::int32_t data) {
        save = BeginSafeSave(local);
        if (!save) return 0;
        return ReceiveData(net, data, status,
                           [&](const char* bytes, std::size_t n) { return SafeSaveWrite(save, bytes, n); });
    });
    if (save && ok) return CommitSafeSave(save) ? 1 : 0;
    AbandonSafeSave(save);
    return 0;
}

}  // namespace

int FtpRetrieve(TNetSession& net, std::int32_t sock, const char* remote, const char* local, std::uint8_t ascii,
                TNetStatus* status, TFtpFault* fault) {
    std::string command = TransferCommand(txFtpRetr, remote, kFtpTransferCommandSize);
    if (command.empty() || !local) return 0;
    return RetrieveToFile(net, sock, command, local, ascii != 0, status, fault);
}

int FtpStore(TNetSession& net, std::int32_t sock, const char* remote, const char* local, std::uint8_t ascii,
             TNetStatus* status, TFtpFault* fault) {
    std::string command = TransferCommand(txFtpStor, remote, kFtpTransferCommandSize);
    if (command.empty() || !local) return 0;
    return Transfer(net, sock, command, ascii != 0, status, fault, [&](std::int32_t data) {
        TFileReader reader(local);
        return reader.Open() ? SendData(net, data, status, reader) : 0;
    }) ? 1 : 0;
}

int FtpStoreBytes(TNetSession& net, std::int32_t sock, const char* remote, std::string_view bytes, TNetStatus* status,
                  TFtpFault* fault) {
    std::string command = TransferCommand(txFtpStor, remote, kFtpTransferCommandSize);
    if (command.empty()) return 0;
    return Transfer(net, sock, command, false, status, fault, [&](std::int32_t data) {
        std::size_t at = 0;
        return SendData(net, data, status, [&](char* block, std::size_t size) {
            const std::size_t n = std::min(size, bytes.size() - at);
            std::memcpy(block, bytes.data() + at, n);
            at += n;
            return static_cast<long>(n);
        });
    }) ? 1 : 0;
}

int FtpRetrieveBytes(TNetSession& net, std::int32_t sock, const char* remote, std::string* bytes, std::size_t maxBytes,
                     TNetStatus* status, TFtpFault* fault) {
    std::string command = TransferCommand(txFtpRetr, remote, kFtpTransferCommandSize);
    if (command.empty() || !bytes) return 0;
    bytes->clear();
    return Transfer(net, sock, command, false, status, fault, [&](std::int32_t data) {
        return ReceiveData(net, data, status, [&](const char* block, std::size_t n) {
            if (bytes->size() + n > maxBytes) return false;
            bytes->append(block, n);
            return true;
        });
    }) ? 1 : 0;
}

int FtpList(TNetSession& net, std::int32_t sock, TPointerList* list, std::int32_t maxLines, const char* path, TNetStatus* status) {
    std::string command = TransferCommand(txFtpList, path, kFtpListCommandSize);
    if (command.empty() || !list) return 0;
    const char* listFile = Txt(txFtpListFile);
    if (!RetrieveToFile(net, sock, command, listFile, true, status, nullptr)) return 0;
    std::FILE* f = std::fopen(listFile, "r");
    if (!f) return 0;
    char line[kFtpLineChars + 1];
    for (std::int32_t n = 0; n < maxLines && ReadListLine(f, line); ++n) {
        TFtpDirEntry entry;
        if (!FtpParseListLine(&entry, line)) continue;
        TFtpDirEntry* copy = FtpCopyDirEntry(&entry);
        FreeBlock(entry.name);
        if (PointerListAdd(list, copy) < 0) FtpFreeDirEntry(copy);
    }
    std::fclose(f);
    return 1;
}

int FtpParseListLine(TFtpDirEntry* entry, const char* line) {
    *entry = TFtpDirEntry{};
    if (!line) return 0;
    std::string_view text(line, strnlen(line, kFtpLineChars));
    std::size_t pos = 0;
    std::string_view mode, links, owner, group, size, month, day, timeOrYear;
    if (!NextListToken(text, pos, mode)) return 0;
    if (mode[0] == 'd') entry->isDirectory = 1;
    else if (mode[0] != '-' && mode[0] != 'l') return 0;
    if (mode.size() > 7 && mode[7] == 'r') entry->permissions |= 1;
    if (mode.size() > 8 && mode[8] == 'w') entry->permissions |= 2;
    if (mode.size() > 9 && mode[9] == 'x') entry->permissions |= 4;
    if (!NextListToken(text, pos, links) || !NextListToken(text, pos, owner) || !NextListToken(text, pos, group) ||
        !NextListToken(text, pos, size) || !NextListToken(text, pos, month))
        return 0;
    entry->size = LeadingInteger(size);
    int m = 0;
    for (int i = 0; i < 12 && m == 0; ++i)
        if (month == MonthNames[i]) m = i + 1;
    if (m == 0) return 0;
    if (!NextListToken(text, pos, day) || !NextListToken(text, pos, timeOrYear)) return 0;
    TDateStamp& d = entry->date;
    d.month = static_cast<std::uint8_t>(m);
    d.day = static_cast<std::uint8_t>(std::clamp(LeadingInteger(day), 0, 255));
    d.second = 0;
    if (timeOrYear.size() > 4 && timeOrYear[2] == ':') {
        d.hour = static_cast<std::uint8_t>(std::clamp(LeadingInteger(timeOrYear.substr(0, 2)), 0, 255));
        d.minute = static_cast<std::uint8_t>(std::clamp(LeadingInteger(timeOrYear.substr(3)), 0, 255));
        // Listings give the time only for the last months: a date later in
        // the year than today is from last year.
        TDateStamp today;
        GetDateStamp(&today);
        bool later = d.month > today.month || (d.month == today.month && d.day > today.day);
        d.year = static_cast<std::int16_t>(today.year - (later ? 1 : 0));
    } else {
        d.year = static_cast<std::int16_t>(std::clamp(LeadingInteger(timeOrYear), -32768, 32767));
        d.hour = 0;
        d.minute = 0;
    }
    std::string_view name = text.substr(pos);
    while (!name.empty() && IsWhiteSpace(name.front())) name.remove_prefix(1);
    while (!name.empty() && IsWhiteSpace(name.back())) name.remove_suffix(1);
    if (name.empty() || name == ".") return 0;
    entry->name = CopyText(name);
    return 1;
}

TFtpDirEntry* FtpCopyDirEntry(const TFtpDirEntry* entry) {
    auto* copy = new (AllocateOrExit(sizeof(TFtpDirEntry))) TFtpDirEntry(*entry);
    copy->name = CopyText(Arg(entry->name));
    return copy;
}

void FtpFreeDirEntry(void* entry) {
    if (!entry) return;
    auto* e = static_cast<TFtpDirEntry*>(entry);
    FreeBlock(e->name);
    FreeBlock(e);
}

TPointerList* FtpCreateEntryList() {
    return CreatePointerList(16, 16, FtpFreeDirEntry);
}

}  // namespace zarvo
