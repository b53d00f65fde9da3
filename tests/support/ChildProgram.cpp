// Starting the programs of the tests.
#include "ChildProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "LoopbackServer.h"

// Starts a program with posix_spawn, passing on this process's environment, and waits for its exit
// code. A failed start travels as pid -1 into FinishProgram, so RunProgram needs no check of its
// own.
extern char** environ;

namespace zarvo::test {

pid_t StartProgram(std::vector<std::string> args, const std::string& outFile, const std::string& errFile) {
    if (args.empty()) return -1;
    std::vector<char*> argv;
    // The pointers lead into args, the function's own copy, which must stay unchanged until the
    // spawn is done.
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
    // The test for a negative pid comes first because waitpid(-1) would wait for any child.
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int RunProgram(std::vector<std::string> args, const std::string& outFile, const std::string& errFile) {
    return FinishProgram(StartProgram(std::move(args), outFile, errFile));
}

namespace {

// The inode of the socket listening on 127.0.0.1:port, 0 for none.
unsigned long ListenerInode(std::uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the column names
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (address == local && state == "0A") return inode;
    }
    return 0;
}

}  // namespace

bool ServesPort(pid_t pid, std::uint16_t port) {
    const unsigned long inode = ListenerInode(port);
    if (inode == 0 || pid <= 0) return false;
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(fd.path(), linkError).string() == want) return true;
    }
    return false;
}

bool WaitUntilServing(pid_t& pid, std::initializer_list<std::uint16_t> ports) {
    // A server binds its listeners when it starts; no event says so from outside.
    // The listener must be the server's own: a port taken meanwhile by another
    // test's server would answer too, and the test would talk to that one.
    for (int i = 0; pid > 0 && i < 500; ++i) {
        bool all = true;
        for (std::uint16_t port : ports) all = all && ServesPort(pid, port);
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
