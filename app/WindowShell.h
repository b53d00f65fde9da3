// Shell helpers of the window layer: the Qt message pump behind
// ProcessOneMessage, help context numbers of controls and menu items, the F1
// key of the dialogs, and small pieces every form needs.
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <string_view>

class QAction;
class QMenuBar;
class QObject;
class QSize;
class QWidget;

namespace zarvo {

// Makes ProcessOneMessage dispatch what is pending in the Qt event loop.
void InstallQtMessagePump();

// The help topic of a control, form or menu item (0: none of its own).
void SetHelpContext(QObject* object, int context);
int HelpContext(const QObject* object);

// Gives item and, recursively, every item below it the help context; with a
// menu open, F1 shows the highlighted item's topic.
void SetMenuHelpContext(QAction* item, int context);
void SetMenuHelpContext(QMenuBar* menu, int context);

// F1 in form shows the topic of the focused control, else of the nearest of its
// parents that has one, else the help contents.
void InstallHelpKey(QWidget* form);

// Gives a resizable form its starting size: its layout's size, at least the
// designed client size. It may grow; it never shrinks below what its layout
// needs, so the designed arrangement always shows whole.
void StartAtDesignedSize(QWidget* form, const QSize& designed);
void CenterOnScreen(QWidget* form);
// For dialogs whose texts are set after construction: the first time the form
// is shown, StartAtDesignedSize and CenterOnScreen, unless PlaceWindow gave it
// a remembered place; each later time, at least what its layout needs now.
void FitOnShow(QWidget* form, const QSize& designed);

// Where a window was: a width of 0 means never placed.
struct TWindowPlace {
    std::int32_t left = 0, top = 0, width = 0, height = 0;
    bool maximized = false;
};
// Puts the form where place says, no smaller than its layout needs; a place
// off every screen keeps the size and centres the form. False (nothing done)
// when the place was never recorded.
bool PlaceWindow(QWidget* form, const TWindowPlace& place);
// The form's normal (not maximised) size and place, and whether it is maximised.
TWindowPlace WindowPlace(const QWidget* form);

// The hourglass for as long as the object lives.
class TWaitCursor {
public:
    TWaitCursor();
    ~TWaitCursor();
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;
};

inline QString QStr(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
// A zero-terminated slot of at most size bytes.
QString SlotQStr(const char* slot, std::size_t size);
inline std::string StdStr(const QString& s) {
    return s.toStdString();
}

}  // namespace zarvo
