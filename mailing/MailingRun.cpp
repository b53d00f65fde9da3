// The mailing run's session and send loop.
#include "MailingRun.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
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
// The host of the run in progress, on the window thread.
TMailingHost* gHost = nullptr;

// Guards what the sessions of a run share: the run's counters, lists and
// outcomes, the deferred contacts and the reconnections left.
std::mutex gShared;

// The position of each directory index in the run's outcomes, -1 for none yet.
std::vector<std::int32_t> gOutcomeAt;
// New connections the run may still make after a lost one (one budget for
// the whole run, however many sessions share it).
std::int32_t gReconnectsLeft = 0;

// How one session ended.
struct TSessionEnd {
    std::uint8_t end = reCompleted;
    std::string why;  // for reStopped
};

class TRelayHost;

// The session on this thread: where it notes its end, and (on a session
// thread of its own) the host that hands its updates to the window thread.
thread_local TSessionEnd* tEnd = nullptr;
thread_local TRelayHost* tRelay = nullptr;

void EndSession(std::uint8_t end, std::string why = {}) {
    if (!tEnd) return;
    tEnd->end = end;
    tEnd->why = std::move(why);
}

void Stop(std::string why) {
    EndSession(reStopped, std::move(why));
}

// What the sessions on threads of their own hand over to the window thread:
// the latest lines, the marks to set, a message box to show. Only the window
// thread touches the real host and the directory's marks.
class TRelayHost : public TMailingHost {
public:
    explicit TRelayHost(int sessions) : running_(sessions) {}

    void SetProgressCaption(std::string_view) override {}
    void SetProgressStatus(std::string_view text) override { Keep(&status_, text); }
    void SetProgressContact(std::string_view text) override { Keep(&contact_, text); }
    void SetProgressCount(std::string_view) override { Keep(nullptr, {}); }
    void SetProgressBar(std::int32_t, std::int32_t) override { Keep(nullptr, {}); }
    // Waits for the window thread's answer.
    int MessageBox(int style, std::string_view caption, std::string_view text) override {
        std::unique_lock<std::mutex> lock(lock_);
        box_ = TBox{style, std::string(caption), std::string(text), -1};
        news_ = true;
        changed_.notify_all();
        answered_.wait(lock, [&] { return box_->answer != -1; });
        int answer = box_->answer;
        box_.reset();
        return answer;
    }
    // The sessions' threads never run the windows.
    void ProcessMessages() override {}

    void Mark(std::int32_t index, std::uint8_t state) {
        std::lock_guard<std::mutex> lock(lock_);
        marks_.emplace_back(index, state);
        news_ = true;
        changed_.notify_all();
    }
    void Finished() {
        std::lock_guard<std::mutex> lock(lock_);
        --running_;
        changed_.notify_all();
    }
    // Shows on host what came since the last call, after waiting up to wait
    // for something to come; false once every session has finished.
    bool Pass(TMailingHost& host, TMediaDirectory& dir, std::chrono::milliseconds wait);

private:
    struct TBox {
        int style;
        std::string caption, text;
        int answer;
    };
    void Keep(std::optional<std::string>* slot, std::string_view text) {
        std::lock_guard<std::mutex> lock(lock_);
        if (slot) *slot = std::string(text);
        else counts_ = true;
        news_ = true;
        changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_, answered_;
    int running_;
    bool news_ = false, counts_ = false;
    std::optional<std::string> status_, contact_;
    std::optional<TBox> box_;
    std::vector<std::pair<std::int32_t, std::uint8_t>> marks_;
};

void ShowCounts(TMailingHost& host, const TMailingRun& run) {
    std::int32_t processed, total;
    {
        std::lock_guard<std::mutex> lock(gShared);
        processed = run.Processed;
        total = run.Total;
    }
    host.SetProgressCount(Fmt(Txt(txProgressCount), processed, total));
    host.SetProgressBar(processed, total);
}

bool TRelayHost::Pass(TMailingHost& host, TMediaDirectory& dir, std::chrono::milliseconds wait) {
    std::optional<std::string> status, contact;
    std::vector<std::pair<std::int32_t, std::uint8_t>> marks;
    std::optional<TBox> box;
    bool counts, more;
    {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait_for(lock, wait, [&] { return news_ || running_ == 0; });
        status.swap(status_);
        contact.swap(contact_);
        marks.swap(marks_);
        if (box_ && box_->answer == -1) box = box_;
        counts = counts_;
        counts_ = news_ = false;
        more = running_ > 0;
    }
    for (auto [j, state] : marks) dir.Items(j)->State = state;
    if (status) host.SetProgressStatus(*status);
    if (contact) host.SetProgressContact(*contact);
    if (counts || !marks.empty()) ShowCounts(host, gRun);
    if (box) {
        int answer = host.MessageBox(box->style, box->caption, box->text);
        std::lock_guard<std::mutex> lock(lock_);
        box_->answer = answer;
        answered_.notify_all();
    }
    return more;
}

const char* TestOrSender(const TMailingContext& ctx) {
    const char* test = ctx.settings->TestAddress;
    return IsValidMailAddress(test) ? test : ctx.release->ContactEmail;
}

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

// Called with gShared held.
TContactOutcome& Outcome(std::int32_t j) {
    std::int32_t& at = gOutcomeAt[static_cast<std::size_t>(j)];
    if (at < 0) {
        at = static_cast<std::int32_t>(gRun.Outcomes.size());
        gRun.Outcomes.push_back({j, crDeferred, {}});
    }
    return gRun.Outcomes[static_cast<std::size_t>(at)];
}

// Called with gShared held: a contact's mark, set by the window thread when
// the session runs on a thread of its own.
void Mark(const TMailingContext& ctx, std::int32_t j, std::uint8_t state) {
    if (tRelay) tRelay->Mark(j, state);
    else ctx.directory->Items(j)->State = state;
}

void CountProcessed() {
    gRun.Processed = gRun.RefusedCount + gRun.SentCount;
}

// Test Mode mails the test address only: no contact's mark may change.
void Reach(const TMailingContext& ctx, std::int32_t j) {
    std::string reply = ReplyLine();
    std::lock_guard<std::mutex> lock(gShared);
    Outcome(j).result = crReached;
    Outcome(j).reply = std::move(reply);
    gRun.SentList.push_back(j);
    ++gRun.SentCount;
    CountProcessed();
    if (!ctx.settings->TestMode) Mark(ctx, j, rsSent);
}

void Refuse(const TMailingContext& ctx, std::int32_t j) {
    std::string reply = LastReply().code == -1 ? std::string(Txt(txWhyBadAddress)) : ReplyLine();
    std::lock_guard<std::mutex> lock(gShared);
    TContactOutcome& o = Outcome(j);
    o.result = crRefused;
    o.reply = std::move(reply);
    gRun.RefusedList.push_back(j);
    ++gRun.RefusedCount;
    CountProcessed();
    if (!ctx.settings->TestMode) Mark(ctx, j, rsRefused);
}

// A deferred contact stays waiting, so that a later round or run tries it again.
void Defer(std::int32_t j, std::vector<std::int32_t>* deferred) {
    std::string reply = ReplyLine();
    std::lock_guard<std::mutex> lock(gShared);
    Outcome(j).result = crDeferred;
    Outcome(j).reply = std::move(reply);
    deferred->push_back(j);
}

// Recipients accepted in this run (taken back when their message was lost).
std::int32_t CountAccepted(std::int32_t delta) {
    std::lock_guard<std::mutex> lock(gShared);
    gRun.Accepted += delta;
    return gRun.Accepted;
}

std::string ProgressContactLine(const TMediaContact& c) {
    std::lock_guard<std::mutex> lock(gShared);
    return Fmt(Txt(txProgressContact), c.Name, gRun.Accepted, gRun.Total);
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

// Opens the session of the settings; on failure the session says why.
bool Open(const TMailingContext& ctx, TNetStatus* status, std::int32_t* sock) {
    TSmtpOpenError why;
    TSmtpExtensions offered;
    const char* server = ctx.settings->SmtpServer;
    int open = SmtpOpenSession(sock, server, SessionSettings(*ctx.settings, ctx.password), status, &why, &offered);
    if (open == 1) {
        {
            std::lock_guard<std::mutex> lock(gShared);
            gRun.Opened = true;
        }
        // A message the server said it would refuse is never sent.
        std::string tooLarge = KitServerLimitProblem(ctx, offered);
        if (tooLarge.empty()) return true;
        SmtpQuit(*sock, status);
        *sock = -1;
        Stop(std::move(tooLarge));
        return false;
    }
    if (NetCancelled()) EndSession(reCancelled);
    else if (NetSessionStopped()) EndSession(reCompleted);  // the others did its work
    else Stop(SmtpOpenFailureText(open, server, why));
    return false;
}

bool TakeReconnect() {
    std::lock_guard<std::mutex> lock(gShared);
    if (gReconnectsLeft <= 0) return false;
    --gReconnectsLeft;
    return true;
}

// After a lost connection: a new one, a bounded number of times, after the
// first retry wait.
bool Reconnect(const TMailingContext& ctx, TNetStatus* status, std::int32_t* sock) {
    NetAbortClose(*sock);
    *sock = -1;
    if (NetCancelled()) {
        EndSession(reCancelled);
        return false;
    }
    std::string why = LostWhy();
    if (!TakeReconnect()) {
        Stop(why);
        return false;
    }
    auto countdown = [](std::int32_t s) { return Fmt(Txt(txReconnectCountdown), s); };
    if (!Pause(*ctx.host, ctx.settings->RetryWaitMs, countdown)) {
        EndSession(reCancelled);
        return false;
    }
    return Open(ctx, status, sock);
}

// One session: opened, sending until the queue is empty, closed.
void RunSession(const TMailingContext& ctx, TNetStatus* status, TContactQueue& queue,
                std::vector<std::int32_t>* deferred) {
    std::int32_t sock = -1;
    // While it opens the session holds nothing, so the others may finish the
    // round without it; its opening then ends instead of waiting out a slow
    // greeting of a connection nobody needs any more.
    NetSetSessionStop(&queue.Over());
    const bool opened = Open(ctx, status, &sock);
    NetSetSessionStop(nullptr);
    if (!opened) return;
    TContactQueue::TMember member(queue);
    SendToRecipients(&sock, ctx, status, queue, deferred);
    if (sock != -1) SmtpQuit(sock, status);
}

// The sessions a round opens: those the settings ask for, but no more than
// there are messages to send. Test Mode keeps to one, so that its limit of
// ten holds as it does for one session.
int SessionCount(const TMailingContext& ctx, std::size_t contacts) {
    const TSettings& set = *ctx.settings;
    if (set.TestMode) return 1;
    const std::size_t groupSize = static_cast<std::size_t>(RunGroupSize(set, *ctx.release));
    const std::size_t messages = (contacts + groupSize - 1) / groupSize;
    const std::size_t wanted = std::clamp<std::size_t>(set.Connections, 1, kMaxConnections);
    return static_cast<int>(std::max<std::size_t>(1, std::min(wanted, messages)));
}

// One round over the queue in count sessions. One session runs on the
// calling thread; several run on threads of their own (each blocking on its
// own socket), while the calling thread keeps the windows alive and shows
// what they hand over. The ends of the sessions, one each.
std::vector<TSessionEnd> RunRound(const TMailingContext& ctx, TNetStatus* status, TContactQueue& queue,
                                  std::vector<std::int32_t>* deferred, int count) {
    std::vector<TSessionEnd> ends(static_cast<std::size_t>(count));
    if (count == 1) {
        tEnd = &ends[0];
        RunSession(ctx, status, queue, deferred);
        tEnd = nullptr;
        return ends;
    }
    TRelayHost relay(count);
    const TNetTimeLimits limits = NetTimeLimits();
    std::vector<std::thread> sessions;
    for (TSessionEnd& end : ends) {
        sessions.emplace_back([&ctx, status, &queue, deferred, &relay, &end, limits] {
            NetIdleProc = nullptr;
            NetSetTimeLimits(limits);
            tEnd = &end;
            tRelay = &relay;
            TMailingContext own = ctx;
            own.host = &relay;
            TNetStatus ownStatus;
            if (status) ownStatus.callback = status->callback;
            RunSession(own, &ownStatus, queue, deferred);
            relay.Finished();
        });
    }
    TMailingHost& host = *ctx.host;
    for (;;) {
        host.ProcessMessages();
        if (NetIdleProc) NetIdleProc();
        // A pass of the windows every few milliseconds keeps Cancel quick.
        if (!relay.Pass(host, *ctx.directory, std::chrono::milliseconds(8))) break;
    }
    for (std::thread& t : sessions) t.join();
    relay.Pass(host, *ctx.directory, std::chrono::milliseconds(0));
    return ends;
}

// What the sessions of a round came to, as the run's end: false when the
// run ends here. One session cancelled cancels the run; a stopped session
// stops it when no session finished its work or contacts were left over,
// so that the sessions a server would not take leave the run to the others.
bool RoundGoesOn(const std::vector<TSessionEnd>& ends, const TContactQueue& queue) {
    const TSessionEnd* stopped = nullptr;
    bool finished = false;
    for (const TSessionEnd& e : ends) {
        if (e.end == reCancelled) {
            gRun.End = reCancelled;
            return false;
        }
        if (e.end == reStopped && !stopped) stopped = &e;
        if (e.end == reCompleted) finished = true;
    }
    if (stopped && (!finished || queue.Size() > 0)) {
        gRun.End = reStopped;
        gRun.Why = stopped->why;
        return false;
    }
    return true;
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
    TMailingHost* host = tRelay ? tRelay : gHost;
    if (host && status && NetworkLine(*status, &line)) host->SetProgressStatus(line);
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

bool TContactQueue::Finished() {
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

std::size_t TContactQueue::Size() const {
    std::lock_guard<std::mutex> lock(lock_);
    return items_.size();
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

bool SendToRecipients(std::int32_t* sock, const TMailingContext& ctx, TNetStatus* status, TContactQueue& queue,
                      std::vector<std::int32_t>* deferred) {
    TMailingRun& run = gRun;
    TMailingHost& host = *ctx.host;
    TMediaDirectory& dir = *ctx.directory;
    const TSettings& set = *ctx.settings;
    const std::size_t groupSize = static_cast<std::size_t>(RunGroupSize(set, *ctx.release));
    std::vector<std::int32_t> pending;  // accepted recipients of the open transaction
    bool inTransaction = false;
    std::int32_t j = -1;  // the contact in hand

    auto take = [&] { return queue.Take(&j); };
    auto putBack = [&](std::int32_t k) { queue.PutBack(k); };
    // What the open transaction held goes back to the front, in its order.
    auto giveBack = [&] {
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) putBack(*it);
        CountAccepted(-static_cast<std::int32_t>(pending.size()));
        pending.clear();
        inTransaction = false;
    };
    // The session ends: what it held is left to the others.
    auto end = [&] {
        giveBack();
        return false;
    };
    auto cancelled = [&] {
        if (!NetCancelled()) return false;
        EndSession(reCancelled);
        return true;
    };
    // The connection is gone: the run goes on over a new connection if it may.
    auto lost = [&] {
        giveBack();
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
            for (std::int32_t k : pending) Defer(k, deferred);
            pending.clear();
            return true;
        }
        for (std::int32_t k : pending) Reach(ctx, k);
        pending.clear();
        ShowCounts(host, run);
        return true;
    };

    // A message lost at its end puts its contacts back; so may another
    // session's: the session goes on while any may come back.
    for (;;) {
        while (take()) {
            host.ProcessMessages();
            if (cancelled()) {
                putBack(j);
                return end();
            }
            if (set.TestMode && CountAccepted(0) >= kTestModeLimit) {
                putBack(j);
                return flush() || end();
            }
            TMediaContact& c = *dir.Items(j);
            host.SetProgressContact(ProgressContactLine(c));
            ShowCounts(host, run);
            if (!inTransaction) {
                if (SmtpReset(*sock, status) != 1 || SmtpMailFrom(*sock, ctx.release->ContactEmail, status) != 1) {
                    if (!NetCancelled() && ReplyFault() == sfDeferred) {
                        // The contacts this message would have carried wait for a later round.
                        Defer(j, deferred);
                        for (std::size_t k = 1; k < groupSize && take(); ++k) Defer(j, deferred);
                        continue;
                    }
                    putBack(j);
                    if (!failed()) return end();
                    continue;
                }
                inTransaction = true;
            }
            const int r = AddRecipient(*sock, ctx, c.EMail, status);
            if (r == kRcptAccepted) {
                pending.push_back(j);
                CountAccepted(1);
            } else if (r == kRcptRefused) {
                Refuse(ctx, j);
            } else if (r == kRcptDeferred && LastReply().code == 452 && !pending.empty()) {
                // Too many recipients for one message: those accepted go now, this
                // one opens the next transaction.
                putBack(j);
                if (!flush()) return end();
                continue;
            } else if (r == kRcptDeferred) {
                Defer(j, deferred);
            } else {
                putBack(j);
                if (!failed()) return end();
            }
            if (pending.size() >= groupSize && !flush()) return end();
        }
        if (!flush()) return end();
        if (queue.Finished()) return true;
    }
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

    std::vector<std::int32_t> round = contacts, deferred;
    for (std::uint32_t n = 0;; ++n) {
        deferred.clear();
        TContactQueue queue(round);
        if (!RoundGoesOn(RunRound(ctx, status, queue, &deferred, SessionCount(ctx, round.size())), queue)) break;
        if (deferred.empty() || n >= set.Retries) break;
        if (run.TestMode && run.Accepted >= kTestModeLimit) break;
        // The server may not keep an idle session through the wait: new ones after it.
        const std::uint64_t wait = static_cast<std::uint64_t>(set.RetryWaitMs) << std::min(n, 20u);
        auto countdown = [n](std::int32_t s) { return Fmt(Txt(txRetryCountdown), s, n + 1); };
        if (!Pause(host, wait, countdown)) {
            run.End = reCancelled;
            break;
        }
        round = deferred;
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
