// The preferences dialog: edits the settings record.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "settings/Settings.h"

namespace Ui {
class TFOptions;
}

namespace zarvo {

class TFOptions : public QDialog {
    Q_OBJECT

public:
    explicit TFOptions(QWidget* parent);
    ~TFOptions() override;  // the password typed is overwritten

    // Shows the dialog on the settings. True when it was closed with OK and every
    // value was taken over. A group size that is no integer stops the take-over
    // after the server (the framework's conversion error box); the fields after
    // it keep their old values.
    // With signInPreset, the dialog opens on the login with that provider
    // preset chosen (as if picked) and the focus on "Sign in...": the way
    // offered when a server wants the provider's sign-in instead of a password.
    bool EditSettings(TSettings* settings, std::string_view signInPreset = {});

    // Test Mode on: the test address can be edited.
    void CBTestClick();

    // Authentication on: the user name and the password can be set.
    void CBAuthClick();
    // A security choice brings its usual port along, unless the user typed another.
    void CBSecurityChange(int index);
    // Asks for a new password; it goes to the desktop's secret store at OK.
    void BPasswordClick();
    // The unsubscribe route on: its address can be edited.
    void CBUnsubscribeClick();
    // A provider chosen: its server, port, security and login fill the
    // fields, which the user may still change; OK keeps the rest it holds
    // (its sign-in provider, its sending limits).
    void CBPresetChange(int index);
    // Connects, greets, starts TLS and logs in with what the fields say now,
    // and tells what the server offered; nothing is sent, nothing taken over.
    void BTestConnectionClick();
    // Signs in with the provider the fields name, in the browser; the
    // refresh token goes to the desktop's secret store at once.
    void BSignInClick();
    // Removes that sign-in from the store.
    void BSignOutClick();

    // OK with a group size below 1, a port outside 1..65535, or a greeting
    // name, Reply-To or unsubscribe address that is none warns and keeps the
    // dialog open.
    void accept() override;

    Ui::TFOptions* Form() const { return ui.get(); }

private:
    std::unique_ptr<Ui::TFOptions> ui;
    std::string newPassword_;  // set with BPassword, kept in the store at OK
    std::string chosenPreset_;  // picked in this showing; applied under the fields at OK
    TSettings shown_{};        // the settings as EditSettings got them
    // The settings that the fields say, over those shown.
    TSettings FieldSettings() const;
    // The client ID and issuer fields into the settings.
    void TakeSignInFields(TSettings* s) const;
};

}  // namespace zarvo
