// The provider presets and the OAuth 2.0 providers, from the data file
// settings/Presets.txt that the build puts into the program.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/Settings.h"

namespace zarvo {

struct TPresetLine {
    std::string key, value;
    std::string source;  // the "# source:" above it; empty when none
    int line = 0;        // in the data file
};

struct TPreset {
    std::string id;    // the [preset ID] of the file
    std::string name;  // what the Preferences list shows
    std::string kind;  // "mailbox" or "service"
    std::string note;  // how its login goes
    std::vector<TPresetLine> values;  // settings and limits, in the file's order
    // The value of a key ("limit.recipients-per-day"); empty when the preset has none.
    std::string Value(std::string_view key) const;
};

struct TOAuthProviderData {
    std::string id, name;
    std::string authorizationEndpoint, tokenEndpoint, scope;
    std::vector<TPresetLine> values;
};

struct TPresetTable {
    std::vector<TPreset> presets;
    std::vector<TOAuthProviderData> providers;
};

// Reads the data file's text; false with the line and what is wrong.
bool ParsePresets(std::string_view text, TPresetTable* table, std::string* error);

// The table built into the program.
const TPresetTable& BuiltinPresets();
const TPreset* FindPreset(std::string_view id);
const TOAuthProviderData* FindOAuthProvider(std::string_view id);
// The provider that a stored oauth.provider names; null for opOidc.
const TOAuthProviderData* OAuthProviderData(std::uint8_t provider);

// Sets what the preset holds, as --set would one key at a time, and keeps its
// name in Preset. Keys this version does not know (limits of a later
// feature) are left to it. False with the message, the settings unchanged,
// when there is no such preset.
bool ApplyPreset(TSettings* settings, std::string_view id, std::string* error);

// The preset to sign in with when the server of these settings wants the
// sign-in of this OAuth provider ("microsoft", "google") instead of a
// password: the one already chosen if it signs in there, else one for the
// same server, a personal account's preset for a login at the provider's own
// domain, else the provider's first. Empty when no preset signs in there.
std::string SignInPreset(const TSettings& settings, std::string_view provider);

}  // namespace zarvo
