// A real server for interop tests: a Python script run with Debian's
// /usr/bin/python3, which prints the loopback port it listens on as its first
// line and stops when its standard input closes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo::test {

class InteropServer {
public:
    // script is relative to the source folder; the arguments follow it.
    InteropServer(const std::string& script, const std::vector<std::string>& args);
    ~InteropServer();
    InteropServer(const InteropServer&) = delete;
    InteropServer& operator=(const InteropServer&) = delete;

    // 0 when the server did not start (its standard error says why).
    std::uint16_t Port() const { return port_; }
    // Closes its standard input and waits for it to end; true when it exited 0.
    bool Stop();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::uint16_t port_ = 0;
};

// The first line from a pipe (without its LF), waiting at most timeoutMs.
std::string ReadPipeLine(int fd, int timeoutMs);

}  // namespace zarvo::test
