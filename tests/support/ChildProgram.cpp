// Starting the programs of the tests.
#include "ChildProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "LoopbackServer.h"

extern char** environ;

namespace zarvo::test {

pid_t StartProgram(std::vector<std::string> args, const std::string& outFile, const std::string& errFile) {
    if (args.empty()) return -1;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (!outFile.empty()) posix_spawn_file_actions_addopen(&files, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!errFile.empty()) posix_spawn_file_actions_addopen(&files, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

int FinishProgram(pid_t pid) {
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int RunProgram(std::vector<std::string> args, const std::string& outFile, const std::string& errFile) {
    return FinishProgram(StartProgram(std::move(args), outFile, errFile));
}

bool WaitUntilServing(pid_t& pid, std::initializer_list<std::uint16_t> ports) {
    // A server binds its listeners when it starts; no event says so from outside.
    for (int i = 0; pid > 0 && i < 500; ++i) {
        bool all = true;
        for (std::uint16_t port : ports) all = all && LoopbackAnswers(port);
        if (all) return true;
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace zarvo::test
