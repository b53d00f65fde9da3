// The mailing run's session and send loop.
#include "MailingRun.h"

#include <cstring>
#include <utility>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/SendPlan.h"
#include "mailing/ReleaseMail.h"
#include "mailing/SendReport.h"
#include "media/Selection.h"
#include "net/MailAddress.h"
#include "net/MailMessage.h"
#include "net/SmtpClient.h"

namespace zarvo {

namespace {

TMailingRun gRun;
// The host of the run in progress, for the status callback.
TMailingHost* gHost = nullptr;

void ShowCounts(TMailingHost& host, const TMailingRun& run) {
    host.SetProgressCount(Fmt(Txt(txProgressCount), run.Processed, run.Total));
    host.SetProgressBar(run.Processed, run.Total);
}

const char* TestOrSender(const TMailingContext& ctx) {
    const char* test = ctx.settings->TestAddress;
    return IsValidMailAddress(test) ? test : ctx.release->ContactEmail;
}

}  // namespace

TMailingRun& MailingRun() {
    return gRun;
}

TSmtpSession SessionSettings(const TSettings& settings, std::function<bool(std::string*)> password) {
    TSmtpSession session;
    session.port = settings.ServerPort;
    session.security = SecurityChoice(settings.Security);
    session.authenticate = settings.UseAuth != 0;
    session.user.assign(settings.SmtpUser, strnlen(settings.SmtpUser, sizeof settings.SmtpUser - 1));
    session.greetingName.assign(settings.GreetingName, strnlen(settings.GreetingName, sizeof settings.GreetingName - 1));
    session.password = std::move(password);
    return session;
}

bool NetworkLine(const TNetStatus& st, std::string* line) {
    const char* text = st.text ? st.text : "";
    switch (st.event) {
        case neResolving: *line = Fmt(Txt(txNetResolving), text); return true;
        case neSocketReady: *line = Txt(txNetSocketReady); return true;
        case neConnected: *line = Fmt(Txt(txNetConnected), text, st.port); return true;
        case neCommandSent: *line = Fmt("%s: %s", Txt(txNetCommandPrefix), text); return true;
        case neReplyReceived: *line = Fmt("%s: %s", Txt(txNetReplyPrefix), text); return true;
        case neAwaitGreeting: *line = Txt(txNetAwaitGreeting); return true;
        case neSessionReady: *line = Txt(txNetSessionReady); return true;
        default: return false;
    }
}

int MailingStatusHandler(TNetStatus* status) {
    std::string line;
    if (gHost && status && NetworkLine(*status, &line)) gHost->SetProgressStatus(line);
    return 1;
}

int AddRecipient(std::int32_t sock, const TMailingContext& ctx, const char* address, std::int32_t* recipients,
                 TNetStatus* status) {
    if (*recipients == 0) {
        if (SmtpReset(sock, status) != 1) return 0;
        if (SmtpMailFrom(sock, ctx.release->ContactEmail, status) != 1) return 0;
    }
    const char* rcpt = ctx.settings->TestMode ? TestOrSender(ctx) : address;
    int r = SmtpRcptTo(sock, rcpt, status);
    if (r == 1) {
        ++*recipients;
        return 1;
    }
    return r == -4 ? -4 : 0;
}

bool SendGroupMessage(std::int32_t sock, const char* to, const char* toName, const TMailingContext& ctx,
                      TNetStatus* status) {
    const TPressRelease& rel = *ctx.release;
    const TSettings& set = *ctx.settings;
    const char* toText = to;
    if (set.TestMode) toText = set.GroupSize > 1 ? rel.ContactEmail : TestOrSender(ctx);
    // A name only where it belongs to the address shown.
    if (toText != to) toName = toText == rel.ContactEmail ? rel.ContactName : "";
    // Rendered afresh for every message, as the record may not change meanwhile anyway.
    return SmtpSendMail(sock, ReleaseMail(rel, set, toText, toName ? toName : ""), status) == 1;
}

bool SendToRecipients(std::int32_t sock, const TMailingContext& ctx, TNetStatus* status) {
    TMailingRun& run = gRun;
    TMailingHost& host = *ctx.host;
    TMediaDirectory& dir = *ctx.directory;
    const TSettings& set = *ctx.settings;
    const std::int32_t groupSize = set.GroupSize < 1 ? 1 : set.GroupSize;
    bool goOn = true;
    std::int32_t recipients = 0;
    std::vector<std::int32_t> pending;
    pending.reserve(static_cast<std::size_t>(std::min(groupSize, run.Total > 0 ? run.Total : 1)));
    std::int32_t last = -1;

    // Sends the pending group; its contacts are sent only when the server took the message.
    auto sendGroup = [&](const TMediaContact& c) {
        const char* to = groupSize == 1 ? c.EMail : ctx.release->ContactEmail;
        const char* toName = groupSize == 1 ? c.Name : ctx.release->ContactName;
        if (SendGroupMessage(sock, to, toName, ctx, status)) {
            recipients = 0;
            for (std::int32_t j : pending) {
                dir.Items(j)->State = rsSent;
                run.SentList.push_back(j);
                ++run.SentCount;
            }
            pending.clear();
        } else {
            goOn = false;
        }
        run.Processed = run.RefusedCount + run.SentCount;
    };

    for (std::int32_t j = 0; goOn && !NetCancelled() && j < dir.Count(); ++j) {
        host.ProcessMessages();
        TMediaContact& c = *dir.Items(j);
        if (c.State == rsSelected) {
            last = j;
            host.ProcessMessages();
            host.SetProgressContact(Fmt(Txt(txProgressContact), c.Name, run.Accepted, run.Total));
            ShowCounts(host, run);
            int r = AddRecipient(sock, ctx, c.EMail, &recipients, status);
            if (r == -4) {
                run.RefusedList.push_back(j);
                ++run.RefusedCount;
                c.State = rsRefused;
            } else if (r == 1) {
                pending.push_back(j);
                ++run.Accepted;
            } else {
                goOn = false;
            }
        }
        if (goOn && recipients >= groupSize) {
            sendGroup(c);
            host.SetProgressContact(Fmt(Txt(txProgressContact), c.Name, run.Accepted + 1, run.Total));
            ShowCounts(host, run);
        }
        if (set.TestMode && run.Accepted >= kTestModeLimit) break;
    }
    if (goOn && !NetCancelled() && recipients > 0 && last >= 0) sendGroup(*dir.Items(last));
    run.Processed = run.RefusedCount + run.SentCount;
    ShowCounts(host, run);
    return goOn;
}

void RunMailing(const TMailingContext& ctx, TNetStatus* status) {
    TMailingRun& run = gRun;
    TMailingHost& host = *ctx.host;
    gHost = &host;
    NetSetCancel(0);
    run = TMailingRun{};
    std::int32_t selected = 0;
    CountStates(*ctx.directory, &selected, nullptr);
    run.Total = selected;
    run.SentList.reserve(static_cast<std::size_t>(run.Total));
    run.RefusedList.reserve(static_cast<std::size_t>(run.Total));
    run.StartTicks = GetTickCount();

    std::int32_t sock = -1;
    const char* server = ctx.settings->SmtpServer;
    TSmtpOpenError why;
    int open = SmtpOpenSession(&sock, server, SessionSettings(*ctx.settings, ctx.password), status, &why);
    if (open == 1) {
        SendToRecipients(sock, ctx, status);
        SmtpQuit(sock, status);
    } else {
        // A session refused by the server informs as before; a connection that
        // could not be made, and what secure sending adds, warn.
        int style = open == -3 ? kMbInformation : kMbWarning;
        host.MessageBox(style, Txt(txStdCaption), SmtpOpenFailureText(open, server, why));
    }
    run.StartTicks = GetTickCount() - run.StartTicks;
    WriteSendReport(run, *ctx.directory, ctx.projectFileName);
    host.MessageBox(kMbInformation, Txt(txAltCaption),
                    Fmt(Txt(txSentSummary), run.SentCount, run.Processed - run.SentCount));
    gHost = nullptr;
}

}  // namespace zarvo
