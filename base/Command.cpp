// Running a program without a shell.
#include "base/Command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// Starts a program with posix_spawnp and collects what it prints through a pipe: the child writes
// both of its output streams into one end, and the parent reads the other end to end of file
// before it reaps the child.
extern char** environ;

namespace zarvo {

TCommandResult RunCommand(const std::vector<std::string>& argv) {
    TCommandResult result;
    if (argv.empty()) return result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> words;
    for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
    words.push_back(nullptr);
    pid_t child = -1;
    const int rc = posix_spawnp(&child, words[0], &actions, nullptr, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before the loop below; while it is open, read
    // would never report end of file.
    close(out[1]);
    if (rc == 0) {
        char buffer[4096];
        for (;;) {
            // Reading comes before waitpid because a child that fills the pipe blocks until
            // someone empties it.
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) break;
        }
    }
    close(out[0]);
    if (rc != 0) {
        result.error = rc;
        return result;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.started = true;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace zarvo
