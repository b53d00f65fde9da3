// The project's lock: one holder at a time, whichever path leads to the
// project, and given back by the kernel when its holder dies.
#include "project/ProjectLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;
using TResult = TProjectLock::TResult;

TEST(ProjectLock, OneHolderWhicheverPathLeadsToTheProject) {
    TempDir dir;
    const std::string project = dir.File("spring.zpr");
    WriteFileBytes(project, "project");
    ASSERT_EQ(symlink(project.c_str(), dir.File("link.zpr").c_str()), 0);
    EXPECT_EQ(ProjectLockPath(dir.File("link.zpr")), dir.File(".spring.zpr.lock"));

    TProjectLock first, second;
    ASSERT_EQ(first.Take(project), TResult::Taken);
    EXPECT_EQ(second.Take(dir.File("link.zpr")), TResult::Busy);
    EXPECT_FALSE(second.Held());
    first.Release();
    EXPECT_EQ(second.Take(dir.File("link.zpr")), TResult::Taken);

    // No lock file is made for a project that is not there.
    TProjectLock none;
    EXPECT_EQ(none.Take(dir.File("missing.zpr")), TResult::Failed);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(zarvo::test::FileExists(dir.File(".missing.zpr.lock")));
}

// A holder killed with SIGKILL leaves nothing that keeps the next run out.
TEST(ProjectLock, AKilledHolderGivesTheLockBack) {
    TempDir dir;
    const std::string project = dir.File("spring.zpr");
    WriteFileBytes(project, "project");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TProjectLock held;
        const char said = held.Take(project) == TResult::Taken ? 'y' : 'n';
        (void)!write(ready[1], &said, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char said = 0;
    ASSERT_EQ(read(ready[0], &said, 1), 1);
    close(ready[0]);
    ASSERT_EQ(said, 'y');
    TProjectLock mine;
    EXPECT_EQ(mine.Take(project), TResult::Busy);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(mine.Take(project), TResult::Taken);
}
