// For a paced or holding scripted server: the client's idle procedure tells
// the server each time the client waits, for as long as the object lives.
#pragma once

#include "net/Socket.h"
#include "support/FakeSmtpServer.h"

namespace zarvo::test {

class WaitsReported {
public:
    explicit WaitsReported(FakeSmtpServer& server) {
        Server() = &server;
        NetIdleProc = +[] {
            if (Server()) Server()->ClientWaited();
            return false;
        };
    }
    ~WaitsReported() {
        NetIdleProc = NetDefaultIdleProc;
        Server() = nullptr;
    }
    WaitsReported(const WaitsReported&) = delete;
    WaitsReported& operator=(const WaitsReported&) = delete;

private:
    static FakeSmtpServer*& Server() {
        static FakeSmtpServer* server = nullptr;
        return server;
    }
};

}  // namespace zarvo::test
