// SMTP connection and envelope operations over the shared reply protocol.
#include "net/SmtpClient.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "base/BuiltinTexts.h"

namespace zarvo {

std::int32_t SmtpPort = -1;

namespace {

std::uint32_t gQuitAfterCancelMs = kQuitAfterCancelMs;

}  // namespace

void SmtpSetQuitAfterCancelMs(std::uint32_t ms) {
    gQuitAfterCancelMs = ms ? ms : kQuitAfterCancelMs;
}

std::uint32_t SmtpQuitAfterCancelMs() {
    return gQuitAfterCancelMs;
}

int SmtpCommandText(std::int32_t sock, TNetStatus* status, const std::string& command) {
    TNetBuffer reply(kSmtpReplySize);
    return SendCommand(sock, command.c_str(), reply.Data(), kSmtpReplySize, status);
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
    if (r == 1 && SmtpGreeting(*sock, status) != 220) r = -3;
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
    if (!IsEnvelopeAddress(address)) return -4;
    switch (SmtpCommand(sock, status, Txt(txCmdRcptTo), address)) {
        case 250:
        case 251:
            return 1;
        case 450:
        case 550:
        case 551:
        case 553:
            return -4;
        default:
            return 0;
    }
}

int SmtpQuit(std::int32_t sock, TNetStatus* status) {
    std::uint8_t saved = NetCancelled();
    NetSetCancel(0);
    if (saved) NetLimitWaits(gQuitAfterCancelMs);
    SmtpCommand(sock, status, Txt(txCmdQuit));
    NetLimitWaits(0);
    NetSetCancel(saved);
    NetAbortClose(sock);
    return 1;
}

}  // namespace zarvo
