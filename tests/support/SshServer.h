// OpenSSH's sshd for the SFTP tests: run in the foreground as a child of the
// test (-D -e), with a configuration, a host key and a user key of its own in
// a temporary folder, on a free loopback port; the user is the one running
// the test, let in by the user key alone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace zarvo::test {

class SshServer {
public:
    SshServer();
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // 0 when sshd did not start (Log() says why).
    std::uint16_t Port() const { return port_; }
    std::string User() const { return user_; }
    // The private key the server lets the user in with.
    std::string UserKey() const { return dir_.File("user_key"); }
    // A second such key, locked with the passphrase; empty when it could not
    // be made.
    std::string UserKeyWithPassphrase(const std::string& passphrase);
    // A known-hosts file that names this server's host key (or, with
    // another, a key of another server for the same address).
    std::string KnownHosts(bool another = false) const;
    // sshd's own words so far.
    std::string Log() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string user_;
    int err_ = -1;
    std::thread drain_;
    mutable std::mutex lock_;
    std::string log_;
};

// A loopback relay between a client and a server that cuts both sides once
// it has passed a number of bytes from the client: a connection lost in the
// middle of a transfer, at a point the test chooses.
class CutProxy {
public:
    CutProxy(std::uint16_t serverPort, std::uint64_t cutAfterClientBytes);
    ~CutProxy();
    CutProxy(const CutProxy&) = delete;
    CutProxy& operator=(const CutProxy&) = delete;
    std::uint16_t Port() const { return port_; }
    // True once it has cut the connection.
    bool Cut() const { return cut_.load(); }

private:
    void Run();
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0, serverPort_;
    std::uint64_t limit_;
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

}  // namespace zarvo::test
