// OAuth 2.0 for a native application. HTTPS goes through libcurl (Debian's
// libcurl4-openssl-dev: well kept, checks certificates and names by default,
// and needs no event loop, so the command line and a scheduled run refresh
// tokens the same way the window does); the answers are read with
// nlohmann-json. The redirect listener is a few lines of POSIX sockets: it
// serves one loopback request and has nothing to share with the mail
// connection's socket layer.
#include "net/OAuth.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"

namespace zarvo {

namespace {

// Three bytes make four characters of 6 bits each. A tail of one byte gives two characters, a tail
// of two gives three, and no '=' is added. The single byte 0xFF becomes v = 0xFF0000, indexes 63
// and 48, so "_w".
std::string Base64Url(const unsigned char* b, std::size_t n) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = static_cast<std::uint32_t>(b[i]) << 16;
        if (i + 1 < n) v |= static_cast<std::uint32_t>(b[i + 1]) << 8;
        if (i + 2 < n) v |= b[i + 2];
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        if (i + 1 < n) out += k[(v >> 6) & 63];
        if (i + 2 < n) out += k[v & 63];
    }
    return out;
}

// Wall-clock seconds, since expiry times are kept against the epoch. Setting the system clock back
// makes a held token look valid for longer.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The system's authorities, as the mail connection trusts them (OpenSSL's
// default paths), and no others.
CURLcode TrustSystemAuthorities(CURL*, void* sslctx, void*) {
    // libcurl calls this while it sets up the TLS context of a transfer. The fresh store takes the
    // place of whatever authorities libcurl had loaded into that context.
    X509_STORE* store = X509_STORE_new();
    if (!store || X509_STORE_set_default_paths(store) != 1) {
        X509_STORE_free(store);
        // Any code but CURLE_OK ends the transfer before the handshake, so a store that can't be
        // filled means no connection rather than an unchecked one.
        return CURLE_SSL_CACERT_BADFILE;
    }
    // The context takes ownership of the store and frees the one it had, so the store must not be
    // freed here after this call.
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);
    return CURLE_OK;
}

// libcurl hands over the body in pieces, so the pieces are appended. Returning fewer bytes than
// were offered makes libcurl fail the transfer, which is how the size limit stops an answer
// halfway.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
    auto* body = static_cast<std::string*>(out);
    // An answer of a token endpoint is small; more is no answer of one.
    if (body->size() + size * n > 1024 * 1024) return 0;
    body->append(data, size * n);
    return size * n;
}

struct THttpAnswer {
    long status = 0;
    std::string body;
};

// A GET (form null) or a form POST over HTTPS only, certificate and name
// checked, no redirect followed. False with the transport's reason.
bool Https(const std::string& url, const std::string* form, THttpAnswer* answer, std::string* why) {
    // A local static is initialised once, even with several threads arriving together, and before
    // the first handle is made. A failure is remembered, and later calls fail too.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ready) {
        *why = "libcurl";
        return false;
    }
    if (url.rfind("https://", 0) != 0) {
        *why = Fmt(Txt(txOAuthNotHttps), url);
        return false;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        *why = "libcurl";
        return false;
    }
    // Zeroed so that an empty first character later tells that libcurl wrote no detail of its own,
    // and the general text for the code is used instead.
    char reason[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // A 3xx comes back as an ordinary answer with its status. Both callers accept only 200, so a
    // redirect ends as an error and the form, with its secrets, goes to no other address.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 asks that the host name match the certificate.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, TrustSystemAuthorities);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a process
    // with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, reason);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer->body);
    // libcurl keeps a pointer to this list and does not copy it, so it may be freed only after the
    // transfer.
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (form) {
        // This turns the request into a POST. The text is not copied: the caller's form must stay
        // alive and unchanged until curl_easy_perform returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    }
    // CURLE_OK means only that an HTTP answer arrived. A 400 or 500 still makes this function
    // return true, and the caller has to look at the status.
    const CURLcode r = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer->status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (r != CURLE_OK) {
        *why = Fmt(Txt(txOAuthUnreachable), url, reason[0] ? reason : curl_easy_strerror(r));
        return false;
    }
    return true;
}

// A missing member and one of another type both read as an empty text, so callers need one test
// for "not usable".
std::string JsonText(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A token endpoint's answer (RFC 6749 5.1 and 5.2).
bool TokenRequest(const TOAuthClient& client, std::string form, TOAuthTokens* tokens, TOAuthError* error) {
    // The form comes by value so the client's fields can be added to it here, once for both kinds
    // of token request. A public client sends its id and no secret.
    form += "&client_id=" + FormEscape(client.clientId);
    if (!client.clientSecret.empty()) form += "&client_secret=" + FormEscape(client.clientSecret);
    THttpAnswer answer;
    std::string why;
    const bool sent = Https(client.tokenEndpoint, &form, &answer, &why);
    // The wipe has to wait until Https is done, because libcurl reads straight from this buffer.
    std::fill(form.begin(), form.end(), '\0');  // it held a code or a refresh token
    *error = TOAuthError{};
    if (!sent) {
        error->description = why;
        return false;
    }
    // The last argument turns exceptions off: text that is not JSON gives a discarded value,
    // tested on the next line.
    const nlohmann::json j = nlohmann::json::parse(answer.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error->description = Fmt(Txt(txOAuthBadAnswer), client.tokenEndpoint, static_cast<int>(answer.status));
        return false;
    }
    // An answer with status 200 that carries an error code is a failure too.
    if (answer.status != 200 || !JsonText(j, "error").empty()) {
        error->error = JsonText(j, "error");
        error->description = JsonText(j, "error_description");
        // Without an error code the description is replaced by a text with the endpoint and
        // status, as for a 500 whose body is just {}.
        if (error->error.empty()) error->description = Fmt(Txt(txOAuthBadAnswer), client.tokenEndpoint, static_cast<int>(answer.status));
        return false;
    }
    // Filled apart and moved out at the end, so a failed request leaves the caller's tokens as
    // they were.
    TOAuthTokens t;
    t.access = JsonText(j, "access_token");
    t.refresh = JsonText(j, "refresh_token");
    // The server gives a lifetime, kept here as a point in time: 3600 received at second 1000 is
    // stored as 4600. A lifetime sent as a string, or not at all, leaves 0, which means unknown.
    if (auto e = j.find("expires_in"); e != j.end() && e->is_number_integer()) t.expiresAt = Now() + e->get<std::int64_t>();
    if (t.access.empty()) {
        error->description = Fmt(Txt(txOAuthBadAnswer), client.tokenEndpoint, static_cast<int>(answer.status));
        return false;
    }
    *tokens = std::move(t);
    return true;
}

int FromHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes form encoding: "a%2Bb+c" gives "a+b c". A '%' without two hex digits after it is kept as
// it stands, so damaged input never fails.
std::string FormUnescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && FromHex(s[i + 1]) >= 0 && FromHex(s[i + 2]) >= 0) {
            out += static_cast<char>(FromHex(s[i + 1]) * 16 + FromHex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The value of one parameter of a query; found tells whether it was there.
std::string QueryValue(std::string_view query, std::string_view name, bool* found = nullptr) {
    if (found) *found = false;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == query.npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t eq = part.find('=');
        // Names are unescaped before they are compared, and the first match wins; a later
        // duplicate is not looked at.
        if (FormUnescape(part.substr(0, eq)) != name) continue;
        if (found) *found = true;
        // A name without '=' counts as found with an empty value. That is why found exists beside
        // the returned text.
        return eq == part.npos ? std::string() : FormUnescape(part.substr(eq + 1));
    }
    return {};
}

void Answer(int fd, int status, const std::string& page) {
    const std::string head = Fmt("HTTP/1.1 %d %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n"
                                 "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
                                 status, status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found",
                                 static_cast<int>(page.size()));
    const std::string all = head + page;
    std::size_t sent = 0;
    while (sent < all.size()) {
        // send may take only part of the page, hence the loop. MSG_NOSIGNAL turns a browser that
        // has already closed into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

// The request line's target, read up to the end of the head; empty when the
// request is none or the browser gave up.
std::string RequestTarget(int fd, const std::function<bool()>& idle) {
    std::string head;
    char buf[2048];
    // The size limit keeps a client that never sends the blank line from growing the text without
    // end. It is tested before each read, so head can pass it by less than one buffer.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets idle cancel even while a connected client sends
        // nothing.
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0) return {};
        if (ready == 0) {
            if (idle && idle()) return {};
            continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    if (head.rfind("GET ", 0) != 0) return {};
    // The search starts after "GET ", so "GET /?code=x HTTP/1.1" gives "/?code=x". Without a
    // second blank there is no target.
    const std::size_t end = head.find(' ', 4);
    return end == std::string::npos ? std::string() : head.substr(4, end - 4);
}

}  // namespace

// With both parts present the result reads like "Token expired (invalid_grant)". Failures on the
// way carry no code and show their description alone.
std::string OAuthErrorText(const TOAuthError& e) {
    if (e.error.empty()) return e.description;
    if (e.description.empty()) return e.error;
    return Fmt("%s (%s)", e.description, e.error);
}

// The length is that of the encoding, not n: 16 bytes give 22 characters. An empty result means
// the generator failed, and callers must check for it.
std::string OAuthRandom(std::size_t n) {
    std::vector<unsigned char> b(n);
    if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return {};
    return Base64Url(b.data(), n);
}

std::string PkceChallenge(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The hash is taken over the verifier's characters, not the random bytes behind them, because
    // the server later receives that same text and hashes it to compare.
    EVP_Digest(verifier.data(), verifier.size(), digest, &n, EVP_sha256(), nullptr);
    return Base64Url(digest, n);
}

std::string FormEscape(const std::string& v) {
    std::string out;
    // The bytes are read as unsigned so that the shift below gives an index from 0 to 15. A space
    // becomes %20, and a UTF-8 letter is escaped byte by byte, so 0xC3 gives %C3.
    for (unsigned char c : v) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += "0123456789ABCDEF"[c >> 4];
            out += "0123456789ABCDEF"[c & 15];
        }
    }
    return out;
}

std::string AuthorizationUrl(const TOAuthClient& c, const std::string& redirectUri, const std::string& state,
                             const std::string& challenge) {
    std::string url = c.authorizationEndpoint;
    // An endpoint may already have a query of its own, which must be continued and not started
    // again.
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "response_type=code&client_id=" + FormEscape(c.clientId) + "&redirect_uri=" + FormEscape(redirectUri) +
           "&scope=" + FormEscape(c.scope) + "&state=" + FormEscape(state) + "&code_challenge=" + FormEscape(challenge) +
           "&code_challenge_method=S256";
    // A refresh token is given only with the user's consent to offline use.
    if (c.scope.find("offline_access") != std::string::npos || c.scope.find("mail.google.com") != std::string::npos)
        url += "&prompt=consent&access_type=offline";
    if (!c.loginHint.empty()) url += "&login_hint=" + FormEscape(c.loginHint);
    return url;
}

bool OAuthDiscover(const std::string& issuer, TOAuthClient* client, TOAuthError* error) {
    *error = TOAuthError{};
    std::string base = issuer;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/.well-known/openid-configuration";
    THttpAnswer answer;
    std::string why;
    if (!Https(url, nullptr, &answer, &why)) {
        error->description = why;
        return false;
    }
    const nlohmann::json j = nlohmann::json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || j.is_discarded() || !j.is_object()) {
        error->description = Fmt(Txt(txOAuthBadAnswer), url, static_cast<int>(answer.status));
        return false;
    }
    std::string named = JsonText(j, "issuer");
    while (!named.empty() && named.back() == '/') named.pop_back();
    // A document that speaks for another issuer is not this one's.
    if (named != base) {
        error->description = Fmt(Txt(txOAuthIssuerMismatch), url, JsonText(j, "issuer"));
        return false;
    }
    const std::string authorization = JsonText(j, "authorization_endpoint");
    const std::string token = JsonText(j, "token_endpoint");
    // A missing endpoint is an empty text and fails here too.
    if (authorization.rfind("https://", 0) != 0 || token.rfind("https://", 0) != 0) {
        error->description = Fmt(Txt(txOAuthBadAnswer), url, static_cast<int>(answer.status));
        return false;
    }
    // The client is changed only after every check has passed, and only in these two fields; its
    // id, secret and scope stay.
    client->authorizationEndpoint = authorization;
    client->tokenEndpoint = token;
    return true;
}

bool OAuthExchangeCode(const TOAuthClient& client, const std::string& code, const std::string& verifier,
                       const std::string& redirectUri, TOAuthTokens* tokens, TOAuthError* error) {
    // The redirect address must equal the one in the authorization request, and the verifier must
    // be the one whose challenge was sent there, or the server refuses the code.
    return TokenRequest(client,
                        "grant_type=authorization_code&code=" + FormEscape(code) + "&redirect_uri=" +
                            FormEscape(redirectUri) + "&code_verifier=" + FormEscape(verifier),
                        tokens, error);
}

bool OAuthRefresh(const TOAuthClient& client, const std::string& refreshToken, TOAuthTokens* tokens,
                  TOAuthError* error) {
    // The answer may lack a refresh token; the one passed in then stays in use, and keeping it is
    // up to the caller.
    return TokenRequest(client, "grant_type=refresh_token&refresh_token=" + FormEscape(refreshToken), tokens, error);
}

TLoopbackRedirect::~TLoopbackRedirect() {
    if (fd_ >= 0) ::close(fd_);
}

bool TLoopbackRedirect::Open(std::string* error) {
    // SOCK_CLOEXEC keeps the listener out of programs started meanwhile, such as a browser.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from another machine
    sin.sin_port = 0;                              // the system picks a free port
    socklen_t len = sizeof sin;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        *error = Fmt(Txt(txOAuthNoListener), std::strerror(errno));
        return false;
    }
    // getsockname has put the port actually chosen into sin, in network byte order. Until this
    // line runs port_ is 0 and RedirectUri is of no use.
    port_ = ntohs(sin.sin_port);
    return true;
}

std::string TLoopbackRedirect::RedirectUri() const {
    return Fmt("http://127.0.0.1:%d/", static_cast<int>(port_));
}

TLoopbackRedirect::TResult TLoopbackRedirect::Wait(const std::string& state, std::string* code, std::string* detail,
                                                   const std::function<bool()>& idle) {
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        // A signal that interrupts poll is treated like a timeout: idle is asked and the wait goes
        // on.
        if (ready < 0 && errno != EINTR) return lrFailed;
        if (ready <= 0) {
            if (idle && idle()) return lrCancelled;
            continue;
        }
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // If idle cancels while the request is read, the target comes back empty and takes the 404
        // branch. The outer loop then asks idle again and ends the wait there.
        const std::string target = RequestTarget(client, idle);
        const std::size_t q = target.find('?');
        const std::string path = target.substr(0, q);
        const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
        if (path != "/") {
            // The browser asks for an icon, say: not the answer awaited.
            Answer(client, 404, "");
            ::close(client);
            continue;
        }
        TResult result;
        // The state is compared before the code or an error is looked at, so a request that
        // doesn't belong to this sign-in can't supply either. An empty expected state matches
        // nothing.
        const std::string returned = QueryValue(query, "state");
        if (returned != state || state.empty()) {
            result = lrWrongState;
            Answer(client, 400, Txt(txOAuthPageWrongState));
        } else if (bool hasError = false; (QueryValue(query, "error", &hasError), hasError)) {
            *detail = QueryValue(query, "error_description");
            // The description is optional in the server's answer; the bare error code stands in
            // for it.
            if (detail->empty()) *detail = QueryValue(query, "error");
            result = lrDenied;
            Answer(client, 200, Txt(txOAuthPageDenied));
        } else {
            *code = QueryValue(query, "code");
            // The right state with neither an error nor a code is an answer that can't be used:
            // the browser gets 400 and the caller lrFailed.
            result = code->empty() ? lrFailed : lrCode;
            Answer(client, code->empty() ? 400 : 200, Txt(code->empty() ? txOAuthPageDenied : txOAuthPageSignedIn));
        }
        ::close(client);
        return result;
    }
}

bool OAuthSignIn(const TOAuthClient& client, const std::function<void(const std::string& url)>& open,
                 const std::function<bool()>& idle, TOAuthTokens* tokens, std::string* error) {
    if (client.clientId.empty()) {
        *error = Txt(txOAuthNoClientId);
        return false;
    }
    TLoopbackRedirect listener;
    // The listener comes first, since the authorization address needs its port and the browser may
    // return at once.
    if (!listener.Open(error)) return false;
    const std::string verifier = OAuthRandom(32);  // 43 characters, as RFC 7636 asks at least
    const std::string state = OAuthRandom(16);
    if (verifier.empty() || state.empty()) {
        *error = Txt(txOAuthNoRandom);
        return false;
    }
    // Only the hash of the verifier goes through the browser. The verifier itself stays here until
    // the code is exchanged.
    open(AuthorizationUrl(client, listener.RedirectUri(), state, PkceChallenge(verifier)));
    std::string code, detail;
    switch (listener.Wait(state, &code, &detail, idle)) {
        case TLoopbackRedirect::lrCode: break;
        case TLoopbackRedirect::lrDenied: *error = Fmt(Txt(txOAuthDenied), detail); return false;
        case TLoopbackRedirect::lrWrongState: *error = Txt(txOAuthWrongState); return false;
        case TLoopbackRedirect::lrCancelled: *error = Txt(txOAuthCancelled); return false;
        case TLoopbackRedirect::lrFailed: *error = Txt(txOAuthNoCode); return false;
    }
    TOAuthError e;
    if (!OAuthExchangeCode(client, code, verifier, listener.RedirectUri(), tokens, &e)) {
        *error = Fmt(Txt(txOAuthExchangeFailed), OAuthErrorText(e));
        return false;
    }
    return true;
}

TOAuthTokenSource::TOAuthTokenSource(TOAuthClient client, TLoad load, TSave save)
    : client_(std::move(client)), load_(std::move(load)), save_(std::move(save)) {}

void TOAuthTokenSource::Seed(const TOAuthTokens& tokens) {
    std::lock_guard<std::mutex> hold(lock_);
    access_ = tokens.access;
    expiresAt_ = tokens.expiresAt;
    // A sign-in that brought no refresh token leaves an earlier one in place.
    if (!tokens.refresh.empty()) refresh_ = tokens.refresh;
}

int TOAuthTokenSource::Refreshes() const {
    return refreshes_;
}

bool TOAuthTokenSource::Token(bool refused, std::string* token, std::string* error) {
    // The lock is held through the network request. Sessions that ask meanwhile wait, and unless
    // their own token was refused they find the fresh one instead of refreshing again.
    std::lock_guard<std::mutex> hold(lock_);
    // A minute's margin: a token must not run out between here and the login.
    if (!refused && !access_.empty() && (expiresAt_ == 0 || Now() < expiresAt_ - 60)) {
        *token = access_;
        return true;
    }
    // Cleared before the attempt, so that after a failed refresh the next call tries again and
    // does not hand out the old token.
    access_.clear();
    if (refresh_.empty()) {
        std::string why;
        // load_ is asked only while no refresh token is in memory. Success with an empty token
        // counts as not signed in.
        if (!load_ || !load_(&refresh_, &why) || refresh_.empty()) {
            *error = why.empty() ? std::string(Txt(txOAuthNotSignedIn)) : why;
            return false;
        }
    }
    TOAuthTokens fresh;
    TOAuthError e;
    // Counted before the request, so failed attempts are included.
    ++refreshes_;
    if (!OAuthRefresh(client_, refresh_, &fresh, &e)) {
        *error = Fmt(e.error == "invalid_grant" ? Txt(txOAuthRefreshRevoked) : Txt(txOAuthRefreshFailed),
                     OAuthErrorText(e));
        return false;
    }
    access_ = fresh.access;
    // With 4600 here, Token hands out the held token up to second 4539 and refreshes from 4540 on.
    // With 0 it is used until a caller reports it refused.
    expiresAt_ = fresh.expiresAt;
    // A server that turns its refresh tokens over gives a new one each time;
    // the old one is spent.
    if (!fresh.refresh.empty() && fresh.refresh != refresh_) {
        refresh_ = fresh.refresh;
        std::string why;
        // Without a save function the new refresh token lives in memory only, for as long as this
        // object does.
        if (save_ && !save_(refresh_, &why)) {
            *error = why;
            return false;
        }
    }
    *token = access_;
    return true;
}

}  // namespace zarvo
