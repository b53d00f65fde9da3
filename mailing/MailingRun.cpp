// The mailing run's session and send loop.
#include "MailingRun.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/Greeting.h"
#include "mailing/PressKit.h"
#include "mailing/SendPlan.h"
#include "mailing/ReleaseMail.h"
#include "mailing/SendReport.h"
#include "media/Selection.h"
#include "net/MailAddress.h"
#include "net/MailMessage.h"
#include "net/Reply.h"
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

// The position of each directory index in the run's outcomes, -1 for none yet.
std::vector<std::int32_t> gOutcomeAt;
// New connections the run may still make after a lost one.
std::int32_t gReconnectsLeft = 0;

// What a reply that was not the wanted one means for the run.
enum TStepFault { sfDeferred, sfRefused, sfLost, sfOther };

TStepFault ReplyFault() {
    const int code = LastReply().code;
    // No reply (a lost connection or a time limit), or the server closing the session.
    if (code == -1 || code == 421) return sfLost;
    if (code >= 400 && code <= 499) return sfDeferred;
    if (code >= 500 && code <= 599) return sfRefused;
    return sfOther;
}

// The last reply on one line, without its line ends.
std::string ReplyLine() {
    std::string text = LastReply().text;
    for (char& ch : text)
        if (ch == '\r' || ch == '\n') ch = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::uint32_t LimitSeconds(std::uint32_t ms) {
    return (ms + 999) / 1000;
}

// Why the connection is gone: the server's 421, a time limit, or nothing heard.
std::string LostWhy() {
    if (LastReply().code == 421) return Fmt(Txt(txWhyServerClosing), ReplyLine());
    if (NetTimedOut()) return Fmt(Txt(txWhyTimeLimit), LimitSeconds(NetWaitLimit()));
    return Txt(txWhyConnectionLost);
}

void Stop(std::string why) {
    gRun.End = reStopped;
    gRun.Why = std::move(why);
}

TContactOutcome& Outcome(std::int32_t j) {
    std::int32_t& at = gOutcomeAt[static_cast<std::size_t>(j)];
    if (at < 0) {
        at = static_cast<std::int32_t>(gRun.Outcomes.size());
        gRun.Outcomes.push_back({j, crDeferred, {}});
    }
    return gRun.Outcomes[static_cast<std::size_t>(at)];
}

// Test Mode mails the test address only: no contact's mark may change.
void Reach(const TMailingContext& ctx, std::int32_t j) {
    Outcome(j).result = crReached;
    Outcome(j).reply = ReplyLine();
    gRun.SentList.push_back(j);
    ++gRun.SentCount;
    if (!ctx.settings->TestMode) ctx.directory->Items(j)->State = rsSent;
}

void Refuse(const TMailingContext& ctx, std::int32_t j) {
    TContactOutcome& o = Outcome(j);
    o.result = crRefused;
    o.reply = LastReply().code == -1 ? std::string(Txt(txWhyBadAddress)) : ReplyLine();
    gRun.RefusedList.push_back(j);
    ++gRun.RefusedCount;
    if (!ctx.settings->TestMode) ctx.directory->Items(j)->State = rsRefused;
}

// A deferred contact stays waiting, so that a later round or run tries it again.
void Defer(std::int32_t j, std::vector<std::int32_t>* deferred) {
    Outcome(j).result = crDeferred;
    Outcome(j).reply = ReplyLine();
    deferred->push_back(j);
}

// Waits ms milliseconds with a countdown on the network line; false when the
// user cancelled meanwhile (which ends the wait at once).
template <class Text>
bool Pause(TMailingHost& host, std::uint64_t ms, Text text) {
    using Clock = std::chrono::steady_clock;
    NetEndWait();
    const Clock::time_point start = Clock::now();
    std::int64_t shown = -1;
    for (;;) {
        host.ProcessMessages();
        if (NetIdleProc) NetIdleProc();
        if (NetCancelled()) return false;
        auto elapsed = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        if (elapsed >= ms) return true;
        auto seconds = static_cast<std::int64_t>((ms - elapsed + 999) / 1000);
        if (seconds != shown) {
            shown = seconds;
            host.SetProgressStatus(text(static_cast<std::int32_t>(seconds)));
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(10, ms - elapsed)));
    }
}

// Opens the session of the settings; on failure the run says why.
bool Open(const TMailingContext& ctx, TNetStatus* status, std::int32_t* sock) {
    TSmtpOpenError why;
    TSmtpExtensions offered;
    const char* server = ctx.settings->SmtpServer;
    int open = SmtpOpenSession(sock, server, SessionSettings(*ctx.settings, ctx.password), status, &why, &offered);
    if (open == 1) {
        gRun.Opened = true;
        // A message the server said it would refuse is never sent.
        std::string tooLarge = KitServerLimitProblem(ctx, offered);
        if (tooLarge.empty()) return true;
        SmtpQuit(*sock, status);
        *sock = -1;
        Stop(std::move(tooLarge));
        return false;
    }
    if (NetCancelled()) gRun.End = reCancelled;
    else Stop(SmtpOpenFailureText(open, server, why));
    return false;
}

// After a lost connection: a new one, a bounded number of times, after the
// first retry wait.
bool Reconnect(const TMailingContext& ctx, TNetStatus* status, std::int32_t* sock) {
    NetAbortClose(*sock);
    *sock = -1;
    if (NetCancelled()) {
        gRun.End = reCancelled;
        return false;
    }
    std::string why = LostWhy();
    if (gReconnectsLeft <= 0) {
        Stop(why);
        return false;
    }
    --gReconnectsLeft;
    auto countdown = [](std::int32_t s) { return Fmt(Txt(txReconnectCountdown), s); };
    if (!Pause(*ctx.host, ctx.settings->RetryWaitMs, countdown)) {
        gRun.End = reCancelled;
        return false;
    }
    return Open(ctx, status, sock);
}

}  // namespace

std::string RunSummary(const TMailingRun& run) {
    std::string text = run.End == reCompleted   ? std::string(Txt(txRunCompleted))
                       : run.End == reCancelled ? std::string(Txt(txRunCancelled))
                                                : Fmt(Txt(txRunStopped), run.Why);
    text += "\n\n";
    if (run.TestMode) text += Fmt(Txt(txTestRunNote), run.TestAddress) + "\n\n";
    text += Fmt(Txt(txRunCounts), run.SentCount, run.RefusedCount, run.DeferredCount, run.NotTried);
    return text;
}

TNetTimeLimits SettingsTimeLimits(const TSettings& s) {
    TNetTimeLimits limits;
    limits.ms[nwGreeting] = s.GreetingLimitMs;
    limits.ms[nwCommand] = s.CommandLimitMs;
    limits.ms[nwDataStart] = s.DataStartLimitMs;
    limits.ms[nwDataBlock] = s.DataBlockLimitMs;
    limits.ms[nwDataEnd] = s.DataEndLimitMs;
    limits.ms[nwHandshake] = s.HandshakeLimitMs;
    return limits;
}

int TQuietHost::MessageBox(int style, std::string_view, std::string_view text) {
    boxes.emplace_back(text);
    const bool question = style == kMbQuestionYesNo || style == kMbQuestionYesNoCancel || style == kMbInformationYesNo;
    return question ? kIdNo : kIdOk;
}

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

int AddRecipient(std::int32_t sock, const TMailingContext& ctx, const char* address, TNetStatus* status) {
    return SmtpRcptTo(sock, ctx.settings->TestMode ? TestOrSender(ctx) : address, status);
}

bool SendGroupMessage(std::int32_t sock, const char* to, const char* toName, const TMailingContext& ctx,
                      TNetStatus* status, const TMediaContact* contact) {
    const TPressRelease& rel = *ctx.release;
    const TSettings& set = *ctx.settings;
    const char* toText = to;
    if (set.TestMode) toText = RunGroupSize(set, rel) > 1 ? rel.ContactEmail : TestOrSender(ctx);
    // A name only where it belongs to the address shown.
    if (toText != to) toName = toText == rel.ContactEmail ? rel.ContactName : "";
    // Rendered afresh for every message, filled in for its contact where the release is personal.
    const TPersonalRelease own(rel, contact);
    return SmtpSendMail(sock, ReleaseMail(own.Release(), set, toText, toName ? toName : ""), status) == 1;
}

bool SendToRecipients(std::int32_t* sock, const TMailingContext& ctx, TNetStatus* status,
                      const std::vector<std::int32_t>& contacts, std::vector<std::int32_t>* deferred) {
    TMailingRun& run = gRun;
    TMailingHost& host = *ctx.host;
    TMediaDirectory& dir = *ctx.directory;
    const TSettings& set = *ctx.settings;
    const std::size_t groupSize = static_cast<std::size_t>(RunGroupSize(set, *ctx.release));
    std::deque<std::int32_t> queue(contacts.begin(), contacts.end());
    std::vector<std::int32_t> pending;  // accepted recipients of the open transaction
    bool inTransaction = false;

    auto cancelled = [&] {
        if (!NetCancelled()) return false;
        run.End = reCancelled;
        return true;
    };
    // The connection is gone: what the open transaction held goes back to the
    // front, and the run goes on over a new connection if it may.
    auto lost = [&] {
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) queue.push_front(*it);
        run.Accepted -= static_cast<std::int32_t>(pending.size());
        pending.clear();
        inTransaction = false;
        return Reconnect(ctx, status, sock);
    };
    // A failed exchange that is neither a refusal nor a deferral of a contact.
    auto failed = [&] {
        if (cancelled()) return false;
        if (ReplyFault() == sfLost) return lost();
        Stop(Fmt(Txt(txWhyServerReply), ReplyLine()));
        return false;
    };
    // Sends the open transaction's message; its contacts are reached only when
    // the server took it.
    auto flush = [&] {
        inTransaction = false;
        if (pending.empty()) return true;
        const TMediaContact& last = *dir.Items(pending.back());
        const char* to = groupSize == 1 ? last.EMail : ctx.release->ContactEmail;
        const char* toName = groupSize == 1 ? last.Name : ctx.release->ContactName;
        if (!SendGroupMessage(*sock, to, toName, ctx, status, groupSize == 1 ? &last : nullptr)) {
            // 4xx to DATA or to the end of the message: the whole group waits.
            if (NetCancelled() || ReplyFault() != sfDeferred) return failed();
            for (std::int32_t j : pending) Defer(j, deferred);
            pending.clear();
            return true;
        }
        for (std::int32_t j : pending) Reach(ctx, j);
        pending.clear();
        run.Processed = run.RefusedCount + run.SentCount;
        ShowCounts(host, run);
        return true;
    };

    while (!queue.empty()) {
        host.ProcessMessages();
        if (cancelled()) return false;
        if (set.TestMode && run.Accepted >= kTestModeLimit) break;
        const std::int32_t j = queue.front();
        TMediaContact& c = *dir.Items(j);
        host.SetProgressContact(Fmt(Txt(txProgressContact), c.Name, run.Accepted, run.Total));
        ShowCounts(host, run);
        if (!inTransaction) {
            if (SmtpReset(*sock, status) != 1 || SmtpMailFrom(*sock, ctx.release->ContactEmail, status) != 1) {
                if (!NetCancelled() && ReplyFault() == sfDeferred) {
                    // The contacts this message would have carried wait for a later round.
                    for (std::size_t k = 0; k < groupSize && !queue.empty(); ++k) {
                        Defer(queue.front(), deferred);
                        queue.pop_front();
                    }
                    continue;
                }
                if (!failed()) return false;
                continue;
            }
            inTransaction = true;
        }
        const int r = AddRecipient(*sock, ctx, c.EMail, status);
        if (r == kRcptAccepted) {
            queue.pop_front();
            pending.push_back(j);
            ++run.Accepted;
        } else if (r == kRcptRefused) {
            queue.pop_front();
            Refuse(ctx, j);
        } else if (r == kRcptDeferred && LastReply().code == 452 && !pending.empty()) {
            // Too many recipients for one message: those accepted go now, this
            // one opens the next transaction.
            if (!flush()) return false;
            continue;
        } else if (r == kRcptDeferred) {
            queue.pop_front();
            Defer(j, deferred);
        } else if (!failed()) {
            return false;
        }
        if (pending.size() >= groupSize && !flush()) return false;
        run.Processed = run.RefusedCount + run.SentCount;
    }
    return flush();
}

void RunMailing(const TMailingContext& ctx, TNetStatus* status) {
    TMailingRun& run = gRun;
    TMailingHost& host = *ctx.host;
    const TSettings& set = *ctx.settings;
    TMediaDirectory& dir = *ctx.directory;
    gHost = &host;
    // Placeholders that cannot be filled in are never sent as typed.
    if (const std::string problem = GreetingCheck(*ctx.release, dir); !problem.empty()) {
        host.MessageBox(kMbWarning, Txt(txStdCaption), problem);
        gHost = nullptr;
        return;
    }
    if (!ConfirmKit(ctx)) {
        gHost = nullptr;  // stopped before it began: nothing sent, nothing to report
        return;
    }
    NetSetCancel(0);
    run = TMailingRun{};
    run.TestMode = set.TestMode != 0;
    run.TestAddress = TestOrSender(ctx);
    run.Server = set.SmtpServer;
    run.Port = SessionSettings(set, nullptr).port;
    run.Subject = *ctx.release->Subject ? ctx.release->Subject : Txt(txDefaultSubject);
    std::vector<std::int32_t> contacts;
    for (std::int32_t j = 0; j < dir.Count(); ++j)
        if (dir.Items(j)->State == rsSelected) contacts.push_back(j);
    run.Total = static_cast<std::int32_t>(contacts.size());
    run.SentList.reserve(contacts.size());
    run.RefusedList.reserve(contacts.size());
    gOutcomeAt.assign(static_cast<std::size_t>(dir.Count()), -1);
    gReconnectsLeft = set.Reconnects;
    NetSetTimeLimits(SettingsTimeLimits(set));
    run.StartTicks = GetTickCount();

    std::int32_t sock = -1;
    if (Open(ctx, status, &sock)) {
        std::vector<std::int32_t> queue = contacts, deferred;
        for (std::uint32_t round = 0;; ++round) {
            deferred.clear();
            if (!SendToRecipients(&sock, ctx, status, queue, &deferred)) break;
            if (deferred.empty() || round >= set.Retries) break;
            if (run.TestMode && run.Accepted >= kTestModeLimit) break;
            // The server may not keep an idle session through the wait: a new one after it.
            SmtpQuit(sock, status);
            sock = -1;
            const std::uint64_t wait = static_cast<std::uint64_t>(set.RetryWaitMs) << std::min(round, 20u);
            auto countdown = [round](std::int32_t s) { return Fmt(Txt(txRetryCountdown), s, round + 1); };
            if (!Pause(host, wait, countdown)) {
                run.End = reCancelled;
                break;
            }
            if (!Open(ctx, status, &sock)) break;
            queue = deferred;
        }
        if (sock != -1) SmtpQuit(sock, status);
    }
    NetEndWait();
    NetSetTimeLimits(TNetTimeLimits{});
    // The plain session on port 25 goes to the "smtp" service's port, as looked up.
    if (run.Port == 25 && set.Security == ssNone && !set.UseAuth && SmtpPort > 0)
        run.Port = static_cast<std::uint32_t>(SmtpPort);
    for (const TContactOutcome& o : run.Outcomes)
        if (o.result == crDeferred) run.DeferredList.push_back(o.index);
    run.DeferredCount = static_cast<std::int32_t>(run.DeferredList.size());
    run.NotTried = run.Total - static_cast<std::int32_t>(run.Outcomes.size());
    run.Processed = run.RefusedCount + run.SentCount;
    ShowCounts(host, run);
    run.StartTicks = GetTickCount() - run.StartTicks;
    WriteSendReport(run, dir, ctx.projectFileName);
    host.ShowSummary(run.End == reStopped ? kMbWarning : kMbInformation, Txt(txAltCaption), RunSummary(run));
    gHost = nullptr;
}

}  // namespace zarvo
