// What the misbehaving test servers share: one fault planned for one chosen
// moment of the dialogue, the faults themselves (a close or a reset without
// the reply or half way through it, a flood, garbage, silence), and a record
// of the moments reached. Each server names its own moments and runs on its
// own thread on 127.0.0.1 (port 0), serving connections one after another.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "LoopbackServer.h"

namespace zarvo::test {

class HostileServer : public LoopbackServer {
public:
    enum class Fault {
        kNone,
        kClose,          // close without the reply
        kReset,          // reset (RST) without the reply
        kHalfThenClose,  // the first half of the reply, then close
        kHalfThenReset,  // the first half of the reply, then reset
        kMegabyte,       // the reply's code and a space, then 1 MB without a line feed
        kEndless,        // continuation lines of the reply's code, without end
        kGarbage,        // 512 bytes of binary garbage, then silence
        kSilent,         // no reply, now or later (what arrives is still read)
    };
    // A moment of the dialogue, by the name the server gives it. nth counts
    // the moments of that name from 1, over all connections; 0 stands for
    // every one of them.
    struct Moment {
        std::string name;
        int nth = 1;
    };

    // Before the client connects.
    void Plan(Moment at, Fault fault);
    // The moments so far, in order, each by its name.
    std::vector<std::string> Moments() const;
    // True once the planned fault has been carried out (the flood or the
    // garbage sent, the connection closed) or, for one that lasts until the
    // client gives up, begun.
    bool FaultDone() const;
    // An event of the client's status record (TNetEvent), from its callback.
    // A server reaches its greeting as soon as it accepts the connection,
    // maybe before the client's connect has seen the connection made: a fault
    // planned there waits for the client's event that it awaits the greeting.
    void ClientEvent(std::uint32_t event);

protected:
    explicit HostileServer(const char* what) : LoopbackServer(what) {}

    // Counts the moment; true when it is the planned one. With a clientEvent,
    // the planned moment is held until the client has raised that event once
    // for each time the moment was reached: false when the server stops first,
    // or when the client closes conn meanwhile (a session that gave up its
    // opening before it awaited the greeting never raises the event).
    bool Reached(const std::string& name, std::uint32_t clientEvent = 0, int conn = -1);
    Fault Planned() const;
    void MarkFaultDone();
    // Carries out the planned fault on the connection in place of reply;
    // *reset is set when the connection must be closed with a reset. The
    // connection ends afterwards: the result is always false.
    bool Misbehave(int fd, const std::string& reply, bool* reset);
    // Sends the bytes (over and over when endless) while reading and dropping
    // what arrives; false when the client is gone or the server stops.
    bool Flood(int fd, const std::string& bytes, bool endless);

private:
    Moment planAt_;
    Fault fault_ = Fault::kNone;
    std::vector<std::string> moments_;
    std::map<std::uint32_t, long> clientEvents_;  // how often each was raised
    bool faultDone_ = false;
};

const char* FaultName(HostileServer::Fault fault);

// Makes the coming close of the socket a reset (linger on, no time).
void ResetOnClose(int fd);

// An idle-procedure hook that sets the cancel flag once the server has
// carried out its fault, as a user would who sees nothing happen; then it
// counts the rounds of the waits that still see the flag set.
struct CancelWhenStuck {
    const HostileServer* server = nullptr;
    bool cancelled = false;
    int roundsAfterCancel = 0;

    void operator()();
};

// A wait that finds the cancel flag set ends at its first round, so after a
// cancel only the few waits on the way out run a round each; one that
// ignored the flag would run a round every few milliseconds until the test
// ends it.
constexpr int kRoundsAfterCancel = 10;

// One client session against a server with a planned fault, under a hang
// guard, with the client's events passed to the server and the cancel hook in
// the idle procedure when only Cancel can end the fault. Expects that the
// client closed its connection, that the fault was carried out, that Cancel
// was needed exactly when said, and that every wait after it ended at once.
struct HostileRun {
    std::string result;  // what the session returned
    bool cancelled = false;
};
HostileRun RunAgainst(HostileServer& server, bool cancel, const std::string& what,
                      const std::function<std::string()>& session);

}  // namespace zarvo::test
