// The main window through the real accessibility bus (run by with-atspi.sh:
// Xvfb, a session bus, the AT-SPI bus and registry): a screen reader's walk of
// the window, and a release sent with the keyboard alone. The checks run in
// atspi_check.py, a pyatspi client, while this program's window answers it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QTimer>
#include <cstring>
#include <memory>

#include "app/MainWindow.h"
#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "media/ContactImportDialog.h"
#include "media/MediaDirectory.h"
#include "settings/OptionsDialog.h"
#include "ui_OptionsDialog.h"
#include "net/SmtpClient.h"
#include "settings/Settings.h"
#include "support/FakeSmtpServer.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"
#include "ui_MainWindow.h"

namespace zarvo::test {
namespace {

QApplication& App() {
    static int argc = 1;
    static char name[] = "zarvo-accessibility-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

class Accessible : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        TMediaDirectory dir;
        for (int i = 0; i < 3; ++i) {
            TMediaContact* c = NewMediaContact();
            CopyToSlot(c->Name, sizeof c->Name, "Contact " + std::to_string(i));
            CopyToSlot(c->Detail1, sizeof c->Detail1, "Desk " + std::to_string(i));
            CopyToSlot(c->EMail, sizeof c->EMail, "c" + std::to_string(i) + "@example.net");
            c->Id = 101 + i;
            dir.Add(c);
        }
        ASSERT_TRUE(WriteDirectoryFile(dir, folder.File(Txt(txDirectoryFileName))));
        TSettings s{};
        SetDefaultSettings(&s);
        std::strcpy(s.SmtpServer, "127.0.0.1");
        s.ShowAbout = 0;
        ASSERT_TRUE(SaveSettings(&s, folder.File(Txt(txSettingsFileName))));
        SmtpSetHostNameSource(TestHostName);
        SmtpPort = server.Port();
        w = std::make_unique<TFMain>(nullptr, folder.Path());
        w->resize(1000, 700);
        w->show();
        w->activateWindow();
    }
    void TearDown() override {
        if (w) {
            w->ProjectModified = false;
            w->ClearModified();
        }
        w.reset();
        SmtpSetHostNameSource(nullptr);
    }

    // Runs the checker while the window answers it; its exit code.
    int Check(const char* mode, const QStringList& more = {}) {
        QProcess checker;
        checker.setProcessChannelMode(QProcess::ForwardedChannels);
        checker.start("/usr/bin/python3", QStringList{ZARVO_SOURCE_DIR "/tests/a11y/atspi_check.py", mode} + more);
        EXPECT_TRUE(checker.waitForStarted());
        // A checker that gives up leaves no box open: the window's own wait
        // for an answer would never end.
        QObject::connect(&checker, &QProcess::finished, [] {
            for (int i = 0; i < 10 && QApplication::activeModalWidget(); ++i) QApplication::activeModalWidget()->hide();
        });
        while (checker.state() != QProcess::NotRunning)
            QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        return checker.exitStatus() == QProcess::NormalExit ? checker.exitCode() : -1;
    }

    TempDir folder;
    TempDir dataFolder;
    ScopedEnv dataHome{"XDG_DATA_HOME", dataFolder.Path()};
    FakeSmtpServer server;
    std::unique_ptr<TFMain> w;
};

TEST_F(Accessible, EveryControlHasARoleAndANameAndTheListSpeaksWhatItShows) {
    EXPECT_EQ(Check("walk"), 0);
}

TEST_F(Accessible, AReleaseIsSentWithTheKeyboardAlone) {
    Ui::TFMain* f = w->Form();
    f->EdName->setText("Ann Sender");
    f->EdEmail->setText("ann@example.com");
    f->EdTitle->setText("Big news");
    f->EdSubject->setText("Our news");
    f->EdDecrip->setPlainText("First paragraph.");
    w->ProjectFileName = folder.File("spring.zpr");
    ASSERT_TRUE(w->SaveProject());
    ASSERT_EQ(Check("send"), 0);
    EXPECT_EQ(w->Directory->Items(1)->State, rsSent);
    EXPECT_EQ(w->Directory->Items(0)->State, rsUnselected);
    int rcpt = 0;
    for (const std::string& c : server.Commands()) rcpt += c == "RCPT TO:<c1@example.net>\r\n";
    EXPECT_EQ(rcpt, 1);
}

// The Preferences: every field named, and Tab round each of its pages with
// no trap (the checker closes it with Esc).
TEST_F(Accessible, ThePreferencesAreNamedAndTabGoesRoundEachPage) {
    const int pages = TFOptions(nullptr).Form()->PageControl1->count();
    QTimer::singleShot(0, w.get(), [this] { w->Preferences1Click(); });
    EXPECT_EQ(Check("dialog", {"Preferences", QString::number(pages)}), 0);
}

// The import dialog over a CSV file: the column table, what each column
// holds, the contacts as they will be and the preview, all named and reached
// by Tab in turn.
TEST_F(Accessible, TheImportDialogIsNamedAndTabGoesRoundIt) {
    QTimer::singleShot(0, w.get(), [this] {
        TFImport d(w.get(), "Full Name;Company;E-Mail\r\nAnna Berg;Daily Star;anna@example.org\r\n", cfCsv,
                   *w->Directory, 0);
        d.exec();
    });
    EXPECT_EQ(Check("dialog", {"Import Contacts"}), 0);
}

}  // namespace
}  // namespace zarvo::test
