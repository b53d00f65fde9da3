// The settings by name: one table of keys that the command line's --set and
// --show-settings, its --help, the provider presets and the Preferences
// dialog's checks all read. A feature that adds a setting adds its rows to the
// table (under its own prefix, such as "imap." or "limit."), and everything
// that lists, checks or writes settings by name knows it from then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/BuiltinTexts.h"
#include "settings/Settings.h"

namespace zarvo {

enum TKeyKind : std::uint8_t {
    kkText,     // a text slot of the record; empty allowed
    kkNumber,   // a whole number in [low, high], stored in a field of its size
    kkSeconds,  // a time limit given in seconds in [low, high], stored in milliseconds
    kkChoice,   // one of the names in choices ("a|b|c"); stored as its index
    kkSwitch,   // on or off (also yes/no, true/false, 1/0); stored as 1 or 0
    kkCustom,   // take and show below do everything
};

struct TSettingKey {
    const char* name;  // as typed after --set, lower case
    TKeyKind kind;
    std::size_t offset = 0;  // the field in TSettings (offsetof)
    std::size_t size = 0;    // its size in bytes
    std::uint64_t low = 0, high = 0;  // kkNumber, kkSeconds
    const char* choices = nullptr;    // kkChoice
    TextId help = txSettingKeyNoHelp;  // one line for --help
    // A text's check beyond its size, and the message when it fails (a format
    // with one %s, the value). Empty text is always allowed.
    bool (*valid)(const std::string& value) = nullptr;
    TextId invalid = txSettingKeyNoHelp;
    // The message for a number out of range, when the dialog has its own
    // (a format without arguments); else the general one.
    TextId outOfRange = txSettingKeyNoHelp;
    // Shown by --show-settings only as set or not set.
    bool secret = false;
    // kkCustom: checks and takes the value (false with the message), and shows it.
    bool (*take)(TSettings* settings, const std::string& value, std::string* error) = nullptr;
    std::string (*show)(const TSettings& settings) = nullptr;
};

// Every key, in the order --help and --show-settings list them.
const std::vector<TSettingKey>& SettingKeys();

// The key of that name; null when there is none.
const TSettingKey* FindSettingKey(std::string_view name);

// Checks the value as the key takes it, without changing anything: true, or
// false with the message the Preferences dialog shows for it.
bool CheckSettingValue(std::string_view name, const std::string& value, std::string* error);

// Checks the value and takes it into the settings; false with the message
// (the settings unchanged) when the key is unknown or the value invalid.
bool SetSettingKey(TSettings* settings, std::string_view name, const std::string& value, std::string* error);

// The value as --set takes it back (a secret as "(set)" or "(not set)").
std::string ShowSettingKey(const TSettings& settings, const TSettingKey& key);

// Every key with its value, one "key = value" a line.
std::string ShowSettings(const TSettings& settings);

// The keys and what each takes, for --help.
std::string SettingKeysHelp();

// Splits "KEY=VALUE"; false when there is no '=' or no key.
bool SplitSetting(std::string_view assignment, std::string* key, std::string* value);

}  // namespace zarvo
