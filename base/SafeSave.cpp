// Safe replacement of a file: an unnamed or hidden temporary file, synced, then
// renamed over the target; or, in a folder that takes no new file, a checked
// write in place.
#include "SafeSave.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <string_view>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"

namespace zarvo {

namespace {

enum class TSaveWay { Unnamed, Named, InPlace };

thread_local TSaveFault tLastFault = TSaveFault::None;
thread_local int tLastErrno = 0;
bool gUnnamedAllowed = true;

constexpr int kMaxLinkHops = 40;
constexpr std::string_view kTempLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTempSuffix = 6;  // as mkostemp makes it
// Between the target's name and the random letters: a name no user picks, so
// that the clean-up never takes a user's ".name.backup".
constexpr std::string_view kTempMark = ".zarvo-save-";

TSaveFault FaultOf(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return TSaveFault::NoSpace;
        case EROFS: return TSaveFault::ReadOnly;
        case EACCES:
        case EPERM: return TSaveFault::Permission;
        case ENOENT:
        case ENOTDIR: return TSaveFault::NoFolder;
        case EISDIR: return TSaveFault::NotRegular;
        default: return TSaveFault::Other;
    }
}

bool Fail(int error) {
    tLastErrno = error;
    tLastFault = FaultOf(error);
    return false;
}

bool FailWith(TSaveFault fault) {
    tLastErrno = 0;
    tLastFault = fault;
    return false;
}

bool WriteAllAt(int fd, const unsigned char* p, std::size_t n, off_t at) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        p += w;
        at += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void SyncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Follows the symbolic links of the last component; false with errno set when
// the chain does not end (a loop) or a link cannot be read.
bool FollowLinks(std::string& path) {
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::string to(PATH_MAX, '\0');
        ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) >= to.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        to.resize(static_cast<std::size_t>(n));
        if (to.empty()) {
            errno = ENOENT;
            return false;
        }
        if (to[0] != '/') to = path.substr(0, path.size() - PathFileName(path).size()) + to;
        path = to;
    }
    errno = ELOOP;
    return false;
}

bool IsOwnTemporary(std::string_view entry, std::string_view name) {
    if (entry.size() != 1 + name.size() + kTempMark.size() + kTempSuffix || entry[0] != '.') return false;
    if (entry.substr(1, name.size()) != name || entry.substr(1 + name.size(), kTempMark.size()) != kTempMark)
        return false;
    for (char c : entry.substr(entry.size() - kTempSuffix))
        if (kTempLetters.find(c) == std::string_view::npos) return false;
    return true;
}

// Temporary files of an earlier save of the same target that was killed
// before it could clear them away. A save holds a lock on its temporary file
// until it ends, and the kernel drops the lock when the saver dies: a file
// whose lock can be taken belongs to nobody, one whose lock cannot is
// another program's save under way and stays.
void RemoveStaleTemporaries(const std::string& folder, std::string_view name) {
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        if (!IsOwnTemporary(e->d_name, name)) continue;
        const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(::dirfd(d), e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev)
            ::unlinkat(::dirfd(d), e->d_name, 0);
        ::close(fd);
    }
    ::closedir(d);
}

std::string TempName(const std::string& folder, std::string_view name, std::mt19937& random) {
    std::string temp = folder + "." + std::string(name) + std::string(kTempMark);
    std::uniform_int_distribution<std::size_t> pick(0, kTempLetters.size() - 1);
    for (std::size_t i = 0; i < kTempSuffix; ++i) temp += kTempLetters[pick(random)];
    return temp;
}

}  // namespace

struct TSafeSave {
    TSaveWay way = TSaveWay::Named;
    int fd = -1;
    std::string target;  // links resolved
    std::string folder;  // the target's folder with its '/', or empty for the current one
    std::string temp;    // Named: the temporary file
    std::string held;    // InPlace: the new contents until the end
    off_t written = 0;
    int error = 0;  // the first write error
};

std::string ResolveSaveTarget(const std::string& path) {
    std::string resolved = path;
    return FollowLinks(resolved) ? resolved : path;
}

void AllowUnnamedTemporaries(bool allowed) {
    gUnnamedAllowed = allowed;
}

TSaveFault LastSaveFault() {
    return tLastFault;
}

std::string SaveFaultText(TSaveFault fault) {
    switch (fault) {
        case TSaveFault::None: return {};
        case TSaveFault::NoSpace: return Txt(txSaveFaultNoSpace);
        case TSaveFault::ReadOnly: return Txt(txSaveFaultReadOnly);
        case TSaveFault::NotRegular: return Txt(txSaveFaultNotRegular);
        case TSaveFault::Permission: return Txt(txSaveFaultPermission);
        case TSaveFault::NoFolder: return Txt(txSaveFaultNoFolder);
        case TSaveFault::Other: break;
    }
    return Fmt(Txt(txSaveFaultOther), std::strerror(tLastErrno ? tLastErrno : EIO));
}

TSafeSave* BeginSafeSave(const std::string& path) {
    std::string target = path;
    if (target.empty()) {
        Fail(ENOENT);
        return nullptr;
    }
    if (!FollowLinks(target)) {
        Fail(errno);
        return nullptr;
    }
    const std::string_view name = PathFileName(target);
    const std::string folder = target.substr(0, target.size() - name.size());
    if (name.empty()) {
        FailWith(TSaveFault::NotRegular);
        return nullptr;
    }

    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        Fail(errno);
        return nullptr;
    }
    // Only a regular file is ever replaced: a folder cannot be, and a device
    // or a FIFO in the file's place would be destroyed.
    if (exists && !S_ISREG(st.st_mode)) {
        FailWith(TSaveFault::NotRegular);
        return nullptr;
    }
    // A rename needs only the folder's write right; the file's own decides.
    if (exists && (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 || (st.st_mode & 0222) == 0)) {
        if (errno != EROFS) errno = EACCES;
        Fail(errno);
        return nullptr;
    }

    // The new file gets the permissions the old one had, or the usual ones for a new file.
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    RemoveStaleTemporaries(folder, name);
    auto* s = new TSafeSave;
    s->target = target;
    s->folder = folder;
    const char* where = folder.empty() ? "." : folder.c_str();
    int fd = -1;
    int createError = 0;
    if (gUnnamedAllowed) {
        fd = ::open(where, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) s->way = TSaveWay::Unnamed;
        createError = errno;
        // Locked before it ever has a name: no clean-up takes it for a leftover.
        if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    // Not supported here (or not allowed): a named temporary file instead.
    if (fd < 0 && (!gUnnamedAllowed || createError == EOPNOTSUPP || createError == EISDIR || createError == EINVAL)) {
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            std::string temp = folder + "." + std::string(name) + std::string(kTempMark) + "XXXXXX";
            fd = ::mkostemp(temp.data(), O_CLOEXEC);
            createError = errno;
            if (fd < 0) break;
            // Between its making and its lock another save's clean-up may have
            // taken the new file for a leftover: then make another.
            struct stat held {}, named {};
            if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 && ::stat(temp.c_str(), &named) == 0 &&
                held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
                s->way = TSaveWay::Named;
                s->temp = temp;
            } else {
                ::close(fd);
                fd = -1;
                createError = EEXIST;
            }
        }
    }
    // A folder that takes no new file: a writable target is written in place.
    if (fd < 0 && exists && (createError == EACCES || createError == EPERM)) {
        fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        createError = errno;
        if (fd >= 0) s->way = TSaveWay::InPlace;
    }
    if (fd < 0) {
        delete s;
        Fail(createError);
        return nullptr;
    }
    s->fd = fd;
    if (s->way != TSaveWay::InPlace) {
        ::fchmod(fd, mode);
        if (exists) (void)::fchown(fd, st.st_uid, st.st_gid);  // kept where the user may
    }
    return s;
}

bool SafeSaveWrite(TSafeSave* s, const void* bytes, std::size_t n) {
    if (s->error) return false;
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (s->way == TSaveWay::InPlace) {
        s->held.append(reinterpret_cast<const char*>(p), n);
        return true;
    }
    if (!WriteAllAt(s->fd, p, n, s->written)) {
        s->error = errno ? errno : EIO;
        return false;
    }
    s->written += static_cast<off_t>(n);
    return true;
}

std::int64_t SafeSaveSize(const TSafeSave* s) {
    return s->way == TSaveWay::InPlace ? static_cast<std::int64_t>(s->held.size()) : s->written;
}

namespace {

// Claims the room first, so that a full disk is found before a byte of the
// old contents changes.
bool WriteInPlace(TSafeSave* s) {
    const auto size = static_cast<off_t>(s->held.size());
    if (size > 0 && ::fallocate(s->fd, 0, 0, size) != 0 && errno != EOPNOTSUPP) return false;
    return WriteAllAt(s->fd, reinterpret_cast<const unsigned char*>(s->held.data()), s->held.size(), 0) &&
           ::ftruncate(s->fd, size) == 0 && ::fsync(s->fd) == 0;
}

// Gives the unnamed file a name beside the target: a fresh name, never an
// existing file (linkat does not replace).
bool NameUnnamed(TSafeSave* s) {
    std::random_device seed;
    std::mt19937 random(seed());
    const std::string proc = "/proc/self/fd/" + std::to_string(s->fd);
    const std::string_view name = PathFileName(s->target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = TempName(s->folder, name, random);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT && ::linkat(s->fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0)) {
            s->temp = temp;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace

bool CommitSafeSave(TSafeSave* s) {
    if (!s) return false;
    bool ok;
    int error = s->error;
    if (s->way == TSaveWay::InPlace) {
        ok = !error && WriteInPlace(s);
        if (!ok && !error) error = errno;
        ok = ::close(s->fd) == 0 && ok;
    } else {
        ok = !error && ::fsync(s->fd) == 0;
        if (!ok && !error) error = errno;
        if (ok && s->way == TSaveWay::Unnamed) {
            ok = NameUnnamed(s);
            if (!ok) error = errno;
        }
        if (::close(s->fd) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (ok && ::rename(s->temp.c_str(), s->target.c_str()) != 0) {
            ok = false;
            error = errno;
        }
        if (!ok && !s->temp.empty()) ::unlink(s->temp.c_str());
        if (ok) SyncFolder(s->folder.empty() ? "." : s->folder);
    }
    delete s;
    if (!ok) return Fail(error ? error : EIO);
    tLastFault = TSaveFault::None;
    tLastErrno = 0;
    return true;
}

void AbandonSafeSave(TSafeSave* s) {
    if (!s) return;
    ::close(s->fd);
    if (s->way == TSaveWay::Named) ::unlink(s->temp.c_str());
    delete s;
}

}  // namespace zarvo
