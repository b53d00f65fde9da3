// Message assembly: the body encoding and transparency on the wire, the
// header (its literal, the 7-bit rule, line breaks, encoded subjects, the
// charset), a whole DATA exchange, and the date and time texts.
#include "net/MailMessage.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "net/SmtpClient.h"
#include "support/FakeSmtpServer.h"
#include "support/LoopbackServer.h"
#include "support/NetTestSupport.h"

using namespace zarvo;
using zarvo::test::DecodeWireBody;
using zarvo::test::FakeSmtpServer;
using Action = FakeSmtpServer::Action;

namespace {

// Sends through MailSendHeader / MailSendBody to a server that only listens,
// and returns the bytes it received.
class MailWireTest : public zarvo::test::NetTest {
protected:
    using Sender = int (*)(std::int32_t, const char*, std::size_t);

    std::string Wire(Sender send, const std::string& text, int* result = nullptr) {
        FakeSmtpServer sink;
        sink.SetGreeting({});
        sink.SetHandler([](const std::string&) { return Action{}; });
        std::int32_t sock = NetConnect("127.0.0.1", sink.Port(), nullptr);
        EXPECT_GE(sock, 0);
        int r = send(sock, text.data(), text.size());
        if (result) *result = r;
        NetAbortClose(sock);
        EXPECT_TRUE(sink.WaitUntilClosed());
        return sink.Received();
    }
};

std::vector<std::string> WireLines(const std::string& wire) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t p; (p = wire.find("\r\n", start)) != std::string::npos; start = p + 2)
        lines.push_back(wire.substr(start, p - start));
    lines.push_back(wire.substr(start));
    return lines;
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// The properties every encoded body keeps: lines within 76 characters (the
// doubled '.' aside), no bare CR or LF, every '=' a triplet or a soft break.
void ExpectWellFormedWire(const std::string& wire) {
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] == '\r') {
            ASSERT_TRUE(i + 1 < wire.size() && wire[i + 1] == '\n') << "bare CR at " << i;
        }
        if (wire[i] == '\n') {
            ASSERT_TRUE(i > 0 && wire[i - 1] == '\r') << "bare LF at " << i;
        }
        if (wire[i] == '=') {
            bool soft = wire.compare(i + 1, 2, "\r\n") == 0;
            bool triplet = i + 2 < wire.size() && IsHex(wire[i + 1]) && IsHex(wire[i + 2]);
            ASSERT_TRUE(soft || triplet) << "split '=' at " << i;
        }
    }
    for (const auto& line : WireLines(wire)) {
        std::size_t length = line.size() - (line.rfind("..", 0) == 0 ? 1 : 0);
        EXPECT_LE(length, static_cast<std::size_t>(kMaxEncodedLine)) << line;
    }
}

// What the reader gets back: the body with every bare LF made CR LF.
std::string WithCrLf(const std::string& body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) out += '\r';
        out += body[i];
    }
    return out;
}

const std::string kX75(75, 'x');

}  // namespace

TEST_F(MailWireTest, BodyEncoding) {
    struct Case { std::string body, wire; } cases[] = {
        {"", ""},
        {"a\nb", "a\r\nb"},
        {"a\r\nb", "a\r\nb"},
        {"\nx", "\r\nx"},
        {"\n\n", "\r\n\r\n"},
        {"x=y", "x=3Dy"},
        {"caf\xC3\xA9", "caf=C3=A9"},
        {"\xE9", "=E9"},
        {"a\tb \x01\x7F", "a\tb \x01\x7F"},  // other 7-bit bytes pass unchanged
        // White space that would end a line is encoded, or a reader would delete it.
        {"a \nb\t\r\nc  ", "a=20\r\nb=09\r\nc =20"},
        // Transparency: a leading '.' doubled at the body start and after every line end.
        {".\n", "..\r\n"},
        {".a\n.b\r\n.c", "..a\r\n..b\r\n..c"},
        {"a.b\n", "a.b\r\n"},
        // Bare CRs never reach the wire.
        {"a\rb", "a=0Db"},
        {"a\r", "a=0D"},
        {"\r\r\n", "=0D\r\n"},
        // Soft breaks: no line past 76 characters, no triplet split, dots doubled after them.
        {kX75, kX75},
        {kX75 + "\r\n", kX75 + "\r\n"},
        {kX75 + "y", kX75 + "=\r\ny"},
        {std::string(72, 'x') + "\xC3\xA9", std::string(72, 'x') + "=C3=\r\n=A9"},
        {std::string(73, 'x') + "=", std::string(73, 'x') + "=\r\n=3D"},
        {kX75 + ".z", kX75 + "=\r\n..z"},
        {kX75 + "\r", kX75 + "=\r\n=0D"},
    };
    for (const auto& c : cases) {
        int result = 0;
        EXPECT_EQ(Wire(MailSendBody, c.body, &result), c.wire) << c.body;
        EXPECT_EQ(result, 1);
    }
}

TEST_F(MailWireTest, EncodedBodiesDecodeToTheirText) {
    std::mt19937 random(7);
    const char palette[] = {'a', 'b', ' ', '.', '=', '\r', '\n', '\t', '\xC3', '\xA9', '\xF0', '?'};
    std::vector<std::string> bodies = {std::string(5000, 'L'), std::string(300, '.'), std::string(200, '=')};
    for (int n : {1, 2, 75, 76, 77, 151, 1000, 9000}) {
        std::string body;
        for (int i = 0; i < n; ++i) body += palette[random() % sizeof palette];
        bodies.push_back(body);
    }
    for (const auto& body : bodies) {
        std::string wire = Wire(MailSendBody, body);
        ExpectWellFormedWire(wire);
        EXPECT_EQ(DecodeWireBody(wire), WithCrLf(body)) << body.size();
    }
}

TEST_F(MailWireTest, HeaderIsSevenBitWithDotsDoubled) {
    EXPECT_EQ(Wire(MailSendHeader, ".X: Caf\xE9\r\n.dot\nY: 1\r\n\r\n"), "..X: Cafi\r\n..dot\nY: 1\r\n\r\n");
}

TEST_F(MailWireTest, BodyGoesOutInFewWrites) {
    // Each write waits once for the socket; the old 512-byte pieces needed 20 here.
    std::string body;
    for (int i = 0; i < 10000; ++i) body += static_cast<char>('a' + i % 26);
    idleCalls = 0;
    std::string wire = Wire(MailSendBody, body);
    EXPECT_EQ(DecodeWireBody(wire), body);
    EXPECT_LE(idleCalls, 6);
}

// A server that takes no more text: each block of it has a time limit, and the
// wait says how long it has lasted meanwhile.
TEST_F(MailWireTest, ABlockOfTextThatCannotGoOutEndsAtItsTimeLimit) {
    std::uint16_t port = 0;
    int listener = zarvo::test::ListenOnLoopback(&port);
    ASSERT_GE(listener, 0);
    // Never accepted, never read: the connection's buffers fill and stay full.
    std::int32_t sock = NetConnect("127.0.0.1", port, nullptr);
    ASSERT_GE(sock, 0);
    TNetTimeLimits limits;
    limits.ms[nwDataBlock] = 100;
    NetSetTimeLimits(limits);
    std::uint32_t longest = 0, limit = 0;
    onIdle = [&] {
        longest = std::max(longest, NetWaitElapsed());
        limit = NetWaitLimit();
    };
    std::string text(16 << 20, 'x');
    EXPECT_EQ(MailSendBody(sock, text.data(), text.size()), 0);
    EXPECT_TRUE(NetTimedOut());
    EXPECT_GT(longest, 0u);
    EXPECT_EQ(limit, 100u);
    NetAbortClose(sock);
    ::close(listener);
}

TEST(ComposeMailHeader, DesignedLiteral) {
    EXPECT_EQ(ComposeMailHeader("from@test", "to@test", "1 Jan 2000 09:05:03", "Hello", mkPlain, false),
              "From: from@test\r\nTo: to@test\r\nDate: 1 Jan 2000 09:05:03\r\nSubject: Hello\r\n"
              "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n\r\n");
}

TEST(ComposeMailHeader, ContentTypeAndCharset) {
    struct Case { std::uint8_t kind; bool eightBit; const char* line; } cases[] = {
        {mkPlain, false, "Content-Type: text/plain; charset=us-ascii\r\n"},
        {mkRichText, false, "Content-Type: text/richtext; charset=us-ascii\r\n"},
        {mkHtml, false, "Content-Type: text/html; charset=us-ascii\r\n"},
        {3, false, "Content-Type: text/plain; charset=us-ascii\r\n"},
        {255, true, "Content-Type: text/plain; charset=utf-8\r\n"},
        {mkHtml, true, "Content-Type: text/html; charset=utf-8\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_NE(ComposeMailHeader("f@t", "t@t", "d", "s", c.kind, c.eightBit).find(c.line), std::string::npos)
            << int(c.kind);
}

TEST(ComposeMailHeader, LineBreaksInFieldsBecomeSpaces) {
    std::string h = ComposeMailHeader("a@test\r\nBcc: x@test", "b@test\nX-A: 1", "d", "Hi\r\nBcc: z@test", mkPlain,
                                      false);
    EXPECT_NE(h.find("From: a@test  Bcc: x@test\r\nTo: b@test X-A: 1\r\n"), std::string::npos);
    EXPECT_NE(h.find("Subject: Hi  Bcc: z@test\r\n"), std::string::npos);
    // Bytes that the 7-bit rule would turn into CR or LF are made spaces too.
    h = ComposeMailHeader("a\x8D\x8A@test", "t@test", "d", "s", mkPlain, false);
    EXPECT_NE(h.find("From: a  @test\r\n"), std::string::npos);
    // In an encoded subject such a byte is only part of a character.
    h = ComposeMailHeader("f@t", "t@t", "d", "\xC4\x8A\n", mkPlain, false);
    EXPECT_NE(h.find("Subject: =?utf-8?Q?=C4=8A_?=\r\n"), std::string::npos);
}

TEST_F(MailWireTest, AddressBytesThatWouldBeControlCharactersBecomeSpaces) {
    struct Case { std::string text, sent; } cases[] = {
        // 8-bit bytes whose low seven bits are NUL, TAB, ESC, US or DEL.
        {"a\x80\x89\x9B\x9F\xFF@test", "a     @test"},
        {"b\x7F\x1B\t@test", "b   @test"},
        // The others keep their 7-bit form, as the whole header does.
        {"caf\xC3\xA9\xA0@test", "cafC) @test"},
    };
    for (const auto& c : cases) {
        std::string header = ComposeMailHeader(c.text.c_str(), c.text.c_str(), "d", "s", mkPlain, false);
        std::string wire = Wire(MailSendHeader, header);
        EXPECT_EQ(wire.rfind("From: " + c.sent + "\r\nTo: " + c.sent + "\r\nDate: ", 0), 0u) << wire;
    }
}

TEST(ComposeMailHeader, SubjectForms) {
    struct Case { std::string subject, sent; } cases[] = {
        {"Plain ASCII: 100% = fine?", "Plain ASCII: 100% = fine?"},  // as designed, unencoded
        {"Caf\xC3\xA9", "=?utf-8?Q?Caf=C3=A9?="},
        {"a b?_=\xC3\xA9", "=?utf-8?Q?a_b=3F=5F=3D=C3=A9?="},
        {"Caf\xE9", "=?utf-8?Q?Caf=E9?="},  // not UTF-8: still encoded, never 7-bit garbage
    };
    for (const auto& c : cases)
        EXPECT_NE(ComposeMailHeader("f@t", "t@t", "d", c.subject.c_str(), mkPlain, false)
                      .find("\r\nSubject: " + c.sent + "\r\nMIME-Version"),
                  std::string::npos)
            << c.subject;
}

TEST(ComposeMailHeader, EncodedSubjectLinesStayWithin76) {
    std::string subject;
    for (int i = 0; i < 20; ++i) subject += "caf\xC3\xA9 cr\xC3\xA8me ";
    std::string h = ComposeMailHeader("f@t", "t@t", "d", subject.c_str(), mkPlain, false);
    std::size_t start = h.find("Subject: "), end = h.find("\r\nMIME-Version");
    ASSERT_NE(start, std::string::npos);
    std::size_t lines = 0;
    for (std::size_t p = start; p < end; ++lines) {
        std::size_t nl = std::min(h.find("\r\n", p), end);
        EXPECT_LE(nl - p, 76u) << h.substr(p, nl - p);
        p = nl + 2;
    }
    EXPECT_GT(lines, 3u);
}

TEST(EncodeHeaderWords, LongTextIsFoldedIntoWholeCharacterWords) {
    std::string subject;
    for (int i = 0; i < 30; ++i) subject += "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80 ";
    std::string encoded = EncodeHeaderWords(subject);
    std::string decoded;
    std::size_t words = 0;
    for (std::size_t start = 0;;) {
        std::size_t fold = encoded.find("\r\n ", start);
        std::string word = encoded.substr(start, fold == std::string::npos ? std::string::npos : fold - start);
        ++words;
        EXPECT_LE(word.size(), static_cast<std::size_t>(kMaxEncodedWord));
        ASSERT_EQ(word.rfind("=?utf-8?Q?", 0), 0u) << word;
        ASSERT_EQ(word.substr(word.size() - 2), "?=") << word;
        std::string text = DecodeWireBody(word.substr(10, word.size() - 12));
        for (char& c : text)
            if (c == '_') c = ' ';
        // Each word holds whole characters: it ends on a character boundary.
        std::size_t k = text.size();
        while (k > 0 && (static_cast<unsigned char>(text[k - 1]) & 0xC0) == 0x80) --k;
        ASSERT_GT(k, 0u);
        unsigned char lead = static_cast<unsigned char>(text[k - 1]);
        std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        EXPECT_EQ(text.size() - (k - 1), need) << word;
        decoded += text;
        if (fold == std::string::npos) break;
        start = fold + 3;
    }
    EXPECT_GT(words, 5u);
    EXPECT_EQ(decoded, subject);
}

class SendMessageTest : public zarvo::test::NetTest {
protected:
    std::int32_t OpenEnvelope() {
        SmtpPort = server.Port();
        std::int32_t sock = -1;
        EXPECT_EQ(SmtpOpen(&sock, "127.0.0.1", &status), 1);
        EXPECT_EQ(SmtpMailFrom(sock, "from@test", &status), 1);
        EXPECT_EQ(SmtpRcptTo(sock, "to@test", &status), 1);
        events.clear();
        return sock;
    }
    void TearDown() override {
        SmtpPort = -1;
        NetTest::TearDown();
    }
    FakeSmtpServer server;
};

TEST_F(SendMessageTest, WholeMessageOnTheWire) {
    std::int32_t sock = OpenEnvelope();
    TDateStamp before, after;
    GetDateStamp(&before);
    EXPECT_EQ(SmtpSendMessage(sock, "from@test", "to@test", "Hello", mkHtml, ".dot first\nsecond line\r\n", &status), 1);
    GetDateStamp(&after);
    EXPECT_EQ(EventCodes(), (std::vector<std::uint32_t>{neCommandSent, neReplyReceived, neSessionReady,
                                                        neReplyReceived}));
    EXPECT_EQ(events[0].text, "DATA\r\n");
    EXPECT_FALSE(events[2].hasText);
    EXPECT_EQ(events[3].text, "250 ok\r\n");
    SmtpQuit(sock, &status);
    ASSERT_TRUE(server.WaitUntilClosed());

    ASSERT_EQ(server.Messages().size(), 1u);
    std::string message = server.Messages()[0];
    char date[kDateTextSize], dateAfter[kDateTextSize];
    FormatDateStamp(date, sizeof date, &before);
    FormatDateStamp(dateAfter, sizeof dateAfter, &after);
    std::size_t dateAt = message.find("Date: ") + 6, dateEnd = message.find("\r\n", dateAt);
    std::string sentDate = message.substr(dateAt, dateEnd - dateAt);
    EXPECT_TRUE(sentDate == date || sentDate == dateAfter) << sentDate;
    EXPECT_EQ(message, ComposeMailHeader("from@test", "to@test", sentDate.c_str(), "Hello", mkHtml, false) +
                           "..dot first\r\nsecond line\r\n");
    // The body's own line end is followed by the marker: the message ends with an empty line.
    EXPECT_NE(server.Received().find("second line\r\n\r\n.\r\nQUIT\r\n"), std::string::npos);
}

TEST_F(SendMessageTest, RefusedDataAndFinalReply) {
    int dataReplies = 0;
    server.SetHandler([&](const std::string& line) -> Action {
        if (line == "DATA\r\n" && dataReplies++ == 0) return {"554 no data today\r\n"};
        if (line == ".\r\n") return {"552 too big\r\n"};
        return FakeSmtpServer::StandardReply(line);
    });
    std::int32_t sock = OpenEnvelope();
    EXPECT_EQ(SmtpSendMessage(sock, "from@test", "to@test", "s", mkPlain, "body", &status), 0);
    EXPECT_EQ(EventCodes(), (std::vector<std::uint32_t>{neCommandSent, neReplyReceived}));
    EXPECT_EQ(SmtpReset(sock, &status), 1);  // nothing was sent after DATA: the session goes on
    EXPECT_EQ(SmtpSendMessage(sock, "from@test", "to@test", "s", mkPlain, "body", &status), 0);
    SmtpQuit(sock, &status);
    ASSERT_TRUE(server.WaitUntilClosed());
    EXPECT_EQ(server.Commands(), (std::vector<std::string>{"HELO default\r\n", "MAIL FROM:<from@test>\r\n",
                                                            "RCPT TO:<to@test>\r\n", "DATA\r\n", "RSET\r\n",
                                                            "DATA\r\n", "QUIT\r\n"}));
    EXPECT_EQ(server.Messages().size(), 1u);
}

TEST_F(SendMessageTest, CancelSkipsTheContent) {
    std::int32_t sock = OpenEnvelope();
    onEvent = [](const TNetStatus& s) {
        if (s.event == neSessionReady) NetSetCancel(1);
    };
    EXPECT_EQ(SmtpSendMessage(sock, "from@test", "to@test", "s", mkPlain, "body", &status), 0);
    NetAbortClose(sock);
    ASSERT_TRUE(server.WaitUntilClosed());
    std::string received = server.Received();
    EXPECT_EQ(received.substr(received.size() - 6), "DATA\r\n");
}

TEST(DateStamp, Texts) {
    struct Case { TDateStamp stamp; const char* text; } cases[] = {
        {{1, 1, 2000, 9, 5, 3}, "1 Jan 2000 09:05:03"},
        {{5, 3, 1999, 14, 3, 7}, "5 Mar 1999 14:03:07"},
        {{31, 12, 2024, 23, 59, 59}, "31 Dec 2024 23:59:59"},
        {{1, 13, 2000, 0, 0, 0}, "1  2000 00:00:00"},  // no month 13: nothing read outside the table
    };
    for (const auto& c : cases) {
        char text[kDateTextSize];
        FormatDateStamp(text, sizeof text, &c.stamp);
        EXPECT_STREQ(text, c.text);
        TDateStamp copy;
        CopyDateStamp(&copy, &c.stamp);
        FormatDateStamp(text, sizeof text, &copy);
        EXPECT_STREQ(text, c.text);
    }
    char small[6];
    FormatDateStamp(small, sizeof small, &cases[0].stamp);
    EXPECT_STREQ(small, "1 Jan");
}

TEST(DateStamp, IsTheLocalTime) {
    std::time_t t0 = std::time(nullptr);
    TDateStamp s;
    GetDateStamp(&s);
    std::time_t t1 = std::time(nullptr);
    std::tm tm{};
    tm.tm_mday = s.day;
    tm.tm_mon = s.month - 1;
    tm.tm_year = s.year - 1900;
    tm.tm_hour = s.hour;
    tm.tm_min = s.minute;
    tm.tm_sec = s.second;
    tm.tm_isdst = -1;
    std::time_t back = std::mktime(&tm);
    EXPECT_GE(back, t0);
    EXPECT_LE(back, t1);
}

TEST(FormatElapsed, Bounds) {
    struct Case { std::int32_t ms; const char* text; } cases[] = {
        {0, "00:00:00"},          {999, "00:00:00"},          {61000, "00:01:01"},
        {3600000 - 1, "00:59:59"}, {100 * 3600000 - 1, "99:59:59"}, {100 * 3600000, "99:99:99"},
        {2147483647, "99:99:99"},
    };
    for (const auto& c : cases) {
        char text[16];
        FormatElapsed(text, sizeof text, c.ms);
        EXPECT_STREQ(text, c.text) << c.ms;
    }
}
