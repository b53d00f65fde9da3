// The SMTP operations against a scripted server: the exact command bytes,
// the results for each reply, the events.
#include "net/SmtpClient.h"

#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/FakeSmtpServer.h"
#include "support/NetTestSupport.h"
#include "support/Watchdog.h"

using namespace zarvo;
using zarvo::test::FakeSmtpServer;
using Action = FakeSmtpServer::Action;

namespace {

// The server runs inside the test process, and its handlers are lambdas of the test. SmtpOpen
// takes no port, so the fixture directs it through the global SmtpPort. The session, the status
// and the recorded events come from NetTest.
class SmtpTest : public zarvo::test::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        // The server is a member and so already constructed when SetUp runs, which makes its port
        // valid here.
        SmtpPort = server.Port();
    }
    void TearDown() override {
        // -1 stands for "not looked up yet". A port left behind would send a later test in this
        // process to a server that no longer exists.
        SmtpPort = -1;
        NetTest::TearDown();
    }

    // Opens a session with the standard greeting and EHLO.
    std::int32_t Open() {
        // A gtest ASSERT cannot be used in a function that returns a value, so a failed open is
        // recorded and the caller still gets whatever is in sock.
        std::int32_t sock = -1;
        EXPECT_EQ(SmtpOpen(net, &sock, "127.0.0.1", &status), 1);
        return sock;
    }

    // Waits for the connection to close so that the last command is complete in the bytes. Call it
    // after SmtpQuit: on an open session it would have nothing to wait for but its own time limit.
    std::string Sent() {
        EXPECT_TRUE(server.WaitUntilClosed());
        return server.Received();
    }

    FakeSmtpServer server;
};

}  // namespace

TEST_F(SmtpTest, OpenReadsAMultiLineGreetingAndSaysEhlo) {
    // "220-" marks a line with more to follow and "220 " the last one, so the three lines are one
    // reply and must arrive as one event text.
    const std::string greeting = "220-fake.test first line\r\n220-second line\r\n220 ready\r\n";
    server.SetGreeting({greeting});
    std::int32_t sock = Open();
    ASSERT_GE(sock, 0);
    // The host gives the one neResolving, because the port is already set. Of the two
    // neReplyReceived, the first is the greeting and the second the answer to EHLO.
    EXPECT_EQ(EventCodes(), (std::vector<std::uint32_t>{neResolving, neSocketReady, neConnected, neAwaitGreeting,
                                                        neReplyReceived, neCommandSent, neReplyReceived}));
    EXPECT_FALSE(events[3].hasText);  // neAwaitGreeting carries no text
    EXPECT_EQ(events[4].text, greeting);
    EXPECT_EQ(events[5].text, "EHLO client.example.test\r\n");
    EXPECT_EQ(events[6].text, "250 ok\r\n");
    SmtpQuit(net, sock, &status);
    EXPECT_EQ(Sent(), "EHLO client.example.test\r\nQUIT\r\n");
}

TEST_F(SmtpTest, GreetingFormsThatStillOpen) {
    // In the second case "250 " has the form of a last line, but its digits differ from the 220
    // that began the reply, so reading goes on to "220 end". The third is a bare code with neither
    // space nor text.
    const std::string cases[] = {
        "220 greeting sent one byte at a time\r\n",
        "220-first\r\n250 other digits, not the end\r\n220 end\r\n",
        "220\r\n",
    };
    // Must be set before the first open, so that the server already hears of the client's waiting
    // during the first greeting.
    onIdle = [&] { server.ClientWaited(); };
    for (const auto& greeting : cases) {
        // The second Action member is set for all three greetings, so the other two are also put
        // together from pieces.
        server.SetGreeting({greeting, true});
        events.clear();
        std::int32_t sock = -1;
        ASSERT_EQ(SmtpOpen(net, &sock, "127.0.0.1", &status), 1) << greeting;
        // Events are cleared in each round, so the first reply is this session's greeting and not
        // the answer to EHLO.
        EXPECT_EQ(EventTexts(neReplyReceived).front(), greeting);
        SmtpQuit(net, sock, &status);
    }
}

// The refusal of EHLO must not show in the result: HELO gets the standard reply and the open
// returns 1. A name other than the default proves that the argument reaches both commands.
TEST_F(SmtpTest, EhloRefusedFallsBackToHeloWithTheSameName) {
    server.SetHandler([](const std::string& line) {
        if (line.rfind("EHLO", 0) == 0) return Action{"502 5.5.1 not here\r\n"};
        return FakeSmtpServer::StandardReply(line);
    });
    std::int32_t sock = -1;
    ASSERT_EQ(SmtpOpen(net, &sock, "127.0.0.1", &status, "relay.example.org"), 1);
    SmtpQuit(net, sock, &status);
    EXPECT_EQ(Sent(), "EHLO relay.example.org\r\nHELO relay.example.org\r\nQUIT\r\n");
}

// The name is copied into the EHLO line, so a CR LF inside it would start a second command, as in
// the "RSET" case.
TEST(GreetingName, WhatEhloMayCarry) {
    // A label may have 63 characters but not 64, may not begin or end with a hyphen and may not be
    // empty, which also rules out a trailing dot. An address in brackets needs both brackets, some
    // content and no space.
    struct Case { std::string name; bool valid; } cases[] = {
        {"mail.example.com", true},
        {"localhost", true},
        {"a-b.c1.example", true},
        {std::string(63, 'a') + ".example", true},
        {std::string(64, 'a') + ".example", false},
        {"-a.example", false},
        {"a-.example", false},
        {"a..example", false},
        {"a.example.", false},
        {"my pc.example", false},
        {"pc.example\r\nRSET", false},
        {"caf\xC3\xA9.example", false},
        {"[192.0.2.10]", true},
        {"[IPv6:2001:db8::1]", true},
        {"[]", false},
        {"[1.2.3.4", false},
        {"[1.2 3.4]", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsGreetingName(c.name), c.valid) << c.name;
    // Twenty-five rounds of ten characters give 250, and "example" makes 257. The labels are nine
    // characters or shorter, so the total length is the one reason left to refuse it.
    std::string longName;
    while (longName.size() < 250) longName += "abcdefghi.";
    EXPECT_FALSE(IsGreetingName(longName + "example"));  // over 253
}

TEST_F(SmtpTest, OpenFailures) {
    // The last Action member drops the connection once the reply text is sent. The sent column
    // also shows that a failed open says no QUIT: after a 554 greeting the server receives nothing
    // at all.
    struct Case { const char* what; Action greeting; Action helo; std::string sent; } cases[] = {
        {"wrong greeting", {"554 go away\r\n"}, {}, ""},
        {"dropped mid-reply", {"220-first line\r\n220-sec", false, false, true}, {}, ""},
        {"EHLO and HELO refused", {"220 ready\r\n"}, {"501 no\r\n"}, "EHLO client.example.test\r\nHELO client.example.test\r\n"},
        {"EHLO dropped", {"220 ready\r\n"}, {"", false, false, true}, "EHLO client.example.test\r\n"},
    };
    // One server takes all the cases, so the wait below needs the running number of closed
    // connections, not just the first.
    int connections = 0;
    for (const auto& c : cases) {
        server.SetGreeting(c.greeting);
        // The same reply goes to EHLO and HELO, which is how the third case refuses both.
        server.SetHandler([&](const std::string&) { return c.helo; });
        // Received keeps growing over the sessions. Its size before the open marks where the bytes
        // of this case begin.
        std::size_t before = server.Received().size();
        events.clear();
        // Starts at 0, a possible descriptor, so that finding -1 afterwards proves that SmtpOpen
        // wrote it.
        std::int32_t sock = 0;
        EXPECT_EQ(SmtpOpen(net, &sock, "127.0.0.1", &status), -3) << c.what;
        EXPECT_EQ(sock, -1) << c.what;
        ASSERT_TRUE(server.WaitUntilClosed(++connections)) << c.what;
        EXPECT_EQ(server.Received().substr(before), c.sent) << c.what;
        // The greeting is reported whether or not it was read whole.
        EXPECT_EQ(EventTexts(neReplyReceived).front(), c.greeting.reply) << c.what;
    }
}

TEST_F(SmtpTest, NoConnection) {
    std::int32_t sock = 0;
    zarvo::test::ClosedPort closed;
    SmtpPort = closed.Port();
    EXPECT_EQ(SmtpOpen(net, &sock, "127.0.0.1", &status), -2);
    EXPECT_EQ(sock, -1);
    // The socket exists before the connection is tried, so neSocketReady is reported and
    // neConnected is not.
    EXPECT_EQ(EventCodes(), (std::vector<std::uint32_t>{neResolving, neSocketReady}));

    events.clear();
    // A DNS label holds at most 63 characters, so one of 70 cannot resolve. The open ends before
    // there is a socket, yet returns the same -2.
    EXPECT_EQ(SmtpOpen(net, &sock, (std::string(70, 'b') + ".invalid").c_str(), &status), -2);
    EXPECT_EQ(EventCodes(), (std::vector<std::uint32_t>{neResolving}));
}

TEST_F(SmtpTest, PortIsLookedUpOncePerProcess) {
    // getservbyname returns static storage that a later call may overwrite, so the port is copied
    // out before SmtpOpen does its own look-up.
    const servent* service = getservbyname("smtp", "tcp");
    // s_port is in network byte order. Without a services entry, 25 is expected.
    const int expected = service ? ntohs(static_cast<std::uint16_t>(service->s_port)) : 25;
    SmtpPort = -1;
    std::int32_t sock = -1;
    SmtpOpen(net, &sock, "127.0.0.1", &status);  // whatever answers on the real port
    // The machine may or may not run a mail server, so the result of the open is not checked and a
    // session is ended just if there is one.
    if (sock >= 0) SmtpQuit(net, sock, nullptr);
    EXPECT_EQ(SmtpPort, expected);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].event, neResolving);  // the port look-up
    EXPECT_EQ(events[1].event, neResolving);  // the host
    EXPECT_EQ(events[0].text, "127.0.0.1");

    // With the port set again, one neResolving remains, the one for the host.
    SmtpPort = server.Port();
    events.clear();
    sock = Open();
    EXPECT_EQ(EventTexts(neResolving).size(), 1u);
    SmtpQuit(net, sock, nullptr);
}

TEST_F(SmtpTest, EnvelopeCommandsAndRecipientResults) {
    const std::map<std::string, std::string> replies = {
        {"ok@example.test", "250 ok\r\n"},         {"forward@example.test", "251 will forward\r\n"},
        {"busy@example.test", "450 busy\r\n"},     {"unknown@example.test", "550 no such user\r\n"},
        {"moved@example.test", "551 moved\r\n"},   {"bad@example.test", "553 bad name\r\n"},
        {"full@example.test", "452 too many\r\n"}, {"syntax@example.test", "501 syntax\r\n"},
        {"odd@example.test", "299 odd\r\n"},     {"closing@example.test", "421 closing\r\n"},
        {"policy@example.test", "554 5.7.1 rejected\r\n"},
    };
    server.SetHandler([&](const std::string& line) -> Action {
        if (line.rfind("RCPT TO:<", 0) == 0) {
            std::string address = line.substr(9, line.find('>') - 9);
            return {replies.at(address)};
        }
        return FakeSmtpServer::StandardReply(line);
    });
    std::int32_t sock = Open();
    EXPECT_EQ(SmtpReset(net, sock, &status), 1);
    EXPECT_EQ(SmtpMailFrom(net, sock, "sender@example.test", &status), 1);
    // The first digit alone does not decide. 299 is a failure although it begins with 2, and 421
    // is a failure rather than a deferral because the server is closing. The policy case comes
    // after the 421 and still gets its own result, so the client leaves the socket open.
    struct Case { const char* address; int result; } cases[] = {
        {"ok@example.test", kRcptAccepted},      {"forward@example.test", kRcptAccepted}, {"busy@example.test", kRcptDeferred},
        {"unknown@example.test", kRcptRefused},  {"moved@example.test", kRcptRefused},    {"bad@example.test", kRcptRefused},
        {"full@example.test", kRcptDeferred},    {"syntax@example.test", kRcptRefused},   {"odd@example.test", kRcptFailed},
        {"closing@example.test", kRcptFailed},   {"policy@example.test", kRcptRefused},
    };
    std::string expected = "EHLO client.example.test\r\nRSET\r\nMAIL FROM:<sender@example.test>\r\n";
    for (const auto& c : cases) {
        EXPECT_EQ(SmtpRcptTo(net, sock, c.address, &status), c.result) << c.address;
        // The caller gets the reply itself too.
        EXPECT_EQ(LastReply(net).text, replies.at(c.address));
        expected += std::string("RCPT TO:<") + c.address + ">\r\n";
    }
    SmtpQuit(net, sock, &status);
    EXPECT_EQ(Sent(), expected + "QUIT\r\n");
}

TEST_F(SmtpTest, RefusedEnvelopeCommands) {
    server.SetHandler([](const std::string& line) -> Action {
        // A 421 to RSET or MAIL FROM gives 0, and the session can still be ended with SmtpQuit.
        if (line.rfind("RSET", 0) == 0 || line.rfind("MAIL", 0) == 0) return {"421 closing\r\n"};
        return FakeSmtpServer::StandardReply(line);
    });
    std::int32_t sock = Open();
    EXPECT_EQ(SmtpReset(net, sock, &status), 0);
    EXPECT_EQ(SmtpMailFrom(net, sock, "sender@example.test", &status), 0);
    SmtpQuit(net, sock, &status);

    // A connection that drops during a command fails it.
    server.SetHandler([](const std::string& line) -> Action {
        // The two digits could be the start of a 250, but an unfinished reply must not count as
        // acceptance.
        if (line.rfind("RCPT", 0) == 0) return {"25", false, false, true};
        return FakeSmtpServer::StandardReply(line);
    });
    sock = Open();
    EXPECT_EQ(SmtpRcptTo(net, sock, "x@example.test", &status), 0);
    SmtpQuit(net, sock, &status);
}

// Only what the address check takes goes into the envelope: a '>' or a
// space would end the path and add parameters of its own.
TEST_F(SmtpTest, OnlyCheckedAddressesAreEverSent) {
    std::int32_t sock = Open();
    // Control characters, DEL, blanks, '>' and bytes from 0x80 up are refused wherever they stand
    // in the address.
    const char* bad[] = {"a@test\r\nRCPT TO:<victim@test>", "a@test\n", "a\r@test", "a\t@test", "a\x01@test",
                         "a\x7F@test", "c0@example.org> SIZE=1 NOTIFY=NEVER", "c0@example.org NOTIFY=NEVER",
                         "a@localhost",
                         // Without SMTPUTF8 no server can take these as given.
                         "caf\xC3\xA9@test", "\x80@test", "a@test\xFF"};
    for (const char* address : bad) {
        EXPECT_EQ(SmtpMailFrom(net, sock, address, &status), 0) << address;
        // SmtpRcptTo has a result of its own, -4, for an address that was not sent, while
        // SmtpMailFrom returns the same 0 as for a refusal by the server.
        EXPECT_EQ(SmtpRcptTo(net, sock, address, &status), -4) << address;
    }
    EXPECT_EQ(SmtpMailFrom(net, sock, nullptr, &status), 0);
    EXPECT_EQ(SmtpRcptTo(net, sock, "a~b!c@example.test", &status), 1);  // the last 7-bit bytes before DEL pass
    SmtpQuit(net, sock, &status);
    // The refused addresses leave no trace in the bytes: the check comes before anything is sent.
    EXPECT_EQ(Sent(), "EHLO client.example.test\r\nRCPT TO:<a~b!c@example.test>\r\nQUIT\r\n");
}

TEST_F(SmtpTest, SilentServerIsEndedByCancel) {
    server.SetHandler([](const std::string& line) -> Action {
        // The third Action member keeps the connection open without a reply, so that a wait for
        // one does not end by a disconnect.
        if (line.rfind("RSET", 0) == 0) return {"", false, true};
        return FakeSmtpServer::StandardReply(line);
    });
    std::int32_t sock = Open();
    // The cancel waits until RSET has arrived. An earlier one could stop the command before it was
    // sent, and the wait for the reply would go untested.
    CancelWhen([&] { return server.Received().find("RSET\r\n") != std::string::npos; });
    EXPECT_EQ(SmtpReset(net, sock, &status), 0);
    EXPECT_EQ(NetCancelled(), 1);  // the reset waited for its reply until the cancel
    NetAbortClose(net, sock);
}

TEST_F(SmtpTest, QuitAfterCancelStillGoesOut) {
    std::int32_t sock = Open();
    NetSetCancel(1);
    // Drops the events of the opening, so that the reply to QUIT is the one reply left to compare.
    events.clear();
    EXPECT_EQ(SmtpQuit(net, sock, &status), 1);
    EXPECT_EQ(NetCancelled(), 1);  // restored for the rest of the run
    EXPECT_EQ(EventTexts(neReplyReceived), std::vector<std::string>{"221 bye\r\n"});
    EXPECT_EQ(Sent(), "EHLO client.example.test\r\nQUIT\r\n");
}

// Sessions on other threads share the flag: while one still waits for the
// reply to its QUIT after a cancel, the flag stays set for all the others.
TEST_F(SmtpTest, QuitAfterCancelLeavesTheFlagSetForOtherSessions) {
    std::int32_t sock = Open();
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    // Holds back the reply to QUIT until the test releases it, which keeps the other thread inside
    // SmtpQuit. The limit of 20 seconds keeps a failing test from hanging.
    server.SetHandler([&](const std::string& line) {
        if (line == "QUIT\r\n") {
            std::unique_lock<std::mutex> held(lock);
            changed.wait_for(held, std::chrono::seconds(20), [&] { return release; });
        }
        return FakeSmtpServer::StandardReply(line);
    });
    NetSetCancel(1);
    std::thread quitting([sock] {
        // A session of its own on its own thread, without the window's idle procedure.
        TNetSession own(nullptr);
        SmtpQuit(own, sock, nullptr);
    });
    // QUIT has arrived and its reply is held back, so SmtpQuit is still waiting. A flag cleared
    // for the length of the QUIT would be seen as 0 here.
    ASSERT_TRUE(server.WaitForReceived("QUIT\r\n"));
    EXPECT_EQ(NetCancelled(), 1);
    {
        std::lock_guard<std::mutex> held(lock);
        // Set under the lock and tested by the predicate, so the release also counts if it comes
        // before the handler starts to wait.
        release = true;
        changed.notify_all();
    }
    quitting.join();
    EXPECT_EQ(NetCancelled(), 1);
    EXPECT_EQ(Sent(), "EHLO client.example.test\r\nQUIT\r\n");
}

TEST_F(SmtpTest, QuitInsideMessageTextEndsAfterItsLimit) {
    // Cancelled while the server reads message text: QUIT is text to it and
    // gets no reply, so the wait for one must end by itself.
    std::int32_t sock = Open();
    // 354 puts the server into message text, where a line reading QUIT is content and not a
    // command.
    ASSERT_EQ(SmtpCommand(net, sock, &status, "DATA\r\n"), 354);
    EXPECT_EQ(SmtpQuitAfterCancelMs(), kQuitAfterCancelMs);
    {
        // A bound of the test's own, so that the wait is short.
        const std::uint32_t boundMs = 200;
        // Holds for this block; the check after it proves that the default is back.
        zarvo::test::QuitBound bound(boundMs);
        EXPECT_EQ(SmtpQuitAfterCancelMs(), boundMs);
        NetSetCancel(1);
        auto start = std::chrono::steady_clock::now();
        {
            // Ends the test with a message should SmtpQuit ignore its bound and wait for ever.
            zarvo::test::Watchdog watchdog("QUIT inside message text", std::chrono::milliseconds(20000));
            EXPECT_EQ(SmtpQuit(net, sock, &status), 1);
        }
        // Nothing but the bound ends that wait: the server holds the connection open.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(boundMs));
    }
    EXPECT_EQ(SmtpQuitAfterCancelMs(), kQuitAfterCancelMs);  // back to the default
    EXPECT_EQ(NetCancelled(), 1);
    EXPECT_EQ(Sent(), "EHLO client.example.test\r\nDATA\r\nQUIT\r\n");
}
