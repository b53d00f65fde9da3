// The quota history across runs and programs, on a clock the test holds.
#include "mailing/QuotaHistory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::TempDir;

TEST(QuotaHistory, CountsTheLastDayAndSaysWhenThereIsRoomAgain) {
    TempDir tmp;
    std::int64_t now = 1'000'000;
    const std::string path = QuotaHistoryPath(tmp.Path() + "/state", "smtp.example.com", 587, "ann@example.com");
    {
        TQuotaHistory h(path, [&] { return now; });
        ASSERT_TRUE(h.Usable());
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(h.Take(5));
            now += 100;
        }
        EXPECT_EQ(h.Used(), 3u);
        EXPECT_EQ(h.NextRoom(5), now);  // room now
        EXPECT_TRUE(h.Take(5));
        EXPECT_TRUE(h.Take(5));
        EXPECT_FALSE(h.Take(5));
        EXPECT_EQ(h.Used(), 5u);
        // The first entry leaves the day at its time plus 24 hours.
        EXPECT_EQ(h.NextRoom(5), 1'000'000 + kQuotaSpan);
        EXPECT_EQ(h.NextRoom(3), 1'000'000 + 200 + kQuotaSpan);
        // A recipient given back was never given to the server.
        h.GiveBack();
        EXPECT_EQ(h.Used(), 4u);
    }
    // Another run a day later finds the old entries gone, one by one.
    TQuotaHistory later(path, [&] { return now; });
    now = 1'000'000 + kQuotaSpan;
    EXPECT_EQ(later.Used(), 3u);
    now += 100;
    EXPECT_EQ(later.Used(), 2u);
    now += 2 * kQuotaSpan;
    EXPECT_EQ(later.Used(), 0u);
}

TEST(QuotaHistory, EachAccountHasItsOwnFileInTheFolder) {
    struct TRow {
        const char* server;
        std::uint32_t port;
        const char* user;
        const char* name;
    };
    for (const TRow& r : std::vector<TRow>{
             {"smtp.example.com", 587, "ann@example.com", "sent-smtp.example.com_587_ann@example.com"},
             {"smtp.example.com", 465, "ann@example.com", "sent-smtp.example.com_465_ann@example.com"},
             {"smtp.example.com", 587, "", "sent-smtp.example.com_587_"},
             {"../../etc", 25, "a/b", "sent-.%2E%2F.%2E%2Fetc_25_a%2Fb"},
             {"host", 25, "x y\n", "sent-host_25_x%20y%0A"},
         })
        EXPECT_EQ(QuotaHistoryPath("/state", r.server, r.port, r.user), std::string("/state/") + r.name);
}

// Two programs at once on one account: between them they never pass the limit.
TEST(QuotaHistory, TwoProgramsAtOnceShareTheLimit) {
    TempDir tmp;
    const std::string path = QuotaHistoryPath(tmp.Path(), "smtp.example.com", 587, "ann");
    std::atomic<int> taken{0};
    auto program = [&] {
        // Its own file description, as another process would have.
        TQuotaHistory h(path);
        while (h.Take(150)) ++taken;
    };
    std::thread a(program), b(program);
    a.join();
    b.join();
    EXPECT_EQ(taken.load(), 150);
    EXPECT_EQ(TQuotaHistory(path).Used(), 150u);
}
