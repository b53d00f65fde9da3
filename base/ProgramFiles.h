// Where the program's own files are: beside the executable when it runs from
// its build folder (the build leaves a marker file there), else under the
// installation prefix for what ships with it and in the user's XDG folders for
// what it writes.
#pragma once

#include <string>

namespace zarvo {

// The file the build puts beside the executable; an installation has none.
inline constexpr char kBuildFolderMarker[] = "zarvo-build-folder";
// The shipped files' folder under the prefix, the folder above the executable's.
inline constexpr char kInstalledDataFolder[] = "share/zarvo-press-release";

struct TProgramFiles {
    bool installed = false;
    std::string settings;        // the settings file (empty: none can be kept)
    std::string directory;       // the media directory
    std::string help;            // the help file
    std::string legacySettings;  // installed: a settings file beside the executable
};

// programFolder not empty: every file in that folder, as in the build folder.
// Empty: the folder of the executable decides.
TProgramFiles LocateProgramFiles(const std::string& programFolder);
// Locates the files for an executable in exeFolder (what the empty
// programFolder above does with the running program's folder).
TProgramFiles LocateProgramFilesFor(const std::string& exeFolder);

// Installed, with no settings file of the user's yet: copies the one that an
// older version kept beside the executable, once. True when it copied.
bool TakeOverLegacySettings(const TProgramFiles& files);

// Makes the settings file's folder when it is missing; true when it exists.
bool PrepareSettingsFolder(const TProgramFiles& files);

}  // namespace zarvo
