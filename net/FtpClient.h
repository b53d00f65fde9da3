// The library's FTP client: login, directory commands, and file transfers in
// active mode over a data connection that the client listens for and announces
// with PORT. A login with explicit TLS (AUTH TLS, RFC 4217) protects the
// control connection and every data connection, which are then passive (EPSV,
// else PASV), since a listening client fails behind every home router. It
// shares the socket layer, the reply protocol, the status events and the
// cancel flag with the SMTP client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/PointerList.h"
#include "base/TextFormat.h"
#include "net/MailMessage.h"
#include "net/Reply.h"
#include "net/Socket.h"
#include "net/Tls.h"

namespace zarvo {

constexpr std::int32_t kFtpCommandSize = 2000;
constexpr std::int32_t kFtpLoginReplySize = 8192;
constexpr std::int32_t kFtpTransferReplySize = 4096;
constexpr std::int32_t kFtpShortReplySize = 200;
constexpr std::int32_t kFtpTransferCommandSize = 180;
constexpr std::int32_t kFtpListCommandSize = 256;
constexpr std::size_t kFtpBlockSize = 4096;
constexpr std::size_t kFtpLineChars = 255;
// The directory buffer that FtpCurrentDir fills holds at least this much.
constexpr std::size_t kFtpDirSize = 256;

template <class... A>
int FtpCommand(TNetSession& net, std::int32_t sock, char* reply, std::int32_t replySize, TNetStatus* status,
               std::string_view format, const A&... args) {
    std::string command = BoundedCommand(Fmt(format, args...), kFtpCommandSize);
    return SendCommand(net, sock, command.c_str(), reply, replySize, status);
}

// One parsed line of a Unix long listing.
struct TFtpDirEntry {
    std::uint8_t permissions = 0;  // 1 read, 2 write, 4 execute (the last three mode characters)
    std::uint8_t isDirectory = 0;
    std::int32_t size = 0;
    char* name = nullptr;          // heap text owned by the entry
    TDateStamp date;               // second 0
};

// What made an exchange of a protected session fail.
enum TFtpFailure : std::uint8_t {
    ffNone = 0,
    ffConnect,     // no connection (NetLastConnectError says why)
    ffGreeting,    // no greeting, or a refusal in its place
    ffNoTls,       // AUTH TLS refused: nothing more was sent, no login in the clear
    ffTls,         // the control connection's handshake failed (tls says why)
    ffLogin,       // user, password or account refused
    ffProtection,  // PBSZ 0 or PROT P refused: the data could not be protected
    ffRefused,     // a command refused (reply says which and why)
    ffPassive,     // the EPSV or PASV reply named no port
    ffData,        // the data connection failed, or its handshake (tls)
    ffLost,        // no reply: the connection was lost or a wait ended
};

struct TFtpFault {
    TFtpFailure failure = ffNone;
    int code = -1;       // the reply code behind it, -1 when none came
    std::string reply;   // that reply's text
    TTlsError tls;       // for ffTls and ffData
};

// The control socket, or -1 (a failed login closes the connection).
std::int32_t FtpLogin(TNetSession& net, const char* host, std::uint32_t port, const char* user, const char* password,
                      const char* account, TNetStatus* status);
// A login with explicit TLS: the greeting, AUTH TLS, the handshake with the
// certificate checked for host (as for SMTP), then USER, PASS (and ACCT),
// then PBSZ 0 and PROT P, so that the data connections are protected too.
// The control socket, or -1 with fault filled (the connection is closed).
std::int32_t FtpLoginTls(TNetSession& net, const char* host, std::uint32_t port, const char* user, const char* password,
                         const char* account, TNetStatus* status, TFtpFault* fault);

// The QUIT reply code (or -1); the socket is closed whatever the reply.
int FtpQuit(TNetSession& net, std::int32_t sock, TNetStatus* status);
// Login, retrieve and quit; ASCII when the type text begins with 'a' or 'A'.
// 1 when the file arrived completely, else 0.
int FtpGetFile(TNetSession& net, const char* host, std::uint32_t port, const char* user, const char* password, const char* account,
               const char* type, const char* remote, const char* local, TNetStatus* status);

// The reply codes of the commands (or -1 when the exchange failed or the
// argument holds a line break, which is never sent).
int FtpChangeDir(TNetSession& net, std::int32_t sock, const char* path, TNetStatus* status);
int FtpMakeDir(TNetSession& net, std::int32_t sock, const char* path, TNetStatus* status);
int FtpRemoveDir(TNetSession& net, std::int32_t sock, const char* path, TNetStatus* status);
int FtpDeleteFile(TNetSession& net, std::int32_t sock, const char* path, TNetStatus* status);
// The RNTO reply when RNFR was answered 350, else the RNFR reply.
int FtpRename(TNetSession& net, std::int32_t sock, const char* oldName, const char* newName, TNetStatus* status);
// 1 with the directory in dir (kFtpDirSize bytes at least); 0 when a 257 reply
// does not parse; any other reply code as it came, but -1 for a malformed one
// that reads as code 1.
int FtpCurrentDir(TNetSession& net, std::int32_t sock, char* dir, TNetStatus* status);

// Transfers of one file in either type; the bytes are moved unchanged. 1 when
// the whole file was moved, else 0 (fault, when given, says why). On a
// control connection with TLS the data connection is passive and protected,
// its TLS session resumed from the control connection's; on a plain one it is
// active.
int FtpRetrieve(TNetSession& net, std::int32_t sock, const char* remote, const char* local, std::uint8_t ascii,
                TNetStatus* status, TFtpFault* fault = nullptr);
int FtpStore(TNetSession& net, std::int32_t sock, const char* remote, const char* local, std::uint8_t ascii,
             TNetStatus* status, TFtpFault* fault = nullptr);
// The same in the image type from and into memory; a download longer than
// maxBytes fails.
int FtpStoreBytes(TNetSession& net, std::int32_t sock, const char* remote, std::string_view bytes, TNetStatus* status,
                  TFtpFault* fault = nullptr);
int FtpRetrieveBytes(TNetSession& net, std::int32_t sock, const char* remote, std::string* bytes, std::size_t maxBytes,
                     TNetStatus* status, TFtpFault* fault = nullptr);
// Fetches the listing of path into "dir1.tmp" in the current folder and appends
// the accepted entries (heap copies that the list frees) from at most maxLines
// lines. 1 when the listing was fetched and read, else 0.
int FtpList(TNetSession& net, std::int32_t sock, TPointerList* list, std::int32_t maxLines, const char* path, TNetStatus* status);

// 1 accepted (entry filled; its name is a heap text to free), 0 rejected.
int FtpParseListLine(TFtpDirEntry* entry, const char* line);
// A heap copy with its own copy of the name.
TFtpDirEntry* FtpCopyDirEntry(const TFtpDirEntry* entry);
// Frees an entry and its name: the free procedure of an entry list.
void FtpFreeDirEntry(void* entry);
// A list for FtpList whose entries it frees.
TPointerList* FtpCreateEntryList();

// The port of an EPSV reply ("229 text (|||port|)"); false when it names none.
bool FtpParseEpsv(const char* reply, std::uint16_t* port);
// The address (network byte order) and port of a PASV reply ("227 text
// (h1,h2,h3,h4,p1,p2)"); false when it names none. The data connection goes
// to the control connection's server whatever address the reply names, so
// that no server can point the client at another host (the FTP bounce).
bool FtpParsePasv(const char* reply, std::uint32_t* address, std::uint16_t* port);

// "PORT a,b,c,d,hi,lo\r\n" for an address in network byte order and a port.
std::string FtpPortCommand(std::uint32_t address, std::uint16_t port);

}  // namespace zarvo
