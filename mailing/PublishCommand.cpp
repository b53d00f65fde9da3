// Publishing from the command line: what the timer of an embargoed release
// starts at the embargo time, and what scripts use.
#include <time.h>

#include "base/BuiltinTexts.h"
#include "base/ProgramFiles.h"
#include "base/TextFormat.h"
#include "mailing/CommandLine.h"
#include "mailing/Publish.h"
#include "project/ProjectFile.h"

namespace zarvo {

int CommandLinePublish(const TSendOptions& options, const TSecretAccess& secrets, std::FILE* out, std::FILE* err) {
    const TProgramFiles files = LocateProgramFiles("");
    TSettings settings;
    if (!LoadCommandLineSettings(options, files.settings, &settings, err)) return kExitNotSent;
    TPressRelease* release = NewReleaseRecord();
    struct TFree {
        TPressRelease* r;
        ~TFree() { FreeReleaseRecord(r); }
    } freeRelease{release};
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
    return kExitAllReached;
}

}  // namespace zarvo
