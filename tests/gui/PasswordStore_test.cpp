// The login's password: the desktop's real secret store (a Secret Service of
// the test's own on a private session bus), the password dialog with its echo
// off, and a store that fails.
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>

#include "GuiTestSupport.h"
#include "settings/PasswordStore.h"
#include "support/PrivateSecretService.h"

namespace zarvo::test {
namespace {

// A store without a secret service behind it.
class FailingStore final : public TPasswordStore {
public:
    // Leaves the password output untouched and sets only the error. psFailed is not psMissing: the
    // store could not be asked, which says nothing about whether an entry exists.
    TRead Read(const std::string&, std::string*, std::string* error) override {
        ++reads;
        *error = "no secret service here";
        return psFailed;
    }
    bool Write(const std::string&, const std::string&, std::string* error) override {
        // Counted so that a test can tell whether a second attempt to store was made.
        ++writes;
        *error = "no secret service here";
        return false;
    }
    int reads = 0, writes = 0;
};

// The tests share one secret service, so each takes its own name as the user, which gives it a key
// of its own. The passwords kept in memory are cleared before and after each test, since they too
// would outlive it.
class Password : public ::testing::Test {
protected:
    void SetUp() override {
        GuiApp();
        ASSERT_TRUE(PrivateSecretService::Shared().Running()) << PrivateSecretService::Shared().Problem();
        // A password left from an earlier run in this process could be handed out without the
        // dialog a test waits for.
        ForgetRunPasswords();
        SetDefaultSettings(&settings);
        // Each test its own login, so that nothing stored by another one counts.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        CopyToSlot(settings.SmtpUser, sizeof settings.SmtpUser, name + "@example.com");
        CopyToSlot(settings.SmtpServer, sizeof settings.SmtpServer, "smtp.example.com");
    }
    void TearDown() override { ForgetRunPasswords(); }

    // Answers the password dialog with text (empty: Cancel), after checking
    // that it hides what is typed.
    void AnswerPasswordDialog(const QString& text) {
        // The text is captured by value because the lambda runs after this function has returned.
        WhenModal([this, text](QWidget* modal) {
            auto* dialog = qobject_cast<QInputDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            // Counted after the type check, so only password dialogs are included.
            ++asked;
            EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(Txt(txPasswordCaption)));
            EXPECT_EQ(dialog->labelText().toStdString(),
                      Fmt(Txt(txPasswordPrompt), settings.SmtpUser, settings.SmtpServer));
            auto* edit = dialog->findChild<QLineEdit*>();
            ASSERT_NE(edit, nullptr);
            EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
            // Empty text means Cancel, so this helper cannot confirm an empty password.
            if (text.isEmpty()) {
                dialog->reject();
                return;
            }
            QTest::keyClicks(edit, text);
            dialog->accept();
        });
    }

    TSettings settings;
    ScriptedDialogs dialogs;
    int asked = 0;
};

TEST_F(Password, TheDesktopStoreKeepsItAndGivesItBack) {
    const std::string key = PasswordKey(settings);
    // The user name already contains an @, and the server is added after a second one.
    EXPECT_EQ(key, std::string(settings.SmtpUser) + "@smtp.example.com");
    std::string got, error;
    // The test's own login makes psMissing certain here, and it must not be reported as a failure.
    EXPECT_EQ(PasswordStore().Read(key, &got, &error), TPasswordStore::psMissing) << error;
    // The two escaped bytes are one letter in UTF-8. The store has to return them unchanged, not
    // converted to another encoding.
    ASSERT_TRUE(PasswordStore().Write(key, "first p\xC3\xA4ss", &error)) << error;
    ASSERT_EQ(PasswordStore().Read(key, &got, &error), TPasswordStore::psFound) << error;
    EXPECT_EQ(got, "first p\xC3\xA4ss");
    // Writing under the same key replaces the entry, so the next read finds only the second
    // password.
    ASSERT_TRUE(PasswordStore().Write(key, "second", &error)) << error;
    ASSERT_EQ(PasswordStore().Read(key, &got, &error), TPasswordStore::psFound) << error;
    EXPECT_EQ(got, "second");
}

TEST_F(Password, AskedForOnceThenTakenFromTheStore) {
    // Prepared first, because ObtainPassword does not return until the dialog is answered.
    AnswerPasswordDialog("typed s3cret");
    std::string password;
    ASSERT_TRUE(ObtainPassword(settings, &password));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(password, "typed s3cret");
    std::string stored, error;
    // Asks the store directly, so a password merely remembered in memory would not satisfy it.
    ASSERT_EQ(PasswordStore().Read(PasswordKey(settings), &stored, &error), TPasswordStore::psFound) << error;
    EXPECT_EQ(stored, "typed s3cret");

    // The next session finds it there, without a dialog.
    bool askedAgain = false;
    // An unexpected dialog would block ObtainPassword for good. The timer also fires inside the
    // dialog's own event loop, where it notes the dialog and closes it, so the test fails instead
    // of hanging.
    QTimer guard;
    guard.setInterval(5);
    QObject::connect(&guard, &QTimer::timeout, [&askedAgain] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            askedAgain = true;
            modal->close();
        }
    });
    guard.start();
    // Cleared so that the value from the first call cannot pass for the second one's result.
    password.clear();
    ASSERT_TRUE(ObtainPassword(settings, &password));
    guard.stop();
    EXPECT_FALSE(askedAgain);
    EXPECT_EQ(password, "typed s3cret");
}

TEST_F(Password, CancelGivesNoneAndStoresNothing) {
    AnswerPasswordDialog("");
    std::string password;
    EXPECT_FALSE(ObtainPassword(settings, &password));
    EXPECT_EQ(asked, 1);
    std::string stored, error;
    EXPECT_EQ(PasswordStore().Read(PasswordKey(settings), &stored, &error), TPasswordStore::psMissing);
}

TEST_F(Password, AStoreThatFailsKeepsItForThisRunOnly) {
    FailingStore failing;
    // Takes the place of the desktop store for this test. The box answer in the next line is for
    // the warning that the password could not be stored.
    SetPasswordStore(&failing);
    dialogs.answers = {kIdOk};
    AnswerPasswordDialog("kept in memory");
    std::string password;
    // Succeeds although nothing was stored: the login can go on with what the user typed.
    EXPECT_TRUE(ObtainPassword(settings, &password));
    EXPECT_EQ(password, "kept in memory");
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbWarning);
    // The store's own error text is carried into the warning.
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txPasswordNotStored), "no secret service here"));
    // Not asked again while the program runs.
    password.clear();
    // No second dialog is prepared. The password comes from memory, so asked stays 1 and writes
    // stays 1, with no new attempt to store it.
    EXPECT_TRUE(ObtainPassword(settings, &password));
    EXPECT_EQ(password, "kept in memory");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(failing.writes, 1);
    // The failing store is a local object, so it is withdrawn before it goes out of scope.
    SetPasswordStore(nullptr);
}

}  // namespace
}  // namespace zarvo::test
