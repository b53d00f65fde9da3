// What a run is about to do, for the question before it: how many contacts and
// messages, in which mode, through which server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "settings/Settings.h"

namespace zarvo {

// Test Mode stops after this many accepted recipients.
inline constexpr std::int32_t kTestModeLimit = 10;

struct TSendPlan {
    std::int32_t waiting = 0;     // selected contacts not yet sent
    std::int32_t recipients = 0;  // those the run will try (Test Mode: at most kTestModeLimit)
    std::int32_t messages = 0;    // messages when every recipient is accepted
};

// personal: the release holds placeholders, so every message goes to one contact.
TSendPlan PlanSend(const TSettings& settings, std::int32_t waiting, bool personal = false);

// The confirmation: the mode, the contacts, the messages and the server; for a
// personal release, that each contact gets a message of their own.
std::string SendConfirmationText(const TSettings& settings, std::int32_t waiting, bool personal = false);

// A warning before a run whose login is an e-mail address other than the
// sender's: most providers refuse to send for another address, and refuse it
// at every recipient. Empty when there is nothing to warn about.
std::string LoginSenderWarning(const TSettings& settings, std::string_view sender);

}  // namespace zarvo
