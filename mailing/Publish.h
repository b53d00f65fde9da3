// Publishing the release on the organisation's newsroom: the press-kit files,
// the page, the index of every release and its feed, each put under a
// temporary name and renamed into place, so that a reader sees the old file
// or the new one, never half of one. The targets: a local folder (a mounted
// or synced web space, a static-site repository), an SFTP server and an FTP
// server with explicit TLS.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mailing/ScheduledSend.h"
#include "mailing/SignIn.h"
#include "project/ReleaseRecord.h"
#include "render/Newsroom.h"
#include "settings/Settings.h"

namespace zarvo {

enum class TNewsroomKind : std::uint8_t { kNone, kFolder, kSftp, kFtps };

struct TNewsroomTarget {
    TNewsroomKind kind = TNewsroomKind::kNone;
    std::string user, host;  // sftp and ftps
    std::uint16_t port = 0;  // 0: the scheme's own (22, 21)
    std::string folder;      // absolute, without a final "/" (but "/" itself)
};

// "sftp://user@host:port/folder", "ftps://user@host:port/folder" (user and
// port may be left out; a host in brackets for IPv6) or an absolute folder.
// Empty text: kNone and true. False for anything else; a folder of "." or ".."
// steps is never taken.
bool ParseNewsroomTarget(std::string_view text, TNewsroomTarget* target);

// What is put: bytes held here, or a file on disk read in pieces.
struct TPublishSource {
    std::string bytes;
    std::string path;  // when not empty, the file to send in place of bytes
};

// One open newsroom.
class TNewsroomConnection {
public:
    virtual ~TNewsroomConnection() = default;
    // The source under a temporary name in the folder, then renamed to name;
    // false with the reason, the file under name then as it was.
    virtual bool Put(const std::string& name, const TPublishSource& source, std::string* why) = 0;
    // The file's bytes; found false (and true returned) when there is none.
    virtual bool Fetch(const std::string& name, std::string* bytes, bool* found, std::string* why) = 0;
};

std::unique_ptr<TNewsroomConnection> OpenFolderNewsroom(const std::string& folder, std::string* why);

struct TSftpLogin {
    std::string keyFile;     // a private key to log in with; empty: password
    // The key's passphrase, asked only for a key that has one.
    std::function<bool(std::string* passphrase)> passphrase;
    std::string knownHosts;  // the known-hosts file the server's key must be in; empty: ~/.ssh/known_hosts
    std::function<bool(std::string* password)> password;
    long timeoutSeconds = 30;
};

// Connects, checks the server's host key against the known-hosts file (a key
// that is not there, or another one, is refused: never taken on trust) and
// logs in.
std::unique_ptr<TNewsroomConnection> OpenSftpNewsroom(const TNewsroomTarget& target, const TSftpLogin& login,
                                                      std::string* why);

struct TFtpsLogin {
    // The password of the target's user; without a user the anonymous login
    // takes an empty one when there is none.
    std::function<bool(std::string* password)> password;
    std::uint32_t timeoutMs = 30000;  // every wait of the session
};

// Connects, starts TLS (a server that refuses it gets no login in the clear),
// checks the server's certificate against the trusted authorities and the
// target's host name as for the mail server, logs in, has the data
// connections protected (PROT P: a server that refuses is not used) and
// enters the folder, made where it is missing. Transfers are passive, over
// TLS sessions resumed from the control connection's.
std::unique_ptr<TNewsroomConnection> OpenFtpsNewsroom(const TNewsroomTarget& target, const TFtpsLogin& login,
                                                      std::string* why);

// The settings' newsroom, opened; null with the reason. password gives the
// login's password, passphrase the SFTP key file's (each asked only when
// needed; null: none).
std::unique_ptr<TNewsroomConnection> OpenNewsroom(const TSettings& settings,
                                                  const std::function<bool(std::string*)>& password, std::string* why,
                                                  const std::function<bool(std::string*)>& passphrase = {});

// The secret store's key of the newsroom's password (SFTP without a key
// file, FTPS): the scheme, the user and the server, as in
// "newsroom ftps://anna@ftp.example.org:21"; empty for a folder or a target
// that does not parse. The password itself is never in the settings.
std::string NewsroomPasswordKey(const TSettings& settings);

// The store's key of the SFTP key file's passphrase: "newsroom key " and the
// file; empty without a key file.
std::string NewsroomPassphraseKey(const TSettings& settings);

// A secret source of OpenNewsroom that reads the store under key: false when
// it holds none (or the store cannot be reached).
std::function<bool(std::string*)> StoredSecret(const std::string& key, const TSecretAccess& store);
// StoredSecret under NewsroomPasswordKey.
std::function<bool(std::string*)> StoredNewsroomPassword(const TSettings& settings, const TSecretAccess& store);

// True when the settings name a newsroom (target and public address).
bool NewsroomConfigured(const TSettings& settings);

enum class TPublishResult : std::uint8_t {
    kPublished,
    kEmbargoed,  // the embargo has not passed: nothing was put
    kFailed,     // why says why; what went up before the failure stays, the index and the feed are as before
};

// Puts the release on the newsroom at now: first its press-kit files, then
// its page, then the index and the feed (listing it, the newest first), then
// the list they are made from. The release's files are named at its first
// publication and keep that name. On success the release records the
// publication (name, address, time, files); the caller saves the project.
TPublishResult PublishRelease(TPressRelease* release, const TSettings& settings, TNewsroomConnection& newsroom,
                              std::int64_t now, std::string* why);

// The name the release's files get: the one recorded, else made from its
// headline and the day of at (the embargo's day, in its zone, when it has one).
std::string PublicationSlug(const TPressRelease& release, std::int64_t at);

// Fixes the publication's name and address before the page is up, for a
// publication scheduled at the embargo time: the embargoed messages can then
// link the page that will be there. False when the settings name no newsroom.
bool ReservePublication(TPressRelease* release, const TSettings& settings, std::int64_t at);

// "Publish" for a release whose embargo has not passed: a timer of the
// user's session (the one Send At uses) runs the command-line publication at
// the embargo time, and the page's name and address are fixed now so that
// the embargoed messages can link it. request gives the program and the
// project; its time and kind are set here.
TScheduleResult SchedulePublication(TPressRelease* release, const TSettings& settings, TScheduleRequest request,
                                    std::string* why);

// What the messages say of the newsroom, by the settings: nothing (true,
// links empty) without a newsroom; else the page's address and, with
// NewsroomLinks, the press kit as links. False with a box's text when the
// page is neither published nor scheduled, or a press-kit file is not there
// as it is now on disk.
bool NewsroomMailLinks(const TPressRelease& release, const TSettings& settings, TNewsroomLinks* links,
                       std::string* why);

}  // namespace zarvo
