// The text rules every layer shares: what a UTF-8 character is, where a text
// may be cut, what white space is, and how a number is read from the front.
#include "base/TextFormat.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <string>
#include <vector>

using namespace zarvo;

TEST(Utf8, CharacterLengths) {
    struct Case { std::string text; std::size_t want; } cases[] = {
        {"a", 1},
        {"\xC3\xA9", 2},
        {"\xE2\x82\xAC", 3},
        {"\xF0\x9F\x98\x80", 4},
        {"\xF4\x8F\xBF\xBF", 4},   // U+10FFFF, the last code point
        {"\xE9\r\n", 1},           // a Latin-1 letter before a line end stands alone
        {"\xC3\r", 1},
        {"\xE2\x82", 1},           // cut short by the end of the text
        {"\x80\x80", 1},           // a stray continuation byte
        {"\xC0\x80", 1},           // overlong forms
        {"\xE0\x80\x80", 1},
        {"\xF0\x80\x80\x80", 1},
        {"\xED\xA0\x80", 1},       // a surrogate
        {"\xF4\x90\x80\x80", 1},   // above U+10FFFF
        {"\xF8\x80\x80\x80", 1},
        {"\xFF", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8CharLength(c.text, 0), c.want) << testing::PrintToString(c.text);
    std::uint32_t cp = 0;
    EXPECT_EQ(Utf8Decode("\xF0\x9F\x98\x80", 0, cp), 4u);
    EXPECT_EQ(cp, 0x1F600u);
    EXPECT_EQ(Utf8Decode("x\xC3\xA9", 1, cp), 2u);
    EXPECT_EQ(cp, 0xE9u);
    EXPECT_EQ(Utf8Decode("\xE9\r\n", 0, cp), 0u);
}

TEST(Utf8, CutKeepsWhatNoCharacterJoins) {
    struct Case { std::string text; std::size_t max, want; } cases[] = {
        // A run of continuation bytes is a run of characters of one byte each:
        // a field of 300 of them keeps 254 in its slot, not 1.
        {std::string(300, '\x80'), 254, 254},
        {std::string(300, '\xBF'), 1, 1},
        {"a" + std::string(10, '\x80'), 5, 5},
        {"\xC3\xA9\xA9\xA9", 3, 3},             // é, then strays
        {"\xF0\x9F\x98\x80\x80", 4, 4},         // 😀, then a stray
        {"a\xE0\x80\x80", 2, 2},                // an overlong lead joins nothing
        {"a\xED\xA0\x80", 3, 3},                // nor does a surrogate's
        {"ab\xE2\x82", 3, 3},                   // nor a lead whose sequence the text cuts short
        {"ab\xE2\x82\xAC", 3, 2},               // a whole € is not split
        {"ab\xE2\x82\xAC", 4, 2},
        {"x\xF0\x9F\x98\x80y", 4, 1},           // stepping back 3 bytes at most
        {"\x80", 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8PrefixLength(c.text, c.max), c.want) << testing::PrintToString(c.text) << " " << c.max;
}

// Every text of up to four bytes drawn from leads, continuation bytes and
// ASCII: the cut is the last character boundary at or before the limit, with
// characters counted from the start as Utf8CharLength counts them.
TEST(Utf8, CutIsTheLastBoundaryOfTheCharactersFromTheStart) {
    const std::string alphabet = std::string("a\x80\x82\x9F\xA0\xAC\xBF\xC3\xE0\xE2\xED\xF0\xF4", 13);
    std::vector<std::string> texts{""};
    for (int length = 0; length < 4; ++length) {
        std::vector<std::string> longer;
        for (const std::string& t : texts)
            for (char b : alphabet) longer.push_back(t + b);
        for (const std::string& t : longer) {
            std::vector<std::size_t> boundaries{0};
            for (std::size_t i = 0; i < t.size(); i += Utf8CharLength(t, i)) boundaries.push_back(i + Utf8CharLength(t, i));
            for (std::size_t max = 0; max <= t.size(); ++max) {
                std::size_t want = 0;
                for (std::size_t b : boundaries)
                    if (b <= max) want = b;
                ASSERT_EQ(Utf8PrefixLength(t, max), want) << testing::PrintToString(t) << " " << max;
            }
        }
        texts = std::move(longer);
    }
}

TEST(WhiteSpace, TheCLocalesSixAndNoOther) {
    for (int b = 0; b < 256; ++b) {
        const bool c = b < 0x80 && std::isspace(b) != 0;  // the C locale, which a test may consult
        EXPECT_EQ(IsWhiteSpace(static_cast<char>(b)), c) << b;
    }
}

TEST(LeadingInteger, AsAtoiReadsIt) {
    struct Case { std::string text; std::int32_t want; } cases[] = {
        {"1234", 1234},
        {" \t\v\f\r\n42 rest", 42},
        {"+7", 7},
        {"-15x", -15},
        {"x15", 0},
        {"", 0},
        {"- 3", 0},
        {"99999999999", INT32_MAX},
        {"-99999999999", -INT32_MAX},
        // Every value of the range reads as itself, its lowest too.
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", INT32_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(LeadingInteger(c.text), c.want) << testing::PrintToString(c.text);
}

TEST(EscapedText, ControlsAndStrayBytesAreShownNeverObeyed) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"250 ok", "250 ok"},
        {"550 \x1b[2J\x1b]0;PWNED\x07", "550 \\x1b[2J\\x1b]0;PWNED\\x07"},
        {"a\tb\rc\x7f", "a\\x09b\\x0dc\\x7f"},
        {"C1 \xc2\x9b" "31m", "C1 \\u009b31m"},     // CSI as a UTF-8 character
        {"8-bit \x9b" "31m", "8-bit \\x9b31m"},     // and as a stray byte
        {"F\xc3\xa4hre \xe2\x82\xac", "F\xc3\xa4hre \xe2\x82\xac"},  // characters stay
        {"C:\\path", "C:\\\\path"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapedText(c.in), c.out) << c.in;
    // A text of several lines keeps its line ends, never a lone CR.
    EXPECT_EQ(EscapedText("It answered:\n\n535 no\r\nover\rwritten\x1b[1A", true),
              "It answered:\n\n535 no\r\nover\\x0dwritten\\x1b[1A");
}
