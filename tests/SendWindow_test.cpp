// The window of a pipelined session, fed with a link of its own making:
// whole windows answered a round trip after they went, or a server that
// answers no faster than a given rate.
#include "net/SendWindow.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace zarvo;
using namespace std::chrono_literals;

namespace {

using Clock = TSendWindow::Clock;

// Rounds of a session held by its window: each round trip the whole window
// goes out and is answered at once, in pieces of piece bytes; the server
// answers at most serverBytes in a round trip. The window after each round.
std::vector<std::uint64_t> Rounds(TSendWindow& w, int rounds, std::uint64_t piece, std::uint64_t serverBytes) {
    std::vector<std::uint64_t> seen;
    Clock::time_point t{};
    const auto trip = 30ms;
    for (int r = 0; r < rounds; ++r) {
        const Clock::time_point sent = t;
        t += trip;
        w.RoundTripSample(sent, t);
        const std::uint64_t answered = std::min(w.Bytes(), serverBytes);
        for (std::uint64_t done = 0; done < answered; done += piece) w.Answered(std::min(piece, answered - done), t);
        seen.push_back(w.Bytes());
    }
    return seen;
}

}  // namespace

TEST(SendWindow, DoublesEachRoundTripUntilTheLinkOrTheCeilingHolds) {
    struct Case {
        const char* what;
        std::uint64_t ceiling, server;
        std::vector<std::uint64_t> expected;
    } cases[] = {
        // Held by the window alone: 64 KB, then twice each round, up to the ceiling.
        {"window-bound", 1u << 20, ~0ull, {128u << 10, 256u << 10, 512u << 10, 1u << 20, 1u << 20, 1u << 20}},
        // A server that answers 300 KB a round trip: twice that, and no more.
        {"server-bound", 8u << 20, 300u << 10, {128u << 10, 256u << 10, 512u << 10, 600u << 10, 600u << 10, 600u << 10}},
        // A ceiling below the floor is the bound from the start.
        {"small ceiling", 20000, ~0ull, {20000, 20000, 20000, 20000, 20000, 20000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TSendWindow w(c.ceiling);
        EXPECT_EQ(w.Bytes(), std::min<std::uint64_t>(TSendWindow::kFloorBytes, c.ceiling));
        EXPECT_EQ(Rounds(w, 6, 4700, c.server), c.expected);
    }
}

// The least round trip counts, so replies queued at the server do not make
// the link look longer; answers older than a round trip do not count.
TEST(SendWindow, TheLeastRoundTripAndOnlyItsAnswersCount) {
    TSendWindow w(8u << 20);
    Clock::time_point t{};
    w.RoundTripSample(t, t + 50ms);
    w.RoundTripSample(t, t + 30ms);
    w.RoundTripSample(t, t + 90ms);
    EXPECT_EQ(w.RoundTrip(), 30ms);
    // 100 KB answered over 300 ms: never more than 10 KB within one round trip.
    for (int i = 0; i < 10; ++i) w.Answered(10u << 10, t + i * 31ms);
    EXPECT_EQ(w.Bytes(), TSendWindow::kFloorBytes);
    // 100 KB within one round trip: twice that.
    for (int i = 0; i < 10; ++i) w.Answered(10u << 10, t + 400ms + i * 1ms);
    EXPECT_EQ(w.Bytes(), 2 * (100u << 10));
}
