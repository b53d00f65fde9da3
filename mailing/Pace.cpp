// The run's pace: its limits from the settings and the bucket its sessions share.
#include "mailing/Pace.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zarvo {

std::uint64_t SteadyMilliseconds() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

TSendLimits SendLimits(const TSettings& s) {
    TSendLimits l;
    double perMinute = s.LimitMessagesPerMinute;
    if (s.LimitMessagesPerSecond) {
        const double fromSecond = 60.0 * s.LimitMessagesPerSecond;
        // The tighter limit wins, and 0 means none: 2 a second is 120 a minute, so beside a limit
        // of 100 a minute the result is 100.
        perMinute = perMinute > 0 ? std::min(perMinute, fromSecond) : fromSecond;
    }
    l.messagesPerMinute = perMinute;
    l.messagesPerDay = s.LimitMessagesPerDay;
    l.recipientsPerDay = s.LimitRecipientsPerDay;
    l.recipientsPerMessage = s.LimitRecipientsPerMessage;
    l.connections = s.LimitConnections;
    return l;
}

TPaceBucket::TPaceBucket(double perMinute, TPaceClock clock)
    : clock_(clock ? std::move(clock) : TPaceClock(SteadyMilliseconds)), perMinute_(perMinute) {}

// Zero means the caller may start now, and the start is already booked. Any other value is the
// milliseconds to wait; nothing is booked then, so the caller has to ask again afterwards.
std::uint64_t TPaceBucket::Take() {
    std::lock_guard<std::mutex> lock(lock_);
    const std::uint64_t now = clock_();
    // A hold comes before the pace and applies even when no pace is set.
    if (now < heldUntil_) return heldUntil_ - now;
    if (perMinute_ > 0) {
        const double t = static_cast<double>(now);
        // Rounded up, as a wait cut to whole milliseconds would end just before next_ and be
        // refused again.
        if (started_ && t < next_) return static_cast<std::uint64_t>(std::ceil(next_ - t));
        // Measured from this start: however the starts fall, no window of one
        // interval ever holds two of them.
        next_ = t + 60000.0 / perMinute_;
        started_ = true;
    }
    if (starts_++ == 0) firstStart_ = now;
    return 0;
}

double TPaceBucket::PerMinute() const {
    std::lock_guard<std::mutex> lock(lock_);
    return perMinute_;
}

void TPaceBucket::SetPerMinute(double perMinute) {
    std::lock_guard<std::mutex> lock(lock_);
    if (started_ && perMinute > 0) {
        // The token after the last start comes at the new pace, measured from that start.
        const double last = next_ - (perMinute_ > 0 ? 60000.0 / perMinute_ : 0);
        // A change of pace can put the next start off but not bring it forward: after a start at 0
        // with 60 a minute, next_ is 1000; 30 a minute moves it to 2000, and 120 would leave it at
        // 1000.
        next_ = std::max(next_, last + 60000.0 / perMinute);
    }
    perMinute_ = perMinute;
}

std::uint64_t TPaceBucket::HeldFor() const {
    std::lock_guard<std::mutex> lock(lock_);
    const std::uint64_t now = clock_();
    return now < heldUntil_ ? heldUntil_ - now : 0;
}

std::uint64_t TPaceBucket::Starts() const {
    std::lock_guard<std::mutex> lock(lock_);
    return starts_;
}

double TPaceBucket::PerMinuteSoFar() const {
    std::lock_guard<std::mutex> lock(lock_);
    if (starts_ == 0) return 0;
    // Counted over at least a minute, so 5 starts in the first 10 seconds give 5 a minute and not
    // 30.
    const std::uint64_t span = std::max<std::uint64_t>(clock_() - firstStart_, 60000);
    return static_cast<double>(starts_) * 60000.0 / static_cast<double>(span);
}

void TPaceBucket::HoldFor(std::uint64_t ms) {
    std::lock_guard<std::mutex> lock(lock_);
    // A shorter hold does not cut a longer one: held until 9000, a call at 5000 for 1000 ms
    // changes nothing.
    heldUntil_ = std::max(heldUntil_, clock_() + ms);
}

}  // namespace zarvo
