// The settings' OAuth 2.0 client and where its refresh token is kept.
#include "mailing/SignIn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "net/SmtpSecure.h"
#include "settings/Presets.h"

namespace zarvo {

namespace {

std::string Slot(const char* slot, std::size_t size) {
    return std::string(slot, strnlen(slot, size - 1));
}

}  // namespace

bool SettingsOAuthClient(const TSettings& s, TOAuthClient* client, std::string* error) {
    TOAuthClient c;
    c.clientId = Slot(s.OAuthClientId, sizeof s.OAuthClientId);
    c.clientSecret = Slot(s.OAuthClientSecret, sizeof s.OAuthClientSecret);
    c.scope = Slot(s.OAuthScope, sizeof s.OAuthScope);
    c.loginHint = Slot(s.SmtpUser, sizeof s.SmtpUser);
    if (c.clientId.empty()) {
        *error = Txt(txOAuthNoClientId);
        return false;
    }
    if (const TOAuthProviderData* p = OAuthProviderData(s.OAuthProvider)) {
        c.authorizationEndpoint = p->authorizationEndpoint;
        c.tokenEndpoint = p->tokenEndpoint;
        if (c.scope.empty()) c.scope = p->scope;
    } else {
        const std::string issuer = Slot(s.OAuthIssuer, sizeof s.OAuthIssuer);
        if (issuer.empty()) {
            *error = Txt(txOAuthNoIssuer);
            return false;
        }
        TOAuthError e;
        if (!OAuthDiscover(issuer, &c, &e)) {
            *error = Fmt(Txt(txOAuthDiscoveryFailed), issuer, OAuthErrorText(e));
            return false;
        }
        // A refresh token needs offline_access; the mail server decides the rest.
        if (c.scope.empty()) c.scope = "openid offline_access";
    }
    *client = std::move(c);
    return true;
}

std::string RefreshTokenKey(const TSettings& s) {
    const TOAuthProviderData* p = OAuthProviderData(s.OAuthProvider);
    return Fmt(Txt(txRefreshTokenKey), Slot(s.SmtpUser, sizeof s.SmtpUser),
               p ? p->id : Slot(s.OAuthIssuer, sizeof s.OAuthIssuer));
}

bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    std::string line;
    if (!file || !std::getline(file, line)) {
        *error = Fmt(Txt(txTokenFileUnreadable), path);
        return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    *token = line;
    WipeSecret(line);
    if (token->empty()) *error = Fmt(Txt(txTokenFileUnreadable), path);
    return !token->empty();
}

bool WriteTokenFile(const std::string& path, const std::string& token, std::string* error) {
    // Beside the file, owner-only from its first byte, then in its place.
    const std::string part = path + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    if (ok) {
        const std::string line = token + "\n";
        ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
    }
    ok = ok && ::rename(part.c_str(), path.c_str()) == 0;
    if (!ok) {
        *error = Fmt(Txt(txTokenFileNotWritten), path, std::strerror(errno));
        ::unlink(part.c_str());
    }
    return ok;
}

std::shared_ptr<TOAuthTokenSource> MakeTokenSource(const TSettings& settings, const TOAuthClient& client,
                                                   const TSecretAccess& store, const std::string& tokenFile) {
    const std::string key = RefreshTokenKey(settings);
    TOAuthTokenSource::TLoad load;
    TOAuthTokenSource::TSave save;
    if (!tokenFile.empty()) {
        load = [tokenFile](std::string* token, std::string* error) { return ReadTokenFile(tokenFile, token, error); };
        save = [tokenFile](const std::string& token, std::string* error) {
            return WriteTokenFile(tokenFile, token, error);
        };
    } else {
        load = [store, key](std::string* token, std::string* error) {
            std::string why;
            if (store.read && store.read(key, token, &why) && !token->empty()) return true;
            *error = why.empty() ? std::string(Txt(txOAuthNotSignedIn)) : Fmt(Txt(txSecretStoreFailed), why);
            return false;
        };
        save = [store, key](const std::string& token, std::string* error) {
            std::string why;
            if (store.write && store.write(key, token, &why)) return true;
            *error = Fmt(Txt(txSecretStoreFailed), why);
            return false;
        };
    }
    return std::make_shared<TOAuthTokenSource>(client, std::move(load), std::move(save));
}

std::function<bool(bool, std::string*, std::string*)> TokenFunction(std::shared_ptr<TOAuthTokenSource> source) {
    return [source](bool refused, std::string* token, std::string* why) { return source->Token(refused, token, why); };
}

}  // namespace zarvo
