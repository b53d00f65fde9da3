// --dry-run: what a send of the project would do, read as the send reads it
// but with nothing written: the forecast, then each contact it would mail.
#include <sys/stat.h>

#include <string>

#include "base/BuiltinTexts.h"
#include "base/ProgramFiles.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "base/UserFolders.h"
#include "mailing/CommandLine.h"
#include "mailing/Forecast.h"
#include "mailing/Greeting.h"
#include "mailing/QuotaHistory.h"
#include "mailing/SendPlan.h"
#include "mailmodel/MailAddress.h"
#include "media/ContactImport.h"
#include "media/ContactMarks.h"
#include "media/MediaDirectory.h"
#include "media/Selection.h"
#include "project/MarkJournal.h"
#include "project/ProjectFile.h"
#include "render/Preview.h"

namespace zarvo {

namespace {

// The directory a send reads: the user's own copy, or the sample while there
// is none (a send would make the copy first; a dry run makes nothing).
std::string DirectoryToRead(const std::string& samplePath) {
    const std::string folder = UserDataFolder();
    if (folder.empty()) return samplePath;
    const std::string path = folder + "/" + std::string(PathFileName(samplePath));
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? path : samplePath;
}

}  // namespace

int CommandLineDryRun(const TSendOptions& options, std::FILE* out, std::FILE* err) {
    const TProgramFiles files = LocateProgramFiles("");
    TSettings settings;
    if (!LoadCommandLineSettings(options, files.settings, &settings, err)) return kExitNotSent;
    ApplyRunOptions(options, &settings);
    TMediaDirectory directory;
    const std::string directoryFile = DirectoryToRead(files.directory);
    if (!LoadDirectoryFile(&directory, directoryFile)) {
        Complain(err, Fmt(Txt(txCliDirectoryUnreadable), directoryFile));
        return kExitNotSent;
    }
    // No project lock: a run under way keeps it for as long as it sends. Its
    // marks so far are in its journal, which is read as well (and left as it is).
    const TReleaseOwner owned = NewOwnedRelease();
    TPressRelease* release = owned.get();
    if (!ReadProjectFile(options.project, release, &directory)) {
        Complain(err, Fmt(Txt(txCliProjectUnreadable), options.project));
        return kExitNotSent;
    }
    ApplyMarkJournal(options.project, &directory);
    TContactMarks marks;
    if (!LoadContactMarks(directoryFile, &marks)) {
        Complain(err, Fmt(Txt(txCliDirectoryUnreadable), ContactMarksPath(directoryFile)));
        return kExitNotSent;
    }
    if (options.resendUnconfirmed && !settings.TestMode) ResendUnconfirmedStates(&directory);
    THeldContacts held(&directory, marks);
    // What would stop the send itself is said, as the send would say it.
    if (!IsReleaseComplete(*release)) Complain(err, Txt(txCliReleaseIncomplete));
    else if (const std::string problem = GreetingCheck(*release, directory); !problem.empty()) Complain(err, problem);
    const std::vector<std::int32_t> waiting = WaitingContacts(directory);
    if (waiting.empty()) {
        std::fprintf(out, "%s\n", Txt(txCliNothingWaiting));
        return kExitAllReached;
    }
    const std::int32_t count = static_cast<std::int32_t>(waiting.size());
    std::fputs(ForecastText(RunForecast(settings, *release, count, {}, WallSeconds())).c_str(), out);
    // The contacts in the order the run takes them; Test Mode's run stops at its limit.
    const std::int32_t listed = PlanSend(settings, count).recipients;
    for (std::int32_t i = 0; i < listed; ++i) {
        const TMediaContact& c = *directory.Items(waiting[static_cast<std::size_t>(i)]);
        // Names and addresses come from outside: their controls are shown, never obeyed.
        std::fprintf(out, "%s\n",
                     Fmt(Txt(txCliDryRunContact), EscapedText(ShownMailAddress(SlotText(c.EMail))),
                         EscapedText(ContactWho(c)))
                         .c_str());
    }
    std::fflush(out);
    return kExitAllReached;
}

}  // namespace zarvo
