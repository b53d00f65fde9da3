// An SMTP server for tests that misbehaves at one chosen moment of the
// dialogue: it closes or resets the connection (before or half way through a
// reply), floods the client, answers with garbage or falls silent. Until then
// it answers like a plain server, and it records what it really accepted and
// refused, so that a test can compare the client's view with it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "HostileServer.h"

namespace zarvo::test {

class HostileSmtpServer : public HostileServer {
public:
    // Its moments: "greeting", a command verb ("HELO", "RCPT", ...), "TEXT"
    // (message text has begun to arrive) or "." (the end of the text). A
    // fault at the greeting waits for the client's neAwaitGreeting. With
    // concurrent, each connection is served on a thread of its own.
    explicit HostileSmtpServer(bool concurrent = false);
    ~HostileSmtpServer() override;

    // Before the client connects.
    void RefuseRecipient(const std::string& address);  // RCPT answered 550
    void OfferPipelining();                             // EHLO announces PIPELINING

    // The envelope of each message whose 250 went out whole.
    std::vector<std::vector<std::string>> Delivered() const;
    // Addresses whose 550 went out whole.
    std::vector<std::string> Refused() const;

private:
    void Serve(int fd) override;

    std::set<std::string> refuse_;
    bool pipelining_ = false;
    std::vector<std::vector<std::string>> delivered_;
    std::vector<std::string> refused_;
};

}  // namespace zarvo::test
