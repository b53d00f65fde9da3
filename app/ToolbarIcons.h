// The pictures of the toolbar's speed buttons, drawn here so that they look the
// same on every desktop; each has a greyed picture for the disabled state.
#pragma once

#include <QIcon>

namespace zarvo {

enum class TToolbarIcon { New, Open, Save, Send, Options };

QIcon ToolbarIcon(TToolbarIcon which);

// The desktop theme's picture for the command (freedesktop icon names), with
// the drawn one above where the theme has none.
QIcon ThemeIcon(TToolbarIcon which);
// The freedesktop name ThemeIcon looks up.
const char* ThemeIconName(TToolbarIcon which);

// The program's own icon: the installed theme's, else the one built in.
QIcon ProgramIcon();
inline constexpr char kProgramIconName[] = "zarvo-press-release";

}  // namespace zarvo
