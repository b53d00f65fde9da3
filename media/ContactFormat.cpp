// Which format a contact file is in, and reading one whatever its format.
#include "media/ContactImport.h"

#include <algorithm>

#include "base/BuiltinTexts.h"
#include "media/ContactText.h"

namespace zarvo {

namespace {

// Only s is put in lower case, so end must be given in lower case. The size test comes first
// because the subtraction would wrap for a text shorter than end.
bool EndsWithNoCase(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && LowerAscii(s.substr(s.size() - end.size())) == end;
}

}  // namespace

TContactFormat FormatOfPath(std::string_view path) {
    for (std::string_view e : {".csv", ".txt", ".tsv"})
        if (EndsWithNoCase(path, e)) return cfCsv;
    for (std::string_view e : {".vcf", ".vcard"})
        if (EndsWithNoCase(path, e)) return cfVCard;
    return cfUnknown;
}

TContactFormat FormatByName(std::string_view name) {
    const std::string n = LowerAscii(name);
    if (n == "csv") return cfCsv;
    if (n == "vcard" || n == "vcf") return cfVCard;
    return cfUnknown;
}

// Every format other than cfVCard, cfUnknown included, is read as CSV. A table without an address
// column is refused as a whole here; otherwise PlanImport would skip its rows one by one for
// having no address.
TImportedFile ReadContactFile(std::string_view bytes, TContactFormat format, TTextEncoding encoding) {
    if (format == cfVCard) return ReadVCards(bytes, encoding);
    TCsvTable table = ReadCsvTable(bytes, encoding);
    if (!table.error.empty()) return {{}, table.error};
    const std::vector<TColumnRole> roles = GuessColumns(table.header);
    if (std::find(roles.begin(), roles.end(), crEmail) == roles.end())
        return {{}, Txt(txCsvNoAddressColumn)};
    return ContactsFromTable(table, roles);
}

}  // namespace zarvo
