// "Send Message": the checks, the mailing run inside the progress dialog, and
// the follow-up that keeps the marks.
#include "base/BuiltinTexts.h"
#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "mailing/MailingCommands.h"
#include "mailing/SendMailing.h"

namespace zarvo {

void TFMain::Promote1Click() {
    RunSend(true, false);
}

void TFMain::RunSend(bool confirm, bool sizeAccepted) {
    FormToRecord(Release);
    if (!CheckReadyToSend(*Release, ProjectFileName, *Directory, confirm)) return;
    TSendRequest request;
    request.release = Release;
    request.settings = &Settings;
    request.directory = Directory;
    request.projectFileName = ProjectFileName;
    request.kitSizeAccepted = sizeAccepted;
    const TSendResult sent = SendMailing(
        request, [confirm](const TMailingContext& ctx) { return RunWithProgress(ctx, confirm); },
        [this] {
            // The run changed contact states; until they are saved the project is modified.
            MarkModified();
            FillSelectedList();
            return SaveProject();
        });
    // Without the saved marks the next run would mail the same contacts again.
    if (sent.marksChanged && !sent.marksSaved)
        MessageBoxFmt(kMbWarning, Txt(txAltCaption), Txt(txMarksNotSaved), ProjectFileName);
}

}  // namespace zarvo
