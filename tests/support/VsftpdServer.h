// vsftpd for the FTPS tests: run in the foreground as a child of the test
// (listen=YES, background=NO) with a configuration, a certificate and a
// served folder of its own in a temporary folder, on a free loopback port.
// Its one login is the anonymous user with the one password it lists
// (secure_email_list_enable), allowed to write; TLS is required for the login
// and for every data connection, and a data connection must resume the
// control connection's TLS session (require_ssl_reuse, vsftpd's default).
// vsftpd needs root for its chroot and its change of user; the served
// files belong to its "ftp" user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace zarvo::test {

struct VsftpdOptions {
    bool tls = true;
    // The names of its certificate (a dotted address becomes an IP name).
    std::vector<std::string> certNames = {"127.0.0.1"};
    // Its certificate from an authority that Authority() is not.
    bool unknownAuthority = false;
    // When not empty, the served folder of another server (see Root()).
    std::string root;
    // When not 0, the file size limit of the server (a write past it ends
    // the session that writes): a transfer cut at that point.
    std::uint64_t fileSizeLimit = 0;
};

class VsftpdServer {
public:
    explicit VsftpdServer(const VsftpdOptions& options = {});
    ~VsftpdServer();
    VsftpdServer(const VsftpdServer&) = delete;
    VsftpdServer& operator=(const VsftpdServer&) = delete;

    // 0 when vsftpd did not start (Log() says why).
    std::uint16_t Port() const { return port_; }
    // The folder the login sees as "/": not writable there (vsftpd wants
    // it so); its "site" folder is.
    std::string Root() const { return root_; }
    static std::string User() { return "anonymous"; }
    static std::string Password() { return "zarvo-test-password"; }
    // The authority that issues the servers' certificates, as a PEM file.
    static std::string Authority();
    // vsftpd's words so far: its output and its protocol log.
    std::string Log() const;

private:
    TempDir dir_;
    std::string root_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string log_;
};

}  // namespace zarvo::test
