// Sending at a chosen time: a transient timer of the user's systemd instance
// starts the command-line send of the project, so the release goes out while
// the user's session runs, whether the window is open or not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo {

struct TScheduleRequest {
    std::string program;      // this program's executable, absolute
    std::string project;      // the saved project, absolute
    std::int64_t at = 0;      // seconds since 1970, UTC
    bool acceptSize = false;  // the user already agreed to attachments over the limit
    // The timer publishes the release on the newsroom (at its embargo time)
    // instead of sending it.
    bool publish = false;
    // Passed to the run as they are here (the XDG folders decide which
    // settings and media directory the run reads).
    std::vector<std::pair<std::string, std::string>> environment;
};

// "2026-12-22 06:00:00 UTC": one moment whatever the zone of the machine.
std::string ScheduleCalendar(std::int64_t at);

// A unit name of ours for a run at `at`; salt tells apart two schedules of
// the same second. Only names of this form are ever handed to systemctl.
std::string ScheduleUnitName(std::int64_t at, std::uint32_t salt);
bool IsScheduleUnitName(std::string_view name);

// The command-line send (or publication) the timer starts, word by word, as the run gets it.
std::vector<std::string> ScheduledSendWords(const TScheduleRequest& request);

// The commands given to systemd, as argument lists.
std::vector<std::string> ScheduleArgv(const TScheduleRequest& request, const std::string& unit);
std::vector<std::string> TimerStateArgv(const std::string& unit);
std::vector<std::string> TimerStopArgv(const std::string& unit);

// The environment variables a scheduled run takes over from this one.
std::vector<std::pair<std::string, std::string>> ScheduleEnvironment();

enum class TScheduleResult {
    kScheduled,
    kNoUserManager,  // no systemd user instance answers (or systemd-run is missing)
    kRefused,        // systemd-run ran and refused; why holds its words
};

// Creates the timer under a fresh unit name (set into unit on success).
TScheduleResult ScheduleSend(const TScheduleRequest& request, std::string* unit, std::string* why);

// True while the unit's timer is still waiting (or the send it started is
// going on); false once it has elapsed, was stopped, or is unknown.
bool ScheduleTimerPending(const std::string& unit);

// Stops the timer; a timer that is gone already counts as stopped. False with
// systemctl's words when it would not stop.
bool CancelScheduledSend(const std::string& unit, std::string* why);

}  // namespace zarvo
