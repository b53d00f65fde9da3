// SMTP connection and envelope operations over the shared reply protocol.
#include "net/SmtpClient.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "base/BuiltinTexts.h"

namespace zarvo {

std::int32_t SmtpPort = -1;

int SmtpCommandText(std::int32_t sock, TNetStatus* status, const std::string& command, TNetWaitKind wait) {
    TNetBuffer reply(kSmtpReplySize);
    return SendCommand(sock, command.c_str(), reply.Data(), kSmtpReplySize, status, wait);
}

int SmtpOpen(std::int32_t* sock, const char* server, TNetStatus* status) {
    if (SmtpPort == -1) {
        if (status) status->text = server;
        NetNotify(status, neResolving);
        const servent* service = getservbyname(Txt(txSmtpServiceName), "tcp");
        SmtpPort = service ? ntohs(static_cast<std::uint16_t>(service->s_port)) : 25;
    }
    return SmtpOpenAt(sock, server, static_cast<std::uint32_t>(SmtpPort), status);
}

int SmtpGreeting(std::int32_t sock, TNetStatus* status) {
    if (status) status->text = nullptr;
    NetNotify(status, neAwaitGreeting);
    NetBeginWait(nwGreeting);
    TNetBuffer greeting(kGreetingSize);
    int code = ReadReply(sock, greeting.Data(), kGreetingSize);
    if (status) status->text = greeting.Data();
    NetNotify(status, neReplyReceived);
    return code;
}

int SmtpOpenWith(std::int32_t* sock, const char* server, std::uint32_t port, TNetStatus* status,
                 const TSmtpOpenStep& beforeGreeting, const TSmtpOpenStep& afterGreeting) {
    *sock = NetConnect(server, port, status);
    if (*sock == -1) return -2;
    int r = beforeGreeting ? beforeGreeting(*sock) : 1;
    if (r == 1 && SmtpGreeting(*sock, status) != 220) r = !beforeGreeting && NetTimedOut() ? kSmtpNoGreeting : -3;
    if (r == 1 && afterGreeting) r = afterGreeting(*sock);
    if (r != 1) {
        NetAbortClose(*sock);
        *sock = -1;
    }
    return r;
}

int SmtpOpenAt(std::int32_t* sock, const char* server, std::uint32_t port, TNetStatus* status) {
    return SmtpOpenWith(sock, server, port, status, nullptr, [status](std::int32_t s) {
        return SmtpCommand(s, status, Txt(txCmdHelo)) == 250 ? 1 : -3;
    });
}

int SmtpReset(std::int32_t sock, TNetStatus* status) {
    return SmtpCommand(sock, status, Txt(txCmdRset)) == 250 ? 1 : 0;
}

namespace {

// An address the envelope can carry as given: a line break would put commands
// of its own on the wire, and a byte of 0x80 or above names a mailbox that a
// client without SMTPUTF8 cannot deliver to.
bool IsEnvelopeAddress(const char* address) {
    if (!address || HasControlChar(address)) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(address); *p; ++p)
        if (*p >= 0x80) return false;
    return true;
}

}  // namespace

int SmtpMailFrom(std::int32_t sock, const char* address, TNetStatus* status) {
    if (!IsEnvelopeAddress(address)) return 0;
    return SmtpCommand(sock, status, Txt(txCmdMailFrom), address) == 250 ? 1 : 0;
}

int SmtpRcptTo(std::int32_t sock, const char* address, TNetStatus* status) {
    if (!IsEnvelopeAddress(address)) {
        ClearLastReply();
        return kRcptRefused;
    }
    int code = SmtpCommand(sock, status, Txt(txCmdRcptTo), address);
    if (code == 250 || code == 251) return kRcptAccepted;
    if (code >= 500 && code <= 599) return kRcptRefused;
    if (code >= 400 && code <= 499 && code != 421) return kRcptDeferred;
    return kRcptFailed;
}

int SmtpQuit(std::int32_t sock, TNetStatus* status) {
    std::uint8_t saved = NetCancelled();
    NetSetCancel(0);
    if (saved) NetLimitWaits(kQuitAfterCancelMs);
    SmtpCommand(sock, status, Txt(txCmdQuit));
    NetLimitWaits(0);
    NetSetCancel(saved);
    NetAbortClose(sock);
    return 1;
}

}  // namespace zarvo
