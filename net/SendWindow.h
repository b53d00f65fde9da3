// How many bytes a pipelined session keeps unanswered: what the link holds.
// A fixed window either starves a long link (16 small messages across 30 ms
// are far below what 100 Mbit/s carries) or floods a slow server; this one
// follows the link as measured.
//
// The bound is twice the bytes the server answered in the last round trip,
// and it only grows: while the session is held by the window, the answers of
// a round trip are the whole window, so the bound doubles each round trip;
// once the server or the link answers no faster, it stays at twice what they
// carry in a round trip. The round trip is the least seen between a transaction's first write
// and its first reply (the least, so that replies queued behind others at the
// server do not count as distance). The bound never falls below the floor
// (what a first round may send before anything is known) nor rises above the
// ceiling (the user's bound on unanswered bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace zarvo {

class TSendWindow {
public:
    using Clock = std::chrono::steady_clock;

    // Bytes a session may send before it has measured anything.
    static constexpr std::uint64_t kFloorBytes = 64 * 1024;

    explicit TSendWindow(std::uint64_t ceiling);

    // The bytes that may be unanswered now.
    std::uint64_t Bytes() const { return bytes_; }
    // The least round trip seen so far; zero before the first.
    Clock::duration RoundTrip() const { return roundTrip_; }

    // A transaction's first reply came at now, for commands first written at sent.
    void RoundTripSample(Clock::time_point sent, Clock::time_point now);
    // A transaction of bytes bytes was answered in full at now.
    void Answered(std::uint64_t bytes, Clock::time_point now);

private:
    void Resize();

    std::uint64_t ceiling_, bytes_;
    Clock::duration roundTrip_{};
    // The answers of the last round trip: when, and how many bytes.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> answers_;
    std::uint64_t answeredInTrip_ = 0;
};

}  // namespace zarvo
