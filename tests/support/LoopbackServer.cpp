// What the test servers share.
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace zarvo::test {

// The address keeps port 0 from its zero initialisation, so bind lets the system pick a port and
// getsockname reads it back into the same record. *port is written only on success, and the caller
// owns the returned descriptor.
int ListenOnLoopback(std::uint16_t* port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(sin.sin_port);
    return fd;
}

std::uint16_t FreeLoopbackPort() {
    std::uint16_t port = 0;
    const int fd = ListenOnLoopback(&port);
    if (fd < 0) return 0;
    ::close(fd);
    return port;
}

bool SendAllBytes(int fd, const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // send may take only part of the buffer, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a vanished peer into an error return, where SIGPIPE would by default
        // end the test process.
        ssize_t k = ::send(fd, p, length, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        length -= static_cast<std::size_t>(k);
    }
    return true;
}

bool PollReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // A hangup or a socket error counts as readable too, so the caller's next recv learns of it at
    // once.
    return ::poll(&p, 1, timeoutMs) > 0;
}

std::string CommandVerb(const std::string& line) {
    std::string verb;
    for (char c : line) {
        if (c == ' ' || c == ':' || c == '\r' || c == '\n') break;
        // Lower case ASCII lies 32 above upper case: 'm' (109) becomes 'M' (77). So "mail
        // from:<a@b>" gives "MAIL", and a lone "." stays ".".
        verb += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return verb;
}

LoopbackServer::LoopbackServer(const char* what) {
    listener_ = ListenOnLoopback(&port_);
    if (listener_ < 0) throw std::runtime_error(std::string(what) + ": cannot listen on 127.0.0.1");
}

LoopbackServer::~LoopbackServer() {
    StopServing();
    ::close(listener_);
}

namespace {
// One value per thread, so that concurrent sessions each see their own number; it stays 0 on a
// thread that has served no connection.
thread_local int tServedConnection = 0;
}  // namespace

int LoopbackServer::ServedConnection() {
    return tServedConnection;
}

void LoopbackServer::StartServing(bool concurrent) {
    concurrent_ = concurrent;
    thread_ = std::thread([this] { Run(); });
}

void LoopbackServer::StopServing() {
    stop_ = true;
    // The accepting thread is joined first: it alone adds to sessions_, so the vector can then be
    // walked without a lock. A repeated call finds nothing left to join.
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : sessions_) t.join();
    sessions_.clear();
}

int LoopbackServer::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

bool LoopbackServer::WaitUntilClosed(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return accepted_ >= count && closed_ == accepted_; });
}

bool LoopbackServer::ReceiveSome(int conn, std::string& bytes) {
    // Empty bytes with a true result mean 20 ms of silence, after which the caller asks again;
    // this is how a session notices stop_ while its client is quiet.
    bytes.clear();
    if (stop_) return false;
    if (!PollReadable(conn, 20)) return true;
    char chunk[4096];
    ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    bytes.assign(chunk, static_cast<std::size_t>(n));
    return true;
}

void LoopbackServer::AcceptOnly(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    acceptLimit_ = n;
}

void LoopbackServer::Run() {
    while (!stop_) {
        bool listening;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            listening = acceptLimit_ == 0 || accepted_ < acceptLimit_;
            // Once the limit is reached, this wait keeps the loop from spinning, yet ends soon
            // enough to see stop_.
            if (!listening) changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        if (!listening || !PollReadable(listener_, 20)) continue;
        int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        int one = 1;
        ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int number;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            number = ++accepted_;
            // Connections waiting to be accepted are reset, later ones refused.
            if (acceptLimit_ != 0 && accepted_ >= acceptLimit_) ::shutdown(listener_, SHUT_RDWR);
            changed_.notify_all();
        }
        // Without concurrent, Serve runs on this thread and the next client waits in the backlog
        // until it returns. conn and number are captured by value because they end with this pass
        // of the loop.
        if (concurrent_) sessions_.emplace_back([this, conn, number] { ServeCounted(conn, number); });
        else ServeCounted(conn, number);
    }
}

void LoopbackServer::ServeCounted(int conn, int number) {
    tServedConnection = number;
    Serve(conn);
    ::close(conn);
    // Counted only after the close, so that when WaitUntilClosed returns true the server's end of
    // each accepted connection is already closed.
    std::lock_guard<std::mutex> lock(mutex_);
    ++closed_;
    changed_.notify_all();
}

}  // namespace zarvo::test
