// The scheduled send through systemd-run and systemctl.
#include "mailing/ScheduledSend.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/Command.h"

namespace zarvo {

namespace {

constexpr std::string_view kUnitPrefix = "zarvo-release-";
constexpr std::string_view kTimerSuffix = ".timer";

// The service manager replaces $NAME and ${NAME} in a command's arguments
// with its own variables; "$$" stands for one "$". (Its % specifiers are
// read only in unit files, and systemd-run hands the words over as a list,
// escaping them itself in the transient unit it writes.)
std::string ShieldDollars(const std::string& word) {
    std::string out;
    for (char c : word) {
        out += c;
        if (c == '$') out += '$';
    }
    return out;
}

std::string TimerUnit(const std::string& unit) {
    return unit + std::string(kTimerSuffix);
}

}  // namespace

std::string ScheduleCalendar(std::int64_t at) {
    const time_t t = static_cast<time_t>(at);
    struct tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string ScheduleUnitName(std::int64_t at, std::uint32_t salt) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*s%lld-%08x", static_cast<int>(kUnitPrefix.size()), kUnitPrefix.data(),
                  static_cast<long long>(at), salt);
    return text;
}

bool IsScheduleUnitName(std::string_view name) {
    if (name.size() <= kUnitPrefix.size() || name.size() > 64 || name.substr(0, kUnitPrefix.size()) != kUnitPrefix)
        return false;
    for (char c : name.substr(kUnitPrefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
    return true;
}

std::vector<std::string> ScheduledSendWords(const TScheduleRequest& r) {
    if (r.publish) return {r.program, "--publish", r.project};
    std::vector<std::string> words{r.program, "--send", r.project};
    if (r.acceptSize) words.push_back("--accept-size");
    // A timer's run that finds the day's quota used up sets the next timer itself.
    words.push_back("--scheduled");
    return words;
}

std::vector<std::string> ScheduleArgv(const TScheduleRequest& r, const std::string& unit) {
    std::vector<std::string> argv{"systemd-run", "--user", "--unit=" + unit, "--on-calendar=" + ScheduleCalendar(r.at),
                                  // The default accuracy lets a timer fire up to a minute late.
                                  "--timer-property=AccuracySec=1s",
                                  r.publish ? "--description=Zarvo Press Release: publication at the embargo time"
                                            : "--description=Zarvo Press Release: scheduled send"};
    for (const auto& [name, value] : r.environment) argv.push_back("--setenv=" + name + "=" + value);
    // Everything after "--" is the command, never an option of systemd-run.
    argv.push_back("--");
    const std::vector<std::string> words = ScheduledSendWords(r);
    // The program is run by its path, which the manager never expands.
    argv.push_back(words[0]);
    for (std::size_t i = 1; i < words.size(); ++i) argv.push_back(ShieldDollars(words[i]));
    return argv;
}

std::vector<std::string> TimerStateArgv(const std::string& unit) {
    // The sub-state, not is-active: a timer that has elapsed stays "active".
    return {"systemctl", "--user", "show", "--property=SubState", "--value", "--", TimerUnit(unit)};
}

std::vector<std::string> TimerStopArgv(const std::string& unit) {
    return {"systemctl", "--user", "stop", "--", TimerUnit(unit)};
}

std::vector<std::pair<std::string, std::string>> ScheduleEnvironment() {
    std::vector<std::pair<std::string, std::string>> env;
    // The state folder too: the timer's run counts the same day's quota; and
    // the zone, so that it reads the sending hours on the same clock.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "TZ"})
        if (const char* value = std::getenv(name); value && *value) env.emplace_back(name, value);
    return env;
}

namespace {

// What went wrong with a command, in its own words where it had any.
std::string Complaint(const char* program, const TCommandResult& r) {
    if (!r.started) return std::string(program) + ": " + std::strerror(r.error);
    std::string words = r.output;
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ')) words.pop_back();
    return words.empty() ? std::string(program) + ": exit status " + std::to_string(r.exitCode) : words;
}

}  // namespace

TScheduleResult ScheduleSend(const TScheduleRequest& request, std::string* unit, std::string* why) {
    // The manager starts the run far from here: only absolute paths mean the same there.
    if (request.program.empty() || request.program[0] != '/' || request.project.empty() || request.project[0] != '/') {
        *why = "not an absolute path: " + (request.program.empty() || request.program[0] != '/' ? request.program
                                                                                                 : request.project);
        return TScheduleResult::kRefused;
    }
    // Asked first: without a manager systemd-run's own complaint says little.
    const TCommandResult probe = RunCommand({"systemctl", "--user", "show-environment"});
    if (!probe.started || probe.exitCode != 0) {
        // Its output on failure is the complaint; on success it would be the
        // manager's environment, which is never shown.
        *why = Complaint("systemctl --user", probe);
        return TScheduleResult::kNoUserManager;
    }
    std::random_device random;
    const std::string name = ScheduleUnitName(request.at, static_cast<std::uint32_t>(random()));
    const TCommandResult run = RunCommand(ScheduleArgv(request, name));
    if (!run.started || run.exitCode != 0) {
        *why = Complaint("systemd-run", run);
        return run.started ? TScheduleResult::kRefused : TScheduleResult::kNoUserManager;
    }
    *unit = name;
    return TScheduleResult::kScheduled;
}

bool ScheduleTimerPending(const std::string& unit) {
    if (!IsScheduleUnitName(unit)) return false;
    const TCommandResult r = RunCommand(TimerStateArgv(unit));
    std::string state = r.output;
    while (!state.empty() && (state.back() == '\n' || state.back() == '\r')) state.pop_back();
    // "waiting" for its time, "running" while the send it started goes on;
    // "elapsed" once it ran, "dead" when stopped or unknown.
    return r.started && r.exitCode == 0 && (state == "waiting" || state == "running");
}

bool CancelScheduledSend(const std::string& unit, std::string* why) {
    if (!IsScheduleUnitName(unit)) return true;
    const TCommandResult r = RunCommand(TimerStopArgv(unit));
    if (r.started && r.exitCode == 0) return true;
    // Stopping a unit that has gone (it ran, or was stopped) is no failure.
    if (r.started && !ScheduleTimerPending(unit)) return true;
    *why = Complaint("systemctl --user stop", r);
    return false;
}

}  // namespace zarvo
