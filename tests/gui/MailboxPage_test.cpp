// The Preferences' Mailbox page in the real dialog: the IMAP account that
// Check Returns reads and the Sent copy goes to, shown from the settings,
// taken over at OK, filled by a provider's preset, reached by keyboard.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>

#include <map>

#include "GuiTestSupport.h"
#include "net/ImapClient.h"
#include "settings/OptionsDialog.h"
#include "settings/SettingKeys.h"
#include "ui_OptionsDialog.h"

namespace zarvo::test {
namespace {

using MailboxPage = MainWindowTest;

TSettings Stored(const std::string& path) {
    TSettings s{};
    SetDefaultSettings(&s);
    EXPECT_TRUE(LoadSettings(&s, path));
    return s;
}

TEST_F(MailboxPage, ShowsTheMailboxAndTakesItOverAtOk) {
    WriteDirectory(1);
    WriteSettings([](TSettings& s) {
        s.ShowAbout = 0;
        std::strcpy(s.ImapServer, "imap.press.test");
        s.ImapPort = 0;
        s.ImapSecurity = isTls;
        s.SentCopy = 1;
    });
    Start();
    WhenModalOf<TFOptions>([](TFOptions* d) {
        Ui::TFOptions& f = *d->Form();
        EXPECT_EQ(f.EdImapServer->text(), "imap.press.test");
        EXPECT_EQ(f.EdImapPort->text(), "");  // the usual port
        EXPECT_EQ(f.CBImapSecurity->currentIndex(), 0);
        EXPECT_TRUE(f.CBSentCopy->isChecked());
        EXPECT_TRUE(f.CBCheckOnStart->isChecked());  // on unless turned off
        EXPECT_EQ(f.EdMoveTo->text(), "");            // nothing moved unless asked
        f.EdImapServer->setText(" mail.press.test ");
        f.EdImapPort->setText("70000");
        f.CBImapSecurity->setCurrentIndex(1);
        f.EdImapUser->setText("dana");
        f.CBSentCopy->setChecked(false);
        f.CBCheckOnStart->setChecked(false);
        f.EdMoveTo->setText(QString::fromUtf8("Erledigt/Rückläufer"));
        f.PageControl1->setCurrentWidget(f.TabSheet1);
        // A port out of range keeps the dialog open on the page, at the field.
        f.BOk->click();
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(f.PageControl1->currentWidget(), f.TabSheetMailbox);
        EXPECT_EQ(d->focusWidget(), f.EdImapPort);
        f.EdImapPort->setText("1143");
        // The inbox itself cannot take the handled messages.
        const QString folder = f.EdMoveTo->text();
        f.EdMoveTo->setText("inbox");
        f.BOk->click();
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(d->focusWidget(), f.EdMoveTo);
        f.EdMoveTo->setText(folder);
        f.BOk->click();
    });
    dialogs.answers = {kIdOk, kIdOk};
    w->Preferences1Click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    std::string said;
    EXPECT_FALSE(CheckSettingValue("imap.port", "70000", &said));
    EXPECT_EQ(dialogs.boxes[0].text, said);  // the words of --set
    EXPECT_FALSE(CheckSettingValue("imap.move-to", "inbox", &said));
    EXPECT_EQ(dialogs.boxes[1].text, said);
    const TSettings s = Stored(SettingsPath());
    EXPECT_STREQ(s.ImapServer, "mail.press.test");
    EXPECT_EQ(s.ImapPort, 1143);
    EXPECT_EQ(s.ImapSecurity, isStartTls);
    EXPECT_STREQ(s.ImapUser, "dana");
    EXPECT_EQ(s.SentCopy, 0);
    EXPECT_EQ(s.CheckOnStart, 0);
    EXPECT_STREQ(s.MoveTo, "Erledigt/Rückläufer");
}

// A provider's preset brings its mailbox along; one without leaves the page.
TEST_F(MailboxPage, APresetFillsTheMailbox) {
    WriteDirectory(1);
    WriteSettings([](TSettings& s) {
        s.ShowAbout = 0;
        std::strcpy(s.ImapServer, "imap.own.test");
        s.SentCopy = 1;
    });
    Start();
    WhenModalOf<TFOptions>([](TFOptions* d) {
        Ui::TFOptions& f = *d->Form();
        const int gmail = f.CBPreset->findData(QStringLiteral("gmail"));
        ASSERT_GE(gmail, 0);
        f.CBPreset->setCurrentIndex(gmail);
        d->CBPresetChange(gmail);
        EXPECT_EQ(f.EdImapServer->text(), "imap.gmail.com");
        EXPECT_EQ(f.EdImapPort->text(), "993");
        EXPECT_FALSE(f.CBSentCopy->isChecked());  // Gmail files what it sends itself
        f.BOk->click();
    });
    w->Preferences1Click();
    const TSettings s = Stored(SettingsPath());
    EXPECT_STREQ(s.ImapServer, "imap.gmail.com");
    EXPECT_EQ(s.SentCopy, 0);
}

// Every field of the page has a label with an Alt key of its own (none the
// OK or Cancel button takes), and Tab walks them in order.
TEST_F(MailboxPage, EveryFieldIsReachedByKeyboard) {
    GuiApp();
    TFOptions options(nullptr);
    Ui::TFOptions& f = *options.Form();
    std::map<QChar, QString> used = {{'o', "BOk"}, {'c', "BCancel"}};
    for (QLabel* l : f.TabSheetMailbox->findChildren<QLabel*>()) {
        if (l == f.LbMailboxNote) continue;
        ASSERT_NE(l->buddy(), nullptr) << l->objectName().toStdString();
        const int amp = l->text().indexOf('&');
        ASSERT_GE(amp, 0) << l->objectName().toStdString();
        EXPECT_TRUE(used.emplace(l->text().at(amp + 1).toLower(), l->objectName()).second) << l->objectName().toStdString();
    }
    for (QCheckBox* box : {f.CBSentCopy, f.CBCheckOnStart}) {
        const int amp = box->text().indexOf('&');
        ASSERT_GE(amp, 0);
        EXPECT_TRUE(used.emplace(box->text().at(amp + 1).toLower(), box->objectName()).second);
    }
    const std::vector<QWidget*> order = {f.EdImapServer, f.EdImapPort, f.CBImapSecurity, f.EdImapUser, f.CBSentCopy,
                                         f.CBCheckOnStart, f.EdMoveTo};
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        QWidget* next = order[i]->nextInFocusChain();
        while (next && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
        EXPECT_EQ(next, order[i + 1]) << order[i]->objectName().toStdString();
    }
    for (QWidget* field : order) EXPECT_FALSE(field->accessibleName().isEmpty()) << field->objectName().toStdString();
}

}  // namespace
}  // namespace zarvo::test
