// Running vsftpd for the tests.
#include "support/VsftpdServer.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ChildProgram.h"
#include "support/LoopbackServer.h"
#include "support/TestCertificates.h"

namespace zarvo::test {

namespace {

// Members are initialized in this order, which matters: pem needs dir, and ok needs both known and
// pem. The certificate of unknown is not written to a file, so there is nothing a client could be
// told to trust.
struct Authorities {
    TempDir dir;
    TestAuthority known{"Zarvo FTPS Test Authority"};
    TestAuthority unknown{"Zarvo Unknown Test Authority"};
    std::string pem = dir.File("ca.pem");
    bool ok = known.WriteCertificate(pem);
};

// Made at the first call and kept until the program ends, so all servers share one authority and
// the path from Authority() stays valid after a server is gone.
Authorities& Shared() {
    static Authorities shared;
    return shared;
}

}  // namespace

std::string VsftpdServer::Authority() {
    return Shared().pem;
}

// Each early return leaves its reason in log_ and port_ at 0. port_ and pid_ are set only once
// vsftpd is serving.
VsftpdServer::VsftpdServer(const VsftpdOptions& o) {
    if (::geteuid() != 0) {
        log_ = "vsftpd needs root (its chroot and its change of user)";
        return;
    }
    const passwd* ftp = ::getpwnam("ftp");
    if (!ftp) {
        log_ = "no user \"ftp\" (the vsftpd package makes it)";
        return;
    }
    Authorities& a = Shared();
    // Only the issuer differs for the unknown authority; names and validity are the same, so a
    // client's refusal comes from the issuer alone.
    const TestAuthority& issuer = o.unknownAuthority ? a.unknown : a.known;
    if (!a.ok || !issuer.IssueServer(o.certNames, dir_.File("cert.pem"), dir_.File("key.pem"))) {
        log_ = "the certificate could not be made";
        return;
    }
    root_ = o.root;
    // A root given by the test is used as it is, without a "site" folder or a change of owner.
    if (root_.empty()) {
        root_ = dir_.File("root");
        ::mkdir(root_.c_str(), 0755);
        // The login may write below its root, never in it.
        const std::string site = root_ + "/site";
        ::mkdir(site.c_str(), 0755);
        if (::chown(site.c_str(), ftp->pw_uid, ftp->pw_gid) != 0) log_ += "chown failed\n";
    }
    ::chmod(dir_.Path().c_str(), 0755);
    ::mkdir(dir_.File("empty").c_str(), 0755);
    // With secure_email_list_enable vsftpd lets an anonymous login in only when its password is a
    // line of this file.
    WriteFileBytes(dir_.File("passwords"), Password() + "\n");
    // One switch for four settings: with TLS on, both the login and the data connections must be
    // encrypted, and require_ssl_reuse then wants each data connection to resume the control
    // connection's session.
    const std::string yes = o.tls ? "YES" : "NO";
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        const std::uint16_t port = FreeLoopbackPort();
        // background=NO keeps vsftpd in the process that was started, so the pid is the one to
        // signal and wait for later.
        const std::string config =
            "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
            "\nbackground=NO\n"
            "anonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
            "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\n"
            "anon_root=" + root_ + "\nftp_username=ftp\nno_anon_password=NO\n"
            "secure_email_list_enable=YES\nemail_password_file=" + dir_.File("passwords") +
            "\nsecure_chroot_dir=" + dir_.File("empty") +
            "\nseccomp_sandbox=NO\nconnect_from_port_20=NO\npasv_enable=YES\n"
            "ssl_enable=" + yes + "\nallow_anon_ssl=" + yes + "\nforce_anon_logins_ssl=" + yes +
            "\nforce_anon_data_ssl=" + yes + "\nrequire_ssl_reuse=YES\n"
            "rsa_cert_file=" + dir_.File("cert.pem") + "\nrsa_private_key_file=" + dir_.File("key.pem") +
            "\nxferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\nvsftpd_log_file=" +
            dir_.File("vsftpd.log") + "\n";
        WriteFileBytes(dir_.File("vsftpd.conf"), config);
        std::vector<std::string> args = {"/usr/sbin/vsftpd", dir_.File("vsftpd.conf")};
        // prlimit sets the limit on itself and then becomes vsftpd, so the pid stays the same. The
        // sessions inherit the limit, and an upload that grows past it breaks off partway.
        if (o.fileSizeLimit != 0)
            args.insert(args.begin(), {"/usr/bin/prlimit", "--fsize=" + std::to_string(o.fileSizeLimit)});
        const pid_t pid = StartProgram(args, dir_.File("vsftpd.out"), dir_.File("vsftpd.err"));
        if (pid < 0) {
            log_ += "vsftpd could not be started\n";
            return;
        }
        // vsftpd says nothing when it listens; a port someone took
        // meanwhile ends it.
        pid_t started = pid;
        if (WaitUntilServing(started, {port})) {
            pid_ = pid;
            port_ = port;
            break;
        }
        // Keeps the words of each failed attempt; the loop then goes on with another port, five
        // attempts at most.
        log_ += ReadFileBytes(dir_.File("vsftpd.out")) + ReadFileBytes(dir_.File("vsftpd.err"));
        if (started > 0) {
            ::kill(started, SIGTERM);
            ::waitpid(started, nullptr, 0);
        }
    }
}

VsftpdServer::~VsftpdServer() {
    if (pid_ > 0) {
        // Its sessions are processes of their own, which end with their
        // connections.
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Puts the constructor's own notes first, then vsftpd's output and its protocol log. Files that do
// not exist yet add nothing, so it can be called after a failed start too.
std::string VsftpdServer::Log() const {
    return log_ + ReadFileBytes(dir_.File("vsftpd.out")) + ReadFileBytes(dir_.File("vsftpd.err")) +
           ReadFileBytes(dir_.File("vsftpd.log"));
}

}  // namespace zarvo::test
