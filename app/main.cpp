// The program's entry: the application object and its one main window.
#include <QApplication>
#include <exception>

#include "base/BuiltinTexts.h"
#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "base/Shell.h"
#include "app/ToolbarIcons.h"

namespace {

// An exception that escapes an event handler is shown by the application's
// standard error box; the program goes on.
class TApplication final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            ShowException(e);
        }
        return false;
    }

    static void ShowException(const std::exception& e) {
        zarvo::MessageBoxFmt(zarvo::kMbStop, zarvo::Txt(zarvo::txApplicationTitle), "%s", e.what());
    }
};

}  // namespace

int main(int argc, char** argv) {
    zarvo::InstallAllocationGuard();
    TApplication app(argc, argv);
    zarvo::RestoreBuiltinTexts();
    QApplication::setApplicationName(QString::fromUtf8(zarvo::Txt(zarvo::txApplicationTitle)));
    QApplication::setWindowIcon(zarvo::ProgramIcon());
    // Lets the desktop match the windows with the menu entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("zarvo-press-release"));
    try {
        zarvo::TFMain window;
        window.show();
        return app.exec();
    } catch (const std::exception& e) {
        TApplication::ShowException(e);
    }
    return 0;
}
