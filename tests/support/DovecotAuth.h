// A real Dovecot for tests, as the SASL service of a Postfix submission: only
// its auth process, with a configuration of its own in a temporary folder,
// an oauth2 passdb that asks a token's issuer (introspection) whether the
// token is valid and whose it is, and the mechanisms a test chooses. Runs in
// the foreground as a child of the test (Dovecot's master starts as root).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "TestSupport.h"

namespace zarvo::test {

class DovecotAuth {
public:
    static std::string Unavailable();
    // mechanisms: "xoauth2 oauthbearer", or one of them.
    DovecotAuth(const std::string& introspectionUrl, const std::string& mechanisms);
    ~DovecotAuth();
    DovecotAuth(const DovecotAuth&) = delete;
    DovecotAuth& operator=(const DovecotAuth&) = delete;

    bool Started() const { return port_ != 0; }
    // Postfix's smtpd_sasl_path for it.
    std::string SaslPath() const { return "inet:127.0.0.1:" + std::to_string(port_); }
    std::string Log() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace zarvo::test
