// The provider choice and "Test connection" in the Preferences: a preset fills
// the login fields, which stay editable, and OK keeps what it holds beyond
// them; the test opens a real TLS session with a login and sends nothing.
#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "GuiTestSupport.h"
#include "settings/OptionsDialog.h"
#include "settings/PasswordStore.h"
#include "support/SecureSmtpServer.h"
#include "ui_OptionsDialog.h"

namespace zarvo::test {
namespace {

// Both tests work on the Preferences dialog while it is modal: a callback set up beforehand fills
// its fields and closes it, and the test then compares the window's settings with what was
// entered. OK has to carry the fields into the settings and their file, and Cancel has to leave
// both alone.
class ProviderPresets : public MainWindowTest {
protected:
    void SetUp() override {
        WriteDirectory(1);
        Start();
    }
    // The edit callback runs while Preferences1Click is still waiting on the dialog, so it must be
    // set up first and must end by clicking OK or Cancel.
    void Preferences(const std::function<void(TFOptions&, Ui::TFOptions&)>& edit) {
        // Without this flag a dialog that never opened would pass, as none of the expectations in
        // edit would have run.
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
    static void Choose(Ui::TFOptions& f, const char* name) {
        // findText gives -1 for a name not in the list. The assertion then leaves only Choose, and
        // the caller's edit goes on with the old choice.
        const int i = f.CBPreset->findText(name);
        ASSERT_GE(i, 0) << name;
        f.CBPreset->setCurrentIndex(i);
        // Qt emits activated only when a user picks an entry, not from setCurrentIndex, so the
        // signal is sent by hand.
        emit f.CBPreset->activated(i);
    }
};

TEST_F(ProviderPresets, AChoiceFillsTheFieldsWhichStayTheUsers) {
    // Set before the dialog opens, to show that choosing a mailbox provider keeps the user name
    // already there.
    std::strcpy(w->Settings.SmtpUser, "ann@example.org");
    Preferences([&](TFOptions&, Ui::TFOptions& f) {
        EXPECT_EQ(f.CBPreset->currentText(), "Other server");  // nothing chosen yet
        Choose(f, "Google Workspace");
        EXPECT_EQ(f.EdServer->text(), "smtp.gmail.com");
        EXPECT_EQ(f.EdPort->text(), "587");
        EXPECT_EQ(f.CBSecurity->currentIndex(), ssStartTls);
        EXPECT_TRUE(f.CBAuth->isChecked());
        EXPECT_EQ(f.CBAuthMethod->currentIndex(), amOAuth);
        EXPECT_FALSE(f.BPassword->isEnabled());  // no password with a sign-in
        EXPECT_EQ(f.EdUser->text(), "ann@example.org");
        EXPECT_FALSE(f.LPresetNote->text().isEmpty());
        // A sending service with its fixed user name, then back to the mailbox.
        Choose(f, "SendGrid");
        EXPECT_EQ(f.EdUser->text(), "apikey");
        EXPECT_EQ(f.CBAuthMethod->currentIndex(), amPassword);
        EXPECT_TRUE(f.BPassword->isEnabled());
        Choose(f, "Microsoft 365");
        EXPECT_EQ(f.EdServer->text(), "smtp.office365.com");
        // SendGrid put "apikey" in this field, so the mailbox name is typed in again.
        f.EdUser->setText("ann@example.org");
        f.EdPort->setText("25");  // the user's word is the last
        f.BOk->click();
    });
    const TSettings& s = w->Settings;
    EXPECT_STREQ(s.SmtpServer, "smtp.office365.com");
    EXPECT_EQ(s.ServerPort, 25);
    EXPECT_EQ(s.UseAuth, 1);
    EXPECT_EQ(s.AuthMethod, amOAuth);
    EXPECT_EQ(s.OAuthProvider, opMicrosoft);
    // The preset is still remembered although the port was changed from its own to 25.
    EXPECT_STREQ(s.Preset, "microsoft365");
    EXPECT_STREQ(s.SmtpUser, "ann@example.org");
    // Loaded into a fresh structure, so a match can only come from the file and not from the
    // window's memory.
    TSettings disk;
    SetDefaultSettings(&disk);
    ASSERT_TRUE(LoadSettings(&disk, SettingsPath()));
    EXPECT_STREQ(disk.Preset, "microsoft365");
    EXPECT_EQ(disk.AuthMethod, amOAuth);
    // Shown again as chosen; Cancel after another choice changes nothing.
    Preferences([&](TFOptions&, Ui::TFOptions& f) {
        EXPECT_EQ(f.CBPreset->currentText(), "Microsoft 365");
        EXPECT_EQ(f.CBAuthMethod->currentIndex(), amOAuth);
        Choose(f, "Yahoo");
        f.BCancel->click();
    });
    EXPECT_STREQ(w->Settings.SmtpServer, "smtp.office365.com");
    EXPECT_STREQ(w->Settings.Preset, "microsoft365");
}

TEST_F(ProviderPresets, TestConnectionLogsInAndSendsNothing) {
    SecureServerOptions o;
    o.user = "ann@example.com";
    o.password = "tested, never sent";
    SecureSmtpServer server(o);
    ASSERT_NE(server.Port(), 0);
    // One answer for each of the two result boxes that the connection tests show.
    dialogs.answers = {kIdOk, kIdOk};
    Preferences([&](TFOptions& d, Ui::TFOptions& f) {
        f.EdServer->setText("localhost");
        f.EdPort->setText(QString::number(server.Port()));
        f.CBSecurity->setCurrentIndex(ssStartTls);
        f.CBAuth->click();
        f.EdUser->setText("ann@example.com");
        // Set up before the click on BPassword, which opens the input dialog and waits for it.
        WhenModal([&](QWidget* modal) {
            auto* ask = qobject_cast<QInputDialog*>(modal);
            ASSERT_NE(ask, nullptr);
            ask->setTextValue("tested, never sent");
            ask->accept();
        });
        f.BPassword->click();
        f.BTestConnection->click();
        ASSERT_EQ(dialogs.boxes.size(), 1u);
        EXPECT_EQ(dialogs.boxes[0].style, kMbInformation);
        const std::string& said = dialogs.boxes[0].text;
        for (const char* what : {"answered on port", "encrypted (TLS)", "AUTH ", "PLAIN", "LOGIN", "accepted",
                                 "No mail was sent"})
            EXPECT_NE(said.find(what), std::string::npos) << what << "\n" << said;
        // The password itself contains "never sent", while the report says "No mail was sent", so
        // finding the phrase would mean the password was shown.
        EXPECT_EQ(said.find("never sent"), std::string::npos) << said;
        EXPECT_TRUE(d.isVisible());
        // A wrong login: the server's refusal, and still nothing taken over.
        f.EdUser->setText("bob@example.com");
        // The password entered before is still held and only the user name differs, so the refusal
        // comes from the name.
        f.BTestConnection->click();
        ASSERT_EQ(dialogs.boxes.size(), 2u);
        EXPECT_EQ(dialogs.boxes[1].style, kMbWarning);
        EXPECT_NE(dialogs.boxes[1].text.find("did not accept the login"), std::string::npos) << dialogs.boxes[1].text;
        f.BCancel->click();
    });
    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(server.MessageCount(), 0);
    const std::vector<std::string> logins = server.Logins();
    // One login for each click on the test button, in order: the accepted one, then the refused
    // one.
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_NE(logins[0].find("ok"), std::string::npos) << logins[0];
    EXPECT_NE(logins[1].find("refused"), std::string::npos) << logins[1];
    EXPECT_EQ(w->Settings.UseAuth, 0);  // Cancel: nothing taken over
}

}  // namespace
}  // namespace zarvo::test
