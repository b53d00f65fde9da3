// What the test servers share: a thread on 127.0.0.1 (port 0) that serves
// connections one after another (or each on a thread of its own), and helpers for writing whole buffers and
// reading a command's verb.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvo::test {

// A socket listening on 127.0.0.1 at a port the system picks; -1 on failure.
int ListenOnLoopback(std::uint16_t* port, int backlog = 4);
// A port of 127.0.0.1 free when asked, for a server program that must be told
// its port (another may take it before the server binds it: retry then); 0 on failure.
std::uint16_t FreeLoopbackPort();
// Sends every byte; false when the peer is gone.
bool SendAllBytes(int fd, const void* data, std::size_t length);
// Waits up to timeoutMs for the socket to become readable.
bool PollReadable(int fd, int timeoutMs);
// The first word of a command line in upper case, up to a space, ':' or the line end.
std::string CommandVerb(const std::string& line);

class LoopbackServer {
public:
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t Port() const { return port_; }
    int Connections() const;
    // The connection the calling server thread serves: 1 for the first accepted.
    static int ServedConnection();
    // Before the client connects: once n connections are accepted, the
    // server stops listening, so that every further connection is refused.
    void AcceptOnly(int n);
    // Waits until every accepted connection has ended (at least `count`
    // accepted); false when that took longer than timeoutMs.
    bool WaitUntilClosed(int count = 1, int timeoutMs = 5000) const;

protected:
    // Listens at once (throws when it cannot); what names the server in the error.
    explicit LoopbackServer(const char* what);
    virtual ~LoopbackServer();
    // The thread starts last in the subclass's constructor and stops first in
    // its destructor, so that Serve never sees a half-made object. With
    // concurrent set, every connection is served on a thread of its own.
    void StartServing(bool concurrent = false);
    void StopServing();
    // One connection, until it ends; the base closes it.
    virtual void Serve(int conn) = 0;
    bool Stopping() const { return stop_; }
    // What arrived on the connection within a short wait (possibly nothing);
    // false when the connection ended or the server stops.
    bool ReceiveSome(int conn, std::string& bytes);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;

private:
    void Run();
    void ServeCounted(int conn, int number);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    bool concurrent_ = false;
    std::vector<std::thread> sessions_;
    std::atomic<bool> stop_{false};
    int accepted_ = 0;
    int acceptLimit_ = 0;
    int closed_ = 0;
};

}  // namespace zarvo::test
