// The held relay of the tests.
#include "HeldForwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace zarvo::test {

HeldForwarder::HeldForwarder(std::uint16_t target) : LoopbackServer("held forwarder"), target_(target) {
    StartServing(true);
}

HeldForwarder::~HeldForwarder() {
    StopServing();
}

bool HeldForwarder::WaitConnected(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return connected_; });
}

void HeldForwarder::Release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void HeldForwarder::Serve(int conn) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        connected_ = true;
        changed_.notify_all();
        // Woken every few milliseconds to see whether the server stops.
        while (!released_ && !Stopping()) changed_.wait_for(lock, std::chrono::milliseconds(20));
        if (!released_) return;
    }
    const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    if (peer < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(target_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(peer);
        return;
    }
    pollfd fds[2] = {{conn, POLLIN, 0}, {peer, POLLIN, 0}};
    char chunk[16384];
    while (!Stopping()) {
        if (::poll(fds, 2, 20) < 0) break;
        bool ended = false;
        for (int i = 0; i < 2 && !ended; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
            ended = n <= 0 || !SendAllBytes(fds[1 - i].fd, chunk, static_cast<std::size_t>(n));
        }
        if (ended) break;
    }
    ::close(peer);
}

}  // namespace zarvo::test
