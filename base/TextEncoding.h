// Text in the encodings that address books and spreadsheets export, turned into
// the UTF-8 the program works in.
#pragma once

#include <string>
#include <string_view>

namespace zarvo {

enum TTextEncoding {
    teAuto = 0,     // a byte order mark, else UTF-8 when the bytes are, else Windows-1252
    teUtf8,
    teUtf16Le,
    teUtf16Be,
    teWindows1252,  // Western European, the usual 8-bit export on desktops
    teLatin1,       // ISO-8859-1
    teLatin9,       // ISO-8859-15 (Latin-1 with the euro sign)
    teMacRoman,
    teEncodingCount
};

// The name shown and accepted for an encoding ("auto", "utf-8", "utf-16le",
// "utf-16be", "windows-1252", "iso-8859-1", "iso-8859-15", "macintosh").
const char* EncodingName(TTextEncoding encoding);
// teEncodingCount when the name is none of them (case is ignored, and a few
// common aliases such as "latin1" and "cp1252" are taken).
TTextEncoding EncodingByName(std::string_view name);

// What teAuto takes the bytes to be. Without a byte order mark, text that is
// well-formed UTF-8 is UTF-8, text with a zero byte in every other place is
// UTF-16, and anything else is Windows-1252.
TTextEncoding DetectEncoding(std::string_view bytes);

// The bytes as UTF-8, without a byte order mark. Bytes that are not valid in
// the encoding become U+FFFD each, never grouped with the bytes after them.
// used, when given, receives the encoding applied (teAuto resolved).
std::string DecodeText(std::string_view bytes, TTextEncoding encoding, TTextEncoding* used = nullptr);

// A byte of an 8-bit encoding as a code point.
char32_t EightBitChar(TTextEncoding encoding, unsigned char byte);

}  // namespace zarvo
