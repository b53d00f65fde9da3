// The user's own folders for the program, after the XDG base directory rules:
// settings under $XDG_CONFIG_HOME, data (the user's media directory) under
// $XDG_DATA_HOME, each in a folder named for the program.
#pragma once

#include <string>

namespace zarvo {

// The folder name the program uses inside the XDG folders.
inline constexpr char kUserFolderName[] = "zarvo-press-release";

// $XDG_CONFIG_HOME/zarvo-press-release, or ~/.config/zarvo-press-release when
// the variable is unset, empty or not an absolute path (as the rules ask).
// Empty when neither it nor $HOME gives an absolute path.
std::string UserConfigFolder();
// $XDG_DATA_HOME/zarvo-press-release, or ~/.local/share/zarvo-press-release.
std::string UserDataFolder();
// $XDG_STATE_HOME/zarvo-press-release, or ~/.local/state/zarvo-press-release:
// what the program keeps between runs that is neither settings nor data.
std::string UserStateFolder();

// Makes the folder and any missing parents (new ones readable by the user
// alone); true when it exists as a folder afterwards.
bool MakeFolders(const std::string& path);

}  // namespace zarvo
