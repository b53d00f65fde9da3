// The pictures of the toolbar's speed buttons, drawn here so that they look the
// same on every desktop; each has a greyed picture for the disabled state.
#pragma once

#include <QIcon>

namespace zarvo {

enum class TToolbarIcon { New, Open, Save, Send, Options };

QIcon ToolbarIcon(TToolbarIcon which);

}  // namespace zarvo
