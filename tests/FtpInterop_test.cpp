// Interop with a real FTP server (pyftpdlib on loopback, a temporary home):
// login, folders, 1 MB transfers in both types, the listing, rename, delete.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "net/FtpClient.h"
#include "support/InteropServer.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::FileExists;
using zarvo::test::InteropServer;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;

namespace {

// Adds nothing to NetTest but a suite name of its own. The server is started inside the test
// because it needs the path of a temporary home first.
class FtpInteropTest : public zarvo::test::NetTest {};

// 1 MB of random bytes. Without LF, ASCII type leaves them alone at the server
// too, so they must come back unchanged in both types.
std::string MegabyteOfBytes(unsigned seed, bool withLineFeeds) {
    std::mt19937 random(seed);
    // 1 << 20 is 1048576 bytes, the figure that status.total must show after each transfer.
    std::string s(1 << 20, '\0');
    for (auto& c : s) {
        c = static_cast<char>(random() & 0xFF);
        if (!withLineFeeds && c == '\n') c = 'n';
    }
    s.back() = 'x';  // nor a CR the server would hold back for a following LF
    return s;
}

}  // namespace

TEST_F(FtpInteropTest, SessionAgainstARealServer) {
    // One folder is the server's root and the other the client's, so local copies never mix with
    // served files. Both are declared before the server and are therefore destroyed after it.
    TempDir home, work;
    InteropServer server("tests/interop/ftp_server.py", {home.Path()});
    ASSERT_NE(server.Port(), 0) << "pyftpdlib did not start";
    const auto oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(work.Path());  // the listing file lands here

    std::int32_t sock = FtpLogin(net, "127.0.0.1", server.Port(), "zarvo", "secret", "", &status);
    ASSERT_GE(sock, 0);
    // The event log shows a masked password. USER is the first command event, so PASS is at index
    // 1.
    EXPECT_EQ(EventTexts(neCommandSent).at(1), "PASS xxxx");
    char cwd[kFtpDirSize];
    ASSERT_EQ(FtpCurrentDir(net, sock, cwd, &status), 1);
    EXPECT_STREQ(cwd, "/");
    EXPECT_EQ(FtpMakeDir(net, sock, "sub", &status), 257);
    EXPECT_EQ(FtpChangeDir(net, sock, "sub", &status), 250);
    ASSERT_EQ(FtpCurrentDir(net, sock, cwd, &status), 1);
    EXPECT_STREQ(cwd, "/sub");
    EXPECT_EQ(FtpMakeDir(net, sock, "inner", &status), 257);

    // Only the binary transfer may contain LF, since the server would convert line ends in ASCII
    // type.
    struct Transfer { const char* name; std::uint8_t ascii; std::string bytes; } transfers[] = {
        {"image.bin", 0, MegabyteOfBytes(1, true)},
        {"ascii.bin", 1, MegabyteOfBytes(2, false)},
    };
    for (const auto& t : transfers) {
        SCOPED_TRACE(t.name);
        const std::string up = work.File(std::string("up-") + t.name), down = work.File(std::string("down-") + t.name);
        WriteFileBytes(up, t.bytes);
        ASSERT_EQ(FtpStore(net, sock, t.name, up.c_str(), t.ascii, &status), 1);
        // Reading the server's copy from disk checks the upload by itself; a round trip alone
        // could hide two errors that cancel out. Comparing inside EXPECT_TRUE keeps a failure from
        // printing a megabyte of bytes.
        EXPECT_TRUE(ReadFileBytes(home.File(std::string("sub/") + t.name)) == t.bytes);
        ASSERT_EQ(FtpRetrieve(net, sock, t.name, down.c_str(), t.ascii, &status), 1);
        EXPECT_TRUE(ReadFileBytes(down) == t.bytes);
        EXPECT_EQ(status.total, 1 << 20);
    }

    TPointerList* list = FtpCreateEntryList();
    ASSERT_EQ(FtpList(net, sock, list, 100, ".", &status), 1);
    std::map<std::string, const TFtpDirEntry*> entries;
    for (std::int32_t i = 0; i < PointerListCount(list); ++i) {
        auto* e = static_cast<const TFtpDirEntry*>(PointerListItem(list, i));
        // The map borrows the entries. They belong to the list and may be used only until it is
        // freed below.
        entries[e->name] = e;
    }
    // Exactly the two files and the folder; an entry for "." or ".." would raise the count.
    ASSERT_EQ(entries.size(), 3u);
    for (const char* name : {"image.bin", "ascii.bin", "inner"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(entries.count(name));
        const TFtpDirEntry* e = entries[name];
        struct stat st {};
        ASSERT_EQ(::stat(home.File(std::string("sub/") + name).c_str(), &st), 0);
        EXPECT_EQ(e->isDirectory, S_ISDIR(st.st_mode) ? 1 : 0);
        // A folder's size is left out, as it depends on the file system.
        if (!S_ISDIR(st.st_mode)) {
            EXPECT_EQ(e->size, st.st_size);
        }
        // Rebuilds the client's numbering from the mode bits for others, where read is 1 and
        // execute 4. Mode 0644 gives 1 and 0755 gives 5.
        int others = (st.st_mode & S_IROTH ? 1 : 0) | (st.st_mode & S_IWOTH ? 2 : 0) | (st.st_mode & S_IXOTH ? 4 : 0);
        EXPECT_EQ(e->permissions, others);
        std::tm mtime{};
        gmtime_r(&st.st_mtime, &mtime);  // the server lists times in UTC
        // tm_mon counts from 0, while the entry's month counts from 1.
        EXPECT_EQ(e->date.month, mtime.tm_mon + 1);
        EXPECT_EQ(e->date.day, mtime.tm_mday);
        EXPECT_EQ(e->date.hour, mtime.tm_hour);
        EXPECT_EQ(e->date.minute, mtime.tm_min);
    }
    FreePointerList(list);

    EXPECT_EQ(FtpRename(net, sock, "ascii.bin", "renamed.bin", &status), 250);
    EXPECT_TRUE(FileExists(home.File("sub/renamed.bin")));
    EXPECT_FALSE(FileExists(home.File("sub/ascii.bin")));
    // The folder is emptied before it is removed, since RMD normally refuses a folder with
    // contents. The session also moves back to "/" first, so that it is not inside the folder
    // being removed.
    EXPECT_EQ(FtpDeleteFile(net, sock, "renamed.bin", &status), 250);
    EXPECT_EQ(FtpDeleteFile(net, sock, "image.bin", &status), 250);
    EXPECT_EQ(FtpRemoveDir(net, sock, "inner", &status), 250);
    EXPECT_EQ(FtpChangeDir(net, sock, "/", &status), 250);
    EXPECT_EQ(FtpRemoveDir(net, sock, "sub", &status), 250);
    EXPECT_FALSE(FileExists(home.File("sub")));
    EXPECT_EQ(FtpQuit(net, sock, &status), 221);
    // The work folder is deleted when the test ends, so the process must leave it before that.
    std::filesystem::current_path(oldCwd);
    EXPECT_TRUE(server.Stop());
}
