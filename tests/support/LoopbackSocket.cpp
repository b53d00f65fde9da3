// Helpers of the test servers.
#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarvo::test {

// Gives test servers a few socket helpers that keep no state between calls. The listener binds
// with port 0, so the system picks a free port, and getsockname reads it back into the same
// structure; on failure *port is left untouched.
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

bool SendAllBytes(int fd, const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t k = ::send(fd, p, length, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        length -= static_cast<std::size_t>(k);
    }
    return true;
}

bool PollReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // A hangup or an error also counts as readable, so the read that follows is what reveals the
    // end of the connection.
    return ::poll(&p, 1, timeoutMs) > 0;
}

std::string CommandVerb(const std::string& line) {
    std::string verb;
    for (char c : line) {
        // "rcpt to:<a>" gives "RCPT"; a line that starts with a space gives an empty verb.
        if (c == ' ' || c == ':' || c == '\r' || c == '\n') break;
        verb += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return verb;
}

}  // namespace zarvo::test
