// One session of a mailing run and the rounds they make: what the sessions
// share (the pace, the day's limits, the throttling, the reconnections),
// the waits with a countdown, and a round of sessions over the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "mailing/Pace.h"
#include "mailing/QuotaHistory.h"
#include "mailing/RunLedger.h"
#include "mailing/Throttle.h"
#include "net/Reply.h"
#include "net/SmtpSecure.h"
#include "net/Socket.h"
#include "project/MarkJournal.h"

namespace zarvo::run {

// How one session ended.
struct TSessionEnd {
    TRunEnd end = reCompleted;
    std::string why;  // for reStopped
    bool senderRefused = false;  // the stop was a refusal of the sender
    TOAuthHint signInHint = ohNone;  // a refused password login asked for this sign-in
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
    // The stop is the server's word that the day's quota is used up: its reply.
    bool dailyReply = false;
    std::string dailyText;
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
            dailyReply = true;
            dailyText = reply;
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
std::string HoursLeftText(std::int64_t seconds);

// Where Test Mode's messages go: the test address, or the sender's when it is none.
const char* TestOrSender(const TMailingContext& ctx);

// The sessions a round opens: those the settings ask for, but no more than
// there are messages to send. Test Mode keeps to one, so that its limit of
// ten holds as it does for one session.
int SessionCount(const TMailingContext& ctx, std::size_t contacts);

// One round over the queue in count sessions. One session runs on the
// calling thread; several run on threads of their own (each blocking on its
// own socket), while the calling thread keeps the windows alive, shows what
// they hand over and enters their verdicts. The ends of the sessions, one each.
std::vector<TSessionEnd> RunRound(const TMailingContext& ctx, const TNetStatus* status, TContactQueue& queue,
                                  TRunShared& shared, TRunLedger& ledger, int count);

// What the sessions of a round came to, as the run's end: false when the
// run ends here. One session cancelled cancels the run; a stopped session
// stops it when no session finished its work or contacts were left over,
// so that the sessions a server would not take leave the run to the others.
bool RoundGoesOn(const std::vector<TSessionEnd>& ends, const TContactQueue& queue, TMailingRun& run);

}  // namespace zarvo::run
