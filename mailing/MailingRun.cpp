// The mailing run: its rounds over the waiting contacts, the waits between
// them, the report and the summary. The sessions of a round are in
// RunSession, the run's books and the relay to the window thread in RunLedger.
#include "MailingRun.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <unordered_map>
#include <utility>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/Forecast.h"
#include "mailing/Greeting.h"
#include "mailing/MessagePreview.h"
#include "mailing/Pace.h"
#include "mailing/QuotaHistory.h"
#include "base/UserFolders.h"
#include "mailing/Throttle.h"
#include "mailing/PressKit.h"
#include "mailing/Publish.h"
#include "mailing/Publish.h"
#include "mailing/SendPlan.h"
#include "mailing/SendingHours.h"
#include "mailing/ReleaseMail.h"
#include "mailing/RunLedger.h"
#include "mailing/RunSession.h"
#include "mailing/SendReport.h"
#include "media/Selection.h"
#include "mailmodel/MailAddress.h"
#include "net/AttachmentStore.h"
#include "net/MailMessage.h"
#include "net/Reply.h"
#include "net/SmtpClient.h"
#include "net/SmtpTransactions.h"

namespace zarvo {

using namespace run;  // the run's parts, which only this file puts together

// With a day's wait and a hundred retries the doubled wait is about 2^46 ms:
// its seconds pass 2^31, so they are counted in 64 bits.
std::uint64_t RetryWait(const TSettings& settings, std::uint32_t round) {
    return static_cast<std::uint64_t>(settings.RetryWaitMs) << std::min(round, 20u);
}

std::int64_t CountdownSeconds(std::uint64_t ms) {
    return static_cast<std::int64_t>(ms / 1000 + (ms % 1000 != 0));
}

std::string RunSummary(const TMailingRun& run) {
    std::string text = run.End == reCompleted   ? std::string(Txt(txRunCompleted))
                       : run.End == reCancelled ? std::string(Txt(txRunCancelled))
                                                : Fmt(Txt(txRunStopped), EscapedText(run.Why, true));
    text += "\n\n";
    if (run.TestMode) {
        // Only what did go out went to the test address; the rest of the
        // contacts are not a failure of the test but wait for the real run.
        text += Fmt(Txt(run.SentCount > 0 ? txTestRunNote : txTestRunNothingSent), run.TestAddress) + "\n\n";
        text += Fmt(Txt(txTestRunCounts), run.SentCount, run.RefusedCount, run.DeferredCount, kTestModeLimit,
                    run.NotTried);
    } else {
        text += Fmt(Txt(txRunCounts), run.SentCount, run.RefusedCount, run.DeferredCount, run.NotTried);
    }
    if (run.UnconfirmedCount > 0) text += "\n\n" + Fmt(Txt(txRunUnconfirmed), run.UnconfirmedCount);
    if (run.Throttles > 0) {
        const auto rounded = [](double pace) { return static_cast<std::int32_t>(std::lround(pace)); };
        text += "\n\n" + Fmt(Txt(txRunThrottled), run.Throttles, EscapedText(run.ThrottleReply, true));
        if (run.PaceAfter != run.PaceBefore) {
            text += " " + (run.PaceBefore > 0 ? Fmt(Txt(txPaceChanged), rounded(run.PaceBefore), rounded(run.PaceAfter))
                                              : Fmt(Txt(txPaceSet), rounded(run.PaceAfter)));
        }
    }
    if (!run.ReportProblem.empty()) text += "\n\n" + run.ReportProblem;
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

TSmtpSession SessionSettings(const TSettings& settings, std::function<bool(std::string*)> password) {
    TSmtpSession session;
    session.port = settings.ServerPort;
    session.security = SecurityChoice(settings.Security);
    session.authenticate = settings.UseAuth != 0;
    session.user.assign(settings.SmtpUser, strnlen(settings.SmtpUser, sizeof settings.SmtpUser - 1));
    session.greetingName.assign(settings.GreetingName, strnlen(settings.GreetingName, sizeof settings.GreetingName - 1));
    session.password = std::move(password);
    session.oauth = settings.UseAuth != 0 && settings.AuthMethod == amOAuth;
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
    std::string text;
    const auto* line = status ? static_cast<const TStatusLine*>(status->user) : nullptr;
    if (!line || !line->host || !NetworkLine(*status, &text)) return 1;
    // The line and its wait are the same session's.
    line->host->SetProgressSession(line->session);
    line->host->SetProgressStatus(text);
    return 1;
}

bool TContactQueue::Take(std::int32_t* index) {
    std::lock_guard<std::mutex> lock(lock_);
    if (items_.empty()) return false;
    *index = items_.front();
    items_.pop_front();
    return true;
}

void TContactQueue::PutBack(std::int32_t index) {
    std::lock_guard<std::mutex> lock(lock_);
    items_.push_front(index);
    changed_.notify_all();
}

bool TContactQueue::WaitFinished() {
    std::unique_lock<std::mutex> lock(lock_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] {
        if (waiting_ >= members_ && items_.empty()) over_ = true;
        return over_ || !items_.empty();
    });
    --waiting_;
    return over_;
}

TContactQueue::TMember::TMember(TContactQueue& queue) : queue_(queue) {
    std::lock_guard<std::mutex> lock(queue_.lock_);
    ++queue_.members_;
}

TContactQueue::TMember::~TMember() {
    std::lock_guard<std::mutex> lock(queue_.lock_);
    --queue_.members_;
    queue_.changed_.notify_all();
}

std::vector<std::int32_t> TContactQueue::Left() const {
    std::lock_guard<std::mutex> lock(lock_);
    return {items_.begin(), items_.end()};
}

std::size_t TContactQueue::Size() const {
    std::lock_guard<std::mutex> lock(lock_);
    return items_.size();
}

TMailContent GroupMessage(const char* to, const char* toName, const TMailingContext& ctx,
                          const TMediaContact* contact) {
    const TPressRelease& rel = *ctx.release;
    const TSettings& set = *ctx.settings;
    const char* toText = to;
    if (set.TestMode) toText = RunGroupSize(set, rel) > 1 ? rel.ContactEmail : TestOrSender(ctx);
    // A name only where it belongs to the address shown.
    if (toText != to) toName = toText == rel.ContactEmail ? rel.ContactName : "";
    if (ctx.content) return ctx.content->message(toText, toName ? toName : "");
    // Rendered afresh for every message, filled in for its contact where the release is personal.
    const TPersonalRelease own(rel, contact);
    return ReleaseMail(own.Release(), set, toText, toName ? toName : "", ctx.attachments);
}

TMailingRun RunMailing(const TMailingContext& given, TNetStatus* status) {
    // Each file of the kit is read and encoded once for the whole run.
    TAttachmentStore kit;
    TMailingContext ctx = given;
    if (!ctx.attachments) ctx.attachments = &kit;
    TMailingRun run;
    TMailingHost& host = *ctx.host;
    const TSettings& set = *ctx.settings;
    TMediaDirectory& dir = *ctx.directory;
    // Placeholders that cannot be filled in are never sent as typed. A
    // content of the run's own (ctx.content) has none, and no kit.
    if (const std::string problem = ctx.content ? std::string() : GreetingCheck(*ctx.release, dir); !problem.empty()) {
        host.MessageBox(kMbWarning, Txt(txStdCaption), problem);
        return run;
    }
    // Hours that cannot be kept to never let a run go at any hour. Test
    // Mode's messages go to the sender, who reads them whenever they come.
    const TSendingHours hours = SendingHours(set);
    const bool keepHours = hours.enabled && !set.TestMode;
    if (const std::string problem = SendingHoursProblem(hours); keepHours && !problem.empty()) {
        host.MessageBox(kMbWarning, Txt(txStdCaption), Fmt(Txt(txHoursNotKept), problem));
        return run;
    }
    // Links to the newsroom go only to what is there (or will be, at the embargo time).
    TNewsroomLinks links;
    if (std::string why; !ctx.content && !NewsroomMailLinks(*ctx.release, set, &links, &why)) {
        host.MessageBox(kMbWarning, Txt(txStdCaption), why);
        return run;
    }
    // A press kit that goes as links weighs nothing in the messages.
    if (!ctx.content && links.kit.empty() && !ConfirmKit(ctx)) return run;  // stopped before it began: nothing sent, nothing to report
    NetSetCancel(0);
    run.TestMode = set.TestMode != 0;
    run.TestAddress = TestOrSender(ctx);
    run.Server = set.SmtpServer;
    run.Port = SessionSettings(set, nullptr).port;
    run.Subject = ctx.content ? ctx.content->subject
                              : EmbargoSubject(*ctx.release, *ctx.release->Subject ? ctx.release->Subject : Txt(txDefaultSubject));
    if (ctx.content) run.Mode = ctx.content->mode;
    std::vector<bool> mayMail(static_cast<std::size_t>(dir.Count()), ctx.only.empty());
    for (std::int32_t j : ctx.only)
        if (j >= 0 && j < dir.Count()) mayMail[static_cast<std::size_t>(j)] = true;
    std::vector<std::int32_t> contacts;
    for (std::int32_t j = 0; j < dir.Count(); ++j)
        if (dir.Items(j)->State == rsSelected && mayMail[static_cast<std::size_t>(j)]) contacts.push_back(j);
    run.Total = static_cast<std::int32_t>(contacts.size());
    run.SentList.reserve(contacts.size());
    run.RefusedList.reserve(contacts.size());
    TRunLedger ledger(run, dir, run.TestMode, host);
    TRunShared shared;
    shared.reconnectsLeft = set.Reconnects;
    shared.total = run.Total;
    shared.journal = ctx.journal;
    shared.cuts.assign(static_cast<std::size_t>(dir.Count()), 0);
    const TSendLimits limits = SendLimits(set);
    TPaceBucket pace(limits.messagesPerMinute, ctx.paceClock);
    shared.pace = &pace;
    ledger.pace = &pace;
    ledger.groupSize = RunGroupSize(set, *ctx.release);
    shared.settings = &set;
    if (limits.recipientsPerDay > 0) shared.recipientRoom = limits.recipientsPerDay;
    if (limits.messagesPerDay > 0) shared.messageRoom = limits.messagesPerDay;
    shared.recipientLimit = limits.recipientsPerDay;
    shared.messageLimit = limits.messagesPerDay;
    // The day's limit spans runs: what this account sent lately is in its history.
    std::optional<TQuotaHistory> history;
    if ((limits.recipientsPerDay > 0 || limits.messagesPerDay > 0) && !run.TestMode) {
        const std::string folder = ctx.quotaFolder.empty() ? UserStateFolder() : ctx.quotaFolder;
        if (!folder.empty())
            history.emplace(AccountQuotaPath(set, folder), ctx.wallClock);
        if (history && history->Usable()) shared.quota = &*history;
    }
    const std::function<std::int64_t()> wall = ctx.wallClock ? ctx.wallClock : std::function<std::int64_t()>(WallSeconds);
    if (keepHours) shared.wall = wall;
    run.StartTicks = GetTickCount();

    std::vector<std::int32_t> round = contacts;
    for (std::uint32_t n = 0;; ++n) {
        TContactQueue queue(round);
        ledger.SetRetryLeft(n < set.Retries);
        // A quota used up already (by an earlier run) opens no connection.
        if (shared.quota && limits.recipientsPerDay > 0 && shared.quota->Used() >= limits.recipientsPerDay)
            shared.quotaFull = true;
        if (shared.quota && limits.messagesPerDay > 0 && shared.quota->Used(qcMessages) >= limits.messagesPerDay)
            shared.messagesFull = true;
        // Outside the sending hours no connection opens; inside, the round
        // sends until the stretch ends.
        if (keepHours) {
            const TWindowState w = SendingWindowAt(hours, wall());
            shared.hoursShut = !w.open;
            shared.hoursClose = w.open ? w.closes : 0;
        }
        const bool goesOn =
            shared.quotaFull || shared.messagesFull || shared.hoursShut ||
            RoundGoesOn(RunRound(ctx, status, queue, shared, ledger,
                                 std::min(SessionCount(ctx, round.size()), shared.sessionsAllowed.load())),
                        queue, run);
        const std::vector<std::int32_t> deferred = ledger.TakeDeferred();
        if (ctx.journal) ctx.journal->Sync();
        // The server's word on the sender's quota or pace ends the run, the rest waiting.
        if (shared.stop && (goesOn || run.End == reStopped)) {
            run.End = reStopped;
            run.Why = shared.stopWhy;
            if (!shared.dailyReply) break;
            // The server counts a rolling day it does not show: room comes back
            // when the oldest send of the account's history leaves it, a day
            // from now without one.
            const std::int64_t now = wall();
            const std::uint32_t used = shared.quota ? shared.quota->Used() : 0;
            run.QuotaUntil = used > 0 ? std::max(shared.quota->NextRoom(used), now + 60) : now + kQuotaSpan;
            run.Why = Fmt(Txt(txWhyDailyQuotaUntil), EscapedText(shared.dailyText, true), QuotaTimeText(run.QuotaUntil, now));
            // Every contact not settled yet (those of the refused message among
            // them, which the stop left where they were), one cut off twice aside.
            std::vector<std::int32_t> left;
            for (const std::int32_t j : contacts)
                if (!ledger.Settled(j) && shared.cuts[static_cast<std::size_t>(j)] < 2) left.push_back(j);
            if (!ctx.waitForQuota || left.empty()) break;
            const std::string at = QuotaTimeText(run.QuotaUntil, now);
            host.WaitBegins(Fmt(Txt(txWaitQuota), at));
            auto countdown = [&](std::int64_t seconds) { return Fmt(Txt(txDailyQuotaCountdown), at, HoursLeftText(seconds)); };
            if (!PauseUntil(host, wall, run.QuotaUntil, countdown)) {
                run.End = reCancelled;
                break;
            }
            // The wait is over: the run goes on with them as if never stopped.
            shared.stop = false;
            shared.dailyReply = false;
            run.End = reCompleted;
            run.Why.clear();
            run.QuotaUntil = 0;
            round = std::move(left);
            --n;  // a wait for the quota is no retry round
            continue;
        }
        if (!goesOn) break;
        // Outside the sending hours with contacts left: they wait for the
        // next stretch, or for another run.
        if (shared.hoursShut && (queue.Size() > 0 || !deferred.empty())) {
            const std::int64_t now = wall();
            const TWindowState w = SendingWindowAt(hours, now);
            if (!w.open) {
                const std::string at = WindowTimeText(w.opens, now);
                if (!ctx.waitForQuota) {
                    run.End = reStopped;
                    run.QuotaUntil = w.opens;
                    run.OutsideHours = true;
                    run.Why = Fmt(Txt(txWhyOutsideHours), HoursRangeText(hours.from, hours.until) + " " + DaysText(hours.days), at);
                    break;
                }
                host.WaitBegins(Fmt(Txt(txWaitHours), at));
                auto countdown = [&](std::int64_t s) { return Fmt(Txt(txHoursCountdown), at, HoursLeftText(s)); };
                if (!PauseUntil(host, wall, w.opens, countdown)) {
                    run.End = reCancelled;
                    break;
                }
            }
            shared.hoursShut = false;
            round = queue.Left();
            round.insert(round.end(), deferred.begin(), deferred.end());
            --n;  // a wait for the hours is no retry round
            continue;
        }
        // The day's limit reached with contacts left: they wait until the
        // quota allows more, or for another run.
        const bool dayFull = shared.DayFull();
        if (dayFull && (queue.Size() > 0 || !deferred.empty())) {
            // The limit that holds the run back longest says until when.
            std::int64_t until = 0;
            bool byMessages = limits.recipientsPerDay == 0 ||
                              (!shared.quota && shared.messageRoom >= 0 && shared.messagesSpent >= shared.messageRoom);
            if (shared.quota) {
                const std::int64_t recipientsAt = limits.recipientsPerDay ? shared.quota->NextRoom(limits.recipientsPerDay) : 0;
                const std::int64_t messagesAt =
                    limits.messagesPerDay ? shared.quota->NextRoom(limits.messagesPerDay, qcMessages) : 0;
                byMessages = messagesAt > recipientsAt;
                until = std::max(recipientsAt, messagesAt);
            }
            const std::uint32_t limit = byMessages ? limits.messagesPerDay : limits.recipientsPerDay;
            if (!shared.quota || !ctx.waitForQuota) {
                run.End = reStopped;
                run.Why = Fmt(Txt(byMessages ? txWhyMessageDayLimit : txWhyDayLimit), limit);
                if (shared.quota) {
                    run.QuotaUntil = until;
                    run.Why = Fmt(Txt(byMessages ? txWhyMessageDayLimitUntil : txWhyDayLimitUntil), limit,
                                  QuotaTimeText(run.QuotaUntil, ctx.wallClock ? ctx.wallClock() : WallSeconds()));
                }
                break;
            }
            const std::int64_t from = ctx.wallClock ? ctx.wallClock() : WallSeconds();
            const std::string at = QuotaTimeText(until, from);
            auto countdown = [&](std::int32_t s) {
                return Fmt(Txt(byMessages ? txMessageQuotaCountdown : txQuotaCountdown), limit, at, s);
            };
            host.WaitBegins(Fmt(Txt(txWaitQuota), at));
            if (!Pause(host, nullptr, static_cast<std::uint64_t>(std::max<std::int64_t>(until - from, 0)) * 1000, countdown)) {
                run.End = reCancelled;
                break;
            }
            shared.quotaFull = false;
            shared.messagesFull = false;
            round = queue.Left();
            round.insert(round.end(), deferred.begin(), deferred.end());
            --n;  // a wait for the quota is no retry round
            continue;
        }
        if (deferred.empty() || n >= set.Retries) break;
        if (run.TestMode && shared.accepted >= kTestModeLimit) break;
        // The server may not keep an idle session through the wait: new ones after it.
        auto countdown = [n](std::int64_t s) { return Fmt(Txt(txRetryCountdown), s, n + 1); };
        // Rounds counted from the first send: the first retry is round 2.
        host.WaitBegins(Fmt(Txt(txWaitRetry), CountdownSeconds(RetryWait(set, n)), n + 2));
        if (!Pause(host, nullptr, RetryWait(set, n), countdown)) {
            run.End = reCancelled;
            break;
        }
        round = deferred;
    }
    run.Accepted = shared.accepted;
    run.Opened = shared.opened;
    run.Throttles = shared.throttles;
    run.ThrottleReply = shared.throttleReply;
    run.PaceBefore = std::max(shared.paceBefore, 0.0);
    run.PaceAfter = pace.PerMinute();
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
    // A report that cannot be written is said, never lost without a word.
    if (!WriteSendReport(run, dir, ctx.projectFileName))
        run.ReportProblem = Fmt(Txt(txReportNotWritten), ReportPath(ctx.projectFileName), std::strerror(errno));
    const bool warn = run.End == reStopped || !run.ReportProblem.empty();
    host.ShowSummary(warn ? kMbWarning : kMbInformation, Txt(txAltCaption), RunSummary(run));
    return run;
}

}  // namespace zarvo
