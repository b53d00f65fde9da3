// Starting and stopping the interop servers.
#include "InteropServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// Runs a Python script as a child process joined to the test by two pipes. The constructor spawns
// it, reads the first line it prints and takes the port from the leading digits. The write end of
// the other pipe is kept open as the child's standard input; Stop closes it, waits for the child
// to end and kills it if it does not.
extern char** environ;

namespace zarvo::test {

std::string ReadPipeLine(int fd, int timeoutMs) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Polling in steps of 50 ms keeps the deadline in view. End of file or a timeout returns
    // whatever has come so far, perhaps nothing.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') break;
        line += c;
    }
    return line;
}

InteropServer::InteropServer(const std::string& script, const std::vector<std::string>& args) {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the parent's ends. With a copy of in[1] it
    // would hold its own input open and never see the end of file that Stop relies on. The
    // duplicates made as 0 and 1 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(ZARVO_SOURCE_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (pid_ > 0) {
        std::string line = ReadPipeLine(out[0], 15000);
        int port = 0;
        for (char c : line) {
            if (c < '0' || c > '9') break;
            port = port * 10 + (c - '0');
        }
        if (port > 0 && port < 65536) port_ = static_cast<std::uint16_t>(port);
    }
    ::close(out[0]);
}

InteropServer::~InteropServer() {
    Stop();
}

bool InteropServer::Stop() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    if (pid_ <= 0) return false;
    int status = 0;
    // 100 tries 50 ms apart give the child about five seconds.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return false;
}

}  // namespace zarvo::test
