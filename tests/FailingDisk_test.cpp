// Failing disks for the project, settings and directory files: a save that a
// file size limit cuts short (as a full disk would) reports the failure and
// leaves the previous file byte for byte and no temporary file; a save over
// something that is not a regular file leaves it as it was; and a file that
// cannot be read (a folder, a device, a FIFO, no permission) is refused
// without a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>

#include "media/MediaDirectory.h"
#include "project/ProjectFile.h"
#include "settings/Settings.h"
#include "support/ProcessLimits.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"

using namespace zarvo;
using zarvo::test::InChild;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::Watchdog;

namespace {

// What a save writes, the old and the new contents of one kind of file.
struct Kind {
    const char* name;
    std::function<bool(const std::string& path, bool filled)> save;
};

TSettings Settings(bool filled) {
    TSettings s;
    std::memset(&s, 0, sizeof s);
    SetDefaultSettings(&s);
    if (filled) {
        std::strcpy(s.SmtpServer, "mail.example.com");
        std::strcpy(s.TestAddress, "test@example.org");
        std::strcpy(s.LastProject, "/home/user/releases/spring.zpr");
        s.GroupSize = 25;
    }
    return s;
}

const Kind kKinds[] = {
    {"project",
     [](const std::string& path, bool filled) {
         auto r = zarvo::test::NewRecord();
         if (filled) {
             std::strcpy(r->ContactName, "Ann Example");
             std::strcpy(r->Headline, "A headline");
             std::string text;
             while (text.size() < 5000) text += "A line of the release.\r\n";
             std::strcpy(r->ReleaseText, text.c_str());
         }
         return WriteProjectFile(path, r.get(), nullptr);
     }},
    {"settings",
     [](const std::string& path, bool filled) {
         TSettings s = Settings(filled);
         return SaveSettings(&s, path);
     }},
};

// The three readers on one path; bit 0, 1, 2 set when the project, settings
// or directory reader accepted it or changed what it read into.
int ReadAll(const std::string& path) {
    int accepted = 0;
    auto r = zarvo::test::NewRecord(), before = zarvo::test::NewRecord();
    std::strcpy(r->Headline, "kept");
    std::strcpy(before->Headline, "kept");
    if (ReadProjectFile(path, r.get(), nullptr) ||
        std::memcmp(r->ReleaseText, before->ReleaseText, sizeof r->ReleaseText) != 0 ||
        std::strcmp(r->Headline, "kept") != 0 || std::strcmp(r->Subject, before->Subject) != 0)
        accepted |= 1;
    TSettings s = Settings(true), was = Settings(true);
    if (LoadSettings(&s, path) || std::memcmp(&s, &was, sizeof s) != 0) accepted |= 2;
    TMediaDirectory dir;
    if (LoadDirectoryFile(&dir, path) || dir.Count() != 0) accepted |= 4;
    return accepted;
}

}  // namespace

TEST(FailingDisk, SaveCutShortKeepsThePreviousFile) {
    for (const Kind& kind : kKinds) {
        TempDir scratch;
        ASSERT_TRUE(kind.save(scratch.File("new"), true));
        const std::string wanted = ReadFileBytes(scratch.File("new"));
        // Limits that cut the new file anywhere from its first byte to its last,
        // and one that just lets it through, which shows the limit is what fails.
        const rlim_t size = wanted.size();
        for (rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{10}, size / 2, size - 1, size}) {
            SCOPED_TRACE(std::string(kind.name) + ", limit " + std::to_string(limit) + " of " + std::to_string(size));
            TempDir dir;
            const std::string path = dir.File("file.bin");
            ASSERT_TRUE(kind.save(path, false));
            const std::string previous = ReadFileBytes(path);
            ASSERT_NE(previous, wanted);
            int saved = InChild([&] { return kind.save(path, true) ? 1 : 0; }, limit);
            EXPECT_EQ(saved, limit >= size ? 1 : 0);
            EXPECT_EQ(ReadFileBytes(path), limit >= size ? wanted : previous);
            EXPECT_EQ(dir.List(), std::vector<std::string>{"file.bin"});
        }
    }
}

TEST(FailingDisk, SaveOverSomethingElseLeavesItAsItWas) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        TempDir dir;
        const std::string folder = dir.File("folder"), fifo = dir.File("fifo");
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        zarvo::test::WriteFileBytes(folder + "/inside", "untouched");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        {
            Watchdog watchdog(std::string("saving a ") + kind.name + " over a folder and a FIFO",
                              std::chrono::milliseconds(20000));
            EXPECT_FALSE(kind.save(folder, true));
            EXPECT_FALSE(kind.save(fifo, true));
        }
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(ReadFileBytes(folder + "/inside"), "untouched");
        ASSERT_EQ(stat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"fifo", "folder"}));
    }
}

TEST(FailingDisk, UnreadableFilesAreRefusedWithoutAHang) {
    TempDir dir;
    const std::string folder = dir.File("folder"), fifo = dir.File("fifo"), busyFifo = dir.File("busy-fifo");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(busyFifo.c_str(), 0644), 0);
    // A writer that holds the FIFO open and never writes: a blocking read would wait for ever.
    int writer = open(busyFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const char* places[] = {folder.c_str(), "/dev/null", "/dev/zero", fifo.c_str(), busyFifo.c_str()};
    for (const char* path : places) {
        Watchdog watchdog(std::string("reading ") + path, std::chrono::milliseconds(20000));
        EXPECT_EQ(ReadAll(path), 0) << path;
    }
    close(writer);

    // Good files that this user may not read. Root reads anything, so the
    // readers then run as an ordinary user in a child process.
    const std::string locked = dir.File("locked");
    auto r = zarvo::test::NewRecord();
    std::strcpy(r->Headline, "secret");
    ASSERT_TRUE(WriteProjectFile(locked + ".zpr", r.get(), nullptr));
    TSettings s = Settings(false);
    ASSERT_TRUE(SaveSettings(&s, locked + ".cfg"));
    TMediaDirectory contacts;
    contacts.Add(NewMediaContact());
    ASSERT_TRUE(WriteDirectoryFile(contacts, locked + ".dat"));
    for (const char* ext : {".zpr", ".cfg", ".dat"}) ASSERT_EQ(chmod((locked + ext).c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const uid_t user = getuid() == 0 ? zarvo::test::kOtherUser : 0;
    // Each reader on the file of its own kind: bits as ReadAll gives them.
    auto readOwnKinds = [&] {
        auto rec = zarvo::test::NewRecord();
        TSettings set = Settings(true);
        TMediaDirectory d;
        return (ReadProjectFile(locked + ".zpr", rec.get(), nullptr) ? 1 : 0) |
               (LoadSettings(&set, locked + ".cfg") ? 2 : 0) | (LoadDirectoryFile(&d, locked + ".dat") ? 4 : 0);
    };
    EXPECT_EQ(InChild(readOwnKinds, RLIM_INFINITY, user), 0);
    // Allowed to read, the same user takes them: only the permission refused them.
    for (const char* ext : {".zpr", ".cfg", ".dat"}) ASSERT_EQ(chmod((locked + ext).c_str(), 0644), 0);
    EXPECT_EQ(InChild(readOwnKinds, RLIM_INFINITY, user), 7);
}
