// The login's password: kept in the desktop's secret store (Qt Keychain over
// the Secret Service), never in the settings file or a log, and asked for with
// its echo off when the store has none. The mailing run gets it through the
// password source of its context.
#pragma once

#include <string>

#include "mailing/SignIn.h"
#include "settings/Settings.h"

class QWidget;

namespace zarvo {

class TPasswordStore {
public:
    enum TRead { psFound, psMissing, psFailed };
    virtual ~TPasswordStore() = default;
    // psFound with the password, psMissing, or psFailed with the store's words.
    virtual TRead Read(const std::string& key, std::string* password, std::string* error) = 0;
    virtual bool Write(const std::string& key, const std::string& password, std::string* error) = 0;
    // Removes what the key holds; true also when it held nothing.
    virtual bool Remove(const std::string& key, std::string* error) {
        *error = key.empty() ? std::string() : std::string("not supported");
        return false;
    }
};

// The store in force: the desktop's unless a test put another in its place.
TPasswordStore& PasswordStore();
// Installs store (null: the desktop's again); gives back the one replaced.
TPasswordStore* SetPasswordStore(TPasswordStore* store);

// The store's key of the settings' login: user name and server.
std::string PasswordKey(const TSettings& settings);

// Asks for the password of the settings' login, echo off; false when the user
// cancelled or gave none.
bool AskPassword(QWidget* parent, const TSettings& settings, std::string* password);

// Asks for a secret under the prompt (the newsroom's password, its key's
// passphrase), echo off; false when the user cancelled or gave none.
bool AskSecret(QWidget* parent, const std::string& prompt, std::string* secret);

// Keeps the password in the store. When the store fails, says so and keeps it
// for this run of the program only.
void KeepPassword(const TSettings& settings, const std::string& password);

// The password for a session: from the store (or this run's memory), else
// asked for and kept. False when there is none.
bool ObtainPassword(const TSettings& settings, std::string* password);
// The same from the store or this run's memory only, never asking: for work
// the user did not start.
bool KeptPassword(const TSettings& settings, std::string* password);

// Forgets the passwords kept for this run only (tests start afresh with it).
void ForgetRunPasswords();

// The store in force as the core reaches it (for the sign-in's refresh token).
TSecretAccess StoreAccess();

// Signs in with the settings' provider in the system's browser (through the
// dialog seam's OpenDocument), keeps the refresh token in the store and the
// access token in memory; a small box with Cancel waits meanwhile. False
// with the text for the user.
bool SignIn(QWidget* parent, const TSettings& settings, std::string* error);
// Removes the settings' refresh token and forgets the access token.
bool SignOut(const TSettings& settings, std::string* error);
// The access token for the settings' login, from this run of the program's
// memory or refreshed with the stored refresh token; refused: get a fresh one.
bool ObtainToken(const TSettings& settings, bool refused, std::string* token, std::string* why);
// Forgets the access tokens in memory (tests start afresh with it).
void ForgetTokens();

}  // namespace zarvo
