// The sign-in of the settings: which OAuth 2.0 client and provider a login
// with a token uses, where its refresh token is kept, and the token source
// of a run. The refresh token lives in the desktop's secret store (or in a
// file the command line names); the access token only in memory.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/OAuth.h"
#include "settings/Settings.h"

namespace zarvo {

// The desktop's secret store as the core reaches it (the window layer and the
// command line hand it over). read gives false with an empty error when the
// store holds nothing under the key.
struct TSecretAccess {
    std::function<bool(const std::string& key, std::string* secret, std::string* error)> read;
    std::function<bool(const std::string& key, const std::string& secret, std::string* error)> write;
    std::function<bool(const std::string& key, std::string* error)> remove;
};

// The client of the settings: the provider's endpoints and usual scopes
// (or, for an OpenID Connect provider, those its issuer publishes), the
// client ID and secret, and the user as the login hint. False with the text
// for the user.
bool SettingsOAuthClient(const TSettings& settings, TOAuthClient* client, std::string* error);

// The secret store's key of the settings' refresh token: the user and the
// provider, beside (never the same as) the password's key.
std::string RefreshTokenKey(const TSettings& settings);

// The refresh token in a file (the command line's --oauth-token-file): its
// first line. Written back only by replacing the whole file, readable by the
// owner alone.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error);
bool WriteTokenFile(const std::string& path, const std::string& token, std::string* error);

// The token source of a run: the refresh token from the file when one is
// named, else from the store under the settings' key; a new one the server
// gives goes back to the same place.
std::shared_ptr<TOAuthTokenSource> MakeTokenSource(const TSettings& settings, const TOAuthClient& client,
                                                   const TSecretAccess& store, const std::string& tokenFile);

// What a mailing context's token asks: adapts a source.
std::function<bool(bool, std::string*, std::string*)> TokenFunction(std::shared_ptr<TOAuthTokenSource> source);

}  // namespace zarvo
