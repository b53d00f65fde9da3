// Dovecot's auth service with an oauth2 passdb, for the token login tests.
#include "support/DovecotAuth.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/ChildProgram.h"
#include "support/LoopbackServer.h"

namespace zarvo::test {

namespace {

// Runs Dovecot's master with only its auth service, so a test can have tokens checked against an
// issuer it controls. The constructor writes two configuration files into dir_, starts the program
// and waits for its port; the destructor stops it. port_ is set last, once the listener is known
// to belong to that process, so Started() stays false after an early return or a failed start.
const char* kDovecot = "/usr/sbin/dovecot";

}  // namespace

std::string DovecotAuth::Unavailable() {
    if (::access(kDovecot, X_OK) != 0) return "Dovecot is not installed (tools/install-deps.sh installs dovecot-core)";
    if (::geteuid() != 0) return "Dovecot's master must start as root";
    if (!getpwnam("dovecot") || !getpwnam("dovenull")) return "the dovecot or dovenull user is missing";
    return {};
}

DovecotAuth::DovecotAuth(const std::string& introspectionUrl, const std::string& mechanisms) {
    // pid_ stays -1 and port_ stays 0 here, so the destructor has nothing to stop.
    if (!Unavailable().empty()) return;
    const std::string root = dir_.Path();
    namespace fs = std::filesystem;
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(root + "/run");
    // The port must be known before the start because the configuration names it. Should another
    // program take it in between, the wait at the end fails and port_ stays 0.
    const std::uint16_t port = FreeLoopbackPort();
    WriteFileBytes(root + "/oauth2.conf.ext",
                   "introspection_mode = post\n"
                   "introspection_url = " + introspectionUrl + "\n"
                   "username_attribute = username\n"
                   "active_attribute = active\n"
                   "active_value = true\n"
                   "force_introspection = yes\n");
    WriteFileBytes(root + "/dovecot.conf",
                   "base_dir = " + root + "/run\n"
                   "state_dir = " + root + "/run\n"
                   "log_path = " + root + "/dovecot.log\n"
                   "protocols =\n"
                   "listen = 127.0.0.1\n"
                   "ssl = no\n"
                   "auth_mechanisms = " + mechanisms + "\n"
                   "auth_verbose = yes\n"
                   // A refusal is what the tests look at: no penalty wait after it.
                   "auth_failure_delay = 0\n"
                   "auth_debug = yes\n"
                   "disable_plaintext_auth = no\n"
                   "passdb {\n  driver = oauth2\n  mechanisms = " + mechanisms + "\n  args = " + root +
                       "/oauth2.conf.ext\n}\n"
                   "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" + root + "\n}\n"
                   "service auth {\n  inet_listener {\n    address = 127.0.0.1\n    port = " + std::to_string(port) +
                       "\n  }\n}\n"
                   "service anvil {\n  chroot =\n}\n"
                   "service stats {\n  chroot =\n}\n");
    // -F keeps the master in the foreground, so pid_ is the process that holds the listener and
    // that the destructor can wait for.
    pid_ = StartProgram({kDovecot, "-F", "-c", root + "/dovecot.conf"}, root + "/dovecot.out", root + "/dovecot.err");
    // The master forks the auth listener: the port answers once it is up.
    if (WaitUntilServing(pid_, {port})) port_ = port;
}

DovecotAuth::~DovecotAuth() {
    // The server is started as root, where kill(-1) would signal nearly every process on the
    // machine. A pid above 0 with port_ still 0 is a server that did not listen in time; it is
    // stopped here too.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string DovecotAuth::Log() const {
    return ReadFileBytes(dir_.File("dovecot.log")) + ReadFileBytes(dir_.File("dovecot.err"));
}

}  // namespace zarvo::test
