// The preferences dialog: what it shows, what OK takes over and writes, Cancel,
// the conversion error's partial take-over and a group size below 1.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "GuiTestSupport.h"
#include "app/WindowShell.h"
#include "settings/OptionsDialog.h"
#include "ui_OptionsDialog.h"

namespace zarvo::test {
namespace {

class Options : public MainWindowTest {
protected:
    void SetUp() override {
        WriteDirectory(1);
        Start();
    }
    // Opens the preferences from the main window and lets edit work on the
    // dialog; edit ends it.
    void Preferences(const std::function<void(TFOptions&, Ui::TFOptions&)>& edit) {
        bool seen = false;
        WhenModal([&](QWidget* modal) {
            auto* dialog = qobject_cast<TFOptions*>(modal);
            ASSERT_NE(dialog, nullptr);
            seen = true;
            edit(*dialog, *dialog->Form());
            if (dialog->isVisible()) ADD_FAILURE() << "the dialog is still open";
        });
        w->Preferences1Click();
        EXPECT_TRUE(seen);
    }
    TSettings FromFile() {
        TSettings s{};
        SetDefaultSettings(&s);
        EXPECT_TRUE(LoadSettings(&s, SettingsPath()));
        return s;
    }
};

TEST_F(Options, ShowsTheDefaults) {
    SetDefaultSettings(&w->Settings);
    Preferences([](TFOptions& d, Ui::TFOptions& f) {
        EXPECT_EQ(d.windowTitle(), "Preferences");
        EXPECT_EQ(HelpContext(&d), 1300);
        EXPECT_TRUE(f.CBAbout->isChecked());
        EXPECT_TRUE(f.EdServer->text().isEmpty());
        EXPECT_EQ(f.CBGroups->currentText(), "1");
        EXPECT_FALSE(f.CBTest->isChecked());
        EXPECT_TRUE(f.EdTestAdd->text().isEmpty());
        EXPECT_FALSE(f.EdTestAdd->isEnabled());
        EXPECT_TRUE(f.CBMimeType->isChecked());
        QStringList items;
        for (int i = 0; i < f.CBGroups->count(); ++i) items << f.CBGroups->itemText(i);
        EXPECT_EQ(items, QStringList({"1", "10", "20", "50", "100", "200", "500"}));

        f.CBTest->click();
        EXPECT_TRUE(f.EdTestAdd->isEnabled());
        QTest::keyClicks(f.EdTestAdd, "me@example.net");
        f.CBTest->click();
        EXPECT_FALSE(f.EdTestAdd->isEnabled());
        EXPECT_EQ(f.EdTestAdd->text(), "me@example.net");
        f.BCancel->click();
    });
}

TEST_F(Options, OkTakesEverythingOverAndWritesTheFileAtOnce) {
    w->Settings.ServerPort = 2525;
    Preferences([](TFOptions&, Ui::TFOptions& f) {
        f.CBAbout->setChecked(false);
        f.EdServer->setText(QString(300, QLatin1Char('s')));
        f.CBGroups->setCurrentText("");
        QTest::keyClicks(f.CBGroups, "25");
        f.CBTest->click();
        QTest::keyClicks(f.EdTestAdd, "me@example.net");
        f.CBMimeType->setChecked(false);
        f.BOk->click();
    });
    TSettings& s = w->Settings;
    EXPECT_EQ(std::string(s.SmtpServer), std::string(255, 's'));
    EXPECT_EQ(s.ServerPort, 25);
    EXPECT_EQ(s.GroupSize, 25);
    EXPECT_EQ(s.TestMode, 1);
    EXPECT_STREQ(s.TestAddress, "me@example.net");
    EXPECT_EQ(s.ShowAbout, 0);
    EXPECT_EQ(s.MailKind, mkPlain);
    TSettings disk = FromFile();
    EXPECT_EQ(std::string(disk.SmtpServer), std::string(255, 's'));
    EXPECT_EQ(disk.GroupSize, 25);
    EXPECT_EQ(disk.MailKind, mkPlain);
    EXPECT_EQ(F()->LBInfo->text().toStdString(), TxtS(txTestModeNotice) + "\n" + TxtS(txPlainNotice));

    // Enter takes the default button, OK; HTML back on.
    Preferences([](TFOptions&, Ui::TFOptions& f) {
        f.CBMimeType->setChecked(true);
        QTest::keyClick(f.EdServer, Qt::Key_Return);
    });
    EXPECT_EQ(w->Settings.MailKind, mkHtml);
    EXPECT_EQ(FromFile().MailKind, mkHtml);
}

TEST_F(Options, CancelChangesNothing) {
    CopyToSlot(w->Settings.SmtpServer, sizeof w->Settings.SmtpServer, "mail.example.net");
    TSettings before = w->Settings;
    Preferences([](TFOptions&, Ui::TFOptions& f) {
        f.EdServer->setText("other.example.net");
        f.CBGroups->setCurrentText("50");
        f.CBTest->click();
        f.BCancel->click();
    });
    // Compared through their files: every field, and no padding.
    ASSERT_TRUE(SaveSettings(&before, folder.File("before.cfg")));
    ASSERT_TRUE(SaveSettings(&w->Settings, folder.File("after.cfg")));
    EXPECT_EQ(ReadFileBytes(folder.File("before.cfg")), ReadFileBytes(folder.File("after.cfg")));
    EXPECT_FALSE(FileExists(SettingsPath()));
    Preferences([](TFOptions& d, Ui::TFOptions& f) {
        f.EdServer->setText("other.example.net");
        QTest::keyClick(&d, Qt::Key_Escape);
    });
    EXPECT_STREQ(w->Settings.SmtpServer, "mail.example.net");
    EXPECT_FALSE(FileExists(SettingsPath()));
}

TEST_F(Options, GroupSizeThatIsNoIntegerStopsTheTakeOverAfterTheServer) {
    w->Settings.GroupSize = 10;
    w->Settings.ShowAbout = 1;
    dialogs.answers = {kIdOk};
    Preferences([](TFOptions&, Ui::TFOptions& f) {
        f.EdServer->setText("new.example.net");
        f.CBGroups->setCurrentText("ten");
        f.CBTest->click();
        f.CBAbout->setChecked(false);
        f.BOk->click();
    });
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbStop);
    EXPECT_EQ(dialogs.boxes[0].caption, TxtS(txApplicationTitle));
    EXPECT_EQ(dialogs.boxes[0].text, "'ten' is not a valid integer value");
    EXPECT_STREQ(w->Settings.SmtpServer, "new.example.net");
    EXPECT_EQ(w->Settings.GroupSize, 10);
    EXPECT_EQ(w->Settings.TestMode, 0);
    EXPECT_EQ(w->Settings.ShowAbout, 1);
    EXPECT_FALSE(FileExists(SettingsPath()));
    // The server name reaches the file at the next save, at the latest at the end.
    CloseWindow();
    TSettings disk = FromFile();
    EXPECT_STREQ(disk.SmtpServer, "new.example.net");
    EXPECT_EQ(disk.GroupSize, 10);
}

TEST_F(Options, EmptyGroupSizeIsNoIntegerEither) {
    dialogs.answers = {kIdOk};
    Preferences([](TFOptions&, Ui::TFOptions& f) {
        f.CBGroups->setCurrentText("");
        f.BOk->click();
    });
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, "'' is not a valid integer value");
}

TEST_F(Options, GroupSizeBelowOneKeepsTheDialogOpen) {
    dialogs.answers = {kIdOk, kIdOk};
    Preferences([&](TFOptions& d, Ui::TFOptions& f) {
        for (const char* small : {"0", "-5"}) {
            f.CBGroups->setCurrentText(small);
            f.BOk->click();
            EXPECT_TRUE(d.isVisible()) << small;
        }
        ASSERT_EQ(dialogs.boxes.size(), 2u);
        EXPECT_EQ(dialogs.boxes[0].style, kMbWarning);
        EXPECT_EQ(dialogs.boxes[0].text, TxtS(txGroupSizeTooSmall));
        EXPECT_EQ(w->Settings.GroupSize, 1);
        f.CBGroups->setCurrentText(" 200 ");
        f.BOk->click();
    });
    EXPECT_EQ(w->Settings.GroupSize, 200);
    EXPECT_EQ(FromFile().GroupSize, 200);
}

}  // namespace
}  // namespace zarvo::test
