// --set and --show-settings over the table of settings keys.
#include "mailing/SettingsCommand.h"

#include <sys/stat.h>

#include "base/BuiltinTexts.h"
#include "base/ProgramFiles.h"
#include "base/TextFormat.h"
#include "mailing/CommandLine.h"
#include "settings/SettingKeys.h"
#include "settings/Settings.h"

namespace zarvo {

int SettingsCommand(const std::string& settingsFile, const std::vector<std::string>& assignments, bool show,
                    std::FILE* out, std::FILE* err) {
    auto complain = [&](const std::string& text) { std::fputs(Fmt(Txt(txCliError), text).c_str(), err); };
    TProgramFiles files;
    std::string path = settingsFile;
    // Only the program's own location fills files, which the save below needs to prepare its
    // folder; a path given by the caller leaves it empty.
    if (path.empty()) {
        files = LocateProgramFiles("");
        path = files.settings;
    }
    TSettings settings;
    // With no file yet, these defaults are what the assignments change and what show lists.
    SetDefaultSettings(&settings);
    struct stat st {};
    const bool exists = !path.empty() && stat(path.c_str(), &st) == 0;
    if (exists && !LoadSettings(&settings, path)) {
        // Never replace a file of another kind with settings.
        complain(Fmt(Txt(assignments.empty() ? txCliSettingsUnreadable : txSettingsNotASettingsFile), path));
        return kExitNotSent;
    }
    // A missing file that the caller named is an error only when there is nothing to write. With
    // assignments it is about to be made, and the program's own file may be missing, since the
    // defaults then apply.
    if (!exists && !settingsFile.empty() && assignments.empty()) {
        complain(Fmt(Txt(txCliSettingsUnreadable), path));
        return kExitNotSent;
    }
    // The assignments change only the copy in memory, so a return from this loop leaves the file
    // as it was, even when earlier ones were valid.
    for (const std::string& a : assignments) {
        std::string key, value, error;
        if (!SplitSetting(a, &key, &value)) {
            complain(Fmt(Txt(txSettingNotKEqualsValue), a));
            return kExitUsage;
        }
        if (!SetSettingKey(&settings, key, value, &error)) {
            complain(error);
            return kExitUsage;
        }
    }
    if (!assignments.empty()) {
        // The order matters: the program's own folder is prepared before the save, while a path
        // given by the caller must already have its folder.
        if (path.empty() || (settingsFile.empty() && !PrepareSettingsFolder(files)) || !SaveSettings(&settings, path)) {
            complain(Fmt(Txt(txSettingsNotWritten), path));
            return kExitNotSent;
        }
        std::fprintf(out, "%s\n", Fmt(Txt(txSettingsWritten), path).c_str());
    }
    // Lists the copy in memory, so the values just assigned are included.
    if (show) std::fputs(ShowSettings(settings).c_str(), out);
    return kExitAllReached;
}

}  // namespace zarvo
