// Limits and identities for the tests of failing saves: a child process with a
// file size limit or another user's identity, and the same for a stretch of
// the test process itself.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>

namespace zarvo::test {

// An ordinary user for the permission cases: root may write anything.
constexpr uid_t kOtherUser = 65534;

// Runs fn in a child process, first limiting the size of any file it writes
// (a write past it fails with EFBIG) and, when user is not 0, taking that
// user's identity; fn's result, or -1 when the child did not end normally.
int InChild(const std::function<int()>& fn, rlim_t fileSizeLimit = RLIM_INFINITY, uid_t user = 0);

// A soft file size limit for this process while it lives, as a full disk behaves.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit was_{};
    void (*oldHandler_)(int) = nullptr;
};

// kOtherUser's effective identity for this process while it lives (root only).
class AsOtherUser {
public:
    AsOtherUser();
    ~AsOtherUser();
    AsOtherUser(const AsOtherUser&) = delete;
    AsOtherUser& operator=(const AsOtherUser&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

}  // namespace zarvo::test
