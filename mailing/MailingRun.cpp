// The mailing run's session and send loop.
#include "MailingRun.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/Greeting.h"
#include "mailing/PressKit.h"
#include "mailing/Publish.h"
#include "mailing/SendPlan.h"
#include "mailing/ReleaseMail.h"
#include "mailing/SendReport.h"
#include "media/Selection.h"
#include "mailmodel/MailAddress.h"
#include "net/AttachmentStore.h"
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

std::string OneLine(std::string text);

// The last reply on one line, without its line ends.
std::string ReplyLine() {
    return OneLine(LastReply().text);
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
    // On disk before anything else: a kill from now on never loses it.
    if (ctx.journal) ctx.journal->Note(ctx.directory->Items(j)->Id, state);
    if (tRelay) tRelay->Mark(j, state);
    else ctx.directory->Items(j)->State = state;
}

void CountProcessed() {
    gRun.Processed = gRun.RefusedCount + gRun.SentCount;
}

// Test Mode mails the test address only: no contact's mark may change.
// A reply on one line, without its line ends.
std::string OneLine(std::string text) {
    for (char& ch : text)
        if (ch == '\r' || ch == '\n') ch = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

void Reach(const TMailingContext& ctx, std::int32_t j, const std::string& answer) {
    std::string reply = OneLine(answer);
    std::lock_guard<std::mutex> lock(gShared);
    Outcome(j).result = crReached;
    Outcome(j).reply = std::move(reply);
    gRun.SentList.push_back(j);
    ++gRun.SentCount;
    CountProcessed();
    if (!ctx.settings->TestMode) Mark(ctx, j, rsSent);
}

// Why an address stays out of the envelope: the address check's reason, or,
// for one it takes, that its local part needs SMTPUTF8, which the server
// does not offer.
std::string EnvelopeRefusal(const char* address) {
    const TMailAddress a = ParseMailAddress(address);
    return a.Valid() ? std::string(Txt(txWhyNoSmtpUtf8)) : Fmt(Txt(txWhyBadAddress), AddressFaultText(a));
}

// answer empty: the address was never sent, and the address check says why.
void Refuse(const TMailingContext& ctx, std::int32_t j, const std::string& answer) {
    std::string reply = answer.empty() ? EnvelopeRefusal(ctx.directory->Items(j)->EMail) : OneLine(answer);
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
void Defer(std::int32_t j, const std::string& answer, std::vector<std::int32_t>* deferred) {
    std::string reply = OneLine(answer);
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
bool Open(const TMailingContext& ctx, TNetStatus* status, TMailSession* session) {
    TSmtpOpenError why;
    const char* server = ctx.settings->SmtpServer;
    TSmtpSession login = SessionSettings(*ctx.settings, ctx.password);
    login.token = ctx.token;
    int open = SmtpOpenSession(&session->sock, server, login, status, &why, &session->offered);
    if (open == 1) {
        // A message the server said it would refuse is never sent, nor one
        // whose sender it cannot take: like a session that could not be
        // opened, nothing could be sent through it.
        std::string tooLarge = KitServerLimitProblem(ctx, session->offered);
        if (tooLarge.empty() && NeedsSmtpUtf8(ctx.release->ContactEmail) && !session->offered.smtpUtf8)
            tooLarge = Fmt(Txt(txWhySenderNoSmtpUtf8), ShownMailAddress(ctx.release->ContactEmail));
        if (tooLarge.empty()) {
            std::lock_guard<std::mutex> lock(gShared);
            gRun.Opened = true;
            return true;
        }
        SmtpQuit(session->sock, status);
        session->sock = -1;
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
bool Reconnect(const TMailingContext& ctx, TNetStatus* status, TMailSession* session) {
    NetAbortClose(session->sock);
    session->sock = -1;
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
    return Open(ctx, status, session);
}

// One session: opened, sending until the queue is empty, closed.
void RunSession(const TMailingContext& ctx, TNetStatus* status, TContactQueue& queue,
                std::vector<std::int32_t>* deferred) {
    TMailSession session;
    // While it opens the session holds nothing, so the others may finish the
    // round without it; its opening then ends instead of waiting out a slow
    // greeting of a connection nobody needs any more.
    NetSetSessionStop(&queue.Over());
    const bool opened = Open(ctx, status, &session);
    NetSetSessionStop(nullptr);
    if (!opened) return;
    TContactQueue::TMember member(queue);
    SendToRecipients(&session, ctx, status, queue, deferred);
    if (session.sock != -1) SmtpQuit(session.sock, status);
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
                                                : Fmt(Txt(txRunStopped), EscapedText(run.Why, true));
    text += "\n\n";
    if (run.TestMode) text += Fmt(Txt(txTestRunNote), run.TestAddress) + "\n\n";
    text += Fmt(Txt(txRunCounts), run.SentCount, run.RefusedCount, run.DeferredCount, run.NotTried);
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

TMailContent GroupMessage(const char* to, const char* toName, const TMailingContext& ctx,
                          const TMediaContact* contact) {
    const TPressRelease& rel = *ctx.release;
    const TSettings& set = *ctx.settings;
    const char* toText = to;
    if (set.TestMode) toText = RunGroupSize(set, rel) > 1 ? rel.ContactEmail : TestOrSender(ctx);
    // A name only where it belongs to the address shown.
    if (toText != to) toName = toText == rel.ContactEmail ? rel.ContactName : "";
    // Rendered afresh for every message, filled in for its contact where the release is personal.
    const TPersonalRelease own(rel, contact);
    return ReleaseMail(own.Release(), set, toText, toName ? toName : "", ctx.attachments);
}

namespace {

// What a reply is the answer to: the transaction (its number on the
// connection) and the step, in the tag its command went out with.
enum TStep : std::uint64_t { tsReset, tsMail, tsRcpt, tsData, tsEnd, tsChunk };
constexpr std::uint64_t kStepBits = 3;
std::uint64_t Tag(std::uint64_t tx, TStep step) {
    return tx << kStepBits | step;
}

bool Accepted(int code) {
    return code == 250 || code == 251;
}
// 421 is the server closing the session, which ends the connection instead.
bool Temporary(int code) {
    return code >= 400 && code <= 499 && code != 421;
}
bool Permanent(int code) {
    return code >= 500 && code <= 599;
}

// One transaction on the wire: its contacts, each given a RCPT in order, and
// what the server answered so far.
struct TTransaction {
    std::uint64_t number = 0;
    std::uint32_t epoch = 0;  // RSETs sent before it on its connection
    bool chunked = false;
    std::vector<std::int32_t> contacts;
    std::vector<std::pair<int, std::string>> rcpt;  // the RCPT replies read, in order
    int accepted = 0;
    bool tooMany = false;  // a 452 after an accepted RCPT: the rest open the next transaction
    std::size_t firstAccepted = 0;
    int mail = -1;
    std::string mailReply;
    TMailContent content;
    bool textSent = false;  // DATA: the text after 354; BDAT: the chunks
    bool emptyText = false; // 354 although no RCPT was accepted: an empty text ended it
    int chunksOwed = 0;
    bool chunkRefused = false;
    int end = -1;  // the message's answer: DATA's refusal, the end of the text's, or the chunks'
    std::string endReply;
    std::uint64_t bytes = 0;  // queued for it: unacknowledged until it is answered
    // SMTPUTF8 on its MAIL FROM: the sender or a recipient needs it. A contact
    // that needs it waits for the next transaction when this one has not.
    bool utf8 = false;
    bool closed = false;  // no more recipients: one that needs SMTPUTF8 waits for the next
};

enum THow { hAnswered, hLost, hAbandoned };

// A RCPT reply whose contact went back to the queue.
constexpr int kReturned = -2;

// The most a BDAT line can take: "BDAT", twenty digits, " LAST" and CR LF.
constexpr std::uint64_t kChunkLine = 32;

// One session's sending: its wire, its transactions in flight and whether a
// failed one still needs an RSET. It takes contacts from the run's queue
// through take and gives them back to the queue's front through putBack.
class TSessionSend {
public:
    using TTake = std::function<bool(std::int32_t*)>;
    using TPutBack = std::function<void(const std::vector<std::int32_t>&)>;
    // For a session that holds nothing: true once no contact can come back.
    using TFinished = std::function<bool()>;

    TSessionSend(TMailSession* session, const TMailingContext& ctx, TNetStatus* status,
                 std::vector<std::int32_t>* deferred, TTake take, TPutBack putBack, TFinished finished)
        : session_(session), ctx_(ctx), set_(*ctx.settings), dir_(*ctx.directory), host_(*ctx.host),
          status_(status), deferred_(deferred), take_(std::move(take)), putBack_(std::move(putBack)),
          finished_(std::move(finished)),
          groupSize_(static_cast<std::size_t>(RunGroupSize(set_, *ctx.release))),
          window_(set_.PipelineWindow < 1 ? 1 : set_.PipelineWindow) {
        Begin();
    }

    // False when the run must end (stopped or cancelled).
    bool Run();

private:
    // A new connection: nothing in flight, nothing to reset.
    void Begin() {
        pipelining_ = set_.Pipelining && session_->offered.pipelining;
        chunking_ = set_.Chunking && session_->offered.chunking;
        pipe_ = std::make_unique<TSmtpPipe>(session_->sock, status_, pipelining_);
        numbered_ = unacked_ = 0;
        epoch_ = 0;
        failedEpoch_ = -1;
        needReset_ = false;
    }
    // The run ends once what is in flight has been answered.
    void StopAfter(const std::string& reply) {
        if (stopping_) return;
        stopping_ = true;
        stopWhy_ = Fmt(Txt(txWhyServerReply), OneLine(reply));
    }
    bool Cancelled() {
        if (!NetCancelled()) return false;
        EndSession(reCancelled);
        return true;
    }
    // Contacts that may still be accepted: Test Mode sends ten messages, no more.
    std::int64_t Room() const {
        if (!set_.TestMode) return std::numeric_limits<std::int64_t>::max();
        std::int64_t unread = 0;
        for (const TTransaction& tx : flight_) unread += static_cast<std::int64_t>(tx.contacts.size() - tx.rcpt.size());
        return std::int64_t{kTestModeLimit} - CountAccepted(0) - unread;
    }
    const char* Address(std::int32_t j) const { return set_.TestMode ? TestOrSender(ctx_) : dir_.Items(j)->EMail; }
    // Whether the server takes the contact's address at all; else it is refused.
    bool Sendable(std::int32_t j) const { return IsEnvelopeAddress(Address(j), session_->offered.smtpUtf8); }
    bool NeedsUtf8(std::int32_t j) const { return NeedsSmtpUtf8(Address(j)); }
    // A contact the server cannot take never makes its transaction SMTPUTF8:
    // it is refused before its RCPT.
    bool NeedsUtf8(const TTransaction& tx) const {
        bool utf8 = NeedsSmtpUtf8(ctx_.release->ContactEmail);
        for (std::int32_t j : tx.contacts) utf8 = utf8 || NeedsUtf8(j);
        return utf8 && session_->offered.smtpUtf8;
    }
    std::string MailFrom(const TTransaction& tx) const {
        return MailFromCommand(ctx_.release->ContactEmail, tx.utf8, session_->offered.eightBitMime);
    }
    // What was queued since before belongs to tx, unanswered until it ends.
    void Queued(TTransaction& tx, std::uint64_t before) {
        tx.bytes += pipe_->Queued() - before;
        unacked_ += pipe_->Queued() - before;
    }
    // A MAIL sent behind a failed transaction, before its RSET, finds that one still open.
    bool Poisoned(const TTransaction& tx) const {
        return tx.mail == 503 && failedEpoch_ == static_cast<std::int64_t>(tx.epoch);
    }

    void Resolve(TTransaction& tx, THow how, std::vector<std::int32_t>* back);
    void Finish(THow how);
    void Settle();
    bool Lost();
    void Rcpt(TTransaction& tx, std::int32_t j);
    void Compose(TTransaction& tx);
    bool Message(TTransaction& tx);
    void Opening(TTransaction& tx);
    bool Advance(TTransaction& tx);
    bool Fill();
    bool Dispatch(std::uint64_t tag, int code);

    TMailSession* session_;
    const TMailingContext& ctx_;
    const TSettings& set_;
    TMediaDirectory& dir_;
    TMailingHost& host_;
    TNetStatus* status_;
    std::vector<std::int32_t>* deferred_;
    TTake take_;
    TPutBack putBack_;
    TFinished finished_;
    const std::size_t groupSize_, window_;

    std::unique_ptr<TSmtpPipe> pipe_;
    std::deque<TTransaction> flight_;
    std::uint64_t numbered_ = 0, unacked_ = 0;
    std::uint32_t epoch_ = 0;
    std::int64_t failedEpoch_ = -1;
    bool needReset_ = false, pipelining_ = false, chunking_ = false;
    bool stopping_ = false;
    std::string stopWhy_;
};

// What the replies say about each contact of a transaction that ended:
// answered, lost with the connection, or given up before its message.
void TSessionSend::Resolve(TTransaction& tx, THow how, std::vector<std::int32_t>* back) {
    const bool delivered = how == hAnswered && tx.end == 250 && !tx.emptyText;
    if (how == hAnswered && tx.accepted > 0 && !delivered && !Temporary(tx.end)) StopAfter(tx.endReply);
    bool acceptedBefore = false;
    for (std::size_t i = 0; i < tx.contacts.size(); ++i) {
        const std::int32_t j = tx.contacts[i];
        const int code = i < tx.rcpt.size() ? tx.rcpt[i].first : -1;
        const std::string& reply = i < tx.rcpt.size() ? tx.rcpt[i].second : tx.mailReply;
        if (code == kReturned) continue;
        if (Accepted(code)) {
            acceptedBefore = true;
            if (delivered) {
                Reach(ctx_, j, tx.endReply);
            } else if (how == hLost) {
                back->push_back(j);
                CountAccepted(-1);
            } else if (how == hAnswered && Temporary(tx.end)) {
                Defer(j, tx.endReply, deferred_);
            }
            // Otherwise the message was refused or given up: the contact stays as it was.
        } else if (Permanent(code) && code != 503) {
            Refuse(ctx_, j, reply);
        } else if (code == 452 && acceptedBefore) {
            back->push_back(j);
        } else if (Temporary(code)) {
            Defer(j, reply, deferred_);
        } else if (how == hLost) {
            back->push_back(j);
        } else if (Temporary(tx.mail)) {
            Defer(j, tx.mailReply, deferred_);
        } else if (Poisoned(tx)) {
            back->push_back(j);
        }
    }
    if (!delivered) {
        needReset_ = true;
        failedEpoch_ = tx.epoch;
    }
    unacked_ -= tx.bytes;
    ShowCounts(host_, gRun);
}

void TSessionSend::Finish(THow how) {
    std::vector<std::int32_t> back;
    Resolve(flight_.front(), how, &back);
    flight_.pop_front();
    putBack_(back);
}

// After a cancel the replies that have come already still count, so that a
// message the server took is marked; nothing more is sent.
void TSessionSend::Settle() {
    stopping_ = true;
    std::uint64_t tag = 0;
    for (int code; !flight_.empty() && (code = pipe_->ReplyArrived(&tag)) != -1 && code != 421 &&
                   tag >> kStepBits == flight_.front().number;) {
        // A 354 would want the text.
        if ((tag & ((1u << kStepBits) - 1)) == tsData && code == 354) break;
        if (!Dispatch(tag, code)) break;
    }
}

// The connection is gone: what was in flight goes back to the front, and the
// run goes on over a new connection if it may.
bool TSessionSend::Lost() {
    if (NetCancelled()) Settle();
    std::vector<std::int32_t> back;
    for (TTransaction& tx : flight_) Resolve(tx, hLost, &back);
    flight_.clear();
    putBack_(back);
    if (Cancelled()) return false;
    if (stopping_) {
        Stop(stopWhy_);
        return false;
    }
    if (!Reconnect(ctx_, status_, session_)) return false;
    Begin();
    return true;
}

void TSessionSend::Rcpt(TTransaction& tx, std::int32_t j) {
    host_.SetProgressContact(ProgressContactLine(*dir_.Items(j)));
    ShowCounts(host_, gRun);
    pipe_->Command(RcptToCommand(Address(j)), nwCommand, Tag(tx.number, tsRcpt));
}

void TSessionSend::Compose(TTransaction& tx) {
    const TMediaContact& last = *dir_.Items(tx.contacts.back());
    const char* to = groupSize_ == 1 ? last.EMail : ctx_.release->ContactEmail;
    const char* toName = groupSize_ == 1 ? last.Name : ctx_.release->ContactName;
    tx.content = GroupMessage(to, toName, ctx_, groupSize_ == 1 ? &last : nullptr);
    tx.content.utf8Header = tx.utf8;
    // Chunks need their sizes before they go: without pipelining a file could
    // not follow its own chunk's answer, so such a message takes DATA.
    tx.chunked = chunking_ && (pipelining_ || tx.content.attachments.empty());
}

// The message of a transaction: DATA, or the text in chunks. False when it
// could not be staged (the connection is then gone).
bool TSessionSend::Message(TTransaction& tx) {
    const std::uint64_t before = pipe_->Queued();
    if (!tx.chunked) {
        pipe_->Command(Txt(txCmdData), nwDataStart, Tag(tx.number, tsData));
    } else {
        tx.chunksOwed = SmtpStageMail(*pipe_, tx.content, true, Tag(tx.number, tsChunk));
        tx.textSent = true;
    }
    Queued(tx, before);
    return !tx.chunked || tx.chunksOwed > 0;
}

void TSessionSend::Opening(TTransaction& tx) {
    const std::uint64_t before = pipe_->Queued();
    tx.number = ++numbered_;
    if (needReset_) {
        pipe_->Command(Txt(txCmdRset), nwCommand, Tag(tx.number, tsReset));
        needReset_ = false;
        ++epoch_;
    }
    tx.epoch = epoch_;
    tx.utf8 = NeedsUtf8(tx);
    pipe_->Command(MailFrom(tx), nwCommand, Tag(tx.number, tsMail));
    Queued(tx, before);
}

// Without pipelining: the next RCPT, DATA, or the end of a transaction that
// has nothing to send, each after the reply before it. False when the
// connection is gone.
bool TSessionSend::Advance(TTransaction& tx) {
    for (;;) {
        std::int32_t j = -1;
        const bool full =
            tx.accepted >= static_cast<int>(groupSize_) || tx.tooMany || tx.closed || stopping_ || Room() <= 0;
        if (tx.rcpt.size() < tx.contacts.size()) {
            // The contact the transaction was opened for.
            if (!stopping_) j = tx.contacts[tx.rcpt.size()];
        } else if (!full && take_(&j)) {
            tx.contacts.push_back(j);
        }
        if (j >= 0) {
            if (!Sendable(j)) {
                Refuse(ctx_, j, {});
                tx.contacts.pop_back();
                continue;
            }
            if (!tx.utf8 && NeedsUtf8(j)) {
                // Its MAIL FROM went without SMTPUTF8: the contact opens the next one.
                tx.contacts.pop_back();
                putBack_({j});
                tx.closed = true;
                continue;
            }
            const std::uint64_t before = pipe_->Queued();
            Rcpt(tx, j);
            Queued(tx, before);
            return true;
        }
        if (tx.accepted > 0 && !stopping_) {
            Compose(tx);
            return Message(tx);
        }
        Finish(hAbandoned);
        return true;
    }
}

// With pipelining: whole transactions, while the window has room. False
// when the connection is gone.
bool TSessionSend::Fill() {
    while (flight_.size() < window_ && Room() > 0) {
        // After DATA the text must wait for 354; the next transaction follows it.
        if (!flight_.empty() && !flight_.back().textSent) return true;
        TTransaction tx;
        for (std::int32_t j; tx.contacts.size() < groupSize_ &&
                             Room() > static_cast<std::int64_t>(tx.contacts.size()) && take_(&j);) {
            if (Sendable(j)) tx.contacts.push_back(j);
            else Refuse(ctx_, j, {});
        }
        if (tx.contacts.empty()) return true;
        tx.utf8 = NeedsUtf8(tx);
        Compose(tx);
        // What a refusal may cost stays within the bytes allowed: the message
        // as DATA counts it (its BDAT lines are no longer than the end marker
        // and the stuffing of its lines), and the commands.
        std::uint64_t size = MailMessageSize(tx.content) + TxtLen(txCmdRset) + TxtLen(txCmdData) +
                             MailFrom(tx).size() + kChunkLine * (1 + 2 * tx.content.attachments.size());
        for (std::int32_t j : tx.contacts) size += RcptToCommand(Address(j)).size();
        if (!flight_.empty() && unacked_ + size > set_.PipelineBytes) {
            putBack_(tx.contacts);
            return true;
        }
        flight_.push_back(std::move(tx));
        TTransaction& sent = flight_.back();
        Opening(sent);
        const std::uint64_t before = pipe_->Queued();
        for (std::int32_t j : sent.contacts) Rcpt(sent, j);
        Queued(sent, before);
        if (!Message(sent)) return false;
    }
    return true;
}

// The reply to the command tagged tag, for the transaction in flight longest.
// False when the connection is gone.
bool TSessionSend::Dispatch(std::uint64_t tag, int code) {
    TTransaction& tx = flight_.front();
    const std::string reply = LastReply().text;
    switch (static_cast<TStep>(tag & ((1u << kStepBits) - 1))) {
        case tsReset:
            if (code != 250) StopAfter(reply);
            return true;
        case tsMail:
            tx.mail = code;
            tx.mailReply = reply;
            if (code != 250 && !Temporary(code) && !Poisoned(tx)) StopAfter(reply);
            if (pipelining_) return true;
            if (code == 250) return Advance(tx);
            // The contacts this message would have carried: a deferral waits them all.
            for (std::int32_t j; tx.contacts.size() < groupSize_ && take_(&j);) tx.contacts.push_back(j);
            Finish(hAnswered);
            return true;
        case tsRcpt:
            tx.rcpt.emplace_back(code, reply);
            if (Accepted(code)) {
                if (tx.accepted++ == 0) tx.firstAccepted = tx.rcpt.size() - 1;
                CountAccepted(1);
            } else if (code == 452 && tx.accepted > 0) {
                tx.tooMany = true;
            } else if (!(Temporary(code) || Permanent(code)) || (code == 503 && tx.mail == 250)) {
                StopAfter(reply);
            }
            if (tx.tooMany && tx.rcpt.size() == tx.contacts.size()) {
                // Those after the 452 open the next transaction not yet sent.
                std::vector<std::int32_t> back;
                for (std::size_t i = tx.firstAccepted + 1; i < tx.rcpt.size(); ++i)
                    if (tx.rcpt[i].first == 452) {
                        back.push_back(tx.contacts[i]);
                        tx.rcpt[i].first = kReturned;
                    }
                putBack_(back);
            }
            return pipelining_ || Advance(tx);
        case tsData:
            if (code != 354) {
                // A refusal, or a reply that takes no message (as 250 would claim to).
                if (code < 400) StopAfter(reply);
                tx.end = code < 400 ? -1 : code;
                tx.endReply = reply;
                Finish(hAnswered);
                return true;
            }
            if (status_) status_->text = nullptr;
            NetNotify(status_, neSessionReady);
            tx.textSent = true;
            if (tx.accepted == 0) {
                // Nobody to deliver to: an empty text ends the data at once.
                tx.emptyText = true;
                pipe_->Text(Txt(txMailEndMarker) + 2, TxtLen(txMailEndMarker) - 2);
                pipe_->Owe(nwDataEnd, Tag(tx.number, tsEnd));
                return true;
            }
            {
                const std::uint64_t before = pipe_->Queued();
                const bool staged = SmtpStageMail(*pipe_, tx.content, false, Tag(tx.number, tsEnd)) == 1;
                Queued(tx, before);
                return staged;
            }
        case tsEnd:
            tx.end = code;
            tx.endReply = reply;
            Finish(hAnswered);
            return true;
        case tsChunk:
            // The first refused chunk decides; the replies of the rest still come.
            if (!tx.chunkRefused) {
                tx.end = code;
                tx.endReply = reply;
                tx.chunkRefused = code != 250;
            }
            if (--tx.chunksOwed == 0) Finish(hAnswered);
            return true;
    }
    return true;
}

bool TSessionSend::Run() {
    for (;;) {
        host_.ProcessMessages();
        if (Cancelled()) {
            Lost();
            return false;
        }
        if (!stopping_) {
            if (pipelining_ && !Fill() && !Lost()) return false;
            std::int32_t j;
            if (!pipelining_ && flight_.empty() && Room() > 0 && take_(&j)) {
                flight_.emplace_back();
                flight_.back().contacts.push_back(j);
                Opening(flight_.back());
            }
        }
        // Another session's lost message may put contacts back: this one goes
        // on while any may come.
        if (flight_.empty() && (stopping_ || Room() <= 0 || finished_())) break;
        if (flight_.empty()) continue;
        std::uint64_t tag = 0;
        const int code = pipe_->Reply(&tag);
        // No reply, the server closing, or a reply that answers nothing sent.
        if (code == -1 || code == 421 || tag >> kStepBits != flight_.front().number || !Dispatch(tag, code)) {
            if (!Lost()) return false;
        }
    }
    if (stopping_) {
        Stop(stopWhy_);
        return false;
    }
    return true;
}

}  // namespace

bool SendToRecipients(TMailSession* session, const TMailingContext& ctx, TNetStatus* status, TContactQueue& queue,
                      std::vector<std::int32_t>* deferred) {
    auto take = [&](std::int32_t* j) { return queue.Take(j); };
    // In their order, at the front.
    auto putBack = [&](const std::vector<std::int32_t>& js) {
        for (auto it = js.rbegin(); it != js.rend(); ++it) queue.PutBack(*it);
    };
    auto finished = [&] { return queue.Finished(); };
    return TSessionSend(session, ctx, status, deferred, take, putBack, finished).Run();
}

void RunMailing(const TMailingContext& given, TNetStatus* status) {
    // Each file of the kit is read and encoded once for the whole run.
    TAttachmentStore kit;
    TMailingContext ctx = given;
    if (!ctx.attachments) ctx.attachments = &kit;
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
    // Links to the newsroom go only to what is there (or will be, at the embargo time).
    TNewsroomLinks links;
    if (std::string why; !NewsroomMailLinks(*ctx.release, set, &links, &why)) {
        host.MessageBox(kMbWarning, Txt(txStdCaption), why);
        gHost = nullptr;
        return;
    }
    // A press kit that goes as links weighs nothing in the messages.
    if (links.kit.empty() && !ConfirmKit(ctx)) {
        gHost = nullptr;  // stopped before it began: nothing sent, nothing to report
        return;
    }
    NetSetCancel(0);
    run = TMailingRun{};
    run.TestMode = set.TestMode != 0;
    run.TestAddress = TestOrSender(ctx);
    run.Server = set.SmtpServer;
    run.Port = SessionSettings(set, nullptr).port;
    run.Subject = EmbargoSubject(*ctx.release, *ctx.release->Subject ? ctx.release->Subject : Txt(txDefaultSubject));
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
        const bool goesOn = RoundGoesOn(RunRound(ctx, status, queue, &deferred, SessionCount(ctx, round.size())), queue);
        if (ctx.journal) ctx.journal->Sync();
        if (!goesOn) break;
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
    // A report that cannot be written is said, never lost without a word.
    if (!WriteSendReport(run, dir, ctx.projectFileName))
        run.ReportProblem = Fmt(Txt(txReportNotWritten), ReportPath(ctx.projectFileName), std::strerror(errno));
    const bool warn = run.End == reStopped || !run.ReportProblem.empty();
    host.ShowSummary(warn ? kMbWarning : kMbInformation, Txt(txAltCaption), RunSummary(run));
    gHost = nullptr;
}

}  // namespace zarvo
