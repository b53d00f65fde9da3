// Helpers for the fuzz targets of the network code: a connected socket pair
// whose far end collects what a sender wrote, so that the real transmitters
// can be driven without a server.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "net/Socket.h"

namespace zarvo::fuzz {

class WirePair {
public:
    WirePair() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
        // Room for the largest input the targets take, encoded; the sender
        // never has to wait for a reader.
        int big = 1 << 20;
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        // The socket layer keeps its sockets non-blocking; so do we.
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    }
    ~WirePair() {
        if (fds_[0] >= 0) close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    WirePair(const WirePair&) = delete;
    WirePair& operator=(const WirePair&) = delete;

    bool Ok() const { return fds_[0] >= 0; }
    std::int32_t Near() const { return fds_[0]; }
    std::int32_t Far() const { return fds_[1]; }
    // Ends what the near end may write: the far end then reads to an end.
    void CloseNear() {
        if (fds_[0] >= 0) close(fds_[0]);
        fds_[0] = -1;
    }
    // Everything written so far at the other end of `from`.
    std::string Drain(std::int32_t from) const {
        int fd = from == fds_[0] ? fds_[1] : fds_[0];
        std::string out;
        char chunk[4096];
        for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
        return out;
    }
    // Writes all bytes into the far end, for the near end to read.
    bool Feed(const std::string& bytes) const {
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = send(fds_[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void ShutFar() const { shutdown(fds_[1], SHUT_WR); }

private:
    int fds_[2] = {-1, -1};
};

// The waits of the socket layer without a window: no idle work, no cancel.
inline void QuietNetwork() {
    NetIdleProc = nullptr;
    NetSetCancel(0);
}

}  // namespace zarvo::fuzz
