// Helpers of the test servers: listening on the loopback address, writing
// whole buffers, and reading a command's verb.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarvo::test {

// A socket listening on 127.0.0.1 at a port the system picks; -1 on failure.
int ListenOnLoopback(std::uint16_t* port, int backlog = 4);
// Sends every byte; false when the peer is gone.
bool SendAllBytes(int fd, const void* data, std::size_t length);
// Waits up to timeoutMs for the socket to become readable.
bool PollReadable(int fd, int timeoutMs);
// The first word of a command line in upper case, up to a space, ':' or the line end.
std::string CommandVerb(const std::string& line);

}  // namespace zarvo::test
