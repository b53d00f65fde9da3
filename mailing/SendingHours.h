// The sending hours: "send only between 09:00 and 17:00 on working days", in
// the sender's local time zone (the process's TZ), for releases that should
// land in office hours. Outside them a run waits as it does for the day's quota.
#pragma once

#include <cstdint>
#include <string>

#include "settings/Settings.h"

namespace zarvo {

// Days as a mask: bit 0 Monday ... bit 6 Sunday.
constexpr std::uint8_t kMonday = 1, kSunday = 1 << 6, kAllDays = 0x7F;
constexpr std::uint8_t kWorkingDays = 0x1F;  // Monday to Friday

// A stretch of sending starts on each chosen day at from and ends at until
// (minutes after local midnight); an until at or before from is on the next
// day (22:00-06:00 runs through the night that follows each chosen day).
struct TSendingHours {
    bool enabled = false;
    std::uint16_t from = 9 * 60, until = 17 * 60;
    std::uint8_t days = kWorkingDays;
};
TSendingHours SendingHours(const TSettings& settings);

// Why the hours cannot be kept to (a stretch of no length, no day, a time
// past 23:59), in the user's words; empty when they can.
std::string SendingHoursProblem(const TSendingHours& hours);

struct TWindowState {
    bool open = true;
    // open: when the stretch now under way ends (the largest number when the
    // hours are off); closed: when the next one starts.
    std::int64_t closes = 0, opens = 0;
};

// Whether sending is allowed at now (seconds since the epoch), read in the
// local time zone. Each stretch starts at the first moment the local clock
// shows its start or later, so a start that a clock change skips opens at the
// change and a start the clock passes twice opens the first time. Hours with
// a problem are never open (opens 0).
TWindowState SendingWindowAt(const TSendingHours& hours, std::int64_t now);

// What the hours do to a run that starts at now and takes sendSeconds at its
// pace (-1: unknown), as a line of its forecast: that it starts at the next
// opening, or that the rest waits for the one after the stretch ends; empty
// when they do nothing to it.
std::string HoursForecast(const TSendingHours& hours, std::int64_t now, std::int64_t sendSeconds);

// A moment the run goes on, as the user reads it: "09:00" today, "09:00
// tomorrow", "09:00 Monday" within the week, else "2027-04-05 09:00".
std::string WindowTimeText(std::int64_t at, std::int64_t now);

// The hours as --set takes and shows them: "09:00-17:00".
bool ParseHoursRange(const std::string& text, std::uint16_t* from, std::uint16_t* until);
std::string HoursRangeText(std::uint16_t from, std::uint16_t until);
// A time of day "HH:MM" (or "H:MM"), 00:00 to 23:59.
bool ParseTimeOfDay(const std::string& text, std::uint16_t* minutes);
std::string TimeOfDayText(std::uint16_t minutes);
// The days: "mon-fri", "mon,wed,fri", "sat-sun", "all"; shown in the first form possible.
bool ParseDays(const std::string& text, std::uint8_t* days);
std::string DaysText(std::uint8_t days);

}  // namespace zarvo
