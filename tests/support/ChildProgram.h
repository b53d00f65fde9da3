// Programs the tests start as a shell would: the arguments as given (the
// first names the program), standard output and error into files if asked.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zarvo::test {

// The started program's process, or -1.
pid_t StartProgram(std::vector<std::string> args, const std::string& outFile = "", const std::string& errFile = "");
// Waits for it to end: its exit code, or -1 when it did not exit normally.
int FinishProgram(pid_t pid);
// Both in one.
int RunProgram(std::vector<std::string> args, const std::string& outFile = "", const std::string& errFile = "");

}  // namespace zarvo::test
