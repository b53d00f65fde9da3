// A Secret Service of the tests' own: a private D-Bus session bus with
// gnome-keyring-daemon on it, its keyring in a temporary folder, unlocked, so
// that the desktop's secret store can be used for real without a desktop and
// without touching the user's own keyring. One per test program: the bus
// address goes into DBUS_SESSION_BUS_ADDRESS before anything connects to a
// session bus, and both daemons end with the program.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/TestSupport.h"

namespace zarvo::test {

class PrivateSecretService {
public:
    // Starts it on first use; later calls get the same one.
    static PrivateSecretService& Shared();
    ~PrivateSecretService();
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    // True when both daemons run and the secrets service answers on the bus.
    bool Running() const { return running_; }
    // Why it is not running.
    const std::string& Problem() const { return problem_; }

private:
    PrivateSecretService();
    bool Start();

    TempDir home_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
    bool running_ = false;
    std::string problem_;
};

}  // namespace zarvo::test
