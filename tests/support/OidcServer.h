// The tests' OpenID Connect provider (tests/oauth/oidc_server.mjs: npm's
// oidc-provider under node, installed into the build folder), with a
// certificate from a test authority that the client is told to trust, and
// the browser step of a sign-in as a script (tests/oauth/browser.mjs).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/OAuth.h"
#include "support/TestSupport.h"

namespace zarvo::test {

class OidcServer {
public:
    // Why it cannot run here, or empty.
    static std::string Unavailable();
    // accessTokenTtl: seconds an access token is valid.
    explicit OidcServer(int accessTokenTtl = 3600);
    ~OidcServer();
    OidcServer(const OidcServer&) = delete;
    OidcServer& operator=(const OidcServer&) = delete;

    bool Started() const { return httpsPort_ != 0; }
    std::string Issuer() const;  // https://localhost:PORT
    std::uint16_t HttpPort() const { return httpPort_; }
    std::string Authority() const { return dir_.File("ca.pem"); }
    // A mail server's certificate (for localhost) from the same authority.
    std::string SmtpCert() const { return dir_.File("smtp-cert.pem"); }
    std::string SmtpKey() const { return dir_.File("smtp-key.pem"); }
    // The program's client (public, native) and the one Dovecot introspects with.
    static const char* ClientId() { return "zarvo-press-release"; }
    static const char* IntrospectionClient() { return "dovecot"; }
    static const char* IntrospectionSecret() { return "dovecot-introspects"; }
    std::string IntrospectionUrl() const;

    // Every access token issued so far stops being valid / every grant is revoked.
    bool ExpireAccessTokens() const;
    bool RevokeGrants() const;
    // Refresh-token grants the server has served.
    int Refreshes() const;

    // Starts the browser step for an authorization address: log in as user,
    // consent, follow the redirect (with changes such as "state=x" or
    // "port=N"). Finish gives what the browser printed (the status and page
    // of the program's answer) and whether it ran to its end.
    pid_t StartBrowser(const std::string& url, const std::string& user, const std::vector<std::string>& changes = {});
    bool FinishBrowser(pid_t pid, std::string* printed);

    // The program's client as the provider's discovery document gives it,
    // asking for a refresh token; false with why.
    bool DiscoverClient(TOAuthClient* client, std::string* why) const;
    // A whole sign-in of user: the program's side and the browser step;
    // false with the error or what the browser printed.
    bool SignIn(const TOAuthClient& client, const std::string& user, TOAuthTokens* tokens, std::string* why);

private:
    bool Post(const std::string& path, std::string* body) const;
    TempDir dir_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::uint16_t httpsPort_ = 0, httpPort_ = 0;
    int browsers_ = 0;
};

}  // namespace zarvo::test
