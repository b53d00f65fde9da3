// The safe save: why a save fails, write-protected targets, folders that take
// no new file, read-only mounts, symbolic links, leftovers of killed saves,
// the modes kept and a disk whose fsync fails.
#include "base/SafeSave.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "project/RecordStream.h"
#include "support/ProcessLimits.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::FileSizeLimit;
using zarvo::test::InChild;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;

namespace {

bool Save(const std::string& path, const std::string& bytes) {
    TSafeSave* s = BeginSafeSave(path);
    if (!s) return false;
    // In pieces, as the record stream hands them over.
    for (std::size_t at = 0; at < bytes.size(); at += 7)
        SafeSaveWrite(s, bytes.data() + at, std::min<std::size_t>(7, bytes.size() - at));
    return CommitSafeSave(s);
}

// fn in a child process, as another user when root runs the tests.
int AsUser(const std::function<int()>& fn) {
    return zarvo::test::InChild(fn, RLIM_INFINITY, getuid() == 0 ? zarvo::test::kOtherUser : 0);
}

int FaultCode(bool saved) {
    return saved ? 0 : 10 + static_cast<int>(LastSaveFault());
}

constexpr int Code(TSaveFault f) {
    return 10 + static_cast<int>(f);
}

std::string Big(std::size_t n, char c) {
    std::string s;
    while (s.size() < n) s += std::string("line of ") + c + "\r\n";
    return s.substr(0, n);
}

}  // namespace

// Each failure with the reason the user is shown, and what is left.
TEST(SafeSave, EveryFailureHasItsReasonAndLeavesTheOldFile) {
    TempDir dir;
    const std::string file = dir.File("p.zpr"), folder = dir.File("folder"), fifo = dir.File("fifo");
    WriteFileBytes(file, "old contents");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    EXPECT_FALSE(Save(folder, "new"));
    EXPECT_EQ(LastSaveFault(), TSaveFault::NotRegular);
    EXPECT_FALSE(Save(fifo, "new"));
    EXPECT_EQ(LastSaveFault(), TSaveFault::NotRegular);
    EXPECT_FALSE(Save(dir.File("none/p.zpr"), "new"));
    EXPECT_EQ(LastSaveFault(), TSaveFault::NoFolder);
    {
        FileSizeLimit limit(100);
        EXPECT_FALSE(Save(file, Big(500, 'x')));
        EXPECT_EQ(LastSaveFault(), TSaveFault::NoSpace);
    }
    // A file nobody may write is write-protected, for root as well: a rename
    // over it would need only the folder's write right.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    EXPECT_FALSE(Save(file, "new"));
    EXPECT_EQ(LastSaveFault(), TSaveFault::Permission);
    EXPECT_EQ(ReadFileBytes(file), "old contents");
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_TRUE(Save(file, "new"));
    EXPECT_EQ(LastSaveFault(), TSaveFault::None);
    EXPECT_EQ(ReadFileBytes(file), "new");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"fifo", "folder", "p.zpr"}));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // the permissions the old file had

    for (TSaveFault f : {TSaveFault::NoSpace, TSaveFault::ReadOnly, TSaveFault::NotRegular, TSaveFault::Permission,
                         TSaveFault::NoFolder, TSaveFault::Other})
        EXPECT_FALSE(SaveFaultText(f).empty());
}

// What another user may do: a file of root's that the user may only read is
// refused; in a folder that takes no new file, a file the user may write is
// written in place, and a new one is refused.
TEST(SafeSave, PermissionsAndFoldersThatTakeNoNewFile) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    const std::string theirs = dir.File("theirs.zpr"), shared = dir.File("locked/shared.zpr");
    WriteFileBytes(theirs, "root's");
    ASSERT_EQ(chmod(theirs.c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.File("locked").c_str(), 0755), 0);
    WriteFileBytes(shared, "old shared contents");
    ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.File("locked").c_str(), 0555), 0);
    struct stat before {};
    ASSERT_EQ(stat(shared.c_str(), &before), 0);

    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    EXPECT_EQ(AsUser([&] { return FaultCode(Save(theirs, "mine")); }), Code(TSaveFault::Permission));
    EXPECT_EQ(ReadFileBytes(theirs), "root's");
    EXPECT_EQ(AsUser([&] { return FaultCode(Save(dir.File("locked/new.zpr"), "new")); }),
              Code(TSaveFault::Permission));
    // In place, and a size limit between the old and the new size is found
    // before a byte changes.
    EXPECT_EQ(AsUser([&] {
                  FileSizeLimit limit(100);
                  return FaultCode(Save(shared, Big(300, 's')));
              }),
              Code(TSaveFault::NoSpace));
    EXPECT_EQ(ReadFileBytes(shared), "old shared contents");
    EXPECT_EQ(AsUser([&] { return FaultCode(Save(shared, "short")); }), 0);
    EXPECT_EQ(ReadFileBytes(shared), "short");
    struct stat after {};
    ASSERT_EQ(stat(shared.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, 5);
    ASSERT_EQ(chmod(dir.File("locked").c_str(), 0755), 0);
}

// A real read-only mount, made in a mount namespace of a child process.
TEST(SafeSave, ReadOnlyMount) {
    TempDir dir;
    const std::string mnt = dir.File("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    int code = InChild([&] {
        if (unshare(CLONE_NEWNS) != 0) return 77;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
        const std::string file = mnt + "/p.zpr";
        if (!Save(file, "old")) return 2;
        if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 77;
        if (Save(file, "new") || LastSaveFault() != TSaveFault::ReadOnly) return 3;
        if (Save(mnt + "/other.zpr", "new") || LastSaveFault() != TSaveFault::ReadOnly) return 4;
        return ReadFileBytes(file) == "old" ? 0 : 5;
    });
    if (code == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(code, 0);
}

// The link stays a link and the file it names gets the new contents, through
// a chain of relative links; a link to nothing yet makes the file it names.
TEST(SafeSave, SymbolicLinksAreFollowedAtSaveTime) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("real").c_str(), 0755), 0);
    const std::string target = dir.File("real/p.zpr");
    WriteFileBytes(target, "old");
    ASSERT_EQ(symlink("real/p.zpr", dir.File("hop").c_str()), 0);
    ASSERT_EQ(symlink("hop", dir.File("link.zpr").c_str()), 0);
    EXPECT_EQ(ResolveSaveTarget(dir.File("link.zpr")), dir.File("real/p.zpr"));
    for (bool unnamed : {true, false}) {
        AllowUnnamedTemporaries(unnamed);
        const std::string text = unnamed ? "through the links" : "again, named";
        ASSERT_TRUE(Save(dir.File("link.zpr"), text));
        struct stat st {};
        ASSERT_EQ(lstat(dir.File("link.zpr").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(lstat(dir.File("hop").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(ReadFileBytes(target), text);
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"hop", "link.zpr", "real"}));
    }
    AllowUnnamedTemporaries(true);

    ASSERT_EQ(symlink("real/later.zpr", dir.File("dangling").c_str()), 0);
    ASSERT_TRUE(Save(dir.File("dangling"), "made"));
    EXPECT_EQ(ReadFileBytes(dir.File("real/later.zpr")), "made");

    ASSERT_EQ(symlink("loop2", dir.File("loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", dir.File("loop2").c_str()), 0);
    EXPECT_FALSE(Save(dir.File("loop1"), "x"));
    EXPECT_EQ(LastSaveFault(), TSaveFault::Other);
}

// A save killed at each of its writes (the file size limit's signal ends the
// child there) leaves the old file whole; the unnamed temporary leaves no
// name at all, and a named one is cleared away by the next save. Other
// files that only look alike are left alone.
TEST(SafeSave, KilledAtEveryWriteLeavesTheFileWholeAndNoName) {
    const std::string oldText = Big(1500, 'o'), newText = Big(2100, 'n');
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        TempDir dir;
        const std::string path = dir.File("p.zpr");
        WriteFileBytes(path, oldText);
        WriteFileBytes(dir.File(".p.zpr.my-old"), "a user's");   // a dash: not what a save names
        WriteFileBytes(dir.File(".q.zpr.abc123"), "another's");  // another file's pattern
        const std::vector<std::string> others = {".p.zpr.my-old", ".q.zpr.abc123", "p.zpr"};
        for (rlim_t limit = 0; limit <= newText.size(); limit += 100) {
            SCOPED_TRACE(limit);
            int code = InChild([&] {
                AllowUnnamedTemporaries(unnamed);
                std::signal(SIGXFSZ, SIG_DFL);
                rlimit none{0, 0}, lim{limit, limit};
                setrlimit(RLIMIT_CORE, &none);
                setrlimit(RLIMIT_FSIZE, &lim);
                TRecordStream* s = OpenRecordStream(path, true, 64);
                if (!s) return 2;
                for (std::size_t at = 0; at < newText.size(); at += 50)
                    WriteBytes(s, newText.data() + at, static_cast<std::int32_t>(std::min<std::size_t>(50, newText.size() - at)));
                return CloseRecordStream(s) ? 0 : 3;
            });
            const std::string now = ReadFileBytes(path);
            EXPECT_TRUE(now == oldText || now == newText);
            EXPECT_EQ(code == 0, now == newText);
            if (unnamed) {
                EXPECT_EQ(dir.List(), others);
            } else {
                AllowUnnamedTemporaries(false);
                ASSERT_TRUE(Save(path, now));
                AllowUnnamedTemporaries(true);
                EXPECT_EQ(dir.List(), others);
            }
            WriteFileBytes(path, oldText);
        }
    }
}

// The clean-up takes only leftovers of saves that died: a user's file of the
// old shape (".p.zpr.backup") stays, and so does the temporary file of a save
// still under way (another program saving the same file at the same time).
TEST(SafeSave, TheCleanUpTakesOnlyLeftoversOfDeadSaves) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        TempDir dir;
        const std::string path = dir.File("p.zpr");
        WriteFileBytes(path, "old");
        WriteFileBytes(dir.File(".p.zpr.backup"), "a user's");
        AllowUnnamedTemporaries(false);
        TSafeSave* first = BeginSafeSave(path);
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(SafeSaveWrite(first, "first", 5));
        AllowUnnamedTemporaries(unnamed);
        EXPECT_TRUE(Save(path, "second"));
        EXPECT_EQ(dir.List().size(), 3u);  // the first save's temporary is still there
        EXPECT_TRUE(CommitSafeSave(first));
        AllowUnnamedTemporaries(true);
        EXPECT_EQ(ReadFileBytes(path), "first");
        EXPECT_EQ(dir.List(), (std::vector<std::string>{".p.zpr.backup", "p.zpr"}));
        EXPECT_EQ(ReadFileBytes(dir.File(".p.zpr.backup")), "a user's");
    }
}

// The replaced file keeps its permissions whatever the umask, through the
// unnamed temporary file and the named one alike; a new file gets the usual
// ones for the umask.
TEST(SafeSave, TheReplacedFileKeepsItsMode) {
    const mode_t mask = umask(022);
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        AllowUnnamedTemporaries(unnamed);
        TempDir dir;
        for (mode_t mode : {0644, 0660, 0600, 0640, 0604}) {
            SCOPED_TRACE(mode);
            const std::string path = dir.File("p.zpr");
            WriteFileBytes(path, "old");
            ASSERT_EQ(chmod(path.c_str(), mode), 0);
            ASSERT_TRUE(Save(path, "new"));
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode);
            EXPECT_EQ(ReadFileBytes(path), "new");
        }
        const std::string fresh = dir.File("fresh.zpr");
        ASSERT_TRUE(Save(fresh, "new"));
        struct stat st {};
        ASSERT_EQ(stat(fresh.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"fresh.zpr", "p.zpr"}));
    }
    AllowUnnamedTemporaries(true);
    umask(mask);
}

// A disk that cannot say the bytes are on it: fsync fails (a seccomp filter
// in a child makes it answer EIO), so the save fails, the old file stays as
// it was and no temporary name is left beside it.
TEST(SafeSave, AFailingFsyncFailsTheSaveAndKeepsTheOldFile) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        TempDir dir;
        const std::string path = dir.File("p.zpr");
        WriteFileBytes(path, "old contents");
        const int code = InChild([&] {
            AllowUnnamedTemporaries(unnamed);
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 2, 0),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
            };
            sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                return 77;
            if (Save(path, Big(3000, 'n'))) return 1;
            return FaultCode(false);
        });
        if (code == 77) GTEST_SKIP() << "no seccomp filter here";
        EXPECT_EQ(code, Code(TSaveFault::Other));
        EXPECT_EQ(ReadFileBytes(path), "old contents");
        EXPECT_EQ(dir.List(), std::vector<std::string>{"p.zpr"});
    }
}
