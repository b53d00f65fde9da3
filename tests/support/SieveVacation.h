// A journalist's real out-of-office reply for tests: Dovecot's LDA with
// Pigeonhole's sieve vacation, delivering each message into a Maildir of its
// own under a configuration in a temporary folder, run as nobody (never as
// root) in the foreground. Each vacation response the LDA sends is caught by
// its sendmail (a script that keeps it) instead of leaving the machine.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"

namespace zarvo::test {

class SieveVacation {
public:
    static std::string Unavailable();
    // user: the address the vacation answers for; text: its reason.
    SieveVacation(const std::string& user, const std::string& text);

    // Delivers one message sent by envelopeFrom to the user; the responses
    // it made (none, or one).
    std::vector<std::string> Deliver(const std::string& message, const std::string& envelopeFrom);
    // The LDA's log: what sieve did with each message.
    std::string Log() const;

private:
    TempDir dir_;
    std::string user_;
    int delivered_ = 0;
};

}  // namespace zarvo::test
