// The settings file: defaults, exact bytes, damaged and foreign files.
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/BuiltinTexts.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;

namespace {
TSettings Defaults() {
    TSettings s;
    std::memset(&s, 0x5A, sizeof s);
    SetDefaultSettings(&s);
    return s;
}
}  // namespace

TEST(Settings, Defaults) {
    TSettings s = Defaults();
    EXPECT_STREQ(s.SmtpServer, "");
    EXPECT_EQ(s.ServerPort, 25);
    EXPECT_EQ(s.GroupSize, 1);
    EXPECT_EQ(s.TestMode, 0);
    EXPECT_STREQ(s.TestAddress, "");
    EXPECT_EQ(s.MailKind, mkHtml);
    EXPECT_EQ(s.Security, ssNone);
    EXPECT_EQ(s.UseAuth, 0);
    EXPECT_EQ(s.Reserved3 | s.Reserved4, 0);
    EXPECT_STREQ(s.LastProject, "");
    EXPECT_EQ(s.ShowAbout, 1);
    EXPECT_EQ(s.Reserved5, 60);
    EXPECT_STREQ(s.SmtpUser, "");
    // A person watches the greeting and the handshake; the rest are RFC 5321's.
    EXPECT_EQ(s.GreetingLimitMs, 60000u);
    EXPECT_EQ(s.HandshakeLimitMs, 60000u);
    EXPECT_EQ(s.CommandLimitMs, 300000u);
    EXPECT_EQ(s.DataStartLimitMs, 120000u);
    EXPECT_EQ(s.DataBlockLimitMs, 180000u);
    EXPECT_EQ(s.DataEndLimitMs, 600000u);
    EXPECT_EQ(s.Retries, 3);
    EXPECT_EQ(s.RetryWaitMs, 60000u);
    EXPECT_EQ(s.Reconnects, 3);
}

TEST(Settings, DefaultFileIs47BytesExactly) {
    TempDir dir;
    TSettings s = Defaults();
    ASSERT_TRUE(SaveSettings(&s, dir.File("ZVR.CFG")));
    std::string want = Txt(txSettingsSignature);
    want += std::string("\0\0" "\x19\0" "\x01\0\0\0" "\0" "\0\0" "\x02" "\0\0\0\0\0\0\0\0" "\0\0" "\x01" "\x3C\0", 25);
    EXPECT_EQ(ReadFileBytes(dir.File("ZVR.CFG")), want);
    EXPECT_EQ(want.size(), 47u);
}

TEST(Settings, EveryFieldRoundTrips) {
    TempDir dir;
    TSettings s = Defaults();
    std::memset(s.SmtpServer, 's', 255);
    s.SmtpServer[255] = '\0';
    s.ServerPort = 2525;
    s.GroupSize = 50;
    s.TestMode = 1;
    std::strcpy(s.TestAddress, "test@example.com");
    s.MailKind = mkPlain;
    s.Security = ssTls;
    s.UseAuth = 1;
    s.Reserved3 = 3;
    s.Reserved4 = 4;
    std::memset(s.LastProject, 'p', 259);
    s.LastProject[259] = '\0';
    s.ShowAbout = 0;
    s.Reserved5 = 12345;
    std::memset(s.SmtpUser, 'u', 255);
    s.SmtpUser[255] = '\0';
    s.GreetingLimitMs = 1;
    s.CommandLimitMs = 2;
    s.DataStartLimitMs = 3;
    s.DataBlockLimitMs = 4;
    s.DataEndLimitMs = 5;
    s.HandshakeLimitMs = 0xFFFFFFFFu;
    s.Retries = 0;
    s.RetryWaitMs = 0;
    s.Reconnects = 7;
    ASSERT_TRUE(SaveSettings(&s, dir.File("c")));
    TSettings back = Defaults();
    ASSERT_TRUE(LoadSettings(&back, dir.File("c")));
    EXPECT_EQ(0, std::memcmp(&s, &back, sizeof s));
}

TEST(Settings, StoredValuesThatNeedCare) {
    TempDir dir;
    TSettings s = Defaults();
    ASSERT_TRUE(SaveSettings(&s, dir.File("c")));
    std::string b = ReadFileBytes(dir.File("c"));
    struct Case { std::size_t at; std::string bytes; int kind, group; } cases[] = {
        {33, "\x01", mkHtml, 1}, {33, "\x07", mkHtml, 1}, {33, std::string("\0", 1), mkPlain, 1},
        {26, std::string("\0\0\0\0", 4), mkHtml, 1}, {26, "\xF6\xFF\xFF\xFF", mkHtml, 1},  // 0 and -10 become 1
        {26, std::string("\xF4\x01\0\0", 4), mkHtml, 500},
    };
    for (const auto& c : cases) {
        std::string d = b;
        d.replace(c.at, c.bytes.size(), c.bytes);
        WriteFileBytes(dir.File("d"), d);
        TSettings got = Defaults();
        ASSERT_TRUE(LoadSettings(&got, dir.File("d")));
        EXPECT_EQ(got.MailKind, c.kind);
        EXPECT_EQ(got.GroupSize, c.group);
    }
}

TEST(Settings, ForeignAndShortFiles) {
    TempDir dir;
    TSettings s = Defaults();
    std::strcpy(s.SmtpServer, "mail.example.com");
    s.GroupSize = 20;
    ASSERT_TRUE(SaveSettings(&s, dir.File("c")));
    std::string b = ReadFileBytes(dir.File("c"));

    std::string lower = b;
    lower[0] = static_cast<char>(lower[0] + 32);  // one letter in another case
    WriteFileBytes(dir.File("d"), lower);
    TSettings got = Defaults();
    EXPECT_FALSE(LoadSettings(&got, dir.File("d")));
    EXPECT_STREQ(got.SmtpServer, "");
    EXPECT_FALSE(LoadSettings(&got, dir.File("missing")));

    // Fields wholly behind the end keep what they held.
    for (std::size_t len = 22; len <= b.size(); ++len) {
        WriteFileBytes(dir.File("d"), b.substr(0, len));
        TSettings cut = Defaults();
        std::strcpy(cut.LastProject, "before");
        EXPECT_TRUE(LoadSettings(&cut, dir.File("d"))) << len;
        if (len < 22 + 2 + 16) EXPECT_STREQ(cut.LastProject, "before");
        if (len == b.size()) EXPECT_STREQ(cut.LastProject, "");
        if (len >= 22 + 2 + 16 + 2 + 4) EXPECT_EQ(cut.GroupSize, 20) << len;
    }
}

// The secure-sending fields in the file: the reserved places and a text after
// Reserved5, both ways between the older format and this one.
TEST(Settings, SecureSendingFieldsKeepTheOlderFormat) {
    TempDir dir;
    const std::string sig = Txt(txSettingsSignature);
    // A file of the older format (with a server and port 587 set by hand).
    const std::string older = sig + std::string("\x04\0" "mail" "\x4B\x02" "\x01\0\0\0" "\0" "\0\0" "\x02"
                                                "\0\0\0\0\0\0\0\0" "\0\0" "\x01" "\x3C\0", 29);
    WriteFileBytes(dir.File("old"), older);
    TSettings got = Defaults();
    ASSERT_TRUE(LoadSettings(&got, dir.File("old")));
    EXPECT_STREQ(got.SmtpServer, "mail");
    EXPECT_EQ(got.ServerPort, 587);
    EXPECT_EQ(got.Security, ssNone);
    EXPECT_EQ(got.UseAuth, 0);
    EXPECT_STREQ(got.SmtpUser, "");
    EXPECT_EQ(got.Reserved5, 60);
    // Saved again unchanged, it is the same file byte for byte.
    ASSERT_TRUE(SaveSettings(&got, dir.File("again")));
    EXPECT_EQ(ReadFileBytes(dir.File("again")), older);

    // Written now: the older layout up to Reserved5, then the user name.
    got.Security = ssStartTls;
    got.UseAuth = 1;
    std::strcpy(got.SmtpUser, "ann@example.com");
    ASSERT_TRUE(SaveSettings(&got, dir.File("new")));
    std::string want = older;
    want.replace(22 + 6 + 2 + 4 + 1 + 2 + 1, 4, std::string("\x01\0\x01\0", 4));
    want += std::string("\x0F\0", 2) + "ann@example.com";
    EXPECT_EQ(ReadFileBytes(dir.File("new")), want);
    TSettings back = Defaults();
    ASSERT_TRUE(LoadSettings(&back, dir.File("new")));
    EXPECT_EQ(0, std::memcmp(&got, &back, sizeof got));

    // Up to Reserved5 the layout is the older one (above, byte for byte), so a
    // reader of the older format, which stops there, reads the file as before.
    // Cut there, the reserved places still carry the choices.
    const std::size_t olderEnd = want.size() - 17;
    TSettings cut = Defaults();
    std::strcpy(cut.SmtpUser, "kept");
    WriteFileBytes(dir.File("cut"), want.substr(0, olderEnd));
    ASSERT_TRUE(LoadSettings(&cut, dir.File("cut")));
    EXPECT_EQ(cut.Security, ssStartTls);
    EXPECT_EQ(cut.UseAuth, 1);
    EXPECT_STREQ(cut.SmtpUser, "kept");

    // A security value that no choice has (a later version's, or damage) asks
    // for encryption, and a save that changes nothing writes it back as it was.
    for (unsigned char value : {3, 7, 0xFF}) {
        std::string odd = want;
        odd[22 + 6 + 2 + 4 + 1 + 2 + 1] = static_cast<char>(value);
        WriteFileBytes(dir.File("odd"), odd);
        ASSERT_TRUE(LoadSettings(&cut, dir.File("odd")));
        EXPECT_EQ(SecurityChoice(cut.Security), ssStartTls) << int(value);
        ASSERT_TRUE(SaveSettings(&cut, dir.File("odd again")));
        EXPECT_EQ(ReadFileBytes(dir.File("odd again")), odd) << int(value);
    }
    EXPECT_EQ(SecurityChoice(0x100), ssStartTls);  // the slot's high byte counts too
    for (std::uint16_t known : {ssNone, ssStartTls, ssTls}) EXPECT_EQ(SecurityChoice(known), known);
}

// The extension behind the user name: records of a later version are carried
// through a save here unchanged, even behind an empty user name, and a record
// cut short ends the extension without touching what was read before it.
TEST(Settings, ExtensionRecordsThisVersionDoesNotKnowAreKept) {
    TempDir dir;
    TSettings base = Defaults();
    ASSERT_TRUE(SaveSettings(&base, dir.File("designed")));
    const std::string designed = ReadFileBytes(dir.File("designed"));
    ASSERT_EQ(designed.size(), 47u);
    const std::string later = std::string("\xF0\xFF" "\x03\0" "abc" "\xF1\xFF" "\0\0", 11);
    const std::string file = designed + std::string("\0\0", 2) + later;
    WriteFileBytes(dir.File("later"), file);
    TSettings got = Defaults();
    ASSERT_TRUE(LoadSettings(&got, dir.File("later")));
    EXPECT_STREQ(got.SmtpUser, "");
    EXPECT_EQ(got.UnknownExtensionLength, later.size());
    ASSERT_TRUE(SaveSettings(&got, dir.File("again")));
    EXPECT_EQ(ReadFileBytes(dir.File("again")), file);

    // A user name set here goes before the kept records.
    std::strcpy(got.SmtpUser, "ann");
    ASSERT_TRUE(SaveSettings(&got, dir.File("named")));
    EXPECT_EQ(ReadFileBytes(dir.File("named")), designed + std::string("\x03\0", 2) + "ann" + later);

    // Cut inside the second record's header, then inside the first's value.
    for (std::size_t keep : {later.size() - 2, std::size_t{6}}) {
        WriteFileBytes(dir.File("cut"), designed + std::string("\0\0", 2) + later.substr(0, keep));
        TSettings cut = Defaults();
        ASSERT_TRUE(LoadSettings(&cut, dir.File("cut")));
        EXPECT_EQ(cut.UnknownExtensionLength, keep >= 7 ? 7u : 0u) << keep;
        EXPECT_EQ(cut.GroupSize, 1);
    }
}

TEST(Settings, WindowPlacesGoIntoTheExtensionOnlyWhenRecorded) {
    TempDir dir;
    TSettings s = Defaults();
    EXPECT_EQ(s.MainWidth, 0);  // never placed
    EXPECT_EQ(s.ViewerWidth, 0);
    // A window on a screen left of the first one has a negative place.
    s.MainLeft = -1200;
    s.MainTop = 35;
    s.MainWidth = 900;
    s.MainHeight = 640;
    s.MainMaximized = 1;
    s.ViewerWidth = 700;
    s.ViewerHeight = 480;
    ASSERT_TRUE(SaveSettings(&s, dir.File("placed")));
    const std::string bytes = ReadFileBytes(dir.File("placed"));
    // 47 designed bytes, the empty user name (2), then 7 records of 4 + size.
    EXPECT_EQ(bytes.size(), 47u + 2 + 6 * (4 + 4) + (4 + 1));
    EXPECT_EQ(bytes.substr(49, 8), std::string("\x01\x03\x04\x00\x50\xFB\xFF\xFF", 8));  // -1200, little-endian
    TSettings back = Defaults();
    ASSERT_TRUE(LoadSettings(&back, dir.File("placed")));
    EXPECT_EQ(0, std::memcmp(&s, &back, sizeof s));
}

TEST(Settings, TrustedMailFieldsAreExtensionRecords) {
    TempDir dir;
    TSettings s = Defaults();
    EXPECT_STREQ(s.GreetingName, "");
    EXPECT_STREQ(s.ReplyTo, "");
    EXPECT_STREQ(s.UnsubscribeAddress, "");
    EXPECT_EQ(s.Unsubscribe, 1);
    ASSERT_TRUE(SaveSettings(&s, dir.File("designed")));
    const std::string designed = ReadFileBytes(dir.File("designed"));
    EXPECT_EQ(designed.size(), 47u);  // left at their defaults, nothing is added

    std::strcpy(s.GreetingName, "mail.example.com");
    std::strcpy(s.ReplyTo, "desk@example.com");
    s.Unsubscribe = 0;
    ASSERT_TRUE(SaveSettings(&s, dir.File("set")));
    EXPECT_EQ(ReadFileBytes(dir.File("set")),
              designed + std::string("\0\0", 2) + std::string("\x01\x02\x10\0", 4) + "mail.example.com" +
                  std::string("\x02\x02\x10\0", 4) + "desk@example.com" + std::string("\x04\x02\x01\0\0", 5));
    TSettings back = Defaults();
    ASSERT_TRUE(LoadSettings(&back, dir.File("set")));
    EXPECT_EQ(0, std::memcmp(&s, &back, sizeof s));
}

TEST(Settings, SenderIdentityIsExtensionRecords) {
    TempDir dir;
    TSettings s = Defaults();
    ASSERT_TRUE(SaveSettings(&s, dir.File("designed")));
    const std::string designed = ReadFileBytes(dir.File("designed"));
    std::strcpy(s.SenderName, "Ann");
    std::strcpy(s.SenderWeb, "example.com");
    ASSERT_TRUE(SaveSettings(&s, dir.File("set")));
    EXPECT_EQ(ReadFileBytes(dir.File("set")), designed + std::string("\0\0", 2) + std::string("\x01\x0C\x03\0", 4) +
                                                  "Ann" + std::string("\x05\x0C\x0B\0", 4) + "example.com");
    TSettings back = Defaults();
    ASSERT_TRUE(LoadSettings(&back, dir.File("set")));
    EXPECT_EQ(0, std::memcmp(&s, &back, sizeof s));
}

// The sending hours: four number records of their own, only when changed.
TEST(Settings, SendingHoursAreExtensionRecords) {
    TempDir dir;
    TSettings s = Defaults();
    EXPECT_EQ(s.WindowEnabled, 0);
    EXPECT_EQ(s.WindowFrom, 9 * 60);
    EXPECT_EQ(s.WindowUntil, 17 * 60);
    EXPECT_EQ(s.WindowDays, 0x1F);
    ASSERT_TRUE(SaveSettings(&s, dir.File("designed")));
    const std::string designed = ReadFileBytes(dir.File("designed"));
    s.WindowEnabled = 1;
    s.WindowUntil = 22 * 60 + 30;  // 1350 = 0x0546
    s.WindowDays = 0x7F;
    ASSERT_TRUE(SaveSettings(&s, dir.File("set")));
    EXPECT_EQ(ReadFileBytes(dir.File("set")), designed + std::string("\0\0", 2) + std::string("\x07\x08\x01\0\x01", 5) +
                                                  std::string("\x09\x08\x02\0\x46\x05", 6) +
                                                  std::string("\x0A\x08\x01\0\x7F", 5));
    TSettings back = Defaults();
    ASSERT_TRUE(LoadSettings(&back, dir.File("set")));
    EXPECT_EQ(0, std::memcmp(&s, &back, sizeof s));
}
