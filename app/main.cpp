// The program's entry: the application object and its one main window.
#include <QApplication>
#include <QCoreApplication>
#include <exception>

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
    });
}

int main(int argc, char** argv) {
    zarvo::InstallAllocationGuard();
    if (zarvo::WantsCommandLine(argc, argv)) return CommandLine(argc, argv);
    TApplication app(argc, argv);
    zarvo::RestoreBuiltinTexts();
    QApplication::setApplicationName(QString::fromUtf8(zarvo::Txt(zarvo::txApplicationTitle)));
    QApplication::setWindowIcon(zarvo::ToolbarIcon(zarvo::TToolbarIcon::Send));
    try {
        zarvo::TFMain window;
        window.show();
        return app.exec();
    } catch (const std::exception& e) {
        TApplication::ShowException(e);
    }
    return 0;
}
