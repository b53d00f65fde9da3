// Recording stand-ins for systemd-run and systemctl, first on PATH while the
// object lives: each call's words are kept (NUL-separated, so no character
// in them is lost), systemd-run makes a timer whose sub-state systemctl
// reports "waiting" until it elapses or is stopped, and either can be told to
// fail as on a machine without a user manager.
#pragma once

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace zarvo::test {

// The command a systemd-run call leaves to the service manager (the words
// after "--"), as the manager runs it: "$$" is one "$". A lone "$", which the
// manager would take for a variable, fails the test.
std::vector<std::string> AsTheManagerRunsIt(const std::vector<std::string>& systemdRun);

class StandInSystemd {
public:
    StandInSystemd();
    // systemctl --user answers as when no user manager runs.
    void WithoutUserManager();
    // systemd-run refuses with these words.
    void Refuse(const std::string& words);
    // The timers elapse: they stay, in the sub-state "elapsed".
    void ElapseTimers();
    // Every call so far, in order, each its program's name and its arguments.
    std::vector<std::vector<std::string>> Calls() const;
    // The calls of one program.
    std::vector<std::vector<std::string>> CallsOf(const std::string& program) const;

private:
    TempDir dir_;
    ScopedEnv path_;
};

}  // namespace zarvo::test
