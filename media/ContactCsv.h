// The contact list as CSV, the form in which users write their own media
// directory: UTF-8, a header line "category,id,name,detail1,detail2,email", and
// the usual quoting (a field in double quotes may hold commas, line breaks and
// doubled quotes). The reader is a pure function over bytes that checks
// everything the directory file and the program depend on and names the line
// of the first fault; the writer produces what the reader takes back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/MediaDirectory.h"

namespace zarvo {

// --- CSV records

struct TCsvCursor {
    std::string_view bytes;
    std::size_t pos = 0;
    std::int32_t line = 1;  // line of the byte at pos
    char delimiter = ',';   // between fields: ',' here, ';' or '\t' in other exports
};

struct TCsvRecord {
    std::vector<std::string> fields;
    std::vector<std::int32_t> fieldLines;  // the line each field starts on
    std::int32_t line = 0;                 // the line the record starts on
};

// Reads the next record, passing over empty lines. 1: a record; 0: the end of
// the input; -1: a quoting fault, described in error ("line N: ...").
int ReadCsvRecord(TCsvCursor& cursor, TCsvRecord& record, std::string& error);

// A field as it must be written so that ReadCsvRecord gives it back.
std::string CsvField(std::string_view text);

// A text cell as a spreadsheet opens it as text, never as a formula: one that
// begins with '=', '+', '-', '@', a tab or a CR (after any apostrophes) gets
// one apostrophe in front, the way office suites mark a text cell.
std::string SpreadsheetSafe(std::string_view text);
// The text SpreadsheetSafe was given: one such apostrophe taken off again.
std::string FromSpreadsheetSafe(std::string_view cell);

// A decimal integer within [lo, hi]: an optional '-' and at least one digit.
bool ParseInteger(std::string_view text, long long lo, long long hi, long long& value);

// --- contacts

inline constexpr std::string_view kContactCsvHeader = "category,id,name,detail1,detail2,email";

struct TCsvContact {
    std::int32_t line = 0;  // where its record starts
    std::uint8_t category = 0;
    std::int32_t id = 0;
    std::string name, detail1, detail2, email;
};

struct TContactCsv {
    std::vector<TCsvContact> contacts;  // all of them, or none when error is set
    std::string error;                  // empty when the input was good
};

// Reads a whole contact CSV file. Refused: a missing or wrong header, a record
// without exactly six fields, a quoting fault, a text over 254 bytes, a text
// that is not UTF-8 or holds a control character, a category outside 0..255,
// an id that is not a 32-bit integer or repeats an earlier one, more than
// kMaxListEntries contacts, and an e-mail address that the address check
// refuses (the error names its reason). Texts are kept as they are, so that
// a dump builds the same directory again.
//
// A file that starts with the line kExactCsvMarker is an exact copy of a
// directory that holds what the checks above refuse (a damaged one, say): its
// texts are escaped (EscapeCsvText), and only its form is checked (the
// fields, the numbers and the length of each text once unescaped).
TContactCsv ReadContactCsv(std::string_view bytes);

inline constexpr std::string_view kExactCsvMarker =
    "# exact copy: in every text \\xHH stands for the byte HH and \\\\ for a backslash";

// Whether the bytes are an exact copy: the marker line first (after a byte
// order mark, if any).
bool IsExactCsv(std::string_view bytes);

// A text with each backslash doubled and each byte that is not part of a
// printable UTF-8 character written as \xHH (two upper-case hex digits).
std::string EscapeCsvText(std::string_view text);
// The text EscapeCsvText was given; false for an escape it never writes.
bool UnescapeCsvText(std::string_view escaped, std::string& text);

// Appends the contacts to the directory, in order.
void AppendContacts(TMediaDirectory* dir, const std::vector<TCsvContact>& contacts);

// The directory as CSV: the header, then one line per contact (LF line ends).
// exact: the marker line first, and every text escaped. With indices, only the
// contacts at those indices, in that order.
std::string WriteContactCsv(const TMediaDirectory& dir, bool exact = false,
                            const std::vector<std::int32_t>* indices = nullptr);

}  // namespace zarvo
