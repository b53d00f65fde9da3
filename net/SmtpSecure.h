// Opening an SMTP session the way today's mail providers take mail: on a port
// of the user's choice, with EHLO and its extensions, STARTTLS or TLS from the
// first byte, and a login (AUTH PLAIN or LOGIN) that only ever goes over an
// encrypted connection. A session with none of these opens exactly as SmtpOpen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/TransferEncoding.h"  // Base64Encode, as the login sends its parts
#include "net/Socket.h"
#include "net/Tls.h"

namespace zarvo {

enum TSmtpSecurity : std::uint8_t {
    ssNone = 0,      // plain SMTP
    ssStartTls = 1,  // plain, then upgraded with STARTTLS after EHLO
    ssTls = 2,       // TLS from the first byte
};

// Results of SmtpOpenSession beyond those of SmtpOpen (1, -2, -3).
enum : int {
    kSmtpTlsFailed = -5,       // no secure connection (error.tls says why)
    kSmtpNoStartTls = -6,      // STARTTLS asked for but not offered
    kSmtpStartTlsRefused = -7, // STARTTLS answered other than 220 (error.reply)
    kSmtpEhloRefused = -8,     // EHLO refused where STARTTLS or the login needs it (error.reply)
    kSmtpNoLoginMethod = -9,   // neither AUTH PLAIN nor AUTH LOGIN offered
    kSmtpCleartextLogin = -10, // a login over an unencrypted connection: never attempted
    kSmtpNoPassword = -11,     // the password source gave none
    kSmtpLoginRefused = -12,   // the login was refused (error.reply)
    // Logging in with a token (OAuth 2.0).
    kSmtpNoTokenMethod = -20,  // neither XOAUTH2 nor OAUTHBEARER offered
    kSmtpNoToken = -21,        // the token source gave none (error.reply says why)
    kSmtpTokenRefused = -22,   // refused, and refused again after a refresh (error.reply)
};

struct TSmtpSession {
    std::uint32_t port = 25;  // 25 without security: the "smtp" service port, as SmtpOpen
    std::uint8_t security = ssNone;
    bool authenticate = false;
    std::string user;
    // The name to greet with; empty (or no valid name) lets SmtpGreetingName choose.
    std::string greetingName;
    // Asked for the password right before the login; false when there is none.
    std::function<bool(std::string* password)> password;
    // Log in with an OAuth 2.0 token instead of the password. token gives
    // the access token; refused says the server refused the last one, which
    // asks for a fresh one. False with the reason when there is none.
    bool oauth = false;
    std::function<bool(bool refused, std::string* token, std::string* why)> token;
};

struct TSmtpOpenError {
    TTlsError tls;
    std::string reply;  // the server's reply that ended the opening
    TNetConnectError connect;  // why no connection was made (result -2)
    std::uint32_t port = 0;    // the port that was tried
    std::uint32_t greetingLimitMs = 0;  // the session's limit for the greeting (kSmtpNoGreeting)
    std::string mechanism;     // the login mechanism tried, if any
    std::string offered;       // the mechanisms the server offered
};

// What the EHLO reply offers that the session can use.
struct TSmtpExtensions {
    bool startTls = false;
    bool authPlain = false;
    bool authLogin = false;
    bool authXoauth2 = false;      // the token login Google and Microsoft document
    bool authOauthBearer = false;  // RFC 7628
    std::string authMechanisms;    // every mechanism the AUTH line named, as offered
    // SIZE (RFC 1870): the largest message the server takes; 0 when it
    // names none (not offered, offered without a number, or SIZE 0).
    std::uint64_t maxSize = 0;
    bool pipelining = false;  // RFC 2920: commands may go without awaiting replies
    bool chunking = false;    // RFC 3030: BDAT
    bool smtpUtf8 = false;      // RFC 6531: UTF-8 mailboxes in the envelope and the header
    bool eightBitMime = false;  // RFC 6152: BODY=8BITMIME
};
TSmtpExtensions SmtpParseExtensions(const char* ehloReply);

// 1 open (*sock valid); otherwise *sock is -1 and the connection closed: -2 no
// connection, -3 greeting, EHLO or HELO not accepted (or cancelled), or one of
// the results above. offered (when given) gets what the last EHLO reply of an
// open session offered; nothing after HELO.
int SmtpOpenSession(TNetSession& net, std::int32_t* sock, const char* server, const TSmtpSession& session,
                    TNetStatus* status, TSmtpOpenError* error, TSmtpExtensions* offered = nullptr);

// The user's message for a connection that could not be made: the server, the
// port, the reason and what to check.
std::string ConnectFailureText(const char* server, std::uint32_t port, const TNetConnectError& why);
// The reason alone, in words ("nothing listens on that port").
std::string ConnectReasonText(const TNetConnectError& why);

// Which provider's sign-in a refused password login asks for, from its reply
// (Microsoft's 5.7.139 and 5.7.30, Google's 5.7.9 and its 5.7.8).
enum TOAuthHint : std::uint8_t { ohNone, ohMicrosoft, ohGoogle };
TOAuthHint LoginRefusalHint(const char* server, const std::string& reply);

// The user's message for a failed opening (any result but 1).
std::string SmtpOpenFailureText(int result, const char* server, const TSmtpOpenError& error);

// Overwrites a text that held a credential, then empties it.
void WipeSecret(std::string& text);

// A text that held a credential is overwritten before its memory goes back.
struct TSecret {
    std::string text;
    TSecret() = default;
    ~TSecret() { WipeSecret(text); }
    TSecret(const TSecret&) = delete;
    TSecret& operator=(const TSecret&) = delete;
};

}  // namespace zarvo
