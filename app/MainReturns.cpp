// "Check Returns": the mailbox read in the progress dialog, its marks kept,
// its summary shown, and each proposal of an auto-reply put to the user; the
// same check made by itself on a thread of its own when the window opens a
// project at start that went out lately; and the Sent copy after a run.
#include <QApplication>
#include <QTimer>
#include <cstring>
#include <ctime>
#include <functional>

#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "base/BuiltinTexts.h"
#include "mailing/BackgroundCheck.h"
#include "mailing/MailingCommands.h"
#include "mailing/ProgressDialog.h"
#include "mailing/ReturnsCommand.h"
#include "mailing/SendReport.h"
#include "mailing/SentCopy.h"
#include "settings/PasswordStore.h"

namespace zarvo {

namespace {

// The settings as the secret store knows the mailbox's password: under the
// mailbox's own server and user (the sending login's when they are the same).
TSettings MailboxKeySettings(const TSettings& settings) {
    TSettings mailbox = settings;
    const TImapAccount a = MailboxAccount(settings);
    CopyToSlot(mailbox.SmtpServer, sizeof mailbox.SmtpServer, a.server);
    CopyToSlot(mailbox.SmtpUser, sizeof mailbox.SmtpUser, a.user);
    return mailbox;
}

// The mailbox's password or, where the sending login signs in with OAuth, the sign-in's token.
void GiveMailboxLogin(const TSettings& settings, TImapAccount* account) {
    if (!MailboxSignsIn(settings)) {
        account->password = [mailbox = MailboxKeySettings(settings)](std::string* password) {
            return ObtainPassword(mailbox, password);
        };
        return;
    }
    account->token = [settings](bool refused, std::string* token, std::string* why) {
        return ObtainToken(settings, refused, token, why);
    };
}

// What the check of this release needs to tell the program's own mail.
TReturnContext ReturnContextOf(const TPressRelease& release, const TSettings& s) {
    TReturnContext c;
    c.sender = std::string(release.ContactEmail, strnlen(release.ContactEmail, sizeof release.ContactEmail));
    c.unsubscribe = std::string(s.UnsubscribeAddress, strnlen(s.UnsubscribeAddress, sizeof s.UnsubscribeAddress));
    c.oneClickUrl = std::string(s.UnsubscribeUrl, strnlen(s.UnsubscribeUrl, sizeof s.UnsubscribeUrl));
    c.oneClickKey = std::string(s.UnsubscribeKey, strnlen(s.UnsubscribeKey, sizeof s.UnsubscribeKey));
    return c;
}

struct TCheckWork {
    TImapAccount account;
    TReturnsInput in;
    TReturnsCheck result;
};

std::int32_t CheckWork(void* data) {
    auto* work = static_cast<TCheckWork*>(data);
    SetProgressCaption(Txt(txCheckReturnsTitle));
    TNetStatus status;
    status.callback = MailingStatusHandler;
    work->result = CheckReturns(work->account, work->in, &status);
    return 0;
}

std::int32_t CancelCheck(void*) {
    NetCancelLookup();
    NetSetCancel(1);
    return 1;
}

}  // namespace

void TFMain::CheckReturns1Click() {
    FormToRecord(Release);
    if (ProjectFileName.empty()) {
        // The check keeps what it read beside the project.
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", Txt(txCheckNeedsProject));
        return;
    }
    if (!Settings.ImapServer[0]) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", Txt(txCheckNoServer));
        return;
    }
    // Not while a run of this project goes on elsewhere; its marks first.
    if (!LockProject(true)) return;
    struct TReleaseAtEnd {
        TProjectLock& lock;
        ~TReleaseAtEnd() { lock.Release(); }
    } releaseAtEnd{projectLock_};
    AdoptMarksSavedOutside();
    TReturnsState state;
    if (!LoadReturnsState(ProjectFileName, &state)) state = TReturnsState{};
    TCheckWork work;
    work.account = MailboxAccount(Settings);
    GiveMailboxLogin(Settings, &work.account);
    work.in.directory = Directory;
    work.in.marks = &Marks;
    work.in.mail = ReturnContextOf(*Release, Settings);
    work.in.state = &state;
    work.in.now = static_cast<std::int64_t>(std::time(nullptr));
    work.in.moveTo = std::string(SlotView(Settings.MoveTo, sizeof Settings.MoveTo));
    NetSetCancel(0);
    NetStartup();
    RunProgressDialog(CheckWork, CancelCheck, &work);
    NetCleanup();
    TakeCheckResult(work.result, state, work.account.server, work.in.now, ctByUser);
}

void TFMain::TakeCheckResult(const TReturnsCheck& check, const TReturnsState& state, const std::string& server,
                             std::int64_t now, std::uint8_t how) {
    bool bounced = false, unsubscribed = false;
    for (const TReturnFinding& f : check.findings) {
        bounced = bounced || f.kind == fkBounced;
        unsubscribed = unsubscribed || f.kind == fkUnsubscribed;
    }
    if (bounced) MarkModified();
    if (bounced || unsubscribed) FillMediaLists();
    std::string failed;
    if (!SaveContactMarks(DirectoryFileName, Marks)) failed = ContactMarksPath(DirectoryFileName);
    if (!SaveReturnsState(ProjectFileName, state)) failed = ReturnsStatePath(ProjectFileName);
    if (check.read > 0 && !WriteReportSection(ProjectFileName, ReturnsReportSection(check, *Directory)))
        failed = ReportPath(ProjectFileName);
    if (how != ctByUser) {
        // Made by itself: a word in the status bar, and a box only for news.
        if (how == ctStopped) SetStatusText(Txt(txStartCheckStopped));
        else if (!check.ok) SetStatusText(Fmt(Txt(txStartCheckFailed), server, check.error));
        else SetStatusText(Fmt(Txt(txStartCheckDone), check.read));
        if (how == ctQuiet || check.findings.empty()) {
            if (!failed.empty()) SetStatusText(Fmt(Txt(txCliCheckMarksNotSaved), failed));
            return;
        }
    }
    std::string summary = ReturnsSummary(check, *Directory);
    if (!check.ok && how == ctByUser) summary = Fmt(Txt(txCheckFailed), server, check.error) + "\n\n" + summary;
    MessageBoxFmt(check.ok || how != ctByUser ? kMbInformation : kMbWarning, Txt(txCheckReturnsTitle), "%s", summary);
    if (!failed.empty()) MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txCliCheckMarksNotSaved), failed);

    // Each proposal, one question at a time; nothing changes without a yes.
    bool marked = false;
    for (const TReturnFinding& f : check.findings) {
        if (f.kind != fkAutoReply || (f.newAddress.empty() && !f.hasLeft)) continue;
        if (f.contact < 0 || f.contact >= Directory->Count()) continue;
        const std::string address(SlotText(Directory->Items(f.contact)->EMail));
        TProposalChoice choice = pcIgnore;
        if (!f.newAddress.empty()) {
            const int answer = MessageBoxFmt(kMbQuestionYesNoCancel, Txt(txCheckReturnsTitle), Txt(txCheckProposalAsk),
                                             address, f.newAddress, f.text);
            choice = answer == kIdYes ? pcUpdate : answer == kIdNo ? pcLeft : pcIgnore;
        } else if (MessageBoxFmt(kMbQuestionYesNo, Txt(txCheckReturnsTitle), Txt(txCheckProposalLeftAsk), address,
                                 f.text) == kIdYes) {
            choice = pcLeft;
        }
        if (choice == pcUpdate) {
            const TReturnFinding proposal = f;
            TContactMarks* marks = &Marks;
            ChangeDirectory([proposal, marks, now](TMediaDirectory* dir) { ApplyProposal(dir, marks, proposal, pcUpdate, now); },
                            DirectoryIdMark);
        } else if (choice == pcLeft) {
            marked = ApplyProposal(Directory, &Marks, f, pcLeft, now) || marked;
        }
    }
    if (marked && !SaveContactMarks(DirectoryFileName, Marks))
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txCliCheckMarksNotSaved), ContactMarksPath(DirectoryFileName));
    if (marked) FillMediaLists();
}

void TFMain::StartCheckIfDue() {
    TReturnsState state;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (!LoadReturnsState(ProjectFileName, &state)) return;
    startCheckDecision_ = StartCheckDue(Settings, state, now);
    if (startCheckDecision_ != scDue) return;
    TImapAccount account = MailboxAccount(Settings);
    if (MailboxSignsIn(Settings)) {
        GiveMailboxLogin(Settings, &account);
    } else {
        // A password it would have to ask for waits for the user's own check.
        auto password = std::make_shared<TSecret>();
        if (!KeptPassword(MailboxKeySettings(Settings), &password->text)) {
            startCheckDecision_ = scNoPassword;
            SetStatusText(Txt(txStartCheckNoPassword));
            return;
        }
        account.password = [password](std::string* p) {
            *p = password->text;
            return true;
        };
    }
    // Held until the result is taken over: no run of the project elsewhere
    // meanwhile, as for the user's own check.
    if (startCheckLock_.Take(ProjectFileName) != TProjectLock::TResult::Taken) {
        startCheckDecision_ = scProjectBusy;
        SetStatusText(Txt(txStartCheckBusy));
        return;
    }
    TReturnsInput in;
    in.directory = Directory;
    in.marks = &Marks;
    in.mail = ReturnContextOf(*Release, Settings);
    in.state = &state;
    in.now = now;
    in.moveTo = std::string(SlotView(Settings.MoveTo, sizeof Settings.MoveTo));
    SetStatusText(Txt(txStartCheckRunning));
    startCheck_ = std::make_unique<TBackgroundCheck>(account, in, [this] {
        // On the check's thread: the window takes the result on its own.
        QMetaObject::invokeMethod(this, &TFMain::StartCheckEnded, Qt::QueuedConnection);
    });
}

void TFMain::StartCheckEnded() {
    if (!startCheck_) return;
    // Not in the middle of a dialog the user works in: after it.
    if (QApplication::activeModalWidget()) {
        QTimer::singleShot(250, this, &TFMain::StartCheckEnded);
        return;
    }
    FinishStartCheck(false);
}

void TFMain::FinishStartCheck(bool quiet) {
    if (!startCheck_) return;
    const std::unique_ptr<TBackgroundCheck> job = std::move(startCheck_);
    const bool stopped = !job->Ended();
    job->Stop();
    job->Wait();
    TReturnsCheck check = job->Result();
    check.findings = AdoptBackgroundCheck(*job, Directory, &Marks);
    const TReturnsState& state = job->State();
    TakeCheckResult(check, state, MailboxAccount(Settings).server, job->Now(),
                    quiet ? ctQuiet : stopped && !check.ok ? ctStopped : ctAtStart);
    startCheckLock_.Release();
    emit StartCheckFinished();
}

void TFMain::FileSentCopyAfterRun(const TMailingContext& ctx, const TMailingRun& run) {
    if (!WantsSentCopy(Settings, run)) return;
    TImapAccount account = MailboxAccount(Settings);
    GiveMailboxLogin(Settings, &account);
    const std::string copy = SentCopyText(ctx, run);
    std::string why = copy.empty() ? std::string(Txt(txSentCopyNoMessage)) : std::string();
    NetSetCancel(0);
    NetStartup();
    const bool filed = !copy.empty() && FileSentCopy(account, copy, &why, nullptr);
    NetCleanup();
    if (!filed) MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txSentCopyFailed), why);
}

}  // namespace zarvo
