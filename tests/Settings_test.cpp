// The settings file: defaults, exact bytes, damaged and foreign files.
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/BuiltinTexts.h"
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
    EXPECT_EQ(s.Reserved1 | s.Reserved2 | s.Reserved3 | s.Reserved4, 0);
    EXPECT_STREQ(s.LastProject, "");
    EXPECT_EQ(s.ShowAbout, 1);
    EXPECT_EQ(s.Reserved5, 60);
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
    s.Reserved1 = 1;
    s.Reserved2 = 0xFFFF;
    s.Reserved3 = 3;
    s.Reserved4 = 4;
    std::memset(s.LastProject, 'p', 259);
    s.LastProject[259] = '\0';
    s.ShowAbout = 0;
    s.Reserved5 = 12345;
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
