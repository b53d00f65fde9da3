// The one formatter of the program. It knows the placeholders that the built-in
// texts use (%s, %d, %i, %u, %x, %X with flags, width and precision, and %%) and
// never reads an argument that was not given: a missing one formats as nothing.
// Texts from the user or a file are always arguments, never formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarvo {

class FmtArg {
public:
    FmtArg(int v) : kind_(kInt), int_(v) {}
    FmtArg(long v) : kind_(kInt), int_(v) {}
    FmtArg(long long v) : kind_(kInt), int_(v) {}
    FmtArg(unsigned v) : kind_(kInt), int_(v) {}
    FmtArg(unsigned long v) : kind_(kInt), int_(static_cast<long long>(v)) {}
    FmtArg(unsigned long long v) : kind_(kInt), int_(static_cast<long long>(v)) {}
    FmtArg(const char* s) : kind_(kText), text_(s ? std::string_view(s) : std::string_view()) {}
    FmtArg(std::string_view s) : kind_(kText), text_(s) {}
    FmtArg(const std::string& s) : kind_(kText), text_(s) {}

    bool IsText() const { return kind_ == kText; }
    long long Int() const { return int_; }
    std::string_view Text() const { return text_; }

private:
    enum Kind { kInt, kText } kind_;
    long long int_ = 0;
    std::string_view text_;
};

// Formats into a new string. An integer given for %s prints as a number, a
// text given for an integer placeholder prints as the text.
std::string FormatArgs(std::string_view format, const FmtArg* args, std::size_t count);

template <class... A>
std::string Fmt(std::string_view format, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
        return FormatArgs(format, nullptr, 0);
    } else {
        const FmtArg args[] = {FmtArg(a)...};
        return FormatArgs(format, args, sizeof...(A));
    }
}

// The UTF-8 rule of the whole program: a character is a well-formed UTF-8
// sequence (no overlong form, no surrogate, nothing above U+10FFFF), and any
// other byte is a character of its own, never grouped with what follows it, so
// a stray byte of an older 8-bit text cannot swallow a line end.

// Length of the well-formed sequence at s[i] (1 to 4) with its code point in
// cp, or 0 when the bytes there are not one.
std::size_t Utf8Decode(std::string_view s, std::size_t i, std::uint32_t& cp);

// Length of the character at s[i]: its sequence's, or 1 for a byte that starts
// no well-formed sequence. i must lie inside s.
std::size_t Utf8CharLength(std::string_view s, std::size_t i);

// Appends the UTF-8 form of a code point (U+FFFD for one that has none).
void AppendUtf8(std::string& out, std::uint32_t cp);

// The longest prefix of s of at most maxBytes bytes that does not split a UTF-8
// character. It steps back at most 3 bytes, and only over a sequence that is
// well-formed: a stray continuation byte is a character of its own.
std::size_t Utf8PrefixLength(std::string_view s, std::size_t maxBytes);

// s cut to at most maxBytes bytes on a character boundary.
std::string_view Utf8Cut(std::string_view s, std::size_t maxBytes);

// Copies s into a zero-terminated slot of slotSize bytes, cut on a character
// boundary to slotSize - 1 bytes.
void CopyToSlot(char* slot, std::size_t slotSize, std::string_view s);
// The text a zero-terminated slot of slotSize bytes holds: up to its first
// zero, and never its last byte, which only a zero may fill.
std::string_view SlotView(const char* slot, std::size_t slotSize);

// Text from outside (a server's reply) made safe for a terminal, a report or
// a box: control characters (C0, DEL, C1) and bytes that are no UTF-8
// character become escapes (\x1b, \u009b), a backslash becomes \\; every
// other character stays as it is. keepLineEnds: a text of several lines keeps
// its LF and CR LF line ends (a lone CR is still shown).
std::string EscapedText(std::string_view s, bool keepLineEnds = false);

// White space as the C locale's isspace sees it (blank, tab, LF, VT, FF, CR),
// from a table so that no locale and no byte of 0x80 or above changes it.
bool IsWhiteSpace(char c);

bool IsDigit(char c);

// ASCII letters only: protocol words compare this way whatever the locale, and
// a UTF-8 byte is never changed.
char AsciiUpper(char c);
bool SameWordNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// A decimal integer as atoi reads one from the front of s (white space, one
// sign, digits), held within the 32-bit range; 0 when there are no digits.
std::int32_t LeadingInteger(std::string_view s);

}  // namespace zarvo
