// An SMTP server for tests that misbehaves at one chosen moment of the
// dialogue: it closes or resets the connection (before or half way through a
// reply), floods the client, answers with garbage or falls silent. Until then
// it answers like a plain server, on its own thread on 127.0.0.1 (port 0),
// serving connections one after another, and it records what it really
// accepted and refused, so that a test can compare the client's view with it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "LoopbackServer.h"

namespace zarvo::test {

class HostileSmtpServer : public LoopbackServer {
public:
    enum class Fault {
        kNone,
        kClose,          // close without the reply
        kReset,          // reset (RST) without the reply
        kHalfThenClose,  // the first half of the reply, then close
        kHalfThenReset,  // the first half of the reply, then reset
        kMegabyte,       // the reply's code and a space, then 1 MB without a line feed
        kEndless,        // continuation lines of the reply's code, without end
        kGarbage,        // 512 bytes of binary garbage, then silence
        kSilent,         // no reply, now or later (what arrives is still read)
    };
    // A moment of the dialogue: "greeting", a command verb ("HELO", "RCPT",
    // ...), "TEXT" (message text has begun to arrive) or "." (the end of the
    // text). nth counts the moments of that name from 1, over all connections;
    // 0 stands for every one of them.
    struct Moment {
        std::string name;
        int nth = 1;
    };

    HostileSmtpServer();
    ~HostileSmtpServer() override;

    // Both before the client connects.
    void Plan(Moment at, Fault fault);
    void RefuseRecipient(const std::string& address);  // RCPT answered 550

    // The moments so far, in order, each by its name.
    std::vector<std::string> Moments() const;
    // The envelope of each message whose 250 went out whole.
    std::vector<std::vector<std::string>> Delivered() const;
    // Addresses whose 550 went out whole.
    std::vector<std::string> Refused() const;
    // True once the planned fault has been carried out (the flood or the
    // garbage sent, the connection closed).
    bool FaultDone() const;

private:
    struct Conn;
    void Serve(int fd) override;
    // Sends the bytes (over and over when endless) while reading and dropping
    // what arrives; false when the client is gone or the server stops.
    bool Flood(int fd, const std::string& bytes, bool endless);
    // Carries out the fault in place of `reply`; false when the connection ends.
    bool Misbehave(Conn& c, const std::string& reply);
    // Counts the moment; true when it is the planned one.
    bool Reached(const std::string& name);

    Moment planAt_;
    Fault fault_ = Fault::kNone;
    std::set<std::string> refuse_;
    std::vector<std::string> moments_;
    std::vector<std::vector<std::string>> delivered_;
    std::vector<std::string> refused_;
    bool faultDone_ = false;
};

const char* FaultName(HostileSmtpServer::Fault fault);

}  // namespace zarvo::test
