// An IMAP4rev1 client for what the program reads back from the sender's
// mailbox: returned mail since the last check, the flag of a message it
// handled, and one copy of a release in the Sent folder. It runs on the socket
// and TLS layers, under their waits, time limits and cancel flag. It only ever
// logs in over TLS (implicit or STARTTLS) and reads messages with BODY.PEEK so
// that reading marks nothing; it moves only the messages it is given, and
// expunges only by UID (never what others marked deleted).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/Socket.h"
#include "net/Tls.h"

namespace zarvo {

enum TImapSecurity : std::uint8_t {
    isStartTls = 1,  // plain, then STARTTLS before anything else
    isTls = 2,       // TLS from the first byte (port 993)
};

struct TImapAccount {
    std::string server;
    std::uint32_t port = 993;
    std::uint8_t security = isTls;
    std::string user;
    // Asked right before the login; false when there is none.
    std::function<bool(std::string* password)> password;
    // Set: the login takes the sign-in's OAuth access token instead of the
    // password (SASL XOAUTH2 where offered, else OAUTHBEARER). refused asks
    // for a renewed one after the server refused the last; false with why
    // when there is none.
    std::function<bool(bool refused, std::string* token, std::string* why)> token;
    // How long each wait on the server may take (none: the defaults).
    TNetTimeLimits limits;
};

enum TImapFailure : std::uint8_t {
    ifNone = 0,
    ifConnect,         // no connection (connect says why)
    ifGreeting,        // no IMAP greeting, or a BYE
    ifNoStartTls,      // STARTTLS asked for and not offered
    ifTls,             // the secure connection failed (tls says why)
    ifNoPassword,      // no password was given
    ifNoToken,         // no sign-in token could be had (text says why)
    ifTokenRefused,    // the server refused the token and a renewed one (text holds its reply)
    ifLoginRefused,    // the server refused the login (text says why)
    ifLoginDisabled,   // the server offers no way to log in here (LOGINDISABLED; no XOAUTH2 or OAUTHBEARER for a token)
    ifRefused,         // a command was refused with NO or BAD (text holds the reply)
    ifLost,            // the connection ended, a wait ran out or the user cancelled
    ifProtocol,        // what came back was not IMAP
};

struct TImapError {
    TImapFailure failure = ifNone;
    std::string text;  // the server's words, or the command that failed
    TTlsError tls;
    TNetConnectError connect;
};

// One response line of the server with its literals in place: "* 3 FETCH
// (UID 7 BODY[] {120}\r\n<120 bytes>)" is one response whose literals holds
// the 120 bytes and whose line holds "{120}" where they were.
struct TImapResponse {
    std::string line;                   // without CRLF; each literal's place shows as {n}
    std::vector<std::string> literals;  // in order
};

// Bytes in any pieces in, whole responses out.
class TImapReader {
public:
    void Feed(const char* bytes, std::size_t n) { held_.append(bytes, n); }
    // 1: *out holds the next response; 0: not complete yet; -1: more than
    // the limit without an end, never a response.
    int Next(TImapResponse* out);

private:
    std::string held_;
    std::size_t start_ = 0;
};

struct TImapFolder {
    std::uint32_t uidValidity = 0;
    std::uint32_t uidNext = 0;
    std::uint32_t exists = 0;
};

// How MoveMessages took the messages out.
enum TImapMoveWay : std::uint8_t {
    imMoved = 0,      // UID MOVE
    imExpunged,       // UID COPY, \Deleted, UID EXPUNGE of these UIDs
    imMarkedDeleted,  // UID COPY and \Deleted only: they stay until an expunge
};

struct TImapMessage {
    std::uint32_t uid = 0;
    bool seen = false;
    std::string bytes;
};

class TImapSession {
public:
    explicit TImapSession(TNetStatus* status = nullptr) : status_(status) {}
    ~TImapSession();
    TImapSession(const TImapSession&) = delete;
    TImapSession& operator=(const TImapSession&) = delete;

    // For a session on a thread of its own (before Open): its waits run no
    // idle procedure, pass over the process-wide cancel flag and end when
    // *stop is set.
    void RunOnOwnThread(const std::atomic<bool>* stop);
    // Connects, secures the connection and logs in.
    bool Open(const TImapAccount& account);
    // SELECT (EXAMINE when readOnly: nothing in the folder can change).
    bool Select(std::string_view folder, bool readOnly, TImapFolder* state);
    // The UIDs above afterUid, ascending.
    bool NewUids(std::uint32_t afterUid, std::vector<std::uint32_t>* uids);
    // The whole message, read without setting \Seen.
    bool Fetch(std::uint32_t uid, TImapMessage* message);
    // Sets a flag ("\\Seen") on one message.
    bool AddFlag(std::uint32_t uid, std::string_view flag);
    // The folder that carries a special-use attribute ("\\Sent", RFC 6154);
    // empty when none does.
    bool SpecialUseFolder(std::string_view attribute, std::string* folder);
    // Appends a message to a folder with the \Seen flag.
    bool Append(std::string_view folder, std::string_view message);
    // The server's hierarchy delimiter ('\0' for a flat one), from LIST "" "".
    bool HierarchyDelimiter(char* delimiter);
    // Moves the messages of the selected folder to another (its name as the
    // server knows it), creating and subscribing it when missing: UID MOVE
    // where offered (RFC 6851), else UID COPY, \Deleted and UID EXPUNGE of
    // exactly these (RFC 4315); without UIDPLUS an EXPUNGE would remove what
    // others marked deleted as well, so they are only copied and marked.
    bool MoveMessages(const std::vector<std::uint32_t>& uids, std::string_view folder, TImapMoveWay* way);
    // LOGOUT and close; the destructor closes without it.
    void Close();

    const TImapError& Error() const { return error_; }
    // The SASL mechanism the login took ("PLAIN", "XOAUTH2", ...; empty for LOGIN).
    const std::string& Mechanism() const { return mechanism_; }
    const std::vector<std::string>& Capabilities() const { return caps_; }

private:
    bool Fail(TImapFailure failure, std::string text);
    bool Read(TImapResponse* r);
    bool Send(std::string_view bytes, std::string_view logText);
    // Sends a tagged command and collects the untagged responses up to its
    // tagged one; true on OK. What follows a CRLF in command goes after the
    // server's first "+"; lastAnswer answers any "+" after that.
    bool Command(const std::string& command, std::vector<TImapResponse>* untagged, std::string_view logText = {},
                 std::string_view lastAnswer = {});
    bool Capability();
    // The login with the account's token; true when logged in.
    bool TokenLogin(const TImapAccount& account);
    bool PasswordLogin(const TImapAccount& account);
    bool Has(std::string_view cap) const;
    // A command on a folder that may not exist yet: once more after CREATE
    // when the server answers [TRYCREATE].
    bool ToFolder(const std::string& command, std::string_view folder);

    TNetStatus* status_;
    // The connection's own waits, limits and TLS layer.
    TNetSession net_;
    std::int32_t sock_ = -1;
    TImapReader reader_;
    std::uint32_t tag_ = 0;
    std::vector<std::string> caps_;
    TImapError error_;
    std::string mechanism_;
};

// A folder name as an IMAP quoted string, or a literal when it needs one
// (modified UTF-7 is the server's; names come from LIST as they are).
std::string ImapQuoted(std::string_view text);

// A folder name in IMAP's modified UTF-7 (RFC 3501 section 5.1.3) from UTF-8
// (a byte that is no UTF-8 stands for U+FFFD): printable ASCII as itself,
// '&' as "&-", anything else as "&" modified Base64 of UTF-16 "-", so that
// no control character or 8-bit byte ever reaches the command line.
std::string ImapUtf7Encode(std::string_view utf8);
// UIDs as a sequence set ("3:5,9"); uids ascending.
std::string ImapUidSet(const std::vector<std::uint32_t>& uids);

// The text of a SASL XOAUTH2 initial response (before Base64).
std::string ImapXOAuth2(std::string_view user, std::string_view token);
// The text of a SASL OAUTHBEARER initial response (RFC 7628, before Base64):
// the GS2 header naming the user, the host and port, the token.
std::string ImapOAuthBearer(std::string_view user, std::string_view host, std::uint32_t port, std::string_view token);

}  // namespace zarvo
