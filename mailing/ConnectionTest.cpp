// Opening a session as a run would, and describing what the server offered.
#include "mailing/ConnectionTest.h"

#include <cstring>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "net/SmtpClient.h"
#include "net/SmtpSecure.h"
#include "net/Tls.h"

namespace zarvo {

namespace {

// Opens a session from the settings, ends it at once and turns the outcome into text for the user.
// TestConnection keeps the server's extensions from the opening, and Offered joins them into a
// list such as "STARTTLS, SIZE 1000". A failed opening becomes an explanation instead, and ok
// stays false.
std::string Offered(const TSmtpExtensions& ext) {
    std::string list;
    auto add = [&](const std::string& what) { list += (list.empty() ? "" : ", ") + what; };
    if (ext.startTls) add("STARTTLS");
    if (!ext.authMechanisms.empty()) add("AUTH " + ext.authMechanisms);
    if (ext.maxSize) add(Fmt("SIZE %s", std::to_string(ext.maxSize)));
    if (ext.pipelining) add("PIPELINING");
    if (ext.chunking) add("CHUNKING");
    return list.empty() ? std::string(Txt(txTestOfferedNothing)) : list;
}

}  // namespace

TConnectionTestResult TestConnection(const TSettings& settings, std::function<bool(std::string*)> password) {
    // The length is bounded by the field's size, so a name that fills the field without a
    // terminator is not read past its end.
    const std::string server(settings.SmtpServer, strnlen(settings.SmtpServer, sizeof settings.SmtpServer - 1));
    // A session of its own, with the time limits of the settings tested.
    TNetSession net;
    NetSetTimeLimits(net, SettingsTimeLimits(settings));
    TSmtpSession session = SessionSettings(settings, std::move(password));
    std::int32_t sock = -1;
    TNetStatus status{};
    TSmtpOpenError error;
    TSmtpExtensions offered;
    const int opened = SmtpOpenSession(net, &sock, server.c_str(), session, &status, &error, &offered);
    TConnectionTestResult result;
    if (opened == 1) {
        // Asked before SmtpQuit, while the session is still open; the answer is needed for the
        // text below.
        const bool secure = TlsActive(net, sock);
        SmtpQuit(net, sock, &status);
        result.ok = true;
        result.text = Fmt(Txt(txTestConnectionOk), server, static_cast<int>(error.port),
                          Txt(secure ? txTestEncrypted : txTestNotEncrypted), Offered(offered),
                          Txt(session.authenticate ? txTestLoginAccepted : txTestNoLogin));
    } else {
        result.text = SmtpOpenFailureText(opened, server.c_str(), error);
    }
    return result;
}

}  // namespace zarvo
