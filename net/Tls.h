// TLS for the mail library: OpenSSL over a connected socket of the socket
// layer, driven through its polling waits, so that the idle procedure and the
// cancel flag keep working during the handshake too. The server's certificate
// is always verified against the system's trusted authorities and the server
// name; there is no way to turn that off.
#pragma once

#include <cstdint>
#include <string>

#include "net/Socket.h"

namespace zarvo {

// What made a secure connection fail.
enum TTlsFailure : std::uint8_t {
    tfNone = 0,
    tfExpired,           // the certificate's validity has ended
    tfNotYetValid,       // ... or not begun
    tfWrongName,         // issued for another name than the server's
    tfUnknownAuthority,  // no trusted authority vouches for it
    tfCertificate,       // any other fault of the certificate (detail says which)
    tfHandshake,         // the handshake failed for another reason (detail says which)
    tfCancelled,         // cancelled, or the connection was lost
    tfTimeLimit,         // the handshake did not end within its time limit
};

struct TTlsError {
    TTlsFailure failure = tfNone;
    std::string detail;  // OpenSSL's own words, when there are any
    std::uint32_t limitMs = 0;  // the handshake's time limit, for tfTimeLimit
};

// Handshakes as a client and, on success, gives the socket a TLS layer, so
// that every later wait reads and writes through it. host is the name the
// certificate must carry (a dotted address is checked as an address). On
// failure the socket carries no layer and error says what went wrong; the
// caller closes the connection.
bool TlsStart(TNetSession& net, std::int32_t sock, const char* host, TTlsError* error);

// A second connection to the server that sock already speaks TLS with (an
// FTP data connection beside its control connection): the same name is
// checked in the certificate, and the control connection's TLS session is
// offered for resumption, which servers may require to know that both
// connections come from the same client. False as TlsStart, and when control
// carries no TLS layer.
bool TlsStartBeside(TNetSession& net, std::int32_t sock, std::int32_t control, TTlsError* error);

// True when the socket's TLS session was resumed rather than new.
bool TlsResumed(TNetSession& net, std::int32_t sock);

// True while the socket carries a TLS layer.
bool TlsActive(TNetSession& net, std::int32_t sock);

// Throws away what has arrived in the clear and is still unread, so that
// nothing sent before a STARTTLS handshake can pass for protected data.
void TlsDiscardReceived(TNetSession& net, std::int32_t sock);

// The user's text for a failure: what failed, in words.
std::string TlsFailureText(const TTlsError& error);

}  // namespace zarvo
