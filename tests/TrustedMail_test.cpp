// Mail as receiving systems judge it, through real components: releases sent
// to aiosmtpd and read back with Python's email package (policy=default), the
// greeting name as the server heard it in plain, STARTTLS and TLS sessions,
// SpamAssassin's local rules on a plain and an HTML release, and the HTML of
// the mail and of the exported page read by Python's html.parser.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mailing/ReleaseMail.h"
#include "net/MailMessage.h"
#include "net/SmtpClient.h"
#include "net/SmtpSecure.h"
#include "render/Html.h"
#include "render/PlainText.h"
#include "render/Preview.h"
#include "support/NetTestSupport.h"
#include "support/SecureSmtpServer.h"
#include "support/ScriptReport.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::InfoField;
using zarvo::test::LfLines;
using zarvo::test::ReadFileBytes;
using zarvo::test::SecureServerOptions;
using zarvo::test::SecureSmtpServer;
using zarvo::test::TempDir;
using Info = zarvo::test::TReport;

namespace {

// The local zone as a Date header gives it, "+0100".
std::string LocalZone() {
    // Takes the zone in force at the moment of the call, daylight saving included. It therefore
    // matches the Date of a mail built moments before and not one dated in another season.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // %z gives a sign and four digits, so five characters and the terminating zero fit.
    char text[8];
    std::strftime(text, sizeof text, "%z", &local);
    return text;
}

// name<TAB>value lines of html_check.py, escapes undone.
Info HtmlCheck(const std::string& path) {
    // Only the script's output is used and its exit status is not looked at. A caller therefore
    // has to assert that the report is not empty before it trusts a missing "error" line.
    TempDir tmp;
    return zarvo::test::ParseReport(
        zarvo::test::RunProgram(tmp, {"/usr/bin/python3", ZARVO_SOURCE_DIR "/tests/interop/html_check.py", path}).out);
}

// For names that a report can repeat, such as href with one line per link. The values keep their
// list form, so a test can compare the whole list, an empty one included.
std::vector<std::string> All(const Info& info, const std::string& name) { return zarvo::test::ReportValues(info, name); }

void Set(char* slot, const std::string& text) {
    std::strcpy(slot, text.c_str());
}

// Gives each test a complete release and default settings, from which it changes just the fields
// it is about. GoogleTest builds a new fixture object for each test, so those changes do not carry
// over to the next one.
class TrustedMailTest : public zarvo::test::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        SetDefaultSettings(&settings);
        Set(release->ContactName, "Ann Smith");
        Set(release->ContactCompany, "Northwind Books");
        Set(release->ContactAddress, "12 Harbour Road");
        Set(release->ContactCity, "Bristol");
        Set(release->ContactCountry, "United Kingdom");
        Set(release->ContactPhone, "+44 117 496 0000");
        // The expectations are tied to this address. It comes back as the From address, in the
        // List-Unsubscribe link and in the first link of the HTML, and its domain ends the
        // Message-ID.
        Set(release->ContactEmail, "ann@northwind.example.com");
        Set(release->ContactWeb, "www.northwind.example.com");
        Set(release->Subject, "Northwind Books opens its new reading room");
        Set(release->Headline, "Northwind Books opens a reading room for the city");
        Set(release->ReleaseText,
            "Northwind Books will open a public reading room at its Harbour Road shop on the first of "
            "March. The room seats forty readers and holds the shop's collection of local history.\r\n\r\n"
            "\"We wanted a quiet place where anyone can sit with a book,\" said Ann Smith, who runs the "
            "shop. Entry is free, and the room is open every day from nine until six.\r\n\r\n"
            "Northwind Books has sold new and second-hand books in Bristol since 1998.");
    }
    void TearDown() override {
        // GreetingNameOnTheWire points this at its own server. Setting it back keeps a later
        // session from going to a port whose server has stopped.
        SmtpPort = -1;
        NetTest::TearDown();
    }

    // Sends each message in one session to the server on port; false on any refusal.
    bool SendAll(std::uint16_t port, const std::vector<TMailContent>& mails, const TSmtpSession& session = {}) {
        // Works on a copy because the port is filled in here. Security and greeting name stay as
        // the caller chose them.
        TSmtpSession s = session;
        s.port = port;
        std::int32_t sock = -1;
        // A session that does not open is reported through the return value alone, so callers wrap
        // the call in ASSERT_TRUE or EXPECT_TRUE.
        if (SmtpOpenSession(net, &sock, "localhost", s, &status, nullptr) != 1) return false;
        bool ok = true;
        for (const TMailContent& m : mails) {
            // The chain stops at the first refusal, and ok then keeps the remaining messages from
            // being sent. SmtpReset comes before each message, the first included, so no sender or
            // recipient is left over from the one before. The envelope uses the same from and to
            // as the message content.
            ok = ok && SmtpReset(net, sock, &status) == 1 && SmtpMailFrom(net, sock, m.from.c_str(), &status) == 1 &&
                 SmtpRcptTo(net, sock, m.to.c_str(), &status) == 1 && SmtpSendMail(net, sock, m, &status) == 1;
        }
        // Must come before SmtpQuit: the last reply received is still the refusal here, while
        // afterwards it could be the answer to QUIT.
        if (!ok) ADD_FAILURE() << "the server said: " << EventTexts(neReplyReceived).back();
        SmtpQuit(net, sock, &status);
        return ok;
    }

    zarvo::test::Record release = zarvo::test::NewRecord();
    TSettings settings;
};

// Changes the mode and leaves the other options at their defaults, so a server can be set up in
// one expression.
SecureServerOptions Mode(const char* mode) {
    SecureServerOptions o;
    o.mode = mode;
    return o;
}

}  // namespace

TEST_F(TrustedMailTest, EveryHeaderReadBackByPythonsEmailPackage) {
    // Each row has its own difficulty. The second name holds a comma and parentheses, which mean
    // something in an address header, and its subject mixes UTF-8 with = and %. The third has a
    // UTF-8 name and a subject that only looks like an encoded word. The fourth has no name and a
    // subject that starts with a 60-letter word and is too long for one header line.
    struct Recipient { std::string name, address, subject; } kinds[] = {
        {"Bob Jones", "bob@desk.example.org", "Plain subject"},
        {"Jones, Bob (News Desk)", "news@desk.example.org", "Caf\xC3\xA9 opens \xE2\x80\x93 100% = news"},
        {"Ren\xC3\xA9 M\xC3\xBCller", "rene@desk.example.org", "=?utf-8?Q?typed?= as it is"},
        {"", "desk@desk.example.org", std::string(60, 'x') + " and a long tail of words after a long word"},
    };
    Set(settings.ReplyTo, "press@northwind.example.com");
    std::vector<TMailContent> mails;
    for (int i = 0; i < 1000; ++i) {
        const Recipient& k = kinds[i % 4];
        // Since 2 divides 4, a recipient keeps one format throughout: rows 0 and 2 get HTML, rows
        // 1 and 3 plain text. The thousand messages are thus four combinations of 250 each. The
        // checks below use the same i % 2 and must change along with this line.
        settings.MailKind = i % 2 ? mkPlain : mkHtml;
        Set(release->Subject, k.subject);
        // The mail has to be built inside the loop, while the release still holds this row's
        // subject.
        mails.push_back(ReleaseMail(*release, settings, k.address, k.name));
    }
    SecureSmtpServer server(Mode("plain"));
    ASSERT_NE(server.Port(), 0) << "aiosmtpd did not start";
    ASSERT_TRUE(SendAll(server.Port(), mails));
    ASSERT_TRUE(server.Stop());
    // All mails went through one session in order, so record i of the server belongs to mails[i].
    // The exact count has to be settled before the loop relies on that.
    ASSERT_EQ(server.MessageCount(), 1000);

    // The part after the @ is the domain of the contact's address, not the name of the sending
    // machine.
    const std::regex messageId(R"(<[0-9]{14}\.[0-9A-F]{16}\.[0-9]+@northwind\.example\.com>)");
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const Recipient& k = kinds[i % 4];
        const TMailContent& m = mails[static_cast<std::size_t>(i)];
        Info info = server.Info(i);
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(InfoField(info, "date_zone"), LocalZone());
        std::string id = InfoField(info, "message_id");
        EXPECT_TRUE(std::regex_match(id, messageId)) << id;
        // insert reports false in second when the id is already in the set, so a repeat is caught
        // however far apart the two messages are.
        EXPECT_TRUE(ids.insert(id).second) << "repeated " << id;
        EXPECT_EQ(InfoField(info, "From_count"), "1");
        EXPECT_EQ(InfoField(info, "From_name"), "Ann Smith");
        EXPECT_EQ(InfoField(info, "From_addr"), "ann@northwind.example.com");
        // An unquoted comma in "Jones, Bob (News Desk)" would read as a separator between two
        // addresses, and the parentheses as a comment. A count of one and the full name together
        // show that the name was quoted or encoded.
        EXPECT_EQ(InfoField(info, "To_count"), "1");
        EXPECT_EQ(InfoField(info, "To_name"), k.name);
        EXPECT_EQ(InfoField(info, "To_addr"), k.address);
        EXPECT_EQ(InfoField(info, "Reply-To_addr"), "press@northwind.example.com");
        // The third subject is the delicate one: sent as it stands, a reader would decode it to
        // the single word "typed". It has to be encoded itself to come back as it was entered.
        EXPECT_EQ(InfoField(info, "subject_text"), k.subject);
        EXPECT_EQ(InfoField(info, "list_unsubscribe"), "<mailto:ann@northwind.example.com?subject=unsubscribe>");
        EXPECT_EQ(InfoField(info, "header_defects"), "0");
        EXPECT_EQ(InfoField(info, "header_8bit"), "no");
        // The fourth subject puts this to the test. "Subject: " and the 60 letters take 69
        // characters and the whole line would take 112, so it has to be folded.
        EXPECT_LE(std::stoi(InfoField(info, "longest_header_line")), 78);
        // The parts decode to exactly the renderings (lines end CR LF on the wire).
        const bool html = i % 2 == 0;
        EXPECT_EQ(InfoField(info, "type"), html ? "multipart/alternative" : "text/plain");
        ASSERT_EQ(InfoField(info, "parts"), html ? "2" : "1");
        EXPECT_EQ(InfoField(info, "part0_type"), "text/plain");
        EXPECT_EQ(InfoField(info, "part0_encoding"), "quoted-printable");
        // A single part ends where the end marker's line end closes its last line.
        EXPECT_EQ(LfLines(ReadFileBytes(server.File(i, "part0"))), LfLines(m.parts[0].text) + (html ? "" : "\n"));
        // Renders the release as the building loop left it, with the fourth row's subject, and
        // compares that with mails built under the other subjects too. The body must therefore not
        // depend on the subject.
        EXPECT_EQ(m.parts[0].text, RenderPlainMail(*release, "ann@northwind.example.com"));
        // Plain mail has a single part, so parts[1] and the server's part1 file exist for HTML
        // only.
        if (!html) continue;
        EXPECT_EQ(InfoField(info, "part1_type"), "text/html");
        EXPECT_EQ(InfoField(info, "part1_charset"), "us-ascii");
        EXPECT_EQ(LfLines(ReadFileBytes(server.File(i, "part1"))), LfLines(m.parts[1].text));
        EXPECT_EQ(m.parts[1].text, RenderHtmlMail(*release, "ann@northwind.example.com", kHtmlMailCapacity));
    }
}

TEST_F(TrustedMailTest, GreetingNameOnTheWire) {
    // The rows set out the order of choice. A usable configured name wins, then the host's own
    // name if it is fully qualified, then the address literal. "vm" has no domain, and
    // "localhost.localdomain" is turned down in spite of its dot. In the last row the configured
    // text holds a space and a line break, which would end the EHLO line and start a second
    // command. It is dropped, and as the host is "vm" the literal is left.
    struct Case {
        const char* what;
        const char* mode;
        std::uint8_t security;
        zarvo::THostNameSource host;
        const char* configured;
        const char* heard;
    } cases[] = {
        {"plain", "plain", ssNone, [] { return std::string("press-pc.example.com"); }, "", "press-pc.example.com"},
        {"STARTTLS", "starttls", ssStartTls, [] { return std::string("press-pc.example.com"); }, "",
         "press-pc.example.com"},
        {"TLS", "tls", ssTls, [] { return std::string("press-pc.example.com"); }, "", "press-pc.example.com"},
        {"no fully qualified name", "plain", ssNone, [] { return std::string("vm"); }, "", "[127.0.0.1]"},
        {"localhost is no name", "starttls", ssStartTls, [] { return std::string("localhost.localdomain"); }, "",
         "[127.0.0.1]"},
        {"the settings' name", "tls", ssTls, [] { return std::string("vm"); }, "mail.northwind.example.com",
         "mail.northwind.example.com"},
        {"a name that is none", "plain", ssNone, [] { return std::string("vm"); }, "bad name\r\nRSET", "[127.0.0.1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to be in place before SendAll opens the session, because the greeting is the first
        // command sent.
        SmtpSetHostNameSource(c.host);
        SecureSmtpServer server(Mode(c.mode));
        ASSERT_NE(server.Port(), 0);
        TSmtpSession session;
        session.security = c.security;
        session.greetingName = c.configured;
        SmtpPort = server.Port();  // the plain session on port 25 uses the service port
        // Events pile up over the rows. Without this, sent[0] below would still be the EHLO of the
        // first row.
        events.clear();
        EXPECT_TRUE(SendAll(server.Port(), {ReleaseMail(*release, settings, "bob@desk.example.org", "Bob")}, session));
        ASSERT_TRUE(server.Stop());
        ASSERT_EQ(server.MessageCount(), 1);
        EXPECT_EQ(InfoField(server.Info(0), "helo"), c.heard);
        // Every session says EHLO first.
        std::vector<std::string> sent = EventTexts(neCommandSent);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], "EHLO " + std::string(c.heard) + "\r\n");
    }
}

// SpamAssassin with local tests only scores the release as a receiving system
// would see it arrive: a Received line for the program's connection from a
// public address that has no reverse name (a documentation address, in that
// line only; nothing leaves the machine).
TEST_F(TrustedMailTest, SpamAssassinFindsNothingTheProgramCouldAvoid) {
    TempDir home;
    // A machine without the program fails here, so the test cannot pass without having scored
    // anything.
    ASSERT_EQ(zarvo::test::RunProgram(home, {"spamassassin", "--version"}).status, 0)
        << "spamassassin is not installed (tools/install-deps.sh installs it)";
    const char* const avoidable[] = {"FSL_HELO_NON_FQDN_1", "HELO_NO_DOMAIN", "MISSING_MID", "NO_FM_NAME_IP_HOSTN",
                                     "TO_NO_BRKTS_NORDNS_HTML", "MIME_HTML_ONLY", "INVALID_DATE", "MISSING_DATE",
                                     "MISSING_HEADERS", "MPART_ALT_DIFF", "FSL_HELO_BARE_IP_1", "DATE_IN_PAST_96_XX",
                                     "DATE_IN_FUTURE_96_XX"};
    struct Case { const char* what; std::uint8_t kind; zarvo::THostNameSource host; } cases[] = {
        {"plain release, fully qualified host", mkPlain, [] { return std::string("press-pc.northwind.example.com"); }},
        {"HTML release, fully qualified host", mkHtml, [] { return std::string("press-pc.northwind.example.com"); }},
        {"HTML release, host without a name", mkHtml, [] { return std::string("vm"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmtpSetHostNameSource(c.host);
        settings.MailKind = c.kind;
        SecureSmtpServer server(Mode("plain"));
        ASSERT_NE(server.Port(), 0);
        ASSERT_TRUE(SendAll(server.Port(), {ReleaseMail(*release, settings, "bob@desk.example.org", "Bob Jones")}));
        ASSERT_TRUE(server.Stop());
        std::string helo = InfoField(server.Info(0), "helo");
        // Seen from outside, the connection's own address is the public one.
        if (helo == "[127.0.0.1]") helo = "[203.0.113.7]";
        // A receiving server puts its Received line on top, so the line goes before the raw
        // message. It carries the present time because SpamAssassin's DATE_IN_PAST and
        // DATE_IN_FUTURE rules compare the Date header with it.
        const std::string received = "Received: from " + helo +
                                     " (unknown [203.0.113.7])\r\n\tby mx.desk.example.org (Postfix) with ESMTP id "
                                     "4F2B91C0A3\r\n\tfor <bob@desk.example.org>; " +
                                     MailDate(std::time(nullptr)) + "\r\n";
        const std::string message = home.File("scored.eml");
        zarvo::test::WriteFileBytes(message, received + ReadFileBytes(server.File(0, "raw")));
        // -L keeps to the local tests, and the message goes in on standard input. HOME points into
        // the temporary folder, so the preferences and learned data of whoever runs the test do
        // not change the result.
        zarvo::test::ProgramRun scored =
            zarvo::test::RunProgram(home, {"spamassassin", "-L", "-t"}, message, {"HOME=" + home.Path()});
        const std::string& report = scored.out;
        std::smatch status;
        // Long headers are folded over several lines. Each break with its indent becomes one
        // space, so the status can be matched as a single line.
        std::string unfolded = std::regex_replace(report, std::regex("\r?\n[ \t]+"), " ");
        ASSERT_TRUE(std::regex_search(unfolded, status, std::regex(R"(X-Spam-Status: \w+, score=(-?[0-9.]+) required=[0-9.]+ tests=([A-Z0-9_,\s]*?) (autolearn|version)=)")))
            << report;
        // Folding may have split the list after a comma. "A,\n\tB" has become "A, B" by now, and
        // this makes it "A,B".
        std::string rules = std::regex_replace(status[2].str(), std::regex("\\s+"), "");
        // The score is printed for the reader and not checked. The test judges by the names of the
        // rules.
        std::printf("SpamAssassin, %s: score %s, rules %s\n", c.what, status[1].str().c_str(), rules.c_str());
        std::set<std::string> fired;
        // Splits at the commas and skips empty pieces. For "A,B" it takes A from 0 to 1 and B from
        // 2 to 3, then s is 4 and the loop ends. An empty list adds nothing.
        for (std::size_t s = 0; s <= rules.size();) {
            std::size_t comma = rules.find(',', s);
            if (comma == std::string::npos) comma = rules.size();
            if (comma > s) fired.insert(rules.substr(s, comma - s));
            s = comma + 1;
        }
        for (const char* rule : avoidable) EXPECT_EQ(fired.count(rule), 0u) << rule;
        // What may fire is what no sender can change: that there is HTML, and
        // what the test's Received line says of the connection (no reverse
        // name; a documentation address, which counts as an illegal one).
        const std::set<std::string> unavoidable = {"HTML_MESSAGE", "RDNS_NONE", "RCVD_ILLEGAL_IP"};
        // This is the wider check: a rule that is in neither list fails here too. One from
        // avoidable that fires is reported by both loops.
        for (const std::string& rule : fired) EXPECT_EQ(unavoidable.count(rule), 1u) << rule;
    }
}

TEST_F(TrustedMailTest, TypedMarkupStaysTextInTheMailAndTheExportedPage) {
    // Holds the five characters with a meaning in HTML: ampersand, both angle brackets and both
    // kinds of quote.
    const std::string headline = "AT&T <b>bold</b> \"quoted\" & 'single' 5 > 3 < 4";
    // The second and third lines contain entities as typed text. "&amp;" must reach the reader as
    // those five characters, so its ampersand has to be escaped as well.
    const std::string lines[] = {"a < b && c > d, said \"Ann\" & 'Bob'.", "<script>alert(1)</script> &amp; <i>x</i>",
                                 "Caf\xC3\xA9 <!-- not a comment --> &lt;"};
    Set(release->Headline, headline);
    Set(release->ReleaseText, lines[0] + "\r\n\r\n" + lines[1] + "\r\n\r\n" + lines[2]);
    Set(release->ContactName, "Smith & \"Sons\" <Press>");
    // The quote would end an href attribute if it were written as it is. The missing scheme makes
    // the renderer supply one, as the last expectation shows.
    Set(release->ContactWeb, "northwind.example.com/?a=1&b=\"2\"");
    settings.MailKind = mkHtml;
    SecureSmtpServer server(Mode("plain"));
    ASSERT_NE(server.Port(), 0);
    ASSERT_TRUE(SendAll(server.Port(), {ReleaseMail(*release, settings, "bob@desk.example.org", "Bob")}));
    ASSERT_TRUE(server.Stop());
    TempDir dir;
    const std::string page = dir.File("release.htm");
    ASSERT_TRUE(ExportHtml(page, *release));
    // The mail's HTML part as the server received it and the exported page have to pass the same
    // checks.
    for (const std::string& file : {server.File(0, "part1"), page}) {
        SCOPED_TRACE(file);
        Info info = HtmlCheck(file);
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(All(info, "error"), std::vector<std::string>{});
        // These are the tags of the layout itself. A script or i element made from the typed text
        // would lengthen the list. The typed b would not, since b is in it already, but the title
        // and h2 comparisons below catch that one.
        EXPECT_EQ(InfoField(info, "tags"), "a,b,body,br,div,h2,head,html,meta,p,title");
        EXPECT_EQ(InfoField(info, "title"), headline);
        EXPECT_EQ(All(info, "h2"), std::vector<std::string>{headline});
        const std::string text = InfoField(info, "text");
        for (const std::string& line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        EXPECT_NE(text.find("Smith & \"Sons\" <Press>"), std::string::npos) << text;
        std::vector<std::string> hrefs = All(info, "href");
        // Guards the two index accesses that follow.
        ASSERT_GE(hrefs.size(), 2u);
        EXPECT_EQ(hrefs[0], "mailto:ann@northwind.example.com");
        EXPECT_EQ(hrefs[1], "https://northwind.example.com/?a=1&b=\"2\"");
    }
}
