// The real Postfix of the tests.
#include "PostfixServer.h"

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

#include "ChildProgram.h"
#include "LoopbackServer.h"

namespace zarvo::test {

namespace fs = std::filesystem;

namespace {

// Runs a private Postfix master on a loopback port and reads back what it delivers. The
// constructor turns the options into lookup tables, main.cf and master.cf inside a temporary
// folder, then starts the master as a child process. The other methods work on that same folder:
// WaitUntilDelivered watches the queue, Delivered reads the maildirs and Log reads the mail log. A
// test checks Started(), sends its mail, calls WaitUntilDelivered and only then Delivered, since
// delivery goes on after the SMTP session has ended. The destructor stops the master and waits for
// it.
constexpr const char* kPostfix = "/usr/sbin/postfix";
constexpr const char* kMaster = "/usr/lib/postfix/sbin/master";

// The services a delivery to maildirs needs, and no SMTP client: nothing can
// be sent on from here.
constexpr const char* kServices =
    "pickup    unix  n       -       n       60      1       pickup\n"
    "cleanup   unix  n       -       n       -       0       cleanup\n"
    "qmgr      unix  n       -       n       300     1       qmgr\n"
    "rewrite   unix  -       -       n       -       -       trivial-rewrite\n"
    "bounce    unix  -       -       n       -       0       bounce\n"
    "defer     unix  -       -       n       -       0       bounce\n"
    "trace     unix  -       -       n       -       0       bounce\n"
    "verify    unix  -       -       n       -       1       verify\n"
    "flush     unix  n       -       n       1000?   0       flush\n"
    "tlsmgr    unix  -       -       n       1000?   1       tlsmgr\n"
    "proxymap  unix  -       -       n       -       -       proxymap\n"
    "showq     unix  n       -       n       -       -       showq\n"
    "error     unix  -       -       n       -       -       error\n"
    "retry     unix  -       -       n       -       -       error\n"
    "discard   unix  -       -       n       -       -       discard\n"
    "virtual   unix  -       n       n       -       -       virtual\n"
    "anvil     unix  -       -       n       -       1       anvil\n"
    "scache    unix  -       -       n       -       1       scache\n"
    "postlog   unix-dgram n  -       n       -       1       postlogd\n";

}  // namespace

// Root is needed for the chown calls in the constructor as well as for the master. The user lookup
// here is also what lets the constructor use getpwnam's result without a null check.
std::string PostfixServer::Unavailable() {
    if (::access(kPostfix, X_OK) != 0) return "Postfix is not installed (tools/install-deps.sh installs it)";
    if (::geteuid() != 0) return "Postfix's master must start as root";
    if (!getpwnam("postfix") || !getgrnam("postdrop")) return "the postfix user or the postdrop group is missing";
    return {};
}

// Any early return leaves started_ false. port_ may already be set by then, so Started() and not
// Port() tells whether there is a server.
PostfixServer::PostfixServer(const PostfixOptions& o) : options_(o) {
    if (!Unavailable().empty()) return;
    const std::string root = dir_.Path();
    // This is the C library's shared record, which another getpwnam may overwrite, so no such call
    // belongs between here and the uid and gid lines of main.cf.
    const passwd* pw = getpwnam("postfix");
    // Postfix's own processes must reach their folders.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"etc", "queue", "data", "mail"}) fs::create_directory(root + "/" + sub);
    // The virtual delivery agent writes the maildirs as the postfix user, and Postfix wants its
    // data directory owned by mail_owner. etc and queue stay with root.
    for (const char* sub : {"data", "mail"}) {
        if (::chown((root + "/" + sub).c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
    }
    port_ = FreeLoopbackPort();
    const std::string etc = root + "/etc";
    std::string mailboxes, access;
    // A comma-separated list for virtual_mailbox_domains: otherDomains of a.test and b.test give
    // "press.test, a.test, b.test" with the default domain.
    std::string domains = o.domain;
    for (const std::string& d : o.otherDomains) domains += ", " + d;
    for (const std::string& m : o.mailboxes) {
        mailboxes += m + "@" + o.domain + " " + m + "/\n";
        // Points at the same folder, so mail to anna in any of the domains ends up in one maildir.
        for (const std::string& d : o.otherDomains) mailboxes += m + "@" + d + " " + m + "/\n";
    }
    for (const std::string& m : o.rejected) access += m + "@" + o.domain + " REJECT\n";
    // A 450 answer is temporary, so the sending side may try again, while REJECT above is final.
    for (const std::string& m : o.deferred) access += m + "@" + o.domain + " 450 4.2.0 try again later\n";
    WriteFileBytes(etc + "/vmailbox", mailboxes);
    // Written even when empty, since main.cf names this table whatever the options are.
    WriteFileBytes(etc + "/access", access);
    std::string senders;
    for (const std::string& a : o.rejectedSenders) senders += a + " REJECT\n";
    WriteFileBytes(etc + "/senders", senders);
    // texthash tables are read as plain text, so no postmap run is needed. maillog_file_prefixes
    // must name this folder, as Postfix refuses log files outside its permitted prefixes. With
    // mydestination empty, the test's domains are handled by the virtual agent alone. The
    // recipient access table stands before the permit rules; behind them, a permitted client would
    // never meet a REJECT or 450 entry. Without saslPath loopback clients are trusted through
    // mynetworks; with it mynetworks is empty, so only a login permits sending.
    WriteFileBytes(etc + "/main.cf",
                   "compatibility_level = 3.6\n"
                   "queue_directory = " + root + "/queue\n"
                   "data_directory = " + root + "/data\n"
                   "mail_owner = postfix\n"
                   "setgid_group = postdrop\n"
                   "maillog_file_prefixes = " + root + "\n"
                   "maillog_file = " + root + "/maillog\n"
                   "myhostname = mx." + o.domain + "\n"
                   "mydomain = " + o.domain + "\n"
                   "myorigin = " + o.domain + "\n"
                   "mydestination =\n"
                   "inet_interfaces = loopback-only\n"
                   "inet_protocols = ipv4\n"
                   "mynetworks = " + std::string(o.saslPath.empty() ? "127.0.0.0/8" : "") + "\n"
                   "smtp_dns_support_level = disabled\n"
                   "disable_dns_lookups = yes\n"
                   "smtpd_peername_lookup = no\n"
                   // PIPELINING and CHUNKING offered, as by default: nothing discarded.
                   "smtpd_discard_ehlo_keywords =\n"
                   "default_transport = error:no mail leaves this test\n"
                   "relay_transport = error:no mail leaves this test\n"
                   "alias_maps =\n"
                   "alias_database =\n"
                   "local_recipient_maps =\n" +
                   std::string(o.acceptUnknown ? "smtpd_reject_unlisted_recipient = no\n" : "") +
                   "virtual_mailbox_domains = " + domains + "\n"
                   + (o.smtputf8 ? "smtputf8_enable = yes\n" : "") +
                   (o.messageRateLimit ? "smtpd_client_message_rate_limit = " + std::to_string(o.messageRateLimit) + "\n" : "") +
                   (o.recipientRateLimit ? "smtpd_client_recipient_rate_limit = " + std::to_string(o.recipientRateLimit) + "\n" : "") +
                   (o.rateTimeUnit ? "anvil_rate_time_unit = " + std::to_string(o.rateTimeUnit) + "s\n" : "") +
                   // The limits hold for the test's loopback client too.
                   (o.messageRateLimit || o.recipientRateLimit ? "smtpd_client_event_limit_exceptions =\n" : "") +
                   "virtual_mailbox_base = " + root + "/mail\n"
                   "virtual_mailbox_maps = texthash:" + etc + "/vmailbox\n"
                   "virtual_uid_maps = static:" + std::to_string(pw->pw_uid) + "\n"
                   "virtual_gid_maps = static:" + std::to_string(pw->pw_gid) + "\n" +
                   (o.rejectedSenders.empty() ? std::string()
                                              : "smtpd_sender_restrictions = check_sender_access texthash:" + etc +
                                                    "/senders\n") +
                   "smtpd_recipient_restrictions = check_recipient_access texthash:" + etc +
                   (o.saslPath.empty() ? "/access, permit_mynetworks, reject_unauth_destination\n"
                                       : "/access, permit_sasl_authenticated, reject\n") +
                   // Submission: a login over TLS, or nothing is taken.
                   (o.saslPath.empty() ? std::string()
                                       : "smtpd_sasl_auth_enable = yes\n"
                                         "smtpd_sasl_type = dovecot\n"
                                         "smtpd_sasl_path = " + o.saslPath + "\n"
                                         "smtpd_sasl_security_options = noanonymous\n"
                                         "smtpd_sasl_tls_security_options = noanonymous\n"
                                         "smtpd_tls_auth_only = yes\n"
                                         "smtpd_tls_security_level = encrypt\n"
                                         "smtpd_tls_cert_file = " + o.tlsCert + "\n"
                                         "smtpd_tls_key_file = " + o.tlsKey + "\n"
                                         "smtpd_relay_restrictions = permit_sasl_authenticated, reject\n"
                                         "smtpd_error_sleep_time = 0\n"));
    // The master runs in the foreground as the test's own child, never
    // daemonized: a test killed at its time-out takes its descendants with
    // it (so ctest does), and the services exit once their master is gone.
    // "postfix check" first makes the queue's folders, as "postfix start"
    // would.
    // A free port can be taken by another test before the master binds it:
    // then the master exits, and another port is tried.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
        // The first attempt uses the port picked above; later ones pick afresh, since the old one
        // may be what failed.
        if (attempt > 0) port_ = FreeLoopbackPort();
        // No free port was found; this uses up one of the five attempts.
        if (port_ == 0) continue;
        // The port stands only in master.cf, so a new attempt rewrites this file and leaves
        // main.cf alone.
        WriteFileBytes(etc + "/master.cf",
                       "127.0.0.1:" + std::to_string(port_) + " inet n - n - - smtpd\n" + kServices);
        // The command reads the configuration, so it must come after main.cf and master.cf are
        // written.
        if (attempt == 0 && !Postfix("check")) return;
        // With -d the master keeps its standard streams, so what it prints at start-up can be read
        // in master.err.
        master_ = StartProgram({kMaster, "-c", etc, "-d"}, "", root + "/master.err");
        // The master binds its listener first, then starts its services.
        started_ = WaitUntilServing(master_, {port_});
        // A master that did not come to serve is killed and reaped before the next attempt, so
        // that two never share one queue folder.
        if (!started_ && master_ > 0) {
            ::kill(master_, SIGKILL);
            FinishProgram(master_);
            // Forgets the reaped process, so the destructor cannot signal a pid that the system
            // may have given to another process.
            master_ = -1;
        }
    }
}

PostfixServer::~PostfixServer() {
    if (master_ <= 0) return;
    // The master's way to stop: its services are told and end before it does.
    ::kill(master_, SIGTERM);
    // Waiting here keeps the folder in place until the master has ended: dir_ is destroyed only
    // after this body.
    FinishProgram(master_);
}

// Runs one postfix command against this instance's own configuration folder; true when it exits
// with 0.
bool PostfixServer::Postfix(const std::string& command) const {
    return RunProgram({kPostfix, "-c", dir_.Path() + "/etc", command}) == 0;
}

// Reads only the maildir's "new" folder, where a message appears once it is completely written.
// Before the first delivery that folder does not exist: the error goes into ec and the result is
// empty. The order is the directory's own, not that of arrival.
std::vector<std::string> PostfixServer::Delivered(const std::string& localPart) const {
    std::vector<std::string> messages;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.Path() + "/mail/" + localPart + "/new", ec))
        messages.push_back(ReadFileBytes(e.path().string()));
    return messages;
}

// Polls the queue folders for message files. A message that has moved to the deferred queue no
// longer holds up the wait, as only the three folders named below are looked at.
bool PostfixServer::WaitUntilDelivered(int timeoutMs) const {
    auto empty = [&] {
        for (const char* q : {"incoming", "active", "maildrop"}) {
            std::error_code ec;
            // Walks subfolders too. With ec given, a folder that is missing or cannot be read ends
            // its walk without an exception and counts as empty.
            fs::recursive_directory_iterator it(dir_.Path() + "/queue/" + q, ec), end;
            for (; !ec && it != end; it.increment(ec))
                if (it->is_regular_file()) return false;
        }
        return true;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!empty()) {
        // The time is checked after a look at the queue, so even a timeout of 0 gives true when
        // the queue is already empty.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string PostfixServer::Log() const {
    // The same path as maillog_file in main.cf.
    return ReadFileBytes(dir_.Path() + "/maillog");
}

}  // namespace zarvo::test
