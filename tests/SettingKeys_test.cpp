// The settings by name: what each kind of key takes and refuses (with the
// Preferences dialog's words), that a value taken survives the settings file,
// that a secret is never shown, and that --help lists every key.
#include "settings/SettingKeys.h"

#include <gtest/gtest.h>

#include <string>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "settings/Settings.h"
#include "support/TestSupport.h"

namespace zarvo {
namespace {

// Gives settings as text under their key names and compares what comes back: the normalised text,
// the refusal, or the saved file. The first test runs a table of values, each row on fresh
// defaults, so the order of the rows does not matter. The second carries a group of assignments
// through a save and a load, and the third holds the splitter and the help text against the key
// table. Every test restores the built-in texts first, because expected messages are looked up
// with Txt.
struct KeyCase {
    const char* key;
    const char* value;
    // Need not equal the value given: "GMAIL" is shown as "gmail" and " 22:00 - 06:00 " as
    // "22:00-06:00". An empty string still means accepted, as for an empty greeting-name.
    const char* shown;  // what --show-settings gives back after it; null: refused
    // Searched for as a substring, so a fragment is enough. It must not be null where shown is
    // null, since the refusal branch passes it to std::string::find.
    const char* says;   // part of the refusal
};

TEST(SettingKeys, EachKindTakesWhatItShouldAndRefusesTheRest) {
    // Has to come before the table, because Txt is called while the rows are being initialised.
    RestoreBuiltinTexts();
    const KeyCase cases[] = {
        {"server", "smtp.example.net", "smtp.example.net", nullptr},
        {"server", "smtp.example.net\r\nRSET", nullptr, "control characters"},
        {"port", "587", "587", nullptr},
        {"port", "0", nullptr, Txt(txPortOutOfRange)},
        {"port", "65536", nullptr, Txt(txPortOutOfRange)},
        {"port", "58a", nullptr, Txt(txPortOutOfRange)},
        {"port", "-1", nullptr, Txt(txPortOutOfRange)},
        {"port", "", nullptr, Txt(txPortOutOfRange)},
        {"security", "STARTTLS", "starttls", nullptr},
        {"security", "tls", "tls", nullptr},
        {"security", "ssl", nullptr, "none, starttls, tls"},
        {"auth", "oauth", "oauth", nullptr},
        {"auth", "password", "password", nullptr},
        {"auth", "none", "none", nullptr},
        {"auth", "kerberos", nullptr, "none, password, oauth"},
        {"group-size", "50", "50", nullptr},
        {"group-size", "0", nullptr, Txt(txGroupSizeTooSmall)},
        {"group-size", "ten", nullptr, "'ten' is not a valid integer value"},
        {"group-size", "2147483648", nullptr, Txt(txGroupSizeTooSmall)},
        {"connections", "8", "8", nullptr},
        {"connections", "9", nullptr, "from 1 to 8"},
        {"connections", "x", nullptr, "needs a whole number"},
        {"format", "plain", "plain", nullptr},
        {"format", "html", "html", nullptr},
        {"format", "", nullptr, "plain, html"},
        {"test-mode", "yes", "on", nullptr},
        {"test-mode", "OFF", "off", nullptr},
        {"test-mode", "maybe", nullptr, "on, off"},
        {"greeting-name", "mail.example.org", "mail.example.org", nullptr},
        {"greeting-name", "[192.0.2.10]", "[192.0.2.10]", nullptr},
        {"greeting-name", "my pc", nullptr, "is not a host name"},
        {"greeting-name", "", "", nullptr},  // empty: the program chooses
        {"reply-to", "desk@example.org", "desk@example.org", nullptr},
        {"reply-to", "desk@", nullptr, "is not a valid e-mail address for replies"},
        {"unsubscribe-address", "not an address", nullptr, "unsubscribe requests"},
        {"retry-wait", "90", "90", nullptr},
        {"retry-wait", "86401", nullptr, "from 0 to 86400"},
        {"timeout.greeting", "0", nullptr, "from 1 to 3600"},
        {"timeout.data-end", "900", "900", nullptr},
        {"attachment-limit", "0", "0", nullptr},
        {"attachment-limit", "9223372036854775808", nullptr, "must be a number from 0"},
        {"oauth.provider", "google", "google", nullptr},
        {"oauth.provider", "yahoo", nullptr, "microsoft, google, oidc"},
        {"oauth.issuer", "https://login.example.com/realm", "https://login.example.com/realm", nullptr},
        {"oauth.issuer", "http://127.0.0.1:8080", nullptr, "must begin with https://"},
        // A token request in the clear over the network: never.
        {"oauth.issuer", "http://login.example.com", nullptr, "must begin with https://"},
                        {"preset", "gmail", "gmail", nullptr},
        {"preset", "GMAIL", "gmail", nullptr},
        {"preset", "hotmail", nullptr, "microsoft365, outlook, gmail"},
        {"colour", "blue", nullptr, "there is no setting \"colour\""},
        // The sending hours: the start and the end together, a night taken,
        // a stretch of no length refused in the dialog's words.
        {"window.enabled", "on", "on", nullptr},
        {"window.hours", "8:30-18:00", "08:30-18:00", nullptr},
        {"window.hours", " 22:00 - 06:00 ", "22:00-06:00", nullptr},
        {"window.hours", "17:00-17:00", nullptr, "start and end at the same time (17:00)"},
        {"window.hours", "24:00-06:00", nullptr, "needs HH:MM-HH:MM"},
        {"window.hours", "09:00", nullptr, "needs HH:MM-HH:MM"},
        {"window.hours", "0900-1700", nullptr, "needs HH:MM-HH:MM"},
        {"window.days", "MON-fri", "mon-fri", nullptr},
        {"window.days", "mon,wed,fri", "mon,wed,fri", nullptr},
        {"window.days", "fri-mon", "mon,fri-sun", nullptr},
        {"window.days", "all", "all", nullptr},
        {"window.days", "", nullptr, "needs days such as mon-fri"},
        {"window.days", "weekdays", nullptr, "needs days such as mon-fri"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        TSettings s;
        SetDefaultSettings(&s);
        // Copied after the defaults are set and before the value is tried, so a refused row has an
        // untouched state to be compared with.
        const TSettings before = s;
        std::string error, checked;
        const bool ok = SetSettingKey(&s, c.key, c.value, &error);
        // The check without a settings object must reach the same verdict as the call that stores
        // the value; for refusals the wording is compared as well, further down.
        EXPECT_EQ(CheckSettingValue(c.key, c.value, &checked), ok);
        EXPECT_EQ(ok, c.shown != nullptr) << error;
        if (ok) {
            // The lookup result is dereferenced, which is why it happens only for accepted rows;
            // the unknown key "colour" goes to the other branch.
            EXPECT_EQ(ShowSettingKey(s, *FindSettingKey(c.key)), c.shown);
        } else {
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            EXPECT_EQ(checked, error);
            // Compares the whole listing, not one key. With "17:00-17:00", a start stored before
            // the refusal would show up against the default start of 09:00.
            EXPECT_EQ(ShowSettings(s), ShowSettings(before)) << "a refused value changed the settings";
        }
    }
}

TEST(SettingKeys, ValuesSurviveTheFileAndAFileWithoutThemStaysAsItWas) {
    RestoreBuiltinTexts();
    test::TempDir tmp;
    TSettings plain;
    SetDefaultSettings(&plain);
    ASSERT_TRUE(SaveSettings(&plain, tmp.File("plain.cfg")));
    // The reference for the last check of this test: the bytes written for plain defaults.
    const std::string plainBytes = test::ReadFileBytes(tmp.File("plain.cfg"));

    TSettings s = plain;
    std::string error;
    // Neither auth nor oauth.provider is assigned here, yet both are expected below, so they have
    // to follow from these assignments.
    for (const char* a : {"preset=workspace", "user=ann@example.org", "oauth.client-id=123.apps.example",
                          "oauth.client-secret=GOCSPX-public", "oauth.scope=https://mail.google.com/",
                          "timeout.command=45", "connections=3"}) {
        std::string key, value;
        ASSERT_TRUE(SplitSetting(a, &key, &value)) << a;
        ASSERT_TRUE(SetSettingKey(&s, key, value, &error)) << a << ": " << error;
    }
    ASSERT_TRUE(SaveSettings(&s, tmp.File("set.cfg")));
    TSettings back;
    // Loading leaves fields that the file does not carry as they were, so the target needs defined
    // values first.
    SetDefaultSettings(&back);
    ASSERT_TRUE(LoadSettings(&back, tmp.File("set.cfg")));
    EXPECT_EQ(ShowSettings(back), ShowSettings(s));
    // The key takes seconds and the field holds milliseconds: 45 becomes 45000.
    EXPECT_EQ(back.CommandLimitMs, 45000u);
    EXPECT_EQ(back.AuthMethod, amOAuth);
    EXPECT_EQ(back.OAuthProvider, opGoogle);
    // Read from the field itself, because the listings compared above do not reveal the secret's
    // text.
    EXPECT_STREQ(back.OAuthClientSecret, "GOCSPX-public");
    // The client secret is kept, but never listed.
    const std::string shown = ShowSettings(back);
    EXPECT_EQ(shown.find("GOCSPX-public"), std::string::npos) << shown;
    // The absence of the secret would also be satisfied by a listing that dropped the key, so the
    // line with its placeholder text is required too.
    EXPECT_NE(shown.find("oauth.client-secret = " + std::string(Txt(txSettingSecretSet))), std::string::npos);

    // The old file format, byte for byte, when nothing new is set.
    TSettings again;
    SetDefaultSettings(&again);
    ASSERT_TRUE(LoadSettings(&again, tmp.File("plain.cfg")));
    ASSERT_TRUE(SaveSettings(&again, tmp.File("again.cfg")));
    // Loading and saving defaults must not add anything to the file, or the bytes would differ
    // from the first save.
    EXPECT_EQ(test::ReadFileBytes(tmp.File("again.cfg")), plainBytes);
}

TEST(SettingKeys, SplittingAndTheHelpList) {
    RestoreBuiltinTexts();
    struct Split { const char* text; bool ok; const char* key; const char* value; } splits[] = {
        {"port=587", true, "port", "587"},
        {"user=a=b", true, "user", "a=b"},  // the first '=' divides
        {"reply-to=", true, "reply-to", ""},
        {"=587", false, "", ""},
        {"port", false, "", ""},
    };
    for (const Split& c : splits) {
        std::string key, value;
        EXPECT_EQ(SplitSetting(c.text, &key, &value), c.ok) << c.text;
        // For refused texts the key and value are not compared; the empty strings in those rows
        // only fill the fields.
        if (c.ok) {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(value, c.value);
        }
    }
    const std::string help = SettingKeysHelp();
    for (const TSettingKey& k : SettingKeys()) {
        // The spaces on both sides tie the match to a whole name; without them "auth" would be
        // found inside "oauth.provider".
        EXPECT_NE(help.find(std::string("  ") + k.name + " "), std::string::npos) << k.name;
        EXPECT_NE(k.help, txSettingKeyNoHelp) << k.name << " has no description";
        // Compares addresses: a lookup by name returns one entry, so a second entry of the same
        // name fails here. The lookup must therefore hand out the table's own entries, not copies.
        EXPECT_EQ(FindSettingKey(k.name), &k) << k.name << " is in the table twice";
    }
}

}  // namespace
}  // namespace zarvo
