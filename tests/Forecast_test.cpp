// The forecast of a run: its figures and words for a table of cases, on a
// fixed moment in UTC; the history it reads as the run writes it.
#include "mailing/Forecast.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mailing/QuotaHistory.h"
#include "support/TestSupport.h"

using namespace zarvo;

namespace {

constexpr std::int64_t kNow = 1799055600;  // 2027-01-04 09:40:00 UTC
constexpr std::int64_t kHour = 3600;

class ForecastTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz) oldTz_ = tz;
        hadTz_ = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (hadTz_) ::setenv("TZ", oldTz_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string oldTz_;
    bool hadTz_ = false;
};

std::vector<std::int64_t> Times(std::size_t n, std::int64_t at) {
    return std::vector<std::int64_t>(n, at);
}

}  // namespace

TEST_F(ForecastTest, TheFiguresAndWordsOfATableOfCases) {
    struct TCase {
        const char* what;
        std::int32_t recipients, group;
        double perMinute;
        std::uint32_t recipientsPerDay, messagesPerDay;
        std::vector<std::int64_t> recipientTimes, messageTimes;
        std::int32_t messages;
        std::vector<std::string> lines;
    };
    std::vector<std::int64_t> twoWaves = Times(60, kNow - 20 * kHour);  // leave at 13:40 today
    const std::vector<std::int64_t> later = Times(40, kNow - 2 * kHour);  // leave at 07:40 tomorrow
    twoWaves.insert(twoWaves.end(), later.begin(), later.end());
    const TCase cases[] = {
        {"no limits", 326, 1, 0, 0, 0, {}, {}, 326, {"326 messages, as fast as the server takes them"}},
        {"no limits, groups", 95, 10, 0, 0, 0, {}, {}, 10,
         {"10 messages to 95 recipients, as fast as the server takes them"}},
        {"pace only", 326, 1, 30, 0, 0, {}, {}, 326, {"326 messages at 30 a minute: about 11 minutes"}},
        {"pace, groups", 100, 10, 30, 0, 0, {}, {}, 10,
         {"10 messages to 100 recipients at 30 a minute: less than a minute"}},
        {"pace for hours", 6000, 1, 30, 0, 0, {}, {}, 6000, {"6000 messages at 30 a minute: about 3 h 20 min"}},
        {"quota fits, with earlier sends", 300, 1, 30, 2000, 0, Times(500, kNow - kHour), {}, 300,
         {"300 messages at 30 a minute: about 10 minutes", "It fits in the day's quota: 1500 of 2000 recipients left."}},
        {"a history older than a day counts nothing", 300, 1, 0, 300, 0, Times(500, kNow - 25 * kHour), {}, 300,
         {"300 messages, as fast as the server takes them", "It fits in the day's quota: 300 of 300 recipients left."}},
        // The run's own first sends leave the day at 09:40 tomorrow and
        // make room at the pace they were sent at.
        {"over three days at the pace", 6000, 1, 30, 2000, 0, {}, {}, 6000,
         {"6000 messages at 30 a minute: about 3 h 20 min",
          "6000 recipients: 2000 today, 2000 from 09:40 tomorrow, the rest from 09:40 on 2027-01-06"}},
        // Nothing left now; an earlier run's sends leave at two times, then this run's own.
        {"earlier sends leave at different times", 150, 1, 0, 100, 0, twoWaves, {}, 150,
         {"150 messages, as fast as the server takes them",
          "150 recipients: 60 from 13:40 today, 40 from 07:40 tomorrow, the rest from 13:40 tomorrow"}},
        // A message the quota cuts goes with what it has: 50, 50, 20 today.
        {"groups cut by the quota", 200, 50, 0, 120, 0, {}, {}, 5,
         {"5 messages to 200 recipients, as fast as the server takes them",
          "200 recipients: 120 today, the rest from 09:40 tomorrow"}},
        {"one message", 1, 1, 30, 0, 0, {}, {}, 1, {"1 message at 30 a minute: less than a minute"}},
        {"one message to a group", 8, 10, 0, 0, 0, {}, {}, 1,
         {"1 message to 8 recipients, as fast as the server takes it"}},
        {"one recipient waiting for the quota", 1, 1, 0, 3, 0, Times(3, kNow - 22 * kHour), {}, 1,
         {"1 message, as fast as the server takes it", "1 recipient: all from 11:40 today"}},
        {"a room a few minutes away is no new day", 5, 1, 0, 10, 0, Times(10, kNow - kQuotaSpan + 300), {}, 5,
         {"5 messages, as fast as the server takes them", "5 recipients: all from 09:45 today"}},
        {"the parts said are three, then the rest", 50, 1, 0, 10, 0, {}, {}, 50,
         {"50 messages, as fast as the server takes them",
          "50 recipients: 10 today, 10 from 09:40 tomorrow, 10 from 09:40 on 2027-01-06, the rest from 09:40 on "
          "2027-01-07"}},
        {"messages a day", 1200, 1, 0, 0, 500, {}, Times(100, kNow - kHour), 1200,
         {"1200 messages, as fast as the server takes them",
          "1200 recipients: 400 today, 100 from 08:40 tomorrow, 400 from 09:40 tomorrow, the rest from 08:40 on "
          "2027-01-06"}},
        {"messages a day with groups fit", 1000, 10, 60, 0, 500, {}, Times(100, kNow - kHour), 100,
         {"100 messages to 1000 recipients at 60 a minute: about 2 minutes",
          "It fits in the day's quota: 400 of 500 messages left."}},
        {"both limits", 20, 1, 0, 100, 50, Times(30, kNow - kHour), Times(10, kNow - kHour), 20,
         {"20 messages, as fast as the server takes them",
          "It fits in the day's quota: 70 of 100 recipients and 40 of 50 messages left."}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TForecastInput in;
        in.recipients = c.recipients;
        in.groupSize = c.group;
        in.limits.messagesPerMinute = c.perMinute;
        in.limits.recipientsPerDay = c.recipientsPerDay;
        in.limits.messagesPerDay = c.messagesPerDay;
        in.recipientTimes = c.recipientTimes;
        in.messageTimes = c.messageTimes;
        in.now = kNow;
        const TForecast f = MakeForecast(in);
        EXPECT_EQ(f.messages, c.messages);
        EXPECT_EQ(f.recipients, c.recipients);
        std::int32_t inParts = 0;
        for (const TForecastPart& p : f.parts) inParts += p.recipients;
        EXPECT_EQ(inParts, c.recipients);
        EXPECT_EQ(ForecastLines(f), c.lines);
    }
}

// Earlier sends that leave the day one by one make one stretch of messages
// cut to the room there is, not a new stretch for each.
TEST_F(ForecastTest, EarlierSendsLeavingOneByOneMakeOneStretch) {
    TForecastInput in;
    in.recipients = 700;
    in.groupSize = 7;
    in.limits.messagesPerMinute = 45;
    in.limits.recipientsPerDay = 250;
    for (int i = 0; i < 200; ++i) in.recipientTimes.push_back(kNow - 23 * kHour + i * 97);
    in.now = kNow;
    const TForecast f = MakeForecast(in);
    ASSERT_GE(f.parts.size(), 3u);
    EXPECT_EQ(f.recipientsLeft, 50);
    EXPECT_EQ(f.parts[0].from, kNow);
    EXPECT_EQ(f.parts[0].recipients, 50);
    EXPECT_EQ(f.parts[0].messages, 8);  // seven of 7, one cut to 1
    EXPECT_EQ(f.parts[1].from, kNow + kHour);
    EXPECT_EQ(f.parts[1].recipients, 200);
    EXPECT_EQ(f.parts[1].messages, 200);  // each as one entry leaves, 97 s apart
    EXPECT_EQ(f.parts[2].from, kNow + kQuotaSpan);  // this run's own first sends leave
}

TEST_F(ForecastTest, DurationsAndTheTimeLeft) {
    const std::pair<std::int64_t, const char*> durations[] = {
        {0, "less than a minute"}, {29, "less than a minute"}, {30, "about a minute"},
        {89, "about a minute"},    {90, "about 2 minutes"},    {3569, "about 59 minutes"},
        {3570, "about 1 h"},       {5000, "about 1 h 23 min"},
    };
    for (const auto& [seconds, text] : durations) EXPECT_EQ(DurationText(seconds), text) << seconds;
    EXPECT_EQ(TimeLeftText(300, 1, 15), "about 20 minutes left");
    EXPECT_EQ(TimeLeftText(300, 10, 15), "about 2 minutes left");  // 30 messages
    EXPECT_EQ(TimeLeftText(300, 1, 7.5), "about 40 minutes left");  // the pace halved after throttling
    EXPECT_EQ(TimeLeftText(300, 1, 0), "");  // no pace: no time said
    EXPECT_EQ(TimeLeftText(0, 1, 30), "");
}

// The forecast reads the account's history where the run writes it, and
// changes nothing there; Test Mode counts no history, as its run does.
TEST_F(ForecastTest, TheAccountsHistoryAsTheRunWritesIt) {
    zarvo::test::TempDir tmp;
    TSettings s;
    SetDefaultSettings(&s);
    std::strcpy(s.SmtpServer, "smtp.example.com");
    s.ServerPort = 587;
    s.UseAuth = 1;
    std::strcpy(s.SmtpUser, "ann@example.com");
    s.LimitRecipientsPerDay = 5;
    s.GroupSize = 1;
    zarvo::test::Record r = zarvo::test::NewRecord();
    const std::string folder = tmp.File("state");
    std::int64_t now = kNow - 2 * kHour;
    {
        TQuotaHistory h(AccountQuotaPath(s, folder), [&] { return now; });
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.Take(5));
    }
    const std::string before = zarvo::test::ReadFileBytes(AccountQuotaPath(s, folder));
    TForecast f = RunForecast(s, *r, 4, folder, kNow);
    EXPECT_EQ(f.recipientsLeft, 2);
    EXPECT_EQ(ForecastLines(f).back(), "4 recipients: 2 today, the rest from 07:40 tomorrow");
    EXPECT_EQ(zarvo::test::ReadFileBytes(AccountQuotaPath(s, folder)), before);
    // Another account has a history of its own.
    std::strcpy(s.SmtpUser, "bob@example.com");
    EXPECT_TRUE(RunForecast(s, *r, 4, folder, kNow).Fits());
    EXPECT_FALSE(zarvo::test::FileExists(AccountQuotaPath(s, folder)));
    // The messages of the day, where they are limited.
    s.LimitMessagesPerDay = 4;
    {
        TQuotaHistory h(AccountQuotaPath(s, folder), [&] { return now; });
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.Take(4, qcMessages));
    }
    f = RunForecast(s, *r, 2, folder, kNow);
    EXPECT_EQ(f.messagesLeft, 1);
    EXPECT_EQ(ForecastLines(f).back(), "2 recipients: 1 today, the rest from 07:40 tomorrow");
    s.LimitMessagesPerDay = 0;
    // Test Mode: ten at most, and the day's history is not its.
    std::strcpy(s.SmtpUser, "ann@example.com");
    s.TestMode = 1;
    s.LimitRecipientsPerDay = 50;
    f = RunForecast(s, *r, 40, folder, kNow);
    EXPECT_EQ(f.recipients, 10);
    EXPECT_EQ(f.recipientsLeft, 50);
}
