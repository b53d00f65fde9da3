// A real Postfix for tests: its own configuration, queue and mailboxes in a
// temporary folder, listening on a free loopback port, delivering the mail of
// one test domain into maildirs (virtual(8)) and never to anything off the
// machine (no DNS, no SMTP client, every other destination an error). Needs
// root, since Postfix's master starts as root; the system's own mail service
// is neither configured nor touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace zarvo::test {

struct PostfixOptions {
    std::string domain = "press.test";
    std::vector<std::string> mailboxes;  // local parts that can receive mail
    std::vector<std::string> rejected;   // refused with Postfix's default REJECT code
    std::vector<std::string> deferred;   // refused for now with a 450 access rule
    // Whole sender addresses refused by a check_sender_access REJECT (told,
    // as Postfix does by default, at RCPT time).
    std::vector<std::string> rejectedSenders;
    // Submission: with a SASL service (Dovecot's, smtpd_sasl_path) and a
    // certificate, STARTTLS is required, a login is required to send, and
    // only over TLS.
    std::string saslPath;
    std::string tlsCert, tlsKey;
    // Recipients of the domain that no mailbox has are taken at RCPT and
    // bounced afterwards by the delivery, as a real bounce to the sender.
    bool acceptUnknown = false;
    // SMTPUTF8 (smtputf8_enable): UTF-8 mailboxes and the addresses of the
    // other domains below, which share the mailboxes' maildirs.
    bool smtputf8 = false;
    std::vector<std::string> otherDomains;
    // anvil(8)'s limits per client (loopback included) and time unit: 0 for
    // none; the time unit in seconds (0: Postfix's minute).
    int messageRateLimit = 0;    // smtpd_client_message_rate_limit
    int recipientRateLimit = 0;  // smtpd_client_recipient_rate_limit
    int rateTimeUnit = 0;        // anvil_rate_time_unit
};

class PostfixServer {
public:
    // Why Postfix cannot run here, or empty when it can.
    static std::string Unavailable();

    explicit PostfixServer(const PostfixOptions& options);
    ~PostfixServer();
    PostfixServer(const PostfixServer&) = delete;
    PostfixServer& operator=(const PostfixServer&) = delete;

    bool Started() const { return started_; }
    std::uint16_t Port() const { return port_; }
    // The messages delivered to a mailbox (its maildir's files).
    std::vector<std::string> Delivered(const std::string& localPart) const;
    // The maildir of a mailbox (it belongs to the postfix user).
    std::string MailboxPath(const std::string& localPart) const { return dir_.Path() + "/mail/" + localPart; }
    // Waits until the queue is empty: everything accepted has been delivered.
    bool WaitUntilDelivered(int timeoutMs = 30000) const;
    std::string Log() const;

private:
    bool Postfix(const std::string& command) const;

    TempDir dir_;
    PostfixOptions options_;
    std::uint16_t port_ = 0;
    bool started_ = false;
    pid_t master_ = -1;  // the master, in the foreground as the test's child
};

}  // namespace zarvo::test
