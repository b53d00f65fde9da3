// The program's own files: build folder or installation.
#include "base/ProgramFiles.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/UserFolders.h"

namespace zarvo {

namespace {

// Works out where the settings, media directory and help files lie, and carries an old settings
// file over to the user's folder. A marker file beside the executable selects the build layout;
// without it, paths come from the installation prefix and the user's folders. The resulting
// TProgramFiles is then handed to PrepareSettingsFolder and TakeOverLegacySettings, which rely on
// its installed flag and on an empty settings path meaning that nothing can be kept.
bool IsFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Join(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

TProgramFiles LocateProgramFilesFor(const std::string& exeFolder) {
    TProgramFiles f;
    if (IsFile(Join(exeFolder, kBuildFolderMarker))) {
        f.settings = Join(exeFolder, Txt(txSettingsFileName));
        f.directory = Join(exeFolder, Txt(txDirectoryFileName));
        f.help = Join(exeFolder, Txt(txHelpFileName));
        return f;
    }
    f.installed = true;
    // For an executable in /usr/bin, FolderOf gives /usr, so the shipped files are looked for in
    // /usr/share/zarvo-press-release.
    const std::string shipped = Join(FolderOf(exeFolder), kInstalledDataFolder);
    const std::string config = UserConfigFolder();
    const std::string data = UserDataFolder();
    if (!config.empty()) f.settings = Join(config, Txt(txSettingsFileName));
    // The user's own media directory, when there is one, before the sample.
    const std::string own = data.empty() ? std::string() : Join(data, Txt(txDirectoryFileName));
    f.directory = !own.empty() && IsFile(own) ? own : Join(shipped, Txt(txDirectoryFileName));
    f.help = Join(shipped, Txt(txHelpFileName));
    f.legacySettings = Join(exeFolder, Txt(txSettingsFileName));
    return f;
}

TProgramFiles LocateProgramFiles(const std::string& programFolder) {
    // ModuleFilePath puts a file name behind the executable's folder and FolderOf cuts it off
    // again, which leaves the folder without a trailing slash. With one, the step up to the prefix
    // would stay in the same folder.
    if (programFolder.empty()) return LocateProgramFilesFor(FolderOf(ModuleFilePath(Txt(txSettingsFileName))));
    TProgramFiles f;
    f.settings = Join(programFolder, Txt(txSettingsFileName));
    f.directory = Join(programFolder, Txt(txDirectoryFileName));
    f.help = Join(programFolder, Txt(txHelpFileName));
    return f;
}

bool PrepareSettingsFolder(const TProgramFiles& files) {
    if (files.settings.empty()) return false;
    return !files.installed || MakeFolders(FolderOf(files.settings));
}

bool TakeOverLegacySettings(const TProgramFiles& files) {
    // An existing settings file is never overwritten, so after one successful copy later calls
    // stop here.
    if (!files.installed || files.settings.empty() || IsFile(files.settings) || !IsFile(files.legacySettings))
        return false;
    std::ifstream in(files.legacySettings, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has failed without reaching its end; stopping here keeps an
    // empty settings file from being written in its place.
    if (!in.good() && !in.eof()) return false;
    if (!PrepareSettingsFolder(files)) return false;
    // Written aside and renamed, so that a failed copy leaves no half file to read.
    const std::string part = files.settings + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushing brings a write error to light before the test below.
        out.flush();
        if (!out) {
            std::remove(part.c_str());
            return false;
        }
    }
    if (std::rename(part.c_str(), files.settings.c_str()) != 0) {
        std::remove(part.c_str());
        return false;
    }
    return true;
}

}  // namespace zarvo
