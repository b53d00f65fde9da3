// One run of a project at a time. A run (from the window, the command line
// or a timer) holds the project's lock from before it reads the marks until
// the marks, the report and the journal are written; a second run of the same
// project is refused instead of mailing the same contacts again. The lock is
// an advisory lock on a small file beside the project, so the kernel releases
// it when the holder dies, however it dies.
#pragma once

#include <string>

namespace zarvo {

// The lock file of a project: ".<name>.lock" beside the file its path leads
// to (links followed), so two paths to one project share one lock.
std::string ProjectLockPath(const std::string& projectFileName);

class TProjectLock {
public:
    TProjectLock() = default;
    ~TProjectLock();
    TProjectLock(const TProjectLock&) = delete;
    TProjectLock& operator=(const TProjectLock&) = delete;

    enum class TResult { Taken, Busy, Failed };
    // Takes the lock of the project, waiting for its holder when wait is set.
    // Busy: another run holds it (also one in this process). Failed: the lock
    // could not be made (errno says why; ENOENT: there is no such project). A
    // lock already held is released first.
    TResult Take(const std::string& projectFileName, bool wait = false);
    void Release();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace zarvo
