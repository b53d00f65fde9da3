// Shared pieces of the window tests: the application object, a scripted seam
// that answers every message box and file dialog and records what was asked, a
// helper that acts on the next modal dialog, and a program folder with its own
// media directory, settings and help file.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QListView>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/BuiltinTexts.h"
#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "media/MediaDirectory.h"
#include "net/SmtpClient.h"
#include "support/NetTestSupport.h"
#include "settings/Settings.h"
#include "support/TestSupport.h"
#include "ui_MainWindow.h"

namespace zarvo::test {

// The one application object of a test program. It goes before main returns:
// Qt's own global objects are gone by the time static objects are destroyed.
class GuiEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { App(); }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }
    static QApplication& App() {
        static int argc = 1;
        static char name[] = "zarvo-gui-test";
        static char* argv[] = {name, nullptr};
        if (!app_) app_ = new QApplication(argc, argv);
        return *app_;
    }

private:
    static inline QApplication* app_ = nullptr;
};

inline const bool kGuiEnvironmentAdded = (::testing::AddGlobalTestEnvironment(new GuiEnvironment), true);

inline QApplication& GuiApp() {
    return GuiEnvironment::App();
}

struct TAskedBox {
    std::string caption;
    std::string text;
    int style = 0;
    std::string over;  // the class of the modal window it was asked over, if any
};

// Answers boxes and file dialogs from queues; a box or dialog that nobody
// expected fails the test and is answered as by Esc.
class ScriptedDialogs final : public TDialogSeam {
public:
    ScriptedDialogs() : previous_(SetDialogSeam(this)) {}
    ~ScriptedDialogs() override {
        SetDialogSeam(previous_);
        EXPECT_TRUE(answers.empty()) << answers.size() << " box answer(s) not used";
        EXPECT_TRUE(files.empty()) << files.size() << " file dialog answer(s) not used";
    }

    int MessageBox(QWidget*, const std::string& caption, const std::string& text, int style) override {
        QWidget* modal = QApplication::activeModalWidget();
        boxes.push_back({caption, text, style, modal ? modal->metaObject()->className() : ""});
        if (onBox) onBox(boxes.back());
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected box (style " << style << "): " << text;
            return style == kMbQuestionYesNoCancel ? kIdCancel
                   : style == kMbQuestionYesNo || style == kMbInformationYesNo ? kIdNo
                                                                                 : kIdOk;
        }
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }

    std::string FileDialog(QWidget*, const TFileDialogRequest& request) override {
        fileRequests.push_back(request);
        if (files.empty()) {
            ADD_FAILURE() << "unexpected file dialog: " << request.title;
            return {};
        }
        std::string path = files.front();
        files.pop_front();
        return path;
    }

    // Takes one answer of files; a line break in it parts several paths.
    std::vector<std::string> FilesDialog(QWidget* owner, const TFileDialogRequest& request) override {
        std::vector<std::string> paths;
        const std::string answer = FileDialog(owner, request);
        for (std::size_t at = 0; !answer.empty() && at <= answer.size();) {
            const std::size_t end = std::min(answer.find('\n', at), answer.size());
            paths.push_back(answer.substr(at, end - at));
            at = end + 1;
        }
        return paths;
    }

    bool OpenDocument(const std::string& path) override {
        opened.push_back(path);
        return openDocumentResult;
    }

    std::deque<int> answers;
    std::function<void(const TAskedBox&)> onBox;  // runs as each box is asked
    std::deque<std::string> files;  // "" cancels the dialog
    bool openDocumentResult = false;
    std::vector<TAskedBox> boxes;
    std::vector<TFileDialogRequest> fileRequests;
    std::vector<std::string> opened;

private:
    TDialogSeam* previous_;
};

// Runs action once a modal dialog of class T is the active one and shown (a
// dialog that opens over another modal one, say). The action must close it.
template <class T>
void WhenModalOf(std::function<void(T*)> action) {
    auto* timer = new QTimer;
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, clock, action] {
        T* modal = qobject_cast<T*>(QApplication::activeModalWidget());
        if (modal && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            action(modal);
        } else if (clock->elapsed() > 10000) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no modal dialog appeared";
        }
    });
    timer->start();
}

// Runs action on the next modal dialog, once it is shown. The action must
// close the dialog.
inline void WhenModal(std::function<void(QWidget*)> action) {
    WhenModalOf<QWidget>(std::move(action));
}

// Runs the events posted so far (the window's zero timers among them) and
// fails if one of them opens a modal dialog, closing it so that the test can
// go on. A marker posted last runs after them, inside the dialog's own loop
// if one opened.
inline void ExpectNoModal() {
    bool ran = false;
    QTimer::singleShot(0, [&ran] {
        ran = true;
        if (QWidget* modal = QApplication::activeModalWidget()) {
            ADD_FAILURE() << "unexpected dialog " << modal->windowTitle().toStdString();
            modal->close();
        }
    });
    while (!ran) QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Waits (up to 10 s) until cond holds.
inline bool WaitFor(const std::function<bool()>& cond) {
    QElapsedTimer clock;
    clock.start();
    while (!cond()) {
        if (clock.elapsed() > 10000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qSleep(5);
    }
    return true;
}

// The offscreen platform may hand the activation back to another window a
// moment after one opened: wait until window really has it.
inline void MakeActive(QWidget* window) {
    EXPECT_TRUE(WaitFor([&] {
        if (QApplication::activeWindow() != window) window->activateWindow();
        return QApplication::activeWindow() == window;
    }));
}

// The media lists as the user meets them: a row is a line shown.
inline int Rows(const QListView* list) {
    return list->model()->rowCount();
}
inline QModelIndex RowAt(const QListView* list, int row) {
    return list->model()->index(row, 0);
}
inline QString LineAt(const QListView* list, int row) {
    return RowAt(list, row).data().toString();
}
// The directory index of a row's contact.
inline int ContactOf(const QListView* list, int row) {
    return RowAt(list, row).data(Qt::UserRole).toInt();
}
inline QString TipAt(const QListView* list, int row) {
    return RowAt(list, row).data(Qt::ToolTipRole).toString();
}
// Highlights one more line, as a Ctrl+click does.
inline void Pick(QListView* list, int row) {
    list->selectionModel()->select(RowAt(list, row), QItemSelectionModel::Select);
}
// The directory indices of the lines shown, top to bottom.
inline std::vector<int> ShownContacts(const QListView* list) {
    std::vector<int> out;
    for (int row = 0; row < Rows(list); ++row) out.push_back(ContactOf(list, row));
    return out;
}

inline std::string TxtS(TextId id) {
    return Txt(id);
}

// A temporary program folder and the main window that lives in it.
class MainWindowTest : public ::testing::Test {
public:
    // Sends go to the test server on loopback at port, greeting with the
    // tests' host name; the settings name the server and skip the About box.
    void SendThrough(std::uint16_t port) {
        SmtpSetHostNameSource(zarvo::test::TestHostName);
        SmtpPort = port;
        WriteSettings([](TSettings& s) {
            std::strcpy(s.SmtpServer, "127.0.0.1");
            s.ShowAbout = 0;
        });
    }

protected:
    MainWindowTest() {
        GuiApp();
        // A dialog that nobody answers would hang the test: close it, and fail.
        watchdog_.setInterval(1000);
        QObject::connect(&watchdog_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && modal == lastModal_ && ++modalSeconds_ >= 15) {
                ADD_FAILURE() << "dialog left open: " << modal->windowTitle().toStdString();
                modal->close();
            }
            if (modal != lastModal_) modalSeconds_ = 0;
            lastModal_ = modal;
        });
        watchdog_.start();
    }

    ~MainWindowTest() override { CloseWindow(); }

    // Writes the sample ZVR.DAT with n contacts (Id 101.., category i % 5,
    // "Contact i"), which the window copies at its next start.
    void WriteDirectory(int n) {
        TMediaDirectory dir;
        for (int i = 0; i < n; ++i) {
            TMediaContact* c = NewMediaContact();
            c->Category = static_cast<std::uint8_t>(i % 5);
            CopyToSlot(c->Name, sizeof c->Name, "Contact " + std::to_string(i));
            CopyToSlot(c->Detail1, sizeof c->Detail1, "Desk " + std::to_string(i));
            CopyToSlot(c->Detail2, sizeof c->Detail2, "Editor " + std::to_string(i));
            CopyToSlot(c->EMail, sizeof c->EMail, "c" + std::to_string(i) + "@example.net");
            c->Id = 101 + i;
            dir.Add(c);
        }
        ASSERT_TRUE(WriteDirectoryFile(dir, folder.File(Txt(txDirectoryFileName))));
        ForgetUserDirectory();
    }

    // Drops the window's own copy of the directory, so that the next start
    // copies the sample again.
    void ForgetUserDirectory() {
        std::filesystem::remove(UserDirectoryPath());
        std::filesystem::remove(UserDirectoryPath() + ".ids");
    }

    // The user's own copy of the directory that the window reads and writes.
    std::string UserDirectoryPath() const { return dataFolder.File("zarvo-press-release/ZVR.DAT"); }

    void WriteSettings(const std::function<void(TSettings&)>& change) {
        TSettings s{};
        SetDefaultSettings(&s);
        change(s);
        ASSERT_TRUE(SaveSettings(&s, SettingsPath()));
    }

    void CopyHelpFile() {
        WriteFileBytes(folder.File(Txt(txHelpFileName)), ReadFileBytes(ZARVO_SOURCE_DIR "/app/help/ZVR.HTM"));
    }

    std::string SettingsPath() const { return folder.File(Txt(txSettingsFileName)); }

    // Creates the window (FormCreate runs). The About box of the first
    // activation is switched off unless the test wants it from the settings.
    TFMain& Start(bool aboutFromSettings = false) {
        w = std::make_unique<TFMain>(nullptr, folder.Path());
        if (!aboutFromSettings) w->Settings.ShowAbout = 0;
        return *w;
    }

    // Shows the window and lets its first activation run.
    void ShowAndActivate() {
        w->show();
        MakeActive(w.get());
        QApplication::processEvents();
    }

    // Ends the window without the save question.
    void CloseWindow() {
        if (!w) return;
        w->ProjectModified = false;
        w->ClearModified();
        w.reset();
    }

    Ui::TFMain* F() const { return w->Form(); }

    // The title as the desktop shows it, with the unsaved mark in place of "[*]".
    std::string ShownTitle() const {
        w->winId();
        return w->windowHandle()->title().toStdString();
    }

    TempDir folder;
    // The user's data folder, where the window keeps its copy of the directory.
    TempDir dataFolder;
    ScopedEnv dataHome{"XDG_DATA_HOME", dataFolder.Path()};
    ScriptedDialogs dialogs;
    std::unique_ptr<TFMain> w;

private:
    QTimer watchdog_;
    QWidget* lastModal_ = nullptr;
    int modalSeconds_ = 0;
};

}  // namespace zarvo::test
