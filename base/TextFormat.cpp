// Checked formatting and UTF-8 aware cutting.
#include "TextFormat.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zarvo {

namespace {

// The width counts bytes of sign and body together, and a body longer than the width is written
// whole.
void Pad(std::string& out, std::string_view body, std::size_t width, bool left, char fill,
         std::string_view sign = {}) {
    std::size_t len = body.size() + sign.size();
    std::size_t pad = width > len ? width - len : 0;
    if (left) {
        out += sign;
        out += body;
        // Left alignment pads with blanks whatever the fill, since zeros after a number would
        // change its value.
        out.append(pad, ' ');
    } else if (fill == '0') {
        // The sign goes ahead of the zeros: body 42 with sign - and width 6 gives -00042.
        out += sign;
        out.append(pad, '0');
        out += body;
    } else {
        out.append(pad, ' ');
        out += sign;
        out += body;
    }
}

// Digits come out lowest first into buf and are then copied in reverse. The do loop runs at least
// once, so 0 gives "0"; a 64-bit value needs at most 20 digits in base 10, well within the buffer.
std::string Digits(unsigned long long v, unsigned base, bool upper) {
    const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char buf[32];
    int n = 0;
    do {
        buf[n++] = d[v % base];
        v /= base;
    } while (v != 0);
    std::string s;
    while (n > 0) s += buf[--n];
    return s;
}

}  // namespace

std::string FormatArgs(std::string_view f, const FmtArg* args, std::size_t count) {
    std::string out;
    out.reserve(f.size() + 16);
    // Index of the next argument to use. It moves on only when a known conversion takes one, so %%
    // and unknown placeholders leave the arguments in step.
    std::size_t next = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        char c = f[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // Keeps the position of the percent sign, so that a placeholder that can't be formatted
        // can be copied out from there.
        std::size_t start = i++;
        if (i < f.size() && f[i] == '%') {
            out += '%';
            continue;
        }
        bool left = false, plus = false, space = false;
        char fill = ' ';
        for (; i < f.size(); ++i) {
            if (f[i] == '-') left = true;
            else if (f[i] == '0') fill = '0';
            else if (f[i] == '+') plus = true;
            else if (f[i] == ' ') space = true;
            else if (f[i] == '#') {}
            else break;
        }
        std::size_t width = 0;
        for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) width = width * 10 + (f[i] - '0');
        // Limits the padding that one placeholder can ask for.
        if (width > 4096) width = 4096;
        bool hasPrecision = false;
        std::size_t precision = 0;
        if (i < f.size() && f[i] == '.') {
            hasPrecision = true;
            for (++i; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) precision = precision * 10 + (f[i] - '0');
        }
        while (i < f.size() && (f[i] == 'l' || f[i] == 'h' || f[i] == 'z')) ++i;
        if (i >= f.size()) {
            out.append(f.substr(start));  // an unfinished placeholder stays as written
            break;
        }
        char conv = f[i];
        if (conv != 's' && conv != 'd' && conv != 'i' && conv != 'u' && conv != 'x' && conv != 'X' && conv != 'c') {
            // An unknown conversion is copied as written, flags and width included, and takes no
            // argument.
            out.append(f.substr(start, i - start + 1));
            continue;
        }
        if (next >= count) continue;  // missing argument: nothing is read, nothing printed
        const FmtArg& a = args[next++];
        // The argument's own kind wins over the conversion letter, so a text given for %d is not
        // read as a number.
        if (conv == 's' || a.IsText()) {
            std::string body = a.IsText() ? std::string(a.Text()) : std::to_string(a.Int());
            // For text the precision is a limit in bytes, lowered to a character boundary: "abc"
            // followed by a two-byte character under %.4s gives "abc", not half a character.
            if (hasPrecision && body.size() > precision) body.resize(Utf8PrefixLength(body, precision));
            Pad(out, body, width, left, ' ');
            continue;
        }
        long long v = a.Int();
        if (conv == 'c') {
            Pad(out, std::string(1, static_cast<char>(v)), width, left, ' ');
            continue;
        }
        std::string sign;
        std::string body;
        if (conv == 'd' || conv == 'i') {
            // Subtracting in unsigned arithmetic gives the magnitude of the lowest long long too,
            // where plain negation would overflow.
            unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            body = Digits(mag, 10, false);
            if (v < 0) sign = "-";
            else if (plus) sign = "+";
            else if (space) sign = " ";
        } else {
            // Unsigned conversions of a negative value show its 32-bit pattern, as C would for an int.
            unsigned long long u = v < 0 && v >= INT32_MIN ? static_cast<std::uint32_t>(v) : static_cast<unsigned long long>(v);
            // So -1 under %x gives ffffffff, while a value below INT32_MIN keeps its full 64-bit
            // pattern.
            body = Digits(u, conv == 'u' ? 10 : 16, conv == 'X');
        }
        // Precision is a minimum number of digits without the sign: -5 under %.3d becomes -005.
        if (hasPrecision && body.size() < precision) body.insert(0, precision - body.size(), '0');
        // A precision switches zero fill off, as in C: 5 under %06.3d gives three blanks and 005.
        Pad(out, body, width, left, hasPrecision ? ' ' : fill, sign);
    }
    return out;
}

// i must lie inside s, as the first byte is read unchecked. When the result is 0, cp may be
// untouched or hold a partial value, so callers must look at the length first.
std::size_t Utf8Decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // else overlong
        if (b0 == 0xED) hi = 0x9F;  // else a surrogate
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // else overlong
        if (b0 == 0xF4) hi = 0x8F;  // else above U+10FFFF
    } else {
        return 0;
    }
    // Compares with the bytes left, so a sequence cut off by the end of s is refused before any
    // read past it.
    if (len > s.size() - i) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
    // Replaced before the length is chosen, so the substitute is written as an ordinary three-byte
    // character.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t Utf8CharLength(std::string_view s, std::size_t i) {
    std::uint32_t cp;
    const std::size_t len = Utf8Decode(s, i, cp);
    return len ? len : 1;
}

std::string EscapedText(std::string_view s, bool keepLineEnds) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        const std::size_t len = Utf8Decode(s, i, cp);
        if (keepLineEnds && (s[i] == '\n' || (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))) {
            out += s[i++];
            continue;
        }
        if (len == 0 || cp < 0x20 || cp == 0x7F) {
            const auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
            ++i;
            continue;
        }
        if (cp >= 0x80 && cp <= 0x9F) {
            out += "\\u00";
            out += kHex[cp >> 4];
            out += kHex[cp & 15];
        } else if (cp == '\\') {
            out += "\\\\";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::size_t Utf8PrefixLength(std::string_view s, std::size_t maxBytes) {
    // Past this point maxBytes is below s.size(), which makes reading s[n] valid.
    if (s.size() <= maxBytes) return s.size();
    const std::size_t n = maxBytes;
    // Only a continuation byte can lie inside a character, and only within the
    // 3 bytes after the lead of a well-formed sequence: every other byte starts
    // a character of its own.
    if ((static_cast<unsigned char>(s[n]) & 0xC0) != 0x80) return n;
    // Looks for the nearest byte before the cut that is not a continuation byte, the one candidate
    // for a lead.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const std::size_t k = n - back;
        if ((static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) continue;
        // Cuts before the lead only if its sequence reaches past n. With a three-byte character at
        // 4 and n = 6, back is 2 and the result is 4; if the sequence is malformed, its length
        // counts as 1 and the cut stays at 6.
        return Utf8CharLength(s, k) > back ? k : n;
    }
    return n;  // a stray continuation byte
}

std::string_view Utf8Cut(std::string_view s, std::size_t maxBytes) {
    return s.substr(0, Utf8PrefixLength(s, maxBytes));
}

void CopyToSlot(char* slot, std::size_t slotSize, std::string_view s) {
    if (slotSize == 0) return;
    // One byte is held back for the terminator, so a slot of 1 receives an empty string.
    std::size_t n = Utf8PrefixLength(s, slotSize - 1);
    if (n > 0) std::memcpy(slot, s.data(), n);  // an empty view may hold no data() at all
    slot[n] = '\0';
}

std::string_view SlotView(const char* slot, std::size_t slotSize) {
    return std::string_view(slot, slotSize == 0 ? 0 : strnlen(slot, slotSize - 1));
}

namespace {

constexpr std::array<bool, 256> MakeWhiteSpace() {
    std::array<bool, 256> t{};
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = true;
    return t;
}
constexpr auto kWhiteSpace = MakeWhiteSpace();

}  // namespace

bool IsWhiteSpace(char c) {
    // Without the cast, bytes from 0x80 up would index before the table where char is signed.
    return kWhiteSpace[static_cast<unsigned char>(c)];
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (AsciiUpper(text[i]) != AsciiUpper(prefix[i])) return false;
    return true;
}

bool SameWordNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

std::int32_t LeadingInteger(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && IsWhiteSpace(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Held just past the range's lowest magnitude: -2147483648 is in the range.
    constexpr long long kPast = -static_cast<long long>(INT32_MIN) + 1;
    long long v = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) v = std::min<long long>(v * 10 + (s[i] - '0'), kPast);
    if (negative && v == kPast - 1) return INT32_MIN;
    // Beyond the range either way, the value stays at the largest magnitude.
    v = std::min<long long>(v, INT32_MAX);
    return static_cast<std::int32_t>(negative ? -v : v);
}

}  // namespace zarvo
