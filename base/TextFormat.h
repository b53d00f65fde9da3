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

// Length of the UTF-8 sequence at s[i] and its code point, or 0 when the bytes
// there are not well-formed UTF-8 (overlong forms and surrogates included).
std::size_t Utf8Decode(std::string_view s, std::size_t i, std::uint32_t& cp);

// Appends the UTF-8 form of a code point (U+FFFD for one that has none).
void AppendUtf8(std::string& out, std::uint32_t cp);

// The longest prefix of s of at most maxBytes bytes that does not split a UTF-8
// character.
std::size_t Utf8PrefixLength(std::string_view s, std::size_t maxBytes);

// s cut to at most maxBytes bytes on a character boundary.
std::string_view Utf8Cut(std::string_view s, std::size_t maxBytes);

// Copies s into a zero-terminated slot of slotSize bytes, cut on a character
// boundary to slotSize - 1 bytes.
void CopyToSlot(char* slot, std::size_t slotSize, std::string_view s);

}  // namespace zarvo
