// The mailing run: rounds over the waiting contacts, the sessions of each
// round, the run's ledger, the report and the summary.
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
#include "mailing/SendReport.h"
#include "media/Selection.h"
#include "mailmodel/MailAddress.h"
#include "net/AttachmentStore.h"
#include "net/MailMessage.h"
#include "net/Reply.h"
#include "net/SmtpClient.h"
#include "net/SmtpTransactions.h"

namespace zarvo {

namespace {

// How one session ended.
struct TSessionEnd {
    TRunEnd end = reCompleted;
    std::string why;  // for reStopped
    bool senderRefused = false;  // the stop was a refusal of the sender
    TOAuthHint signInHint = ohNone;  // a refused password login asked for this sign-in
};

// What a session found out about one contact, for the run's ledger.
struct TVerdict {
    std::int32_t index = -1;
    TContactResult result = crDeferred;
    std::string reply;  // on one line
    std::string messageId;  // crReached, crUnconfirmed: the message's
};

// The run's ledger: its counters, lists and outcomes, and the contacts'
// marks. Made for one run and touched by the calling thread only; sessions
// on threads of their own post their verdicts to it through the relay.
class TRunLedger {
public:
    TRunLedger(TMailingRun& run, TMediaDirectory& dir, bool testMode, TMailingHost& host)
        : run_(run), dir_(dir), testMode_(testMode), host_(host), outcomeAt_(static_cast<std::size_t>(dir.Count()), -1) {}

    void Apply(const TVerdict& v) {
        TContactOutcome& o = Outcome(v.index);
        o.result = v.result;
        o.reply = v.reply;
        o.messageId = v.messageId;
        switch (v.result) {
            case crReached:
                run_.SentList.push_back(v.index);
                ++run_.SentCount;
                // Test Mode mails the test address only: no contact's mark may change.
                if (!testMode_) dir_.Items(v.index)->State = rsSent;
                break;
            case crRefused:
                run_.RefusedList.push_back(v.index);
                ++run_.RefusedCount;
                if (!testMode_) dir_.Items(v.index)->State = rsRefused;
                break;
            case crUnconfirmed:
                run_.UnconfirmedList.push_back(v.index);
                ++run_.UnconfirmedCount;
                if (!testMode_) dir_.Items(v.index)->State = rsUnconfirmed;
                break;
            default:
                // A deferred contact stays waiting, so that a later round or run tries it again.
                deferred_.push_back(v.index);
                break;
        }
        run_.Processed = run_.RefusedCount + run_.SentCount;
        host_.ContactHandled(o, v.result == crDeferred && retryLeft_);
    }
    // Whether a contact deferred from now on has a round of this run left.
    void SetRetryLeft(bool left) { retryLeft_ = left; }
    // The contacts deferred since the last call, in order.
    std::vector<std::int32_t> TakeDeferred() { return std::exchange(deferred_, {}); }
    const TMailingRun& Run() const { return run_; }
    // The pace the time left is reckoned at, and the recipients of a message.
    const TPaceBucket* pace = nullptr;
    std::int32_t groupSize = 1;

private:
    TContactOutcome& Outcome(std::int32_t j) {
        std::int32_t& at = outcomeAt_[static_cast<std::size_t>(j)];
        if (at < 0) {
            at = static_cast<std::int32_t>(run_.Outcomes.size());
            run_.Outcomes.push_back({j, crDeferred, {}, {}});
        }
        return run_.Outcomes[static_cast<std::size_t>(at)];
    }

    TMailingRun& run_;
    TMediaDirectory& dir_;
    const bool testMode_;
    TMailingHost& host_;
    bool retryLeft_ = false;
    // The position of each directory index in the run's outcomes, -1 for none yet.
    std::vector<std::int32_t> outcomeAt_;
    std::vector<std::int32_t> deferred_;
};

// What the sessions of a run share beyond the queue of their round: bounded
// counts that every session reads at once.
struct TRunShared {
    // Recipients accepted in this run (taken back when their message was lost).
    std::atomic<std::int32_t> accepted{0};
    // New connections the run may still make after a lost one (one budget for
    // the whole run, however many sessions share it).
    std::atomic<std::int32_t> reconnectsLeft{0};
    // A session was opened at least once.
    std::atomic<bool> opened{false};
    // The pace every session keeps to; null: as fast as the server answers.
    TPaceBucket* pace = nullptr;
    // Recipients the run may give the server at most (the day's limit);
    // below 0: no limit. spent: those given (taken and not handed back),
    // whatever the server answered, as a provider counts them.
    std::int64_t recipientRoom = -1;
    std::atomic<std::int64_t> spent{0};
    // The same for the messages the run may start (the day's message limit).
    std::int64_t messageRoom = -1;
    std::atomic<std::int64_t> messagesSpent{0};
    // The day's limits the history counts (0: not that one).
    std::uint32_t recipientLimit = 0, messageLimit = 0;
    // The account's history across runs, when it can be kept: it counts
    // the day's limit in place of spent. full: it had no room for one more.
    TQuotaHistory* quota = nullptr;
    std::atomic<bool> quotaFull{false};
    // The sending hours: no message starts once the wall clock reaches
    // hoursClose (seconds since the epoch); shut once one was held back,
    // after which no recipient is given. wall: empty when the run keeps no hours.
    std::function<std::int64_t()> wall;
    std::int64_t hoursClose = std::numeric_limits<std::int64_t>::max();
    std::atomic<bool> hoursShut{false};
    bool HoursOver() {
        if (!hoursShut && wall && wall() >= hoursClose) hoursShut = true;
        return hoursShut;
    }

    // No message may start any more today (the history had no room for one).
    std::atomic<bool> messagesFull{false};

    // The day's limits reached for this run: by the history, or (without
    // one) by the run's own counts. A message already started may still take
    // recipients when only the messages are used up.
    bool RecipientsFull() const { return quota ? quotaFull.load() : recipientRoom >= 0 && spent >= recipientRoom; }
    bool MessagesFull() const {
        return quota ? messagesFull.load() : messageRoom >= 0 && messagesSpent >= messageRoom;
    }
    bool DayFull() const { return RecipientsFull() || MessagesFull(); }
    // One more recipient, and a message with it when it is a message's
    // first, counted against the day's limits; false (nothing counted) when
    // they leave no room.
    bool CountForTheDay(bool message) {
        if (quota) {
            if (quotaFull || (message && messagesFull)) return false;
            if (recipientLimit > 0 && !quota->Take(recipientLimit)) {
                quotaFull = true;
                return false;
            }
            if (message && messageLimit > 0 && !quota->Take(messageLimit, qcMessages)) {
                if (recipientLimit > 0) quota->GiveBack();
                messagesFull = true;
                return false;
            }
            return true;
        }
        if (recipientRoom >= 0 && spent.fetch_add(1) >= recipientRoom) {
            --spent;
            return false;
        }
        if (message && messageRoom >= 0 && messagesSpent.fetch_add(1) >= messageRoom) {
            --messagesSpent;
            if (recipientRoom >= 0) --spent;
            return false;
        }
        return true;
    }
    // Recipients counted but never given to the server, and the message they
    // opened when it never went either.
    void Uncount(std::size_t recipients, bool message) {
        if (quota) {
            if (recipientLimit > 0)
                for (std::size_t i = 0; i < recipients; ++i) quota->GiveBack();
            if (message && messageLimit > 0) quota->GiveBack(qcMessages);
            quotaFull = false;
            if (message) messagesFull = false;
            return;
        }
        if (recipientRoom >= 0) spent -= static_cast<std::int64_t>(recipients);
        if (message && messageRoom >= 0) --messagesSpent;
    }

    // Throttling: what the server said about the sender. After a "too fast"
    // every session keeps to half the pace, none starts before the back-off
    // is over, and only one session goes on; after a "too much today" no
    // recipient is given any more. Their contacts stay waiting.
    // The back-off after the nth "too fast" in a row: the retry wait, doubling.
    const TSettings* settings = nullptr;
    std::atomic<int> sessionsOpen{0}, sessionsAllowed{std::numeric_limits<int>::max()};
    std::atomic<bool> stop{false};
    std::mutex throttleLock;
    std::int32_t throttles = 0;
    int backoffs = 0;
    std::uint64_t startsAtSlowDown = 0;
    double paceBefore = -1;  // the pace when first throttled (0: none)
    std::string throttleReply, stopWhy;

    // A throttling reply came: the run slows down, or stops for the day.
    void Throttled(TThrottle kind, const std::string& reply) {
        std::lock_guard<std::mutex> lock(throttleLock);
        ++throttles;
        if (throttleReply.empty()) throttleReply = reply;
        if (paceBefore < 0) paceBefore = pace->PerMinute();
        if (kind == thDaily) {
            Stop(Fmt(Txt(txWhyDailyQuota), EscapedText(reply, true)));
            return;
        }
        // The replies to messages started before the last slow-down are
        // about the old pace: they slow nothing down again.
        const std::uint64_t starts = pace->Starts();
        if (backoffs > 0 && starts <= startsAtSlowDown) return;
        startsAtSlowDown = starts;
        if (++backoffs > kMaxBackoffs) {
            Stop(Fmt(Txt(txWhyThrottledTooOften), EscapedText(reply, true)));
            return;
        }
        const double was = pace->PerMinute() > 0 ? pace->PerMinute() : pace->PerMinuteSoFar();
        pace->SetPerMinute(std::max(was / 2, kSlowestPace));
        pace->HoldFor(RetryWait(*settings, static_cast<std::uint32_t>(backoffs - 1)));
        sessionsAllowed = 1;
    }
    // A message went through: the next throttling reply backs off from the start again.
    void GotThrough() {
        std::lock_guard<std::mutex> lock(throttleLock);
        backoffs = 0;
    }
    void Stop(std::string why) {
        if (stop.exchange(true)) return;
        stopWhy = std::move(why);
    }
    // A session beyond those allowed leaves (once: it is then no longer open).
    bool Leave() {
        for (int open = sessionsOpen; open > sessionsAllowed;)
            if (sessionsOpen.compare_exchange_weak(open, open - 1)) return true;
        return false;
    }
    static constexpr int kMaxBackoffs = 8;
    static constexpr double kSlowestPace = 1;
    std::int32_t total = 0;  // set before any session starts
    // How many times each contact's message was cut off before its end
    // went (by directory index): after the second it is not sent again in
    // this run. Touched under cutsLock.
    std::vector<std::uint8_t> cuts;
    std::mutex cutsLock;
    // Where each mark goes the moment it is known; the sessions write it in turn.
    TMarkJournal* journal = nullptr;
    std::mutex journalLock;

    void Note(std::int32_t id, std::uint8_t state) {
        if (!journal) return;
        std::lock_guard<std::mutex> lock(journalLock);
        journal->Note(id, state);
    }

    bool TakeReconnect() {
        for (std::int32_t left = reconnectsLeft; left > 0;)
            if (reconnectsLeft.compare_exchange_weak(left, left - 1)) return true;
        return false;
    }
};

void ShowCounts(TMailingHost& host, const TMailingRun& run, const TPaceBucket* pace = nullptr,
                std::int32_t groupSize = 1) {
    std::string count = Fmt(Txt(txProgressCount), run.Processed, run.Total);
    // At the pace kept now (halved after a throttling reply) for what is still to go.
    if (pace) {
        const std::int32_t left = run.Total - run.Processed - run.UnconfirmedCount;
        if (const std::string time = TimeLeftText(left, groupSize, pace->PerMinute()); !time.empty())
            count = Fmt(Txt(txProgressCountLeft), count, time);
    }
    host.SetProgressCount(count);
    host.SetProgressBar(run.Processed, run.Total);
}

void ShowCounts(TMailingHost& host, const TRunLedger& ledger) {
    ShowCounts(host, ledger.Run(), ledger.pace, ledger.groupSize);
}

// Where a session's verdicts go: straight into the ledger for a session on
// the calling thread, through the relay for one on a thread of its own.
class TVerdictSink {
public:
    virtual ~TVerdictSink() = default;
    virtual void Post(TVerdict verdict) = 0;
    // The counts may have changed: the progress dialog shows them afresh.
    virtual void Counts() = 0;
};

// What the sessions on threads of their own hand over to the window thread:
// the latest lines, their verdicts, a message box to show. Only the window
// thread touches the real host, the ledger and the directory's marks.
class TRelayHost : public TMailingHost, public TVerdictSink {
public:
    explicit TRelayHost(int sessions) : running_(sessions) {}

    void SetProgressCaption(std::string_view) override {}
    void SetProgressStatus(std::string_view text) override { Keep(&status_, text); }
    void SetProgressContact(std::string_view text) override { Keep(&contact_, text); }
    void SetProgressCount(std::string_view) override { Keep(nullptr, {}); }
    void SetProgressBar(std::int32_t, std::int32_t) override { Keep(nullptr, {}); }
    void WaitBegins(std::string_view text) override {
        std::lock_guard<std::mutex> lock(lock_);
        events_.emplace_back(std::string(text));
        news_ = true;
        changed_.notify_all();
    }
    void SetProgressSession(const TNetSession* session) override {
        std::lock_guard<std::mutex> lock(lock_);
        session_ = session;
        news_ = true;
        changed_.notify_all();
    }
    // Waits for the window thread's answer. One box at a time: a second
    // session that asks waits until the first has its answer.
    int MessageBox(int style, std::string_view caption, std::string_view text) override {
        std::unique_lock<std::mutex> lock(lock_);
        answered_.wait(lock, [&] { return !box_; });
        box_ = TBox{style, std::string(caption), std::string(text), -1};
        news_ = true;
        changed_.notify_all();
        answered_.wait(lock, [&] { return box_->answer != -1; });
        int answer = box_->answer;
        box_.reset();
        answered_.notify_all();
        return answer;
    }
    // The sessions' threads never run the windows.
    void ProcessMessages() override {}

    void Post(TVerdict verdict) override {
        std::lock_guard<std::mutex> lock(lock_);
        events_.emplace_back(std::move(verdict));
        news_ = true;
        changed_.notify_all();
    }
    void Counts() override { Keep(nullptr, {}); }
    void Finished() {
        std::lock_guard<std::mutex> lock(lock_);
        --running_;
        changed_.notify_all();
    }
    // Shows on host what came since the last call and enters the verdicts in
    // the ledger, after waiting up to wait for something to come; false once
    // every session has finished.
    bool Pass(TMailingHost& host, TRunLedger& ledger, std::chrono::milliseconds wait);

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
    std::optional<const TNetSession*> session_;
    std::optional<TBox> box_;
    // Verdicts and the waits that begin, in the order the sessions gave them:
    // a contact reached after a wait is said after it.
    std::vector<std::variant<TVerdict, std::string>> events_;
};

bool TRelayHost::Pass(TMailingHost& host, TRunLedger& ledger, std::chrono::milliseconds wait) {
    std::optional<std::string> status, contact;
    std::optional<const TNetSession*> session;
    std::vector<std::variant<TVerdict, std::string>> events;
    std::optional<TBox> box;
    bool counts, more;
    {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait_for(lock, wait, [&] { return news_ || running_ == 0; });
        status.swap(status_);
        contact.swap(contact_);
        session.swap(session_);
        events.swap(events_);
        if (box_ && box_->answer == -1) box = box_;
        counts = counts_;
        counts_ = news_ = false;
        more = running_ > 0;
    }
    bool verdicts = false;
    for (const auto& e : events) {
        if (const TVerdict* v = std::get_if<TVerdict>(&e)) {
            ledger.Apply(*v);
            verdicts = true;
        } else {
            host.WaitBegins(std::get<std::string>(e));
        }
    }
    if (session) host.SetProgressSession(*session);
    if (status) host.SetProgressStatus(*status);
    if (contact) host.SetProgressContact(*contact);
    if (counts || verdicts) ShowCounts(host, ledger);
    if (box) {
        int answer = host.MessageBox(box->style, box->caption, box->text);
        std::lock_guard<std::mutex> lock(lock_);
        box_->answer = answer;
        answered_.notify_all();
    }
    return more;
}

// The ledger itself, for the session on the calling thread.
class TLedgerSink : public TVerdictSink {
public:
    TLedgerSink(TRunLedger& ledger, TMailingHost& host) : ledger_(ledger), host_(host) {}
    void Post(TVerdict verdict) override { ledger_.Apply(verdict); }
    void Counts() override { ShowCounts(host_, ledger_); }

private:
    TRunLedger& ledger_;
    TMailingHost& host_;
};

// Why an address stays out of the envelope: the address check's reason, or,
// for one it takes, that its local part needs SMTPUTF8, which the server
// does not offer.
std::string EnvelopeRefusal(const char* address) {
    const TMailAddress a = ParseMailAddress(address);
    return a.Valid() ? std::string(Txt(txWhyNoSmtpUtf8)) : Fmt(Txt(txWhyBadAddress), AddressFaultText(a));
}

const char* TestOrSender(const TMailingContext& ctx) {
    const char* test = ctx.settings->TestAddress;
    return IsValidMailAddress(test) ? test : ctx.release->ContactEmail;
}

// The last reply on one line, without its line ends.
std::string ReplyLine(const TNetSession& net) {
    return SmtpOneLine(LastReply(net).text);
}

std::uint32_t LimitSeconds(std::uint32_t ms) {
    return (ms + 999) / 1000;
}

// Why the connection is gone: the server's 421, a time limit, or nothing heard.
std::string LostWhy(const TNetSession& net) {
    if (LastReply(net).code == 421) return Fmt(Txt(txWhyServerClosing), ReplyLine(net));
    if (NetTimedOut(net)) return Fmt(Txt(txWhyTimeLimit), LimitSeconds(NetWaitLimit(net)));
    return Txt(txWhyConnectionLost);
}

}  // namespace

// With a day's wait and a hundred retries the doubled wait is about 2^46 ms:
// its seconds pass 2^31, so they are counted in 64 bits.
std::uint64_t RetryWait(const TSettings& settings, std::uint32_t round) {
    return static_cast<std::uint64_t>(settings.RetryWaitMs) << std::min(round, 20u);
}

std::int64_t CountdownSeconds(std::uint64_t ms) {
    return static_cast<std::int64_t>(ms / 1000 + (ms % 1000 != 0));
}

namespace {

// Waits ms milliseconds with a countdown on the network line; false when the
// user cancelled meanwhile (which ends the wait at once). The session's own
// idle procedure runs meanwhile (the window's without a session).
template <class Text>
bool Pause(TMailingHost& host, TNetSession* net, std::uint64_t ms, Text text) {
    using Clock = std::chrono::steady_clock;
    if (net) NetEndWait(*net);
    const TNetIdleProc idle = net && net->idle ? *net->idle : NetIdleProc;
    const Clock::time_point start = Clock::now();
    std::int64_t shown = -1;
    for (;;) {
        host.ProcessMessages();
        if (idle) idle();
        if (NetCancelled()) return false;
        auto elapsed = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        if (elapsed >= ms) return true;
        const std::int64_t seconds = CountdownSeconds(ms - elapsed);
        if (seconds != shown) {
            shown = seconds;
            host.SetProgressStatus(text(seconds));
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(10, ms - elapsed)));
    }
}

// Waits until the wall clock reaches until (seconds since the epoch), with a
// countdown; false when the user cancelled meanwhile. The clock is the run's,
// so that tests move it instead of waiting.
template <class Text>
bool PauseUntil(TMailingHost& host, const std::function<std::int64_t()>& wall, std::int64_t until, Text text) {
    std::int64_t shown = -1;
    for (;;) {
        host.ProcessMessages();
        if (NetIdleProc) NetIdleProc();
        if (NetCancelled()) return false;
        const std::int64_t left = until - wall();
        if (left <= 0) return true;
        if (left != shown) {
            shown = left;
            host.SetProgressStatus(text(left));
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A wait of hours as the countdown shows it: "2:05:09".
std::string HoursLeftText(std::int64_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

// One open session of a run: its connection and what its EHLO offered.
struct TMailSession {
    std::int32_t sock = -1;
    TSmtpExtensions offered;
};

// One session of a round: its connection, its contacts from the round's
// queue and its verdicts to the ledger. The engine reports through it.
class TRunSession : public TSmtpSink {
public:
    // net: the session's state in the network layer, kept by the round until
    // the windows can no longer ask for its wait.
    TRunSession(const TMailingContext& ctx, TNetSession& net, const TNetStatus* status, TContactQueue& queue,
                TRunShared& shared, TVerdictSink& verdicts)
        : ctx_(ctx), set_(*ctx.settings), dir_(*ctx.directory), host_(*ctx.host), net_(net), queue_(queue),
          shared_(shared), verdicts_(verdicts),
          groupSize_(static_cast<std::size_t>(RunGroupSize(set_, *ctx.release))), line_{&host_, &net_} {
        if (status) ownStatus_.callback = status->callback;
        ownStatus_.user = &line_;
        status_ = &ownStatus_;
        NetSetTimeLimits(net_, SettingsTimeLimits(set_));
    }

    // Opened, sending until the queue is empty, closed: how it ended.
    TSessionEnd Run();

    // TSmtpSink
    bool Take(TSmtpRecipient* next) override {
        std::int32_t j;
        if (shared_.stop || shared_.hoursShut || leaving_ || (leaving_ = shared_.Leave())) return false;
        // Each recipient is counted against the day's limits before it is
        // taken, and each message with its first recipient, so that sessions
        // at once never pass a limit between them.
        const bool opens = !messageOpen_;
        if (!shared_.CountForTheDay(opens)) return false;
        if (!queue_.Take(&j)) {
            shared_.Uncount(1, opens);
            return false;
        }
        if (opens) {
            messageOpen_ = true;
            messageWent_ = false;
            messageTokens_.clear();
        }
        messageTokens_.push_back(j);
        next->token = j;
        next->address = set_.TestMode ? TestOrSender(ctx_) : dir_.Items(j)->EMail;
        return true;
    }
    bool Finished() override { return leaving_ || shared_.stop || queue_.WaitFinished(); }
    std::int64_t Room() override {
        // Test Mode sends ten messages, no more; the day's limit holds for any run.
        std::int64_t room = std::numeric_limits<std::int64_t>::max();
        if (set_.TestMode) room = kTestModeLimit;
        if (set_.TestMode) room -= shared_.accepted;
        // Take keeps to the day's limit one recipient at a time; here it only ends the sending.
        if (shared_.RecipientsFull() || (!messageOpen_ && shared_.MessagesFull())) room = 0;
        if (shared_.hoursShut) room = 0;
        return room;
    }
    bool Pace(bool wait) override;
    TMailContent Message(const std::vector<TSmtpToken>& group) override {
        // The preview shows the same message: one decision for both.
        TMailContent mail = ContactMessage(ctx_, dir_.Items(group.back()));
        // Chosen here, so that each contact's Message-ID is known once the
        // message is taken.
        mail.messageId = NewMessageId(mail.from);
        for (TSmtpToken j : group) messageIds_[j] = mail.messageId;
        return mail;
    }
    void Accepted(TSmtpToken j, const std::string& reply) override {
        shared_.GotThrough();
        // On disk before anything else: a kill from now on never loses it.
        if (!set_.TestMode) shared_.Note(dir_.Items(j)->Id, rsSent);
        verdicts_.Post({j, crReached, reply, TakeMessageId(j)});
    }
    // reply empty: the address was never sent, and the address check says why.
    void Refused(TSmtpToken j, const std::string& reply) override {
        messageIds_.erase(j);
        if (Throttling(j, reply)) return;
        if (!set_.TestMode) shared_.Note(dir_.Items(j)->Id, rsRefused);
        verdicts_.Post({j, crRefused, reply.empty() ? EnvelopeRefusal(dir_.Items(j)->EMail) : reply, {}});
    }
    void Deferred(TSmtpToken j, const std::string& reply) override {
        messageIds_.erase(j);
        if (Throttling(j, reply)) return;
        verdicts_.Post({j, crDeferred, reply, {}});
    }
    // In their order, at the front.
    // A message whose text was cut off twice does not go a third time: the
    // contact waits for the next run.
    void Returned(const std::vector<TSmtpToken>& tokens, int accepted) override {
        shared_.accepted -= accepted;
        // The message that opened for them never went when they all came back
        // before a RCPT of it went out.
        const bool neverWent = messageOpen_ && !messageWent_ && tokens == messageTokens_;
        shared_.Uncount(tokens.size(), neverWent);
        if (neverWent) messageOpen_ = false;
        std::lock_guard<std::mutex> lock(shared_.cutsLock);
        for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
            messageIds_.erase(*it);
            if (shared_.cuts[static_cast<std::size_t>(*it)] < 2) queue_.PutBack(*it);
        }
    }
    void Cut(TSmtpToken j) override {
        std::lock_guard<std::mutex> lock(shared_.cutsLock);
        ++shared_.cuts[static_cast<std::size_t>(j)];
    }
    void Left(TSmtpToken j) override { messageIds_.erase(j); }
    // On disk at once, so a kill after it never lets the next run mail it
    // again; its Message-ID is kept, since the message may have arrived.
    void Unconfirmed(TSmtpToken j) override {
        if (!set_.TestMode) shared_.Note(dir_.Items(j)->Id, rsUnconfirmed);
        verdicts_.Post({j, crUnconfirmed, Txt(txUnconfirmedReply), TakeMessageId(j)});
    }
    void Sending(TSmtpToken j) override {
        messageWent_ = true;
        host_.SetProgressContact(
            Fmt(Txt(txProgressContact), ContactWho(*dir_.Items(j)), shared_.accepted.load(), shared_.total));
        verdicts_.Counts();
    }
    void RcptAccepted(TSmtpToken) override { ++shared_.accepted; }
    void Settled() override { verdicts_.Counts(); }
    void Idle() override { host_.ProcessMessages(); }

private:
    bool Open();
    bool Reconnect(const std::string& protocolWhy);
    bool WaitBackoff();
    // A reply about the sender's pace or quota: the run slows down or stops,
    // and the contact waits in the queue as if never tried.
    bool Throttling(TSmtpToken j, const std::string& reply) {
        const TThrottle kind = ThrottleReply(std::atoi(reply.c_str()), reply);
        if (kind == thNone) return false;
        shared_.Throttled(kind, reply);
        queue_.PutBack(j);
        return true;
    }
    std::string TakeMessageId(TSmtpToken j) {
        const auto it = messageIds_.find(j);
        if (it == messageIds_.end()) return {};
        std::string id = std::move(it->second);
        messageIds_.erase(it);
        return id;
    }
    void End(TRunEnd end, std::string why = {}) {
        end_.end = end;
        end_.why = std::move(why);
    }

    const TMailingContext& ctx_;
    const TSettings& set_;
    TMediaDirectory& dir_;
    TMailingHost& host_;
    TNetSession& net_;
    TContactQueue& queue_;
    TRunShared& shared_;
    TVerdictSink& verdicts_;
    const std::size_t groupSize_;
    TStatusLine line_;
    TNetStatus ownStatus_;
    TNetStatus* status_ = nullptr;
    TMailSession session_;
    TSessionEnd end_;
    bool leaving_ = false;  // the run closes its extra connections: this one goes
    // The message being filled since the last ask for the pace: counted
    // against the day with its first recipient; went once a RCPT of it did.
    bool messageOpen_ = false, messageWent_ = false;
    std::vector<TSmtpToken> messageTokens_;
    // The Message-ID of each recipient's message, from its composing until its fate.
    std::unordered_map<TSmtpToken, std::string> messageIds_;
};

// A message may start when the run's pace has a token for it. Nothing is
// spent while nothing waits to be sent. The wait runs the session's idle
// procedure and ends at once on Cancel.
bool TRunSession::Pace(bool wait) {
    // The engine asks before each transaction: the next recipient opens a new message.
    messageOpen_ = false;
    if (leaving_ || shared_.stop || queue_.Size() == 0) return true;
    bool shown = false;
    for (;;) {
        // Past the sending hours nothing starts; Take then gives no one.
        if (shared_.HoursOver()) return true;
        const std::uint64_t ms = shared_.pace->Take();
        if (ms == 0) return true;
        if (!wait) return false;
        // The run closes its extra connections: a session waiting here is one.
        if (shared_.Leave()) {
            leaving_ = true;
            return true;
        }
        if (!shown) {
            shown = true;
            NetEndWait(net_);
            const double pace = shared_.pace->PerMinute();
            if (shared_.pace->HeldFor() > 0 || pace <= 0) host_.SetProgressStatus(Txt(txBackingOff));
            else host_.SetProgressStatus(Fmt(Txt(txPaceWait), static_cast<std::int32_t>(std::lround(pace))));
        }
        const TNetIdleProc idle = net_.idle ? *net_.idle : NetIdleProc;
        host_.ProcessMessages();
        if (idle) idle();
        if (NetCancelled()) return false;
        // Another session took the last contact meanwhile: no token is spent
        // on nothing, and the run ends without waiting out one more interval.
        if (queue_.Size() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(ms, 10)));
    }
}

// Opens the session of the settings; on failure the session's end says why.
bool TRunSession::Open() {
    TSmtpOpenError why;
    const char* server = set_.SmtpServer;
    TSmtpSession login = SessionSettings(set_, ctx_.password);
    login.token = ctx_.token;
    int open = SmtpOpenSession(net_, &session_.sock, server, login, status_, &why, &session_.offered);
    if (open == 1) {
        // A message the server said it would refuse is never sent, nor one
        // whose sender it cannot take: like a session that could not be
        // opened, nothing could be sent through it.
        std::string tooLarge = KitServerLimitProblem(ctx_, session_.offered);
        if (tooLarge.empty() && NeedsSmtpUtf8(ctx_.release->ContactEmail) && !session_.offered.smtpUtf8)
            tooLarge = Fmt(Txt(txWhySenderNoSmtpUtf8), ShownMailAddress(ctx_.release->ContactEmail));
        if (tooLarge.empty()) {
            shared_.opened = true;
            return true;
        }
        SmtpQuit(net_, session_.sock, status_);
        session_.sock = -1;
        End(reStopped, std::move(tooLarge));
        return false;
    }
    if (NetCancelled()) End(reCancelled);
    else if (NetSessionStopped(net_)) End(reCompleted);  // the others did its work
    else End(reStopped, SmtpOpenFailureText(open, server, why));
    if (open == kSmtpLoginRefused) end_.signInHint = LoginRefusalHint(server, why.reply);
    return false;
}

// After a lost connection: a new one, a bounded number of times, after the
// first retry wait.
bool TRunSession::Reconnect(const std::string& protocolWhy) {
    NetAbortClose(net_, session_.sock);
    session_.sock = -1;
    if (NetCancelled()) {
        End(reCancelled);
        return false;
    }
    std::string why = protocolWhy.empty() ? LostWhy(net_) : protocolWhy;
    // A server that closes because the run sends too fast: slower, after the
    // back-off, over one connection; that costs no reconnection.
    const std::string closing = LastReply(net_).code == 421 ? ReplyLine(net_) : std::string();
    if (const TThrottle kind = closing.empty() ? thNone : ThrottleReply(421, closing); kind != thNone) {
        shared_.Throttled(kind, closing);
        if (shared_.stop || leaving_ || (leaving_ = shared_.Leave())) {
            End(reCompleted);
            return false;
        }
        if (const std::uint64_t ms = shared_.pace->HeldFor(); ms > 0)
            host_.WaitBegins(Fmt(Txt(txWaitReconnect), CountdownSeconds(ms), Fmt(Txt(txWhyServerClosing), closing)));
        if (!WaitBackoff()) {
            End(reCancelled);
            return false;
        }
        return Open();
    }
    if (!shared_.TakeReconnect()) {
        End(reStopped, why);
        return false;
    }
    auto countdown = [](std::int64_t s) { return Fmt(Txt(txReconnectCountdown), s); };
    host_.WaitBegins(Fmt(Txt(txWaitReconnect), CountdownSeconds(set_.RetryWaitMs), why));
    if (!Pause(host_, &net_, set_.RetryWaitMs, countdown)) {
        End(reCancelled);
        return false;
    }
    return Open();
}

// Waits out the run's back-off before a new connection; false on Cancel.
bool TRunSession::WaitBackoff() {
    bool shown = false;
    for (std::uint64_t ms; (ms = shared_.pace->HeldFor()) > 0;) {
        if (!shown) {
            shown = true;
            host_.SetProgressStatus(Txt(txBackingOff));
        }
        const TNetIdleProc idle = net_.idle ? *net_.idle : NetIdleProc;
        host_.ProcessMessages();
        if (idle) idle();
        if (NetCancelled()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(ms, 10)));
    }
    return true;
}

TSessionEnd TRunSession::Run() {
    // While it opens the session holds nothing, so the others may finish the
    // round without it; its opening then ends instead of waiting out a slow
    // greeting of a connection nobody needs any more.
    NetSetSessionStop(net_, &queue_.Over());
    const bool opened = Open();
    NetSetSessionStop(net_, nullptr);
    if (!opened) return end_;
    TContactQueue::TMember member(queue_);
    ++shared_.sessionsOpen;
    TSmtpTransactionOptions options;
    options.from = ctx_.release->ContactEmail;
    options.groupSize = groupSize_;
    options.pipelining = set_.Pipelining != 0;
    options.chunking = set_.Chunking != 0;
    options.window = set_.PipelineWindow < 1 ? 1 : set_.PipelineWindow;
    options.windowBytes = set_.PipelineBytes;
    TSmtpTransactions engine(net_, *this, options, status_);
    for (;;) {
        const TSmtpRunEnd end = engine.Run(session_.sock, session_.offered);
        if (end == teLost && Reconnect(engine.ProtocolWhy())) continue;
        if (end == teCancelled) End(reCancelled);
        else if (end == teStopped && ThrottleReply(std::atoi(engine.StopReply().c_str()), engine.StopReply()) != thNone) {
            // A refusal about the sender's quota at MAIL or the end of the message.
            shared_.Throttled(thDaily, engine.StopReply());
            End(reCompleted);
        } else if (end == teStopped) End(reStopped, engine.StopWhy());
        break;
    }
    if (!leaving_) --shared_.sessionsOpen;
    end_.senderRefused = engine.SenderRefused();
    // QUIT only where the connection stands between transactions: else (a
    // message's text cut off, replies that make no sense) it closes at once.
    if (session_.sock != -1) {
        if (engine.CanQuit()) SmtpQuit(net_, session_.sock, status_);
        else NetAbortClose(net_, session_.sock);
        session_.sock = -1;
    }
    return end_;
}

// The sessions a round opens: those the settings ask for, but no more than
// there are messages to send. Test Mode keeps to one, so that its limit of
// ten holds as it does for one session.
int SessionCount(const TMailingContext& ctx, std::size_t contacts) {
    const TSettings& set = *ctx.settings;
    if (set.TestMode) return 1;
    const std::size_t groupSize = static_cast<std::size_t>(RunGroupSize(set, *ctx.release));
    const std::size_t messages = (contacts + groupSize - 1) / groupSize;
    std::size_t wanted = std::clamp<std::size_t>(set.Connections, 1, kMaxConnections);
    // The provider's limit on connections at once.
    if (const TSendLimits limits = SendLimits(set); limits.connections > 0)
        wanted = std::min<std::size_t>(wanted, limits.connections);
    return static_cast<int>(std::max<std::size_t>(1, std::min(wanted, messages)));
}

// One round over the queue in count sessions. One session runs on the
// calling thread; several run on threads of their own (each blocking on its
// own socket), while the calling thread keeps the windows alive, shows what
// they hand over and enters their verdicts. The ends of the sessions, one each.
std::vector<TSessionEnd> RunRound(const TMailingContext& ctx, const TNetStatus* status, TContactQueue& queue,
                                  TRunShared& shared, TRunLedger& ledger, int count) {
    std::vector<TSessionEnd> ends(static_cast<std::size_t>(count));
    TMailingHost& host = *ctx.host;
    if (count == 1) {
        // On this thread: the window's idle procedure keeps it alive.
        TNetSession net;
        TLedgerSink direct(ledger, host);
        ends[0] = TRunSession(ctx, net, status, queue, shared, direct).Run();
        host.SetProgressSession(nullptr);
        return ends;
    }
    TRelayHost relay(count);
    // The window is not theirs: sessions on threads of their own run no idle
    // procedure. Their states outlive them until the windows stop asking.
    std::vector<std::unique_ptr<TNetSession>> nets;
    for (int i = 0; i < count; ++i) nets.push_back(std::make_unique<TNetSession>(nullptr));
    std::vector<std::thread> sessions;
    for (int i = 0; i < count; ++i) {
        sessions.emplace_back([&ctx, status, &queue, &shared, &relay, &end = ends[static_cast<std::size_t>(i)],
                               &net = *nets[static_cast<std::size_t>(i)]] {
            TMailingContext own = ctx;
            own.host = &relay;
            end = TRunSession(own, net, status, queue, shared, relay).Run();
            relay.Finished();
        });
    }
    for (;;) {
        host.ProcessMessages();
        if (NetIdleProc) NetIdleProc();
        // A pass of the windows every few milliseconds keeps Cancel quick.
        if (!relay.Pass(host, ledger, std::chrono::milliseconds(8))) break;
    }
    for (std::thread& t : sessions) t.join();
    relay.Pass(host, ledger, std::chrono::milliseconds(0));
    host.SetProgressSession(nullptr);
    return ends;
}

// What the sessions of a round came to, as the run's end: false when the
// run ends here. One session cancelled cancels the run; a stopped session
// stops it when no session finished its work or contacts were left over,
// so that the sessions a server would not take leave the run to the others.
bool RoundGoesOn(const std::vector<TSessionEnd>& ends, const TContactQueue& queue, TMailingRun& run) {
    const TSessionEnd* stopped = nullptr;
    bool finished = false;
    for (const TSessionEnd& e : ends) {
        if (e.end == reCancelled) {
            run.End = reCancelled;
            return false;
        }
        if (e.end == reStopped && !stopped) stopped = &e;
        if (e.end == reCompleted) finished = true;
    }
    // A refusal of the sender is every session's: the run ends with it.
    for (const TSessionEnd& e : ends)
        if (e.end == reStopped && e.senderRefused) stopped = &e;
    if (stopped && (!finished || queue.Size() > 0 || stopped->senderRefused)) {
        run.End = reStopped;
        run.Why = stopped->why;
        run.SenderRefused = stopped->senderRefused;
        run.SignInHint = stopped->signInHint;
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
            break;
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
