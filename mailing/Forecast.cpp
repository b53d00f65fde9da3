// The forecast of a run: a simulation of its messages on the pace and the
// day's limits, and the words for it.
#include "mailing/Forecast.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "base/UserFolders.h"
#include "mailing/Greeting.h"
#include "mailing/QuotaHistory.h"
#include "mailing/SendPlan.h"
#include "mailing/SendingHours.h"

namespace zarvo {

namespace {

// A wait for the quota longer than this starts a new stretch of the run; a
// shorter one only makes it slower (entries leaving the day one by one).
constexpr std::int64_t kPartGap = 15 * 60;
// Stretches said one by one; from the next on, "the rest".
constexpr std::size_t kPartsSaid = 3;

// The entries of the day at second `at`: each counts while at < its time + 24 h.
void Expire(std::deque<std::int64_t>* day, std::int64_t at) {
    while (!day->empty() && day->front() + kQuotaSpan <= at) day->pop_front();
}

// Keeps the times that still count at now, by the same rule as Expire: an entry exactly 24 hours
// old is out. Times after now are dropped too. The order matters, because Expire pops from the
// front and RoomAt finds an entry by its age.
std::deque<std::int64_t> DayOf(const std::vector<std::int64_t>& times, std::int64_t now) {
    std::deque<std::int64_t> day;
    for (std::int64_t t : times)
        if (t > now - kQuotaSpan && t <= now) day.push_back(t);
    std::sort(day.begin(), day.end());
    return day;
}

// When the day has room for one more under limit: now, or when the entry
// whose leaving brings the count below it leaves.
std::int64_t RoomAt(const std::deque<std::int64_t>& day, std::uint32_t limit, std::int64_t now) {
    if (limit == 0 || day.size() < limit) return now;
    // With limit 3 and five entries this is index 2: once the third oldest leaves, two remain and
    // one more fits.
    return day[day.size() - limit] + kQuotaSpan;
}

// For the wording only; the simulation and the durations keep the fraction of the pace.
std::int32_t Rounded(double pace) {
    return static_cast<std::int32_t>(std::lround(pace));
}

// "09:40 today", "09:40 tomorrow", "09:40 on 2027-01-05", in the local time zone.
std::string MomentText(std::int64_t at, std::int64_t now) {
    const std::time_t t = static_cast<std::time_t>(at), n = static_cast<std::time_t>(now);
    std::tm when{}, today{};
    localtime_r(&t, &when);
    localtime_r(&n, &today);
    char clock[8], date[16];
    std::strftime(clock, sizeof clock, "%H:%M", &when);
    std::strftime(date, sizeof date, "%Y-%m-%d", &when);
    // Tomorrow is the day after today's date, whatever the length of the day.
    std::tm next = today;
    // mktime carries an overflowing day over, so 32 January becomes 1 February. Noon stays inside
    // the wanted day when the clocks change, and -1 lets mktime work out whether summer time
    // holds.
    next.tm_mday += 1;
    next.tm_hour = 12;
    next.tm_isdst = -1;
    const std::time_t noonTomorrow = std::mktime(&next);
    std::tm tomorrow{};
    localtime_r(&noonTomorrow, &tomorrow);
    const auto sameDay = [](const std::tm& a, const std::tm& b) { return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday; };
    if (sameDay(when, today)) return Fmt(Txt(txForecastAtToday), clock);
    if (sameDay(when, tomorrow)) return Fmt(Txt(txForecastAtTomorrow), clock);
    return Fmt(Txt(txForecastAtDate), clock, date);
}

}  // namespace

// Plays the run through message by message: each starts when the pace and both daily limits allow,
// and is then entered in the simulated days, so the run's own messages use up room for later ones.
// Zero for a limit or the pace means unlimited. A long wait for the quota opens a new part.
TForecast MakeForecast(const TForecastInput& in) {
    TForecast f;
    f.now = in.now;
    f.recipients = std::max<std::int32_t>(in.recipients, 0);
    f.perMinute = in.limits.messagesPerMinute > 0 ? in.limits.messagesPerMinute : 0;
    f.recipientLimit = in.limits.recipientsPerDay;
    f.messageLimit = in.limits.messagesPerDay;
    std::deque<std::int64_t> recipients = DayOf(in.recipientTimes, in.now);
    std::deque<std::int64_t> messages = DayOf(in.messageTimes, in.now);
    if (f.recipientLimit > 0)
        f.recipientsLeft = std::max<std::int64_t>(0, static_cast<std::int64_t>(f.recipientLimit) - static_cast<std::int64_t>(recipients.size()));
    if (f.messageLimit > 0)
        f.messagesLeft = std::max<std::int64_t>(0, static_cast<std::int64_t>(f.messageLimit) - static_cast<std::int64_t>(messages.size()));

    const std::int32_t group = std::max<std::int32_t>(in.groupSize, 1);
    // The pace in milliseconds; the quota counts whole seconds, as its history does.
    const double interval = f.perMinute > 0 ? 60000.0 / f.perMinute : 0;
    double nextStart = static_cast<double>(in.now) * 1000.0;
    for (std::int32_t left = f.recipients; left > 0;) {
        const double paced = nextStart;
        // Rounded down for the quota only. At 40 a minute the interval is 1500 ms: starts at 0,
        // 1.5 and 3 seconds count at seconds 0, 1 and 3, while nextStart keeps the half second.
        std::int64_t second = static_cast<std::int64_t>(std::floor(paced / 1000.0));
        // Until both days have room: a message counts at its start, each
        // recipient as it is given.
        for (;;) {
            // Entries that have left must go before RoomAt looks, or it could name a moment
            // already past. After a jump to room both days are expired again for the new second.
            Expire(&recipients, second);
            Expire(&messages, second);
            const std::int64_t room =
                std::max(RoomAt(recipients, f.recipientLimit, second), RoomAt(messages, f.messageLimit, second));
            if (room <= second) break;
            second = room;
        }
        const double start = std::max(paced, static_cast<double>(second) * 1000.0);
        // Measured from the moment the pace would have allowed, so a slow pace alone does not open
        // a new part.
        const bool waited = start - paced > static_cast<double>(kPartGap) * 1000.0;
        if (f.parts.empty() || waited) f.parts.push_back({second, 0, 0});
        std::int32_t given = 0;
        // A group is cut short when the recipients' day fills up. With 200 recipients, groups of
        // 50, a limit of 120, an empty day and no pace, messages take 50, 50 and 20, then 50 and
        // 30 a day later: five messages in two parts. The wait above left room for at least one,
        // so each pass makes progress.
        while (given < std::min(group, left) &&
               (f.recipientLimit == 0 || recipients.size() < f.recipientLimit)) {
            recipients.push_back(second);
            ++given;
        }
        if (f.messageLimit > 0) messages.push_back(second);
        left -= given;
        ++f.messages;
        f.parts.back().recipients += given;
        ++f.parts.back().messages;
        nextStart = start + interval;
    }
    // Pace time only, without the waits for the quota: 90 messages at 30 a minute give 180
    // seconds.
    if (f.perMinute > 0) f.sendSeconds = std::llround(static_cast<double>(f.messages) * 60.0 / f.perMinute);
    return f;
}

std::string DurationText(std::int64_t seconds) {
    // Rounds to the nearest minute, halves up, and takes negatives as zero: 29 seconds is under a
    // minute, 30 to 89 are one minute, and 3570 already make a whole hour.
    const std::int64_t minutes = (std::max<std::int64_t>(seconds, 0) + 30) / 60;
    if (minutes < 1) return Txt(txForecastUnderAMinute);
    if (minutes == 1) return Txt(txForecastAMinute);
    if (minutes < 60) return Fmt(Txt(txForecastMinutes), static_cast<long long>(minutes));
    if (minutes % 60 == 0) return Fmt(Txt(txForecastWholeHours), static_cast<long long>(minutes / 60));
    return Fmt(Txt(txForecastHours), static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
}

std::vector<std::string> ForecastLines(const TForecast& f) {
    std::vector<std::string> lines;
    // Grouping is read from the result, so a group size above one that still gave one recipient
    // per message is worded as ungrouped.
    const bool groups = f.messages != f.recipients;
    const bool one = f.messages == 1;
    if (f.perMinute > 0) {
        const std::string time = DurationText(f.sendSeconds);
        const std::int32_t pace = Rounded(f.perMinute);
        if (one) lines.push_back(groups ? Fmt(Txt(txForecastPaceGroupOne), f.recipients, pace, time)
                                        : Fmt(Txt(txForecastPaceOne), pace, time));
        else lines.push_back(groups ? Fmt(Txt(txForecastPaceGroups), f.messages, f.recipients, pace, time)
                                    : Fmt(Txt(txForecastPace), f.messages, pace, time));
    } else if (one) {
        lines.push_back(groups ? Fmt(Txt(txForecastNoPaceGroupOne), f.recipients) : std::string(Txt(txForecastNoPaceOne)));
    } else {
        lines.push_back(groups ? Fmt(Txt(txForecastNoPaceGroups), f.messages, f.recipients)
                               : Fmt(Txt(txForecastNoPace), f.messages));
    }
    if (!f.hours.empty()) lines.push_back(f.hours);
    if (f.recipientLimit == 0 && f.messageLimit == 0) return lines;
    if (f.Fits()) {
        std::string left;
        if (f.recipientLimit > 0 && f.messageLimit > 0)
            left = Fmt(Txt(txForecastLeftBoth), static_cast<long long>(f.recipientsLeft), f.recipientLimit,
                       static_cast<long long>(f.messagesLeft), f.messageLimit);
        else if (f.recipientLimit > 0)
            left = Fmt(Txt(txForecastLeftRecipients), static_cast<long long>(f.recipientsLeft), f.recipientLimit);
        else
            left = Fmt(Txt(txForecastLeftMessages), static_cast<long long>(f.messagesLeft), f.messageLimit);
        lines.push_back(Fmt(Txt(txForecastFits), left));
        return lines;
    }
    std::string parts;
    for (std::size_t i = 0; i < f.parts.size(); ++i) {
        const TForecastPart& p = f.parts[i];
        if (!parts.empty()) parts += ", ";
        // Three parts are given with their counts and the fourth is worded as the rest, ending the
        // list. With six parts, the fourth's "rest" covers the last three.
        const bool last = i + 1 == f.parts.size() || i == kPartsSaid;
        if (i == 0 && last) {
            parts += Fmt(Txt(txForecastAllFrom), MomentText(p.from, f.now));
        } else if (i == 0 && p.from == f.now) {
            parts += Fmt(Txt(txForecastPartToday), p.recipients);
        } else if (last) {
            parts += Fmt(Txt(txForecastRestFrom), MomentText(p.from, f.now));
            break;
        } else {
            parts += Fmt(Txt(txForecastPartFrom), p.recipients, MomentText(p.from, f.now));
        }
    }
    lines.push_back(f.recipients == 1 ? Fmt(Txt(txForecastSplitOne), parts)
                                      : Fmt(Txt(txForecastSplit), f.recipients, parts));
    return lines;
}

std::string ForecastText(const TForecast& f) {
    std::string text;
    for (const std::string& line : ForecastLines(f)) text += line + "\n";
    return text;
}

std::string AccountQuotaPath(const TSettings& s, const std::string& folder) {
    // A user name left in the settings is ignored while login is off, so it does not lead to
    // another history.
    const std::string user =
        s.UseAuth ? std::string(s.SmtpUser, strnlen(s.SmtpUser, sizeof s.SmtpUser - 1)) : std::string();
    return QuotaHistoryPath(folder, std::string(s.SmtpServer, strnlen(s.SmtpServer, sizeof s.SmtpServer)),
                            s.ServerPort, user);
}

TForecast RunForecast(const TSettings& s, const TPressRelease& release, std::int32_t waiting,
                      const std::string& quotaFolder, std::int64_t now) {
    TForecastInput in;
    const bool personal = HasPlaceholders(release);
    // PlanSend may take fewer than are waiting, as in Test Mode, so the forecast covers what this
    // run would mail.
    in.recipients = PlanSend(s, waiting, personal).recipients;
    in.groupSize = RunGroupSize(s, release);
    in.limits = SendLimits(s);
    in.now = now;
    const std::string folder = quotaFolder.empty() ? UserStateFolder() : quotaFolder;
    // An unreadable history counts as empty here: the run itself keeps to
    // what the file says when it can, and says so when it cannot.
    if (!s.TestMode && !folder.empty() && (in.limits.recipientsPerDay > 0 || in.limits.messagesPerDay > 0))
        ReadQuotaHistory(AccountQuotaPath(s, folder), now, &in.recipientTimes, &in.messageTimes);
    TForecast f = MakeForecast(in);
    // Test Mode's run is not held to the sending hours.
    if (!s.TestMode) f.hours = HoursForecast(SendingHours(s), now, f.sendSeconds);
    return f;
}

std::string WithForecast(const std::string& question, const TForecast& f) {
    std::string lines;
    for (const std::string& line : ForecastLines(f)) lines += (lines.empty() ? "" : "\n") + line;
    std::string text = question;
    // The forecast goes before the question's last paragraph, so the closing words stay at the
    // end: "A\n\nB" becomes A, forecast, B. Without a blank line it is appended.
    const std::size_t last = text.rfind("\n\n");
    text.insert(last == std::string::npos ? text.size() : last, "\n\n" + lines);
    return text;
}

// With no pace and no daily limit the forecast has little beyond a message count to tell; any one
// of these settings makes it worth showing.
bool ForecastMatters(const TSettings& s) {
    const TSendLimits l = SendLimits(s);
    return l.messagesPerMinute > 0 || l.recipientsPerDay > 0 || l.messagesPerDay > 0 || s.WindowEnabled != 0;
}

std::string TimeLeftText(std::int32_t recipientsLeft, std::int32_t groupSize, double perMinute) {
    if (perMinute <= 0 || recipientsLeft <= 0) return {};
    const std::int32_t group = std::max<std::int32_t>(groupSize, 1);
    // Rounds up, since a partly filled group still costs a message: 101 recipients in groups of 50
    // are three messages, three minutes at one a minute.
    const std::int64_t messages = (recipientsLeft + group - 1) / group;
    return Fmt(Txt(txTimeLeft), DurationText(std::llround(static_cast<double>(messages) * 60.0 / perMinute)));
}

}  // namespace zarvo
