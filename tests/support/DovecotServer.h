// A real Dovecot IMAP server for tests: its own configuration, state and
// mailbox in a temporary folder, one user with a password, a Maildir the test
// fills (or Postfix delivers into), TLS with a certificate of the test's own
// authority on a free loopback port for implicit TLS and one for STARTTLS,
// and the Sent folder marked \Sent (RFC 6154). Dovecot runs in the
// foreground as the test's child, so the test's end ends it. Needs root, as
// Dovecot's master does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace zarvo::test {

struct DovecotOptions {
    std::string user = "dana";
    std::string password = "secret-imap-1";
    // The user's Maildir; empty: one in the server's folder. (Postfix's
    // virtual delivery gives its maildirs to the postfix user: the mail then
    // belongs to that user.)
    std::string maildir;
    std::string mailOwner;  // the system user the mail belongs to; empty: nobody
    // Set: logins with a token too, by an oauth2 passdb that asks the token's
    // issuer at this address (introspection) whose it is; the mechanisms
    // ("xoauth2 oauthbearer", or one of them).
    std::string oauthIntrospectionUrl;
    std::string oauthMechanisms = "xoauth2 oauthbearer";
    // Set: what the server offers once logged in (imap_capability), for a
    // server without MOVE or UIDPLUS; empty: all Dovecot has.
    std::string capability;
    // The server's certificate and the authority that issued it; empty: a
    // test authority of its own (AuthorityFile()).
    std::string tlsCert, tlsKey, tlsAuthority;
};

class DovecotServer {
public:
    static std::string Unavailable();

    explicit DovecotServer(const DovecotOptions& options = {});
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    bool Started() const { return started_; }
    std::uint16_t TlsPort() const { return tlsPort_; }
    std::uint16_t StartTlsPort() const { return plainPort_; }
    const std::string& Maildir() const { return maildir_; }
    // The authority the client must trust (TrustOnlyAuthority).
    const std::string& AuthorityFile() const { return ca_; }

    // Puts a message into a folder's new/ (INBOX: ""), as a delivery would;
    // with flags ("T", "ST"), into cur/ with them, as a mail program leaves it.
    void Deliver(const std::string& message, const std::string& folder = "", const std::string& flags = "");
    // The messages of a folder with their Maildir flags ("S" seen, "T" deleted).
    struct Stored {
        std::string bytes;
        std::string flags;
    };
    std::vector<Stored> Messages(const std::string& folder = "") const;
    std::string Log() const;
    const std::string& ConfigFile() const { return config_; }

private:
    TempDir dir_;
    DovecotOptions options_;
    std::string maildir_, ca_, config_;
    std::uint16_t tlsPort_ = 0, plainPort_ = 0;
    pid_t pid_ = -1;
    bool started_ = false;
};

}  // namespace zarvo::test
