// The Send command around the mailing run.
#include "mailing/MailingCommands.h"

#include <QCoreApplication>

#include "base/BuiltinTexts.h"
#include "app/DialogSeam.h"
#include "mailing/Greeting.h"
#include "mailing/ProgressDialog.h"
#include "mailing/SendPlan.h"
#include "media/Selection.h"
#include "render/Preview.h"
#include "settings/PasswordStore.h"

namespace zarvo {

// Checks that a release can be sent, asks for confirmation and runs the mailing inside the
// progress dialog. CheckReadyToSend and SendRelease don't call each other, so a caller wanting the
// notices must run the check first. SendRelease hands a copy of its context through the dialog to
// MailingWork, which calls RunMailing; updates return through TProgressHost. Cancelling only
// raises a network flag that the run polls.
bool CheckReadyToSend(const TPressRelease& release, const std::string& projectFileName, const TMediaDirectory& dir,
                      bool warnSkipped) {
    if (!IsReleaseComplete(release)) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txReleaseIncomplete));
        return false;
    }
    if (projectFileName.empty()) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txSaveProjectFirst));
        return false;
    }
    std::int32_t selected = 0, sent = 0;
    CountStates(dir, &selected, &sent);
    // With 0 waiting and 3 sent the sum is 3, so this test passes and the next one gives the more
    // exact notice.
    if (selected + sent < 1) {
        MessageBoxFmt(kMbWarning, Txt(txAltCaption), Txt(txNoRecipients));
        return false;
    }
    if (selected < 1) {
        MessageBoxFmt(kMbWarning, Txt(txAltCaption), Txt(txAllAlreadySent));
        return false;
    }
    // The problem text can quote braces and text typed by the user, so it goes in as an argument
    // and never as the format.
    if (const std::string problem = GreetingCheck(release, dir); !problem.empty()) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", problem);
        return false;
    }
    // Only a notice: the result is still true.
    if (sent > 0 && warnSkipped) MessageBoxFmt(kMbWarning, Txt(txAltCaption), Txt(txSentSkipped));
    return true;
}

TMailingRun RunWithProgress(const TMailingContext& ctx, bool confirm) {
    NetSetCancel(0);
    std::int32_t waiting = 0;
    CountStates(*ctx.directory, &waiting, nullptr);
    const std::string question = SendConfirmationText(*ctx.settings, waiting, HasPlaceholders(*ctx.release));
    if (confirm && ShowMessageBox(kMbQuestionYesNo, Txt(txAltCaption), question) != kIdYes) return {};
    if (!NetStartup()) return {};
    TMailingWork work;
    work.ctx = ctx;
    TProgressHost host;
    work.ctx.host = &host;
    const TSettings* settings = ctx.settings;
    work.ctx.password = [settings](std::string* password) { return ObtainPassword(*settings, password); };
    // The sessions of a run may ask from their threads; the source locks itself.
    work.ctx.token = [settings](bool refused, std::string* token, std::string* why) {
        return ObtainToken(*settings, refused, token, why);
    };
    RunProgressDialog(MailingWork, CancelMailing, &work);
    NetCleanup();
    if (!host.summaryText.empty()) ShowMessageBox(host.summaryStyle, host.summaryCaption, host.summaryText);
    return work.result;
}

std::int32_t MailingWork(void* workData) {
    auto* work = static_cast<TMailingWork*>(workData);
    SetProgressCaption(Txt(txAltCaption));
    TNetStatus status;
    status.callback = MailingStatusHandler;
    work->result = RunMailing(work->ctx, &status);
    return ProgressBusy() ? 1 : 0;
}

std::int32_t CancelMailing(void*) {
    // A question, with the question's icon.
    if (MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption), Txt(txCancelQuestion)) != kIdYes) return 0;
    // A name look-up in progress is abandoned at once; every wait sees the flag.
    NetCancelLookup();
    // Replies that have already arrived are still counted after this, so a contact whose message
    // the server took is marked sent.
    NetSetCancel(1);
    return 1;
}

void TProgressHost::SetProgressCaption(std::string_view text) { zarvo::SetProgressCaption(text); }
void TProgressHost::SetProgressStatus(std::string_view text) { zarvo::SetProgressStatus(text); }
void TProgressHost::SetProgressContact(std::string_view text) { zarvo::SetProgressContact(text); }
void TProgressHost::SetProgressCount(std::string_view text) { zarvo::SetProgressCount(text); }
void TProgressHost::SetProgressBar(std::int32_t position, std::int32_t total) {
    zarvo::SetProgressBar(position, total);
}
void TProgressHost::SetProgressSession(const TNetSession* session) { zarvo::SetProgressSession(session); }

// Called on the window thread, also for a box raised by a session thread, which waits in
// TRelayHost until the answer is handed back.
int TProgressHost::MessageBox(int style, std::string_view caption, std::string_view text) {
    // The run's boxes come at its end: the progress dialog, about to close,
    // goes first rather than stay under them.
    if (TTFPro* progress = RunningProgressDialog()) progress->hide();
    return ShowMessageBox(style, caption, text);
}

// Copies the texts, since the views may point at temporaries that end with the call.
void TProgressHost::ShowSummary(int style, std::string_view caption, std::string_view text) {
    summaryStyle = style;
    summaryCaption = caption;
    summaryText = text;
}

void TProgressHost::ProcessMessages() {
    // Asked before every contact; a pass of the events repaints the dialog, so
    // passes are paced as the network waits pace theirs.
    if (paced_.isValid() && paced_.elapsed() < kPassIntervalMs) return;
    // Restarted before the events run, so their duration counts toward the interval: after a pass
    // at 0 ms, a call at 5 ms is skipped and one at 9 ms passes.
    paced_.start();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace zarvo
