// The window of a pipelined session, sized to its link.
#include "net/SendWindow.h"

#include <algorithm>

namespace zarvo {

TSendWindow::TSendWindow(std::uint64_t ceiling)
    : ceiling_(std::max<std::uint64_t>(ceiling, 1)), bytes_(std::min(kFloorBytes, ceiling_)) {}

void TSendWindow::RoundTripSample(Clock::time_point sent, Clock::time_point now) {
    const Clock::duration trip = now - sent;
    if (trip <= Clock::duration::zero()) return;
    if (roundTrip_ == Clock::duration::zero() || trip < roundTrip_) roundTrip_ = trip;
}

void TSendWindow::Answered(std::uint64_t bytes, Clock::time_point now) {
    answers_.emplace_back(now, bytes);
    answeredInTrip_ += bytes;
    // Only the last round trip's answers say what the link carries now.
    while (!answers_.empty() && now - answers_.front().first >= roundTrip_) {
        answeredInTrip_ -= answers_.front().second;
        answers_.pop_front();
    }
    Resize();
}

void TSendWindow::Resize() {
    if (roundTrip_ == Clock::duration::zero()) return;
    // It only grows: a pause in the answers (the queue refilling, a slow
    // reply) says nothing about the link.
    bytes_ = std::min(std::max(2 * answeredInTrip_, bytes_), ceiling_);
}

}  // namespace zarvo
