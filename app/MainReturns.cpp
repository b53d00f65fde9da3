// "Check Returns": the mailbox read in the progress dialog, its marks kept,
// its summary shown, and each proposal of an auto-reply put to the user; and
// the Sent copy after a run.
#include <cstring>
#include <ctime>
#include <functional>

#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "base/BuiltinTexts.h"
#include "mailing/MailingCommands.h"
#include "mailing/ProgressDialog.h"
#include "mailing/ReturnsCommand.h"
#include "mailing/SendReport.h"
#include "mailing/SentCopy.h"
#include "settings/PasswordStore.h"

namespace zarvo {

namespace {

// The mailbox's password, kept in the secret store under the mailbox's own
// server and user (the sending login's when they are the same).
std::function<bool(std::string*)> MailboxPassword(const TSettings& settings) {
    TSettings mailbox = settings;
    const TImapAccount a = MailboxAccount(settings);
    CopyToSlot(mailbox.SmtpServer, sizeof mailbox.SmtpServer, a.server);
    CopyToSlot(mailbox.SmtpUser, sizeof mailbox.SmtpUser, a.user);
    return [mailbox](std::string* password) { return ObtainPassword(mailbox, password); };
}

// The mailbox's password or, where the sending login signs in with OAuth, the sign-in's token.
void GiveMailboxLogin(const TSettings& settings, TImapAccount* account) {
    if (!MailboxSignsIn(settings)) {
        account->password = MailboxPassword(settings);
        return;
    }
    account->token = [settings](bool refused, std::string* token, std::string* why) {
        return ObtainToken(settings, refused, token, why);
    };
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
    work.in.mail.sender = std::string(Release->ContactEmail, strnlen(Release->ContactEmail, sizeof Release->ContactEmail));
    work.in.mail.unsubscribe = std::string(Settings.UnsubscribeAddress,
                                           strnlen(Settings.UnsubscribeAddress, sizeof Settings.UnsubscribeAddress));
    work.in.mail.oneClickUrl =
        std::string(Settings.UnsubscribeUrl, strnlen(Settings.UnsubscribeUrl, sizeof Settings.UnsubscribeUrl));
    work.in.mail.oneClickKey =
        std::string(Settings.UnsubscribeKey, strnlen(Settings.UnsubscribeKey, sizeof Settings.UnsubscribeKey));
    work.in.state = &state;
    work.in.now = static_cast<std::int64_t>(std::time(nullptr));
    NetSetCancel(0);
    NetStartup();
    RunProgressDialog(CheckWork, CancelCheck, &work);
    NetCleanup();
    const TReturnsCheck& check = work.result;

    bool bounced = false;
    for (const TReturnFinding& f : check.findings) bounced = bounced || f.kind == fkBounced;
    if (bounced) {
        MarkModified();
        FillSelectedList();
    }
    std::string failed;
    if (!SaveContactMarks(DirectoryFileName, Marks)) failed = ContactMarksPath(DirectoryFileName);
    if (!SaveReturnsState(ProjectFileName, state)) failed = ReturnsStatePath(ProjectFileName);
    if (check.read > 0 && !WriteReportSection(ProjectFileName, ReturnsReportSection(check, *Directory)))
        failed = ReportPath(ProjectFileName);
    std::string summary = ReturnsSummary(check, *Directory);
    if (!check.ok) summary = Fmt(Txt(txCheckFailed), work.account.server, check.error) + "\n\n" + summary;
    MessageBoxFmt(check.ok ? kMbInformation : kMbWarning, Txt(txCheckReturnsTitle), "%s", summary);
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
            const std::int64_t now = work.in.now;
            ChangeDirectory([proposal, marks, now](TMediaDirectory* dir) { ApplyProposal(dir, marks, proposal, pcUpdate, now); },
                            DirectoryIdMark);
        } else if (choice == pcLeft) {
            marked = ApplyProposal(Directory, &Marks, f, pcLeft, work.in.now) || marked;
        }
    }
    if (marked && !SaveContactMarks(DirectoryFileName, Marks))
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txCliCheckMarksNotSaved), ContactMarksPath(DirectoryFileName));
    if (marked) FillMediaLists();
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
