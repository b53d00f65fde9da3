// Sending from the command line over the same mailing run as the window.
#include "mailing/CommandLine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>

#include "base/BuiltinTexts.h"
#include "base/ProgramFiles.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/CommandLineHost.h"
#include "mailing/Forecast.h"
#include "mailing/Greeting.h"
#include "mailing/MailingRun.h"
#include "mailing/QuotaHistory.h"
#include "mailing/SendingHours.h"
#include "mailing/ScheduledSend.h"
#include "mailing/SendMailing.h"
#include "mailing/ReturnsCommand.h"
#include "mailing/SentCopy.h"
#include "media/ContactImport.h"
#include "media/ContactMarks.h"
#include "mailing/SendReport.h"
#include "mailing/SendPlan.h"
#include "mailing/SettingsCommand.h"
#include "media/MediaDirectory.h"
#include "media/Selection.h"
#include "net/SmtpSecure.h"
#include "project/ProjectFile.h"
#include "project/MarkJournal.h"
#include "project/ProjectLock.h"
#include "render/Preview.h"
#include "settings/Presets.h"
#include "settings/SettingKeys.h"

namespace zarvo {

namespace {

// Accepts plain decimal digits from low to high, both included; a sign, a blank or an empty text
// is refused. On failure value stays as it was and error gets the message. For --port, "0" passes
// the digit test but fails n < 1, and "65536" fails n > 65535.
template <class T>
bool TakeNumber(const std::string& option, const std::string& text, std::uint64_t low, std::uint64_t high,
                std::optional<T>* value, std::string* error) {
    std::uint64_t n = 0;
    // Ten digits give at most 9999999999, which fits 64 bits, so stoull cannot throw for range.
    bool ok = !text.empty() && text.size() <= 10;
    for (char c : text) ok = ok && c >= '0' && c <= '9';
    if (ok) n = std::stoull(text);
    if (!ok || n < low || n > high) {
        *error = Fmt(Txt(txCliBadNumber), option, text);
        return false;
    }
    *value = static_cast<T>(n);
    return true;
}

}  // namespace

// The first line of the file, without its line end; false when it cannot be read.
bool ReadPasswordFile(const std::string& path, std::string* password) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::getline(file, *password);
    // Binary mode leaves the carriage return of a CRLF file in the line; it would otherwise become
    // part of the password.
    if (!password->empty() && password->back() == '\r') password->pop_back();
    // An empty file sets failbit but not badbit, so it counts as read and gives an empty password.
    return !file.bad();
}

namespace {

// "0644", as chmod takes it.
std::string OctalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

bool WantsCommandLine(int argc, char** argv) {
    // Every option of ours has two dashes; the toolkit's own have one.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--", 2) == 0) return true;
    return false;
}

bool ParseSendOptions(const std::vector<std::string>& args, TSendOptions* o, std::string* error) {
    *o = TSendOptions{};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help") {
            o->help = true;
            continue;
        }
        if (a == "--show-settings" || a == "--sign-in") {
            (a == "--sign-in" ? o->signIn : o->showSettings) = true;
            continue;
        }
        if (a == "--wait-for-quota" || a == "--wait" || a == "--scheduled") {
            (a == "--scheduled" ? o->scheduled : o->waitForQuota) = true;
            continue;
        }
        if (a == "--test-mode" || a == "--accept-size") {
            (a == "--test-mode" ? o->testMode : o->acceptSize) = true;
            continue;
        }
        if (a == "--resend-unconfirmed" || a == "--dry-run") {
            (a == "--dry-run" ? o->dryRun : o->resendUnconfirmed) = true;
            continue;
        }
        const bool takesValue = a == "--send" || a == "--settings" || a == "--server" || a == "--port" ||
                                a == "--retries" || a == "--retry-wait" || a == "--password-file" ||
                                a == "--attach" || a == "--set" || a == "--publish" || a == "--check-returns" ||
                                a == "--oauth-token-file";
        if (!takesValue) {
            *error = Fmt(Txt(txCliUnknownOption), a);
            return false;
        }
        if (i + 1 >= args.size()) {
            *error = Fmt(Txt(txCliMissingValue), a);
            return false;
        }
        const std::string& v = args[++i];
        if (a == "--send") o->project = v;
        else if (a == "--settings") o->settingsFile = v;
        else if (a == "--server") o->server = v;
        else if (a == "--password-file") o->passwordFile = v;
        else if (a == "--attach") o->attachments.push_back(v);
        else if (a == "--publish") o->publish = v;
        else if (a == "--check-returns") o->checkReturns = v;
        else if (a == "--set") o->sets.push_back(v);
        else if (a == "--oauth-token-file") o->oauthTokenFile = v;
        else if (a == "--port" && !TakeNumber(a, v, 1, 65535, &o->port, error)) return false;
        else if (a == "--retries" && !TakeNumber(a, v, 0, 100, &o->retries, error)) return false;
        else if (a == "--retry-wait" && !TakeNumber(a, v, 0, 86400, &o->retryWaitSeconds, error)) return false;
    }
    // The newsroom and the returns check name their project instead of --send:
    // one command a run, never one silently passed by.
    if ((!o->project.empty()) + (!o->publish.empty()) + (!o->checkReturns.empty()) > 1) {
        *error = Txt(txCliSeparateRuns);
        return false;
    }
    // Writing settings is a call of its own: a send reads them as they are.
    if (!o->sets.empty() && (!o->project.empty() || !o->publish.empty() || !o->checkReturns.empty())) {
        *error = Txt(txCliSetWithSend);
        return false;
    }
    if (o->dryRun && o->project.empty()) {
        *error = Txt(txCliDryRunNeedsSend);
        return false;
    }
    const bool settingsOnly = !o->sets.empty() || o->showSettings || o->signIn;
    if (!o->help && !settingsOnly && o->project.empty() && o->publish.empty() && o->checkReturns.empty()) {
        *error = Txt(txCliNoProject);
        return false;
    }
    return true;
}

std::string SendUsage() {
    std::string presets;
    for (const TPreset& p : BuiltinPresets().presets) presets += Fmt(Txt(txSettingHelpLine), p.id, p.name);
    return Txt(txCliUsage) + Fmt(Txt(txCliUsageSettings), SettingKeysHelp(), presets) + Txt(txCliPublishUsage) +
           Txt(txCliUsageReturns);
}

void ApplyRunOptions(const TSendOptions& options, TSettings* settings) {
    if (options.server) CopyToSlot(settings->SmtpServer, sizeof settings->SmtpServer, *options.server);
    if (options.port) settings->ServerPort = *options.port;
    if (options.retries) settings->Retries = *options.retries;
    if (options.retryWaitSeconds) settings->RetryWaitMs = *options.retryWaitSeconds * 1000u;
    if (options.testMode) settings->TestMode = 1;
}

void WarnIfSecretFileOpen(const TSendOptions& options, std::FILE* err) {
    // As ssh does for keys: a secret others may read is no longer only the user's.
    for (const auto& [path, text] : {std::pair{&options.passwordFile, txCliPasswordFileOpen},
                                     std::pair{&options.oauthTokenFile, txCliTokenFileOpen}})
        if (struct stat st {}; !path->empty() && ::stat(path->c_str(), &st) == 0 && (st.st_mode & 077) != 0)
            Complain(err, Fmt(Txt(text), *path, OctalMode(st.st_mode)));
}

TCommandLineLogin::TCommandLineLogin(const TSendOptions& options, const TSettings& settings,
                                     const TStoredPassword& stored, const TSecretAccess& secrets, std::FILE* err)
    : options_(options), settings_(settings), stored_(stored), secrets_(secrets), err_(err) {
    WarnIfSecretFileOpen(options, err);
}

bool TCommandLineLogin::UseToken() {
    // The refresh token from the file or the store, the access token in memory for this run only.
    TOAuthClient client;
    std::string why;
    if (!SettingsOAuthClient(settings_, &client, &why)) {
        Complain(err_, why);
        return false;
    }
    token_ = TokenFunction(MakeTokenSource(settings_, client, secrets_, options_.oauthTokenFile));
    return true;
}

std::function<bool(std::string*)> TCommandLineLogin::Password() {
    return [this](std::string* password) {
        if (options_.passwordFile.empty()) return stored_ && stored_(settings_, password);
        if (ReadPasswordFile(options_.passwordFile, password)) return true;
        passwordUnreadable_ = true;
        return false;
    };
}

void TCommandLineLogin::SayProblems() const {
    if (passwordUnreadable_) Complain(err_, Fmt(Txt(txCliPasswordUnreadable), options_.passwordFile));
}

void Complain(std::FILE* err, const std::string& text) {
    std::fputs(Fmt(Txt(txCliError), text).c_str(), err);
}

bool LoadCommandLineSettings(const TSendOptions& options, const std::string& programSettings, TSettings* settings,
                             std::FILE* err) {
    SetDefaultSettings(settings);
    if (options.settingsFile.empty()) {
        if (!programSettings.empty()) LoadSettings(settings, programSettings);
        return true;
    }
    // The program's own file may not exist yet; one named on purpose must.
    if (LoadSettings(settings, options.settingsFile)) return true;
    Complain(err, Fmt(Txt(txCliSettingsUnreadable), options.settingsFile));
    return false;
}

int CommandLineSend(const TSendOptions& options, const TStoredPassword& stored, std::FILE* out, std::FILE* err,
                    const TSecretAccess& secrets) {
    // The same files the window uses: beside a program in its build folder,
    // else the user's settings and directory.
    const TProgramFiles files = LocateProgramFiles("");
    if (options.dryRun) return CommandLineDryRun(options, out, err);
    TSettings settings;
    if (!LoadCommandLineSettings(options, files.settings, &settings, err)) return kExitNotSent;
    ApplyRunOptions(options, &settings);

    TMediaDirectory directory;
    // The user's own directory, made from the sample the first time, as the
    // window reads it.
    const std::string directoryFile = UserDirectoryFile(files.directory);
    if (!LoadDirectoryFile(&directory, directoryFile)) {
        Complain(err, Fmt(Txt(txCliDirectoryUnreadable), directoryFile));
        return kExitNotSent;
    }
    // One run of a project at a time, from before its marks are read until
    // they, the report and the journal are written: a second run would mail
    // the same contacts again.
    TProjectLock lock;
    if (const TProjectLock::TResult taken = lock.Take(options.project); taken != TProjectLock::TResult::Taken) {
        if (taken == TProjectLock::TResult::Busy) Complain(err, Fmt(Txt(txCliProjectBusy), options.project));
        else if (errno == ENOENT) Complain(err, Fmt(Txt(txCliProjectUnreadable), options.project));
        else Complain(err, Fmt(Txt(txCliProjectNotLocked), options.project, std::strerror(errno)));
        return kExitNotSent;
    }
    const TReleaseOwner owned = NewOwnedRelease();
    TPressRelease* release = owned.get();
    if (!ReadProjectFile(options.project, release, &directory)) {
        Complain(err, Fmt(Txt(txCliProjectUnreadable), options.project));
        return kExitNotSent;
    }
    // A run that was killed left its marks in the journal: they count first.
    if (SettleLeftJournal(options.project, release, &directory) < 0) {
        Complain(err, Fmt(Txt(txCliMarksNotSaved), options.project));
        return kExitNotSent;
    }
    // This run's files go after the project's own; the project keeps its list.
    const std::int32_t projectAttachments = release->AttachmentCount;
    for (const std::string& file : options.attachments) {
        if (!AddAttachment(release, file)) {
            Complain(err, Fmt(Txt(txAttachmentNotAdded), file, kMaxAttachments));
            return kExitUsage;
        }
    }
    if (!IsReleaseComplete(*release)) {
        Complain(err, Txt(txCliReleaseIncomplete));
        return kExitNotSent;
    }
    // Addresses that asked for no more releases (or have left) are not mailed.
    TContactMarks marks;
    if (!LoadContactMarks(directoryFile, &marks)) {
        // Unreadable marks could let an unsubscribed address be mailed.
        Complain(err, Fmt(Txt(txCliDirectoryUnreadable), ContactMarksPath(directoryFile)));
        return kExitNotSent;
    }
    // Only on the user's word does a contact that may have the release get it again.
    if (options.resendUnconfirmed && !settings.TestMode) {
        if (const std::int32_t again = ResendUnconfirmedStates(&directory); again > 0)
            std::fprintf(out, "%s\n", Fmt(Txt(txCliResendUnconfirmed), again).c_str());
    }
    const std::int32_t unconfirmed = CountUnconfirmed(directory);
    THeldContacts held(&directory, marks);
    if (held.Count() > 0) std::fprintf(out, "%s\n", Fmt(Txt(txMarkedNotSent), held.Count()).c_str());
    std::int32_t waiting = 0;
    CountStates(directory, &waiting, nullptr);
    if (waiting < 1 && unconfirmed > 0) {
        std::fprintf(out, "%s\n", Fmt(Txt(txCliUnconfirmedLeft), unconfirmed).c_str());
        return kExitSomeLeft;
    }
    if (waiting < 1) {
        // Refused by an earlier run is not reached: a mended address needs
        // "Retry Refused" in the window before the next run, and a script must see it.
        if (const std::int32_t refused = CountRefused(directory); refused > 0) {
            std::fprintf(out, "%s\n", Fmt(Txt(txCliNothingButRefused), refused).c_str());
            return kExitSomeLeft;
        }
        std::fprintf(out, "%s\n", Txt(txCliNothingWaiting));
        return kExitAllReached;
    }
    if (const std::string warning = LoginSenderWarning(settings, release->ContactEmail); !warning.empty())
        Complain(err, warning);
    if (const std::string problem = GreetingCheck(*release, directory); !problem.empty()) {
        Complain(err, problem);
        return kExitNotSent;
    }

    // What the run will take, before anything is sent.
    std::fputs(ForecastText(RunForecast(settings, *release, waiting, {}, WallSeconds())).c_str(), out);
    std::fflush(out);

    TCommandLineHost host(out, err, &directory);
    TSendRequest request;
    request.release = release;
    request.settings = &settings;
    request.directory = &directory;
    request.projectFileName = options.project;
    request.kitSizeAccepted = options.acceptSize;
    TMarkJournal journal;
    if (!settings.TestMode && !journal.Open(options.project)) {
        Complain(err, Fmt(Txt(txCliJournalNotMade), MarkJournalPath(options.project), std::strerror(errno)));
        return kExitNotSent;
    }
    if (journal.IsOpen()) request.journal = &journal;
    TCommandLineLogin login(options, settings, stored, secrets, err);
    request.password = login.Password();
    if (settings.UseAuth && settings.AuthMethod == amOAuth) {
        if (!login.UseToken()) return kExitNotSent;
        request.token = login.Token();
    }

    // The run as it is, its summary written as it ends.
    auto runner = [&](const TMailingContext& given) {
        TMailingContext ctx = given;
        ctx.host = &host;
        ctx.waitForQuota = options.waitForQuota;
        TMailingRun run;
        TNetStatus status;
        {
            const TStopSignals signals;
            NetStartup();
            // The progress line shows each command and reply as the window's dialog does.
            if (::isatty(::fileno(err))) status.callback = MailingStatusHandler;
            run = RunMailing(ctx, &status);
            host.EndProgress();
            NetCleanup();
        }

        login.SayProblems();
        // Each contact's line went as the run came to it: the summary closes them.
        if (!host.boxes.empty()) std::fprintf(out, "\n%s\n", host.boxes.back().c_str());
        std::fflush(out);
        // Nobody could answer the size question: say how to send anyway.
        if (host.declined) Complain(err, Txt(txCliSizeNotAccepted));
        // One copy in Sent, as the message went out (this run's attachments too).
        FileSentCopyAfterRun(settings, ctx, run, &status, out, err);
        held.Restore();
        return run;
    };
    // The project keeps its own attachments, not this run's.
    auto saveMarks = [&] {
        release->AttachmentCount = projectAttachments;
        return WriteProjectFile(options.project, release, &directory);
    };
    const TSendResult sent = SendMailing(request, runner, saveMarks);
    release->AttachmentCount = projectAttachments;
    const TMailingRun& run = sent.run;
    if (sent.marksChanged && !sent.marksSaved) {
        // The journal keeps the marks for the next open or run.
        Complain(err, Fmt(Txt(txCliMarksNotSaved), options.project));
        return kExitSomeLeft;
    }
    journal.Close(true);
    if (!sent.messageIdsKept) Complain(err, Fmt(Txt(txMessageIdsNotKept), ReturnsStatePath(options.project)));
    if (!run.ReportProblem.empty()) Complain(err, run.ReportProblem);
    // The day's quota is used up, or the sending hours are over: the contacts
    // left wait for the time the run may go on.
    if (run.End == reStopped && run.QuotaUntil > 0) {
        const std::string at = run.OutsideHours ? WindowTimeText(run.QuotaUntil, WallSeconds())
                                                : QuotaTimeText(run.QuotaUntil, WallSeconds());
        Complain(err, Fmt(Txt(run.OutsideHours ? txCliHoursAgain : txCliQuotaAgain), at));
        if (options.scheduled) {
            // A timer's run: the next timer sends the rest when the quota allows.
            TScheduleRequest next;
            next.program = ExecutablePath();
            next.project = options.project;
            next.at = run.QuotaUntil;
            next.acceptSize = options.acceptSize;
            next.environment = ScheduleEnvironment();
            std::string unit, why;
            if (ScheduleSend(next, &unit, &why) == TScheduleResult::kScheduled)
                std::fprintf(out, "%s\n", Fmt(Txt(txCliQuotaTimerSet), at).c_str());
            else
                Complain(err, Fmt(Txt(txCliQuotaTimerNotSet), why));
        }
        return kExitQuota;
    }
    if (!run.Opened) return kExitNotSent;
    if (!run.ReportProblem.empty()) return kExitSomeLeft;
    const bool allReached = run.End == reCompleted && run.RefusedCount == 0 && run.DeferredCount == 0 &&
                            run.UnconfirmedCount == 0 && (run.TestMode || (run.NotTried == 0 && unconfirmed == 0));
    return allReached ? kExitAllReached : kExitSomeLeft;
}

int CommandLineSignIn(const TSendOptions& options, const TSecretAccess& secrets, std::FILE* out, std::FILE* err) {
    const TProgramFiles files = LocateProgramFiles("");
    TSettings settings;
    SetDefaultSettings(&settings);
    const std::string path = options.settingsFile.empty() ? files.settings : options.settingsFile;
    if (!options.settingsFile.empty() && !LoadSettings(&settings, path)) {
        Complain(err, Fmt(Txt(txCliSettingsUnreadable), path));
        return kExitNotSent;
    }
    if (options.settingsFile.empty() && !path.empty()) LoadSettings(&settings, path);
    TOAuthClient client;
    std::string error;
    if (!SettingsOAuthClient(settings, &client, &error)) {
        Complain(err, error);
        return kExitNotSent;
    }
    TOAuthTokens tokens;
    bool signedIn = false;
    {
        const TStopSignals signals;
        signedIn = OAuthSignIn(
            client,
            [&](const std::string& url) {
                std::fprintf(out, "%s\n%s\n", Txt(txCliSignInOpen), url.c_str());
                std::fflush(out);
            },
            [] { return TStopSignals::Received(); }, &tokens, &error);
    }
    if (!signedIn) {
        Complain(err, error);
        return kExitNotSent;
    }
    if (tokens.refresh.empty()) {
        Complain(err, Txt(txCliNoRefreshToken));
        return kExitNotSent;
    }
    bool kept;
    if (!options.oauthTokenFile.empty()) {
        kept = WriteTokenFile(options.oauthTokenFile, tokens.refresh, &error);
    } else {
        std::string why;
        kept = secrets.write && secrets.write(RefreshTokenKey(settings), tokens.refresh, &why);
        if (!kept) error = Fmt(Txt(txSecretStoreFailed), why);
    }
    WipeSecret(tokens.refresh);
    WipeSecret(tokens.access);
    if (!kept) {
        Complain(err, error);
        return kExitNotSent;
    }
    std::fprintf(out, "%s\n", Txt(options.oauthTokenFile.empty() ? txCliSignedInStore : txCliSignedInFile));
    return kExitAllReached;
}

int CommandLineMain(int argc, char** argv, const TStoredPassword& stored, const TSecretAccess& secrets) {
    std::vector<std::string> args(argv + 1, argv + argc);
    TSendOptions options;
    std::string error;
    if (!ParseSendOptions(args, &options, &error)) {
        Complain(stderr, error);
        std::fputs(SendUsage().c_str(), stderr);
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(SendUsage().c_str(), stdout);
        return kExitAllReached;
    }
    if (options.signIn && options.sets.empty()) return CommandLineSignIn(options, secrets, stdout, stderr);
    if (!options.publish.empty()) return CommandLinePublish(options, secrets, stdout, stderr, stored);
    if (!options.checkReturns.empty()) return CommandLineCheckReturns(options, stored, secrets, stdout, stderr);
    if (options.project.empty()) return SettingsCommand(options.settingsFile, options.sets, options.showSettings, stdout, stderr);
    return CommandLineSend(options, stored, stdout, stderr, secrets);
}

}  // namespace zarvo
