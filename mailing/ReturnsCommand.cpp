// The returns check from the command line.
#include "mailing/ReturnsCommand.h"

#include <cstring>
#include <ctime>

#include "base/BuiltinTexts.h"
#include "base/ProgramFiles.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "mailing/SendReport.h"
#include "media/ContactImport.h"
#include "project/ProjectFile.h"
#include "project/ProjectLock.h"

namespace zarvo {

// The body is the same ReturnsSummary text that the command prints on out; only the dated heading
// above it is added here.
std::string ReturnsReportSection(const TReturnsCheck& check, const TMediaDirectory& dir) {
    return Fmt(Txt(txCheckReportHead), ReportDateText()) + "\n" + ReturnsSummary(check, dir) + "\n";
}

// Whatever can fail locally is settled before the mailbox is contacted: settings, directory,
// marks, lock, project, sign-in. Each of those failures returns kExitNotSent with nothing saved.
// After the check the results are saved, the summary is printed and the exit code is chosen.
int CommandLineCheckReturns(const TSendOptions& options, const TStoredPassword& stored, const TSecretAccess& secrets,
                            std::FILE* out, std::FILE* err) {
    const TProgramFiles files = LocateProgramFiles("");
    TSettings settings;
    if (!LoadCommandLineSettings(options, files.settings, &settings, err)) return kExitNotSent;
    TMediaDirectory directory;
    const std::string directoryFile = UserDirectoryFile(files.directory);
    if (!LoadDirectoryFile(&directory, directoryFile)) {
        Complain(err, Fmt(Txt(txCliDirectoryUnreadable), directoryFile));
        return kExitNotSent;
    }
    TContactMarks marks;
    if (!LoadContactMarks(directoryFile, &marks)) {
        Complain(err, Fmt(Txt(txCliDirectoryUnreadable), ContactMarksPath(directoryFile)));
        return kExitNotSent;
    }
    const std::string& project = options.checkReturns;
    // The check writes the project's marks and report as a run does: not
    // while a run of it goes on.
    TProjectLock lock;
    // The lock is a local of the whole function, so it spans both the reading of the project and
    // the saves at the end.
    if (const TProjectLock::TResult taken = lock.Take(project); taken != TProjectLock::TResult::Taken) {
        if (taken == TProjectLock::TResult::Busy) Complain(err, Fmt(Txt(txCliProjectBusy), project));
        else Complain(err, Fmt(Txt(txCliProjectUnreadable), project));
        return kExitNotSent;
    }
    const TReleaseOwner owned = NewOwnedRelease();
    TPressRelease* release = owned.get();
    TReturnsState state;
    // The directory has to be loaded by now, since the project is read against it. The returns
    // state is read only once the project itself could be.
    if (!ReadProjectFile(project, release, &directory) || !LoadReturnsState(project, &state)) {
        Complain(err, Fmt(Txt(txCliProjectUnreadable), project));
        return kExitNotSent;
    }

    TImapAccount account = MailboxAccount(settings);
    TCommandLineLogin login(options, settings, stored, secrets, err);
    if (MailboxSignsIn(settings)) {
        if (!login.UseToken()) return kExitNotSent;
        account.token = login.Token();
    } else {
        account.password = login.Password();
    }
    TReturnsInput in;
    // The input points at these locals instead of copying them, so the check works on the same
    // objects that are saved below.
    in.directory = &directory;
    in.marks = &marks;
    // strnlen stops at the field's size, so a field filled to its last byte without a terminating
    // zero is not read past its end.
    in.mail.sender = std::string(release->ContactEmail, strnlen(release->ContactEmail, sizeof release->ContactEmail));
    in.mail.unsubscribe =
        std::string(settings.UnsubscribeAddress, strnlen(settings.UnsubscribeAddress, sizeof settings.UnsubscribeAddress));
    in.mail.oneClickUrl = std::string(settings.UnsubscribeUrl, strnlen(settings.UnsubscribeUrl, sizeof settings.UnsubscribeUrl));
    in.mail.oneClickKey = std::string(settings.UnsubscribeKey, strnlen(settings.UnsubscribeKey, sizeof settings.UnsubscribeKey));
    in.state = &state;
    in.now = static_cast<std::int64_t>(std::time(nullptr));
    in.moveTo = std::string(SlotView(settings.MoveTo, sizeof settings.MoveTo));

    NetStartup();
    TNetStatus status;
    const TReturnsCheck check = CheckReturns(account, in, &status);
    NetCleanup();
    login.SayProblems();

    // What the check read is kept even when the mailbox went away halfway.
    bool bounced = false;
    for (const TReturnFinding& f : check.findings) bounced = bounced || f.kind == fkBounced;
    std::string failed;
    // The saves form a chain: failed keeps the first path that could not be written, and the later
    // saves are skipped. If the marks fail, a bounce has already rewritten the project, but state
    // and report stay as they were.
    if (bounced && !WriteProjectFile(project, release, &directory)) failed = project;
    if (failed.empty() && !SaveContactMarks(directoryFile, marks)) failed = ContactMarksPath(directoryFile);
    if (failed.empty() && !SaveReturnsState(project, state)) failed = ReturnsStatePath(project);
    // A check that read nothing adds no section to the report.
    if (failed.empty() && check.read > 0 && !WriteReportSection(project, ReturnsReportSection(check, directory)))
        failed = ReportPath(project);

    std::fputs(ReturnsSummary(check, directory).c_str(), out);
    std::fflush(out);
    // A failed check outranks a failed save: with both, only the check's error is reported and the
    // code is kExitNotSent.
    if (!check.ok) {
        Complain(err, Fmt(Txt(txCheckFailed), account.server, check.error));
        return kExitNotSent;
    }
    if (!failed.empty()) {
        Complain(err, Fmt(Txt(txCliCheckMarksNotSaved), failed));
        return kExitSomeLeft;
    }
    return kExitAllReached;
}

}  // namespace zarvo
