// Signing in with OAuth 2.0 for a native application (RFC 8252): the
// authorization code flow with PKCE (RFC 7636, S256), the redirect to a
// loopback port picked at run time, a random state checked on return, the
// token requests over HTTPS with the server's certificate checked, issuer
// discovery (OpenID Connect Discovery), and the refresh of an access token.
// The window and the command line use this one flow; nothing here needs a
// window.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zarvo {

struct TOAuthClient {
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::string clientId;
    std::string clientSecret;  // empty for a public client
    std::string scope;         // space-separated
    std::string loginHint;     // the mailbox the user means to sign in with
};

struct TOAuthTokens {
    std::string access;
    std::string refresh;         // empty when the server gave none this time
    std::int64_t expiresAt = 0;  // seconds since the epoch; 0: not said
};

struct TOAuthError {
    std::string error;        // the server's error code ("invalid_grant"), if it gave one
    std::string description;  // its error_description, or what went wrong on the way
};

// The text for the user: the server's words and code, or what failed.
std::string OAuthErrorText(const TOAuthError& e);

// A text of n random bytes in base64url without padding (RAND_bytes).
std::string OAuthRandom(std::size_t n);
// The S256 challenge of a PKCE verifier.
std::string PkceChallenge(const std::string& verifier);
// A value escaped for a URL's query or a form body.
std::string FormEscape(const std::string& value);

// The address the browser opens: the client, the redirect, state and challenge.
std::string AuthorizationUrl(const TOAuthClient& client, const std::string& redirectUri, const std::string& state,
                             const std::string& challenge);

// The authorization and token endpoints of an OpenID Connect issuer, read
// from its /.well-known/openid-configuration; the document must name the
// same issuer. False with the reason.
bool OAuthDiscover(const std::string& issuer, TOAuthClient* client, TOAuthError* error);

// The token requests. On success tokens holds what the server gave.
bool OAuthExchangeCode(const TOAuthClient& client, const std::string& code, const std::string& verifier,
                       const std::string& redirectUri, TOAuthTokens* tokens, TOAuthError* error);
bool OAuthRefresh(const TOAuthClient& client, const std::string& refreshToken, TOAuthTokens* tokens,
                  TOAuthError* error);

// A listener for the redirect on 127.0.0.1, on a port the system picks.
class TLoopbackRedirect {
public:
    enum TResult { lrCode, lrDenied, lrWrongState, lrCancelled, lrFailed };
    TLoopbackRedirect() = default;
    ~TLoopbackRedirect();
    TLoopbackRedirect(const TLoopbackRedirect&) = delete;
    TLoopbackRedirect& operator=(const TLoopbackRedirect&) = delete;

    bool Open(std::string* error);
    std::uint16_t Port() const { return port_; }
    std::string RedirectUri() const;
    // Waits for the browser's request to the redirect and answers it with a
    // short page. Requests for other paths get 404 and the wait goes on. A
    // state other than the one given ends the wait as lrWrongState; an
    // error from the server (the user said no) as lrDenied with its words
    // in detail. idle is called between waits; true from it cancels.
    TResult Wait(const std::string& state, std::string* code, std::string* detail, const std::function<bool()>& idle);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The whole sign-in: opens the listener, hands the authorization address to
// open (the browser, or a line to print), waits for the redirect, checks the
// state and exchanges the code. False with the text for the user.
bool OAuthSignIn(const TOAuthClient& client, const std::function<void(const std::string& url)>& open,
                 const std::function<bool()>& idle, TOAuthTokens* tokens, std::string* error);

// The access token of a run, in memory only, shared by its sessions. The
// refresh token comes from load and, when the server gives a new one, goes
// to save, both at most once per refresh.
class TOAuthTokenSource {
public:
    using TLoad = std::function<bool(std::string* refreshToken, std::string* error)>;
    using TSave = std::function<bool(const std::string& refreshToken, std::string* error)>;
    TOAuthTokenSource(TOAuthClient client, TLoad load, TSave save);

    // A token for a login: the one in memory while it is valid, else a
    // fresh one. refused: the server refused the last one; refresh it.
    // False with the text for the user when no token can be had.
    bool Token(bool refused, std::string* token, std::string* error);
    // Starts with tokens already at hand (right after a sign-in).
    void Seed(const TOAuthTokens& tokens);
    // How many refreshes went to the server (for the tests and the log).
    int Refreshes() const;

private:
    std::mutex lock_;
    TOAuthClient client_;
    TLoad load_;
    TSave save_;
    std::string access_, refresh_;
    std::int64_t expiresAt_ = 0;
    int refreshes_ = 0;
};

}  // namespace zarvo
