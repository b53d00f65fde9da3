// The provider presets: the data file built into the program holds what each
// provider documents, every value with its source, in keys the settings know;
// choosing one sets those keys; the parser says where a file is wrong.
#include "settings/Presets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "settings/SettingKeys.h"

namespace zarvo {
namespace {

TEST(Presets, EveryValueHasItsSourceAndAKeyTheSettingsKnow) {
    RestoreBuiltinTexts();
    const TPresetTable& table = BuiltinPresets();
    // An assertion, because the loop below would pass on an empty table without checking anything.
    // It is a lower bound, so a new preset does not break it.
    ASSERT_GE(table.presets.size(), 18u);
    // Limit keys skip CheckSettingValue below, so this set is what catches a misspelt one. A new
    // kind of limit in the data file has to be added here too.
    const std::set<std::string> limits = {"limit.messages-per-second", "limit.messages-per-minute",
                                          "limit.messages-per-day", "limit.recipients-per-day",
                                          "limit.recipients-per-message"};
    for (const TPreset& p : table.presets) {
        SCOPED_TRACE(p.id);
        EXPECT_FALSE(p.name.empty());
        EXPECT_TRUE(p.kind == "mailbox" || p.kind == "service") << p.kind;
        EXPECT_FALSE(p.note.empty());
        for (const TPresetLine& v : p.values) {
            SCOPED_TRACE(v.key);
            // rfind with position 0 can match only at the start of the text, so this tests for a
            // prefix.
            EXPECT_EQ(v.source.rfind("https://", 0), 0u) << "line " << v.line << " has no source";
            if (v.key.rfind("limit.", 0) == 0) {
                EXPECT_TRUE(limits.count(v.key)) << "an unknown limit";
                // stoull throws when the value does not begin with a number, and that fails the
                // test as well. A limit of 0 is not accepted in a preset.
                EXPECT_GT(std::stoull(v.value), 0u);
                continue;
            }
            std::string error;
            EXPECT_TRUE(CheckSettingValue(v.key, v.value, &error)) << error;
        }
        // This preset stands for a server the user enters, so it has no login values to check.
        if (p.id == "other") continue;
        for (const char* must : {"server", "port", "security", "auth"}) EXPECT_FALSE(p.Value(must).empty()) << must;
        // The login goes only over an encrypted connection.
        EXPECT_NE(p.Value("security"), "none");
        if (p.Value("auth") == "oauth") {
            // A preset that signs in by OAuth must name a provider the table holds, or there would
            // be no endpoints to sign in at.
            EXPECT_NE(FindOAuthProvider(p.Value("oauth.provider")), nullptr);
        }
    }
    for (const char* id : {"microsoft", "google"}) {
        const TOAuthProviderData* p = FindOAuthProvider(id);
        // The assertion leaves the test on a missing provider. That protects the uses of p below
        // and also the two scope checks after the loop, which use the pointer without a check of
        // their own.
        ASSERT_NE(p, nullptr) << id;
        EXPECT_EQ(p->authorizationEndpoint.rfind("https://", 0), 0u);
        EXPECT_EQ(p->tokenEndpoint.rfind("https://", 0), 0u);
        for (const TPresetLine& v : p->values) EXPECT_FALSE(v.source.empty()) << id << " " << v.key;
    }
    EXPECT_EQ(FindOAuthProvider("microsoft")->scope, "https://outlook.office.com/SMTP.Send offline_access");
    EXPECT_EQ(FindOAuthProvider("google")->scope, "https://mail.google.com/");
}

TEST(Presets, ChoosingOneFillsTheLoginAndKeepsTheRest) {
    RestoreBuiltinTexts();
    struct Case { const char* id; const char* server; std::uint16_t port; std::uint16_t security; const char* auth; const char* user; } cases[] = {
        {"microsoft365", "smtp.office365.com", 587, ssStartTls, "oauth", "ann@example.org"},
        {"outlook", "smtp-mail.outlook.com", 587, ssStartTls, "oauth", "ann@example.org"},
        {"gmail", "smtp.gmail.com", 587, ssStartTls, "oauth", "ann@example.org"},
        {"workspace", "smtp.gmail.com", 587, ssStartTls, "oauth", "ann@example.org"},
        {"yahoo", "smtp.mail.yahoo.com", 465, ssTls, "password", "ann@example.org"},
        {"icloud", "smtp.mail.me.com", 587, ssStartTls, "password", "ann@example.org"},
        {"fastmail", "smtp.fastmail.com", 465, ssTls, "password", "ann@example.org"},
        {"ses-eu-west-1", "email-smtp.eu-west-1.amazonaws.com", 587, ssStartTls, "password", "ann@example.org"},
        {"sendgrid", "smtp.sendgrid.net", 587, ssStartTls, "password", "apikey"},  // a fixed user name
        {"postmark", "smtp.postmarkapp.com", 587, ssStartTls, "password", "ann@example.org"},
        {"mailgun-eu", "smtp.eu.mailgun.org", 587, ssStartTls, "password", "ann@example.org"},
        {"brevo", "smtp-relay.brevo.com", 587, ssStartTls, "password", "ann@example.org"},
        {"other", "mail.example.org", 25, ssNone, "none", "ann@example.org"},  // changes nothing but its name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        TSettings s;
        SetDefaultSettings(&s);
        // Server and user are filled in before the choice, so the row for "other" can show that
        // they survive. The port 25, ssNone and "none" of that row are what SetDefaultSettings
        // gave.
        std::strcpy(s.SmtpServer, "mail.example.org");
        std::strcpy(s.SmtpUser, "ann@example.org");
        // A value no preset should touch; it is checked again after the choice.
        s.GroupSize = 20;
        std::string error;
        // The preset is chosen through the general call for setting a key, so one key given here
        // changes several fields of the settings.
        ASSERT_TRUE(SetSettingKey(&s, "preset", c.id, &error)) << error;
        EXPECT_STREQ(s.SmtpServer, c.server);
        EXPECT_EQ(s.ServerPort, c.port);
        EXPECT_EQ(s.Security, c.security);
        EXPECT_EQ(ShowSettingKey(s, *FindSettingKey("auth")), c.auth);
        EXPECT_STREQ(s.SmtpUser, c.user);
        EXPECT_STREQ(s.Preset, c.id);
        EXPECT_EQ(s.GroupSize, 20);  // not the preset's business
    }
    // The sending limits are there for pacing a run.
    EXPECT_EQ(FindPreset("ses-us-east-1")->Value("limit.messages-per-second"), "1");
    EXPECT_EQ(FindPreset("ses-us-east-1")->Value("limit.messages-per-day"), "200");
    EXPECT_EQ(FindPreset("microsoft365")->Value("limit.recipients-per-day"), "10000");
    EXPECT_EQ(FindPreset("gmail")->Value("limit.recipients-per-day"), "500");
}

TEST(Presets, TheParserSaysWhereTheFileIsWrong) {
    RestoreBuiltinTexts();
    // For a failing text, says is a part of the message that must appear. A text of comments alone
    // is valid, a value before the first section is not, and an unknown key in a provider gets the
    // same message as a line without "=".
    struct Case { const char* text; bool ok; const char* says; } cases[] = {
        {"# only a comment\n\n", true, ""},
        {"[preset a]\nname = A\n# source: https://a.example/doc\nserver = a.example\n", true, ""},
        {"server = a.example\n", false, "line 1"},
        {"[preset a]\nserver\n", false, "line 2: \"server\" is no KEY = VALUE"},
        {"[preset]\n", false, "is no [preset ID]"},
        {"[presets a]\n", false, "is no [preset ID]"},
        {"[preset a\n", false, "is no [preset ID]"},
        {"[preset a]\n[preset a]\n", false, "line 2: \"a\" is there twice"},
        {"[provider p]\ncolour = blue\n", false, "is no KEY = VALUE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Table and error are new for each text, so nothing from an earlier case can decide this
        // one.
        TPresetTable t;
        std::string error;
        EXPECT_EQ(ParsePresets(c.text, &t, &error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        }
    }
    // A source belongs to the values below it in its own section only.
    TPresetTable t;
    std::string error;
    // The source comment holds for port = 1. The header of preset b ends its reach, so port = 2
    // gets an empty source, not the one of its neighbour.
    ASSERT_TRUE(ParsePresets("[preset a]\n# source: https://a.example\nport = 1\n[preset b]\nport = 2\n", &t, &error));
    EXPECT_EQ(t.presets[0].values[0].source, "https://a.example");
    EXPECT_EQ(t.presets[1].values[0].source, "");
}

// The preset a refused password login leads to: the one chosen when it signs
// in there, else the one for the server and the kind of login.
TEST(Presets, TheSignInOfferedFitsTheServerAndTheLogin) {
    // The first three columns go into the settings, provider is the service asked about, and
    // preset is the id expected back, empty when the provider is unknown.
    struct Case {
        const char *chosen, *server, *user, *provider, *preset;
    } cases[] = {
        {"", "smtp.office365.com", "ann@press.example", "microsoft", "microsoft365"},
        {"", "SMTP.Office365.com", "ann@hotmail.com", "microsoft", "microsoft365"},  // the server says whose
        {"", "smtp-mail.outlook.com", "ann@outlook.com", "microsoft", "outlook"},
        {"", "smtp-mail.outlook.com", "ann@press.example", "microsoft", "outlook"},   // its only preset
        {"", "smtp.gmail.com", "ann@gmail.com", "google", "gmail"},
        {"", "smtp.gmail.com", "Ann@GoogleMail.com", "google", "gmail"},
        {"", "smtp.gmail.com", "ann@press.example", "google", "workspace"},
        {"", "mail.press.example", "ann@press.example", "microsoft", "microsoft365"},  // the provider's first
        {"workspace", "smtp.gmail.com", "ann@gmail.com", "google", "workspace"},       // the user's choice stands
        {"gmail", "smtp.office365.com", "ann@press.example", "microsoft", "microsoft365"},  // not Microsoft's
        {"", "smtp.gmail.com", "ann@gmail.com", "nobody", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.user);
        TSettings s;
        SetDefaultSettings(&s);
        CopyToSlot(s.Preset, sizeof s.Preset, c.chosen);
        CopyToSlot(s.SmtpServer, sizeof s.SmtpServer, c.server);
        CopyToSlot(s.SmtpUser, sizeof s.SmtpUser, c.user);
        // The rows fix an order. A chosen preset counts if it belongs to the provider; else the
        // server decides, whatever the case of its letters. Where two presets share a server, the
        // address does: at smtp.gmail.com a gmail.com or googlemail.com address gives gmail,
        // another domain workspace. A server no preset names gives the provider's first.
        EXPECT_EQ(SignInPreset(s, c.provider), c.preset);
    }
}

}  // namespace
}  // namespace zarvo
