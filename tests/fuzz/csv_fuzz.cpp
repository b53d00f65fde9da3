// The contact CSV reader (zvrdat build) on any bytes.
//
// Records: every record read, written again field by field with CsvField,
// reads back the same. Contacts: a refused list names a line and gives no
// contacts; an accepted one holds only what a directory can keep (texts of at
// most 254 bytes without control characters, distinct ids, valid addresses),
// and written out with WriteContactCsv it reads back the same. An exact copy
// (the marker line first) may hold any bytes of at most 254 per text, and
// written out as one it reads back the same.
#include <set>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "media/ContactCsv.h"
#include "mailmodel/MailAddress.h"

using namespace zarvo;

namespace {

void CheckRecords(std::string_view bytes) {
    TCsvCursor cur{bytes};
    TCsvRecord record;
    std::string error;
    for (int r; (r = ReadCsvRecord(cur, record, error)) != 0;) {
        if (r < 0) {
            FUZZ_CHECK(error.rfind("line ", 0) == 0);
            return;
        }
        FUZZ_CHECK(r == 1 && !record.fields.empty() && record.fields.size() == record.fieldLines.size());
        // A record of one empty field is an empty line once written: never a contact.
        if (record.fields.size() == 1 && record.fields[0].empty()) continue;
        std::string line;
        for (std::size_t i = 0; i < record.fields.size(); ++i) {
            if (i) line += ',';
            line += CsvField(record.fields[i]);
        }
        line += '\n';
        TCsvCursor again{line};
        TCsvRecord back;
        std::string backError;
        FUZZ_CHECK(ReadCsvRecord(again, back, backError) == 1 && back.fields == record.fields);
        FUZZ_CHECK(ReadCsvRecord(again, back, backError) == 0);
    }
}

bool Printable(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return text.size() <= kContactTextSlot - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CheckRecords(bytes);

    TContactCsv csv = ReadContactCsv(bytes);
    if (!csv.error.empty()) {
        FUZZ_CHECK(csv.contacts.empty() && csv.error.rfind("line ", 0) == 0);
        return 0;
    }
    FUZZ_CHECK(csv.contacts.size() <= static_cast<std::size_t>(kMaxListEntries));
    const bool exact = IsExactCsv(bytes);
    std::set<std::int32_t> ids;
    for (const TCsvContact& c : csv.contacts) {
        for (const std::string* t : {&c.name, &c.detail1, &c.detail2, &c.email})
            FUZZ_CHECK(t->size() <= kContactTextSlot - 1 && t->find('\0') == std::string::npos);
        if (exact) continue;
        FUZZ_CHECK(ids.insert(c.id).second);
        FUZZ_CHECK(Printable(c.name) && Printable(c.detail1) && Printable(c.detail2) && Printable(c.email));
        FUZZ_CHECK(IsValidMailAddress(c.email.c_str()));
    }
    TMediaDirectory dir;
    AppendContacts(&dir, csv.contacts);
    FUZZ_CHECK(dir.Count() == static_cast<std::int32_t>(csv.contacts.size()));
    TContactCsv back = ReadContactCsv(WriteContactCsv(dir, exact));
    FUZZ_CHECK(back.error.empty() && back.contacts.size() == csv.contacts.size());
    for (std::size_t i = 0; i < back.contacts.size(); ++i) {
        const TCsvContact &a = csv.contacts[i], &b = back.contacts[i];
        FUZZ_CHECK(a.category == b.category && a.id == b.id && a.name == b.name && a.detail1 == b.detail1 &&
              a.detail2 == b.detail2 && a.email == b.email);
    }
    return 0;
}
