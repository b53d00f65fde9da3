// Personal greetings: the placeholder rule, the problems found before a run,
// and a personal release sent through aiosmtpd, each contact's message read
// back with Python's email package.
#include "mailing/Greeting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "mailing/SendPlan.h"
#include "net/SmtpClient.h"
#include "render/PlainText.h"
#include "support/NetTestSupport.h"
#include "support/SecureSmtpServer.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::InfoField;

namespace {

// Fills only the three fields that greetings and addressing read. Each copy is bounded by its
// slot's size, and the default address serves the tests that never look at it.
TMediaContact Contact(const char* outlet, const char* detail2, const char* email = "x@example.org") {
    TMediaContact c;
    CopyToSlot(c.Name, sizeof c.Name, outlet);
    CopyToSlot(c.Detail2, sizeof c.Detail2, detail2);
    CopyToSlot(c.EMail, sizeof c.EMail, email);
    return c;
}

// Expansion takes two steps: GreetingValues draws cleaned values from the contact, then
// ExpandGreeting puts them into the text. ExpandGreeting gets a pointer because null stands for
// "no contact", a case the tests call directly.
std::string Expand(std::string_view text, const TMediaContact& c) {
    const TGreetingValues v = GreetingValues(c);
    return ExpandGreeting(text, &v);
}

}  // namespace

// The person is what stands before the comma in Detail2: "Wilhelmina Carrington, News Editor"
// gives the full name for {name} and its first word for {first}. Blanks at the ends go and runs of
// them shrink to one. In ", Editor" nothing precedes the comma, so that contact counts as having
// no person.
TEST(Greeting, EachPlaceholderFromTheContactsFields) {
    const TMediaContact full = Contact("Caldrith Courier", "Wilhelmina Carrington, News Editor");
    const TMediaContact noTitle = Contact("Harbour Radio", "  Inés   Okonkwo-Reyes ");
    const TMediaContact nobody = Contact("Northwind Weekly", "");
    const TMediaContact commaFirst = Contact("Fen Gazette", ", Editor");
    const TMediaContact nothing = Contact("", "");
    // A fallback that is present but empty still counts as one: for the contact without a person,
    // "{first|}!" gives "!", while plain {first} would give "Northwind".
    struct Case { const TMediaContact* c; const char* text; const char* want; } cases[] = {
        {&full, "Dear {first},", "Dear Wilhelmina,"},
        {&full, "{name} of {outlet}", "Wilhelmina Carrington of Caldrith Courier"},
        {&full, "Dear {first|Editor}", "Dear Wilhelmina"},
        {&full, "{ name }", "Wilhelmina Carrington"},
        {&noTitle, "Hello {first}, {name}!", "Hello In\xC3\xA9s, In\xC3\xA9s Okonkwo-Reyes!"},
        // No person: the directory name for {name} and its first word for {first}, unless a fallback says otherwise.
        {&nobody, "{name}|{first}", "Northwind Weekly|Northwind"},
        {&nobody, "Dear {first|Editor}, {name|Colleague}", "Dear Editor, Colleague"},
        {&commaFirst, "Dear {first|Editor}", "Dear Editor"},
        {&nothing, "[{outlet}][{outlet|the desk}][{name}]", "[][the desk][]"},
        {&full, "{first|}!", "Wilhelmina!"},
        {&nobody, "{first|}!", "!"},
        // Doubled braces are braces; a placeholder inside them is text.
        {&full, "{{name}} is {name}; {{ and }}", "{name} is Wilhelmina Carrington; { and }"},
        {&full, "no braces at all: 100% as typed", "no braces at all: 100% as typed"},
    };
    for (const Case& c : cases) EXPECT_EQ(Expand(c.text, *c.c), c.want) << c.text;
    // Without a contact the placeholders stay as typed; doubled braces still become single.
    EXPECT_EQ(ExpandGreeting("{{x}} {first|Editor}", nullptr), "{x} {first|Editor}");
}

TEST(Greeting, FieldsNeverBreakALineOrAHeader) {
    // A directory or an import may hold line breaks and other controls in a field.
    const TMediaContact evil = Contact("Daily\r\nBcc: all@example.org", "Eve\r\nX-Evil: 1\t\x01Smith\xC2\x85, Editor");
    // The values are checked before any expansion, so a break is known to be gone from the field
    // itself and not merely from one text it was put into.
    const TGreetingValues v = GreetingValues(evil);
    // Each run of breaks and controls becomes one space: CR LF after "Eve" gives one, and so do
    // the tab and \x01 together. The trailing \xC2\x85 is U+0085, also a control, and leaves
    // nothing at the end.
    EXPECT_EQ(v.person, "Eve X-Evil: 1 Smith");
    EXPECT_EQ(v.outlet, "Daily Bcc: all@example.org");
    // {first} is taken from the cleaned name, so the line break, now a space, ends the first word
    // at "Eve".
    EXPECT_EQ(Expand("{first}|{name}|{outlet}", evil), "Eve|Eve X-Evil: 1 Smith|Daily Bcc: all@example.org");
    // A stray byte stays what it is, a character of its own; U+2028 is a line break.
    EXPECT_EQ(GreetingValues(Contact("a\xE2\x80\xA8" "b", "\xFF" "Ann")).person, "\xFF" "Ann");
    // The literal is split before "b" because b is a hex digit and would otherwise be read as part
    // of the \xA8 escape. The same holds for the A of "Ann" after \xFF.
    EXPECT_EQ(GreetingValues(Contact("a\xE2\x80\xA8" "b", "")).outlet, "a b");
}

TEST(Greeting, ProblemsNameWhatAndWhere) {
    struct Case {
        const char* text;
        // Lines and columns count from 1, CR LF is one line end, and columns count characters, not
        // bytes: in "Café {first" the brace is at column 6, though it is the seventh byte. A
        // placeholder ends at a line break or at another opening brace, so "{first {name}" has one
        // problem and its {name} is still good.
        std::vector<TGreetingProblem> want;
    } cases[] = {
        {"Dear {nmae},", {{gfText, gpUnknown, 1, 6, "{nmae}"}}},
        {"Dear {Name}", {{gfText, gpUnknown, 1, 6, "{Name}"}}},
        {"x {}", {{gfText, gpUnknown, 1, 3, "{}"}}},
        {"Line one\r\nCaf\xC3\xA9 {first", {{gfText, gpUnclosed, 2, 6, "{first"}}},
        {"{first\r\n|Editor}", {{gfText, gpUnclosed, 1, 1, "{first"}, {gfText, gpStrayClose, 2, 8, "}"}}},
        {"{first {name}", {{gfText, gpUnclosed, 1, 1, "{first "}}},
        {"a } b", {{gfText, gpStrayClose, 1, 3, "}"}}},
        {"{name}} {{ok}}", {{gfText, gpStrayClose, 1, 7, "}"}}},
        {"{{name}} {name} {first|Editor}", {}},
        {"plain text", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<TGreetingProblem> got = TextProblems(c.text, gfText);
        // The sizes must agree before the loop below uses one index for both lists.
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].fault, c.want[k].fault) << k;
            EXPECT_EQ(got[k].line, c.want[k].line) << k;
            EXPECT_EQ(got[k].column, c.want[k].column) << k;
            EXPECT_EQ(got[k].piece, c.want[k].piece) << k;
        }
    }
    // An unclosed brace is quoted with a little of what follows, never cut inside a character.
    std::string tail = "{" + std::string(22, 'a') + "\xE2\x80\x93 and more";
    // The brace and 22 letters make 23 bytes, and the dash takes bytes 24 to 26. The quoted piece
    // stops before the dash, since a cut after byte 24 or 25 would leave broken UTF-8.
    const std::vector<TGreetingProblem> cut = TextProblems(tail, gfText);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].piece, "{" + std::string(22, 'a'));

    // The notice names the field and the place of each problem.
    zarvo::test::Record r = zarvo::test::NewRecord();
    std::strcpy(r->Subject, "News for {nmae}");
    std::strcpy(r->Headline, "Fine {first|Editor}");
    std::strcpy(r->ReleaseText, "Para.\r\n\r\nDear {first,\r\n}");
    const std::string notice = GreetingProblemsText(GreetingProblems(*r));
    // The problems come in the order subject, then text. The headline is well formed and adds no
    // entry. The subject's place is a column alone, 10 here, while the text's is a line and a
    // column. The wording comes from the text table, so rewording a notice does not break this
    // test.
    const std::string list = Fmt("%s: %s\n%s: %s\n%s: %s\n", Fmt(Txt(txGreetingInSubject), 10),
                                 Fmt(Txt(txGreetingUnknown), "{nmae}"), Fmt(Txt(txGreetingInText), 3, 6),
                                 Fmt(Txt(txGreetingUnclosed), "{first,"), Fmt(Txt(txGreetingInText), 4, 1),
                                 Fmt(Txt(txGreetingStrayClose), "}"));
    EXPECT_EQ(notice, Fmt(Txt(txGreetingProblems), list));
}

TEST(Greeting, AReleaseWithoutPlaceholdersIsSentAsItWas) {
    zarvo::test::Record r = zarvo::test::NewRecord();
    std::strcpy(r->Subject, "100% news");
    std::strcpy(r->Headline, "A headline");
    std::strcpy(r->ReleaseText, "Text.");
    TSettings s;
    SetDefaultSettings(&s);
    s.GroupSize = 25;
    const TMediaContact c = Contact("Outlet", "Ann Smith, Editor");
    // Not even a copy: the release itself goes out.
    EXPECT_EQ(&TPersonalRelease(*r, &c).Release(), r.get());
    EXPECT_FALSE(HasPlaceholders(*r));
    // Without placeholders the group size is the one from the settings.
    EXPECT_EQ(RunGroupSize(s, *r), 25);
    // Doubled braces alone change the text but not the grouping.
    std::strcpy(r->Headline, "Code: {{ }}");
    EXPECT_FALSE(HasPlaceholders(*r));
    EXPECT_EQ(RunGroupSize(s, *r), 25);
    // Even with no contact the doubled braces are resolved, so here Release() has to differ from
    // the stored headline. The comparison stays within one expression because the temporary
    // TPersonalRelease is gone after it.
    EXPECT_STREQ(TPersonalRelease(*r, nullptr).Release().Headline, "Code: { }");
    std::strcpy(r->Headline, "For {first}");
    EXPECT_TRUE(HasPlaceholders(*r));
    // A message carries one text, so a placeholder brings the groups of 25 down to one contact
    // each.
    EXPECT_EQ(RunGroupSize(s, *r), 1);
}

TEST(Greeting, TheConfirmationSaysEachContactGetsAMessage) {
    TSettings s;
    SetDefaultSettings(&s);
    std::strcpy(s.SmtpServer, "mail.example.org");
    s.GroupSize = 10;
    // A personal release needs a message for each of the 25 contacts. Otherwise groups of ten make
    // 10, 10 and 5, which is three messages.
    EXPECT_EQ(PlanSend(s, 25, true).messages, 25);
    EXPECT_EQ(PlanSend(s, 25, false).messages, 3);
    const std::string normal = SendConfirmationText(s, 25, true);
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the question. Only its first 60 bytes are compared, because the personal note makes the rest
    // differ from the plain question.
    EXPECT_EQ(normal.rfind(Fmt(Txt(txNormalQuestion), 25, 25, "mail.example.org", s.ServerPort).substr(0, 60), 0), 0u);
    EXPECT_NE(normal.find(std::string("\n\n") + Txt(txPersonalNote) + "\n\n"), std::string::npos) << normal;
    EXPECT_EQ(SendConfirmationText(s, 25, false), Fmt(Txt(txNormalQuestion), 25, 3, "mail.example.org", s.ServerPort));
    s.TestMode = 1;
    // The test note speaks of 10 messages, not 25, which is also how many the test mode run
    // further down sends with groups of ten.
    EXPECT_NE(SendConfirmationText(s, 25, true).find(Fmt(Txt(txPersonalTestNote), 10)), std::string::npos);
}

namespace {

// A personal release through a real server: the directory of the table below,
// every contact waiting, and the settings asking for groups of ten.
class GreetingRun : public ::testing::Test {
protected:
    // The server starts first because its port goes into the settings. If it did not start, the
    // fatal assertion keeps the test body from running.
    void SetUp() override {
        plain.mode = "plain";
        server = std::make_unique<zarvo::test::SecureSmtpServer>(plain);
        ASSERT_NE(server->Port(), 0) << "aiosmtpd did not start";
        zarvo::test::PrepareMailing(server->Port(), &settings, release.get());
        // These settings follow PrepareMailing, which is handed the same settings, so that they
        // hold whatever it put there.
        std::strcpy(settings.SmtpServer, "127.0.0.1");
        settings.ServerPort = server->Port();
        settings.GroupSize = 10;
        // HTML mail gives each message a text part and an HTML part, read back below as part0 and
        // part1.
        settings.MailKind = mkHtml;
        settings.RetryWaitMs = 0;
        ctx = zarvo::test::MailingContextOf(release.get(), &settings, &dir, &host, tmp.File("spring.zpr"));
    }
    // The host name source is set outside the fixture and would otherwise carry over into later
    // tests.
    void TearDown() override { SmtpSetHostNameSource(nullptr); }

    void Add(const char* outlet, const char* detail2, const char* email) {
        TMediaContact* c = NewMediaContact();
        *c = Contact(outlet, detail2, email);
        // Id and State are set after the whole record is assigned, since the assignment would
        // overwrite them. The count gives each contact its own Id: 700, 701 and so on.
        c->Id = 700 + dir.Count();
        c->State = rsSelected;
        dir.Add(c);
    }

    zarvo::test::SecureServerOptions plain;
    // Held by pointer so that a test can replace a stopped server with a fresh one.
    std::unique_ptr<zarvo::test::SecureSmtpServer> server;
    zarvo::test::TempDir tmp;
    zarvo::test::Record release = zarvo::test::NewRecord();
    TSettings settings;
    TMediaDirectory dir;
    TQuietHost host;
    // Built from the addresses of release, settings, dir and host. They are declared before it and
    // so outlive it.
    TMailingContext ctx;
    TNetStatus status;
    TMailingRun result;  // what the last RunMailing returned
};

}  // namespace

TEST_F(GreetingRun, EachContactReceivesItsOwnMessage) {
    std::strcpy(release->Subject, "News for {name}");
    std::strcpy(release->Headline, "A reading room for {outlet|your readers}");
    std::strcpy(release->ReleaseText, "Dear {first|Editor},\r\n\r\nthe room opens {{on Monday}}.");
    struct Want { const char* outlet; const char* detail2; const char* email; const char* to; const char* subject;
                  const char* headline; const char* greeting; } table[] = {
        {"Caldrith Courier", "Wilhelmina Carrington, News Editor", "w@courier.example", "Caldrith Courier",
         "News for Wilhelmina Carrington", "A reading room for Caldrith Courier", "Dear Wilhelmina,"},
        {"Harbour Radio", "In\xC3\xA9s Okonkwo-Reyes", "i@radio.example", "Harbour Radio",
         "News for In\xC3\xA9s Okonkwo-Reyes", "A reading room for Harbour Radio", "Dear In\xC3\xA9s,"},
        {"Northwind Weekly", "", "desk@weekly.example", "Northwind Weekly", "News for Northwind Weekly",
         "A reading room for Northwind Weekly", "Dear Editor,"},
        // A field with a line break and a header of its own stays inside the subject.
        {"Fen Gazette", "Eve\r\nBcc: all@example.org, Editor", "eve@fen.example", "Fen Gazette",
         "News for Eve Bcc: all@example.org", "A reading room for Fen Gazette", "Dear Eve,"},
    };
    for (const Want& w : table) Add(w.outlet, w.detail2, w.email);
    // Over one connection and over four, each rendering its own contacts'.
    for (int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        // The first round has marked the contacts as sent. They must be waiting again, or the
        // second would have nothing to do.
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
        if (connections > 1) {
            // The first round stopped its server, so the second needs a new one, and the settings
            // need its port.
            server = std::make_unique<zarvo::test::SecureSmtpServer>(plain);
            ASSERT_NE(server->Port(), 0) << "aiosmtpd did not start";
            settings.ServerPort = server->Port();
        }
        settings.Connections = static_cast<std::uint8_t>(connections);
        result = RunMailing(ctx, &status);
        // The server is stopped before its messages are counted and its files read.
        ASSERT_TRUE(server->Stop());
        EXPECT_EQ(result.SentCount, 4);
        ASSERT_EQ(server->MessageCount(), 4);  // one each, although the settings ask for groups of ten
        std::set<std::string> seen;
        for (int m = 0; m < 4; ++m) {
            const auto info = server->Info(m);
            // The messages arrive in the directory's order over one connection only.
            const Want* found = nullptr;
            for (const Want& w : table)
                if (InfoField(info, "rcpt_to") == w.email) found = &w;
            ASSERT_NE(found, nullptr);
            // Over one connection message m must belong to row m, which checks the order too. Over
            // four the row is looked up by recipient, as the sessions may finish in any order.
            const Want& w = connections == 1 ? table[m] : *found;
            SCOPED_TRACE(w.email);
            seen.insert(w.email);
            EXPECT_EQ(InfoField(info, "rcpt_to"), w.email);
            EXPECT_EQ(InfoField(info, "To_addr"), w.email);
            EXPECT_EQ(InfoField(info, "To_name"), w.to);
            EXPECT_EQ(InfoField(info, "subject_text"), w.subject);
            EXPECT_EQ(InfoField(info, "header_defects"), "0");
            const std::string raw = zarvo::test::ReadFileBytes(server->File(m, "raw"));
            // "Bcc:" rightly occurs within Eve's subject, so only one that begins a line would be
            // a header of its own.
            EXPECT_EQ(raw.find("\r\nBcc:"), std::string::npos);
            const std::string text = zarvo::test::ReadFileBytes(server->File(m, "part0"));
            const std::string html = zarvo::test::ReadFileBytes(server->File(m, "part1"));
            // The text part as it went out, with its CR LF line ends.
            EXPECT_NE(text.find(std::string(w.headline) + "\r\n"), std::string::npos) << text;
            EXPECT_NE(text.find(std::string(w.greeting) + "\r\n\r\nthe room opens {on Monday}."), std::string::npos)
                << text;
            EXPECT_EQ(text.find("{first"), std::string::npos) << text;
            EXPECT_NE(html.find(w.greeting), std::string::npos) << html;
            EXPECT_NE(html.find(w.headline), std::string::npos) << html;
        }
        // Looking rows up by recipient would accept the same contact twice. Four different
        // addresses among four messages show that each got exactly one.
        EXPECT_EQ(seen.size(), 4u);
    }
}

TEST_F(GreetingRun, TestModeSendsTheFirstContactsVersionsToTheTestAddress) {
    std::strcpy(release->ReleaseText, "Dear {first|Editor}, news.");
    settings.TestMode = 1;
    std::strcpy(settings.TestAddress, "me@test.example");
    // Twelve contacts are two more than the group size of ten, so the test sees where test mode
    // stops.
    for (int i = 0; i < 12; ++i) {
        const std::string detail = "Person" + std::to_string(i) + " Surname, Editor";
        const std::string email = "c" + std::to_string(i) + "@example.org";
        Add(("Outlet " + std::to_string(i)).c_str(), detail.c_str(), email.c_str());
    }
    result = RunMailing(ctx, &status);
    ASSERT_TRUE(server->Stop());
    ASSERT_EQ(server->MessageCount(), 10);
    for (int m = 0; m < 10; ++m) {
        const auto info = server->Info(m);
        EXPECT_EQ(InfoField(info, "rcpt_to"), "me@test.example");
        EXPECT_EQ(InfoField(info, "To_addr"), "me@test.example");
        const std::string text = zarvo::test::ReadFileBytes(server->File(m, "part0"));
        // The comma after the number matters: "Dear Person1," cannot match a greeting to Person10
        // or Person11.
        EXPECT_NE(text.find("Dear Person" + std::to_string(m) + ", news."), std::string::npos) << text;
    }
    // A test run reaches no contact, so all twelve must still be waiting for the real one.
    for (int i = 0; i < dir.Count(); ++i) EXPECT_EQ(dir.Items(i)->State, rsSelected);
}

TEST_F(GreetingRun, ProblemsStopTheRunBeforeItConnects) {
    Add("Caldrith Courier", "Wilhelmina Carrington, Editor", "w@courier.example");
    struct Case { const char* subject; const char* text; std::string says; } cases[] = {
        {"News for {nmae}", "Text.", Fmt(Txt(txGreetingUnknown), "{nmae}")},
        {"News", "Dear {first", Fmt(Txt(txGreetingUnclosed), "{first")},
        // Filled in, the subject would not fit its 255 bytes: refused, never cut.
        {"", "Text.", Fmt(Txt(txGreetingTooLong), "Caldrith Courier", "w@courier.example")},
    };
    std::string longSubject;
    while (longSubject.size() < 240) longSubject += "\xC3\xA9";
    // As typed the subject fits: 120 two-byte letters are 240 bytes, and "{name}" makes 246. With
    // the 21 bytes of "Wilhelmina Carrington" it comes to 261, over the limit of 255.
    longSubject += "{name}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        // An empty subject in the table stands for longSubject, which is built at run time.
        CopyToSlot(release->Subject, sizeof release->Subject, *c.subject ? c.subject : longSubject.c_str());
        CopyToSlot(release->ReleaseText, sizeof release->ReleaseText, c.text);
        // Cleared for each case, so that the one box expected below comes from this run.
        host.boxes.clear();
        const std::string check = GreetingCheck(*release, dir);
        EXPECT_NE(check.find(c.says), std::string::npos) << check;
        result = RunMailing(ctx, &status);
        ASSERT_EQ(host.boxes.size(), 1u);
        // The run shows the same notice that GreetingCheck gives beforehand, so both must find the
        // same problems.
        EXPECT_EQ(host.boxes[0], check);
        EXPECT_EQ(dir.Items(0)->State, rsSelected);
    }
    ASSERT_TRUE(server->Stop());
    // One server stands through all three cases, so a message from any of them would be counted
    // here.
    EXPECT_EQ(server->MessageCount(), 0);
    EXPECT_FALSE(zarvo::test::FileExists(tmp.File("spring.txt")));
}
