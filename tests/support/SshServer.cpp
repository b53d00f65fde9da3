// Running sshd for the tests, and the relay that cuts a connection.
#include "support/SshServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "support/ChildProgram.h"
#include "support/InteropServer.h"
#include "support/LoopbackServer.h"

extern char** environ;

namespace zarvo::test {

namespace {

// ssh-keygen puts the private key at path and the public one at path.pub; the constructor and
// KnownHosts() read the latter.
bool MakeKey(const std::string& path) {
    return RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "zarvo-test", "-f", path},
                      "/dev/null", "/dev/null") == 0;
}

}  // namespace

// Makes the keys, then tries ports until sshd listens. pid_, port_ and err_ are set together on
// success alone, so Port() stays 0 otherwise. sshd is given host_key only; other_host_key exists
// for KnownHosts(true).
SshServer::SshServer() {
    if (const passwd* pw = ::getpwuid(::getuid())) user_ = pw->pw_name;
    if (!MakeKey(dir_.File("host_key")) || !MakeKey(dir_.File("other_host_key")) || !MakeKey(dir_.File("user_key"))) {
        log_ = "ssh-keygen failed";
        return;
    }
    WriteFileBytes(dir_.File("authorized_keys"), ReadFileBytes(dir_.File("user_key.pub")));
    // sshd wants its privilege separation folder, which the system's service
    // would make at boot.
    if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
    // The port is free only at the moment it is asked for, and another process may take it before
    // sshd binds it. Each attempt therefore asks for a new one and writes the configuration again.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        const std::uint16_t port = FreeLoopbackPort();
        // StrictModes no keeps sshd from refusing authorized_keys because a folder above it, such
        // as /tmp, is writable by others. prohibit-password still lets root in by key, for a test
        // run as root. internal-sftp needs no separate server program.
        const std::string config = "Port " + std::to_string(port) +
                                   "\nListenAddress 127.0.0.1\n"
                                   "HostKey " + dir_.File("host_key") +
                                   "\nPidFile none\n"
                                   "AuthorizedKeysFile " + dir_.File("authorized_keys") +
                                   "\nStrictModes no\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                                   "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nUsePAM no\n"
                                   "Subsystem sftp internal-sftp\nLogLevel INFO\n";
        WriteFileBytes(dir_.File("sshd_config"), config);
        int err[2];
        // Close-on-exec keeps the pipe out of other programs the test starts. One of them holding
        // the write end would keep the drain thread from seeing the end of the output.
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", dir_.File("sshd_config")};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        // The copy at descriptor 2 does not carry the close-on-exec flag, so sshd keeps it, and -e
        // sends its log there. The parent closes its own err[1] after the spawn, so that err[0]
        // reaches its end once no sshd process holds the other side.
        posix_spawn_file_actions_adddup2(&files, err[1], 2);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&files);
        ::close(err[1]);
        if (pid < 0) {
            ::close(err[0]);
            log_ = "sshd could not be started";
            return;
        }
        // It says when it listens; a port someone took meanwhile ends it.
        std::string line;
        // Every line read goes into log_, so a failed start leaves sshd's reason for Log(). No
        // lock is needed yet, as the drain thread starts after this loop. An empty line counts as
        // not listening.
        for (;;) {
            line = ReadPipeLine(err[0], 15000);
            log_ += line + "\n";
            if (line.find("Server listening") != std::string::npos || line.empty()) break;
        }
        if (line.find("Server listening") != std::string::npos) {
            pid_ = pid;
            port_ = port;
            err_ = err[0];
            break;
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ::close(err[0]);
    }
    // The pipe has to be read for as long as sshd runs: once its buffer is full, sshd would block
    // on its next log line. The thread ends by itself when read() returns 0, after the last writer
    // is gone.
    if (err_ >= 0)
        drain_ = std::thread([this] {
            char block[4096];
            ssize_t n;
            while ((n = ::read(err_, block, sizeof block)) > 0) {
                std::lock_guard<std::mutex> hold(lock_);
                log_.append(block, static_cast<std::size_t>(n));
            }
        });
}

SshServer::~SshServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // Joined after sshd has ended, which is what lets the thread's read() finish, and before err_
    // is closed, so that the descriptor does not go away under the reader.
    if (drain_.joinable()) drain_.join();
    if (err_ >= 0) ::close(err_);
}

// With another, the file names a key this sshd does not hold for the same address, so a client
// that checks the host key finds a mismatch. The two variants go to different files and can be
// used side by side.
std::string SshServer::KnownHosts(bool another) const {
    const std::string pub = ReadFileBytes(dir_.File(another ? "other_host_key.pub" : "host_key.pub"));
    const std::string path = dir_.File(another ? "known_hosts_other" : "known_hosts");
    // "type key comment": the comment is not needed.
    const std::size_t second = pub.find(' ', pub.find(' ') + 1);
    WriteFileBytes(path, "[127.0.0.1]:" + std::to_string(port_) + " " + pub.substr(0, second) + "\n");
    return path;
}

// The new public key is added behind the first one, so UserKey() goes on working. It can be called
// while the server runs.
std::string SshServer::UserKeyWithPassphrase(const std::string& passphrase) {
    const std::string key = dir_.File("locked_user_key");
    if (RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "zarvo-test", "-f", key},
                   "/dev/null", "/dev/null") != 0)
        return {};
    // sshd reads the file at every login.
    WriteFileBytes(dir_.File("authorized_keys"),
                   ReadFileBytes(dir_.File("authorized_keys")) + ReadFileBytes(key + ".pub"));
    return key;
}

// Returns a copy made under the lock, because the drain thread may be appending at the same
// moment.
std::string SshServer::Log() const {
    std::lock_guard<std::mutex> hold(lock_);
    return log_;
}

CutProxy::CutProxy(std::uint16_t serverPort, std::uint64_t cutAfter) : serverPort_(serverPort), limit_(cutAfter) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // sin_port is still 0, so the kernel picks a free port and getsockname reads it back. The
    // socket listens before the constructor returns, so a client may connect at once. On failure
    // port_ stays 0 and no thread is started.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
}

CutProxy::~CutProxy() {
    // Both polls in Run() wait without a time limit. This byte is what ends them; without it the
    // join below could wait for as long as the connection stays open.
    if (wake_[1] >= 0 && ::write(wake_[1], "x", 1) < 0) {
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

// Serves a single connection and then returns. Bytes go both ways, but only those from the client
// count towards limit_.
void CutProxy::Run() {
    pollfd first[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(first, 2, -1) <= 0 || (first[1].revents & POLLIN)) return;
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(serverPort_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        return;
    }
    std::uint64_t passed = 0;
    char block[16384];
    for (;;) {
        pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 3, -1) <= 0 || (p[2].revents & POLLIN)) break;
        // A hang-up or an error also leads to a read, which then returns 0 or less and ends the
        // relay. If only POLLIN were tested, poll would return at once again and again.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Never past the limit: the rest of the client's bytes are lost.
            const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, limit_ - passed));
            // With a limit of 20000 and a client that sends fast, the first read takes up to 16384
            // bytes and the next at most 3616, so the server gets exactly 20000 before the cut.
            const ssize_t n = ::read(client, block, room);
            if (n <= 0) break;
            if (::write(server, block, static_cast<std::size_t>(n)) != n) break;
            passed += static_cast<std::uint64_t>(n);
            if (passed >= limit_) {
                // Set only when the limit is reached, so Cut() stays false when either side closes
                // first. It is set before the sockets are shut down, so a client that sees the
                // connection drop already finds it true.
                cut_ = true;
                break;
            }
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(server, block, sizeof block);
            if (n <= 0 || ::write(client, block, static_cast<std::size_t>(n)) != n) break;
        }
    }
    // Both sides at once, as a lost connection.
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    ::close(client);
    ::close(server);
}

}  // namespace zarvo::test
