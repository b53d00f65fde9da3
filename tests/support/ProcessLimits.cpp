/*
 * Makes writes fail for size or permission, either in a forked child, whose limits end with it, or
 * in the test process, where destructors put the earlier state back.
 */
#include "ProcessLimits.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace zarvo::test {

int InChild(const std::function<int()>& fn, rlim_t fileSizeLimit, uid_t user) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead
        rlimit lim{fileSizeLimit, fileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(100);
        // The group goes first: after setuid the process could no longer change it.
        if (user != 0 && (setgid(user) != 0 || setuid(user) != 0)) _exit(101);
        // _exit skips the exit handlers and stdio buffers inherited from the test program.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &was_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Keeps the hard limit: an unprivileged process could not raise it again.
    rlimit lim{bytes, was_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &was_);
    std::signal(SIGXFSZ, oldHandler_);
}

AsOtherUser::AsOtherUser() {
    ok_ = setegid(kOtherUser) == 0 && seteuid(kOtherUser) == 0;
}

AsOtherUser::~AsOtherUser() {
    // Staying another user would make every later test wrong.
    if (seteuid(0) != 0 || setegid(0) != 0) std::abort();
}

}  // namespace zarvo::test
