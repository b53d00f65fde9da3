// The password in the desktop's secret store, and asking for it.
#include "settings/PasswordStore.h"

#include <QApplication>
#include <QEventLoop>
#include <QInputDialog>
#include <QLineEdit>
#include <QProgressDialog>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <qt6keychain/keychain.h>

#include "base/BuiltinTexts.h"
#include "app/DialogSeam.h"
#include "base/TextFormat.h"
#include "app/WindowShell.h"
#include "net/SmtpSecure.h"

namespace zarvo {

namespace {

// Runs a keychain job to its end. User input waits meanwhile: nothing else
// may start while the store is being asked.
void RunJob(QKeychain::Job& job) {
    // A job deletes itself after finishing unless told otherwise; these live on the caller's stack
    // and are still asked for their error and data once RunJob returns.
    job.setAutoDelete(false);
    // Never the plain-text file that Qt Keychain can fall back to.
    job.setInsecureFallback(false);
    // A job may finish inside start(), when the loop is not running yet and quit() has no effect.
    // Without this flag exec() would then wait for a signal that has already come.
    bool done = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    job.start();
    if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// Each call builds one job under the same service name, with the key telling the entries apart,
// and blocks in RunJob until it ends. The error text is written only when the store itself failed.
class TKeychainStore final : public TPasswordStore {
public:
    TRead Read(const std::string& key, std::string* password, std::string* error) override {
        QKeychain::ReadPasswordJob job(QString::fromUtf8(Txt(txKeychainService)));
        job.setKey(QStr(key));
        RunJob(job);
        if (job.error() == QKeychain::NoError) {
            *password = StdStr(job.textData());
            return psFound;
        }
        // Kept apart from a failure, so a caller can tell an entry that was never made from a
        // store that did not answer; the error text stays untouched.
        if (job.error() == QKeychain::EntryNotFound) return psMissing;
        *error = StdStr(job.errorString());
        return psFailed;
    }
    bool Write(const std::string& key, const std::string& password, std::string* error) override {
        QKeychain::WritePasswordJob job(QString::fromUtf8(Txt(txKeychainService)));
        job.setKey(QStr(key));
        job.setTextData(QStr(password));
        RunJob(job);
        if (job.error() == QKeychain::NoError) return true;
        *error = StdStr(job.errorString());
        return false;
    }
    bool Remove(const std::string& key, std::string* error) override {
        QKeychain::DeletePasswordJob job(QString::fromUtf8(Txt(txKeychainService)));
        job.setKey(QStr(key));
        RunJob(job);
        // An entry that is already gone counts as removed, so signing out twice succeeds.
        if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound) return true;
        *error = StdStr(job.errorString());
        return false;
    }
};

TKeychainStore gKeychain;
// Not owned: whoever installs another store keeps it alive until it is replaced.
TPasswordStore* gStore = &gKeychain;

// Passwords that the store could not keep, for this run of the program.
std::map<std::string, std::string> gRunPasswords;

}  // namespace

TPasswordStore& PasswordStore() {
    return *gStore;
}

// The built-in store is reported as null, so the result can be passed back in to restore what was
// there. Installing A over the keychain gives null; installing null afterwards gives A and brings
// the keychain back.
TPasswordStore* SetPasswordStore(TPasswordStore* store) {
    TPasswordStore* previous = gStore;
    gStore = store ? store : &gKeychain;
    return previous == &gKeychain ? nullptr : previous;
}

// A changed user name or server makes another key, so a password kept for the old pair is not
// offered to the new one.
std::string PasswordKey(const TSettings& s) {
    return Fmt(Txt(txPasswordKey), SlotView(s.SmtpUser, sizeof s.SmtpUser), SlotView(s.SmtpServer, sizeof s.SmtpServer));
}

bool AskPassword(QWidget* parent, const TSettings& s, std::string* password) {
    QInputDialog dialog(parent ? parent : QApplication::activeWindow());
    dialog.setWindowTitle(QString::fromUtf8(Txt(txPasswordCaption)));
    dialog.setLabelText(QStr(Fmt(Txt(txPasswordPrompt), SlotView(s.SmtpUser, sizeof s.SmtpUser),
                                 SlotView(s.SmtpServer, sizeof s.SmtpServer))));
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    // An empty entry counts as a cancel, and the caller's string is left as it was.
    if (dialog.exec() != QDialog::Accepted || dialog.textValue().isEmpty()) return false;
    *password = StdStr(dialog.textValue());
    dialog.setTextValue(QString());
    return true;
}

// Works as AskPassword does and shares its caption, but the caller words the prompt.
bool AskSecret(QWidget* parent, const std::string& prompt, std::string* secret) {
    QInputDialog dialog(parent ? parent : QApplication::activeWindow());
    dialog.setWindowTitle(QString::fromUtf8(Txt(txPasswordCaption)));
    dialog.setLabelText(QStr(prompt));
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    if (dialog.exec() != QDialog::Accepted || dialog.textValue().isEmpty()) return false;
    *secret = StdStr(dialog.textValue());
    dialog.setTextValue(QString());
    return true;
}

// Store first, memory only when that fails. A success also drops an earlier copy in memory,
// because KeptPassword looks there first and would go on returning the old password.
void KeepPassword(const TSettings& s, const std::string& password) {
    std::string error;
    const std::string key = PasswordKey(s);
    if (PasswordStore().Write(key, password, &error)) {
        auto kept = gRunPasswords.find(key);
        if (kept != gRunPasswords.end()) {
            // Overwritten before the erase, which would only free the string's memory.
            WipeSecret(kept->second);
            gRunPasswords.erase(kept);
        }
        return;
    }
    gRunPasswords[key] = password;
    MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txPasswordNotStored), error);
}

// A missing entry, a failed store and an empty stored password all give false, and the store's
// error text is dropped.
bool KeptPassword(const TSettings& s, std::string* password) {
    const std::string key = PasswordKey(s);
    auto kept = gRunPasswords.find(key);
    if (kept != gRunPasswords.end()) {
        *password = kept->second;
        return true;
    }
    std::string error;
    return PasswordStore().Read(key, password, &error) == TPasswordStore::psFound && !password->empty();
}

// The caller gets the typed password even when the store refuses it, since KeepPassword then holds
// it in memory. A wrong password is kept as well: nothing here tries it out.
bool ObtainPassword(const TSettings& s, std::string* password) {
    if (KeptPassword(s, password)) return true;
    if (!AskPassword(nullptr, s, password)) return false;
    KeepPassword(s, *password);
    return true;
}

TSecretAccess StoreAccess() {
    TSecretAccess a;
    // Each lambda asks for PasswordStore() when it is called, so an access handed out earlier
    // follows a later SetPasswordStore. Missing and failed both become false here.
    a.read = [](const std::string& key, std::string* secret, std::string* error) {
        return PasswordStore().Read(key, secret, error) == TPasswordStore::psFound;
    };
    a.write = [](const std::string& key, const std::string& secret, std::string* error) {
        return PasswordStore().Write(key, secret, error);
    };
    a.remove = [](const std::string& key, std::string* error) { return PasswordStore().Remove(key, error); };
    return a;
}

namespace {

// The access tokens of this run of the program, by the refresh token's key.
std::map<std::string, std::shared_ptr<TOAuthTokenSource>> gTokens;
std::mutex gTokensLock;  // the sessions of a run ask from their threads

// Gives one shared source per refresh token key. The lock spans both the lookup and the making, so
// two sessions asking at once cannot create two sources for one login. Null, with the reason in
// why, when the settings yield no client.
std::shared_ptr<TOAuthTokenSource> TokenSource(const TSettings& s, std::string* why) {
    std::lock_guard<std::mutex> hold(gTokensLock);
    const std::string key = RefreshTokenKey(s);
    auto it = gTokens.find(key);
    if (it != gTokens.end()) return it->second;
    TOAuthClient client;
    if (!SettingsOAuthClient(s, &client, why)) return nullptr;
    return gTokens[key] = MakeTokenSource(s, client, StoreAccess(), "");
}

}  // namespace

// OAuthSignIn drives the two lambdas: the first shows the box and opens the browser, the second is
// polled to learn whether to give up. The refresh token must reach the store before the new token
// source is put in the map, so a failed write leaves the earlier source in place.
bool SignIn(QWidget* parent, const TSettings& s, std::string* error) {
    TOAuthClient client;
    if (!SettingsOAuthClient(s, &client, error)) return false;
    QProgressDialog wait(QString::fromUtf8(Txt(txSignInWaiting)), QString::fromUtf8(Txt(txSignInCancel)), 0, 0,
                         parent ? parent : QApplication::activeWindow());
    wait.setWindowTitle(QString::fromUtf8(Txt(txSignInCaption)));
    wait.setWindowModality(Qt::WindowModal);
    wait.setMinimumDuration(0);
    TOAuthTokens tokens;
    bool opened = true;
    const bool ok = OAuthSignIn(
        client,
        [&](const std::string& url) {
            wait.show();
            opened = Dialogs().OpenDocument(url);
        },
        [&] {
            // Handling events here keeps the box drawn and its Cancel button working during the
            // wait; one round takes at most about 50 ms.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            // A browser that did not open can bring no answer, so that ends the wait just as
            // Cancel does.
            return wait.wasCanceled() || !opened;
        },
        &tokens, error);
    wait.hide();
    if (!ok) {
        if (!opened) *error = Txt(txSignInNoBrowser);
        return false;
    }
    // Without a refresh token there is nothing to keep for later runs, so the sign-in counts as
    // failed although an access token may have come.
    if (tokens.refresh.empty()) {
        *error = Txt(txCliNoRefreshToken);
        return false;
    }
    std::string why;
    const bool kept = PasswordStore().Write(RefreshTokenKey(s), tokens.refresh, &why);
    WipeSecret(tokens.refresh);
    if (!kept) {
        *error = Fmt(Txt(txSecretStoreFailed), why);
        return false;
    }
    TOAuthClient again = client;
    auto source = MakeTokenSource(s, again, StoreAccess(), "");
    // Seeded before it enters the map, so no other thread can pick it up half prepared.
    source->Seed(tokens);
    {
        std::lock_guard<std::mutex> hold(gTokensLock);
        gTokens[RefreshTokenKey(s)] = source;
    }
    WipeSecret(tokens.access);
    return true;
}

// Memory goes first, so the map forgets the source even when the store then fails to remove its
// entry. A session already holding the source keeps it alive through its shared pointer.
bool SignOut(const TSettings& s, std::string* error) {
    {
        std::lock_guard<std::mutex> hold(gTokensLock);
        gTokens.erase(RefreshTokenKey(s));
    }
    return PasswordStore().Remove(RefreshTokenKey(s), error);
}

bool ObtainToken(const TSettings& s, bool refused, std::string* token, std::string* why) {
    std::shared_ptr<TOAuthTokenSource> source = TokenSource(s, why);
    // Token runs after TokenSource has released the lock, so a slow refresh for one login does not
    // block lookups for another.
    return source && source->Token(refused, token, why);
}

void ForgetTokens() {
    std::lock_guard<std::mutex> hold(gTokensLock);
    gTokens.clear();
}

void ForgetRunPasswords() {
    // clear() alone would free the strings without overwriting them.
    for (auto& kept : gRunPasswords) WipeSecret(kept.second);
    gRunPasswords.clear();
}

}  // namespace zarvo
