// The user's XDG folders for the program.
#include "base/UserFolders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace zarvo {

namespace {

// The variable's folder, or $HOME joined with the fallback; a relative value
// is ignored, as the base directory rules ask.
std::string BaseFolder(const char* variable, const char* homeFallback) {
    const char* value = std::getenv(variable);
    std::string base;
    if (value && value[0] == '/') {
        base = value;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return {};
        base = std::string(home) + "/" + homeFallback;
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/" + kUserFolderName;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string UserConfigFolder() {
    return BaseFolder("XDG_CONFIG_HOME", ".config");
}

std::string UserDataFolder() {
    return BaseFolder("XDG_DATA_HOME", ".local/share");
}

std::string UserStateFolder() {
    return BaseFolder("XDG_STATE_HOME", ".local/state");
}

bool MakeFolders(const std::string& path) {
    if (path.empty()) return false;
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    return IsFolder(path);
}

}  // namespace zarvo
