// "Send Message": the checks, the mailing run inside the progress dialog, and
// the follow-up that keeps the marks.
#include "base/BuiltinTexts.h"
#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "mailing/Greeting.h"
#include "mailing/MailingCommands.h"
#include "mailing/SendPlan.h"
#include "media/Selection.h"

namespace zarvo {

void TFMain::Promote1Click() {
    RunSend(true, false);
}

void TFMain::RunSend(bool confirm, bool sizeAccepted) {
    FormToRecord(Release);
    // One question says both: who is skipped, and what goes where.
    if (!CheckReadyToSend(*Release, ProjectFileName, *Directory, false)) return;
    if (confirm) {
        std::int32_t waiting = 0, sent = 0;
        CountStates(*Directory, &waiting, &sent);
        std::string question = SendConfirmationText(Settings, waiting, HasPlaceholders(*Release));
        if (sent > 0) question = Fmt(Txt(txSentSkippedNote), sent) + "\n\n" + question;
        if (ShowMessageBox(kMbQuestionYesNo, Txt(txAltCaption), question) != kIdYes) return;
    }
    TMailingContext ctx;
    ctx.release = Release;
    ctx.settings = &Settings;
    ctx.directory = Directory;
    ctx.projectFileName = ProjectFileName;
    ctx.kitSizeAccepted = sizeAccepted;
    const bool marked = SendRelease(ctx, false);
    // The lines' tooltips say what the server answered, test runs included.
    KeepLastReplies();
    if (!marked) {
        FillSelectedList();
        return;
    }
    // The run changed contact states; until they are saved the project is modified.
    MarkModified();
    FillSelectedList();
    // Without the saved marks the next run would mail the same contacts again.
    if (!SaveProject()) MessageBoxFmt(kMbWarning, Txt(txAltCaption), Txt(txMarksNotSaved), ProjectFileName);
}

}  // namespace zarvo
