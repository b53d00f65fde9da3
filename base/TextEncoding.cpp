// Decoding the text encodings of exported address books.
#include "base/TextEncoding.h"

#include <cstdint>

#include "base/TextFormat.h"

namespace zarvo {

namespace {

// The upper halves (0x80..0xFF) of the 8-bit code pages. A byte that a code
// page leaves undefined stands for the C1 control of its number.
constexpr char16_t kWindows1252[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};
// Indexed by the byte minus 0x80, so the first entry belongs to byte 0x80. Entries are single
// UTF-16 units, which is enough because no character here lies above 0xFFFF.
constexpr char16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// Pairs one accepted name with its encoding; several names may share an encoding.
struct TEncodingName {
    const char* name;
    TTextEncoding encoding;
};

// The order matters: EncodingName returns the first entry that fits, so the preferred name of each
// encoding must stand before its aliases. Names must be in lower case for SameName to find them.
// ASCII maps to UTF-8 because every ASCII text is also valid UTF-8.
constexpr TEncodingName kNames[] = {
    {"auto", teAuto},           {"utf-8", teUtf8},          {"utf-16le", teUtf16Le},     {"utf-16be", teUtf16Be},
    {"windows-1252", teWindows1252}, {"iso-8859-1", teLatin1}, {"iso-8859-15", teLatin9}, {"macintosh", teMacRoman},
    // aliases
    {"utf8", teUtf8},           {"cp1252", teWindows1252},  {"latin1", teLatin1},        {"latin-1", teLatin1},
    {"latin9", teLatin9},       {"mac", teMacRoman},        {"macroman", teMacRoman},    {"us-ascii", teUtf8},
    {"ascii", teUtf8},
};

// Ignores ASCII case, but only on the side of a: b has to be in lower case already. "UTF-8"
// matches "utf-8", while the same two arguments swapped do not.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool IsValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp;
        const std::size_t n = Utf8Decode(s, i, cp);
        // A length of 0 marks a malformed sequence. It must end the loop, since i would not move
        // on.
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// UTF-16 without a byte order mark: a zero byte in most of the high halves of
// the units and in few of the low ones, as Latin text gives.
TTextEncoding GuessUtf16(std::string_view b) {
    const std::size_t units = b.size() / 2;
    // One unit is too little to judge by, so the guess stays open.
    if (units < 2) return teAuto;
    std::size_t zeroEven = 0, zeroOdd = 0;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        zeroEven += b[i] == 0;
        zeroOdd += b[i + 1] == 0;
    }
    // At least 70 percent of one half must be zero and less than 10 percent of the other, computed
    // in integers. "Name" in little-endian order has 4 units, 4 zero high halves and no zero low
    // half: 40 >= 28 and 0 < 4. The second condition turns away data that is simply full of zeros.
    if (zeroOdd * 10 >= units * 7 && zeroEven * 10 < units) return teUtf16Le;
    if (zeroEven * 10 >= units * 7 && zeroOdd * 10 < units) return teUtf16Be;
    return teAuto;
}

void DecodeUtf8(std::string_view b, std::string& out) {
    for (std::size_t i = 0; i < b.size();) {
        std::uint32_t cp;
        const std::size_t n = Utf8Decode(b, i, cp);
        if (n == 0) {
            // Each undecodable byte becomes one replacement character and only that byte is
            // skipped, so decoding picks up again at the very next one.
            AppendUtf8(out, 0xFFFD);
            ++i;
        } else {
            out.append(b.substr(i, n));
            i += n;
        }
    }
}

void DecodeUtf16(std::string_view b, bool little, std::string& out) {
    // Reads the unit that starts at byte offset i. The caller must make sure that i + 1 is still
    // inside b.
    auto unit = [&](std::size_t i) -> std::uint32_t {
        const auto lo = static_cast<unsigned char>(b[little ? i : i + 1]);
        const auto hi = static_cast<unsigned char>(b[little ? i + 1 : i]);
        return static_cast<std::uint32_t>(hi << 8 | lo);
    };
    std::size_t i = 0;
    for (; i + 1 < b.size(); i += 2) {
        const std::uint32_t u = unit(i);
        // A high surrogate needs a whole second unit behind it; without this bound, unit would
        // read past the end.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
            const std::uint32_t v = unit(i + 2);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                // Together with the loop's own step this passes all four bytes of the pair.
                i += 2;
                continue;
            }
        }
        // A surrogate without its partner is no character and is replaced. Only its own two bytes
        // are used up, so the unit after it is still decoded by itself.
        AppendUtf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
    if (i < b.size()) AppendUtf8(out, 0xFFFD);  // half a unit at the end
}

}  // namespace

const char* EncodingName(TTextEncoding encoding) {
    for (const TEncodingName& n : kNames)
        if (n.encoding == encoding) return n.name;
    return "";
}

TTextEncoding EncodingByName(std::string_view name) {
    for (const TEncodingName& n : kNames)
        if (SameName(name, n.name)) return n.encoding;
    // The count doubles as the answer for an unknown name; DecodeText treats it like teAuto.
    return teEncodingCount;
}

char32_t EightBitChar(TTextEncoding encoding, unsigned char byte) {
    // The lower half is ASCII in all the 8-bit encodings handled here, so the tables need only the
    // upper one.
    if (byte < 0x80) return byte;
    switch (encoding) {
        case teWindows1252:
            return kWindows1252[byte - 0x80];
        case teMacRoman:
            return kMacRoman[byte - 0x80];
        case teLatin9:
            // ISO-8859-15 differs from ISO-8859-1 in just these eight places.
            switch (byte) {
                case 0xA4: return 0x20AC;
                case 0xA6: return 0x0160;
                case 0xA8: return 0x0161;
                case 0xB4: return 0x017D;
                case 0xB8: return 0x017E;
                case 0xBC: return 0x0152;
                case 0xBD: return 0x0153;
                case 0xBE: return 0x0178;
                default: return byte;
            }
        default:
            return byte;  // ISO-8859-1 is the first 256 code points
    }
}

// The order of the tests decides the result. A byte order mark settles the matter first. UTF-16 is
// guessed before UTF-8 is checked, because Latin text in UTF-16 without a mark is also valid
// UTF-8, full of zero characters. Windows-1252 comes last, as it can turn any byte sequence into
// text. Empty input comes out as UTF-8.
TTextEncoding DetectEncoding(std::string_view b) {
    if (b.starts_with("\xEF\xBB\xBF")) return teUtf8;
    if (b.starts_with("\xFF\xFE")) return teUtf16Le;
    if (b.starts_with("\xFE\xFF")) return teUtf16Be;
    if (TTextEncoding wide = GuessUtf16(b); wide != teAuto) return wide;
    return IsValidUtf8(b) ? teUtf8 : teWindows1252;
}

std::string DecodeText(std::string_view b, TTextEncoding encoding, TTextEncoding* used) {
    if (encoding == teAuto || encoding >= teEncodingCount) encoding = DetectEncoding(b);
    // Stored after detection, so the caller learns the encoding really applied and never gets
    // teAuto back.
    if (used) *used = encoding;
    std::string out;
    // Only a starting size: one 8-bit character can take up to three bytes in UTF-8, and the
    // string then grows.
    out.reserve(b.size());
    switch (encoding) {
        case teUtf8:
            // The mark is not part of the text and would otherwise come out as an invisible first
            // character.
            if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
            DecodeUtf8(b, out);
            break;
        case teUtf16Le:
        case teUtf16Be: {
            const bool little = encoding == teUtf16Le;
            // Only the mark of the chosen byte order is dropped; the opposite one stays in the
            // data and is decoded like any other unit.
            if (b.starts_with(little ? "\xFF\xFE" : "\xFE\xFF")) b.remove_prefix(2);
            DecodeUtf16(b, little, out);
            break;
        }
        default:
            for (char c : b) AppendUtf8(out, EightBitChar(encoding, static_cast<unsigned char>(c)));
            break;
    }
    return out;
}

}  // namespace zarvo
