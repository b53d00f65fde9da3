// The newsroom on the Release page: the embargo's time in the desktop's
// zone, what the newsroom holds of the release, and "Publish".
#include <QCheckBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTimeZone>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "app/WindowShell.h"
#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/MailingCommands.h"
#include "mailing/Publish.h"
#include "mailing/PublicNote.h"
#include "project/MarkJournal.h"
#include "mailing/ScheduledSend.h"
#include "net/SmtpSecure.h"
#include "settings/PasswordStore.h"
#include "ui_MainWindow.h"

namespace zarvo {

namespace {

std::string LocalTimeText(std::int64_t at) {
    const QDateTime t = QDateTime::fromSecsSinceEpoch(at);
    return StdStr(QLocale().toString(t, QLocale::ShortFormat) + QLatin1Char(' ') + t.timeZoneAbbreviation());
}

}  // namespace

void TFMain::CBEmbargoClick() {
    ui->EdEmbargo->setEnabled(ui->CBEmbargo->isChecked());
    ui->CBTellOnLift->setEnabled(ui->CBEmbargo->isChecked());
    if (ui->CBEmbargo->isChecked() && ui->EdEmbargo->dateTime() <= QDateTime::currentDateTime()) {
        // A first embargo: tomorrow at ten, the usual hour.
        fillingForm_ = true;
        ui->EdEmbargo->setDateTime(QDateTime(QDate::currentDate().addDays(1), QTime(10, 0)));
        fillingForm_ = false;
    }
    MarkModified();
}

void TFMain::EmbargoToRecord(TPressRelease* r) {
    // The note belongs to an embargo: without one the project holds no wish for it.
    r->TellOnLift = ui->CBEmbargo->isChecked() && ui->CBTellOnLift->isChecked() ? 1 : 0;
    if (!ui->CBEmbargo->isChecked()) {
        r->EmbargoAt = 0;
        r->EmbargoOffsetMinutes = 0;
        r->EmbargoZone[0] = r->EmbargoZoneId[0] = '\0';
        return;
    }
    // The moment in the desktop's zone, which the texts name as that zone does then.
    const QDateTime at = ui->EdEmbargo->dateTime();
    const QTimeZone zone = QTimeZone::systemTimeZone();
    r->EmbargoAt = at.toSecsSinceEpoch();
    r->EmbargoOffsetMinutes = static_cast<std::int16_t>(zone.offsetFromUtc(at) / 60);
    CopyToSlot(r->EmbargoZone, sizeof r->EmbargoZone, StdStr(zone.abbreviation(at)));
    CopyToSlot(r->EmbargoZoneId, sizeof r->EmbargoZoneId, StdStr(QString::fromUtf8(zone.id())));
}

void TFMain::EmbargoFromRecord(const TPressRelease& r) {
    ui->CBEmbargo->setChecked(r.EmbargoAt != 0);
    ui->EdEmbargo->setEnabled(r.EmbargoAt != 0);
    ui->CBTellOnLift->setChecked(r.TellOnLift != 0);
    ui->CBTellOnLift->setEnabled(r.EmbargoAt != 0);
    if (r.EmbargoAt != 0) ui->EdEmbargo->setDateTime(QDateTime::fromSecsSinceEpoch(r.EmbargoAt));
    ShowNewsroom(r);
}

void TFMain::ShowNewsroom(const TPressRelease& r) {
    std::string text = Txt(txNewsroomNotYet);
    if (r.PublishedAt != 0) text = Fmt(Txt(txNewsroomPublishedAt), LocalTimeText(r.PublishedAt));
    else if (r.PublishScheduledAt != 0) text = Fmt(Txt(txNewsroomPublishWaiting), LocalTimeText(r.PublishScheduledAt));
    ui->LbPublished->setText(QStr(text));
    ui->LbPublished->setToolTip(QString::fromUtf8(r.PublishedUrl));
}

void TFMain::Publish1Click() {
    FormToRecord(Release);
    if (!NewsroomConfigured(Settings)) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", Txt(txNewsroomNoTarget));
        return;
    }
    if (ProjectFileName.empty() || ProjectModified || AnyFieldModified()) {
        if (MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption), "%s", Txt(txNewsroomSaveFirst)) != kIdYes) return;
        if (!SaveProject()) return;
    }
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    std::string why;
    if (EmbargoPending(*Release, now)) {
        if (Release->PublishScheduledAt != 0 && ScheduleTimerPending(Release->PublishUnit)) {
            if (MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption), Txt(txNewsroomReplaceTimer),
                              LocalTimeText(Release->PublishScheduledAt)) != kIdYes)
                return;
            if (!CancelScheduledSend(Release->PublishUnit, &why)) {
                MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txScheduleCancelFailed), why);
                return;
            }
        }
        TScheduleRequest request;
        request.program = ExecutablePath();
        std::error_code ec;
        const std::filesystem::path project = std::filesystem::absolute(ProjectFileName, ec);
        request.project = ec ? ProjectFileName : project.string();
        request.environment = ScheduleEnvironment();
        const TScheduleResult made = SchedulePublication(Release, Settings, request, &why);
        if (made != TScheduleResult::kScheduled) {
            // The window can do it instead, while it stays open: the page's
            // address is fixed already, so the messages can link it.
            const std::string offer = Fmt(Txt(txNewsroomScheduleInWindow), why, EmbargoTimeText(*Release));
            if (ShowMessageBox(kMbQuestionYesNo, Txt(txStdCaption), offer) != kIdYes) return;
            Release->PublishScheduledAt = Release->EmbargoAt;
            Release->PublishUnit[0] = '\0';
            windowPublishAt_ = Release->EmbargoAt;
            windowPublishProject_ = ProjectFileName;
            StoreProject();
            ArmWindowPublish();
            ShowNewsroom(*Release);
            return;
        }
        StoreProject();
        ShowNewsroom(*Release);
        InfoBoxFmt(Txt(txStdCaption), Txt(txNewsroomScheduled), EmbargoTimeText(*Release));
        return;
    }
    if (PublishNow()) InfoBoxFmt(Txt(txStdCaption), Txt(txNewsroomPublished), Release->PublishedUrl);
}

bool TFMain::PublishNow() {
    std::string why;
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    // The newsroom's password and its key's passphrase: the stored ones,
    // else asked for and, once the login has taken them, stored for the next
    // time (and for the timer).
    struct TAsked {
        std::string key, secret;
    } asked[2] = {{NewsroomPasswordKey(Settings), {}}, {NewsroomPassphraseKey(Settings), {}}};
    const auto source = [&](TAsked& a, const std::string& prompt) {
        return [&a, prompt, this](std::string* p) {
            if (StoredSecret(a.key, StoreAccess())(p)) return true;
            if (!AskSecret(this, prompt, p)) return false;
            a.secret = *p;
            return true;
        };
    };
    const std::string target(Settings.NewsroomTarget, strnlen(Settings.NewsroomTarget, sizeof Settings.NewsroomTarget));
    const std::string keyFile(Settings.NewsroomKey, strnlen(Settings.NewsroomKey, sizeof Settings.NewsroomKey));
    std::unique_ptr<TNewsroomConnection> newsroom =
        OpenNewsroom(Settings, source(asked[0], Fmt(Txt(txNewsroomPasswordPrompt), target)), &why,
                     source(asked[1], Fmt(Txt(txNewsroomPassphrasePrompt), keyFile)));
    for (TAsked& a : asked) {
        std::string error;
        if (newsroom && !a.secret.empty() && !StoreAccess().write(a.key, a.secret, &error))
            MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txNewsroomPasswordNotKept), error);
        WipeSecret(a.secret);
    }
    if (!newsroom || PublishRelease(Release, Settings, *newsroom, now, &why) != TPublishResult::kPublished) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txNewsroomFailed), why);
        return false;
    }
    newsroom.reset();
    // The messages link what the project records: it goes into the file at once.
    StoreProject();
    ShowNewsroom(*Release);
    TellJournalists();
    return true;
}

void TFMain::TellJournalists() {
    if (!PublicNoteDue(*Release, QDateTime::currentSecsSinceEpoch())) return;
    // A run of the project, as a send is: held until whom it reached is saved.
    if (!LockProject(true)) return;
    struct TReleaseAtEnd {
        TProjectLock& lock;
        ~TReleaseAtEnd() { lock.Release(); }
    } releaseAtEnd{projectLock_};
    AdoptMarksSavedOutside();
    // Whom a killed release run reached is owed the note too.
    if (ApplyMarkJournal(ProjectFileName, Directory) > 0) {
        MarkModified();
        FillMediaLists();
    }
    TContactMarks marks;
    if (!LoadContactMarks(DirectoryFileName, &marks)) {
        MessageBoxFmt(kMbStop, Txt(txAltCaption), Txt(txMarksUnreadable), ContactMarksPath(DirectoryFileName));
        return;
    }
    Marks = marks;
    TPublicNoteRequest request;
    request.release = Release;
    request.settings = &Settings;
    request.directory = Directory;
    request.marks = &Marks;
    request.projectFileName = ProjectFileName;
    const TPublicNoteResult note = SendPublicNote(
        request, QDateTime::currentSecsSinceEpoch(),
        [this](const TMailingContext& ctx) {
            TMailingRun run = RunWithProgress(ctx, false);
            // One copy of the note in Sent, as a send files one of the release.
            if (MarksChanged(run)) FileSentCopyAfterRun(ctx, run);
            return run;
        },
        [this] { return StoreProject(); });
    if (note.journalFailed)
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txPublicNoteNoJournal),
                      MarkJournalPath(ProjectFileName, kPublicNoteJournal), std::strerror(errno));
    else if (!note.saved)
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txPublicNoteNotSaved), ProjectFileName);
    else if (note.left > 0)
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", PublicNoteSummary(note));
}

void TFMain::ArmWindowPublish() {
    if (!publishTimer_) {
        publishTimer_ = new QTimer(this);
        publishTimer_->setSingleShot(true);
        publishTimer_->setTimerType(Qt::PreciseTimer);
        connect(publishTimer_, &QTimer::timeout, this, [this] {
            if (QDateTime::currentSecsSinceEpoch() >= windowPublishAt_) PublishScheduledNow();
            else ArmWindowPublish();
        });
    }
    // At most an hour at a time, as the window's send waits.
    const qint64 left = windowPublishAt_ * 1000 - QDateTime::currentMSecsSinceEpoch();
    publishTimer_->start(static_cast<int>(std::clamp<qint64>(left, 0, 60 * 60 * 1000)));
}

void TFMain::PublishScheduledNow() {
    if (windowPublishAt_ == 0) return;
    windowPublishAt_ = 0;
    if (publishTimer_) publishTimer_->stop();
    if (ProjectFileName != windowPublishProject_) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txNewsroomOtherProject), windowPublishProject_);
        return;
    }
    // Nobody need be at the screen: the publication goes as the timer's would.
    if (EmbargoPending(*Release, QDateTime::currentSecsSinceEpoch())) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txNewsroomEmbargoed), EmbargoTimeText(*Release));
        return;
    }
    PublishNow();
}

// A publication at the embargo time that nothing made: the window that was
// to make it was closed then (or the program ended), or the user timer is
// gone without having published. Once the time has passed the user is asked
// to publish now; before it, the window takes the publication up again.
void TFMain::TakeUpOwedPublication() {
    const TPressRelease& r = *Release;
    if (r.PublishScheduledAt == 0 || !NewsroomConfigured(Settings)) return;
    if (r.PublishUnit[0] != '\0' && ScheduleTimerPending(r.PublishUnit)) return;
    if (windowPublishAt_ != 0 && windowPublishProject_ == ProjectFileName) return;
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    if (now < r.PublishScheduledAt || EmbargoPending(r, now)) {
        windowPublishAt_ = std::max(r.PublishScheduledAt, r.EmbargoAt);
        windowPublishProject_ = ProjectFileName;
        ArmWindowPublish();
        return;
    }
    if (MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption), Txt(txNewsroomPublicationOwed),
                      LocalTimeText(r.PublishScheduledAt)) != kIdYes)
        return;
    if (PublishNow()) InfoBoxFmt(Txt(txStdCaption), Txt(txNewsroomPublished), Release->PublishedUrl);
}

}  // namespace zarvo
