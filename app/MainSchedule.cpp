// "Send At...": the checks of a run, the time, the systemd timer that sends
// the saved project, or the window's own timer where there is no systemd user
// instance; and the Release page's view of it.
#include <QDateTime>
#include <QLocale>
#include <QGroupBox>
#include <QPushButton>
#include <QTimer>
#include <filesystem>

#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "app/SendAtDialog.h"
#include "app/WindowShell.h"
#include "base/BuiltinTexts.h"
#include "mailing/MailingCommands.h"
#include "mailing/PressKit.h"
#include "mailing/ScheduledSend.h"
#include "media/Selection.h"
#include "render/Newsroom.h"
#include "ui_MainWindow.h"

namespace zarvo {

namespace {

std::string TimeText(std::int64_t at) {
    const QDateTime t = QDateTime::fromSecsSinceEpoch(at);
    return StdStr(QLocale().toString(t, QLocale::ShortFormat) + QLatin1Char(' ') + t.timeZoneAbbreviation());
}

std::string AbsolutePath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.string();
}

// The window's timer waits at most this long at a time, so that a far time
// never overflows it and a clock that was set meanwhile is seen.
constexpr qint64 kLongestWaitMs = 60 * 60 * 1000;

}  // namespace

void TFMain::ShowSchedule(const TPressRelease& r) {
    Ui::TFMain* f = ui.get();
    std::string text = Txt(txScheduleNone), hint;
    bool cancellable = false;
    if (windowSendAt_ != 0) {
        text = Fmt(Txt(txScheduleInWindow), TimeText(windowSendAt_));
        hint = Txt(txScheduleInWindowHint);
        cancellable = true;
    } else if (r.ScheduledAt != 0) {
        cancellable = ScheduleTimerPending(r.ScheduleUnit);
        text = Fmt(Txt(cancellable ? txScheduleWaiting : txScheduleGone), TimeText(r.ScheduledAt));
        hint = Txt(cancellable ? txScheduleWaitingHint : txScheduleGoneHint);
    }
    f->GroupBoxSchedule->setTitle(QStr(text));
    f->GroupBoxSchedule->setToolTip(QStr(hint));
    f->BScheduleCancel->setEnabled(cancellable);
}

bool TFMain::ScheduleTimerWaiting() const {
    return windowSendAt_ != 0 || (Release->ScheduledAt != 0 && ScheduleTimerPending(Release->ScheduleUnit));
}

void TFMain::SendAt1Click() {
    FormToRecord(Release);
    if (ProjectFileName.empty() || ProjectModified || AnyFieldModified()) {
        if (MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption), "%s", Txt(txScheduleSaveFirst)) != kIdYes) return;
        if (!SaveProject()) return;
    }
    // The contacts already sent are named in the dialog itself, not in a box of their own.
    if (!CheckReadyToSend(*Release, ProjectFileName, *Directory, false)) return;
    // The run's own first check, now: files there, and the size agreed to.
    TMailingContext ctx;
    ctx.release = Release;
    ctx.settings = &Settings;
    ctx.directory = Directory;
    ctx.projectFileName = ProjectFileName;
    TProgressHost host;
    ctx.host = &host;
    if (!ConfirmKit(ctx)) return;
    const std::uint64_t limit = Settings.AttachmentLimit;
    const bool acceptSize = limit != 0 && KitTotal(KitFiles(*Release)) > limit;

    const QDateTime now = QDateTime::currentDateTime();
    QDateTime proposed = ProposedSendTime(ui->EdReleaseOn->text(), now);
    // An embargoed release goes to the desks ahead of its embargo.
    if (const std::int64_t ahead = EmbargoSendProposal(*Release, now.toSecsSinceEpoch()))
        proposed = QDateTime::fromSecsSinceEpoch(ahead);
    TSendAtDialog dialog(this, proposed);
    std::int32_t waiting = 0, sent = 0;
    CountStates(*Directory, &waiting, &sent);
    if (sent > 0) dialog.SetNote(QStr(Fmt(Txt(txSentSkippedNote), sent)));
    if (dialog.exec() != QDialog::Accepted) return;
    const std::int64_t at = dialog.Chosen().toSecsSinceEpoch();
    if (at <= QDateTime::currentSecsSinceEpoch()) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txSchedulePast), TimeText(at));
        return;
    }
    if (ScheduleTimerWaiting()) {
        const std::int64_t old = windowSendAt_ != 0 ? windowSendAt_ : Release->ScheduledAt;
        if (MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption), Txt(txScheduleReplace), TimeText(old)) != kIdYes) return;
        if (!CancelSchedule()) return;
    }
    if (dialog.FillReleaseLine()) {
        ui->EdReleaseOn->setText(ReleaseLineText(QDateTime::fromSecsSinceEpoch(at)));
        ui->EdReleaseOn->setModified(true);
        ShowReleaseChoice(true);
    }

    TScheduleRequest request;
    request.program = ExecutablePath();
    request.project = AbsolutePath(ProjectFileName);
    request.at = at;
    request.acceptSize = acceptSize;
    request.environment = ScheduleEnvironment();
    std::string unit, why;
    const TScheduleResult made = ScheduleSend(request, &unit, &why);
    if (made == TScheduleResult::kScheduled) {
        Release->ScheduledAt = at;
        CopyToSlot(Release->ScheduleUnit, sizeof Release->ScheduleUnit, unit);
        // The schedule belongs in the file, so that the page shows it when
        // the project is opened again.
        SaveProject();
        ShowSchedule(*Release);
        InfoBoxFmt(Txt(txStdCaption), Txt(txScheduleDone), TimeText(at));
        return;
    }
    const std::string offer = made == TScheduleResult::kNoUserManager
                                  ? Fmt(Txt(txScheduleNoManager), TimeText(at))
                                  : Fmt(Txt(txScheduleRefused), why, TimeText(at));
    if (ShowMessageBox(kMbQuestionYesNo, Txt(txStdCaption), offer) == kIdYes) {
        windowSendAt_ = at;
        windowSendProject_ = ProjectFileName;
        windowSendAcceptSize_ = acceptSize;
        ArmWindowSend();
    }
    ShowSchedule(*Release);
}

void TFMain::ArmWindowSend() {
    if (!sendTimer_) {
        sendTimer_ = new QTimer(this);
        sendTimer_->setSingleShot(true);
        // A coarse timer may fire minutes late over an hour's wait.
        sendTimer_->setTimerType(Qt::PreciseTimer);
        connect(sendTimer_, &QTimer::timeout, this, [this] {
            if (QDateTime::currentSecsSinceEpoch() >= windowSendAt_) SendScheduledNow();
            else ArmWindowSend();
        });
    }
    const qint64 left = windowSendAt_ * 1000 - QDateTime::currentMSecsSinceEpoch();
    sendTimer_->start(static_cast<int>(std::clamp<qint64>(left, 0, kLongestWaitMs)));
}

void TFMain::SendScheduledNow() {
    if (windowSendAt_ == 0) return;
    const std::int64_t at = windowSendAt_;
    windowSendAt_ = 0;
    if (sendTimer_) sendTimer_->stop();
    ShowSchedule(*Release);
    if (ProjectFileName != windowSendProject_) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txScheduleOtherProject), TimeText(at), windowSendProject_);
        return;
    }
    // Confirmed when it was scheduled: nobody need be at the screen now.
    RunSend(false, windowSendAcceptSize_);
}

bool TFMain::CancelSchedule() {
    if (windowSendAt_ != 0) {
        windowSendAt_ = 0;
        if (sendTimer_) sendTimer_->stop();
        return true;
    }
    std::string why;
    if (!CancelScheduledSend(Release->ScheduleUnit, &why)) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txScheduleCancelFailed), why);
        return false;
    }
    const bool unchanged = !ProjectModified && !AnyFieldModified() && !ProjectFileName.empty();
    Release->ScheduledAt = 0;
    Release->ScheduleUnit[0] = '\0';
    // Keep the file in step when nothing else changed; else with the next save.
    if (!(unchanged && StoreProject())) MarkModified();
    return true;
}

void TFMain::BScheduleCancelClick() {
    const std::int64_t at = windowSendAt_ != 0 ? windowSendAt_ : Release->ScheduledAt;
    if (MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption), Txt(txScheduleCancelQuestion), TimeText(at)) != kIdYes) return;
    CancelSchedule();
    ShowSchedule(*Release);
}

}  // namespace zarvo
