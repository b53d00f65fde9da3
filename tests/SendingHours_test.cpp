// The sending hours against the local clock of a zone with clock changes
// (Berlin: forward on 28 March 2027 at 01:00 UTC, back on 31 October at 01:00
// UTC). Every moment in the tables is written in UTC, so the expectations do
// not lean on the time zone code under test.
#include "mailing/SendingHours.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "base/BuiltinTexts.h"

namespace zarvo {
namespace {

// "2027-03-26 07:59:59" read as UTC.
std::int64_t Utc(const char* text) {
    std::tm tm{};
    const char* end = strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_TRUE(end && !*end) << text;
    return timegm(&tm);
}

// The zone of the sender, for one test: put back at the end.
class InZone {
public:
    explicit InZone(const char* zone) {
        if (const char* tz = std::getenv("TZ")) old_ = tz, had_ = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~InZone() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

TSendingHours Hours(const char* from, const char* until, std::uint8_t days = kWorkingDays) {
    TSendingHours h;
    h.enabled = true;
    EXPECT_TRUE(ParseTimeOfDay(from, &h.from));
    EXPECT_TRUE(ParseTimeOfDay(until, &h.until));
    h.days = days;
    return h;
}

struct WindowCase {
    const char* what;
    TSendingHours hours;
    const char* now;   // UTC
    bool open;
    const char* next;  // UTC: when it closes (open) or opens (closed)
};

TEST(SendingHours, OpenOrTheNextOpeningAcrossWeekendsAndClockChanges) {
    RestoreBuiltinTexts();
    InZone berlin("Europe/Berlin");
    const TSendingHours office = Hours("09:00", "17:00");
    const TSendingHours early = Hours("02:30", "05:00", kAllDays);
    const TSendingHours late = Hours("02:30", "04:00", kAllDays);
    const TSendingHours nights = Hours("22:00", "06:00");
    const TSendingHours everyNight = Hours("22:00", "06:00", kAllDays);
    const TSendingHours mondays = Hours("09:00", "17:00", kMonday);
    const WindowCase cases[] = {
        {"Friday morning, CET", office, "2027-03-26 09:00:00", true, "2027-03-26 16:00:00"},
        {"a second before the start", office, "2027-03-26 07:59:59", false, "2027-03-26 08:00:00"},
        {"the start itself", office, "2027-03-26 08:00:00", true, "2027-03-26 16:00:00"},
        {"the end is outside", office, "2027-03-26 16:00:00", false, "2027-03-29 07:00:00"},
        {"Saturday: Monday 09:00, now in summer time", office, "2027-03-27 11:00:00", false, "2027-03-29 07:00:00"},
        {"Friday evening in summer time: Monday in winter time", office, "2027-10-29 15:30:00", false,
         "2027-11-01 08:00:00"},
        {"Monday 09:00 in winter time", office, "2027-11-01 08:00:00", true, "2027-11-01 16:00:00"},
        // 02:30 never shows on 28 March: the stretch opens when the clock jumps to 03:00.
        {"a start the clock skips", early, "2027-03-27 23:00:00", false, "2027-03-28 01:00:00"},
        {"open after the skip", early, "2027-03-28 01:30:00", true, "2027-03-28 03:00:00"},
        // 02:30 shows twice on 31 October: the first time opens it, the second is inside.
        {"a start the clock shows twice", late, "2027-10-31 00:00:00", false, "2027-10-31 00:30:00"},
        {"the second 02:15 is inside", late, "2027-10-31 01:15:00", true, "2027-10-31 03:00:00"},
        // Past midnight: the stretch belongs to the day it starts on.
        {"Friday night", nights, "2027-10-29 21:00:00", true, "2027-10-30 04:00:00"},
        {"Saturday morning ends Friday's night", nights, "2027-10-30 03:00:00", true, "2027-10-30 04:00:00"},
        {"Saturday night is no working night", nights, "2027-10-30 20:00:00", false, "2027-11-01 21:00:00"},
        {"Monday morning follows a Sunday", nights, "2027-11-01 04:00:00", false, "2027-11-01 21:00:00"},
        {"a night an hour longer", everyNight, "2027-10-30 20:00:00", true, "2027-10-31 05:00:00"},
        {"a night an hour shorter", everyNight, "2027-03-27 21:00:00", true, "2027-03-28 04:00:00"},
        {"only Mondays, just missed", mondays, "2027-11-01 16:30:00", false, "2027-11-08 08:00:00"},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TWindowState w = SendingWindowAt(c.hours, Utc(c.now));
        EXPECT_EQ(w.open, c.open);
        EXPECT_EQ(c.open ? w.closes : w.opens, Utc(c.next));
    }
}

TEST(SendingHours, OffIsAlwaysOpenAndHoursWithAProblemNeverAre) {
    RestoreBuiltinTexts();
    InZone berlin("Europe/Berlin");
    const std::int64_t now = Utc("2027-03-28 01:30:00");
    TSendingHours off = Hours("09:00", "17:00");
    off.enabled = false;
    EXPECT_TRUE(SendingWindowAt(off, now).open);
    EXPECT_EQ(SendingWindowAt(off, now).closes, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(SendingHoursProblem(off), "");
    struct Bad { TSendingHours hours; const char* says; } bad[] = {
        {Hours("09:00", "09:00"), "same time (09:00)"},
        {Hours("09:00", "17:00", 0), "no day"},
        {[] { TSendingHours h = Hours("09:00", "17:00"); h.until = 24 * 60; return h; }(), "HH:MM"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.says);
        EXPECT_NE(SendingHoursProblem(b.hours).find(b.says), std::string::npos) << SendingHoursProblem(b.hours);
        const TWindowState w = SendingWindowAt(b.hours, now);
        EXPECT_FALSE(w.open);
        EXPECT_EQ(w.opens, 0);
    }
}

// The moment as the countdown says it: the day named once it is not today.
TEST(SendingHours, TheMomentAsTheUserReadsIt) {
    RestoreBuiltinTexts();
    InZone berlin("Europe/Berlin");
    const std::int64_t friday = Utc("2027-03-26 16:00:00");
    EXPECT_EQ(WindowTimeText(Utc("2027-03-26 17:30:00"), friday), "18:30");
    EXPECT_EQ(WindowTimeText(Utc("2027-03-27 08:00:00"), friday), "09:00 tomorrow");
    EXPECT_EQ(WindowTimeText(Utc("2027-03-29 07:00:00"), friday), "09:00 Monday");
    EXPECT_EQ(WindowTimeText(Utc("2027-04-01 07:00:00"), friday), "09:00 Thursday");
    // A week on, the weekday would read as today's: the date instead.
    EXPECT_EQ(WindowTimeText(Utc("2027-04-02 07:00:00"), friday), "2027-04-02 09:00");
}

// The forecast's word on the hours: when the run starts, or when what the
// stretch cannot hold goes; nothing when the run fits in it.
TEST(SendingHours, TheForecastSaysWhatTheHoursDoToTheRun) {
    RestoreBuiltinTexts();
    InZone berlin("Europe/Berlin");
    const TSendingHours office = Hours("09:00", "17:00");
    struct Case { const char* now; std::int64_t seconds; std::string says; } cases[] = {
        {"2027-03-27 11:00:00", 600, "Outside the sending hours (09:00-17:00 mon-fri): the run starts at 09:00 Monday."},
        {"2027-03-26 15:00:00", 3600, ""},  // 16:00 to 17:00: just fits
        {"2027-03-26 15:00:00", 3601, "The sending hours end at 17:00: what is left then goes from 09:00 Monday."},
        {"2027-03-25 15:30:00", 7200, "The sending hours end at 17:00: what is left then goes from 09:00 tomorrow."},
        {"2027-03-26 09:00:00", -1, ""},  // no pace: no length to compare
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(HoursForecast(office, Utc(c.now), c.seconds), c.says);
    }
    TSendingHours off = office;
    off.enabled = false;
    EXPECT_EQ(HoursForecast(off, Utc("2027-03-27 11:00:00"), 600), "");
}

TEST(SendingHours, TimesAndDaysAsTyped) {
    struct Range { const char* text; bool ok; std::uint16_t from, until; } ranges[] = {
        {"09:00-17:00", true, 540, 1020}, {"9:05-17:30", true, 545, 1050}, {" 22:00 - 06:00 ", true, 1320, 360},
        {"00:00-23:59", true, 0, 1439},   {"24:00-06:00", false, 0, 0},     {"09:60-10:00", false, 0, 0},
        {"0900-1700", false, 0, 0},       {"09:00", false, 0, 0},           {"09:00-17:00x", false, 0, 0},
        {"-09:00-17:00", false, 0, 0},    {"9:5-17:00", false, 0, 0},       {"", false, 0, 0},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.text);
        std::uint16_t from = 7, until = 7;
        EXPECT_EQ(ParseHoursRange(r.text, &from, &until), r.ok);
        if (!r.ok) continue;
        EXPECT_EQ(from, r.from);
        EXPECT_EQ(until, r.until);
    }
    EXPECT_EQ(HoursRangeText(545, 0), "09:05-00:00");
    struct Days { const char* text; bool ok; std::uint8_t days; } days[] = {
        {"mon-fri", true, 0x1F}, {"MON, Wed ,fri", true, 0x15}, {"fri-mon", true, 0x71}, {"sat-sun", true, 0x60},
        {"all", true, 0x7F},     {"sun", true, 0x40},           {"", false, 0},          {"monday", false, 0},
        {"mon,,fri", false, 0},  {"mon-", false, 0},
    };
    for (const Days& d : days) {
        SCOPED_TRACE(d.text);
        std::uint8_t got = 0;
        EXPECT_EQ(ParseDays(d.text, &got), d.ok);
        if (d.ok) EXPECT_EQ(got, d.days);
    }
    // What is shown reads back as the same days, for every choice of days.
    for (unsigned m = 1; m <= kAllDays; ++m) {
        std::uint8_t back = 0;
        ASSERT_TRUE(ParseDays(DaysText(static_cast<std::uint8_t>(m)), &back)) << DaysText(static_cast<std::uint8_t>(m));
        EXPECT_EQ(back, m) << DaysText(static_cast<std::uint8_t>(m));
    }
    EXPECT_EQ(DaysText(0x1F), "mon-fri");
    EXPECT_EQ(DaysText(0x15), "mon,wed,fri");
    EXPECT_EQ(DaysText(0x63), "mon,tue,sat,sun");
}

}  // namespace
}  // namespace zarvo
