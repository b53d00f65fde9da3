// Publishing from the command line: what the timer of an embargoed release
// starts at the embargo time, and what scripts use. Where the project asks
// for it, the note that the release is public follows the publication.
#include <time.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/BuiltinTexts.h"
#include "base/ProgramFiles.h"
#include "base/TextFormat.h"
#include "mailing/CommandLine.h"
#include "mailing/CommandLineHost.h"
#include "mailing/Publish.h"
#include "mailing/PublicNote.h"
#include "mailing/ReturnsCheck.h"
#include "mailing/SendReport.h"
#include "mailing/SentCopy.h"
#include "media/ContactImport.h"
#include "media/MediaDirectory.h"
#include "media/Selection.h"
#include "net/Socket.h"
#include "project/MarkJournal.h"
#include "project/ProjectFile.h"
#include "project/ProjectLock.h"

namespace zarvo {

namespace {

// The note after a publication, under the project's lock: the exit code
// (kExitAllReached when nothing more is owed).
int TellJournalists(const TSendOptions& options, const TSettings& settings, const TStoredPassword& stored,
                    const TSecretAccess& secrets, TPressRelease* release, std::int64_t now, std::FILE* out,
                    std::FILE* err) {
    const TProgramFiles files = LocateProgramFiles("");
    const std::string directoryFile = UserDirectoryFile(files.directory);
    TMediaDirectory directory;
    if (!LoadDirectoryFile(&directory, directoryFile)) {
        Complain(err, Fmt(Txt(txCliDirectoryUnreadable), directoryFile));
        return kExitSomeLeft;
    }
    ApplyToDirectory(&directory, release->Selection);
    // A release run that was killed left its marks in the journal: whom it
    // reached is owed the note too.
    if (SettleLeftJournal(options.publish, release, &directory) < 0) {
        Complain(err, Fmt(Txt(txCliMarksNotSaved), options.publish));
        return kExitSomeLeft;
    }
    // Addresses that asked for no more releases (or have left) get no note either.
    TContactMarks marks;
    if (!LoadContactMarks(directoryFile, &marks)) {
        Complain(err, Fmt(Txt(txCliDirectoryUnreadable), ContactMarksPath(directoryFile)));
        return kExitSomeLeft;
    }
    TPublicNoteRequest request;
    request.release = release;
    request.settings = &settings;
    request.directory = &directory;
    request.marks = &marks;
    request.projectFileName = options.publish;
    TCommandLineLogin login(options, settings, stored, secrets, err);
    request.password = login.Password();
    if (settings.UseAuth && settings.AuthMethod == amOAuth) {
        if (!login.UseToken()) return kExitSomeLeft;
        request.token = login.Token();
    }
    TCommandLineHost host(out, err);
    const auto runner = [&](const TMailingContext& given) {
        TMailingContext ctx = given;
        ctx.host = &host;
        host.SetDirectory(ctx.directory);
        ctx.waitForQuota = options.waitForQuota;
        TMailingRun run;
        TNetStatus status;
        {
            const TStopSignals signals;
            NetStartup();
            run = RunMailing(ctx, &status);
            host.EndProgress();
            NetCleanup();
        }
        login.SayProblems();
        if (!host.boxes.empty()) std::fprintf(out, "\n%s\n", host.boxes.back().c_str());
        std::fflush(out);
        // One copy of the note in Sent, as a send files one of the release.
        FileSentCopyAfterRun(settings, ctx, run, &status, out, err);
        return run;
    };
    const TPublicNoteResult note = SendPublicNote(request, now, runner, [&] {
        return WriteProjectFile(options.publish, release, &directory);
    });
    if (note.journalFailed) {
        Complain(err, Fmt(Txt(txPublicNoteNoJournal), MarkJournalPath(options.publish, kPublicNoteJournal),
                          std::strerror(errno)));
        return kExitSomeLeft;
    }
    if (!note.saved) {
        Complain(err, Fmt(Txt(txPublicNoteNotSaved), options.publish));
        return kExitSomeLeft;
    }
    if (!note.sent.run.ReportProblem.empty()) Complain(err, note.sent.run.ReportProblem);
    if (note.ran || note.told > 0) std::fprintf(out, "%s\n", PublicNoteSummary(note).c_str());
    return note.left > 0 || !note.sent.run.ReportProblem.empty() ? kExitSomeLeft : kExitAllReached;
}

}  // namespace

int CommandLinePublish(const TSendOptions& options, const TSecretAccess& secrets, std::FILE* out, std::FILE* err,
                       const TStoredPassword& stored) {
    const TProgramFiles files = LocateProgramFiles("");
    TSettings settings;
    if (!LoadCommandLineSettings(options, files.settings, &settings, err)) return kExitNotSent;
    // The note is a run of the project: one at a time. The page goes up at
    // its time whatever else runs; a note that cannot run now waits for the
    // next publication.
    TProjectLock lock;
    const TProjectLock::TResult taken = lock.Take(options.publish);
    const int lockError = errno;
    const TReleaseOwner owned = NewOwnedRelease();
    TPressRelease* release = owned.get();
    // The project's selection stays as it is: no directory is involved.
    if (!ReadProjectFile(options.publish, release, nullptr)) {
        Complain(err, Fmt(Txt(txCliProjectUnreadable), options.publish));
        return kExitNotSent;
    }
    std::string why;
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    if (EmbargoPending(*release, now)) {
        Complain(err, Fmt(Txt(txNewsroomEmbargoed), EmbargoTimeText(*release)));
        return kExitNotSent;
    }
    // The timer runs this with nobody to ask: the password and the key's
    // passphrase are the stored ones.
    std::unique_ptr<TNewsroomConnection> newsroom =
        OpenNewsroom(settings, StoredNewsroomPassword(settings, secrets), &why,
                     StoredSecret(NewsroomPassphraseKey(settings), secrets));
    if (!newsroom) {
        Complain(err, Fmt(Txt(txNewsroomFailed), why));
        return kExitNotSent;
    }
    if (PublishRelease(release, settings, *newsroom, now, &why) != TPublishResult::kPublished) {
        Complain(err, Fmt(Txt(txNewsroomFailed), why));
        return kExitNotSent;
    }
    newsroom.reset();
    std::fprintf(out, "%s\n", Fmt(Txt(txCliPublished), release->PublishedUrl).c_str());
    // Without the record the messages could not link the page.
    if (!WriteProjectFile(options.publish, release, nullptr)) {
        Complain(err, Fmt(Txt(txCliPublishNotSaved), options.publish));
        return kExitNotSent;
    }
    if (!PublicNoteDue(*release, now)) return kExitAllReached;
    if (taken != TProjectLock::TResult::Taken) {
        if (taken == TProjectLock::TResult::Busy) Complain(err, Fmt(Txt(txPublicNoteBusy), options.publish));
        else Complain(err, Fmt(Txt(txCliProjectNotLocked), options.publish, std::strerror(lockError)));
        return kExitSomeLeft;
    }
    return TellJournalists(options, settings, stored, secrets, release, now, out, err);
}

}  // namespace zarvo
