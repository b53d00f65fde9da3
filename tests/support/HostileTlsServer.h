// A TLS server for tests that misbehaves at the one moment of the handshake
// a client waits on: when the ClientHello has arrived and the server's first
// flight is ready, it closes or resets the connection, sends half the flight,
// floods the client, sends garbage or falls silent (the faults of
// HostileServer, the flight standing for the reply). Until then, and without
// a plan, it is a real TLS server (OpenSSL) with a certificate for the names
// given, issued by a test authority that the TLS layer trusts while any such
// server lives; after the handshake it says "220 tls.test ready" and reads
// what comes until the client closes.
#pragma once

#include <string>
#include <vector>

#include "HostileServer.h"

struct ssl_ctx_st;

namespace zarvo::test {

class HostileTlsServer : public HostileServer {
public:
    // Its moment: "ClientHello".
    explicit HostileTlsServer(const std::vector<std::string>& certNames = {"localhost"});
    ~HostileTlsServer() override;

    // False when its certificate could not be made.
    bool Ready() const { return ctx_ != nullptr; }
    // Handshakes completed so far.
    int Handshakes() const;

private:
    void Serve(int fd) override;

    ssl_ctx_st* ctx_ = nullptr;
    int handshakes_ = 0;
};

}  // namespace zarvo::test
