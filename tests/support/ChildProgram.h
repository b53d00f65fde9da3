// Programs the tests start as a shell would: the arguments as given (the
// first names the program), standard output and error into files if asked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zarvo::test {

// The started program's process, or -1.
pid_t StartProgram(std::vector<std::string> args, const std::string& outFile = "", const std::string& errFile = "");
// Waits for it to end: its exit code, or -1 when it did not exit normally.
int FinishProgram(pid_t pid);
// True when the process itself holds the socket that listens on
// 127.0.0.1:port.
bool ServesPort(pid_t pid, std::uint16_t port);
// Waits until the started server itself listens on every one of its ports of
// 127.0.0.1: true. False when it ended first (it is reaped and pid becomes -1)
// or after about five seconds (it is left running, for the caller to stop).
bool WaitUntilServing(pid_t& pid, std::initializer_list<std::uint16_t> ports);
// Both in one.
int RunProgram(std::vector<std::string> args, const std::string& outFile = "", const std::string& errFile = "");

}  // namespace zarvo::test
