// "Send Message": the checks, the mailing run inside the progress dialog, and
// the follow-up that keeps the marks.
#include "base/BuiltinTexts.h"
#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "mailing/Forecast.h"
#include "mailing/Greeting.h"
#include "mailing/MailingCommands.h"
#include "mailing/QuotaHistory.h"
#include "mailing/ReturnsCheck.h"
#include "mailing/SendMailing.h"
#include "mailing/SendPlan.h"
#include "media/Selection.h"
#include "project/MarkJournal.h"
#include "settings/Presets.h"

#include <cerrno>
#include <cstring>

namespace zarvo {

void TFMain::Promote1Click() {
    RunSend(true, false);
}

void TFMain::RunSend(bool confirm, bool sizeAccepted, std::vector<std::int32_t> only) {
    FormToRecord(Release);
    // One question says both, below: who is skipped, and what goes where.
    if (!CheckReadyToSend(*Release, ProjectFileName, *Directory, false)) return;
    // Held until the marks are saved: no other run of this project sends meanwhile.
    if (!LockProject(true)) return;
    struct TReleaseAtEnd {
        TProjectLock& lock;
        ~TReleaseAtEnd() { lock.Release(); }
    } releaseAtEnd{projectLock_};
    AdoptMarksSavedOutside();
    // A run that was killed left its marks in the journal: they count first,
    // and stay in it until the project is saved.
    if (ApplyMarkJournal(ProjectFileName, Directory) > 0) {
        MarkModified();
        FillMediaLists();
    }
    if (!CheckReadyToSend(*Release, ProjectFileName, *Directory, false)) return;
    // Before the question, so that the user can still say No.
    if (const std::string warning = LoginSenderWarning(Settings, Release->ContactEmail); confirm && !warning.empty())
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", warning);
    TMarkJournal journal;
    if (!Settings.TestMode && !journal.Open(ProjectFileName)) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txJournalNotMade), MarkJournalPath(ProjectFileName),
                      std::strerror(errno));
        return;
    }
    TSendRequest request;
    if (journal.IsOpen()) request.journal = &journal;
    request.release = Release;
    request.settings = &Settings;
    request.directory = Directory;
    request.projectFileName = ProjectFileName;
    request.kitSizeAccepted = sizeAccepted;
    request.only = std::move(only);
    TContactMarks marks;
    if (!LoadContactMarks(DirectoryFileName, &marks)) {
        MessageBoxFmt(kMbStop, Txt(txAltCaption), Txt(txMarksUnreadable), ContactMarksPath(DirectoryFileName));
        return;
    }
    Marks = marks;
    // Addresses that asked for no more releases (or have left) stand aside.
    THeldContacts held(Directory, Marks);
    if (held.Count() > 0) MessageBoxFmt(kMbInformation, Txt(txAltCaption), Txt(txMarkedNotSent), held.Count());
    if (confirm) {
        std::int32_t waiting = 0, sent = 0;
        CountStates(*Directory, &waiting, &sent);
        std::string question = SendConfirmationText(Settings, waiting, HasPlaceholders(*Release));
        // How long at the pace, and whether the day's quota holds it all.
        if (ForecastMatters(Settings))
            question = WithForecast(question, RunForecast(Settings, *Release, waiting, {}, WallSeconds()));
        if (sent > 0) question = Fmt(Txt(txSentSkippedNote), sent) + "\n\n" + question;
        if (ShowMessageBox(kMbQuestionYesNo, Txt(txAltCaption), question) != kIdYes) {
            held.Restore();
            return;
        }
    }
    const TSendResult sent = SendMailing(
        request,
        [&](const TMailingContext& ctx) {
            TMailingRun run = RunWithProgress(ctx, false);
            held.Restore();
            // The lines' tooltips say what the server answered, test runs included.
            KeepLastReplies(run);
            if (MarksChanged(run)) FileSentCopyAfterRun(ctx, run);
            return run;
        },
        [this] {
            // The run changed contact states; until they are saved the project is modified.
            MarkModified();
            FillSelectedList();
            return SaveProject();
        });
    // A server that wants its provider's sign-in: the way there, on the user's word.
    if (sent.run.SignInHint != ohNone) OfferSignIn(sent.run.SignInHint);
    if (!sent.marksChanged) {
        FillSelectedList();
        return;
    }
    // Without the saved marks the next run would mail the same contacts again.
    if (!sent.marksSaved) {
        MessageBoxFmt(kMbWarning, Txt(txAltCaption), Txt(txMarksNotSaved), ProjectFileName);
        return;  // the journal keeps them for the next open or run
    }
    if (!sent.messageIdsKept)
        MessageBoxFmt(kMbWarning, Txt(txAltCaption), Txt(txMessageIdsNotKept), ReturnsStatePath(ProjectFileName));
    journal.Close(true);
    // Those that may have the release are mailed again only on the user's word;
    // No, the default, leaves them as they are.
    const std::int32_t unconfirmed = sent.run.TestMode ? 0 : sent.run.UnconfirmedCount;
    if (unconfirmed < 1 || MessageBoxFmt(kMbQuestionYesNo, Txt(txAltCaption), Txt(txUnconfirmedQuestion),
                                         unconfirmed) != kIdYes)
        return;
    // The user asked for them again: they wait, saved so, and a run mails
    // them now, no other contact (the user asked about these only).
    std::vector<std::int32_t> again;
    for (std::int32_t j : sent.run.UnconfirmedList) {
        if (Directory->Items(j)->State != rsUnconfirmed) continue;
        Directory->Items(j)->State = rsSelected;
        again.push_back(j);
    }
    FillSelectedList();
    MarkModified();
    if (again.empty() || !SaveProject()) return;
    RunSend(false, sizeAccepted, std::move(again));
}

void TFMain::OfferSignIn(TOAuthHint hint) {
    const std::string preset = SignInPreset(Settings, hint == ohMicrosoft ? "microsoft" : "google");
    const TPreset* p = FindPreset(preset);
    if (!p) return;
    if (MessageBoxFmt(kMbQuestionYesNo, Txt(txAltCaption), Txt(txOfferSignIn),
                      Txt(hint == ohMicrosoft ? txSignInMicrosoft : txSignInGoogle), p->name) != kIdYes)
        return;
    EditPreferences(preset);
}

}  // namespace zarvo
