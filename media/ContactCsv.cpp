// Reading and writing the contact list as CSV.
#include "ContactCsv.h"

#include <array>
#include <unordered_map>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailmodel/MailAddress.h"

namespace zarvo {

namespace {

// Turns CSV bytes into checked contacts, and contacts back into CSV. ReadContactCsv drops a byte
// order mark, looks for the exact-copy marker and then pulls records through ReadCsvRecord, which
// moves one TCsvCursor forward from call to call. The text cells of a record lose their formula
// apostrophe and are then either unescaped (exact copy) or checked as text, id and address; the
// first fault ends the read with an error and no contacts. WriteContactCsv puts the same layers on
// in the opposite order, and AppendContacts copies parsed contacts into a directory.
constexpr std::size_t kFieldCount = 6;
// The order matters beyond the header check: cells 0 and 1 are parsed as numbers, and cells 2 to 5
// fill the four texts by position.
constexpr std::array<std::string_view, kFieldCount> kColumns = {"category", "id",      "name",
                                                                 "detail1",  "detail2", "email"};
// Counted in UTF-8 bytes, not characters, so accented letters use it up sooner.
constexpr std::size_t kMaxText = kContactTextSlot - 1;

bool IsLineBreak(char c) {
    return c == '\n' || c == '\r';
}

// Steps over one line break at pos (CR LF counts as one).
void SkipLineBreak(TCsvCursor& cur) {
    // The caller must stand on a line break, as bytes[pos] is read without a bounds check. For CR
    // LF pos moves by two but line by one; a lone CR or LF moves both by one.
    if (cur.bytes[cur.pos] == '\r' && cur.pos + 1 < cur.bytes.size() && cur.bytes[cur.pos + 1] == '\n') ++cur.pos;
    ++cur.pos;
    ++cur.line;
}

// Reads a quoted field from just after its opening quote up to and including
// its closing quote.
bool ReadQuoted(TCsvCursor& cur, std::string& field, std::string& error) {
    // Line breaks inside the field move cur.line on, so the opening line is kept: an unclosed
    // quote is reported where it starts, not at the end of the input where it is noticed.
    const std::int32_t startLine = cur.line;
    const std::string_view b = cur.bytes;
    for (;;) {
        if (cur.pos >= b.size()) {
            error = Fmt(Txt(txCsvQuoteNotClosed), startLine);
            return false;
        }
        const char c = b[cur.pos];
        if (c == '"') {
            // A doubled quote stands for one: "a""b" gives a"b. A quote followed by anything else,
            // or by the end of the input, closes the field.
            if (cur.pos + 1 < b.size() && b[cur.pos + 1] == '"') {
                field += '"';
                cur.pos += 2;
                continue;
            }
            ++cur.pos;
            return true;
        }
        if (IsLineBreak(c)) {
            // The break goes into the field byte for byte, CR LF as both bytes, while
            // SkipLineBreak keeps the line count right.
            const std::size_t from = cur.pos;
            SkipLineBreak(cur);
            field.append(b.substr(from, cur.pos - from));
            continue;
        }
        field += c;
        ++cur.pos;
    }
}

}  // namespace

// After a 1 the cursor stands behind the record's line break, so repeated calls walk the input.
// After a -1 it is left inside the broken record, and reading must not go on from there.
int ReadCsvRecord(TCsvCursor& cur, TCsvRecord& record, std::string& error) {
    record.fields.clear();
    record.fieldLines.clear();
    const std::string_view b = cur.bytes;
    while (cur.pos < b.size() && IsLineBreak(b[cur.pos])) SkipLineBreak(cur);
    // At the end of the input record.line is not set, so a caller that needs a line then has to
    // take the cursor's.
    if (cur.pos >= b.size()) return 0;
    record.line = cur.line;
    for (;;) {
        record.fieldLines.push_back(cur.line);
        // The field is added before a byte of it is read, so empty cells count: "a,,b" gives three
        // fields, and "a," gives two even when the input ends after the comma.
        std::string& field = record.fields.emplace_back();
        if (cur.pos < b.size() && b[cur.pos] == '"') {
            ++cur.pos;
            if (!ReadQuoted(cur, field, error)) return -1;
            // Only a delimiter, a line break or the end may follow a closing quote; "a"b is
            // refused rather than joined.
            if (cur.pos < b.size() && b[cur.pos] != cur.delimiter && !IsLineBreak(b[cur.pos])) {
                error = Fmt(Txt(txCsvTextAfterQuote), cur.line);
                return -1;
            }
        } else {
            const std::size_t from = cur.pos;
            while (cur.pos < b.size() && b[cur.pos] != cur.delimiter && !IsLineBreak(b[cur.pos])) {
                // A quote may only open a field: ab"c is a fault.
                if (b[cur.pos] == '"') {
                    error = Fmt(Txt(txCsvStrayQuote), cur.line);
                    return -1;
                }
                ++cur.pos;
            }
            field.assign(b.substr(from, cur.pos - from));
        }
        // The last record needs no line break behind it.
        if (cur.pos >= b.size()) return 1;
        if (b[cur.pos] == cur.delimiter) {
            ++cur.pos;
            continue;
        }
        SkipLineBreak(cur);
        return 1;
    }
}

// No '+' and no spaces are taken, and value is written only on success, so a caller's variable
// keeps its old content on false.
bool ParseInteger(std::string_view text, long long lo, long long hi, long long& value) {
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    // Twelve digits stay far below the limit of long long, so the sum cannot overflow. Leading
    // zeros count as digits: a 1 with twelve zeros before it is refused.
    if (text.empty() || text.size() > 12) return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    // The sign goes on before the range check, so a lower bound such as INT32_MIN can be reached.
    if (negative) v = -v;
    if (v < lo || v > hi) return false;
    value = v;
    return true;
}

// Quotes are added only where the reader would otherwise split or refuse the field: a"b,c is
// written as "a""b,c", and abc stays bare.
std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

namespace {

// Whether the text, after its leading apostrophes, begins as a formula would.
bool LooksLikeFormula(std::string_view text) {
    // Looking past the apostrophes makes the marking reversible. The text '=1 already has one, is
    // written as ''=1 and loses only the added one on reading; without this it would come back as
    // =1.
    const std::size_t at = text.find_first_not_of('\'');
    if (at == std::string_view::npos) return false;
    return std::string_view("=+-@\t\r").find(text[at]) != std::string_view::npos;
}

}  // namespace

std::string SpreadsheetSafe(std::string_view text) {
    return LooksLikeFormula(text) ? "'" + std::string(text) : std::string(text);
}

std::string FromSpreadsheetSafe(std::string_view cell) {
    // An apostrophe that does not lead to a formula character belongs to the text, so 'tis is left
    // whole.
    if (!cell.empty() && cell[0] == '\'' && LooksLikeFormula(cell)) cell.remove_prefix(1);
    return std::string(cell);
}

namespace {

// A value from the input, made safe to show in a message: printable ASCII
// only, and not too long.
std::string Shown(std::string_view value) {
    // The limit is in bytes, and each byte outside printable ASCII becomes its own '?', so a
    // two-byte letter shows as two.
    constexpr std::size_t kMaxShown = 40;
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size() && i < kMaxShown; ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    if (value.size() > kMaxShown) out += "...";
    out += '"';
    return out;
}

bool IsControl(std::uint32_t cp) {
    // The last range is the C1 controls. It is tested on the decoded code point, since bytes 0x80
    // to 0x9F also occur inside ordinary UTF-8 characters.
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

// Empty when the text may go into a contact slot, else what is wrong with it.
std::string CheckText(std::string_view column, std::string_view text) {
    if (text.size() > kMaxText)
        return Fmt(Txt(txCsvTextTooLong), column, static_cast<long long>(text.size()),
                   static_cast<long long>(kMaxText));
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t len = Utf8Decode(text, i, cp);
        // A length of 0 means that no character could be decoded at i; the message counts bytes
        // from 1.
        if (len == 0) return Fmt(Txt(txCsvNotUtf8), column, static_cast<long long>(i + 1));
        if (IsControl(cp)) {
            std::string what = cp == '\n' || cp == '\r' ? std::string(Txt(txCsvALineBreak))
                               : cp == '\t'            ? std::string(Txt(txCsvATab))
                                                       : Fmt(Txt(txCsvControlCharacter), cp);
            return Fmt(Txt(txCsvHoldsControl), column, what);
        }
        i += len;
    }
    return {};
}

// Only upper-case digits are known, the form EscapeCsvText writes, so \x1b is refused where \x1B
// is read.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string HeaderText() {
    return std::string(kContactCsvHeader);
}

}  // namespace

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view WithoutBom(std::string_view bytes) {
    // A byte order mark, as some spreadsheets write one, is not part of the first line.
    if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
    return bytes;
}

}  // namespace

bool IsExactCsv(std::string_view bytes) {
    bytes = WithoutBom(bytes);
    // The size must exceed the marker's so that the byte behind it can be read. That byte has to
    // be LF; a marker followed by CR LF or by the end of the input does not count.
    return bytes.size() > kExactCsvMarker.size() && bytes.substr(0, kExactCsvMarker.size()) == kExactCsvMarker &&
           bytes[kExactCsvMarker.size()] == '\n';
}

std::string EscapeCsvText(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t len = Utf8Decode(text, i, cp);
        // An undecodable byte is escaped alone and decoding resumes at the next one, so one bad
        // byte does not swallow the valid text after it.
        if (len == 0 || IsControl(cp)) {
            // Byte by byte: a control character that is valid UTF-8 (C1) too.
            for (std::size_t k = 0; k < (len == 0 ? 1 : len); ++k) {
                const auto b = static_cast<unsigned char>(text[i + k]);
                out += "\\x";
                // High half first: U+0085 is the bytes C2 85 and becomes \xC2\x85.
                out += digits[b >> 4];
                out += digits[b & 15];
            }
            i += len == 0 ? 1 : len;
            continue;
        }
        // Without the doubling, a text that really holds the four characters \x41 would be read
        // back as the letter A.
        if (text[i] == '\\') out += '\\';
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

// The output is cleared first, so it must not be the storage that escaped views. On false it holds
// the part decoded so far.
bool UnescapeCsvText(std::string_view escaped, std::string& text) {
    text.clear();
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            text += escaped[i];
            continue;
        }
        if (i + 1 < escaped.size() && escaped[i + 1] == '\\') {
            text += '\\';
            ++i;
            continue;
        }
        // An escape needs three more characters after the backslash, so a text ending in \x4 is
        // refused before its missing digit is read.
        if (i + 3 >= escaped.size() || escaped[i + 1] != 'x') return false;
        const int hi = HexDigit(escaped[i + 2]), lo = HexDigit(escaped[i + 3]);
        if (hi < 0 || lo < 0) return false;
        text += static_cast<char>(hi * 16 + lo);
        i += 3;
    }
    return true;
}

TContactCsv ReadContactCsv(std::string_view bytes) {
    TContactCsv out;
    // Contacts read before the fault are dropped, so the caller gets the whole list or none.
    // Errors from ReadCsvRecord already name their line and do not pass through here.
    auto fail = [&out](std::int32_t line, std::string_view what) {
        out.contacts.clear();
        out.error = Fmt(Txt(txCsvLineFault), line, what);
        return out;
    };

    const bool exact = IsExactCsv(bytes);
    bytes = WithoutBom(bytes);
    std::int32_t firstLine = 1;
    if (exact) {
        // The extra one is the LF behind the marker. Starting the count at 2 keeps reported lines
        // equal to those of the file.
        bytes.remove_prefix(kExactCsvMarker.size() + 1);
        firstLine = 2;
    }

    TCsvCursor cur{bytes, 0, firstLine};
    TCsvRecord record;
    std::string error;
    int r = ReadCsvRecord(cur, record, error);
    if (r < 0) {
        out.error = error;
        return out;
    }
    bool headerOk = r > 0 && record.fields.size() == kFieldCount;
    // The names must match exactly, case and order included. The size test comes first, so each
    // index exists.
    for (std::size_t i = 0; headerOk && i < kFieldCount; ++i) headerOk = record.fields[i] == kColumns[i];
    // With empty input there is no record, so the cursor gives the line.
    if (!headerOk) return fail(r > 0 ? record.line : cur.line, Fmt(Txt(txCsvHeaderExpected), HeaderText()));

    // Maps each id to the line it first stood on. Exact copies skip this check and may repeat ids.
    std::unordered_map<std::int32_t, std::int32_t> idLines;
    while ((r = ReadCsvRecord(cur, record, error)) > 0) {
        // Tested before the record is added: a list of exactly kMaxListEntries passes, and one
        // more record refuses the file.
        if (out.contacts.size() >= static_cast<std::size_t>(kMaxListEntries))
            return fail(record.line, Fmt(Txt(txCsvTooManyContacts), kMaxListEntries, kMaxListEntries));
        if (record.fields.size() != kFieldCount)
            return fail(record.line, Fmt(Txt(txCsvFieldCount),
                                         static_cast<long long>(record.fields.size()),
                                         static_cast<long long>(kFieldCount), HeaderText()));
        // The text cells as written before a spreadsheet could take them for formulas.
        for (std::size_t i = 2; i < kFieldCount; ++i) record.fields[i] = FromSpreadsheetSafe(record.fields[i]);
        const auto& f = record.fields;
        const auto& at = record.fieldLines;
        long long value = 0;
        TCsvContact c;
        c.line = record.line;
        if (!ParseInteger(f[0], 0, 255, value))
            return fail(at[0], Fmt(Txt(txCsvBadCategory), Shown(f[0])));
        c.category = static_cast<std::uint8_t>(value);
        if (!ParseInteger(f[1], INT32_MIN, INT32_MAX, value))
            return fail(at[1], Fmt(Txt(txCsvBadId), Shown(f[1])));
        // The range given to ParseInteger makes this cast lossless, as 0..255 does for the
        // category.
        c.id = static_cast<std::int32_t>(value);
        std::string* texts[] = {&c.name, &c.detail1, &c.detail2, &c.email};
        if (exact) {
            // A copy of what a directory holds: its form only is checked.
            for (std::size_t i = 2; i < kFieldCount; ++i) {
                if (!UnescapeCsvText(f[i], *texts[i - 2]))
                    return fail(at[i], Fmt(Txt(txCsvBadBackslash), kColumns[i]));
                // An escape can spell a zero byte, so this test can only come after unescaping.
                if (texts[i - 2]->find('\0') != std::string::npos)
                    return fail(at[i], Fmt(Txt(txCsvHoldsNul), kColumns[i]));
                // Measured on the unescaped text, since one byte may take four characters in the
                // file.
                if (texts[i - 2]->size() > kMaxText)
                    return fail(at[i], Fmt(Txt(txCsvTextTooLong), kColumns[i],
                                           static_cast<long long>(texts[i - 2]->size()),
                                           static_cast<long long>(kMaxText)));
            }
            out.contacts.push_back(std::move(c));
            continue;
        }
        // emplace leaves an existing entry alone, so it->second is the line of the earlier contact
        // with this id.
        auto [it, fresh] = idLines.emplace(c.id, record.line);
        if (!fresh) return fail(at[1], Fmt(Txt(txCsvIdTaken), c.id, it->second));
        for (std::size_t i = 2; i < kFieldCount; ++i) {
            std::string wrong = CheckText(kColumns[i], f[i]);
            if (!wrong.empty()) return fail(at[i], wrong);
            *texts[i - 2] = f[i];
        }
        if (c.email.empty()) return fail(at[5], Txt(txCsvEmptyAddress));
        const TMailAddress address = ParseMailAddress(c.email);
        if (!address.Valid()) return fail(at[5], Fmt(Txt(txCsvInvalidAddress), Shown(c.email), AddressFaultText(address)));
        out.contacts.push_back(std::move(c));
    }
    // A quoting fault ends the loop like the end of input does, so the contacts already gathered
    // have to be dropped here.
    if (r < 0) {
        out.contacts.clear();
        out.error = error;
    }
    return out;
}

void AppendContacts(TMediaDirectory* dir, const std::vector<TCsvContact>& contacts) {
    for (const TCsvContact& from : contacts) {
        TMediaContact* c = NewMediaContact();
        c->Category = from.category;
        c->Id = from.id;
        CopyToSlot(c->Name, kContactTextSlot, from.name);
        CopyToSlot(c->Detail1, kContactTextSlot, from.detail1);
        CopyToSlot(c->Detail2, kContactTextSlot, from.detail2);
        CopyToSlot(c->EMail, kContactTextSlot, from.email);
        // A negative result means the directory did not take the contact, so its block is freed
        // here; after a successful Add it must not be.
        if (dir->Add(c) < 0) FreeBlock(c);
    }
}

std::string WriteContactCsv(const TMediaDirectory& dir, bool exact, const std::vector<std::int32_t>* indices) {
    std::string out = exact ? std::string(kExactCsvMarker) + "\n" : std::string();
    out += HeaderText() + "\n";
    // A null indices means the whole directory, while an empty list writes just the header.
    const std::int32_t n = indices ? static_cast<std::int32_t>(indices->size()) : dir.Count();
    for (std::int32_t k = 0; k < n; ++k) {
        const TMediaContact* c = dir.Items(indices ? (*indices)[k] : k);
        if (!c) continue;
        out += std::to_string(c->Category);
        out += ',';
        out += std::to_string(c->Id);
        for (std::string_view text : {SlotText(c->Name), SlotText(c->Detail1), SlotText(c->Detail2), SlotText(c->EMail)}) {
            out += ',';
            // The order must mirror the reader's: escape, apostrophe, then quotes. The text =a,b
            // becomes '=a,b and then "'=a,b"; the reader takes off quotes, apostrophe and escapes
            // in turn.
            out += CsvField(SpreadsheetSafe(exact ? EscapeCsvText(text) : std::string(text)));
        }
        out += '\n';
    }
    return out;
}

}  // namespace zarvo
