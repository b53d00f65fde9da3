// International addresses through whole runs: what the envelope and the
// headers carry, and what a server that cannot take an address is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "media/MediaDirectory.h"
#include "net/SmtpClient.h"
#include "support/FakeSmtpServer.h"
#include "support/InteropServer.h"
#include "support/NetTestSupport.h"
#include "support/PostfixServer.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::FakeSmtpServer;
using zarvo::test::InteropServer;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;

namespace {

// What differs from one run to the next: the date, the Message-ID, the
// boundaries.
std::string Masked(const std::string& text) {
    std::string s = std::regex_replace(text, std::regex("Date: [^\r]*\r\n"), "Date: (date)\r\n");
    s = std::regex_replace(s, std::regex("Message-ID: <[^>]*>"), "Message-ID: <(id)>");
    return std::regex_replace(s, std::regex("=_[0-9A-Fa-f]{8,}"), "=_(boundary)");
}

// The "name<TAB>value" lines of what the SMTPUTF8 sink recorded of one
// message, in order.
using Info = std::vector<std::pair<std::string, std::string>>;
Info ReadInfo(const std::string& path) {
    Info info;
    const std::string text = ReadFileBytes(path);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        const std::size_t tab = line.find('\t');
        info.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
    }
    return info;
}
std::vector<std::string> Values(const Info& info, const std::string& name) {
    std::vector<std::string> v;
    for (const auto& [k, value] : info)
        if (k == name) v.push_back(value);
    return v;
}
std::string Value(const Info& info, const std::string& name) {
    const auto v = Values(info, name);
    return v.empty() ? "(missing)" : v.front();
}

// The messages an aiosmtpd sink recorded, by their first recipient.
std::map<std::string, Info> Received(const std::string& folder) {
    std::map<std::string, Info> byRecipient;
    for (int i = 0; zarvo::test::FileExists(folder + "/" + std::to_string(i) + ".info"); ++i) {
        Info info = ReadInfo(folder + "/" + std::to_string(i) + ".info");
        byRecipient[Value(info, "rcpt_to")] = info;
    }
    return byRecipient;
}

const std::string kZeitung = "redaktion@zeitung-m\xC3\xBCnchen.de";
const std::string kZeitungAscii = "redaktion@xn--zeitung-mnchen-osb.de";
const std::string kJorn = "j\xC3\xB8rn@example.org";

// Every box answered OK; nothing else kept.
class QuietHost : public TMailingHost {
public:
    void SetProgressCaption(std::string_view) override {}
    void SetProgressStatus(std::string_view) override {}
    void SetProgressContact(std::string_view) override {}
    void SetProgressCount(std::string_view) override {}
    void SetProgressBar(std::int32_t, std::int32_t) override {}
    int MessageBox(int, std::string_view, std::string_view text) override {
        boxes.emplace_back(text);
        return kIdOk;
    }
    void ProcessMessages() override {}
    std::vector<std::string> boxes;
};

// An aiosmtpd server with SMTPUTF8 on or off, and the folder it writes to.
struct Sink {
    explicit Sink(bool utf8) : server("tests/interop/smtputf8_sink.py", {out.Path(), utf8 ? "on" : "off"}) {}
    TempDir out;
    InteropServer server;
};

class IntlRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        zarvo::test::PrepareMailing(server.Port(), &settings, release.get());
        ctx = zarvo::test::MailingContextOf(release.get(), &settings, &dir, &host, tmp.File("spring.zpr"));
        status.callback = MailingStatusHandler;
        settings.RetryWaitMs = 0;
    }
    void TearDown() override { SmtpSetHostNameSource(nullptr); }

    // The contacts as a directory file that another program wrote, read back
    // as the program reads its own.
    void LoadContacts(const std::vector<std::string>& addresses) {
        TMediaDirectory written;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            TMediaContact* c = NewMediaContact();
            c->Id = static_cast<std::int32_t>(100 + i);
            std::snprintf(c->Name, sizeof c->Name, "Outlet %d", static_cast<int>(i));
            CopyToSlot(c->EMail, sizeof c->EMail, addresses[i]);
            written.Add(c);
        }
        const std::string path = tmp.File("ZVR.DAT");
        ASSERT_TRUE(WriteDirectoryFile(written, path));
        ASSERT_TRUE(LoadDirectoryFile(&dir, path));
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
    }
    std::vector<std::uint8_t> States() const {
        std::vector<std::uint8_t> s;
        for (int i = 0; i < dir.Count(); ++i) s.push_back(dir.Items(i)->State);
        return s;
    }
    const TContactOutcome* OutcomeOf(std::int32_t index) const {
        for (const TContactOutcome& o : result.Outcomes)
            if (o.index == index) return &o;
        return nullptr;
    }

    FakeSmtpServer server;
    TempDir tmp;
    zarvo::test::Record release = zarvo::test::NewRecord();
    TSettings settings;
    TMediaDirectory dir;
    QuietHost host;
    TMailingContext ctx;
    TNetStatus status;
    TMailingRun result;  // what the last RunMailing returned
};

}  // namespace

// A hand-made directory whose address would add parameters of its own to the
// envelope: the contact is refused, and no command carries more than the
// address check takes.
TEST_F(IntlRunTest, AnAddressTheCheckRefusesNeverReachesTheEnvelope) {
    for (std::uint8_t group : {1, 10}) {
        SCOPED_TRACE(static_cast<int>(group));
        while (dir.Count() > 0) dir.Remove(0);
        LoadContacts({"c0@example.org", "c1@example.org> SIZE=1 NOTIFY=NEVER", "c2@example.org NOTIFY=NEVER",
                      "c3@example.org"});
        settings.GroupSize = group;
        result = RunMailing(ctx, &status);
        for (const std::string& line : server.Commands()) EXPECT_EQ(line.find("NOTIFY"), std::string::npos) << line;
        EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsRefused, rsRefused, rsSent}));
        ASSERT_NE(OutcomeOf(1), nullptr);
        EXPECT_EQ(OutcomeOf(1)->reply.rfind("the address cannot be sent: the domain is not a valid domain name", 0), 0u)
            << OutcomeOf(1)->reply;
    }
}

// A run whose addresses are all ASCII goes out as it did before international
// addresses, byte for byte, even to a server that offers SMTPUTF8: the
// commands and the messages (date, Message-ID and boundaries aside) as this
// program sent them before, kept in tests/expected/ascii_run.txt.
TEST_F(IntlRunTest, AnAsciiRunGoesOutByteForByteAsBefore) {
    std::string transcript;
    std::strcpy(settings.ReplyTo, "desk@example.com");
    settings.Unsubscribe = 1;
    settings.MailKind = mkHtml;
    for (int shape = 0; shape < 3; ++shape) {
        FakeSmtpServer fresh;
        SmtpPort = fresh.Port();
        fresh.Announce({"PIPELINING", "8BITMIME", "SMTPUTF8", "CHUNKING"});
        settings.GroupSize = shape == 2 ? 3 : 1;
        settings.Pipelining = shape >= 1;
        settings.Chunking = 0;
        while (dir.Count() > 0) dir.Remove(0);
        LoadContacts({"c0@example.org", "Dana.Smith@Example.COM", "x+tag@sub.example.net", "d@xn--fa-hia.de"});
        result = RunMailing(ctx, &status);
        EXPECT_EQ(States(), std::vector<std::uint8_t>(4, rsSent));
        transcript += "--- shape " + std::to_string(shape) + "\n";
        for (const std::string& c : fresh.Commands()) transcript += c;
        for (const std::string& m : fresh.Messages()) transcript += "--- message\n" + Masked(m);
    }
    const std::string expected = std::string(ZARVO_SOURCE_DIR) + "/tests/expected/ascii_run.txt";
    if (std::getenv("ZARVO_WRITE_EXPECTED")) WriteFileBytes(expected, transcript);
    EXPECT_EQ(transcript, ReadFileBytes(expected));
}

// A server with SMTPUTF8: the UTF-8 local part goes as it is, with SMTPUTF8
// and BODY=8BITMIME on MAIL FROM and UTF-8 in the header (RFC 6532); a
// domain in its own script behind an ASCII local part goes as its A-label in
// the envelope and the header alike.
TEST_F(IntlRunTest, WithSmtpUtf8EveryContactIsReached) {
    Sink sink(true);
    ASSERT_NE(sink.server.Port(), 0) << "aiosmtpd did not start";
    SmtpPort = sink.server.Port();
    settings.Unsubscribe = 1;
    std::strcpy(settings.UnsubscribeAddress, "abmelden@zeitung-m\xC3\xBCnchen.de");
    LoadContacts({kZeitung, kJorn, "c2@example.org"});
    result = RunMailing(ctx, &status);
    ASSERT_TRUE(sink.server.Stop());
    EXPECT_EQ(States(), std::vector<std::uint8_t>(3, rsSent)) << result.Why;
    const auto got = Received(sink.out.Path());
    ASSERT_EQ(got.size(), 3u);
    const Info& jorn = got.at(kJorn);
    EXPECT_EQ(Values(jorn, "mail_option"), (std::vector<std::string>{"SMTPUTF8", "BODY=8BITMIME"}));
    EXPECT_EQ(Value(jorn, "To"), kJorn);
    EXPECT_EQ(Value(jorn, "raw_To"), "Outlet 1 <" + kJorn + ">");
    EXPECT_EQ(Value(jorn, "defects"), "0");
    const Info& zeitung = got.at(kZeitungAscii);
    EXPECT_EQ(Value(zeitung, "To"), kZeitungAscii);
    EXPECT_EQ(Value(zeitung, "raw_List-Unsubscribe"),
              "<mailto:abmelden@zeitung-m%C3%BCnchen.de?subject=unsubscribe>");
    EXPECT_EQ(Value(got.at("c2@example.org"), "To"), "c2@example.org");
    for (const auto& [to, info] : got) EXPECT_EQ(Value(info, "mail_from"), "ann@example.com") << to;
    // An ASCII contact's message needs no SMTPUTF8 and goes without.
    EXPECT_TRUE(Values(zeitung, "mail_option").empty());
}

// In a group, a contact that needs SMTPUTF8 never joins a transaction whose
// MAIL FROM went without it: it opens the next one, which takes the rest.
TEST_F(IntlRunTest, AGroupOpensWithSmtpUtf8WhereAContactNeedsIt) {
    Sink sink(true);
    ASSERT_NE(sink.server.Port(), 0) << "aiosmtpd did not start";
    SmtpPort = sink.server.Port();
    settings.GroupSize = 3;
    LoadContacts({kZeitung, kJorn, "c2@example.org"});
    result = RunMailing(ctx, &status);
    ASSERT_TRUE(sink.server.Stop());
    EXPECT_EQ(States(), std::vector<std::uint8_t>(3, rsSent));
    const auto got = Received(sink.out.Path());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(Values(got.at(kZeitungAscii), "mail_option").empty());
    EXPECT_EQ(Values(got.at(kZeitungAscii), "rcpt_to"), std::vector<std::string>{kZeitungAscii});
    EXPECT_EQ(Values(got.at(kJorn), "mail_option"), (std::vector<std::string>{"SMTPUTF8", "BODY=8BITMIME"}));
    EXPECT_EQ(Values(got.at(kJorn), "rcpt_to"), (std::vector<std::string>{kJorn, "c2@example.org"}));
}

// Without SMTPUTF8 only the contact whose local part needs it is left out,
// with a reason that says so; in a group only that one; the IDN domain goes
// as its A-label.
TEST_F(IntlRunTest, WithoutSmtpUtf8OnlyTheContactsThatNeedItAreLeftOut) {
    for (std::uint8_t group : {1, 3}) {
        SCOPED_TRACE(static_cast<int>(group));
        Sink sink(false);
        ASSERT_NE(sink.server.Port(), 0) << "aiosmtpd did not start";
        SmtpPort = sink.server.Port();
        settings.GroupSize = group;
        while (dir.Count() > 0) dir.Remove(0);
        LoadContacts({kZeitung, kJorn, "c2@example.org", "\xE7\x94\xB0\xE4\xB8\xAD@example.jp"});
        result = RunMailing(ctx, &status);
        ASSERT_TRUE(sink.server.Stop());
        EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsRefused, rsSent, rsRefused}));
        for (std::int32_t j : {1, 3}) {
            ASSERT_NE(OutcomeOf(j), nullptr);
            EXPECT_EQ(OutcomeOf(j)->reply, Txt(txWhyNoSmtpUtf8));
        }
        const auto got = Received(sink.out.Path());
        std::vector<std::string> recipients;
        for (const auto& [first, info] : got) {
            EXPECT_TRUE(Values(info, "mail_option").empty()) << first;
            for (const std::string& r : Values(info, "rcpt_to")) recipients.push_back(r);
        }
        std::sort(recipients.begin(), recipients.end());
        EXPECT_EQ(recipients, (std::vector<std::string>{"c2@example.org", kZeitungAscii}));
        if (group == 1) EXPECT_EQ(Value(got.at(kZeitungAscii), "To"), kZeitungAscii);
    }
}

// The sender's own address may be international too: an IDN domain goes as
// its A-label to any server; a UTF-8 local part needs SMTPUTF8, and without
// it the run stops before any contact, every one still waiting.
TEST_F(IntlRunTest, TheSendersOwnAddress) {
    LoadContacts({"c0@example.org", kJorn});
    {
        Sink sink(true);
        SmtpPort = sink.server.Port();
        std::strcpy(release->ContactEmail, "\xC3\xA5sa@zeitung-m\xC3\xBCnchen.de");
        result = RunMailing(ctx, &status);
        ASSERT_TRUE(sink.server.Stop());
        EXPECT_EQ(States(), std::vector<std::uint8_t>(2, rsSent));
        const auto got = Received(sink.out.Path());
        ASSERT_EQ(got.size(), 2u);
        for (const auto& [to, info] : got) {
            EXPECT_EQ(Value(info, "mail_from"), "\xC3\xA5sa@zeitung-m\xC3\xBCnchen.de") << to;
            EXPECT_EQ(Value(info, "From"), "\xC3\xA5sa@zeitung-m\xC3\xBCnchen.de") << to;
            EXPECT_EQ(Values(info, "mail_option"), (std::vector<std::string>{"SMTPUTF8", "BODY=8BITMIME"})) << to;
        }
    }
    {
        Sink sink(false);
        SmtpPort = sink.server.Port();
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        std::strcpy(release->ContactEmail, "asa@zeitung-m\xC3\xBCnchen.de");
        result = RunMailing(ctx, &status);
        ASSERT_TRUE(sink.server.Stop());
        EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsRefused}));
        const auto got = Received(sink.out.Path());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(Value(got.begin()->second, "mail_from"), "asa@xn--zeitung-mnchen-osb.de");
        EXPECT_EQ(Value(got.begin()->second, "From"), "asa@xn--zeitung-mnchen-osb.de");
    }
    {
        Sink sink(false);
        SmtpPort = sink.server.Port();
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        std::strcpy(release->ContactEmail, "\xC3\xA5sa@example.com");
        result = RunMailing(ctx, &status);
        ASSERT_TRUE(sink.server.Stop());
        EXPECT_EQ(States(), std::vector<std::uint8_t>(2, rsSelected));
        EXPECT_TRUE(Received(sink.out.Path()).empty());
        EXPECT_EQ(result.Why, Fmt(Txt(txWhySenderNoSmtpUtf8), "\xC3\xA5sa@example.com"));
    }
}

// Through a real Postfix with smtputf8_enable = yes: delivered to the UTF-8
// mailbox and to the IDN domain's, and read back by Python's email package
// under the SMTPUTF8 policy with the addresses as sent.
TEST_F(IntlRunTest, ThroughPostfixWithSmtpUtf8) {
    if (const std::string why = zarvo::test::PostfixServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    zarvo::test::PostfixOptions o;
    o.domain = "press.test";
    o.otherDomains = {"xn--zeitung-mnchen-osb.test"};
    o.mailboxes = {"j\xC3\xB8rn", "redaktion", "c2"};
    o.smtputf8 = true;
    for (std::uint8_t group : {1, 3}) {
        SCOPED_TRACE(static_cast<int>(group));
        zarvo::test::PostfixServer postfix(o);
        ASSERT_TRUE(postfix.Started()) << postfix.Log();
        SmtpPort = postfix.Port();
        settings.ServerPort = postfix.Port();
        settings.GroupSize = group;
        while (dir.Count() > 0) dir.Remove(0);
        LoadContacts({"j\xC3\xB8rn@press.test", "redaktion@zeitung-m\xC3\xBCnchen.test", "c2@press.test"});
        result = RunMailing(ctx, &status);
        ASSERT_TRUE(postfix.WaitUntilDelivered()) << postfix.Log();
        EXPECT_EQ(States(), std::vector<std::uint8_t>(3, rsSent)) << postfix.Log();
        std::vector<std::string> args = {"/usr/bin/python3", "-c",
                                         "import sys\n"
                                         "from email import policy\n"
                                         "from email.parser import Parser\n"
                                         "for p in sys.argv[1:]:\n"
                                         "    m = Parser(policy=policy.SMTPUTF8).parsestr(open(p, 'rb').read().decode())\n"
                                         "    ds = list(m.defects) + [d for k in set(m.keys()) for d in m[k].defects]\n"
                                         // Marked on every UTF-8 local part whatever the policy: no fault here.
                                         "    d = sum(1 for x in ds if type(x).__name__ != 'NonASCIILocalPartDefect')\n"
                                         "    out = '%s|%s|%d\\n' % (m['To'].addresses[0].addr_spec, m['From'], d)\n"
                                         "    sys.stdout.buffer.write(out.encode('utf-8'))\n"};
        for (const char* box : {"j\xC3\xB8rn", "redaktion", "c2"}) {
            const auto copies = postfix.Delivered(box);
            ASSERT_EQ(copies.size(), 1u) << box << postfix.Log();
            args.push_back(tmp.File(std::string("m-") + std::to_string(args.size())));
            WriteFileBytes(args.back(), copies[0]);
        }
        const zarvo::test::ProgramRun read = zarvo::test::RunProgram(tmp, args);
        ASSERT_EQ(read.status, 0) << read.err;
        // One each, or one group message to all three whose To is the sender.
        const std::string sender = "ann@example.com|Ann Sender <ann@example.com>|0\n";
        EXPECT_EQ(read.out, group == 1 ? "j\xC3\xB8rn@press.test|Ann Sender <ann@example.com>|0\n"
                                         "redaktion@xn--zeitung-mnchen-osb.test|Ann Sender <ann@example.com>|0\n"
                                         "c2@press.test|Ann Sender <ann@example.com>|0\n"
                                       : sender + sender + sender);
        // Postfix's log names the UTF-8 mailbox it delivered to.
        EXPECT_NE(postfix.Log().find("to=<j\xC3\xB8rn@press.test>"), std::string::npos) << postfix.Log();
        EXPECT_NE(postfix.Log().find("to=<redaktion@xn--zeitung-mnchen-osb.test>"), std::string::npos);
    }
}
