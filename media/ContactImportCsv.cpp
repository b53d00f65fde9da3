// Reading an address book's CSV export: the table, the column roles guessed
// from its header, and the contacts the mapping gives.
#include "media/ContactImport.h"

#include <algorithm>
#include <climits>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "media/ContactCsv.h"
#include "media/ContactFilter.h"
#include "media/ContactText.h"
#include "media/MediaDirectory.h"

namespace zarvo {

namespace {

// Indexed by the value of TColumnRole, so the entries must follow the order of the enum; a new
// role needs its text at the same place.
constexpr TextId kRoleNames[crRoleCount] = {
    txRoleIgnore,       txRoleEmail,      txRoleFullName, txRoleFirstName, txRoleMiddleName,
    txRoleLastName,     txRoleOrganization, txRoleDepartment, txRoleTitle, txRoleCategory,
    txRoleName,         txRoleDetail1,    txRoleDetail2,  txRoleId};

// A header name reduced to its letters and digits, folded.
std::string HeaderKey(std::string_view name) {
    // Everything but a-z and 0-9 drops out after folding: "E-mail 2 - Value" becomes "email2value"
    // and "Prénom" becomes "prenom". A header without any Latin letter or digit gives an empty
    // key, which GuessColumns passes over.
    std::string key;
    for (char c : FoldForSearch(name))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;
    return key;
}

bool IsAny(const std::string& key, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

// "email" may stand anywhere in the key, while "mail" must be the whole of it. The second list
// turns away columns that only describe an address: "E-mail 1 - Type" gives "email1type", which
// contains "type".
bool IsEmailKey(const std::string& key) {
    // "Mailing Address" is a street address.
    const bool mail = key.find("email") != std::string::npos || key.find("courriel") != std::string::npos ||
                      key.find("correo") != std::string::npos || key == "mail" || key == "mailaddress" ||
                      key == "mailadresse";
    if (!mail) return false;
    for (std::string_view not_ : {"type", "label", "display", "anzeige", "typ", "etiquette"})
        if (key.find(not_) != std::string::npos) return false;
    return true;
}

}  // namespace

const char* ColumnRoleName(TColumnRole role) {
    return role < crRoleCount ? Txt(kRoleNames[role]) : "";
}

TColumnRole ColumnRoleByName(std::string_view name) {
    // Only the given name is put in lower case, so a role text is found only if it is in lower
    // case itself.
    for (int r = 0; r < crRoleCount; ++r)
        if (LowerAscii(name) == Txt(kRoleNames[r])) return static_cast<TColumnRole>(r);
    return crRoleCount;
}

TCsvTable ReadCsvTable(std::string_view bytes, TTextEncoding encoding, char delimiter) {
    TCsvTable table;
    const std::string text = DecodeText(bytes, encoding, &table.encoding);
    if (delimiter == 0) {
        // Count the candidates on the first line, outside quotes.
        std::size_t counts[3] = {0, 0, 0};
        bool quoted = false;
        for (char c : text) {
            // A doubled quote inside a quoted field flips the state twice and so leaves it as it
            // was. Line ends inside quotes do not end the header line.
            if (c == '"') quoted = !quoted;
            if (quoted) continue;
            if (c == '\n' || c == '\r') break;
            counts[0] += c == ',';
            counts[1] += c == ';';
            counts[2] += c == '\t';
        }
        // Tab must beat comma and at least equal semicolon; semicolon must beat comma. A header
        // with a single column counts nothing and falls back to comma, while Name;"City,
        // Country";Email counts two semicolons and no comma, which gives semicolon.
        delimiter = counts[2] > counts[0] && counts[2] >= counts[1] ? '\t' : counts[1] > counts[0] ? ';' : ',';
    }
    table.delimiter = delimiter;
    TCsvCursor cur{text};
    cur.delimiter = delimiter;
    TCsvRecord record;
    std::string error;
    // The result is positive for a record, 0 at the end of the text and negative for a fault
    // described in error.
    int r = ReadCsvRecord(cur, record, error);
    if (r < 0) {
        table.error = error;
        return table;
    }
    if (r == 0) {
        table.error = Txt(txCsvEmptyFile);
        return table;
    }
    table.header = record.fields;
    for (std::string& h : table.header) h = CleanText(h);
    while ((r = ReadCsvRecord(cur, record, error)) > 0) {
        // Tested before the row is added, so exactly kMaxImportRecords rows are still accepted and
        // the next one refuses the file.
        if (table.rows.size() >= static_cast<std::size_t>(kMaxImportRecords)) {
            table.rows.clear();
            table.error = Fmt(Txt(txCsvTooManyRecords), record.line, kMaxImportRecords, kMaxListEntries);
            return table;
        }
        table.rows.push_back(record);
    }
    // The loop also ends on a fault. The rows read up to there are dropped, so that a damaged file
    // is not imported in part.
    if (r < 0) {
        table.rows.clear();
        table.error = error;
    }
    return table;
}

// Each rule call below tries one role on the columns from left to right, and the order of the
// calls settles which role gets a column that several could match. The result has one entry for
// each header column.
std::vector<TColumnRole> GuessColumns(const std::vector<std::string>& header) {
    std::vector<std::string> keys;
    for (const std::string& h : header) keys.push_back(HeaderKey(h));
    // Our own layout names its columns name, detail1 and detail2; elsewhere
    // "Name" is the person's full name.
    const bool ownLayout = std::find(keys.begin(), keys.end(), "detail1") != keys.end() ||
                           std::find(keys.begin(), keys.end(), "detail2") != keys.end();
    std::vector<TColumnRole> roles(header.size(), crIgnore);
    bool taken[crRoleCount] = {};
    // Gives the role to the first column that is still free and matches. A second call for a role
    // already given returns at once: with "Title" and "Job Title", the second column becomes
    // crTitle and the later call for "title" changes nothing.
    auto rule = [&](TColumnRole role, auto matches) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (taken[role]) return;
            if (roles[i] == crIgnore && !keys[i].empty() && matches(keys[i])) {
                roles[i] = role;
                taken[role] = true;
            }
        }
    };
    // Strong names first, so that a weak one ("Title", a salutation in some
    // exports) only counts when nothing better is there.
    rule(crId, [](const std::string& k) { return k == "id"; });
    rule(crDetail1, [](const std::string& k) { return k == "detail1"; });
    rule(crDetail2, [](const std::string& k) { return k == "detail2"; });
    // Takes the first address column only; the others stay crIgnore, which is how
    // ContactsFromTable recognises them as spare addresses.
    rule(crEmail, IsEmailKey);
    rule(crFirstName, [](const std::string& k) {
        return IsAny(k, {"firstname", "givenname", "vorname", "prenom", "nombre", "forename"});
    });
    rule(crMiddleName, [](const std::string& k) {
        return IsAny(k, {"middlename", "additionalname", "zweitervorname", "secondprenom", "segundonombre"});
    });
    rule(crLastName, [](const std::string& k) {
        return IsAny(k, {"lastname", "familyname", "surname", "nachname", "nom", "nomdefamille", "apellido",
                         "apellidos"});
    });
    rule(crOrganization, [](const std::string& k) {
        return IsAny(k, {"organization", "organisation", "organizationname", "organization1name", "company",
                         "companyname", "firma", "unternehmen", "societe", "entreprise", "empresa", "outlet",
                         "organisme", "medium", "publication"});
    });
    rule(crDepartment, [](const std::string& k) {
        return IsAny(k, {"department", "organizationdepartment", "organization1department", "abteilung", "service",
                         "departement", "departamento", "desk", "beat", "ressort", "rubrique"});
    });
    rule(crTitle, [](const std::string& k) {
        return IsAny(k, {"jobtitle", "organizationtitle", "organization1title", "position", "berufsbezeichnung",
                         "fonction", "cargo", "puesto", "role"});
    });
    rule(crFullName, [](const std::string& k) {
        return IsAny(k, {"displayname", "fullname", "anzeigename", "nomcomplet", "nomaffiche", "nombrecompleto",
                         "contact", "person", "contactname"});
    });
    rule(crCategory, [](const std::string& k) {
        return IsAny(k, {"category", "categories", "kategorie", "categorie", "categoria", "mediatype"});
    });
    // In our own layout the column fills the directory's name directly; elsewhere it gives the
    // person, from whom FieldsOf builds the second detail and, without an outlet, the name.
    if (ownLayout) rule(crName, [](const std::string& k) { return k == "name"; });
    else rule(crFullName, [](const std::string& k) { return IsAny(k, {"name", "fullname"}); });
    rule(crTitle, [](const std::string& k) { return IsAny(k, {"title", "titel", "titre", "titulo"}); });
    return roles;
}

// Only sorts the cells into fields. Rows with a missing or bad address are passed on too, so that
// PlanImport can report them with their line.
TImportedFile ContactsFromTable(const TCsvTable& table, const std::vector<TColumnRole>& roles) {
    TImportedFile out;
    if (!table.error.empty()) {
        out.error = table.error;
        return out;
    }
    // Further address columns ("Secondary Email", "E-mail 2 - Value") serve
    // when the mapped one is empty.
    std::vector<std::size_t> otherAddresses;
    // The header is examined again because the roles do not tell a spare address column from any
    // other ignored one.
    for (std::size_t i = 0; i < table.header.size() && i < roles.size(); ++i)
        if (roles[i] == crIgnore && IsEmailKey(HeaderKey(table.header[i]))) otherAddresses.push_back(i);
    for (const TCsvRecord& row : table.rows) {
        TImportedContact c;
        c.line = row.line;
        std::string first, middle, last, full;
        // A row may have fewer cells than the header, which leaves the remaining fields at their
        // defaults; cells beyond the last role are not looked at.
        for (std::size_t i = 0; i < roles.size() && i < row.fields.size(); ++i) {
            // A cell marked as text for a spreadsheet ("'=...") is read as it was before the mark.
            const std::string v = FromSpreadsheetSafe(row.fields[i]);
            switch (roles[i]) {
                case crEmail: c.email = v; break;
                case crFullName: full = CleanText(v); break;
                case crFirstName: first = CleanText(v); break;
                case crMiddleName: middle = CleanText(v); break;
                case crLastName: last = CleanText(v); break;
                case crOrganization: c.outlet = v; break;
                case crDepartment: c.desk = v; break;
                case crTitle: c.title = v; break;
                case crCategory: c.category = CategoryOf(v); break;
                // The flag records that the column exists, even for an empty cell. FieldsOf then
                // leaves the name empty, and for a known address PlanImport keeps the name the
                // contact has.
                case crName: c.hasName = true; c.name = v; break;
                case crDetail1: c.hasDetail1 = true; c.detail1 = v; break;
                case crDetail2: c.hasDetail2 = true; c.detail2 = v; break;
                case crId: {
                    long long id = 0;
                    // A cell that is not a number within the 32-bit range leaves hasId false, and
                    // PlanImport then gives a new contact the next free Id. The range also makes
                    // the cast below lossless.
                    c.hasId = ParseInteger(CleanText(v), INT32_MIN, INT32_MAX, id);
                    c.id = static_cast<std::int32_t>(id);
                    break;
                }
                default: break;
            }
        }
        // A full name from the file goes before the one put together from its parts.
        c.person = !full.empty() ? full : JoinWords({first, middle, last});
        // The test is made anew for each column, so the leftmost spare address that is not blank
        // is kept and later ones do not replace it.
        for (std::size_t i : otherAddresses)
            if (CleanText(c.email).empty() && i < row.fields.size()) c.email = row.fields[i];
        out.contacts.push_back(std::move(c));
    }
    return out;
}

}  // namespace zarvo
