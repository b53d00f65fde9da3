// The sending hours, read on the C library's local time (localtime_r and
// mktime with the process's TZ), which knows the zone's clock changes.
#include "mailing/SendingHours.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"

namespace zarvo {

namespace {

constexpr std::uint16_t kDayMinutes = 24 * 60;

// A local calendar day; weekday 0 is Monday.
struct TLocalDay {
    int year = 0, month = 0, day = 0, weekday = 0;
};

std::tm Local(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

TLocalDay DayOf(const std::tm& tm) {
    return {tm.tm_year, tm.tm_mon, tm.tm_mday, (tm.tm_wday + 6) % 7};
}

// The day offset days after day: its noon is never in a clock change.
TLocalDay DayAfter(const TLocalDay& day, int offset) {
    std::tm tm{};
    tm.tm_year = day.year;
    tm.tm_mon = day.month;
    tm.tm_mday = day.day + offset;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return DayOf(Local(t));
}

// A local date and time as one number that sorts as they do.
std::int64_t LocalKey(int year, int month, int day, std::int64_t seconds) {
    return ((static_cast<std::int64_t>(year) * 16 + month) * 32 + day) * 86400 + seconds;
}

std::int64_t LocalKey(const std::tm& tm) {
    return LocalKey(tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

// The first moment whose local time is minutes after midnight of day, or later.
std::int64_t FirstAtOrAfter(const TLocalDay& day, std::uint16_t minutes) {
    std::tm tm{};
    tm.tm_year = day.year;
    tm.tm_mon = day.month;
    tm.tm_mday = day.day;
    tm.tm_hour = minutes / 60;
    tm.tm_min = minutes % 60;
    tm.tm_isdst = -1;
    const std::int64_t guess = std::mktime(&tm);
    const std::int64_t target = LocalKey(day.year, day.month, day.day, minutes * 60);
    // The clock may show that time twice (it was set back): the first one.
    // Clock changes in use move by whole quarter hours, two hours at most.
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    for (int k = -8; k <= 8; ++k) {
        const std::int64_t t = guess + k * 900;
        if (LocalKey(Local(t)) == target) first = std::min(first, t);
    }
    if (first != std::numeric_limits<std::int64_t>::max()) return first;
    // The clock never shows it (it was put forward over it): the moment of
    // the change, the first whose local time is past it.
    std::int64_t lo = guess - 4 * 3600, hi = guess + 4 * 3600;
    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        (LocalKey(Local(mid)) >= target ? hi : lo) = mid;
    }
    return hi;
}

bool Chosen(std::uint8_t days, const TLocalDay& day) {
    return (days >> day.weekday) & 1;
}

// The stretch that starts on day: [start, end).
std::pair<std::int64_t, std::int64_t> Stretch(const TSendingHours& h, const TLocalDay& day) {
    const std::int64_t start = FirstAtOrAfter(day, h.from);
    const std::int64_t end = FirstAtOrAfter(h.until > h.from ? day : DayAfter(day, 1), h.until);
    return {start, end};
}

const char* const kDayNames[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

int DayIndex(const std::string& name) {
    for (int i = 0; i < 7; ++i)
        if (name == kDayNames[i]) return i;
    return -1;
}

std::string Trim(const std::string& s) {
    const std::size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

}  // namespace

TSendingHours SendingHours(const TSettings& s) {
    TSendingHours h;
    h.enabled = s.WindowEnabled != 0;
    h.from = s.WindowFrom;
    h.until = s.WindowUntil;
    h.days = s.WindowDays;
    return h;
}

std::string SendingHoursProblem(const TSendingHours& h) {
    if (h.from >= kDayMinutes || h.until >= kDayMinutes) return Txt(txHoursBadTime);
    if (h.from == h.until) return Fmt(Txt(txHoursNoLength), TimeOfDayText(h.from));
    if ((h.days & kAllDays) == 0) return Txt(txHoursNoDay);
    return {};
}

TWindowState SendingWindowAt(const TSendingHours& h, std::int64_t now) {
    TWindowState w;
    if (!h.enabled) {
        w.closes = std::numeric_limits<std::int64_t>::max();
        return w;
    }
    w.open = false;
    if (!SendingHoursProblem(h).empty()) return w;
    const TLocalDay today = DayOf(Local(now));
    // Under way: the stretch of today, or of yesterday running into today.
    for (int offset : {-1, 0}) {
        const TLocalDay day = DayAfter(today, offset);
        if (!Chosen(h.days, day)) continue;
        const auto [start, end] = Stretch(h, day);
        if (start <= now && now < end) {
            w.open = true;
            w.closes = end;
            return w;
        }
    }
    // The next start: within a week and a day, whichever day is chosen.
    for (int offset = 0; offset <= 8; ++offset) {
        const TLocalDay day = DayAfter(today, offset);
        if (!Chosen(h.days, day)) continue;
        const std::int64_t start = FirstAtOrAfter(day, h.from);
        if (start > now) {
            w.opens = start;
            return w;
        }
    }
    return w;
}

std::string HoursForecast(const TSendingHours& h, std::int64_t now, std::int64_t sendSeconds) {
    if (!h.enabled) return {};
    const std::string hours = HoursRangeText(h.from, h.until) + " " + DaysText(h.days);
    if (const std::string problem = SendingHoursProblem(h); !problem.empty()) return Fmt(Txt(txHoursNotKept), problem);
    const TWindowState w = SendingWindowAt(h, now);
    if (!w.open) return Fmt(Txt(txForecastHoursClosed), hours, WindowTimeText(w.opens, now));
    if (sendSeconds < 0 || now + sendSeconds <= w.closes) return {};
    return Fmt(Txt(txForecastHoursEnd), WindowTimeText(w.closes, now),
               WindowTimeText(SendingWindowAt(h, w.closes).opens, now));
}

std::string WindowTimeText(std::int64_t at, std::int64_t now) {
    const std::tm when = Local(at), today = Local(now);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M", &when);
    const TLocalDay day = DayOf(when), from = DayOf(today);
    for (int offset = 0; offset < 7; ++offset) {
        const TLocalDay d = DayAfter(from, offset);
        if (d.year != day.year || d.month != day.month || d.day != day.day) continue;
        if (offset == 0) return clock;
        if (offset == 1) return Fmt(Txt(txWindowTomorrow), clock);
        static constexpr TextId kNames[] = {txWeekdayMonday, txWeekdayTuesday,  txWeekdayWednesday, txWeekdayThursday,
                                            txWeekdayFriday, txWeekdaySaturday, txWeekdaySunday};
        return Fmt(Txt(txWindowWeekday), clock, Txt(kNames[day.weekday]));
    }
    char full[32];
    std::strftime(full, sizeof full, "%Y-%m-%d %H:%M", &when);
    return full;
}

bool ParseTimeOfDay(const std::string& text, std::uint16_t* minutes) {
    const std::string t = Trim(text);
    const std::size_t colon = t.find(':');
    if (colon == std::string::npos || colon < 1 || colon > 2 || t.size() != colon + 3) return false;
    int hours = 0, mins = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i == colon) continue;
        if (t[i] < '0' || t[i] > '9') return false;
        (i < colon ? hours : mins) = (i < colon ? hours : mins) * 10 + (t[i] - '0');
    }
    if (hours > 23 || mins > 59) return false;
    *minutes = static_cast<std::uint16_t>(hours * 60 + mins);
    return true;
}

std::string TimeOfDayText(std::uint16_t minutes) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u", static_cast<unsigned>(minutes / 60 % 100),
                  static_cast<unsigned>(minutes % 60));
    return text;
}

bool ParseHoursRange(const std::string& text, std::uint16_t* from, std::uint16_t* until) {
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos) return false;
    std::uint16_t a = 0, b = 0;
    if (!ParseTimeOfDay(text.substr(0, dash), &a) || !ParseTimeOfDay(text.substr(dash + 1), &b)) return false;
    *from = a;
    *until = b;
    return true;
}

std::string HoursRangeText(std::uint16_t from, std::uint16_t until) {
    return TimeOfDayText(from) + "-" + TimeOfDayText(until);
}

bool ParseDays(const std::string& text, std::uint8_t* days) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (Trim(lower) == "all") {
        *days = kAllDays;
        return true;
    }
    std::uint8_t mask = 0;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = lower.find(',', at);
        const std::string part = Trim(lower.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        const std::size_t dash = part.find('-');
        const int a = DayIndex(Trim(part.substr(0, dash)));
        const int b = dash == std::string::npos ? a : DayIndex(Trim(part.substr(dash + 1)));
        // A range runs forward through the week: fri-mon is Friday to Monday.
        if (a < 0 || b < 0) return false;
        for (int d = a;; d = (d + 1) % 7) {
            mask = static_cast<std::uint8_t>(mask | 1 << d);
            if (d == b) break;
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    *days = mask;
    return true;
}

std::string DaysText(std::uint8_t days) {
    days &= kAllDays;
    if (days == kAllDays) return "all";
    // Runs of days in week order, each as "mon" or "mon-fri".
    std::string out;
    for (int d = 0; d < 7;) {
        if (!((days >> d) & 1)) {
            ++d;
            continue;
        }
        int e = d;
        while (e + 1 < 7 && ((days >> (e + 1)) & 1)) ++e;
        if (!out.empty()) out += ",";
        out += kDayNames[d];
        if (e > d) out += std::string(e == d + 1 ? "," : "-") + kDayNames[e];
        d = e + 1;
    }
    return out;
}

}  // namespace zarvo
