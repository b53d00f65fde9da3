// The quota history across runs and programs, on a clock the test holds.
#include "mailing/QuotaHistory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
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

namespace {

// The recipients a reader that knows no message lines counts in text: the
// reading of the history as the first version with a history wrote it.
std::vector<std::int64_t> RecipientsAsFirstRead(const std::string& text, std::int64_t since) {
    std::multimap<std::int64_t, int> entries;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        char* rest = nullptr;
        const long long t = std::strtoll(line.c_str(), &rest, 10);
        const long count = rest && *rest == ' ' ? std::strtol(rest + 1, nullptr, 10) : 0;
        if (count == 1) entries.emplace(t, 1);
        if (count == -1 && !entries.empty()) {
            auto it = entries.upper_bound(t);
            if (it != entries.begin()) entries.erase(std::prev(it));
        }
    }
    std::vector<std::int64_t> times;
    for (const auto& [t, n] : entries)
        if (t > since) times.push_back(t);
    return times;
}

}  // namespace

// Messages are counted beside the recipients, on lines a reader of
// recipients alone passes by; a history without them is written as ever.
TEST(QuotaHistory, MessagesAreCountedOnLinesOfTheirOwn) {
    TempDir tmp;
    std::int64_t now = 2'000'000;
    const std::string path = QuotaHistoryPath(tmp.Path(), "smtp.example.com", 587, "");
    {
        TQuotaHistory h(path, [&] { return now; });
        EXPECT_TRUE(h.Take(10));
        EXPECT_TRUE(h.Take(10));
        now += 50;
        EXPECT_TRUE(h.Take(10));
        EXPECT_EQ(zarvo::test::ReadFileBytes(path), "2000000 1\n2000000 1\n2000050 1\n");
        EXPECT_TRUE(h.Take(2, qcMessages));
        now += 50;
        EXPECT_TRUE(h.Take(2, qcMessages));
        EXPECT_FALSE(h.Take(2, qcMessages));
        EXPECT_EQ(h.Used(qcMessages), 2u);
        EXPECT_EQ(h.NextRoom(2, qcMessages), 2'000'050 + kQuotaSpan);
        h.GiveBack(qcMessages);
        EXPECT_EQ(h.Used(qcMessages), 1u);
        EXPECT_EQ(h.Used(), 3u);
        EXPECT_EQ(h.NextRoom(3), 2'000'000 + kQuotaSpan);
    }
    const std::string text = zarvo::test::ReadFileBytes(path);
    EXPECT_EQ(text, "2000000 1\n2000000 1\n2000050 1\n2000050 m 1\n2000100 m 1\n2000100 m -1\n");
    EXPECT_EQ(RecipientsAsFirstRead(text, now - kQuotaSpan), (std::vector<std::int64_t>{2'000'000, 2'000'000, 2'000'050}));
    // A new start keeps both, the messages after the recipients.
    TQuotaHistory again(path, [&] { return now; });
    EXPECT_EQ(zarvo::test::ReadFileBytes(path), "2000000 1\n2000000 1\n2000050 1\n2000050 m 1\n");
    std::vector<std::int64_t> recipients, messages;
    ASSERT_TRUE(ReadQuotaHistory(path, now, &recipients, &messages));
    EXPECT_EQ(recipients.size(), 3u);
    EXPECT_EQ(messages, std::vector<std::int64_t>{2'000'050});
    // A day on, everything has left it.
    now += kQuotaSpan;
    EXPECT_EQ(again.Used(), 0u);
    EXPECT_EQ(again.Used(qcMessages), 0u);
    // A history nobody made reads as empty, and is not made by the reading.
    ASSERT_TRUE(ReadQuotaHistory(tmp.File("none"), now, &recipients, &messages));
    EXPECT_TRUE(recipients.empty() && messages.empty());
    EXPECT_FALSE(zarvo::test::FileExists(tmp.File("none")));
}
