// Interop with a real SMTP server (aiosmtpd on loopback): several messages
// through one session, read back with Python's email package.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "net/MailMessage.h"
#include "net/SmtpClient.h"
#include "support/InteropServer.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::InteropServer;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;

namespace {

// The envelope recipients and the To header are separate. The first message goes to three
// recipients while its To names the sender, so neither list may be derived from the other.
struct Message {
    std::vector<std::string> recipients;
    std::string to, subject;
    std::uint8_t kind;
    std::string body;
};

const char kSender[] = "press@interop.test";

// Reads lines of name, tab and value into pairs. A vector keeps repeated names in file order,
// which a map would lose: three rcpt_to lines give three pairs. Text after the last line feed is
// dropped, and a line without a tab becomes both name and value.
std::vector<std::pair<std::string, std::string>> ReadInfo(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> info;
    std::string text = ReadFileBytes(path);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        std::size_t tab = line.find('\t');
        info.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return info;
}

// Returns the first value of that name. "(missing)" tells an absent field from an empty one when a
// check fails.
std::string Field(const std::vector<std::pair<std::string, std::string>>& info, const std::string& name) {
    for (const auto& [k, v] : info)
        if (k == name) return v;
    return "(missing)";
}

std::vector<std::string> Fields(const std::vector<std::pair<std::string, std::string>>& info, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [k, v] : info)
        if (k == name) values.push_back(v);
    return values;
}

// One line of 5000 bytes without a break, far over the 998 SMTP allows, so the encoder has to
// split it. The six words take 34 bytes: 147 rounds make 4998, and the next "press " is cut to
// "pr", so no UTF-8 character is split.
std::string LongLine() {
    std::string line;
    const char* words[] = {"press ", "release ", "caf\xC3\xA9 ", "= ", "100% ", "..dots "};
    for (int i = 0; line.size() < 5000; ++i) line += words[i % 6];
    line.resize(5000);
    return line;
}

class SmtpInteropTest : public zarvo::test::NetTest {};

}  // namespace

TEST_F(SmtpInteropTest, MessagesReadBackByAMimeParser) {
    TempDir out;
    InteropServer server("tests/interop/smtp_sink.py", {out.Path()});
    ASSERT_NE(server.Port(), 0) << "aiosmtpd did not start";
    SmtpPort = server.Port();

    std::string longSubject;
    // Twelve times 22 bytes and a 4-byte character make 268 bytes, so the subject needs encoding
    // and folding over several lines. The literal is split before "e" because that letter would be
    // read as part of the hex escape.
    for (int i = 0; i < 12; ++i) longSubject += "Gr\xC3\xBC\xC3\x9F""e aus K\xC3\xB6ln \xE2\x80\x93 ";
    longSubject += "\xF0\x9F\x98\x80";
    // A line with a single dot would end the message if it were sent as it stands, and "=3D" must
    // come back as those three characters. The last body has a bare CR and blanks at line ends,
    // which are easily lost on the way.
    const std::vector<Message> messages = {
        {{"a1@interop.test", "a2@interop.test", "a3@interop.test"}, kSender, "Quarterly results", mkPlain,
         ".Leading dot\r\n..two dots\r\n.\r\nx = y == z =3D\r\n" + LongLine() + "\r\nend"},
        {{"one@interop.test"}, "one@interop.test", "Caf\xC3\xA9 au lait", mkHtml,
         "<p>Gr\xC3\xBC\xC3\x9F""e, caf\xC3\xA9, na\xC3\xAFve \xE2\x80\x9Cquoted\xE2\x80\x9D</p>\r\n"
         "<p>\xE2\x82\xAC 100 = \xF0\x9F\x98\x80</p>"},
        {{"b1@interop.test", "b2@interop.test"}, kSender, longSubject, mkPlain,
         "tab\there\r\nbare\rCR inside\r\ntrailing blanks \t \r\n\r\n.\r\nlast line "},
    };

    std::int32_t sock = -1;
    ASSERT_EQ(SmtpOpen(net, &sock, "127.0.0.1", &status), 1);
    for (const auto& m : messages) {
        // RSET clears the envelope, so a message cannot inherit recipients from the one before it
        // in the same session.
        ASSERT_EQ(SmtpReset(net, sock, &status), 1);
        ASSERT_EQ(SmtpMailFrom(net, sock, kSender, &status), 1);
        for (const auto& r : m.recipients) ASSERT_EQ(SmtpRcptTo(net, sock, r.c_str(), &status), 1);
        EXPECT_EQ(SmtpSendMessage(net, sock, kSender, m.to.c_str(), m.subject.c_str(), m.kind, m.body.c_str(), &status), 1)
            << "server said: " << EventTexts(neReplyReceived).back();
    }
    SmtpQuit(net, sock, &status);
    // Stopped before its files are read, so that they are complete.
    EXPECT_TRUE(server.Stop());

    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const Message& m = messages[i];
        // The server numbers its files from 0 in order of arrival, which is the order of sending.
        const std::string base = out.File(std::to_string(i));
        auto info = ReadInfo(base + ".info");
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(Field(info, "mail_from"), kSender);
        EXPECT_EQ(Fields(info, "rcpt_to"), m.recipients);
        EXPECT_EQ(Field(info, "From"), "<" + std::string(kSender) + ">");
        EXPECT_EQ(Field(info, "To"), "<" + m.to + ">");
        EXPECT_EQ(Field(info, "Subject"), m.subject);
        EXPECT_EQ(Field(info, "Content-Type"), m.kind == mkHtml ? "text/html" : "text/plain");
        // char may be signed, so the high bit is tested with a mask and not by comparison with
        // 0x7F.
        bool eightBit = std::any_of(m.body.begin(), m.body.end(), [](char c) { return (c & 0x80) != 0; });
        EXPECT_EQ(Field(info, "charset"), eightBit ? "utf-8" : "us-ascii");
        EXPECT_EQ(Field(info, "Content-Transfer-Encoding"), "quoted-printable");
        EXPECT_EQ(Field(info, "defects"), "0");
        // The end marker's line end closes the body's last line.
        EXPECT_EQ(ReadFileBytes(base + ".body"), m.body + "\r\n");
        // Measures the longest line as sent, without its CR LF, which is how the limit of 998 is
        // counted.
        std::string raw = ReadFileBytes(base + ".raw");
        std::size_t start = 0, longest = 0;
        for (std::size_t nl; (nl = raw.find("\r\n", start)) != std::string::npos; start = nl + 2)
            longest = std::max(longest, nl - start);
        EXPECT_LE(longest, 998u);
    }
}
