// A loopback relay to a real server that the test holds: it takes the
// client's connection at once but passes no byte either way until Release,
// so that a test can look at the client while it waits on the server, then
// let the exchange go on with the real server's own bytes (TLS included).
#pragma once

#include <cstdint>

#include "LoopbackServer.h"

namespace zarvo::test {

class HeldForwarder final : public LoopbackServer {
public:
    explicit HeldForwarder(std::uint16_t target);
    ~HeldForwarder() override;

    // Waits up to timeoutMs until a client has connected.
    bool WaitConnected(int timeoutMs = 10000) const;
    // From now on, every connection goes through to the target.
    void Release();

protected:
    void Serve(int conn) override;

private:
    std::uint16_t target_;
    bool connected_ = false;
    bool released_ = false;
};

}  // namespace zarvo::test
