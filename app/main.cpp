// The program's entry: the application object and its one main window.
#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

#include "base/BuiltinTexts.h"
#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "base/Shell.h"
#include "app/ToolbarIcons.h"
#include "mailing/CommandLine.h"
#include "settings/PasswordStore.h"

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

// The end of the desktop session (or a kill from the shell) closes the window
// as its close box would, so that the settings are written; a changed project
// still asks. The handler only writes to a pipe, which the event loop reads;
// a signal that comes during start-up waits there.
int gSignalPipe[2] = {-1, -1};

void OnEndSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(gSignalPipe[1], &byte, 1);
}

void InstallEndSignals() {
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
}

// Closes the boxes in front first, one at a time, then the window.
void EndSession(QWidget* window) {
    if (QWidget* modal = QApplication::activeModalWidget()) {
        modal->close();
        QTimer::singleShot(0, window, [window] { EndSession(window); });
        return;
    }
    window->close();
}

void CloseOnEndSignals(QWidget* window) {
    if (gSignalPipe[0] < 0) return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char byte;
        while (read(gSignalPipe[0], &byte, 1) > 0) {
        }
        EndSession(window);
    });
}

}  // namespace

// The send from the command line needs no display: only the secret store's
// event handling, which a core application gives.
int CommandLine(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    zarvo::RestoreBuiltinTexts();
    return zarvo::CommandLineMain(argc, argv, [](const zarvo::TSettings& settings, std::string* password) {
        std::string error;
        return zarvo::PasswordStore().Read(zarvo::PasswordKey(settings), password, &error) ==
                   zarvo::TPasswordStore::psFound &&
               !password->empty();
    }, zarvo::StoreAccess());
}

int main(int argc, char** argv) {
    zarvo::InstallAllocationGuard();
    if (zarvo::WantsCommandLine(argc, argv)) return CommandLine(argc, argv);
    InstallEndSignals();
    TApplication app(argc, argv);
    zarvo::RestoreBuiltinTexts();
    QApplication::setApplicationName(QString::fromUtf8(zarvo::Txt(zarvo::txApplicationTitle)));
    QApplication::setWindowIcon(zarvo::ProgramIcon());
    // Lets the desktop match the windows with the menu entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.example.zarvo.PressRelease"));
    try {
        zarvo::TFMain window;
        CloseOnEndSignals(&window);
        window.show();
        return app.exec();
    } catch (const std::exception& e) {
        TApplication::ShowException(e);
    }
    return 0;
}
