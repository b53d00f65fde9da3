// The extended opening of an SMTP session: port, EHLO, STARTTLS or TLS from the
// start, and the login.
#include "net/SmtpSecure.h"

#include <cstring>

#include <openssl/crypto.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "net/SmtpClient.h"

namespace zarvo {

namespace {

// The words of a line, split at blanks and (for the old "AUTH=" form) '='.
std::vector<std::string_view> Words(std::string_view line) {
    // The words are views into line, so its buffer must outlive them. "AUTH=LOGIN PLAIN\r" gives
    // AUTH, LOGIN and PLAIN, the carriage return dropped with the gaps.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    auto isGap = [](char c) { return c == ' ' || c == '\t' || c == '=' || c == '\r'; };
    while (i < line.size()) {
        while (i < line.size() && isGap(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !isGap(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// One opening in progress; each step gives 1 or a failure result.
struct TOpening {
    TNetSession& net;
    std::int32_t sock;
    const char* server;
    const TSmtpSession& session;
    TNetStatus* status;
    TSmtpOpenError& error;
    // What the latest Hello learnt. StartTls and Login decide by it, so Hello must have run before
    // either.
    TSmtpExtensions ext{};

    int Command(const char* command, TNetBuffer& reply) {
        return SendCommand(net, sock, command, reply.Data(), static_cast<std::int32_t>(reply.Size()), status);
    }

    // One exchange of the login; the line is logged as "AUTH xxxx".
    int Credential(const std::string& line, TNetBuffer& reply) {
        return SendCommandLogged(net, sock, line.c_str(), Txt(txAuthLogText), reply.Data(),
                                 static_cast<std::int32_t>(reply.Size()), status);
    }

    // EHLO and its extensions; HELO when EHLO is refused and nothing needs them.
    int Hello(bool needExtensions) {
        ext = TSmtpExtensions{};
        std::string reply;
        int r = SmtpHello(net, sock, SmtpGreetingName(sock, session.greetingName), needExtensions, status, &reply);
        if (r == 1) ext = SmtpParseExtensions(reply.c_str());
        if (r == 0) {
            error.reply = reply;
            return kSmtpEhloRefused;
        }
        return r > 0 ? 1 : -3;
    }

    int StartTls() {
        if (!ext.startTls) return kSmtpNoStartTls;
        TNetBuffer reply(kSmtpReplySize);
        int code = Command(Txt(txCmdStartTls), reply);
        if (code == -1) return -3;
        if (code != 220) {
            error.reply = reply.Data();
            return kSmtpStartTlsRefused;
        }
        TlsDiscardReceived(net, sock);
        return TlsStart(net, sock, server, &error.tls) ? 1 : kSmtpTlsFailed;
    }

    // A token login: XOAUTH2 (the form the big providers document) where
    // it is offered, else OAUTHBEARER (RFC 7628). A refused token is
    // refreshed once and tried again.
    int TokenLogin() {
        if (!TlsActive(net, sock)) return kSmtpCleartextLogin;
        error.offered = ext.authMechanisms;
        if (!ext.authXoauth2 && !ext.authOauthBearer) return kSmtpNoTokenMethod;
        const bool xoauth2 = ext.authXoauth2;
        error.mechanism = Txt(xoauth2 ? txMechXoauth2 : txMechOauthBearer);
        TNetBuffer reply(kSmtpReplySize);
        for (int attempt = 0; attempt < 2; ++attempt) {
            TSecret token, raw, encoded, line;
            std::string why;
            if (!session.token || !session.token(attempt > 0, &token.text, &why) || token.text.empty()) {
                error.reply = why;
                return kSmtpNoToken;
            }
            // Built in place: no temporary copy of the token is left behind.
            const char ctrlA = '\x01';
            if (xoauth2) {
                raw.text += "user=";
                raw.text += session.user;
            } else {
                // The GS2 header names the user, with ',' and '=' escaped (RFC 5801).
                raw.text += "n,a=";
                for (char c : session.user) raw.text += c == ',' ? "=2C" : c == '=' ? "=3D" : std::string(1, c);
                raw.text += ',';
                raw.text += ctrlA;
                raw.text += "host=";
                raw.text += server;
                raw.text += ctrlA;
                raw.text += "port=" + std::to_string(session.port);
            }
            raw.text += ctrlA;
            raw.text += "auth=Bearer ";
            raw.text += token.text;
            raw.text += ctrlA;
            raw.text += ctrlA;
            encoded.text = Base64Encode(raw.text);
            line.text = Fmt(Txt(xoauth2 ? txCmdAuthXoauth2 : txCmdAuthOauthBearer), encoded.text);
            int code = Credential(line.text, reply);
            if (code == 334) {
                // The server's error in JSON; the exchange ends with an empty
                // answer (XOAUTH2) or a ^A (OAUTHBEARER) and the final reply.
                code = Credential(Fmt(Txt(txCmdAuthLine), xoauth2 ? "" : "AQ=="), reply);
            }
            if (code == 235) return 1;
            if (code == -1) return -3;
            error.reply = reply.Data();
            // Only a refusal of the token is worth a fresh one.
            if (code != 535 && code != 454 && code != 334) break;
        }
        return kSmtpTokenRefused;
    }

    // AUTH PLAIN, or AUTH LOGIN where PLAIN is not offered.
    int Login() {
        if (session.oauth) return TokenLogin();
        if (!TlsActive(net, sock)) return kSmtpCleartextLogin;
        error.offered = ext.authMechanisms;
        if (!ext.authPlain && !ext.authLogin) return kSmtpNoLoginMethod;
        error.mechanism = Txt(ext.authPlain ? txMechPlain : txMechLogin);
        TSecret password, line;
        if (!session.password || !session.password(&password.text) || password.text.empty()) return kSmtpNoPassword;
        TNetBuffer reply(kSmtpReplySize);
        int code;
        if (ext.authPlain) {
            TSecret plain, encoded;
            // Built in place: no temporary copy of the password is left behind.
            plain.text.reserve(session.user.size() + password.text.size() + 2);
            plain.text += '\0';
            plain.text += session.user;
            plain.text += '\0';
            plain.text += password.text;
            encoded.text = Base64Encode(plain.text);
            line.text = Fmt(Txt(txCmdAuthPlain), encoded.text);
            code = Credential(line.text, reply);
        } else {
            code = Credential(Txt(txCmdAuthLogin), reply);
            if (code == 334) code = Credential(Fmt(Txt(txCmdAuthLine), Base64Encode(session.user)), reply);
            if (code == 334) {
                TSecret encoded;
                encoded.text = Base64Encode(password.text);
                line.text = Fmt(Txt(txCmdAuthLine), encoded.text);
                code = Credential(line.text, reply);
            }
        }
        if (code == 235) return 1;
        if (code == -1) return -3;
        error.reply = reply.Data();
        return kSmtpLoginRefused;
    }
};

}  // namespace

void WipeSecret(std::string& text) {
    // A plain memset could be optimised away before the clear. This must come before clear(),
    // which sets the size to 0, and it reaches only the buffer held now, not one given up earlier
    // when the text grew.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

TSmtpExtensions SmtpParseExtensions(const char* reply) {
    TSmtpExtensions ext;
    if (!reply) return ext;
    std::string_view text(reply);
    bool first = true;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        // The first line names the server; the extensions follow it.
        if (first || line.size() < 4) {
            first = false;
            continue;
        }
        std::vector<std::string_view> words = Words(line.substr(4));
        if (words.empty()) continue;
        if (SameWordNoCase(words[0], Txt(txExtStartTls))) ext.startTls = true;
        if (SameWordNoCase(words[0], Txt(txExtPipelining))) ext.pipelining = true;
        if (SameWordNoCase(words[0], Txt(txExtChunking))) ext.chunking = true;
        if (SameWordNoCase(words[0], Txt(txExtSmtpUtf8))) ext.smtpUtf8 = true;
        if (SameWordNoCase(words[0], Txt(txExt8BitMime))) ext.eightBitMime = true;
        if (SameWordNoCase(words[0], Txt(txExtSize)) && words.size() > 1) {
            // Digits only, and never beyond what the count can hold: a number
            // that is not one names no limit.
            std::uint64_t n = 0;
            bool number = words[1].size() <= 19;
            for (char c : words[1]) number = number && c >= '0' && c <= '9';
            for (char c : words[1]) n = number ? n * 10 + static_cast<std::uint64_t>(c - '0') : 0;
            ext.maxSize = number ? n : 0;
        }
        if (!SameWordNoCase(words[0], Txt(txExtAuth))) continue;
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (SameWordNoCase(words[i], Txt(txMechPlain))) ext.authPlain = true;
            if (SameWordNoCase(words[i], Txt(txMechLogin))) ext.authLogin = true;
            if (SameWordNoCase(words[i], Txt(txMechXoauth2))) ext.authXoauth2 = true;
            if (SameWordNoCase(words[i], Txt(txMechOauthBearer))) ext.authOauthBearer = true;
            // Each name once, however often the lines repeat it.
            if ((" " + ext.authMechanisms + " ").find(" " + std::string(words[i]) + " ") == std::string::npos)
                ext.authMechanisms += (ext.authMechanisms.empty() ? "" : " ") + std::string(words[i]);
        }
    }
    return ext;
}

int SmtpOpenSession(TNetSession& net, std::int32_t* sock, const char* server, const TSmtpSession& session,
                    TNetStatus* status, TSmtpOpenError* error, TSmtpExtensions* offered) {
    TSmtpOpenError local;
    TSmtpOpenError& err = error ? *error : local;
    err = TSmtpOpenError{};
    err.port = session.port;
    err.greetingLimitMs = NetTimeLimits(net).ms[nwGreeting];
    if (offered) *offered = TSmtpExtensions{};
    if (session.security == ssNone && !session.authenticate) {
        // The plain session as SmtpOpen opens it, on the service port unless
        // the user chose another; only the EHLO reply is kept.
        const std::uint32_t port = session.port == 25 ? SmtpServicePort(server, status) : session.port;
        int r = SmtpOpenWith(net, sock, server, port, status, nullptr, [&](std::int32_t s) {
            std::string reply;
            const int hello = SmtpHello(net, s, SmtpGreetingName(s, session.greetingName), false, status, &reply);
            if (hello == 1 && offered) *offered = SmtpParseExtensions(reply.c_str());
            return hello > 0 ? 1 : -3;
        });
        if (r == -2) err.connect = NetLastConnectError(net);
        return r;
    }
    TOpening o{net, -1, server, session, status, err};
    // A value that is no choice asks for encryption, never for none.
    const bool startTls = session.security != ssNone && session.security != ssTls;
    TSmtpOpenStep handshake;
    if (session.security == ssTls)
        handshake = [&](std::int32_t s) { return TlsStart(net, s, server, &err.tls) ? 1 : static_cast<int>(kSmtpTlsFailed); };
    int opened = SmtpOpenWith(net, sock, server, session.port, status, handshake, [&](std::int32_t s) {
        o.sock = s;
        int r = o.Hello(startTls || session.authenticate);
        if (r == 1 && startTls) {
            r = o.StartTls();
            // What the server offered in the clear counts for nothing now.
            if (r == 1) r = o.Hello(session.authenticate);
        }
        if (r == 1 && session.authenticate) r = o.Login();
        return r;
    });
    if (opened == -2) err.connect = NetLastConnectError(net);
    if (opened == 1 && offered) *offered = o.ext;
    return opened;
}

namespace {

// The words for the reason and the hint of what to check.
void ConnectWords(const TNetConnectError& why, std::string* because, TextId* hintId) {
    TextId reason = txConnectFailed, hint = txConnectFailedHint;
    switch (why.reason) {
        case ncNameNotFound: reason = txConnectNameNotFound; hint = txConnectNameNotFoundHint; break;
        case ncRefused: reason = txConnectRefused; hint = txConnectRefusedHint; break;
        case ncNoRoute: reason = txConnectNoRoute; hint = txConnectNoRouteHint; break;
        case ncTimedOut: reason = txConnectTimedOut; hint = txConnectTimedOutHint; break;
        case ncCancelled: reason = txConnectCancelled; hint = txConnectCancelledHint; break;
        default: break;
    }
    *because = Txt(reason);
    if (reason == txConnectFailed && why.code != 0) *because = Fmt(Txt(txConnectFailedCode), std::strerror(why.code));
    *hintId = hint;
}

}  // namespace

std::string ConnectReasonText(const TNetConnectError& why) {
    std::string because;
    TextId hint;
    ConnectWords(why, &because, &hint);
    return because;
}

std::string ConnectFailureText(const char* server, std::uint32_t port, const TNetConnectError& why) {
    std::string because;
    TextId hint;
    ConnectWords(why, &because, &hint);
    return Fmt(Txt(txServerUnreachable), server, static_cast<int>(port), because, Txt(hint));
}

TOAuthHint LoginRefusalHint(const char* server, const std::string& reply) {
    auto has = [&](const char* what) { return reply.find(what) != std::string::npos; };
    std::string lower(reply);
    for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    std::string host(server ? server : "");
    for (char& c : host) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    auto endsWith = [&](std::string_view tail) {
        return host.size() >= tail.size() && host.compare(host.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Exchange Online: basic authentication turned off for the tenant, or for SMTP submission.
    if (has("5.7.139") || has("5.7.30")) return ohMicrosoft;
    // Google: an app password required, or a password it no longer takes.
    // 5.7.8 alone is any server's "wrong password": only Google's counts.
    const bool google = lower.find("google") != std::string::npos || endsWith("gmail.com") || endsWith("googlemail.com");
    if (has("5.7.9") || (has("5.7.8") && google)) return ohGoogle;
    return ohNone;
}

namespace {

std::string LoginRefusedText(const char* server, const TSmtpOpenError& error) {
    switch (LoginRefusalHint(server, error.reply)) {
        case ohMicrosoft: return Fmt(Txt(txLoginWantsMicrosoft), server, error.reply);
        case ohGoogle: return Fmt(Txt(txLoginWantsGoogle), server, error.reply);
        default: break;
    }
    if (error.mechanism.empty()) return Fmt(Txt(txLoginRefused), server, error.reply);
    return Fmt(Txt(txLoginRefusedDetail), server, error.mechanism, error.offered, error.reply);
}

}  // namespace

std::string SmtpOpenFailureText(int result, const char* server, const TSmtpOpenError& error) {
    switch (result) {
        case -2: return ConnectFailureText(server, error.port, error.connect);
        case kSmtpNoGreeting: return Fmt(Txt(txNoGreeting), server, (error.greetingLimitMs + 999) / 1000);
        case kSmtpTlsFailed: return Fmt(Txt(txSecureFailed), server, TlsFailureText(error.tls));
        case kSmtpNoStartTls: return Fmt(Txt(txNoStartTls), server);
        case kSmtpStartTlsRefused: return Fmt(Txt(txStartTlsRefused), server, error.reply);
        case kSmtpEhloRefused: return Fmt(Txt(txEhloRefused), server, error.reply);
        case kSmtpNoLoginMethod: return Fmt(Txt(txNoLoginMethod), server);
        case kSmtpCleartextLogin: return Fmt(Txt(txCleartextLogin), server);
        case kSmtpNoPassword: return Txt(txNoPassword);
        case kSmtpLoginRefused: return LoginRefusedText(server, error);
        case kSmtpNoTokenMethod: return Fmt(Txt(txNoTokenMethod), server, error.offered.empty() ? "-" : error.offered);
        case kSmtpNoToken: return Fmt(Txt(txNoToken), server, error.reply);
        case kSmtpTokenRefused: return Fmt(Txt(txTokenRefused), server, error.mechanism, error.reply);
        default: return Txt(txSessionRefused);
    }
}

}  // namespace zarvo
