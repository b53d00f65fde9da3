// The preferences dialog form and its take-over of the settings.
#include "OptionsDialog.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <QApplication>
#include <QIntValidator>
#include <QLineEdit>

#include "base/BuiltinTexts.h"
#include "app/DialogSeam.h"
#include "base/TextFormat.h"
#include "app/WindowShell.h"
#include "mailing/Publish.h"
#include "mailmodel/MailAddress.h"
#include "net/ImapClient.h"
#include "net/SmtpClient.h"
#include "net/SmtpSecure.h"
#include "mailing/ConnectionTest.h"
#include "mailing/SendingHours.h"
#include "settings/PasswordStore.h"
#include "settings/Presets.h"
#include "settings/SettingKeys.h"
#include "ui_OptionsDialog.h"

namespace zarvo {

namespace {

// Reads at most size - 1 characters, so a slot of 8 bytes without a terminator gives 7 characters
// and nothing past its end is touched. The size must be at least 1, because size - 1 is unsigned.
std::string SlotText(const char* slot, std::size_t size) {
    return std::string(slot, strnlen(slot, size - 1));
}

// The usual port of each security choice, in the order of CBSecurity.
constexpr std::uint16_t kUsualPorts[] = {25, 587, 465};

// The sender identity's fields and their slots in the settings.
struct TIdentityField {
    QLineEdit* edit;
    char* slot;
    std::size_t size;
};

// Pairs each edit with its slot once, for both showing and taking over, so the two directions
// cannot drift apart. The slots point into *s, which must outlive the returned array.
std::array<TIdentityField, 5> IdentityFields(Ui::TFOptions* f, TSettings* s) {
    return {{{f->EdSenderName, s->SenderName, sizeof s->SenderName},
             {f->EdSenderCompany, s->SenderCompany, sizeof s->SenderCompany},
             {f->EdSenderEmail, s->SenderEmail, sizeof s->SenderEmail},
             {f->EdSenderPhone, s->SenderPhone, sizeof s->SenderPhone},
             {f->EdSenderWeb, s->SenderWeb, sizeof s->SenderWeb}}};
}

// The mailbox page: the IMAP account that Check Returns reads and the Sent
// copy goes to. Port 0 (an empty field) is the security's usual port.
void ShowMailbox(Ui::TFOptions* f, const TSettings& s) {
    f->EdImapServer->setText(SlotQStr(s.ImapServer, sizeof s.ImapServer));
    f->EdImapPort->setText(s.ImapPort ? QString::number(s.ImapPort) : QString());
    // Anything other than isStartTls shows as entry 0, which TakeMailbox reads back as isTls.
    f->CBImapSecurity->setCurrentIndex(s.ImapSecurity == isStartTls ? 1 : 0);
    f->EdImapUser->setText(SlotQStr(s.ImapUser, sizeof s.ImapUser));
    f->CBSentCopy->setChecked(s.SentCopy != 0);
    f->CBCheckOnStart->setChecked(s.CheckOnStart != 0);
    f->EdMoveTo->setText(SlotQStr(s.MoveTo, sizeof s.MoveTo));
}

// The reverse of ShowMailbox. An empty port field converts to 0, the stored form of "use the usual
// port", so no special case is needed for it.
void TakeMailbox(Ui::TFOptions* f, TSettings* s) {
    CopyToSlot(s->ImapServer, sizeof s->ImapServer, StdStr(f->EdImapServer->text().trimmed()));
    s->ImapPort = static_cast<std::uint16_t>(f->EdImapPort->text().toInt());
    // A stored value that is neither choice shows as entry 0. Left alone, it gives isTls on both
    // sides of the comparison below, so nothing is written.
    const std::uint8_t security = f->CBImapSecurity->currentIndex() == 1 ? isStartTls : isTls;
    // A stored choice this version does not know stays unless another is picked.
    if (security != (s->ImapSecurity == isStartTls ? isStartTls : isTls)) s->ImapSecurity = security;
    CopyToSlot(s->ImapUser, sizeof s->ImapUser, StdStr(f->EdImapUser->text().trimmed()));
    s->SentCopy = f->CBSentCopy->isChecked() ? 1 : 0;
    s->CheckOnStart = f->CBCheckOnStart->isChecked() ? 1 : 0;
    CopyToSlot(s->MoveTo, sizeof s->MoveTo, StdStr(f->EdMoveTo->text().trimmed()));
}

// The limits page: the provider's limits and the sending hours. A limit the
// user leaves as shown stays as stored, a value beyond its field's range included.
struct TLimitField {
    QSpinBox* box;
    std::uint32_t stored;
};

// The order matters: TakeLimits matches the first four entries by index to its own list of fields
// and treats the fifth, the connections, apart. The stored values are copies, so writing to the
// settings later does not change them.
std::array<TLimitField, 5> LimitFields(Ui::TFOptions* f, const TSettings& s) {
    return {{{f->EdLimitPerMinute, s.LimitMessagesPerMinute},
             {f->EdLimitPerDay, s.LimitMessagesPerDay},
             {f->EdLimitRcptPerMessage, s.LimitRecipientsPerMessage},
             {f->EdLimitRcptPerDay, s.LimitRecipientsPerDay},
             {f->EdLimitConnections, s.LimitConnections}}};
}

// The value the box displays for a stored limit. With a box maximum of 1000, a stored 5000 shows
// as 1000. Clamping happens before the cast to int, so a very large stored value cannot turn
// negative. TakeLimits calls this again to tell whether the user changed the box.
int Shown(const TLimitField& l) {
    return static_cast<int>(std::clamp<std::uint32_t>(l.stored, static_cast<std::uint32_t>(l.box->minimum()),
                                                      static_cast<std::uint32_t>(l.box->maximum())));
}

std::array<QCheckBox*, 7> DayBoxes(Ui::TFOptions* f) {
    return {f->CBDay0, f->CBDay1, f->CBDay2, f->CBDay3, f->CBDay4, f->CBDay5, f->CBDay6};
}

void ShowLimits(Ui::TFOptions* f, const TSettings& s) {
    for (const TLimitField& l : LimitFields(f, s)) l.box->setValue(Shown(l));
    f->CBWindow->setChecked(s.WindowEnabled != 0);
    f->EdWindowFrom->setText(QStr(TimeOfDayText(s.WindowFrom)));
    f->EdWindowUntil->setText(QStr(TimeOfDayText(s.WindowUntil)));
    const std::array<QCheckBox*, 7> days = DayBoxes(f);
    // Bit d of WindowDays belongs to box d: a value of 33 (bits 0 and 5) ticks CBDay0 and CBDay5
    // and clears the others.
    for (std::size_t d = 0; d < days.size(); ++d) days[d]->setChecked((s.WindowDays >> d) & 1);
}

// The sending hours as the fields say them; a time that is none keeps what
// the settings held (OK refuses it while the hours are on).
TSendingHours FieldHours(Ui::TFOptions* f, const TSettings& s) {
    TSendingHours h;
    h.enabled = f->CBWindow->isChecked();
    // The fallback needs s to hold the old hours still, so callers must ask for the field hours
    // before they overwrite them.
    if (!ParseTimeOfDay(StdStr(f->EdWindowFrom->text()), &h.from)) h.from = s.WindowFrom;
    if (!ParseTimeOfDay(StdStr(f->EdWindowUntil->text()), &h.until)) h.until = s.WindowUntil;
    h.days = 0;
    const std::array<QCheckBox*, 7> days = DayBoxes(f);
    for (std::size_t d = 0; d < days.size(); ++d)
        if (days[d]->isChecked()) h.days = static_cast<std::uint8_t>(h.days | 1u << d);
    return h;
}

// Writes a limit only if its box differs from what Shown gives for the stored value. A stored 5000
// in a box that ends at 1000 shows 1000: untouched, it stays 5000; set to 900, it becomes 900.
void TakeLimits(Ui::TFOptions* f, TSettings* s) {
    std::uint32_t* fields[] = {&s->LimitMessagesPerMinute, &s->LimitMessagesPerDay, &s->LimitRecipientsPerMessage,
                               &s->LimitRecipientsPerDay};
    // Taken before the first write, so each box is compared with the value held on entry.
    const std::array<TLimitField, 5> shown = LimitFields(f, *s);
    for (std::size_t i = 0; i < 4; ++i)
        if (shown[i].box->value() != Shown(shown[i])) *fields[i] = static_cast<std::uint32_t>(shown[i].box->value());
    // Handled outside the loop because this limit is stored in one byte and the other four in 32
    // bits.
    if (shown[4].box->value() != Shown(shown[4])) s->LimitConnections = static_cast<std::uint8_t>(shown[4].box->value());
    const TSendingHours h = FieldHours(f, *s);
    s->WindowEnabled = h.enabled ? 1 : 0;
    s->WindowFrom = h.from;
    s->WindowUntil = h.until;
    // Bits beyond the week stay as a later version stored them.
    if (h.days != (s->WindowDays & kAllDays)) s->WindowDays = h.days;
}

}  // namespace

// The check boxes are wired by clicked and the combo boxes by activated, which Qt emits for user
// actions only. Code that sets these controls itself must therefore call the matching handler
// afterwards, as EditSettings and CBPresetChange do.
TFOptions::TFOptions(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TFOptions>()) {
    ui->setupUi(this);
    // The check box sits on the group box's top edge; give it the width its
    // caption needs in this font.
    ui->CBTest->adjustSize();
    connect(ui->CBTest, &QCheckBox::clicked, this, &TFOptions::CBTestClick);
    connect(ui->CBAuth, &QCheckBox::clicked, this, &TFOptions::CBAuthClick);
    connect(ui->CBSecurity, &QComboBox::activated, this, &TFOptions::CBSecurityChange);
    connect(ui->BPassword, &QPushButton::clicked, this, &TFOptions::BPasswordClick);
    connect(ui->CBUnsubscribe, &QCheckBox::clicked, this, &TFOptions::CBUnsubscribeClick);
    connect(ui->CBPreset, &QComboBox::activated, this, &TFOptions::CBPresetChange);
    connect(ui->CBAuthMethod, &QComboBox::activated, this, [this](int) { CBAuthClick(); });
    connect(ui->BTestConnection, &QPushButton::clicked, this, &TFOptions::BTestConnectionClick);
    connect(ui->BSignIn, &QPushButton::clicked, this, &TFOptions::BSignInClick);
    connect(ui->BSignOut, &QPushButton::clicked, this, &TFOptions::BSignOutClick);
    // The preset's id travels as item data. CBPresetChange and EditSettings look entries up by
    // that id, not by their position or displayed name.
    for (const TPreset& p : BuiltinPresets().presets) ui->CBPreset->addItem(QStr(p.name), QStr(p.id));
    // A validator limits what can be typed, but an unfinished entry such as an empty field can
    // still stand there. That is why accept checks the port again and EditSettings handles empty
    // fields.
    ui->EdPort->setValidator(new QIntValidator(1, 65535, ui->EdPort));
    ui->EdGreetingLimit->setValidator(new QIntValidator(1, 3600, ui->EdGreetingLimit));
    ui->EdRetries->setValidator(new QIntValidator(0, 100, ui->EdRetries));
    ui->EdRetryWait->setValidator(new QIntValidator(0, 86400, ui->EdRetryWait));
    ui->EdImapPort->setValidator(new QIntValidator(1, 65535, ui->EdImapPort));
    connect(ui->BOk, &QPushButton::clicked, this, &TFOptions::accept);
    connect(ui->BCancel, &QPushButton::clicked, this, &TFOptions::reject);
    InstallHelpKey(this);
    FitOnShow(this, QSize(288, 310));
}

// A password that was typed but never taken over by EditSettings is still in memory at this point.
TFOptions::~TFOptions() {
    WipeSecret(newPassword_);
}

void TFOptions::CBTestClick() {
    ui->EdTestAdd->setEnabled(ui->CBTest->isChecked());
}

// Enables only what the chosen login can use: the user name and method with any login, the
// password button with amPassword, the sign-in controls with amOAuth. The comparison relies on the
// entries of CBAuthMethod standing in the order of those constants.
void TFOptions::CBAuthClick() {
    const bool login = ui->CBAuth->isChecked();
    ui->EdUser->setEnabled(login);
    ui->CBAuthMethod->setEnabled(login);
    ui->BPassword->setEnabled(login && ui->CBAuthMethod->currentIndex() == amPassword);
    const bool oauth = login && ui->CBAuthMethod->currentIndex() == amOAuth;
    // The casts give the list one element type, since buttons and edits are different classes.
    for (QWidget* w : {static_cast<QWidget*>(ui->BSignIn), static_cast<QWidget*>(ui->BSignOut),
                       static_cast<QWidget*>(ui->EdClientId), static_cast<QWidget*>(ui->EdIssuer)})
        w->setEnabled(oauth);
}

// Settings as they would be with the present fields, for signing in, testing and switching presets
// before OK. It works on a copy in layers: the settings the dialog was opened with, then the
// chosen preset, then the fields, so that a later layer wins. The caller's settings are not
// touched.
TSettings TFOptions::FieldSettings() const {
    TSettings s = shown_;
    if (!chosenPreset_.empty()) {
        std::string error;
        ApplyPreset(&s, chosenPreset_, &error);
    }
    CopyToSlot(s.SmtpServer, sizeof s.SmtpServer, StdStr(ui->EdServer->text()));
    s.ServerPort = static_cast<std::uint16_t>(ui->EdPort->text().toInt());
    const int security = ui->CBSecurity->currentIndex();
    // Written only if the entry differs from the one the held value maps to, so a value without an
    // entry of its own survives.
    if (security != SecurityChoice(s.Security)) s.Security = static_cast<std::uint16_t>(security);
    s.UseAuth = ui->CBAuth->isChecked() ? 1 : 0;
    s.AuthMethod = static_cast<std::uint8_t>(ui->CBAuthMethod->currentIndex() == amOAuth ? amOAuth : amPassword);
    CopyToSlot(s.SmtpUser, sizeof s.SmtpUser, StdStr(ui->EdUser->text()));
    CopyToSlot(s.GreetingName, sizeof s.GreetingName, StdStr(ui->EdGreeting->text().trimmed()));
    TakeSignInFields(&s);
    TakeMailbox(ui.get(), &s);
    TakeLimits(ui.get(), &s);
    return s;
}

// Shared by FieldSettings and EditSettings. An empty issuer leaves OAuthProvider alone, so the
// provider that a preset or the stored settings brought stays in force.
void TFOptions::TakeSignInFields(TSettings* s) const {
    CopyToSlot(s->OAuthClientId, sizeof s->OAuthClientId, StdStr(ui->EdClientId->text().trimmed()));
    const std::string issuer = StdStr(ui->EdIssuer->text().trimmed());
    CopyToSlot(s->OAuthIssuer, sizeof s->OAuthIssuer, issuer);
    // An issuer typed in names the provider: any OpenID Connect one.
    if (!issuer.empty()) s->OAuthProvider = opOidc;
}

// Signs in with the fields as they stand, so OK is not needed first. The issuer is checked
// beforehand because accept, which also checks it, has not run yet.
void TFOptions::BSignInClick() {
    const TSettings s = FieldSettings();
    std::string error;
    if (!CheckSettingValue("oauth.issuer", SlotText(s.OAuthIssuer, sizeof s.OAuthIssuer), &error)) {
        MessageBoxFmt(kMbWarning, Txt(txSignInCaption), "%s", error);
        return;
    }
    if (SignIn(this, s, &error))
        MessageBoxFmt(kMbInformation, Txt(txSignInCaption), Txt(txSignInDone), SlotText(s.SmtpUser, sizeof s.SmtpUser));
    else
        MessageBoxFmt(kMbWarning, Txt(txSignInCaption), Txt(txSignInFailed), error);
}

void TFOptions::BSignOutClick() {
    std::string error;
    if (SignOut(FieldSettings(), &error))
        MessageBoxFmt(kMbInformation, Txt(txSignInCaption), "%s", Txt(txSignedOut));
    else
        MessageBoxFmt(kMbWarning, Txt(txSignInCaption), Txt(txSecretStoreFailed), error);
}

// Applies the preset to a copy of the field settings and shows the result in the controls. Nothing
// reaches the caller's settings here; chosenPreset_ remembers the pick, so FieldSettings and
// EditSettings can apply the parts that have no field.
void TFOptions::CBPresetChange(int index) {
    const std::string id = StdStr(ui->CBPreset->itemData(index).toString());
    TSettings s = FieldSettings();
    std::string error;
    // If the preset cannot be applied, the fields and the earlier chosenPreset_ stay as they were.
    if (!ApplyPreset(&s, id, &error)) return;
    chosenPreset_ = id;
    if (const TPreset* p = FindPreset(id)) ui->LPresetNote->setText(QStr(p->note));
    // Only what the preset names changes; "Other server" leaves every field.
    if (!FindPreset(id)->Value("server").empty()) ui->EdServer->setText(SlotQStr(s.SmtpServer, sizeof s.SmtpServer));
    ui->EdPort->setText(QString::number(s.ServerPort));
    ui->CBSecurity->setCurrentIndex(SecurityChoice(s.Security));
    ui->CBAuth->setChecked(s.UseAuth != 0);
    ui->CBAuthMethod->setCurrentIndex(s.AuthMethod == amOAuth ? amOAuth : amPassword);
    ui->EdUser->setText(SlotQStr(s.SmtpUser, sizeof s.SmtpUser));
    // setChecked and setCurrentIndex above do not emit the signals this handler is connected to,
    // so the enabled states are brought up to date by hand.
    CBAuthClick();
    // The provider's mailbox, where the preset names one.
    if (!FindPreset(id)->Value("imap.server").empty()) ShowMailbox(ui.get(), s);
    // Its limits (none for a preset without them).
    ShowLimits(ui.get(), s);
}

// Tests the fields as they stand. A password typed in this dialog but not yet kept takes
// precedence; without one, ObtainPassword supplies it for the server and user in s.
void TFOptions::BTestConnectionClick() {
    const TSettings s = FieldSettings();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const TConnectionTestResult result = TestConnection(s, [&](std::string* password) {
        if (!newPassword_.empty()) {
            *password = newPassword_;
            return true;
        }
        return ObtainPassword(s, password);
    });
    // Qt stacks override cursors, so the one set above needs exactly one restore. It comes before
    // the message box, which then appears with the normal cursor.
    QApplication::restoreOverrideCursor();
    MessageBoxFmt(result.ok ? kMbInformation : kMbWarning, Txt(txTestConnectionCaption), "%s", result.text);
}

void TFOptions::CBUnsubscribeClick() {
    ui->EdUnsubscribe->setEnabled(ui->CBUnsubscribe->isChecked());
}

// Moves the port along with the security choice, but only from one usual port to another: 25
// becomes 465 when entry 2 is picked, while 2525 stays. The range check guards the index into
// kUsualPorts.
void TFOptions::CBSecurityChange(int index) {
    if (index < 0 || index > ssTls) return;
    // The loop compares with this copy, so a port it has just replaced cannot match a later entry
    // and be replaced again.
    const QString text = ui->EdPort->text();
    for (std::uint16_t port : kUsualPorts)
        if (text == QString::number(port)) ui->EdPort->setText(QString::number(kUsualPorts[index]));
}

// Asks for the password of the server and user now in the fields. It is only held in newPassword_
// until OK, when EditSettings keeps it. Cancelling the question leaves an earlier entry in place.
void TFOptions::BPasswordClick() {
    TSettings login{};
    CopyToSlot(login.SmtpServer, sizeof login.SmtpServer, StdStr(ui->EdServer->text()));
    CopyToSlot(login.SmtpUser, sizeof login.SmtpUser, StdStr(ui->EdUser->text()));
    std::string typed;
    if (AskPassword(this, login, &typed)) {
        // The old password is wiped first, as the move alone need not clear its characters from
        // memory.
        WipeSecret(newPassword_);
        newPassword_ = std::move(typed);
    }
}

// Runs on OK and closes the dialog only if every check passes. The first problem found is shown,
// its field gets the focus, and the return skips QDialog::accept, so the dialog stays open with
// all entries. No settings are written here; EditSettings does that after exec returns.
void TFOptions::accept() {
    std::string problem;
    if (!CheckSettingValue("port", StdStr(ui->EdPort->text()), &problem)) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", problem);
        ui->PageControl1->setCurrentWidget(ui->TabSheet2);
        ui->EdPort->setFocus();
        ui->EdPort->selectAll();
        return;
    }
    // An empty field leaves the choice to the program; anything else must be valid.
    // The same checks and words as --set.
    struct Check { QLineEdit* field; const char* key; QWidget* page; } checks[] = {
        {ui->EdIssuer, "oauth.issuer", ui->TabSheet2},
        {ui->EdGreeting, "greeting-name", ui->TabSheet3},
        {ui->EdReplyTo, "reply-to", ui->TabSheet3},
        {ui->EdUnsubscribe, "unsubscribe-address", ui->TabSheet3},
        {ui->EdSenderEmail, "sender.email", ui->TabSheetSender},
        {ui->EdMoveTo, "imap.move-to", ui->TabSheetMailbox},
    };
    // The order of the table decides which of several bad fields is reported first.
    for (const Check& c : checks) {
        const std::string text = StdStr(c.field->text().trimmed());
        if (CheckSettingValue(c.key, text, &problem)) continue;
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", problem);
        ui->PageControl1->setCurrentWidget(c.page);
        c.field->setFocus();
        c.field->selectAll();
        return;
    }
    // The mailbox's port: empty for the usual one, else within range.
    if (const std::string port = StdStr(ui->EdImapPort->text().trimmed());
        !port.empty() && !CheckSettingValue("imap.port", port, &problem)) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", problem);
        ui->PageControl1->setCurrentWidget(ui->TabSheetMailbox);
        ui->EdImapPort->setFocus();
        ui->EdImapPort->selectAll();
        return;
    }
    // Sending hours that are on must be hours a run can keep to: the words of --set.
    if (ui->CBWindow->isChecked()) {
        // Only a place for ParseTimeOfDay to put its result; what counts here is whether the text
        // can be read.
        std::uint16_t minutes = 0;
        const TSendingHours h = FieldHours(ui.get(), shown_);
        QWidget* wrong = nullptr;
        if (!ParseTimeOfDay(StdStr(ui->EdWindowFrom->text()), &minutes)) wrong = ui->EdWindowFrom;
        else if (!ParseTimeOfDay(StdStr(ui->EdWindowUntil->text()), &minutes)) wrong = ui->EdWindowUntil;
        // An unreadable time is reported before SendingHoursProblem is asked, so the stored times
        // that FieldHours falls back on are never judged in its place. With readable times, a week
        // without a ticked day sends the focus to CBDay0, and another problem to the end time.
        if (wrong) problem = Txt(txHoursBadTime);
        else if (problem = SendingHoursProblem(h); !problem.empty())
            wrong = (h.days & kAllDays) == 0 ? static_cast<QWidget*>(ui->CBDay0) : ui->EdWindowUntil;
        if (wrong) {
            MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", problem);
            ui->PageControl1->setCurrentWidget(ui->TabSheetLimits);
            wrong->setFocus();
            // For a day box the cast gives null, and setting the focus is enough.
            if (auto* edit = qobject_cast<QLineEdit*>(wrong)) edit->selectAll();
            return;
        }
    }
    // The newsroom: a target and an address this program can use, or none.
    {
        const std::string target = StdStr(ui->EdNewsroomTarget->text().trimmed());
        const std::string url = StdStr(ui->EdNewsroomUrl->text().trimmed());
        TNewsroomTarget parsed;
        QLineEdit* wrong = nullptr;
        std::string notice;
        // The target is checked first, so the address is looked at only when the target can be
        // parsed. An empty address is accepted.
        if (!ParseNewsroomTarget(target, &parsed)) {
            wrong = ui->EdNewsroomTarget;
            notice = Fmt(Txt(txNewsroomBadTarget), target);
        } else if (!url.empty() && NewsroomBase(url).empty()) {
            wrong = ui->EdNewsroomUrl;
            notice = Fmt(Txt(txNewsroomBadUrl), url);
        }
        if (wrong) {
            MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", notice);
            ui->PageControl1->setCurrentWidget(ui->TabSheet4);
            wrong->setFocus();
            wrong->selectAll();
            return;
        }
    }
    bool isInteger = false;
    int groupSize = ui->CBGroups->currentText().toInt(&isInteger);
    // Stops whole numbers below 1, such as 0 or -5. Text that is no whole number passes here and
    // is reported by EditSettings.
    if (isInteger && groupSize < 1) {
        // Called for its message only: the size is already known to be out of range, so the result
        // is not needed.
        CheckSettingValue("group-size", std::to_string(groupSize), &problem);
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", problem);
        ui->CBGroups->setFocus();
        if (ui->CBGroups->lineEdit()) ui->CBGroups->lineEdit()->selectAll();
        return;
    }
    QDialog::accept();
}

// Fills the controls from *s, runs the dialog and, after OK, writes the controls back. Cancel
// returns false with *s unchanged. A non-empty signInPreset that exists in the list is picked in
// advance, and the dialog opens at the sign-in button.
bool TFOptions::EditSettings(TSettings* s, std::string_view signInPreset) {
    SetHelpContext(this, 1300);
    // FieldSettings starts from this copy, and accept takes its fallback hours from it. The preset
    // picked in an earlier run is forgotten with it, so that it is not applied again.
    shown_ = *s;
    chosenPreset_.clear();
    {
        const int preset = ui->CBPreset->findData(SlotQStr(s->Preset, sizeof s->Preset));
        ui->CBPreset->setCurrentIndex(preset >= 0 ? preset : ui->CBPreset->findData(QStringLiteral("other")));
        // Looked up from the entry now selected, so the note also fits when an unknown stored
        // preset has fallen back to "other".
        const TPreset* p = FindPreset(StdStr(ui->CBPreset->currentData().toString()));
        ui->LPresetNote->setText(p ? QStr(p->note) : QString());
    }
    ui->CBAuthMethod->setCurrentIndex(s->AuthMethod == amOAuth ? amOAuth : amPassword);
    ui->EdClientId->setText(SlotQStr(s->OAuthClientId, sizeof s->OAuthClientId));
    ui->EdIssuer->setText(SlotQStr(s->OAuthIssuer, sizeof s->OAuthIssuer));
    ui->CBAbout->setChecked(s->ShowAbout != 0);
    ui->EdServer->setText(SlotQStr(s->SmtpServer, sizeof s->SmtpServer));
    ui->CBGroups->setCurrentText(QString::number(s->GroupSize));
    ui->CBTest->setChecked(s->TestMode != 0);
    ui->EdTestAdd->setText(SlotQStr(s->TestAddress, sizeof s->TestAddress));
    ui->CBMimeType->setChecked(s->MailKind == mkHtml);
    // setChecked does not emit clicked, so the state that CBTestClick would set is set here.
    ui->EdTestAdd->setEnabled(ui->CBTest->isChecked());
    ui->EdPort->setText(QString::number(s->ServerPort));
    ui->CBSecurity->setCurrentIndex(SecurityChoice(s->Security));
    // Rounded up to whole seconds: 1500 ms shows as 2, and 300 ms as 1 rather than 0.
    ui->EdGreetingLimit->setText(QString::number((s->GreetingLimitMs + 999) / 1000));
    ui->EdRetries->setText(QString::number(s->Retries));
    // Rounded down: 1500 ms shows as 1. The take-over below divides in the same way to see whether
    // the field was changed.
    ui->EdRetryWait->setText(QString::number(s->RetryWaitMs / 1000));
    // Kept until after the dialog, where the box is compared with this shown number and not with
    // the stored one.
    const int connections = std::clamp<int>(s->Connections, 1, kMaxConnections);
    ui->EdConnections->setValue(connections);
    // One switch for both: it shows on only when both are on.
    const bool pipelining = s->Pipelining != 0 && s->Chunking != 0;
    ui->CBPipelining->setChecked(pipelining);
    ui->CBAuth->setChecked(s->UseAuth != 0);
    ui->EdUser->setText(SlotQStr(s->SmtpUser, sizeof s->SmtpUser));
    CBAuthClick();
    ui->EdGreeting->setText(SlotQStr(s->GreetingName, sizeof s->GreetingName));
    ui->EdReplyTo->setText(SlotQStr(s->ReplyTo, sizeof s->ReplyTo));
    ui->CBUnsubscribe->setChecked(s->Unsubscribe != 0);
    ui->EdUnsubscribe->setText(SlotQStr(s->UnsubscribeAddress, sizeof s->UnsubscribeAddress));
    CBUnsubscribeClick();
    ui->EdNewsroomTarget->setText(SlotQStr(s->NewsroomTarget, sizeof s->NewsroomTarget));
    ui->EdNewsroomUrl->setText(SlotQStr(s->NewsroomUrl, sizeof s->NewsroomUrl));
    ui->EdNewsroomKey->setText(SlotQStr(s->NewsroomKey, sizeof s->NewsroomKey));
    ui->EdNewsroomKnownHosts->setText(SlotQStr(s->NewsroomKnownHosts, sizeof s->NewsroomKnownHosts));
    ui->CBNewsroomLinks->setChecked(s->NewsroomLinks != 0);
    for (const TIdentityField& f : IdentityFields(ui.get(), s)) f.edit->setText(SlotQStr(f.slot, f.size));
    ShowMailbox(ui.get(), *s);
    ShowLimits(ui.get(), *s);
    if (const int preset = ui->CBPreset->findData(QStr(signInPreset)); !signInPreset.empty() && preset >= 0) {
        // Setting the index does not emit activated, so the handler is called directly. It must
        // come after all fields are filled, because it reads them back through FieldSettings.
        ui->CBPreset->setCurrentIndex(preset);
        CBPresetChange(preset);
        ui->PageControl1->setCurrentWidget(ui->TabSheet2);
        ui->BSignIn->setFocus();
    }

    if (exec() != QDialog::Accepted) return false;

    // What the chosen preset holds beyond the fields (its sign-in provider,
    // its limits) goes under them; the fields then say the rest.
    if (!chosenPreset_.empty()) {
        std::string error;
        // Has to come before the fields are copied. If the preset sets port 465 and the user then
        // typed 587, the line for ServerPort below puts 587 back on top.
        ApplyPreset(s, chosenPreset_, &error);
    }
    CopyToSlot(s->SmtpServer, sizeof s->SmtpServer, StdStr(ui->EdServer->text()));
    s->ServerPort = static_cast<std::uint16_t>(ui->EdPort->text().toInt());
    QString groupText = ui->CBGroups->currentText();
    bool isInteger = false;
    int groupSize = groupText.toInt(&isInteger);
    if (!isInteger) {
        // The framework's conversion error, shown as its standard error box.
        MessageBoxFmt(kMbStop, Txt(txApplicationTitle), Txt(txNotAnInteger), StdStr(groupText));
        return false;
    }
    s->GroupSize = groupSize;
    s->TestMode = ui->CBTest->isChecked() ? 1 : 0;
    CopyToSlot(s->TestAddress, sizeof s->TestAddress, StdStr(ui->EdTestAdd->text()));
    s->ShowAbout = ui->CBAbout->isChecked() ? 1 : 0;
    s->MailKind = ui->CBMimeType->isChecked() ? mkHtml : mkPlain;
    // A stored value this version does not know is shown as the choice it
    // asks for, and written back as it was unless the user picks another.
    const int security = ui->CBSecurity->currentIndex();
    if (security != SecurityChoice(s->Security)) s->Security = static_cast<std::uint16_t>(security);
    // Compares on and off only, so a stored non-zero value other than 1 is not rewritten while the
    // box stays ticked.
    if (ui->CBAuth->isChecked() != (s->UseAuth != 0)) s->UseAuth = ui->CBAuth->isChecked() ? 1 : 0;
    if (ui->CBAuthMethod->currentIndex() != (s->AuthMethod == amOAuth ? amOAuth : amPassword))
        s->AuthMethod = static_cast<std::uint8_t>(ui->CBAuthMethod->currentIndex());
    // A field left empty keeps what the settings held. The greeting and the
    // handshake are the waits a person watches: one limit serves both.
    if (int limit = ui->EdGreetingLimit->text().toInt(); limit > 0) {
        std::uint32_t ms = static_cast<std::uint32_t>(limit) * 1000u;
        // Compares with the rounded value that was shown. A stored 1500 showed as 2; leaving it
        // gives 2000 on both sides, so 1500 and the separate handshake limit stay. Typing 3 sets
        // both to 3000.
        if (ms != (s->GreetingLimitMs + 999) / 1000 * 1000) s->GreetingLimitMs = s->HandshakeLimitMs = ms;
    }
    // Tests for empty text and not for 0, because 0 is a valid number of retries.
    if (!ui->EdRetries->text().isEmpty()) s->Retries = static_cast<std::uint16_t>(ui->EdRetries->text().toInt());
    if (!ui->EdRetryWait->text().isEmpty() &&
        static_cast<std::uint32_t>(ui->EdRetryWait->text().toInt()) != s->RetryWaitMs / 1000)
        s->RetryWaitMs = static_cast<std::uint32_t>(ui->EdRetryWait->text().toInt()) * 1000u;
    // What the user did not change stays as stored, a value out of range included.
    if (ui->EdConnections->value() != connections) s->Connections = static_cast<std::uint8_t>(ui->EdConnections->value());
    // If only one of the two was on, the box showed off. Left that way, both keep their values;
    // ticking it turns both on.
    if (ui->CBPipelining->isChecked() != pipelining) s->Pipelining = s->Chunking = ui->CBPipelining->isChecked() ? 1 : 0;
    CopyToSlot(s->SmtpUser, sizeof s->SmtpUser, StdStr(ui->EdUser->text()));
    TakeSignInFields(s);
    CopyToSlot(s->GreetingName, sizeof s->GreetingName, StdStr(ui->EdGreeting->text().trimmed()));
    CopyToSlot(s->ReplyTo, sizeof s->ReplyTo, StdStr(ui->EdReplyTo->text().trimmed()));
    s->Unsubscribe = ui->CBUnsubscribe->isChecked() ? 1 : 0;
    CopyToSlot(s->UnsubscribeAddress, sizeof s->UnsubscribeAddress, StdStr(ui->EdUnsubscribe->text().trimmed()));
    CopyToSlot(s->NewsroomTarget, sizeof s->NewsroomTarget, StdStr(ui->EdNewsroomTarget->text().trimmed()));
    CopyToSlot(s->NewsroomUrl, sizeof s->NewsroomUrl, StdStr(ui->EdNewsroomUrl->text().trimmed()));
    CopyToSlot(s->NewsroomKey, sizeof s->NewsroomKey, StdStr(ui->EdNewsroomKey->text().trimmed()));
    CopyToSlot(s->NewsroomKnownHosts, sizeof s->NewsroomKnownHosts, StdStr(ui->EdNewsroomKnownHosts->text().trimmed()));
    s->NewsroomLinks = ui->CBNewsroomLinks->isChecked() ? 1 : 0;
    for (const TIdentityField& f : IdentityFields(ui.get(), s)) CopyToSlot(f.slot, f.size, StdStr(f.edit->text().trimmed()));
    TakeMailbox(ui.get(), s);
    TakeLimits(ui.get(), s);
    // Kept under the login just taken over; never in the settings file.
    if (!newPassword_.empty()) KeepPassword(*s, newPassword_);
    // Wiped once it has been handed over, so that a later run of this dialog does not keep it
    // again under another login.
    WipeSecret(newPassword_);
    return true;
}

}  // namespace zarvo
