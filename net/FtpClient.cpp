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

// Data connection into a save of the local file, until the server closes it.
int ReceiveFile(TNetSession& net, std::int32_t data, TSafeSave* save, TNetStatus* status) {
    const auto start = Clock::now();
    long long total = 0;
    Progress(status, total, start);
    if (!save) return 0;
    TNetBuffer block(kFtpBlockSize);
    int result;
    for (;;) {
        long n = NetWaitRecv(net, data, block.Data(), block.Size(), 0);
        if (n <= 0) {
            result = n == 0 ? 1 : 0;
            break;
        }
        total += n;
        Progress(status, total, start);
        if (!SafeSaveWrite(save, block.Data(), static_cast<std::size_t>(n))) {
            result = 0;
            break;
        }
    }
    return result;
}

// Local file to data connection.
int SendFile(TNetSession& net, std::int32_t data, const char* local, TNetStatus* status) {
    const auto start = Clock::now();
    long long total = 0;
    Progress(status, total, start);
    int fd = ::open(local, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    TNetBuffer block(kFtpBlockSize);
    int result;
    for (;;) {
        ssize_t n = ::read(fd, block.Data(), block.Size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A read error must not pass for the end of the file.
            result = n == 0 ? 1 : 0;
            break;
        }
        if (NetSendAll(net, data, block.Data(), static_cast<std::size_t>(n), NetChunkSize) < 0) {
            result = 0;
            break;
        }
        total += n;
        Progress(status, total, start);
    }
    ::close(fd);
    return result;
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

// Type, PORT, the transfer command, one data connection, the closing replies.
int Transfer(TNetSession& net, std::int32_t sock, const std::string& command, const char* local, bool ascii, bool inbound,
             TNetStatus* status) {
    TNetBuffer reply(kFtpTransferReplySize);
    const std::int32_t size = kFtpTransferReplySize;
    if (!SetType(net, sock, ascii, reply.Data(), size, status)) return 0;
    std::int32_t listener = OpenDataPort(net, sock, reply.Data(), size, status);
    if (listener < 0) return 0;
    int code = SendCommand(net, sock, command.c_str(), reply.Data(), size, status);
    if (code != 125 && code != 150) {
        ::close(listener);
        return 0;
    }
    // The accept is polled like every other wait, so the window stays alive
    // and Cancel ends it.
    std::int32_t data = -1;
    if (NetWaitReady(net, listener, false) == 1) data = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::close(listener);
    int moved = 0;
    // A download replaces the local file only once it is whole.
    TSafeSave* save = nullptr;
    if (data >= 0) {
        if (inbound) save = BeginSafeSave(local);
        moved = inbound ? ReceiveFile(net, data, save, status) : SendFile(net, data, local, status);
        ::close(data);  // ends an upload
    }
    do {
        code = ReadReply(net, sock, reply.Data(), size);
        if (status) status->text = reply.Data();
        NetNotify(status, neReplyReceived);
    } while (code == 125 || code == 150);
    // A closed data connection alone does not prove the file whole: the
    // server's closing reply must say the transfer succeeded.
    const bool ok = moved && code >= 200 && code < 300;
    if (save && ok) return CommitSafeSave(save) ? 1 : 0;
    AbandonSafeSave(save);
    return ok ? 1 : 0;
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

std::int32_t FtpLogin(TNetSession& net, const char* host, std::uint32_t port, const char* user, const char* password,
                      const char* account, TNetStatus* status) {
    if (HasLineBreak(user) || HasLineBreak(password) || HasLineBreak(account)) return -1;
    std::int32_t sock = NetConnect(net, host, port, status);
    if (sock == -1) return -1;
    TNetBuffer reply(kFtpLoginReplySize);
    char* r = reply.Data();
    const std::int32_t size = kFtpLoginReplySize;
    int code;
    do {
        code = ReadReply(net, sock, r, size);
    } while (code == 120);
    bool loggedIn = false;
    if (code == 220) {
        code = FtpCommand(net, sock, r, size, status, Txt(txFtpUser), Arg(user));
        if (code == 230) {
            loggedIn = true;
        } else if (code == 331 || code == 332) {
            if (code == 331) code = FtpCommand(net, sock, r, size, status, Txt(txFtpPass), Arg(password));
            if (code == 332) code = FtpCommand(net, sock, r, size, status, Txt(txFtpAcct), Arg(account));
            loggedIn = code == 230 || code == 202;
        }
    }
    if (!loggedIn) {
        ::close(sock);
        return -1;
    }
    if (status) status->text = r;
    NetNotify(status, neSessionReady);
    return sock;
}

int FtpQuit(TNetSession& net, std::int32_t sock, TNetStatus* status) {
    TNetBuffer reply(kFtpTransferReplySize);
    int code = FtpCommand(net, sock, reply.Data(), kFtpTransferReplySize, status, Txt(txCmdQuit));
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

int FtpRetrieve(TNetSession& net, std::int32_t sock, const char* remote, const char* local, std::uint8_t ascii, TNetStatus* status) {
    std::string command = TransferCommand(txFtpRetr, remote, kFtpTransferCommandSize);
    if (command.empty() || !local) return 0;
    return Transfer(net, sock, command, local, ascii != 0, true, status);
}

int FtpStore(TNetSession& net, std::int32_t sock, const char* remote, const char* local, std::uint8_t ascii, TNetStatus* status) {
    std::string command = TransferCommand(txFtpStor, remote, kFtpTransferCommandSize);
    if (command.empty() || !local) return 0;
    return Transfer(net, sock, command, local, ascii != 0, false, status);
}

int FtpList(TNetSession& net, std::int32_t sock, TPointerList* list, std::int32_t maxLines, const char* path, TNetStatus* status) {
    std::string command = TransferCommand(txFtpList, path, kFtpListCommandSize);
    if (command.empty() || !list) return 0;
    const char* listFile = Txt(txFtpListFile);
    if (!Transfer(net, sock, command, listFile, true, true, status)) return 0;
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
