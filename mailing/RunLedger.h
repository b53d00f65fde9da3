// The books of a mailing run and the relay to the window thread: the ledger
// of outcomes and marks, which only the calling thread touches, and the host
// through which the sessions on threads of their own hand it their verdicts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mailing/MailingRun.h"
#include "mailing/Pace.h"

namespace zarvo::run {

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
    // Whether the run knows what became of the contact (reached, refused,
    // unconfirmed): a deferred one or one without an outcome is not.
    bool Settled(std::int32_t index) const {
        const std::int32_t at = outcomeAt_[static_cast<std::size_t>(index)];
        return at >= 0 && run_.Outcomes[static_cast<std::size_t>(at)].result != crDeferred;
    }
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

// The progress dialog's counts and bar; with a pace, the time left at it.
void ShowCounts(TMailingHost& host, const TMailingRun& run, const TPaceBucket* pace = nullptr,
                std::int32_t groupSize = 1);
void ShowCounts(TMailingHost& host, const TRunLedger& ledger);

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

}  // namespace zarvo::run
