// The preferences dialog: what it shows, what OK takes over and writes, Cancel,
// the conversion error's partial take-over and a group size below 1.
#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <algorithm>

#include "GuiTestSupport.h"
#include "app/WindowShell.h"
#include "settings/OptionsDialog.h"
#include "settings/PasswordStore.h"
#include "support/PrivateSecretService.h"
#include "ui_OptionsDialog.h"

namespace zarvo::test {
namespace {

// Drives the preferences dialog through the real main window. A test sets up w->Settings, hands
// Preferences() a function that edits the form and ends the dialog, and then compares w->Settings
// with what FromFile() reads back from disk. The two are checked apart because a refused or
// cancelled dialog can leave them different: a value may be in memory while no file exists yet.
// Tests that expect message boxes queue their answers in dialogs.answers before the dialog opens
// and look at dialogs.boxes afterwards.
class Options : public MainWindowTest {
protected:
    // The directory has to be on disk before Start(); the tests use the window through w and F()
    // from then on.
    void SetUp() override {
        WriteDirectory(1);
        Start();
    }
    // Opens the preferences from the main window and lets edit work on the
    // dialog; edit ends it.
    void Preferences(const std::function<void(TFOptions&, Ui::TFOptions&)>& edit) {
        // Stays false when no dialog came up or it was of another type. Without this flag the
        // expectations inside edit would be skipped and the test would still pass.
        bool seen = false;
        // Registered before the click below, because Preferences1Click() comes back only when the
        // dialog has ended. That is also why capturing locals by reference works here.
        WhenModal([&](QWidget* modal) {
            auto* dialog = qobject_cast<TFOptions*>(modal);
            // ASSERT leaves only this lambda, not the test; seen then stays false and the check
            // after the click reports it too.
            ASSERT_NE(dialog, nullptr);
            seen = true;
            edit(*dialog, *dialog->Form());
            // Catches an edit function that forgot to end the dialog, or an OK that was refused
            // when the test expected it to be accepted.
            if (dialog->isVisible()) ADD_FAILURE() << "the dialog is still open";
        });
        w->Preferences1Click();
        EXPECT_TRUE(seen);
    }
    // Reads the settings file into a fresh structure that starts from the defaults, so nothing
    // comes from w->Settings. A file that cannot be loaded fails the test through EXPECT but still
    // returns a value, since ASSERT cannot be used in a function that returns one.
    TSettings FromFile() {
        TSettings s{};
        SetDefaultSettings(&s);
        EXPECT_TRUE(LoadSettings(&s, SettingsPath()));
        return s;
    }
};

TEST_F(Options, ShowsTheDefaults) {
    // The defaults are set explicitly, so the expectations do not depend on what the start of the
    // window left in the settings.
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
        EXPECT_EQ(f.EdPort->text(), "25");
        EXPECT_EQ(f.CBSecurity->currentText(), "None");
        EXPECT_FALSE(f.CBAuth->isChecked());
        EXPECT_TRUE(f.EdUser->text().isEmpty());
        EXPECT_FALSE(f.EdUser->isEnabled());
        EXPECT_FALSE(f.BPassword->isEnabled());
        QStringList items;
        for (int i = 0; i < f.CBGroups->count(); ++i) items << f.CBGroups->itemText(i);
        EXPECT_EQ(items, QStringList({"1", "10", "20", "50", "100", "200", "500"}));

        // The check box governs whether the address can be edited, not whether it is kept: after
        // on, typing and off again, the field is disabled but still holds its text.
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
    // A port other than the default 25, so that a dialog that reset the field on OK would be
    // noticed.
    w->Settings.ServerPort = 2525;
    Preferences([](TFOptions&, Ui::TFOptions& f) {
        f.CBAbout->setChecked(false);
        // 300 characters go in and 255 are expected back, both in memory and from the file: a name
        // that is too long is cut to its slot, not refused.
        f.EdServer->setText(QString(300, QLatin1Char('s')));
        // The old number is cleared first, or the typed digits would be added to it. 25 is not
        // among the listed sizes, so this also shows that a free entry is accepted.
        f.CBGroups->setCurrentText("");
        QTest::keyClicks(f.CBGroups, "25");
        // Has to come before the typing below, because the address field is disabled while test
        // mode is off.
        f.CBTest->click();
        QTest::keyClicks(f.EdTestAdd, "me@example.net");
        f.CBMimeType->setChecked(false);
        f.BOk->click();
    });
    // A reference to the live settings, not a copy.
    TSettings& s = w->Settings;
    EXPECT_EQ(std::string(s.SmtpServer), std::string(255, 's'));
    EXPECT_EQ(s.ServerPort, 2525);  // the user's port, shown and kept
    EXPECT_EQ(s.GroupSize, 25);
    EXPECT_EQ(s.TestMode, 1);
    EXPECT_STREQ(s.TestAddress, "me@example.net");
    EXPECT_EQ(s.ShowAbout, 0);
    EXPECT_EQ(s.MailKind, mkPlain);
    // Read while the main window is still open, so the file must have been written by OK itself
    // and not by the save at the end.
    TSettings disk = FromFile();
    EXPECT_EQ(std::string(disk.SmtpServer), std::string(255, 's'));
    EXPECT_EQ(disk.GroupSize, 25);
    EXPECT_EQ(disk.MailKind, mkPlain);
    // The main window's notice follows the new settings as soon as the dialog is done: test mode
    // first, plain text on the next line.
    EXPECT_EQ(F()->LBInfo->text().toStdString(), TxtS(txTestModeNotice) + "\n" + TxtS(txPlainNotice));

    // Enter takes the default button, OK; HTML back on.
    Preferences([](TFOptions&, Ui::TFOptions& f) {
        f.CBMimeType->setChecked(true);
        // The key goes to an edit field, not to the button, so it is the dialog that has to pass
        // Return on to OK.
        QTest::keyClick(f.EdServer, Qt::Key_Return);
    });
    EXPECT_EQ(w->Settings.MailKind, mkHtml);
    EXPECT_EQ(FromFile().MailKind, mkHtml);
}

// The waits a user may want to change: the greeting's (with the handshake's),
// the retries of the deferred and the first wait before one. The other limits
// keep what the settings hold, and so does a field the user did not touch.
TEST_F(Options, TimeLimitAndRetries) {
    w->Settings.CommandLimitMs = 1500;
    // 2500 ms appears as 2 in a field of whole seconds. Converting that text back would give 2000,
    // so the 2500 expected after OK shows that an untouched field is not written back.
    w->Settings.RetryWaitMs = 2500;
    Preferences([](TFOptions&, Ui::TFOptions& f) {
        EXPECT_EQ(f.EdGreetingLimit->text(), "60");
        EXPECT_EQ(f.EdRetries->text(), "3");
        EXPECT_EQ(f.EdRetryWait->text(), "2");
        f.BOk->click();
    });
    EXPECT_EQ(w->Settings.GreetingLimitMs, 60000u);
    EXPECT_EQ(w->Settings.RetryWaitMs, 2500u);  // untouched, so not rounded
    EXPECT_EQ(w->Settings.CommandLimitMs, 1500u);
    Preferences([](TFOptions&, Ui::TFOptions& f) {
        // Seconds in the field become milliseconds in the settings: 20 gives 20000 and 120 gives
        // 120000. The one greeting field sets both the greeting and the handshake limit, and 0
        // retries is a valid choice.
        f.EdGreetingLimit->setText("20");
        f.EdRetries->setText("0");
        f.EdRetryWait->setText("120");
        f.BOk->click();
    });
    EXPECT_EQ(w->Settings.GreetingLimitMs, 20000u);
    EXPECT_EQ(w->Settings.HandshakeLimitMs, 20000u);
    EXPECT_EQ(w->Settings.Retries, 0);
    EXPECT_EQ(w->Settings.RetryWaitMs, 120000u);
    TSettings disk = FromFile();
    EXPECT_EQ(disk.GreetingLimitMs, 20000u);
    EXPECT_EQ(disk.Retries, 0);
    EXPECT_EQ(disk.CommandLimitMs, 1500u);
}

// The speed switches: the sessions at once (1 to 8) and one check box for
// pipelining and chunking, on only while both are. Untouched, each keeps what
// the settings hold; the file keeps what was set.
TEST_F(Options, ConnectionsAndPipelining) {
    // The first three numbers go into the settings, the last two are what the dialog must show. In
    // the second row chunking alone is on, so the shared box is unchecked, and OK must still leave
    // the pair as 0 and 1.
    struct Case { std::uint8_t connections, pipelining, chunking; int shown; bool checked; } cases[] = {
        {1, 1, 1, 1, true},
        {4, 0, 1, 4, false},
        {20, 1, 0, 8, false},  // from a file written elsewhere: shown within range, kept
    };
    for (const Case& c : cases) {
        // The cast makes the trace print a number; a std::uint8_t would be printed as a character.
        SCOPED_TRACE(int(c.connections));
        w->Settings.Connections = c.connections;
        w->Settings.Pipelining = c.pipelining;
        w->Settings.Chunking = c.chunking;
        Preferences([&](TFOptions&, Ui::TFOptions& f) {
            EXPECT_EQ(f.EdConnections->value(), c.shown);
            EXPECT_EQ(f.EdConnections->minimum(), 1);
            EXPECT_EQ(f.EdConnections->maximum(), 8);
            EXPECT_EQ(f.CBPipelining->isChecked(), c.checked);
            f.BOk->click();
        });
        // For the third case this means 20 is still stored although the box showed 8: the limited
        // value must not replace the setting unless the user changes it.
        EXPECT_EQ(w->Settings.Connections, c.connections);
        EXPECT_EQ(w->Settings.Pipelining, c.pipelining);
        EXPECT_EQ(w->Settings.Chunking, c.chunking);
    }
    // Goes on from the last case, 20 connections with pipelining 1 and chunking 0. The box
    // therefore starts unchecked, and one click turns both switches on.
    Preferences([](TFOptions&, Ui::TFOptions& f) {
        f.EdConnections->setValue(3);
        f.CBPipelining->click();
        f.BOk->click();
    });
    EXPECT_EQ(w->Settings.Connections, 3);
    EXPECT_EQ(w->Settings.Pipelining, 1);
    EXPECT_EQ(w->Settings.Chunking, 1);
    Preferences([](TFOptions&, Ui::TFOptions& f) {
        // 99 is brought down to the maximum of 8, which is then a real change and is stored. The
        // click now starts from a checked box and turns both switches off.
        f.EdConnections->setValue(99);  // the box keeps to its range
        f.CBPipelining->click();
        f.BOk->click();
    });
    TSettings disk = FromFile();
    EXPECT_EQ(disk.Connections, 8);
    EXPECT_EQ(disk.Pipelining, 0);
    EXPECT_EQ(disk.Chunking, 0);
}

TEST_F(Options, CancelChangesNothing) {
    CopyToSlot(w->Settings.SmtpServer, sizeof w->Settings.SmtpServer, "mail.example.net");
    // A copy taken before the dialog opens; w->Settings itself is what the dialog could change.
    TSettings before = w->Settings;
    Preferences([](TFOptions&, Ui::TFOptions& f) {
        f.EdServer->setText("other.example.net");
        f.CBGroups->setCurrentText("50");
        f.CBTest->click();
        f.BCancel->click();
    });
    // Compared through their files: every field, and no padding.
    ASSERT_TRUE(SaveSettings(&before, folder.File("before.cfg")));
    // Both copies are written under names of their own, so the check below that the real settings
    // file does not exist still means something.
    ASSERT_TRUE(SaveSettings(&w->Settings, folder.File("after.cfg")));
    EXPECT_EQ(ReadFileBytes(folder.File("before.cfg")), ReadFileBytes(folder.File("after.cfg")));
    EXPECT_FALSE(FileExists(SettingsPath()));
    Preferences([](TFOptions& d, Ui::TFOptions& f) {
        f.EdServer->setText("other.example.net");
        // Sent to the dialog itself: Escape has to end it like Cancel, with neither the settings
        // nor the file touched.
        QTest::keyClick(&d, Qt::Key_Escape);
    });
    EXPECT_STREQ(w->Settings.SmtpServer, "mail.example.net");
    EXPECT_FALSE(FileExists(SettingsPath()));
}

TEST_F(Options, GroupSizeThatIsNoIntegerStopsTheTakeOverAfterTheServer) {
    // Known values that differ from what is entered below, so each field shows whether the
    // take-over reached it.
    w->Settings.GroupSize = 10;
    w->Settings.ShowAbout = 1;
    dialogs.answers = {kIdOk};
    Preferences([](TFOptions&, Ui::TFOptions& f) {
        f.EdServer->setText("new.example.net");
        f.CBGroups->setCurrentText("ten");
        f.CBTest->click();
        f.CBAbout->setChecked(false);
        // This OK closes the dialog even though the conversion fails; Preferences() would report
        // it if it were still visible. A number below 1 is handled differently and keeps the
        // dialog open.
        f.BOk->click();
    });
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbStop);
    EXPECT_EQ(dialogs.boxes[0].caption, TxtS(txApplicationTitle));
    EXPECT_EQ(dialogs.boxes[0].text, "'ten' is not a valid integer value");
    // The server name is taken over before the group size is converted, so it is already new.
    // Group size, test mode and the about switch come at or after the failure and keep their old
    // values, and no file is written.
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

// An empty size is not read as 0 or as the default: it takes the path of the conversion error,
// with nothing between the quotes of the message.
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
    // One answer for each of the two sizes refused in the loop.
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
        // Checked while the dialog is still open: the refused sizes 0 and -5 have not reached the
        // settings.
        EXPECT_EQ(w->Settings.GroupSize, 1);
        // The same dialog can still be completed after the refusals. The blanks around the number
        // are ignored and 200 is stored.
        f.CBGroups->setCurrentText(" 200 ");
        f.BOk->click();
    });
    EXPECT_EQ(w->Settings.GroupSize, 200);
    EXPECT_EQ(FromFile().GroupSize, 200);
}

TEST_F(Options, SecureSendingAndThePasswordThatNeverReachesTheFile) {
    // The password goes to a secret service, so the test needs a running one; if it is not,
    // Problem() gives the reason and the test stops here.
    ASSERT_TRUE(PrivateSecretService::Shared().Running()) << PrivateSecretService::Shared().Problem();
    const QString password = "n0t-in-the-f1le";
    Preferences([&](TFOptions&, Ui::TFOptions& f) {
        // Brings the page with the connection fields to the front before keys are sent to its
        // controls.
        f.PageControl1->setCurrentWidget(f.TabSheet2);
        f.EdServer->setText("smtp.provider.example");
        // Each choice brings its usual port, until the user types another.
        QTest::keyClick(f.CBSecurity, Qt::Key_Down);
        EXPECT_EQ(f.CBSecurity->currentText(), "STARTTLS");
        EXPECT_EQ(f.EdPort->text(), "587");
        QTest::keyClick(f.CBSecurity, Qt::Key_Down);
        EXPECT_EQ(f.CBSecurity->currentText(), "TLS from the start");
        EXPECT_EQ(f.EdPort->text(), "465");
        // 2600 is not the usual port of any choice, so it counts as the user's own, and going back
        // up to STARTTLS must not replace it with 587.
        f.EdPort->setText("2600");
        QTest::keyClick(f.CBSecurity, Qt::Key_Up);
        EXPECT_EQ(f.EdPort->text(), "2600");
        f.EdPort->setText("587");

        f.CBAuth->click();
        EXPECT_TRUE(f.EdUser->isEnabled());
        EXPECT_TRUE(f.BPassword->isEnabled());
        QTest::keyClicks(f.EdUser, "ann@provider.example");
        // A second handler, for the prompt that opens on top of the preferences. It has to be in
        // place before BPassword is clicked, because that click waits for the prompt to end.
        WhenModal([&](QWidget* modal) {
            auto* ask = qobject_cast<QInputDialog*>(modal);
            ASSERT_NE(ask, nullptr);
            EXPECT_EQ(ask->textEchoMode(), QLineEdit::Password);
            QTest::keyClicks(ask->findChild<QLineEdit*>(), password);
            ask->accept();
        });
        f.BPassword->click();
        f.BOk->click();
    });
    TSettings& s = w->Settings;
    EXPECT_EQ(s.ServerPort, 587);
    EXPECT_EQ(s.Security, ssStartTls);
    EXPECT_EQ(s.UseAuth, 1);
    EXPECT_STREQ(s.SmtpUser, "ann@provider.example");
    TSettings disk = FromFile();
    EXPECT_EQ(disk.ServerPort, 587);
    EXPECT_EQ(disk.Security, ssStartTls);
    EXPECT_EQ(disk.UseAuth, 1);
    EXPECT_STREQ(disk.SmtpUser, "ann@provider.example");
    // The raw bytes are searched, not the loaded fields, so the password would be found wherever
    // in the file it stood as plain text. Finding the user name the same way shows that such a
    // search does find stored text.
    std::string bytes = ReadFileBytes(SettingsPath());
    EXPECT_EQ(bytes.find(password.toStdString()), std::string::npos);
    EXPECT_NE(bytes.find("ann@provider.example"), std::string::npos);
    std::string stored, error;
    // The key is made from the settings, so the lookup has to come after OK has taken them over.
    ASSERT_EQ(PasswordStore().Read(PasswordKey(s), &stored, &error), TPasswordStore::psFound) << error;
    EXPECT_EQ(stored, password.toStdString());

    // Shown again: the choices, never the password.
    Preferences([&](TFOptions& d, Ui::TFOptions& f) {
        EXPECT_EQ(f.EdPort->text(), "587");
        EXPECT_EQ(f.CBSecurity->currentText(), "STARTTLS");
        EXPECT_TRUE(f.CBAuth->isChecked());
        EXPECT_EQ(f.EdUser->text(), "ann@provider.example");
        // Goes through the edit fields of the whole dialog, not just one page, so the password
        // cannot turn up in an unexpected field.
        for (QLineEdit* edit : d.findChildren<QLineEdit*>()) EXPECT_NE(edit->text(), password);
        f.BCancel->click();
    });
}

TEST_F(Options, APortOutsideItsRangeKeepsTheDialogOpen) {
    dialogs.answers = {kIdOk, kIdOk};
    Preferences([&](TFOptions& d, Ui::TFOptions& f) {
        // Zero and an empty field are treated alike: a warning, and the dialog stays open. This
        // differs from the group size, where an empty field ends the dialog with the conversion
        // error.
        for (const char* bad : {"0", ""}) {
            f.EdPort->setText(bad);
            f.BOk->click();
            EXPECT_TRUE(d.isVisible()) << bad;
        }
        ASSERT_EQ(dialogs.boxes.size(), 2u);
        EXPECT_EQ(dialogs.boxes[0].style, kMbWarning);
        EXPECT_EQ(dialogs.boxes[0].text, TxtS(txPortOutOfRange));
        // The refusal leaves the page with the port field in front, so the user sees what has to
        // be corrected.
        EXPECT_EQ(f.PageControl1->currentWidget(), f.TabSheet2);
        // The field takes no more than a port can be.
        f.EdPort->clear();
        QTest::keyClicks(f.EdPort, "655369");
        EXPECT_EQ(f.EdPort->text(), "65536");
        // A valid port ends the same dialog that refused two others, and no further box is
        // expected.
        f.EdPort->setText("2525");
        f.BOk->click();
    });
    EXPECT_EQ(w->Settings.ServerPort, 2525);
    EXPECT_EQ(FromFile().ServerPort, 2525);
}

TEST_F(Options, MessageFieldsAreCheckedAndTakenOver) {
    SetDefaultSettings(&w->Settings);
    dialogs.answers = {kIdOk, kIdOk, kIdOk};
    Preferences([&](TFOptions& d, Ui::TFOptions& f) {
        EXPECT_TRUE(f.EdGreeting->text().isEmpty());
        EXPECT_TRUE(f.EdReplyTo->text().isEmpty());
        EXPECT_TRUE(f.CBUnsubscribe->isChecked());
        EXPECT_TRUE(f.EdUnsubscribe->isEnabled());
        // Ties each field to a text it must refuse and to the notice that names it. The first text
        // holds a line break followed by a further word, which must not pass as a greeting name.
        struct Bad { QLineEdit* field; const char* text; TextId notice; } bad[] = {
            {f.EdGreeting, "my pc\r\nRSET", txGreetingNameInvalid},
            {f.EdReplyTo, "not an address", txReplyToInvalid},
            {f.EdUnsubscribe, "stop@", txUnsubscribeInvalid},
        };
        for (std::size_t i = 0; i < std::size(bad); ++i) {
            bad[i].field->setText(bad[i].text);
            f.BOk->click();
            EXPECT_TRUE(d.isVisible()) << bad[i].text;
            // Exactly one more box for each OK. This works because the field tested before was
            // cleared again, so only the current one is wrong.
            ASSERT_EQ(dialogs.boxes.size(), i + 1);
            EXPECT_EQ(dialogs.boxes[i].text, Fmt(Txt(bad[i].notice), bad[i].text));
            EXPECT_EQ(f.PageControl1->currentWidget(), f.TabSheet3);
            EXPECT_EQ(d.focusWidget(), bad[i].field);  // set whether or not the window is active
            bad[i].field->clear();  // empty: the program's own choice, which is valid
        }
        // The blanks are trimmed: the settings are expected to hold the name without them.
        f.EdGreeting->setText(" mail.example.com ");
        f.EdReplyTo->setText("desk@example.com");
        f.EdUnsubscribe->setText("stop@example.com");
        // Switching the option off disables its address field, but the address is still stored, so
        // it is there when the option is turned on again.
        f.CBUnsubscribe->click();
        EXPECT_FALSE(f.EdUnsubscribe->isEnabled());
        f.BOk->click();
    });
    // Runs the same checks on a copy of the live settings and on those read from the file.
    for (const TSettings& s : {w->Settings, FromFile()}) {
        EXPECT_STREQ(s.GreetingName, "mail.example.com");
        EXPECT_STREQ(s.ReplyTo, "desk@example.com");
        EXPECT_STREQ(s.UnsubscribeAddress, "stop@example.com");
        EXPECT_EQ(s.Unsubscribe, 0);
    }
}

// Values of a later version in the reserved places: shown as the choice they
// ask for, and written back as they were unless the user picks another.
TEST_F(Options, ChoicesOfALaterVersionStayUntilTheUserChangesThem) {
    // Neither number is one the dialog offers: 7 is shown as STARTTLS and 2 as a checked box. An
    // OK without changes must write 7 and 2, not the values that normally stand for what is shown.
    w->Settings.Security = 7;
    w->Settings.UseAuth = 2;
    Preferences([&](TFOptions&, Ui::TFOptions& f) {
        EXPECT_EQ(f.CBSecurity->currentText(), "STARTTLS");
        EXPECT_TRUE(f.CBAuth->isChecked());
        f.BOk->click();
    });
    EXPECT_EQ(FromFile().Security, 7);
    EXPECT_EQ(FromFile().UseAuth, 2);
    Preferences([&](TFOptions&, Ui::TFOptions& f) {
        f.PageControl1->setCurrentWidget(f.TabSheet2);
        // Now both controls are really changed, so the ordinary values replace the unknown ones.
        f.CBSecurity->setCurrentIndex(f.CBSecurity->findText("None"));
        f.CBAuth->click();
        f.BOk->click();
    });
    EXPECT_EQ(FromFile().Security, ssNone);
    EXPECT_EQ(FromFile().UseAuth, 0);
}

}  // namespace
}  // namespace zarvo::test

namespace zarvo::test {
namespace {

// Tab on each page goes through every control it can reach once, top to
// bottom and left to right within a row, and then on to OK and Cancel; every
// field says what it is, by its label or a name of its own.
TEST_F(Options, TabFollowsEachPageAndEveryFieldIsNamed) {
    Preferences([](TFOptions& d, Ui::TFOptions& f) {
        f.CBTest->setChecked(true);  // the test address can be reached
        f.CBAuth->setChecked(true);
        for (int page = 0; page < f.PageControl1->count(); ++page) {
            QWidget* sheet = f.PageControl1->widget(page);
            f.PageControl1->setCurrentIndex(page);
            // Lets the page switch and its layout take effect before visibility and positions are
            // read.
            QApplication::processEvents();
            const std::string name = f.PageControl1->tabText(page).toStdString();
            std::vector<QWidget*> reachable;
            // Collects what Tab should reach: visible, enabled controls that accept Tab focus. The
            // inner editors of spin boxes and combo boxes are left out, because the outer control
            // stands for them and would otherwise count twice.
            for (QWidget* w : sheet->findChildren<QWidget*>())
                if (w->isVisibleTo(sheet) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() &&
                    !qobject_cast<QLabel*>(w) && w->parentWidget() && !w->parentWidget()->inherits("QAbstractSpinBox") &&
                    !w->parentWidget()->inherits("QComboBox"))
                    reachable.push_back(w);
            ASSERT_FALSE(reachable.empty()) << name;
            // From the tab bar (and its scroll buttons, when the tabs do not fit) into the page.
            MakeActive(&d);
            f.PageControl1->tabBar()->setFocus();
            // At most four steps, so a tab bar that never passes the focus on cannot keep the test
            // looping.
            for (int i = 0; i < 4 && !sheet->isAncestorOf(QApplication::focusWidget()); ++i)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            std::vector<QWidget*> seen;
            // The limit of 60 ends the walk if the focus circles within the page and never leaves
            // it. Each control is recorded before Tab is pressed, so the one reached outside the
            // page is compared with OK but not added to seen.
            for (int i = 0; i < 60; ++i) {
                seen.push_back(QApplication::focusWidget());
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                QWidget* at = QApplication::focusWidget();
                if (!at || !sheet->isAncestorOf(at)) {
                    EXPECT_EQ(at, f.BOk) << name << ": after the page";
                    break;
                }
            }
            // Together with the count of one for each control below, this makes seen the same set
            // as reachable: nothing missed, visited twice or extra.
            EXPECT_EQ(seen.size(), reachable.size()) << name;
            for (QWidget* w : reachable)
                EXPECT_EQ(std::count(seen.begin(), seen.end(), w), 1) << name << ": " << w->objectName().toStdString();
            for (std::size_t i = 1; i < seen.size(); ++i) {
                // Both rectangles are mapped to the page, since controls in different group boxes
                // have different parents and their own coordinates could not be compared.
                const QRect a(seen[i - 1]->mapTo(sheet, QPoint()), seen[i - 1]->size());
                const QRect b(seen[i]->mapTo(sheet, QPoint()), seen[i]->size());
                // Two controls share a row when the middle of the second lies between the top and
                // bottom of the first; it must then be further right. Otherwise it must start
                // below, with 2 pixels of overlap allowed. With the first from y 10 to 29, a
                // second centred at 20 is in the same row, while one 20 high starting at 27 is in
                // the next.
                const bool sameRow = b.center().y() < a.bottom() && b.center().y() > a.top();
                EXPECT_TRUE(sameRow ? b.left() > a.left() : b.top() >= a.bottom() - 2)
                    << name << ": " << seen[i - 1]->objectName().toStdString() << " then "
                    << seen[i]->objectName().toStdString();
            }
            for (QWidget* w : seen) {
                // A button needs no label of its own here. Other controls need an accessible name
                // or a label whose buddy they are; the labels are searched only when the first two
                // checks fail.
                const bool button = qobject_cast<QAbstractButton*>(w) != nullptr;
                EXPECT_TRUE(button || !w->accessibleName().isEmpty() ||
                            [&] {
                                for (QLabel* l : d.findChildren<QLabel*>())
                                    if (l->buddy() == w) return true;
                                return false;
                            }())
                    << name << ": " << w->objectName().toStdString() << " has no label";
            }
        }
        // A choice says what it is for, not only what is chosen (a screen
        // reader names a combo box by its value otherwise).
        for (QComboBox* box : d.findChildren<QComboBox*>())
            EXPECT_FALSE(box->accessibleName().isEmpty()) << box->objectName().toStdString();
        // Ends the dialog without taking anything over; left open, it would be reported by
        // Preferences().
        d.reject();
    });
}

}  // namespace
}  // namespace zarvo::test
