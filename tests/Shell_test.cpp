// Shell helpers: files next to the program, path pieces, memory that never runs out.
#include "base/Shell.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

using namespace zarvo;

TEST(ModuleFilePath, UsesTheProgramsFolderAndOnlyTheName) {
    // readlink does not terminate what it writes, so the buffer starts zeroed and its last byte is
    // held back; the path then ends as a C string.
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string folder(exe);
    // Cuts after the last slash and keeps it, so "/opt/z/tests" becomes "/opt/z/" and a bare name
    // can be appended.
    folder.resize(folder.rfind('/') + 1);
    EXPECT_EQ(ModuleFilePath("ZVR.DAT"), folder + "ZVR.DAT");
    EXPECT_EQ(ModuleFilePath("/some/where/else/ZVR.CFG"), folder + "ZVR.CFG");
}

TEST(PathPieces, Table) {
    // Only a dot in the last path piece starts an extension: "/home/u.v/spring" gains ".htm" at
    // its end, and "a.b.zpr" loses just ".zpr".
    struct Case { std::string path, ext, replaced, name; } cases[] = {
        {"/home/u/spring.zpr", ".txt", "/home/u/spring.txt", "spring.zpr"},
        {"/home/u/spring", ".htm", "/home/u/spring.htm", "spring"},
        {"/home/u.v/spring", ".htm", "/home/u.v/spring.htm", "spring"},
        {"/home/u/a.b.zpr", ".txt", "/home/u/a.b.txt", "a.b.zpr"},
        {"relative.zpr", ".htm", "relative.htm", "relative.zpr"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReplaceExtension(c.path, c.ext), c.replaced);
        EXPECT_EQ(PathFileName(c.path), c.name);
    }
}

// A file made from another (the exported page, the send report) never takes
// the original's path, whatever extension the original was saved under.
TEST(TwinPath, NeverTheOriginal) {
    // Where swapping the extension would give back the same path, the new one is appended instead.
    // The comparison is case-sensitive, so "spring.TXT" still turns into "spring.txt".
    struct Case { std::string path, ext, twin; } cases[] = {
        {"/home/u/spring.zpr", ".txt", "/home/u/spring.txt"},
        {"/home/u/spring", ".txt", "/home/u/spring.txt"},
        {"/home/u/spring.txt", ".txt", "/home/u/spring.txt.txt"},
        {"/home/u/spring.txt.txt", ".txt", "/home/u/spring.txt.txt.txt"},
        {"/home/u/spring.htm", ".htm", "/home/u/spring.htm.htm"},
        {"/home/u/.txt", ".txt", "/home/u/.txt.txt"},
        {"/home/u/spring.TXT", ".txt", "/home/u/spring.txt"},  // another file on Linux
    };
    for (const auto& c : cases) EXPECT_EQ(TwinPath(c.path, c.ext), c.twin) << c.path;
}

TEST(AllocateOrExit, ExhaustionEndsWithERM) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator reports a huge request itself";
#else
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The guard ends the whole process, so the exhaustion happens in a child and the parent judges
    // its output and exit status.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(pipefd[1], 2);
        InstallAllocationGuard();
        // No allocator can supply half the address space. Should the call return after all, the
        // child exits with 0 and the status check fails.
        AllocateOrExit(SIZE_MAX / 2);
        _exit(0);
    }
    // While the parent kept its own write end open, read would not see the end of the pipe if the
    // child wrote nothing.
    close(pipefd[1]);
    char buf[16] = {};
    ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "ERM");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
#endif
}
