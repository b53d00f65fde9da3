// An SMTP server for tests that misbehaves at one chosen moment of the
// dialogue: it closes or resets the connection (before or half way through a
// reply), floods the client, answers with garbage or falls silent. Until then
// it answers like a plain server, on its own thread on 127.0.0.1 (port 0),
// serving connections one after another, and it records what it really
// accepted and refused, so that a test can compare the client's view with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zarvo::test {

class HostileSmtpServer {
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
    ~HostileSmtpServer();
    HostileSmtpServer(const HostileSmtpServer&) = delete;
    HostileSmtpServer& operator=(const HostileSmtpServer&) = delete;

    std::uint16_t Port() const { return port_; }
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
    // Waits until every accepted connection has ended (at least one).
    bool WaitUntilClosed(int timeoutMs = 5000) const;

private:
    struct Conn;
    void Run();
    void Serve(int fd);
    // Carries out the fault in place of `reply`; false when the connection ends.
    bool Misbehave(Conn& c, const std::string& reply);
    // Counts the moment; true when it is the planned one.
    bool Reached(const std::string& name);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Moment planAt_;
    Fault fault_ = Fault::kNone;
    std::set<std::string> refuse_;
    std::vector<std::string> moments_;
    std::vector<std::vector<std::string>> delivered_;
    std::vector<std::string> refused_;
    bool faultDone_ = false;
    int accepted_ = 0, closed_ = 0;
};

const char* FaultName(HostileSmtpServer::Fault fault);

}  // namespace zarvo::test
