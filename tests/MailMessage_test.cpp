// Message assembly: the body encoding and transparency on the wire, the
// header (its fields, the 7-bit rule, line breaks, names, encoded words,
// folding, the charset of each part), the date and the message id, whole DATA
// exchanges of one part and of alternatives, and the report's date and time texts.
#include "net/MailMessage.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "net/SmtpClient.h"
#include "support/FakeSmtpServer.h"
#include "support/LoopbackServer.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::DecodeWireBody;
using zarvo::test::FakeSmtpServer;
using Action = FakeSmtpServer::Action;

namespace {

// Sends through MailSendHeader / MailSendBody to a server that only listens,
// and returns the bytes it received.
class MailWireTest : public zarvo::test::NetTest {
protected:
    using Sender = int (*)(TNetSession&, std::int32_t, const char*, std::size_t);

    std::string Wire(Sender send, const std::string& text, int* result = nullptr) {
        FakeSmtpServer sink;
        sink.SetGreeting({});
        sink.SetHandler([](const std::string&) { return Action{}; });
        std::int32_t sock = NetConnect(net, "127.0.0.1", sink.Port(), nullptr);
        EXPECT_GE(sock, 0);
        int r = send(net, sock, text.data(), text.size());
        if (result) *result = r;
        NetAbortClose(net, sock);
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
    std::int32_t sock = NetConnect(net, "127.0.0.1", port, nullptr);
    ASSERT_GE(sock, 0);
    TNetTimeLimits limits;
    limits.ms[nwDataBlock] = 100;
    NetSetTimeLimits(net, limits);
    std::uint32_t longest = 0, limit = 0;
    onIdle = [&] {
        longest = std::max(longest, NetWaitElapsed(net));
        limit = NetWaitLimit(net);
    };
    std::string text(16 << 20, 'x');
    EXPECT_EQ(MailSendBody(net, sock, text.data(), text.size()), 0);
    EXPECT_TRUE(NetTimedOut(net));
    EXPECT_GT(longest, 0u);
    EXPECT_EQ(limit, 100u);
    NetAbortClose(net, sock);
    ::close(listener);
}

TMailContent Content(std::string from, std::string to, std::string subject, std::uint8_t kind = mkPlain,
                     std::string body = {}) {
    TMailContent m;
    m.from = std::move(from);
    m.to = std::move(to);
    m.subject = std::move(subject);
    m.parts.push_back({kind, std::move(body)});
    return m;
}

std::string Header(const TMailContent& m) {
    return ComposeMailHeader(m, "Sat, 1 Jan 2000 09:05:03 +0000", "<id@test>", "=_b");
}

// The unfolded value of a field, "(missing)" without one.
std::string FieldOf(const std::string& header, const std::string& name) {
    std::size_t at = header.rfind(name + ": ", 0) == 0 ? 0 : header.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "(missing)";
    at += (at == 0 ? 0 : 2) + name.size() + 2;
    std::string value;
    for (std::size_t nl; (nl = header.find("\r\n", at)) != std::string::npos; at = nl + 2) {
        value += header.substr(at, nl - at);
        if (header[nl + 2] != ' ' && header[nl + 2] != '\t') break;
    }
    return value;
}

TEST(ComposeMailHeader, FieldsInOrder) {
    TMailContent m = Content("from@test", "to@test", "Hello");
    m.fromName = "Ann Smith";
    EXPECT_EQ(Header(m),
              "Date: Sat, 1 Jan 2000 09:05:03 +0000\r\nFrom: Ann Smith <from@test>\r\nTo: <to@test>\r\n"
              "Subject: Hello\r\nMessage-ID: <id@test>\r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
    // Reply-To and List-Unsubscribe only when asked for; several parts make an alternative.
    m.replyTo = "desk@test";
    m.unsubscribe = "stop+me@test";
    m.parts.push_back({mkHtml, "<p>x</p>"});
    std::string h = Header(m);
    EXPECT_EQ(FieldOf(h, "Reply-To"), "<desk@test>");
    EXPECT_EQ(FieldOf(h, "List-Unsubscribe"), "<mailto:stop+me@test?subject=unsubscribe>");
    EXPECT_EQ(FieldOf(h, "Content-Type"), "multipart/alternative; boundary=\"=_b\"");
    EXPECT_EQ(FieldOf(h, "Content-Transfer-Encoding"), "(missing)");
}

TEST(ComposeMailHeader, ContentTypeAndCharsetOfEachPart) {
    struct Case { std::uint8_t kind; const char* text; const char* line; } cases[] = {
        {mkPlain, "a", "Content-Type: text/plain; charset=us-ascii\r\n"},
        {mkRichText, "a", "Content-Type: text/richtext; charset=us-ascii\r\n"},
        {mkHtml, "a", "Content-Type: text/html; charset=us-ascii\r\n"},
        {3, "a", "Content-Type: text/plain; charset=us-ascii\r\n"},
        {255, "\xC3\xA9", "Content-Type: text/plain; charset=utf-8\r\n"},
        {mkHtml, "\xC3\xA9", "Content-Type: text/html; charset=utf-8\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(Header(Content("f@t", "t@t", "s", c.kind, c.text)).find(c.line), std::string::npos) << int(c.kind);
        EXPECT_EQ(ComposePartHeader({c.kind, c.text}),
                  std::string(c.line) + "Content-Transfer-Encoding: quoted-printable\r\n");
    }
}

TEST(ComposeMailHeader, LineBreaksInFieldsBecomeSpaces) {
    TMailContent m = Content("a@test\r\nBcc: x@test", "b@test\nX-A: 1", "Hi\r\nBcc: z@test");
    m.fromName = "Ann\r\nBcc: y@test";
    std::string h = Header(m);
    EXPECT_NE(h.find("From: \"Ann  Bcc: y@test\" <a@test  Bcc: x@test>\r\nTo: <b@test X-A: 1>\r\n"), std::string::npos);
    EXPECT_NE(h.find("Subject: Hi  Bcc: z@test\r\n"), std::string::npos);
    // Bytes that the 7-bit rule would turn into CR or LF are made spaces too.
    EXPECT_NE(Header(Content("a\x8D\x8A@test", "t@test", "s")).find("From: <a  @test>\r\n"), std::string::npos);
    // In an encoded subject such a byte is only part of a character.
    EXPECT_NE(Header(Content("f@t", "t@t", "\xC4\x8A\n")).find("Subject: =?utf-8?Q?=C4=8A_?=\r\n"), std::string::npos);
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
        std::string header = Header(Content(c.text, c.text, "s"));
        std::string wire = Wire(MailSendHeader, header);
        EXPECT_NE(wire.find("\r\nFrom: <" + c.sent + ">\r\nTo: <" + c.sent + ">\r\n"), std::string::npos) << wire;
    }
}

TEST(MailboxText, NameForms) {
    struct Case { std::string name, want; } cases[] = {
        {"", "<a@test>"},
        {"  ", "<a@test>"},
        {"Ann Smith", "Ann Smith <a@test>"},
        {"Ann B. Smith", "\"Ann B. Smith\" <a@test>"},
        {"Smith, \"Ann\" \\ Co", "\"Smith, \\\"Ann\\\" \\\\ Co\" <a@test>"},
        {"Ren\xC3\xA9 M\xC3\xBCller", "=?utf-8?Q?Ren=C3=A9_M=C3=BCller?= <a@test>"},
        {"=?utf-8?Q?x?=", "=?utf-8?Q?=3D=3Futf-8=3FQ=3Fx=3F=3D?= <a@test>"},
    };
    for (const auto& c : cases) EXPECT_EQ(MailboxText(c.name, "a@test", 6), c.want) << c.name;
}

TEST(ComposeMailHeader, SubjectForms) {
    struct Case { std::string subject, sent; } cases[] = {
        {"Plain ASCII: 100% = fine?", "Plain ASCII: 100% = fine?"},
        {"Caf\xC3\xA9", "=?utf-8?Q?Caf=C3=A9?="},
        {"a b?_=\xC3\xA9", "=?utf-8?Q?a_b=3F=5F=3D=C3=A9?="},
        {"Caf\xE9", "=?utf-8?Q?Caf=E9?="},  // not UTF-8: still encoded, never 7-bit garbage
        {"=?utf-8?Q?no?=", "=?utf-8?Q?=3D=3Futf-8=3FQ=3Fno=3F=3D?="},  // read back as typed, not decoded
        // Control characters are blanks, as in the names: none reaches the wire raw.
        {"Tab\there\x01\x1B[2J\x7F end", "Tab here  [2J  end"},
        {"Caf\xC3\xA9\x07\tok", "=?utf-8?Q?Caf=C3=A9__ok?="},
    };
    for (const auto& c : cases)
        EXPECT_NE(Header(Content("f@t", "t@t", c.subject)).find("\r\nSubject: " + c.sent + "\r\nMessage-ID"),
                  std::string::npos)
            << c.subject;
}

// Every line of a header, the folds included: within 78 where a blank allows
// (76 where it holds an encoded word), never over 998, 7-bit, and no line of
// blanks alone.
void ExpectHeaderLines(const std::string& h) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = h.find("\r\n", start)) != std::string::npos; start = nl + 2) {
        std::string line = h.substr(start, nl - start);
        if (line.empty()) break;
        EXPECT_LE(line.size(), kFoldHeaderLine) << line;
        if (line.find("=?") != std::string::npos)
            EXPECT_LE(line.size(), static_cast<std::size_t>(kMaxHeaderWordLine)) << line;
        EXPECT_NE(line.find_first_not_of(" \t"), std::string::npos);
        for (char c : line) EXPECT_EQ(c & 0x80, 0) << line;
    }
}

TEST(ComposeMailHeader, LongFieldsAreFoldedAtBlanks) {
    std::string ascii, utf8, name;
    for (int i = 0; i < 20; ++i) ascii += "quarterly results ";
    for (int i = 0; i < 20; ++i) utf8 += "caf\xC3\xA9 cr\xC3\xA8me ";
    for (int i = 0; i < 8; ++i) name += "Dr. Ann-Marie Smith ";
    for (const std::string& subject : {ascii, utf8}) {
        TMailContent m = Content("from@test", "to@test", subject);
        m.fromName = name;
        m.toName = utf8;
        std::string h = Header(m);
        SCOPED_TRACE(h);
        ExpectHeaderLines(h);
        // Unfolded, the fields are what they were.
        EXPECT_EQ(FieldOf(h, "From"), "\"" + name.substr(0, name.size() - 1) + "\" <from@test>");
        if (subject == ascii) EXPECT_EQ(FieldOf(h, "Subject"), ascii.substr(0, ascii.size() - 1) + " ");
    }
    // A value without blanks cannot be folded; it stays whole.
    std::string word(200, 'x');
    EXPECT_EQ(HeaderField("Subject", word), "Subject: " + word + "\r\n");
}

// A name in encoded words of every length, before addresses short and long:
// the address goes on a line of its own where the last word's line has no
// room for it, and Python's email reads name and address back as they were.
TEST(ComposeMailHeader, EncodedNamesLeaveRoomForTheAddress) {
    zarvo::test::TempDir tmp;
    std::vector<std::string> args = {"/usr/bin/python3", ZARVO_SOURCE_DIR "/tests/interop/mail_read.py"};
    std::vector<std::string> want;
    for (const std::string& address : {std::string("a@b.test"), std::string("desk.") + std::string(40, 'n') + "@press.test"})
        for (std::size_t length = 1; length <= 40; ++length) {
            std::string name = "M\xC3\xBCller";
            while (name.size() < length + 7) name += name.size() % 5 == 0 ? ' ' : 'x';
            if (name.back() == ' ') name.back() = 'y';
            TMailContent m = Content(address, address, "s", mkPlain, "text\r\n");
            m.fromName = name;
            m.toName = name;
            const std::string h = Header(m);
            SCOPED_TRACE(h);
            ExpectHeaderLines(h);
            args.push_back(tmp.File("m" + std::to_string(want.size())));
            zarvo::test::WriteFileBytes(args.back(), h + "text\r\n");
            want.push_back(name + " <" + address + ">");
        }
    const zarvo::test::ProgramRun read = zarvo::test::RunProgram(tmp, args);
    ASSERT_EQ(read.status, 0) << read.err;
    std::size_t k = 0;
    for (std::size_t start = 0, end; (end = read.out.find("\n\n", start)) != std::string::npos; start = end + 2, ++k) {
        const std::string block = read.out.substr(start, end - start + 1);
        ASSERT_LT(k, want.size());
        EXPECT_EQ(block.substr(0, block.find('\n')), "To\t" + want[k]);
        EXPECT_NE(block.find("\ndefects\t0\n"), std::string::npos) << block;
    }
    EXPECT_EQ(k, want.size());
}

TEST(MailDate, WeekdayAndTrueOffset) {
    const char* saved = std::getenv("TZ");
    std::string keep = saved ? saved : "";
    struct Case { const char* tz; std::time_t t; const char* want; } cases[] = {
        {"UTC0", 946717503, "Sat, 1 Jan 2000 09:05:03 +0000"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1797804212, "Sun, 20 Dec 2026 23:03:32 +0100"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1782000000, "Sun, 21 Jun 2026 02:00:00 +0200"},
        {"EST5", 946717503, "Sat, 1 Jan 2000 04:05:03 -0500"},
        {"IST-5:30", 946717503, "Sat, 1 Jan 2000 14:35:03 +0530"},
        {"NST3:30", 946717503, "Sat, 1 Jan 2000 05:35:03 -0330"},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(MailDate(c.t), c.want) << c.tz;
    }
    if (saved) setenv("TZ", keep.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(NewMessageId, UniqueAndOnTheSendersDomain) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = NewMessageId("ann@press.example.com");
        ASSERT_TRUE(seen.insert(id).second) << id;
        ASSERT_EQ(id.front(), '<');
        ASSERT_EQ(id.substr(id.size() - 19), "@press.example.com>") << id;
        ASSERT_EQ(id.find_first_of(" \t\r\n\"()<>[]\\,;:", 1), id.size() - 1) << id;
    }
    EXPECT_EQ(NewMessageId("no domain").substr(NewMessageId("x").size() - 11), "@localhost>");
    std::string b = NewBoundary();
    EXPECT_EQ(b.rfind("=_", 0), 0u);
    EXPECT_NE(b, NewBoundary());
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
        EXPECT_EQ(SmtpOpen(net, &sock, "127.0.0.1", &status), 1);
        EXPECT_EQ(SmtpMailFrom(net, sock, "from@example.test", &status), 1);
        EXPECT_EQ(SmtpRcptTo(net, sock, "to@example.test", &status), 1);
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
    std::time_t before = std::time(nullptr);
    EXPECT_EQ(SmtpSendMessage(net, sock, "from@example.test", "to@example.test", "Hello", mkHtml, ".dot first\nsecond line\r\n", &status), 1);
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(EventCodes(), (std::vector<std::uint32_t>{neCommandSent, neReplyReceived, neSessionReady,
                                                        neReplyReceived}));
    EXPECT_EQ(events[0].text, "DATA\r\n");
    EXPECT_FALSE(events[2].hasText);
    EXPECT_EQ(events[3].text, "250 ok\r\n");
    SmtpQuit(net, sock, &status);
    ASSERT_TRUE(server.WaitUntilClosed());

    ASSERT_EQ(server.Messages().size(), 1u);
    std::string message = server.Messages()[0];
    std::string sentDate = FieldOf(message, "Date");
    EXPECT_TRUE(sentDate == MailDate(before) || sentDate == MailDate(after)) << sentDate;
    std::string id = FieldOf(message, "Message-ID");
    EXPECT_EQ(message, ComposeMailHeader(Content("from@example.test", "to@example.test", "Hello", mkHtml, ".dot first\nsecond line\r\n"),
                                         sentDate, id, "") +
                           "..dot first\r\nsecond line\r\n");
    // The body's own line end is followed by the marker: the message ends with an empty line.
    EXPECT_NE(server.Received().find("second line\r\n\r\n.\r\nQUIT\r\n"), std::string::npos);
}

TEST_F(SendMessageTest, AlternativePartsBetweenBoundaries) {
    std::int32_t sock = OpenEnvelope();
    TMailContent m = Content("from@example.test", "to@example.test", "Hello", mkPlain, "Plain =\n.dot\n");
    m.parts.push_back({mkHtml, "<p>caf\xC3\xA9</p>"});
    EXPECT_EQ(SmtpSendMail(net, sock, m, &status), 1);
    SmtpQuit(net, sock, &status);
    ASSERT_TRUE(server.WaitUntilClosed());
    ASSERT_EQ(server.Messages().size(), 1u);
    std::string message = server.Messages()[0];
    std::string type = FieldOf(message, "Content-Type");
    ASSERT_EQ(type.rfind("multipart/alternative; boundary=\"=_", 0), 0u) << type;
    std::string boundary = type.substr(type.find('"') + 1);
    boundary.pop_back();
    std::string body = message.substr(message.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, "\r\n--" + boundary + "\r\n" + ComposePartHeader(m.parts[0]) + "\r\nPlain =3D\r\n..dot\r\n" +
                        "\r\n--" + boundary + "\r\n" + ComposePartHeader(m.parts[1]) + "\r\n<p>caf=C3=A9</p>" +
                        "\r\n--" + boundary + "--");
}

TEST_F(SendMessageTest, RefusedDataAndFinalReply) {
    int dataReplies = 0;
    server.SetHandler([&](const std::string& line) -> Action {
        if (line == "DATA\r\n" && dataReplies++ == 0) return {"554 no data today\r\n"};
        if (line == ".\r\n") return {"552 too big\r\n"};
        return FakeSmtpServer::StandardReply(line);
    });
    std::int32_t sock = OpenEnvelope();
    EXPECT_EQ(SmtpSendMessage(net, sock, "from@example.test", "to@example.test", "s", mkPlain, "body", &status), 0);
    EXPECT_EQ(EventCodes(), (std::vector<std::uint32_t>{neCommandSent, neReplyReceived}));
    EXPECT_EQ(SmtpReset(net, sock, &status), 1);  // nothing was sent after DATA: the session goes on
    EXPECT_EQ(SmtpSendMessage(net, sock, "from@example.test", "to@example.test", "s", mkPlain, "body", &status), 0);
    SmtpQuit(net, sock, &status);
    ASSERT_TRUE(server.WaitUntilClosed());
    EXPECT_EQ(server.Commands(), (std::vector<std::string>{"EHLO client.example.test\r\n", "MAIL FROM:<from@example.test>\r\n",
                                                            "RCPT TO:<to@example.test>\r\n", "DATA\r\n", "RSET\r\n",
                                                            "DATA\r\n", "QUIT\r\n"}));
    EXPECT_EQ(server.Messages().size(), 1u);
}

// In BDAT chunks a file goes with the size it had when counted. One that
// turns out longer (a file the system sizes as 0 and reads as text) ends the
// connection instead of sending a chunk of another size, and no last chunk
// follows: the server never has a message to deliver.
TEST(ChunkedMessage, AFileLongerThanItsChunkEndsTheConnection) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    TMailContent m = Content("from@example.test", "to@example.test", "Hello", mkPlain, "text");
    m.attachments.push_back({"/proc/self/status", "status.txt", "text/plain"});
    TNetSession net;
    TSmtpPipe pipe(net, fds[0], nullptr, true);
    EXPECT_EQ(SmtpStageMail(pipe, m, true, 0), 0);
    // What the client wrote before it shut the connection down: the text's
    // chunk, the file's announced empty, and nothing after it.
    std::string wrote;
    char chunk[4096];
    for (ssize_t n; (n = recv(fds[1], chunk, sizeof chunk, 0)) > 0;) wrote.append(chunk, static_cast<std::size_t>(n));
    close(fds[0]);
    close(fds[1]);
    ASSERT_EQ(wrote.rfind("BDAT ", 0), 0u) << wrote;
    EXPECT_EQ(wrote.substr(wrote.size() - 8), "BDAT 0\r\n") << wrote;
    EXPECT_EQ(wrote.find(" LAST\r\n"), std::string::npos);
}

TEST_F(SendMessageTest, CancelSkipsTheContent) {
    std::int32_t sock = OpenEnvelope();
    onEvent = [](const TNetStatus& s) {
        if (s.event == neSessionReady) NetSetCancel(1);
    };
    EXPECT_EQ(SmtpSendMessage(net, sock, "from@example.test", "to@example.test", "s", mkPlain, "body", &status), 0);
    NetAbortClose(net, sock);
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
