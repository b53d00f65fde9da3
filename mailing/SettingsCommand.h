// Settings from the command line: --set KEY=VALUE and --show-settings, so
// that a computer without a display can be set up.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zarvo {

// Writes each KEY=VALUE into the settings file (settingsFile, or the
// program's own when empty), all or none: the first invalid one is reported
// with the Preferences dialog's message and nothing is written. A missing
// file is made; a file that is there but no settings file is left alone.
// Then, when show is set, lists every key with its value (never a secret).
// The exit code of the command line.
int SettingsCommand(const std::string& settingsFile, const std::vector<std::string>& assignments, bool show,
                    std::FILE* out, std::FILE* err);

}  // namespace zarvo
