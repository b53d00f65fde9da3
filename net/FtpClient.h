// The library's FTP client: login, directory commands, and file transfers in
// active mode over a data connection that the client listens for and announces
// with PORT. It shares the socket layer, the reply protocol, the status events
// and the cancel flag with the SMTP client.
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

// The control socket, or -1 (a failed login closes the connection).
std::int32_t FtpLogin(TNetSession& net, const char* host, std::uint32_t port, const char* user, const char* password,
                      const char* account, TNetStatus* status);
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
// the whole file was moved, else 0.
int FtpRetrieve(TNetSession& net, std::int32_t sock, const char* remote, const char* local, std::uint8_t ascii, TNetStatus* status);
int FtpStore(TNetSession& net, std::int32_t sock, const char* remote, const char* local, std::uint8_t ascii, TNetStatus* status);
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

// "PORT a,b,c,d,hi,lo\r\n" for an address in network byte order and a port.
std::string FtpPortCommand(std::uint32_t address, std::uint16_t port);

}  // namespace zarvo
