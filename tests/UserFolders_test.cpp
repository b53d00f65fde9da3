// The user's XDG folders: the variables, their fallbacks, and making them.
#include "base/UserFolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::ScopedEnv;

// Runs the folder lookups against a table of environment settings, then creates nested folders
// inside a temporary directory. A lookup with no usable absolute path is expected to give an empty
// string, and MakeFolders to return false for an empty path.
TEST(UserFolders, VariablesAndTheirFallbacks) {
    struct Case {
        std::optional<std::string> home, config, data;
        std::string wantConfig, wantData;
    };
    const Case cases[] = {
        {"/home/ann", std::nullopt, std::nullopt, "/home/ann/.config/zarvo-press-release",
         "/home/ann/.local/share/zarvo-press-release"},
        {"/home/ann", "/cfg/", "/dat", "/cfg/zarvo-press-release", "/dat/zarvo-press-release"},
        // Empty or relative values are ignored.
        {"/home/ann", "", "rel/data", "/home/ann/.config/zarvo-press-release",
         "/home/ann/.local/share/zarvo-press-release"},
        {std::nullopt, std::nullopt, "/dat", "", "/dat/zarvo-press-release"},
        {"relative", std::nullopt, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        // These live for one iteration, so no row's settings reach the next.
        ScopedEnv home("HOME", c.home), config("XDG_CONFIG_HOME", c.config), data("XDG_DATA_HOME", c.data);
        // "/cfg/" must yield "/cfg/zarvo-press-release", without a doubled slash.
        EXPECT_EQ(UserConfigFolder(), c.wantConfig);
        EXPECT_EQ(UserDataFolder(), c.wantData);
    }
}

TEST(UserFolders, MakeFoldersMakesTheMissingParentsForTheUserAlone) {
    zarvo::test::TempDir dir;
    const std::string deep = dir.File("a/b/c");
    EXPECT_TRUE(MakeFolders(deep));
    EXPECT_TRUE(MakeFolders(deep));  // already there
    struct stat st {};
    // ASSERT stops here on failure, since st would hold no real mode to check.
    ASSERT_EQ(stat(dir.File("a/b").c_str(), &st), 0);
    // The mask drops the file type bits; "a/b" is checked because it is an intermediate folder,
    // not the requested one.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A file where a folder should be.
    zarvo::test::WriteFileBytes(dir.File("file"), "x");
    EXPECT_FALSE(MakeFolders(dir.File("file")));
    EXPECT_FALSE(MakeFolders(dir.File("file/sub")));
    EXPECT_FALSE(MakeFolders(""));
}
