// Sending from the command line: the same mailing run as the Send command,
// without a window, for scripts, schedulers and servers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mailing/SignIn.h"
#include "settings/Settings.h"

namespace zarvo {

// The exit codes of a send from the command line.
enum : int {
    kExitAllReached = 0,  // every waiting contact was reached (or nothing was waiting)
    kExitSomeLeft = 1,    // some were refused (in this run or before), are still deferred, or were left unfinished
    kExitNotSent = 2,     // no project, no directory, no connection, greeting or login
    kExitUsage = 64,      // the command line was wrong
    kExitQuota = 75,      // the day's quota was used up: run again at the time said (EX_TEMPFAIL)
};

struct TSendOptions {
    bool help = false;
    std::string project;
    bool testMode = false;
    std::string settingsFile;  // empty: the program's own
    std::optional<std::string> server;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> retries;
    std::optional<std::uint32_t> retryWaitSeconds;
    std::string passwordFile;
    // Files sent with this run's messages after the project's own; the
    // project keeps its list.
    std::vector<std::string> attachments;
    // Send attachments over the size limit without asking (a run without a
    // window cannot ask: without this it stops).
    bool acceptSize = false;
    // Contacts whose message the server never confirmed wait again and are mailed.
    bool resendUnconfirmed = false;
    // --publish PROJECT: put the release on the newsroom instead of sending it.
    std::string publish;
    // --check-returns PROJECT: read the mailbox for what came back to the
    // project's runs instead of sending.
    std::string checkReturns;
    // Settings by name: written (then the program exits) and listed.
    std::vector<std::string> sets;  // KEY=VALUE, in order
    bool showSettings = false;
    // Sign in with the provider (OAuth 2.0) and keep the refresh token.
    bool signIn = false;
    // The refresh token in this file instead of the desktop's secret store
    // (for --send; --sign-in writes it there).
    std::string oauthTokenFile;
    // When the day's quota is used up, wait until it allows more instead of
    // exiting with kExitQuota.
    bool waitForQuota = false;
    // Started by a timer (ScheduleSend): a used-up quota sets a timer for
    // the time it allows more.
    bool scheduled = false;
    // With --send: only the forecast and the contacts the run would mail.
    bool dryRun = false;
};

// True when the arguments ask for the command line rather than the window:
// any argument with two dashes.
bool WantsCommandLine(int argc, char** argv);

// Reads the arguments after the program's name; false with the reason on a
// usage error.
bool ParseSendOptions(const std::vector<std::string>& args, TSendOptions* options, std::string* error);

// The first line of the file, without its line end; false when it cannot be read.
bool ReadPasswordFile(const std::string& path, std::string* password);

// The text of --help.
std::string SendUsage();

// The password of the settings' login from the desktop's secret store; false
// when it holds none.
using TStoredPassword = std::function<bool(const TSettings& settings, std::string* password)>;

// The settings a command-line run uses: the program's own file when there is
// one (it may not exist yet), else the file the options name, which must be
// readable; false, with the complaint on err, when it is not.
bool LoadCommandLineSettings(const TSendOptions& options, const std::string& programSettings, TSettings* settings,
                             std::FILE* err);

// The options that change the settings for one run (--server, --port,
// --retries, --retry-wait, --test-mode).
void ApplyRunOptions(const TSendOptions& options, TSettings* settings);

// --dry-run: the forecast of the run and the contacts it would mail, one a
// line; nothing sent, no file changed, no lock held beyond the reading. The
// exit code (kExitAllReached, or kExitNotSent for what cannot be read).
int CommandLineDryRun(const TSendOptions& options, std::FILE* out, std::FILE* err);

// A complaint on err, in the command line's error form.
void Complain(std::FILE* err, const std::string& text);

// A warning on err for each secret file the options name that others than
// its owner may read or change.
void WarnIfSecretFileOpen(const TSendOptions& options, std::FILE* err);

// The login of a command-line run, made once for the send, the note and the
// returns check alike: it warns of secret files others may read, then gives
// the password (the first line of --password-file, else the desktop's store)
// or, for a sign-in, the token (--oauth-token-file, else the store). It must
// outlive the run that asks it.
class TCommandLineLogin {
public:
    TCommandLineLogin(const TSendOptions& options, const TSettings& settings, const TStoredPassword& stored,
                      const TSecretAccess& secrets, std::FILE* err);
    // For a sign-in, the token; false, with the reason on err, when the
    // settings name no client to sign in with.
    bool UseToken();
    std::function<bool(std::string*)> Password();
    std::function<bool(bool, std::string*, std::string*)> Token() const { return token_; }
    // After the run: says so when the password file could not be read.
    void SayProblems() const;

private:
    const TSendOptions& options_;
    const TSettings& settings_;
    TStoredPassword stored_;
    TSecretAccess secrets_;
    std::FILE* err_;
    std::function<bool(bool, std::string*, std::string*)> token_;
    bool passwordUnreadable_ = false;
};

// Sends as the options say; the exit code. Lines for each contact and the
// summary go to out, complaints to err. SIGINT and SIGTERM end the run like
// Cancel.
int CommandLineSend(const TSendOptions& options, const TStoredPassword& stored, std::FILE* out, std::FILE* err,
                    const TSecretAccess& secrets = {});

// --sign-in: prints the address to open, waits for the browser's answer and
// keeps the refresh token (in the token file when one is named); the exit code.
int CommandLineSignIn(const TSendOptions& options, const TSecretAccess& secrets, std::FILE* out, std::FILE* err);

// Publishes options.publish on the settings' newsroom, logging in with the
// newsroom's password from secrets (StoredNewsroomPassword) where it needs
// one; then, where the project asks for it at the embargo's lifting, sends
// the note that it is public to the contacts owed it (the mail login's
// password from options.passwordFile or stored). The exit code:
// kExitAllReached published (every note due sent), kExitSomeLeft published
// with notes still owed, kExitNotSent not published.
int CommandLinePublish(const TSendOptions& options, const TSecretAccess& secrets, std::FILE* out, std::FILE* err,
                       const TStoredPassword& stored = {});

// The whole command line: parse, --help, send or publish; the exit code.
int CommandLineMain(int argc, char** argv, const TStoredPassword& stored, const TSecretAccess& secrets = {});

}  // namespace zarvo
