// What a run will take before it starts: its messages and recipients, how
// long it lasts at the pace, and whether the day's quota of the account lets
// it go out at once or over the days it needs. Also the time left of a run
// under way, from what is left and the pace it keeps now.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mailing/Pace.h"
#include "project/ReleaseRecord.h"
#include "settings/Settings.h"

namespace zarvo {

struct TForecastInput {
    std::int32_t recipients = 0;  // the contacts the run will try
    std::int32_t groupSize = 1;   // recipients a message at most (the recipient limit applied)
    TSendLimits limits;
    // What the account gave its server in the last 24 hours (seconds since
    // the epoch, in order): recipients, and messages when they are counted.
    std::vector<std::int64_t> recipientTimes, messageTimes;
    std::int64_t now = 0;
};

// A stretch of the run between two waits for the quota.
struct TForecastPart {
    std::int64_t from = 0;  // when its first message starts
    std::int32_t recipients = 0;
    std::int32_t messages = 0;
};

struct TForecast {
    std::int32_t recipients = 0;
    std::int32_t messages = 0;     // as the run sends them, cut where the quota ends a day's sending
    double perMinute = 0;          // the pace (0: none)
    std::int64_t sendSeconds = -1; // the messages at the pace, without the quota's waits; -1: no pace
    // The day's limits that apply (0: none) and what they leave before the run.
    std::uint32_t recipientLimit = 0, messageLimit = 0;
    std::int64_t recipientsLeft = -1, messagesLeft = -1;
    // The stretches, in order: one that starts now when the run fits in the quota.
    std::vector<TForecastPart> parts;
    std::int64_t now = 0;
    // What the sending hours do to the run; empty: nothing.
    std::string hours;

    bool Fits() const { return parts.size() <= 1 && (parts.empty() || parts[0].from == now); }
};

// The run simulated message by message at the pace, each recipient and
// message counted against the day's limits over the rolling 24 hours, as the
// run counts them: a message the quota cuts goes with the recipients it has,
// and the run waits until the oldest entry of the day leaves it.
TForecast MakeForecast(const TForecastInput& input);

// The forecast as the user reads it: one line for the messages and the time,
// one for the quota when a daily limit applies.
std::vector<std::string> ForecastLines(const TForecast& forecast);
std::string ForecastText(const TForecast& forecast);  // the lines, each ended by a line end

// A length of time as it is said: "less than a minute", "about 11 minutes",
// "about 3 h 20 min".
std::string DurationText(std::int64_t seconds);

// The history file of the account the settings send through, in folder.
std::string AccountQuotaPath(const TSettings& settings, const std::string& folder);

// The forecast of a run of waiting contacts with these settings and this
// release, the quota read from the account's history in quotaFolder (empty:
// the user's state folder; nothing changed there) at now. Test Mode counts
// no history, as its run does.
TForecast RunForecast(const TSettings& settings, const TPressRelease& release, std::int32_t waiting,
                      const std::string& quotaFolder, std::int64_t now);

// The run's confirmation (its closing question last, after a blank line)
// with the forecast's lines put before that question.
std::string WithForecast(const std::string& question, const TForecast& forecast);

// Whether the settings ask for anything the forecast has to say beyond the
// count of messages: a pace, a daily limit or sending hours.
bool ForecastMatters(const TSettings& settings);

// The time left of a run under way: recipients left, groupSize a message, at
// the pace it keeps now (messages a minute; 0: none, and nothing is said).
std::string TimeLeftText(std::int32_t recipientsLeft, std::int32_t groupSize, double perMinute);

}  // namespace zarvo
