// The real Dovecot of the tests.
#include "DovecotServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ChildProgram.h"
#include "LoopbackServer.h"
#include "TestCertificates.h"

namespace zarvo::test {

namespace fs = std::filesystem;

namespace {

// Runs a private Dovecot IMAP server over a Maildir that the test can also read and write
// directly. The constructor prepares the folder, the mail's owner, the certificate and the
// password file, then tries to start the server on fresh ports; any failure on the way leaves
// started_ false. Deliver and Messages work on the files under maildir_ without speaking IMAP, so
// they depend on the Maildir layout made by the constructor.
constexpr const char* kDovecot = "/usr/sbin/dovecot";

}  // namespace

std::string DovecotServer::Unavailable() {
    // The master alone is not enough: the imap program is a separate file, so both are checked.
    if (::access(kDovecot, X_OK) != 0 || ::access("/usr/lib/dovecot/imap", X_OK) != 0)
        return "Dovecot's IMAP server is not installed (tools/install-deps.sh installs dovecot-imapd)";
    if (::geteuid() != 0) return "Dovecot's master must start as root";
    if (!getpwnam("dovecot") || !getpwnam("dovenull")) return "the dovecot or dovenull user is missing";
    return {};
}

DovecotServer::DovecotServer(const DovecotOptions& o) : options_(o) {
    if (!Unavailable().empty()) return;
    const std::string root = dir_.Path();
    // Dovecot's login processes (dovenull) must reach the folder's files.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"run", "state", "home"}) fs::create_directory(root + "/" + sub);
    maildir_ = o.maildir.empty() ? root + "/mail" : o.maildir;
    // The empty entry makes the Maildir itself. Subfolders carry a leading dot, so the folder
    // "Sent" is ".Sent" on disk, the same rule Deliver and Messages use. Directories that exist
    // already are left as they are, which lets a test pass a Maildir that is in use.
    for (const char* sub : {"", "/new", "/cur", "/tmp", "/.Sent", "/.Sent/new", "/.Sent/cur", "/.Sent/tmp"})
        fs::create_directories(maildir_ + sub);
    uid_t uid = 0;
    gid_t gid = 0;
    {
        // Dovecot never serves mail as root.
        const passwd* pw = getpwnam(o.mailOwner.empty() ? "nobody" : o.mailOwner.c_str());
        if (!pw) return;
        // The numbers are copied because getpwnam may reuse its result at the next call, and the
        // userdb entry below needs them.
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        // The iterator yields what lies inside maildir_ but not maildir_ itself, hence the
        // separate chown after the loop.
        for (const auto& e : fs::recursive_directory_iterator(maildir_))
            if (::chown(e.path().c_str(), uid, gid) != 0) return;
        if (::chown(maildir_.c_str(), uid, gid) != 0 || ::chown((root + "/home").c_str(), uid, gid) != 0) return;
    }

    ca_ = root + "/ca.pem";
    const std::string cert = root + "/cert.pem", key = root + "/key.pem";
    if (o.tlsCert.empty()) {
        TestAuthority authority("Zarvo IMAP test authority");
        if (!authority.WriteCertificate(ca_) || !authority.IssueServer({"127.0.0.1", "localhost"}, cert, key)) return;
    } else {
        std::error_code ec;
        fs::copy_file(o.tlsCert, cert, ec);
        // A successful copy clears ec, so without these checks a later success would hide an
        // earlier failure.
        if (!ec) fs::copy_file(o.tlsKey, key, ec);
        if (!ec) fs::copy_file(o.tlsAuthority, ca_, ec);
        if (ec) return;
    }
    ::chmod(key.c_str(), 0600);
    // One line of the form user:{PLAIN}password, where {PLAIN} marks the password as stored
    // unhashed. Colons separate the fields, so neither value may contain one.
    WriteFileBytes(root + "/passwd", o.user + ":{PLAIN}" + o.password + "\n");
    // The token logins: an oauth2 passdb before the password file, each for its own mechanisms.
    std::string oauthPassdb;
    // With an introspection address and the default options this grows to "plain xoauth2
    // oauthbearer"; without one it stays "plain".
    std::string mechanisms = "plain";
    if (!o.oauthIntrospectionUrl.empty()) {
        WriteFileBytes(root + "/oauth2.conf.ext",
                       "introspection_mode = post\n"
                       "introspection_url = " + o.oauthIntrospectionUrl + "\n"
                       "username_attribute = username\n"
                       "active_attribute = active\n"
                       "active_value = true\n"
                       "force_introspection = yes\n");
        oauthPassdb = "passdb {\n  driver = oauth2\n  mechanisms = " + o.oauthMechanisms + "\n  args = " + root +
                      "/oauth2.conf.ext\n}\n";
        mechanisms += " " + o.oauthMechanisms;
    }
    config_ = root + "/dovecot.conf";

    // A free port can be taken before Dovecot binds it, so each attempt picks two new ones and
    // rewrites the configuration. With about five seconds of waiting per attempt, a server that
    // never listens costs roughly 25 seconds.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
        tlsPort_ = FreeLoopbackPort();
        plainPort_ = FreeLoopbackPort();
        // first_valid_uid and first_valid_gid are lowered to 1 so that mail may belong to a system
        // account with a low number, while root stays excluded. The password file is limited to
        // the plain mechanism only when a token passdb stands before it.
        WriteFileBytes(config_,
                       "base_dir = " + root + "/run\n"
                       "state_dir = " + root + "/state\n"
                       "log_path = " + root + "/dovecot.log\n"
                       "protocols = imap\n"
                       "listen = 127.0.0.1\n"
                       "ssl = yes\n"
                       "ssl_cert = <" + cert + "\n"
                       "ssl_key = <" + key + "\n"
                       "ssl_min_protocol = TLSv1.2\n"
                       "disable_plaintext_auth = yes\n"
                       "auth_mechanisms = " + mechanisms + "\n"
                       // A refusal is what the tests look at: no penalty wait after it.
                       "auth_failure_delay = 0\n"
                       "default_internal_user = dovecot\n"
                       "default_login_user = dovenull\n"
                       "first_valid_uid = 1\n"
                       "first_valid_gid = 1\n"
                       "mail_location = maildir:" + maildir_ + "\n"
                       + (o.capability.empty() ? "" : "imap_capability = " + o.capability + "\n")
                       + oauthPassdb +
                       "passdb {\n  driver = passwd-file\n" + (oauthPassdb.empty() ? "" : "  mechanisms = plain\n") +
                           "  args = " + root + "/passwd\n}\n"
                       "userdb {\n  driver = static\n  args = uid=" + std::to_string(uid) + " gid=" +
                           std::to_string(gid) + " home=" + root + "/home\n}\n"
                       "namespace inbox {\n  inbox = yes\n  separator = /\n"
                       "  mailbox Sent {\n    special_use = \\Sent\n  }\n"
                       "  mailbox Drafts {\n    special_use = \\Drafts\n  }\n}\n"
                       "service imap-login {\n"
                       "  inet_listener imap {\n    address = 127.0.0.1\n    port = " + std::to_string(plainPort_) + "\n  }\n"
                       "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " + std::to_string(tlsPort_) +
                           "\n    ssl = yes\n  }\n}\n"
                       "service stats {\n  unix_listener stats-reader {\n    mode = 0600\n  }\n"
                       "  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n");
        pid_ = StartProgram({kDovecot, "-F", "-c", config_}, root + "/stdout", root + "/stderr");
        // Nothing was started, so there is nothing to stop or reap before the next attempt.
        if (pid_ < 0) continue;
        // The master binds its listeners before it forks the login processes.
        started_ = WaitUntilServing(pid_, {tlsPort_, plainPort_});
        // WaitUntilServing has already set pid_ to -1 if the server ended by itself. A pid still
        // above 0 means the time ran out, and that server must be gone before the next one uses
        // the same folders.
        if (!started_ && pid_ > 0) {
            ::kill(pid_, SIGTERM);
            FinishProgram(pid_);
            // The process is reaped and its number may be given to another one, which the
            // destructor must not signal.
            pid_ = -1;
        }
    }
}

DovecotServer::~DovecotServer() {
    // Members are destroyed after this body, so Dovecot has ended before dir_ goes away.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        FinishProgram(pid_);
    }
}

// Writes the message under tmp/ and then renames it, so that Dovecot never finds a half-written
// file. Folder "Sent" with flags "S" ends as .Sent/cur/NAME:2,S; without flags it ends as
// .Sent/new/NAME. The folder must exist already.
void DovecotServer::Deliver(const std::string& message, const std::string& folder, const std::string& flags) {
    // Shared by all servers of the process: it keeps names apart within one second, and the
    // process id in the name keeps parallel test programs apart.
    static std::atomic<int> count{0};
    const std::string base = maildir_ + (folder.empty() ? "" : "/." + folder);
    const std::string name = std::to_string(std::time(nullptr)) + ".T" + std::to_string(++count) + "." +
                             std::to_string(::getpid()) + ".test";
    const std::string to = flags.empty() ? base + "/new/" + name : base + "/cur/" + name + ":2," + flags;
    WriteFileBytes(base + "/tmp/" + name, message);
    fs::rename(base + "/tmp/" + name, to);
    {
        // The file was created by the test's own user, but Dovecot handles the mail as its owner;
        // the choice of account matches the constructor's.
        const passwd* pw = getpwnam(options_.mailOwner.empty() ? "nobody" : options_.mailOwner.c_str());
        if (pw && ::chown(to.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
    }
}

// Lists new/ before cur/; within each, the order is whatever the directory gives, not the order of
// delivery. A folder that cannot be opened adds nothing.
std::vector<DovecotServer::Stored> DovecotServer::Messages(const std::string& folder) const {
    std::vector<Stored> r;
    const std::string base = maildir_ + (folder.empty() ? "" : "/." + folder);
    for (const char* sub : {"/new", "/cur"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(base + sub, ec)) {
            const std::string name = e.path().filename().string();
            // The flags follow the three characters ":2,", so a name ending in ":2,ST" gives "ST".
            // A name without the marker, as in new/, gives no flags.
            const std::size_t info = name.find(":2,");
            r.push_back({ReadFileBytes(e.path().string()), info == std::string::npos ? "" : name.substr(info + 3)});
        }
    }
    return r;
}

std::string DovecotServer::Log() const {
    return ReadFileBytes(dir_.Path() + "/dovecot.log") + ReadFileBytes(dir_.Path() + "/stderr");
}

}  // namespace zarvo::test
