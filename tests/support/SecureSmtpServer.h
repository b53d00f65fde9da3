// The secure-sending interop server (tests/interop/smtp_secure_sink.py, real
// aiosmtpd) with a certificate made for the test by a test authority, which
// the TLS layer is told to trust for as long as the object lives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/InteropServer.h"
#include "support/TestSupport.h"

namespace zarvo::test {

struct SecureServerOptions {
    std::string mode = "starttls";                    // plain, starttls or tls
    std::vector<std::string> certNames = {"localhost"};
    bool untrustedIssuer = false;                     // issued by an authority nobody trusts
    long validFrom = -3600, validTo = 86400;          // seconds from now
    std::string user, password;                       // a login is required when user is set
    bool noPlain = false;                             // AUTH PLAIN not offered
    bool refuseEhlo = false;
    std::string inject;                               // clear text behind the STARTTLS reply
    std::string refusal;                              // the reply to a refused login, when not the usual 535
};

class SecureSmtpServer {
public:
    explicit SecureSmtpServer(const SecureServerOptions& options);
    ~SecureSmtpServer();
    SecureSmtpServer(const SecureSmtpServer&) = delete;
    SecureSmtpServer& operator=(const SecureSmtpServer&) = delete;

    // 0 when it did not start.
    std::uint16_t Port() const { return server_ ? server_->Port() : 0; }
    bool Stop() { return server_ && server_->Stop(); }

    // The login attempts, one line each: mechanism, login, ok|refused, tls|clear.
    std::vector<std::string> Logins() const;
    // Message n as the server's email package read it: "name", "value" pairs
    // (mail_from, rcpt_to, From, To, Subject, ...), and its decoded body.
    std::vector<std::pair<std::string, std::string>> Info(int n) const;
    std::string Body(int n) const;
    // A file the server wrote for message n: "raw", "part0", ...
    std::string File(int n, const std::string& kind) const;
    int MessageCount() const;

private:
    TempDir dir_;
    std::unique_ptr<InteropServer> server_;
};

// The value of the first pair named name, or "(missing)".
std::string InfoField(const std::vector<std::pair<std::string, std::string>>& info, const std::string& name);

}  // namespace zarvo::test
