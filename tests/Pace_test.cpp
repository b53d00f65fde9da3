// The pace bucket and the limits from the settings, on a clock the test holds.
#include "mailing/Pace.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace zarvo;

namespace {

enum TOp { opTake, opRate, opHold };

// Only part of a step counts for each op: opTake reads want, opRate and opHold read arg. The
// fields an op does not read are written as 0 in the tables.
struct TStep {
    TOp op;
    std::uint64_t at;    // the clock when the step runs
    double arg;          // opRate: the new pace; opHold: milliseconds
    std::uint64_t want;  // opTake: what Take gives
};

struct TCase {
    const char* name;
    double perMinute;
    std::vector<TStep> steps;
};

}  // namespace

TEST(PaceBucket, SpacesStartsToThePace) {
    // The pace is starts a minute, so 30 gives an interval of 60000 / 30 = 2000 ms. At 7 it is
    // 8571.43 ms: a wait is rounded up to 8572, and at 8571 the 0.43 ms still left gives 1, not 0.
    const std::vector<TCase> cases = {
        {"the first start at once, the next an interval later",
         30,
         {{opTake, 0, 0, 0}, {opTake, 0, 0, 2000}, {opTake, 1999, 0, 1}, {opTake, 2000, 0, 0}, {opTake, 2500, 0, 1500}}},
        {"a late start moves the next one on with it",
         30,
         {{opTake, 0, 0, 0}, {opTake, 2100, 0, 0}, {opTake, 4099, 0, 1}, {opTake, 4100, 0, 0}}},
        {"a long idle saves up no burst",
         30,
         {{opTake, 0, 0, 0}, {opTake, 60000, 0, 0}, {opTake, 60000, 0, 2000}, {opTake, 61000, 0, 1000}}},
        {"a fraction of a millisecond is waited out whole",
         7,
         {{opTake, 0, 0, 0}, {opTake, 0, 0, 8572}, {opTake, 8571, 0, 1}, {opTake, 8572, 0, 0}}},
        {"no pace: every start at once",
         0,
         {{opTake, 0, 0, 0}, {opTake, 0, 0, 0}, {opTake, 0, 0, 0}}},
        {"a hold stops every start until it ends, paced or not",
         0,
         {{opTake, 0, 0, 0}, {opHold, 100, 5000, 0}, {opTake, 100, 0, 5000}, {opTake, 5099, 0, 1}, {opTake, 5100, 0, 0}}},
        {"halving the pace: the next start comes an interval of the new pace after the last",
         30,
         {{opTake, 0, 0, 0}, {opRate, 1000, 15, 0}, {opTake, 2000, 0, 2000}, {opTake, 4000, 0, 0}, {opTake, 4000, 0, 4000}}},
        {"a faster pace never brings the next start forward",
         30,
         {{opTake, 0, 0, 0}, {opRate, 0, 60, 0}, {opTake, 1000, 0, 1000}, {opTake, 2000, 0, 0}, {opTake, 2000, 0, 1000}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::uint64_t> now{0};
        // The bucket reads the clock through a reference, so now is declared before it and
        // outlives it. Each case has its own bucket, since the last start carries over from step
        // to step.
        TPaceBucket bucket(c.perMinute, [&] { return now.load(); });
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const TStep& s = c.steps[i];
            SCOPED_TRACE(i);
            now = s.at;
            // A Take that gives a wait books nothing: in the first case the refusals at 0 and 1999
            // leave the start at 2000 open. Only a 0 counts as a start.
            if (s.op == opTake) EXPECT_EQ(bucket.Take(), s.want);
            if (s.op == opRate) bucket.SetPerMinute(s.arg);
            if (s.op == opHold) bucket.HoldFor(static_cast<std::uint64_t>(s.arg));
        }
    }
}

// However the starts are asked for, no window of a minute ever holds more
// than the pace; asked for often, the pace is met.
TEST(PaceBucket, NoMinuteHoldsMoreThanThePace) {
    for (std::uint64_t spread : {613, 10}) {
        SCOPED_TRACE(spread);
        std::uint64_t now = 0;
        TPaceBucket bucket(45, [&] { return now; });
        std::vector<std::uint64_t> starts;
        // At uneven moments, as sessions on several threads would ask.
        for (std::uint64_t step = 0; starts.size() < 300; ++step) {
            // The clock moves by 1 to spread milliseconds, never by 0, so the loop gets to its 300
            // starts. With 613 the first moves are 1, 564 and 514.
            now += 1 + (step * 7919) % spread;
            if (bucket.Take() == 0) starts.push_back(now);
        }
        for (std::size_t i = 0; i < starts.size(); ++i) {
            std::size_t inMinute = 0;
            // The window leaves out its end: at 45 a minute the 46th start may come exactly 60000
            // ms after the first and belongs to the next minute.
            for (std::size_t j = i; j < starts.size() && starts[j] < starts[i] + 60000; ++j) ++inMinute;
            EXPECT_LE(inMinute, 45u) << "from the start at " << starts[i];
        }
        const double minutes = static_cast<double>(starts.back() - starts.front()) / 60000.0;
        // 300 starts span 299 intervals. More than 44.5 a minute allows a mean interval of about
        // 1348 ms against the ideal 1333, so steps of up to 10 ms pass. Steps of up to 613 ms make
        // starts too late for this check.
        if (spread == 10) EXPECT_GT(static_cast<double>(starts.size() - 1) / minutes, 44.5);
    }
}

TEST(SendLimits, FromTheSettings) {
    struct TRow {
        std::uint32_t perSecond, perMinute;
        double want;
    };
    // A limit a second counts sixtyfold, 0 sets no limit, and the lower of the two wins: 1 a
    // second with 600 a minute gives 60, with 30 a minute it gives 30.
    for (const TRow& r : std::vector<TRow>{{0, 0, 0}, {0, 30, 30}, {1, 0, 60}, {1, 30, 30}, {1, 600, 60}}) {
        TSettings s;
        SetDefaultSettings(&s);
        s.LimitMessagesPerSecond = r.perSecond;
        s.LimitMessagesPerMinute = r.perMinute;
        s.LimitConnections = 2;
        s.LimitRecipientsPerDay = 500;
        const TSendLimits l = SendLimits(s);
        EXPECT_EQ(l.messagesPerMinute, r.want) << r.perSecond << "/s " << r.perMinute << "/min";
        EXPECT_EQ(l.connections, 2u);
        EXPECT_EQ(l.recipientsPerDay, 500u);
    }
}
