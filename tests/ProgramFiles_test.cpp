// Where the program's files are: the build folder (marker beside the
// executable), an installation under a prefix with the user's XDG folders,
// and the one-time take-over of settings kept beside an installed executable.
#include "base/ProgramFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/UserFolders.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::ScopedEnv;
using zarvo::test::FileExists;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;

namespace {

// A prefix with bin/ and a home with its XDG folders, in one temporary folder.
class ProgramFilesTest : public ::testing::Test {
protected:
    ProgramFilesTest()
        : home_("HOME", dir.Path() + "/home"),
          config_("XDG_CONFIG_HOME", dir.Path() + "/home/cfg"),
          data_("XDG_DATA_HOME", dir.Path() + "/home/data") {
        mkdir(Bin().c_str(), 0700);
        mkdir((dir.Path() + "/home").c_str(), 0700);
    }
    std::string Bin() const { return dir.Path() + "/bin"; }

    TempDir dir;
    ScopedEnv home_, config_, data_;
};

TEST_F(ProgramFilesTest, TheBuildFolderKeepsEverythingBesideTheProgram) {
    WriteFileBytes(Bin() + "/" + kBuildFolderMarker, "marker");
    TProgramFiles f = LocateProgramFilesFor(Bin());
    EXPECT_FALSE(f.installed);
    EXPECT_EQ(f.settings, Bin() + "/ZVR.CFG");
    EXPECT_EQ(f.directory, Bin() + "/ZVR.DAT");
    EXPECT_EQ(f.help, Bin() + "/ZVR.HTM");
    EXPECT_TRUE(f.legacySettings.empty());
    // A folder given by the caller is used as a build folder, marker or not.
    TProgramFiles given = LocateProgramFiles(dir.Path() + "/elsewhere");
    EXPECT_FALSE(given.installed);
    EXPECT_EQ(given.settings, dir.Path() + "/elsewhere/ZVR.CFG");
}

TEST_F(ProgramFilesTest, AnInstallationReadsUnderItsPrefixAndWritesInTheUsersFolders) {
    TProgramFiles f = LocateProgramFilesFor(Bin());
    EXPECT_TRUE(f.installed);
    EXPECT_EQ(f.settings, dir.Path() + "/home/cfg/zarvo-press-release/ZVR.CFG");
    EXPECT_EQ(f.directory, dir.Path() + "/share/zarvo-press-release/ZVR.DAT");
    EXPECT_EQ(f.help, dir.Path() + "/share/zarvo-press-release/ZVR.HTM");
    EXPECT_EQ(f.legacySettings, Bin() + "/ZVR.CFG");

    // The user's own media directory, once there, comes before the sample.
    ASSERT_TRUE(MakeFolders(dir.Path() + "/home/data/zarvo-press-release"));
    WriteFileBytes(dir.Path() + "/home/data/zarvo-press-release/ZVR.DAT", "own");
    EXPECT_EQ(LocateProgramFilesFor(Bin()).directory, dir.Path() + "/home/data/zarvo-press-release/ZVR.DAT");

    // Without any home there is no place for settings, and none beside the program.
    ScopedEnv noHome("HOME", std::nullopt), noConfig("XDG_CONFIG_HOME", std::nullopt);
    TProgramFiles homeless = LocateProgramFilesFor(Bin());
    EXPECT_TRUE(homeless.settings.empty());
    EXPECT_FALSE(PrepareSettingsFolder(homeless));
}

TEST_F(ProgramFilesTest, OldSettingsBesideAnInstalledProgramAreTakenOverOnce) {
    TProgramFiles f = LocateProgramFilesFor(Bin());
    EXPECT_FALSE(TakeOverLegacySettings(f));  // nothing to take over
    EXPECT_FALSE(FileExists(f.settings));

    WriteFileBytes(f.legacySettings, std::string("old\0settings", 12));
    EXPECT_TRUE(TakeOverLegacySettings(f));
    EXPECT_EQ(ReadFileBytes(f.settings), std::string("old\0settings", 12));
    EXPECT_EQ(ReadFileBytes(f.legacySettings), std::string("old\0settings", 12));  // left as it was
    EXPECT_FALSE(FileExists(f.settings + ".part"));
    struct stat st {};
    ASSERT_EQ(stat((dir.Path() + "/home/cfg/zarvo-press-release").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Once the user has settings of their own, the old file is never read again.
    WriteFileBytes(f.settings, "changed since");
    EXPECT_FALSE(TakeOverLegacySettings(f));
    EXPECT_EQ(ReadFileBytes(f.settings), "changed since");

    // The build folder has nothing to take over.
    WriteFileBytes(Bin() + "/" + kBuildFolderMarker, "marker");
    EXPECT_FALSE(TakeOverLegacySettings(LocateProgramFilesFor(Bin())));
}

}  // namespace
