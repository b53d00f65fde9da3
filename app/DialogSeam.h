// Every message box, file dialog and "open with the desktop" request of the
// program goes through one replaceable seam, so that tests can answer them by
// script and see what was asked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/Shell.h"
#include "base/TextFormat.h"

class QWidget;

namespace zarvo {

// What a project file dialog asks for.
struct TFileDialogRequest {
    bool save = false;
    std::string title;
    std::string defaultExt;  // without the dot, added when the user types none
    std::string filter;      // "Name (*.ext);;All files (*)", the first entry selected
    std::string fileName;    // preset
    std::string folder;      // where the dialog starts when fileName is empty ("": its own choice)
};

class TDialogSeam {
public:
    virtual ~TDialogSeam() = default;
    // A modal box of one of the kMb... styles; the answer as kIdOk, kIdCancel,
    // kIdYes or kIdNo. owner null: a box without owner window.
    virtual int MessageBox(QWidget* owner, const std::string& caption, const std::string& text, int style) = 0;
    // The chosen path, or empty when the dialog was cancelled.
    virtual std::string FileDialog(QWidget* owner, const TFileDialogRequest& request) = 0;
    // An open dialog that picks any number of existing files; none when cancelled.
    virtual std::vector<std::string> FilesDialog(QWidget* owner, const TFileDialogRequest& request) = 0;
    // Asks the desktop to open a file with its usual program; true when it did.
    virtual bool OpenDocument(const std::string& path) = 0;
};

// The seam in force: the real Qt boxes and dialogs unless a test replaced them.
TDialogSeam& Dialogs();
// Installs seam (null: the real one again) and gives back the one it replaced.
TDialogSeam* SetDialogSeam(TDialogSeam* seam);

// The boxes hold at most 3999 bytes of text, cut on a character boundary.
constexpr std::size_t kMessageBoxText = 4000;

// A box owned by the active window of the program (owned) or by none.
int ShowMessageBox(int style, std::string_view caption, std::string_view text, bool owned = true);

// A formatted box owned by the program's active window.
template <class... A>
int MessageBoxFmt(int style, std::string_view caption, std::string_view format, const A&... args) {
    return ShowMessageBox(style, caption, Fmt(format, args...), true);
}

// A formatted information box (OK) without owner window.
template <class... A>
int InfoBoxFmt(std::string_view caption, std::string_view format, const A&... args) {
    return ShowMessageBox(kMbInformation, caption, Fmt(format, args...), false);
}

}  // namespace zarvo
