// Shared fixture of the network tests: a status record whose events are
// recorded, and an idle procedure that counts its calls and can run a hook
// (cancelling a wait, say). The process-wide state is reset around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mailing/MailingRun.h"
#include "net/Socket.h"
#include "project/ReleaseRecord.h"
#include "settings/Settings.h"

namespace zarvo::test {

// The fully qualified name the tests' sessions greet with: no test depends on
// the machine's own name or looks it up. NetTest puts it in place.
constexpr char kTestHostName[] = "client.example.test";
std::string TestHostName();

// What the mailing tests start from: the sessions greet with the test host
// name and go to the server on port, with the default settings and a small
// release from "Ann Sender".
void PrepareMailing(std::uint16_t port, TSettings* settings, TPressRelease* release);

// A run's context over these parts, its send report beside projectFile.
TMailingContext MailingContextOf(TPressRelease* release, const TSettings* settings, TMediaDirectory* directory,
                                 TMailingHost* host, std::string projectFile);

struct NetEventRecord {
    std::uint32_t event;
    bool hasText;
    std::string text;
};

class NetTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::vector<std::uint32_t> EventCodes() const;
    // The recorded texts of one kind of event.
    std::vector<std::string> EventTexts(std::uint32_t event) const;
    // Makes the idle procedure set the cancel flag, once, when condition holds (the
    // server has the command, the client has read all there is to read): the
    // client is then in a wait that nothing but the cancel ends. A test shows
    // that the cancel ended it by the flag being set when the call returns.
    void CancelWhen(std::function<bool()> condition);

    TNetStatus status;
    // The session of the test's own calls (the idle procedure is NetIdleProc's).
    TNetSession net;

public:
    static std::vector<NetEventRecord> events;
    static int idleCalls;
    static std::function<void()> onIdle;
    // Runs on every event, after it is recorded.
    static std::function<void(const TNetStatus&)> onEvent;
};

// A short bound for QUIT after a cancel while the object lives, for tests
// that cancel many sessions whose server owes QUIT no reply.
class QuitBound {
public:
    explicit QuitBound(std::uint32_t ms);
    ~QuitBound();
    QuitBound(const QuitBound&) = delete;
    QuitBound& operator=(const QuitBound&) = delete;
};
constexpr std::uint32_t kShortQuitBoundMs = 20;

// A loopback port that refuses connections: bound, never listening, for as
// long as the object lives.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t Port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Reads back a quoted-printable body as it came over the wire, as an RFC 2045
// reader does: the doubled leading '.' of a line, soft line breaks and =XX
// triplets undone, white space at the end of a line deleted.
std::string DecodeWireBody(const std::string& wire);

}  // namespace zarvo::test
