// The project's lock: flock on a file that is never replaced or removed. The
// project file itself cannot carry the lock, since every save puts a new file
// in its place and a lock on the old one would guard nothing.
#include "project/ProjectLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/SafeSave.h"
#include "base/Shell.h"

namespace zarvo {

std::string ProjectLockPath(const std::string& projectFileName) {
    if (projectFileName.empty()) return {};
    const std::string target = ResolveSaveTarget(projectFileName);
    const std::string_view name = PathFileName(target);
    return target.substr(0, target.size() - name.size()) + "." + std::string(name) + ".lock";
}

TProjectLock::~TProjectLock() {
    Release();
}

void TProjectLock::Release() {
    if (fd_ >= 0) ::close(fd_);  // the close ends the lock
    fd_ = -1;
}

TProjectLock::TResult TProjectLock::Take(const std::string& projectFileName, bool wait) {
    Release();
    const std::string path = ProjectLockPath(projectFileName);
    if (path.empty()) {
        errno = ENOENT;
        return TResult::Failed;
    }
    // Only a project that exists has a lock: none is made for a mistyped name.
    struct stat project {};
    if (::stat(ResolveSaveTarget(projectFileName).c_str(), &project) != 0) return TResult::Failed;
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    // A folder that takes no new file is saved in place, never replaced: there
    // the project file itself can carry the lock.
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = ::open(ResolveSaveTarget(projectFileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return TResult::Failed;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return TResult::Failed;
    }
    int r;
    do r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return error == EWOULDBLOCK ? TResult::Busy : TResult::Failed;
    }
    fd_ = fd;
    return TResult::Taken;
}

}  // namespace zarvo
