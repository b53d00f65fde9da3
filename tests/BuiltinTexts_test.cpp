// The built-in text table and the checked formatter.
#include "base/BuiltinTexts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/TextFormat.h"

using namespace zarvo;

TEST(RestoreText, UndoesTheStoredForm) {
    // Stored form of "abcdef" under key "xy": XOR, then rotate towards the start.
    std::string plain = "abcdef", key = "xy";
    std::string stored = plain;
    for (size_t i = 0; i < stored.size(); ++i) stored[i] ^= key[i % key.size()];
    stored = stored.substr(1) + stored[0];
    RestoreText(reinterpret_cast<unsigned char*>(stored.data()), 6, key.c_str());
    EXPECT_EQ(stored, plain);
}

TEST(RestoreText, EdgeCases) {
    unsigned char plain[] = "same";
    RestoreText(plain, 4, "");  // empty key: stored plain
    EXPECT_STREQ(reinterpret_cast<char*>(plain), "same");

    unsigned char one[] = {static_cast<unsigned char>('A' ^ 'k'), 0};
    RestoreText(one, 1, "key");  // one byte: only the first key character, no rotation
    EXPECT_EQ(one[0], 'A');
    EXPECT_EQ(one[1], 0);  // the terminator is not touched
}

TEST(BuiltinTexts, FormatLengthsAndCharset) {
    EXPECT_EQ(std::strlen(Txt(txProjectSignature)), 23u);
    EXPECT_EQ(std::strlen(Txt(txSettingsSignature)), 22u);
    EXPECT_EQ(std::strlen(Txt(txDirectorySignature)), 26u);
    EXPECT_EQ(std::strlen(Txt(txDirectoryKeyA)), 10u);
    EXPECT_EQ(std::strlen(Txt(txDirectoryKeyB)), 9u);
    EXPECT_EQ(std::strlen(Txt(txDirectoryKeyC)), 16u);
    EXPECT_STREQ(Txt(txDirectoryFileName), "ZVR.DAT");
    EXPECT_EQ(std::strlen(Txt(txSettingsFileName)), 7u);
    EXPECT_EQ(std::strlen(Txt(txHelpFileName)), 7u);
    EXPECT_EQ(std::strlen(Txt(txProjectExt)), 3u);
    EXPECT_EQ(std::strlen(Txt(txHtmlExt)), 4u);
    EXPECT_EQ(std::strlen(Txt(txReportExt)), 4u);
    EXPECT_EQ(std::strlen(Txt(txDefaultSubject)), 13u);
    EXPECT_EQ(std::strlen(Txt(txEndingText)), 5u);
    EXPECT_NE(std::string(Txt(txHtmlOpening)).find("charset=\"utf-8\""), std::string::npos);
    for (int i = 0; i < txCount; ++i) EXPECT_EQ(std::strlen(Txt(TextId(i))), TxtLen(TextId(i))) << i;
}

TEST(Fmt, Placeholders) {
    struct Case { std::string got, want; } cases[] = {
        {Fmt("%s: %s", "Command", "HELO default"), "Command: HELO default"},
        {Fmt("%02d:%02d:%02d", 1, 2, 33), "01:02:33"},
        {Fmt("%d %s %d", 5, "Mar", 1999), "5 Mar 1999"},
        {Fmt("=%2X", 0xE9), "=E9"},
        {Fmt("=%02X", 0x0D), "=0D"},
        {Fmt("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
        {Fmt("%u %x", -1, 255), "4294967295 ff"},
        {Fmt("100%% %s", "done"), "100% done"},
        {Fmt("%.3s", "abcdef"), "abc"},
        {Fmt("%s", 17), "17"},              // an integer for %s prints as a number
        {Fmt("%d", "text"), "text"},        // a text for %d prints as the text
        {Fmt("%s and %s and %d"), " and  and "},  // missing arguments read nothing
        {Fmt("%s", "50% %d %s of %n"), "50% %d %s of %n"},  // arguments are never formats
        {Fmt("tail %"), "tail %"},
        {Fmt("%q %s", "x"), "%q x"},
        {Fmt("%ld", 7L), "7"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Utf8, CutNeverSplitsACharacter) {
    std::string s = "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a b é € 😀
    struct Case { size_t max, want; } cases[] = {
        {0, 0}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 4}, {7, 7}, {8, 7}, {10, 7}, {11, 11}, {50, 11},
    };
    for (auto c : cases) EXPECT_EQ(Utf8PrefixLength(s, c.max), c.want) << c.max;
    char slot[5];
    CopyToSlot(slot, sizeof slot, s);
    EXPECT_STREQ(slot, "ab\xC3\xA9");
}
