// "Test connection" in the Preferences: connects, greets, starts TLS and logs
// in as a run would, then says goodbye without sending anything.
#pragma once

#include <functional>
#include <string>

#include "settings/Settings.h"

namespace zarvo {

struct TConnectionTestResult {
    bool ok = false;    // opened (and logged in, when the settings ask for a login)
    std::string text;   // for the user: what the server offered, or why it failed
};

// The settings' time limits hold while it runs. password is asked only when
// the settings ask for a password login.
TConnectionTestResult TestConnection(const TSettings& settings, std::function<bool(std::string*)> password);

}  // namespace zarvo
