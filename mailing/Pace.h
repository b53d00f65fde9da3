// The pace of a run and the limits a provider puts on a sender: how many
// messages a minute all the run's sessions together may start, how many
// recipients a message and a day may carry, how many connections at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "settings/Settings.h"

namespace zarvo {

// Milliseconds from any fixed start that never goes back; tests give their own.
using TPaceClock = std::function<std::uint64_t()>;
std::uint64_t SteadyMilliseconds();

// The limits a run keeps to, from the settings (which a preset fills in).
// 0 everywhere means no limit.
struct TSendLimits {
    double messagesPerMinute = 0;  // the stricter of the per-second and per-minute limits
    std::uint32_t messagesPerDay = 0;
    std::uint32_t recipientsPerDay = 0;  // over any 24 hours
    std::uint32_t recipientsPerMessage = 0;
    std::uint32_t connections = 0;
};
TSendLimits SendLimits(const TSettings& settings);

// A token bucket that holds one token: message starts are spaced at least
// one interval of the pace apart, shared by every session of a run (it locks
// itself), so that no minute ever holds more than the pace and a long idle
// never saves up a burst.
class TPaceBucket {
public:
    // perMinute 0: no pace (every Take succeeds, unless held).
    explicit TPaceBucket(double perMinute, TPaceClock clock = {});

    // 0 when a message may start now (its token is taken); else how many
    // milliseconds until one may, nothing taken.
    std::uint64_t Take();
    double PerMinute() const;
    // A new pace from now on (the next start keeps to the slower of the two).
    void SetPerMinute(double perMinute);
    // No start before ms milliseconds from now (a back-off).
    void HoldFor(std::uint64_t ms);
    // How long the hold has still to go (0: none).
    std::uint64_t HeldFor() const;
    // Starts so far, and the pace they kept: over the last minute's worth
    // at least, so that a burst in the first seconds counts as one minute's.
    std::uint64_t Starts() const;
    double PerMinuteSoFar() const;
    std::uint64_t Now() const { return clock_(); }

private:
    mutable std::mutex lock_;
    TPaceClock clock_;
    double perMinute_;
    double next_ = 0;  // when the next token is there, on the clock
    bool started_ = false;
    std::uint64_t heldUntil_ = 0;
    std::uint64_t starts_ = 0, firstStart_ = 0;
};

}  // namespace zarvo
