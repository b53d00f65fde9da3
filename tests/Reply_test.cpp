// The reply protocol that SMTP and FTP share, against a scripted server: the
// forms of a complete reply, the code, the command log and the reported read.
#include "net/Reply.h"

#include <string>
#include <vector>

#include "support/FakeSmtpServer.h"
#include "support/NetTestSupport.h"

using namespace zarvo;
using zarvo::test::FakeSmtpServer;
using Action = FakeSmtpServer::Action;

namespace {

class ReplyTest : public zarvo::test::NetTest {
protected:
    // A connection whose 220 greeting has been read.
    std::int32_t Connect() {
        std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
        char greeting[256];
        EXPECT_EQ(ReadReply(net, sock, greeting, sizeof greeting), 220);
        return sock;
    }
    // Every byte the server received, once the connection has closed.
    std::string Sent(std::int32_t sock) {
        NetAbortClose(net, sock);
        EXPECT_TRUE(server.WaitUntilClosed());
        return server.Received();
    }

    FakeSmtpServer server;
};

}  // namespace

TEST(ReplyComplete, Forms) {
    struct Case { std::string text; std::int32_t end; } cases[] = {
        {"", 0},
        {"250", 0},
        {"250 ", 0},
        {"250 ok", 0},
        {"250 ok\r", 0},
        {"250 ok\r\n", 8},
        {"250 ok\n", 7},                      // a bare LF ends a line too
        {"250 ok\r\n250 next\r\n", 8},        // only the first reply
        {"250\r\n", 5},                       // the code alone
        {"250\n", 4},
        {"250-first\r\n", 0},
        {"250-first\r\n250 last\r\n", 21},
        {"250-first\r\n250-more\r\n250 last\r\nrest", 31},
        {"250-first\r\n251 other digits\r\n", 0},  // other digits do not end it
        {"250-first\r\n251 x\r\n250 last\r\n", 28},
        {"250-first\r\n250", 0},
        {"250-first\r\n250 last", 0},
        {"250-first\r\n250\r\n", 16},
        {"250xbad\r\n", -1},
        {"25\r\n\r\n", -1},                  // the code alone needs three digits
        {"2x5\r\n", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplyComplete(c.text.data(), static_cast<std::int32_t>(c.text.size()), nullptr), c.end) << c.text;
}

// Replies back to back, fed in every split of their bytes: the same replies
// come out in order, each whole, and what cannot be a reply stops the reader.
TEST(ReplyReader, RepliesBackToBackInAnyPieces) {
    struct Case { std::string bytes; std::vector<std::string> replies; int after; } cases[] = {
        {"250 ok\r\n250 2.1.5 ok\r\n354 go\r\n", {"250 ok\r\n", "250 2.1.5 ok\r\n", "354 go\r\n"}, 0},
        {"250-a\r\n250 b\r\n550 no\n452 4.5.3 full\r\n25", {"250-a\r\n250 b\r\n", "550 no\n", "452 4.5.3 full\r\n"}, 0},
        {"250 ok\r\n250xbad\r\n250 ok\r\n", {"250 ok\r\n"}, -1},  // a malformed reply ends the reading
        {"250 ok\r\n250-" + std::string(70, 'x') + "\r\n", {"250 ok\r\n"}, -1},  // longer than the reader takes
        // Complete, but longer than the reader takes: refused even when it all came in one read.
        {"250 ok\r\n250 " + std::string(70, 'x') + "\r\n", {"250 ok\r\n"}, -1},
        {"250-" + std::string(30, 'x') + "\r\n250 " + std::string(30, 'y') + "\r\n", {}, -1},
    };
    for (const auto& c : cases) {
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            SCOPED_TRACE(c.bytes.substr(0, 20) + " cut at " + std::to_string(cut));
            TReplyReader reader(64);
            std::vector<std::string> got;
            std::string reply;
            int r = 0;
            auto drain = [&] {
                while ((r = reader.Next(&reply)) == 1) got.push_back(reply);
            };
            reader.Feed(c.bytes.data(), cut);
            drain();
            if (r == 0) {
                reader.Feed(c.bytes.data() + cut, c.bytes.size() - cut);
                drain();
            }
            EXPECT_EQ(got, c.replies);
            EXPECT_EQ(r, c.after);
        }
    }
}

// Over a socket: a server's replies, sent in one write, read one at a time,
// each code and text in LastReply; the connection's end reads as none.
TEST_F(ReplyTest, ReaderTakesRepliesFromOneRead) {
    server.SetHandler([](const std::string&) { return Action{"250 one\r\n550-two\r\n550 two\r\n451 three\r\n", false, false, true}; });
    std::int32_t sock = Connect();
    ASSERT_GT(NetSendAll(net, sock, "NOOP\r\n", 6, 0), 0);
    TReplyReader reader(512);
    struct Want { int code; const char* text; } wants[] = {
        {250, "250 one\r\n"}, {550, "550-two\r\n550 two\r\n"}, {451, "451 three\r\n"}, {-1, ""}};
    for (const Want& w : wants) {
        EXPECT_EQ(reader.Read(net, sock), w.code);
        EXPECT_EQ(LastReply(net).code, w.code);
        EXPECT_EQ(LastReply(net).text, w.text);
    }
    NetAbortClose(net, sock);
}

TEST(ReplyCode, FirstThreeCharacters) {
    struct Case { const char* text; int code; } cases[] = {
        {"250 ok", 250}, {"354-go", 354}, {"2501 ok", 250}, {" 25 x", 25}, {"+12 x", 12},
        {"-12 x", -12}, {"abc", 0}, {"", 0}, {"5", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplyCode(c.text), c.code) << c.text;
}

TEST_F(ReplyTest, CommandLogging) {
    server.SetHandler([](const std::string&) -> Action { return {"230 fine\r\n"}; });
    std::int32_t sock = Connect();
    char reply[64];
    const std::string longCommand = "NOOP " + std::string(200, 'x') + "\r\n";
    struct Case { std::string command, logged; } cases[] = {
        {"PASS secret\r\n", "PASS xxxx"},
        {"XPASSWORD hidden\r\n", "PASS xxxx"},
        {"pass lower\r\n", "pass lower\r\n"},  // the test is case-sensitive
        {"AUTH PLAIN AGFubgBzZWNyZXQ=\r\n", "AUTH xxxx"},
        {"AUTHOR someone\r\n", "AUTHOR someone\r\n"},  // only the AUTH command itself is hidden
        {"AUTH\r\n", "AUTH\r\n"},
        {longCommand, longCommand.substr(0, 90)},
    };
    std::string expected;
    for (const auto& c : cases) {
        events.clear();
        EXPECT_EQ(SendCommand(net, sock, c.command.c_str(), reply, sizeof reply, &status), 230);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].event, neCommandSent);
        EXPECT_EQ(events[0].text, c.logged);
        EXPECT_EQ(events[1].event, neReplyReceived);
        EXPECT_STREQ(reply, "230 fine\r\n");
        expected += c.command;  // sent unchanged
    }
    EXPECT_EQ(Sent(sock), expected);
}

TEST_F(ReplyTest, ReadReplyNotify) {
    server.SetGreeting({"220 one\r\n221 two\r\n"});
    std::int32_t sock = NetConnect(net, "127.0.0.1", server.Port(), nullptr);
    EXPECT_EQ(ReadReplyNotify(net, sock, &status), 220);
    EXPECT_EQ(ReadReplyNotify(net, sock, nullptr), 221);
    EXPECT_EQ(EventTexts(neReplyReceived), std::vector<std::string>{"220 one\r\n"});
    // Nothing more comes: the read waits until the cancel.
    CancelWhen([&] { return NetPollRead(sock) == 0; });
    EXPECT_EQ(ReadReplyNotify(net, sock, &status), -1);
    EXPECT_EQ(NetCancelled(), 1);
    EXPECT_EQ(events.size(), 1u);  // a failed read is not reported
    NetAbortClose(net, sock);
}
