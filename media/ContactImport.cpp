// Importing contacts from CSV and vCard files, the preview of an import, and
// the vCard export.
#include "media/ContactImport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <climits>
#include <unordered_map>
#include <unordered_set>

#include "base/BuiltinTexts.h"
#include "base/SafeSave.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "base/UserFolders.h"
#include "media/ContactFilter.h"
#include "media/Selection.h"
#include "mailmodel/MailAddress.h"
#include "project/RecordStream.h"

namespace zarvo {

namespace {

constexpr std::size_t kMaxText = kContactTextSlot - 1;

// ------------------------------------------------------------------ texts

// The text with every control character (tabs and line breaks too) made a
// space, runs of spaces made one, and no space at either end.
std::string CleanText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool space = false;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        std::size_t n = Utf8Decode(text, i, cp);
        if (n == 0) {  // the decoders never leave one; a caller's own text might
            cp = 0xFFFD;
            n = 1;
        }
        const bool isSpace = cp <= 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0) || cp == 0xFEFF;
        if (isSpace) {
            space = !out.empty();
        } else {
            if (space) out += ' ';
            space = false;
            if (n == 1 && cp != 0xFFFD) out += static_cast<char>(cp);
            else AppendUtf8(out, cp);
        }
        i += n;
    }
    return out;
}

std::string LowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The address as it is compared: without spaces around it, "mailto:" or angle
// brackets.
std::string CleanAddress(std::string_view text) {
    std::string a = CleanText(text);
    if (LowerAscii(a.substr(0, 7)) == "mailto:") a.erase(0, 7);
    if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
    return a;
}

std::string JoinWords(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

// The category a file names: its number, or a label's word ("Radio" for
// "[Radio] "), case and accents ignored. -1 for anything else.
std::int32_t CategoryOf(std::string_view text) {
    const std::string t = CleanText(text);
    long long v = 0;
    if (ParseInteger(t, 0, 255, v)) return static_cast<std::int32_t>(v);
    const std::string want = FoldForSearch(t);
    for (std::uint8_t i = 0; i < 5; ++i)
        if (!want.empty() && FoldForSearch(CategoryWord(i)) == want) return i;
    return -1;
}

}  // namespace

// ------------------------------------------------------------------ CSV

namespace {

constexpr const char* kRoleNames[crRoleCount] = {
    "ignore", "email", "full name", "first name", "middle name", "last name", "organization",
    "department", "title", "category", "name", "detail1", "detail2", "id"};

// A header name reduced to its letters and digits, folded.
std::string HeaderKey(std::string_view name) {
    std::string key;
    for (char c : FoldForSearch(name))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;
    return key;
}

bool IsAny(const std::string& key, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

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
    return role < crRoleCount ? kRoleNames[role] : "";
}

TColumnRole ColumnRoleByName(std::string_view name) {
    for (int r = 0; r < crRoleCount; ++r)
        if (LowerAscii(name) == kRoleNames[r]) return static_cast<TColumnRole>(r);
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
            if (c == '"') quoted = !quoted;
            if (quoted) continue;
            if (c == '\n' || c == '\r') break;
            counts[0] += c == ',';
            counts[1] += c == ';';
            counts[2] += c == '\t';
        }
        delimiter = counts[2] > counts[0] && counts[2] >= counts[1] ? '\t' : counts[1] > counts[0] ? ';' : ',';
    }
    table.delimiter = delimiter;
    TCsvCursor cur{text};
    cur.delimiter = delimiter;
    TCsvRecord record;
    std::string error;
    int r = ReadCsvRecord(cur, record, error);
    if (r < 0) {
        table.error = error;
        return table;
    }
    if (r == 0) {
        table.error = "the file is empty; a CSV file of contacts starts with a header line";
        return table;
    }
    table.header = record.fields;
    for (std::string& h : table.header) h = CleanText(h);
    while ((r = ReadCsvRecord(cur, record, error)) > 0) {
        if (table.rows.size() >= static_cast<std::size_t>(kMaxImportRecords)) {
            table.rows.clear();
            table.error = Fmt("line %d: the file holds more than %d records; a directory holds at most %d contacts",
                              record.line, kMaxImportRecords, kMaxListEntries);
            return table;
        }
        table.rows.push_back(record);
    }
    if (r < 0) {
        table.rows.clear();
        table.error = error;
    }
    return table;
}

std::vector<TColumnRole> GuessColumns(const std::vector<std::string>& header) {
    std::vector<std::string> keys;
    for (const std::string& h : header) keys.push_back(HeaderKey(h));
    // Our own layout names its columns name, detail1 and detail2; elsewhere
    // "Name" is the person's full name.
    const bool ownLayout = std::find(keys.begin(), keys.end(), "detail1") != keys.end() ||
                           std::find(keys.begin(), keys.end(), "detail2") != keys.end();
    std::vector<TColumnRole> roles(header.size(), crIgnore);
    bool taken[crRoleCount] = {};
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
    if (ownLayout) rule(crName, [](const std::string& k) { return k == "name"; });
    else rule(crFullName, [](const std::string& k) { return IsAny(k, {"name", "fullname"}); });
    rule(crTitle, [](const std::string& k) { return IsAny(k, {"title", "titel", "titre", "titulo"}); });
    return roles;
}

TImportedFile ContactsFromTable(const TCsvTable& table, const std::vector<TColumnRole>& roles) {
    TImportedFile out;
    if (!table.error.empty()) {
        out.error = table.error;
        return out;
    }
    // Further address columns ("Secondary Email", "E-mail 2 - Value") serve
    // when the mapped one is empty.
    std::vector<std::size_t> otherAddresses;
    for (std::size_t i = 0; i < table.header.size() && i < roles.size(); ++i)
        if (roles[i] == crIgnore && IsEmailKey(HeaderKey(table.header[i]))) otherAddresses.push_back(i);
    for (const TCsvRecord& row : table.rows) {
        TImportedContact c;
        c.line = row.line;
        std::string first, middle, last, full;
        for (std::size_t i = 0; i < roles.size() && i < row.fields.size(); ++i) {
            const std::string& v = row.fields[i];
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
                case crName: c.hasName = true; c.name = v; break;
                case crDetail1: c.hasDetail1 = true; c.detail1 = v; break;
                case crDetail2: c.hasDetail2 = true; c.detail2 = v; break;
                case crId: {
                    long long id = 0;
                    c.hasId = ParseInteger(CleanText(v), INT32_MIN, INT32_MAX, id);
                    c.id = static_cast<std::int32_t>(id);
                    break;
                }
                default: break;
            }
        }
        c.person = !full.empty() ? full : JoinWords({first, middle, last});
        for (std::size_t i : otherAddresses)
            if (CleanText(c.email).empty() && i < row.fields.size()) c.email = row.fields[i];
        out.contacts.push_back(std::move(c));
    }
    return out;
}

// ------------------------------------------------------------------ vCard

namespace {

struct TVProperty {
    std::string name;  // upper case, without the group
    std::vector<std::pair<std::string, std::string>> params;  // names upper case
    std::string value;  // raw, still escaped and encoded
    std::int32_t line = 0;

    bool Has(std::string_view param, std::string_view value_) const {
        for (const auto& [n, v] : params) {
            if (n != param) continue;
            // TYPE=a,b and TYPE="a,b" list several values.
            std::size_t from = 0;
            while (from <= v.size()) {
                std::size_t comma = v.find(',', from);
                if (comma == std::string::npos) comma = v.size();
                if (LowerAscii(v.substr(from, comma - from)) == LowerAscii(value_)) return true;
                from = comma + 1;
            }
        }
        return false;
    }
    std::string Param(std::string_view param) const {
        for (const auto& [n, v] : params)
            if (n == param) return v;
        return {};
    }
};

std::string UpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string DecodeQuotedPrintable(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '=' && i + 2 < v.size()) {
            const int hi = HexDigit(v[i + 1]), lo = HexDigit(v[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += v[i];
    }
    return out;
}

std::string DecodeBase64(std::string_view v) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : v) {
        int d;
        if (c >= 'A' && c <= 'Z') d = c - 'A';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
        else if (c >= '0' && c <= '9') d = c - '0' + 52;
        else if (c == '+') d = 62;
        else if (c == '/') d = 63;
        else continue;  // padding, spaces
        acc = (acc << 6) | static_cast<std::uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// The backslash escapes of a text value; with split, the unescaped ';' (or
// ',') between components.
std::vector<std::string> Unescape(std::string_view v, char split) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '\\' && i + 1 < v.size()) {
            const char e = v[++i];
            parts.back() += (e == 'n' || e == 'N') ? '\n' : e;
        } else if (split && c == split) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// A property's value as UTF-8 text: decoded from quoted-printable or base64
// when its parameters say so, in the charset they name.
std::string PropertyText(const TVProperty& p, TTextEncoding fileEncoding) {
    std::string_view raw = p.value;
    const std::string encoding = UpperAscii(p.Param("ENCODING"));
    const bool qp = encoding == "QUOTED-PRINTABLE" || p.Has("", "QUOTED-PRINTABLE");
    const bool b64 = encoding == "B" || encoding == "BASE64" || p.Has("", "BASE64");
    if (!qp && !b64) return std::string(raw);
    // The decoded bytes are in the card's charset; the file's own text was
    // already made UTF-8, and Latin-1 gives back the original bytes of it.
    std::string bytes;
    for (std::size_t i = 0; i < raw.size();) {
        std::uint32_t cp = 0;
        std::size_t n = Utf8Decode(raw, i, cp);
        if (n == 0) n = 1;
        bytes += cp < 0x100 ? static_cast<char>(cp) : '?';
        i += n;
    }
    bytes = qp ? DecodeQuotedPrintable(bytes) : DecodeBase64(bytes);
    TTextEncoding charset = EncodingByName(p.Param("CHARSET"));
    if (charset == teEncodingCount) charset = p.Param("CHARSET").empty() ? teAuto : fileEncoding;
    return DecodeText(bytes, charset);
}

// Splits a content line "group.NAME;P=V;P2=\"x;y\":value".
bool ParseContentLine(std::string_view line, TVProperty& p) {
    std::size_t i = 0;
    auto nameEnd = [&](std::size_t from) {
        while (from < line.size() && line[from] != ';' && line[from] != ':') ++from;
        return from;
    };
    std::size_t end = nameEnd(0);
    if (end == line.size()) return false;
    std::string_view name = line.substr(0, end);
    if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    p.name = UpperAscii(name);
    p.params.clear();
    i = end;
    while (i < line.size() && line[i] == ';') {
        ++i;
        std::string pname, pvalue;
        bool hasValue = false, quoted = false;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && (c == ';' || c == ':')) break;
            if (!quoted && c == '=' && !hasValue) {
                hasValue = true;
                continue;
            }
            (hasValue ? pvalue : pname) += c;
        }
        // vCard 2.1 writes bare values ("QUOTED-PRINTABLE", "PREF", "INTERNET").
        if (hasValue) p.params.emplace_back(UpperAscii(pname), pvalue);
        else p.params.emplace_back(std::string(), pname);
    }
    if (i >= line.size() || line[i] != ':') return false;
    p.value = std::string(line.substr(i + 1));
    return true;
}

bool IsQuotedPrintable(std::string_view line) {
    const std::size_t colon = line.find(':');
    return UpperAscii(line.substr(0, colon)).find("QUOTED-PRINTABLE") != std::string::npos;
}

struct TCardBuilder {
    TImportedContact c;
    std::string fn, nName, kind;
    std::vector<std::string> orgUnits;
    std::string email, prefEmail;
    bool anyEmail = false;

    void Take(const TVProperty& p, TTextEncoding enc) {
        const std::string text = PropertyText(p, enc);
        if (p.name == "FN") fn = CleanText(Unescape(text, 0)[0]);
        else if (p.name == "N") {
            std::vector<std::string> n = Unescape(text, ';');
            n.resize(5);
            nName = JoinWords({CleanText(n[1]), CleanText(n[2]), CleanText(n[0])});
        } else if (p.name == "ORG") {
            orgUnits = Unescape(text, ';');
        } else if (p.name == "TITLE") {
            c.title = Unescape(text, 0)[0];
        } else if (p.name == "EMAIL") {
            const std::string a = Unescape(text, 0)[0];
            const bool pref = p.Has("TYPE", "pref") || p.Has("", "PREF") || p.Param("PREF") == "1";
            if (!anyEmail) email = a;
            if (pref && prefEmail.empty()) prefEmail = a;
            anyEmail = true;
        } else if (p.name == "CATEGORIES") {
            for (const std::string& word : Unescape(text, ','))
                if (std::int32_t cat = CategoryOf(word); cat >= 0 && c.category < 0) c.category = cat;
        } else if (p.name == "KIND" || p.name == "X-ADDRESSBOOKSERVER-KIND") {
            kind = LowerAscii(CleanText(text));
        } else if (p.name == "X-ZARVO-NAME" || p.name == "X-ZARVO-DETAIL1" || p.name == "X-ZARVO-DETAIL2") {
            const std::string v = Unescape(text, 0)[0];
            if (p.name == "X-ZARVO-NAME") c.hasName = true, c.name = v;
            else if (p.name == "X-ZARVO-DETAIL1") c.hasDetail1 = true, c.detail1 = v;
            else c.hasDetail2 = true, c.detail2 = v;
        } else if (p.name == "UID") {
            // Our own export names the contact's Id: urn:zarvo:contact:<id>.
            constexpr std::string_view kUid = "urn:zarvo:contact:";
            long long id = 0;
            const std::string uid = CleanText(text);
            if (uid.starts_with(kUid) && ParseInteger(std::string_view(uid).substr(kUid.size()), INT32_MIN, INT32_MAX, id)) {
                c.hasId = true;
                c.id = static_cast<std::int32_t>(id);
            }
        }
    }

    TImportedContact Finish() {
        c.email = !prefEmail.empty() ? prefEmail : email;
        if (!orgUnits.empty()) c.outlet = orgUnits[0];
        if (orgUnits.size() > 1) {
            std::string desk;
            for (std::size_t i = 1; i < orgUnits.size(); ++i) {
                const std::string unit = CleanText(orgUnits[i]);
                if (unit.empty()) continue;
                if (!desk.empty()) desk += ", ";
                desk += unit;
            }
            c.desk = desk;
        }
        c.person = !fn.empty() ? fn : nName;
        // A card for the organisation itself names no person.
        if (kind == "org" || kind == "organization" || (!c.person.empty() && c.person == CleanText(c.outlet)))
            c.person.clear();
        if (!anyEmail && c.fault.empty()) c.fault = "the card has no e-mail address";
        return std::move(c);
    }
};

}  // namespace

TImportedFile ReadVCards(std::string_view bytes, TTextEncoding encoding) {
    TImportedFile out;
    TTextEncoding used = teAuto;
    const std::string text = DecodeText(bytes, encoding, &used);

    // Physical lines, then logical ones: a line that starts with a space or a
    // tab continues the one before; in quoted-printable values of vCard 2.1,
    // a line that ends in '=' goes on in the next.
    std::vector<std::pair<std::string, std::int32_t>> lines;
    std::int32_t lineNo = 0;
    bool qpSoftBreak = false;
    for (std::size_t i = 0; i <= text.size();) {
        std::size_t end = text.find_first_of("\r\n", i);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + i, end - i);
        ++lineNo;
        if (qpSoftBreak && !lines.empty()) {
            lines.back().first.pop_back();  // the '='
            lines.back().first += line;
        } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
            lines.back().first += line.substr(1);
        } else if (!line.empty()) {
            lines.emplace_back(std::string(line), lineNo);
        }
        qpSoftBreak = !lines.empty() && !lines.back().first.empty() && lines.back().first.back() == '=' &&
                      IsQuotedPrintable(lines.back().first) && !line.empty();
        if (end >= text.size()) break;
        i = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }

    int depth = 0;
    TCardBuilder card;
    bool sawCard = false;
    for (const auto& [line, at] : lines) {
        TVProperty p;
        p.line = at;
        if (!ParseContentLine(line, p)) continue;  // not a content line: passed over
        const std::string value = UpperAscii(CleanText(p.value));
        if (p.name == "BEGIN" && value == "VCARD") {
            if (depth++ == 0) {
                card = TCardBuilder{};
                card.c.line = at;
                sawCard = true;
            }
            continue;
        }
        if (p.name == "END" && value == "VCARD") {
            if (depth > 0 && --depth == 0) {
                if (out.contacts.size() >= static_cast<std::size_t>(kMaxImportRecords)) {
                    out.contacts.clear();
                    out.error = Fmt("line %d: the file holds more than %d cards; a directory holds at most %d contacts",
                                    at, kMaxImportRecords, kMaxListEntries);
                    return out;
                }
                out.contacts.push_back(card.Finish());
            }
            continue;
        }
        if (depth == 1) card.Take(p, used);  // a card inside a card (2.1's AGENT) is not a contact
    }
    if (depth > 0) {
        card.c.fault = "the card is not closed with END:VCARD";
        out.contacts.push_back(card.Finish());
    }
    if (!sawCard) out.error = "this is not a vCard file: it holds no BEGIN:VCARD line";
    return out;
}

// ------------------------------------------------------------------ plan

std::int32_t HighestId(const TMediaDirectory& dir, std::int32_t mark) {
    std::int32_t high = mark;
    for (std::int32_t i = 0; i < dir.Count(); ++i) high = std::max(high, dir.Items(i)->Id);
    return high;
}

namespace {

// Empty when every text fits a slot, else the first that does not.
std::string TooLong(const TContactFields& f) {
    const std::pair<const char*, const std::string*> texts[] = {
        {"the name", &f.name}, {"the first detail", &f.detail1}, {"the second detail", &f.detail2}};
    for (const auto& [what, text] : texts)
        if (text->size() > kMaxText)
            return Fmt("%s is %d bytes long; a contact holds at most %d", what, static_cast<long long>(text->size()),
                       static_cast<long long>(kMaxText));
    return {};
}

TContactFields FieldsOf(const TImportedContact& r, std::uint8_t defaultCategory) {
    TContactFields f;
    f.category = r.category >= 0 ? static_cast<std::uint8_t>(r.category) : defaultCategory;
    const std::string person = CleanText(r.person), outlet = CleanText(r.outlet), title = CleanText(r.title);
    f.name = r.hasName ? CleanText(r.name) : !outlet.empty() ? outlet : person;
    f.detail1 = r.hasDetail1 ? CleanText(r.detail1) : CleanText(r.desk);
    if (r.hasDetail2) f.detail2 = CleanText(r.detail2);
    else if (!person.empty() && !title.empty()) f.detail2 = person + ", " + title;
    else f.detail2 = !person.empty() ? person : title;
    f.email = CleanAddress(r.email);
    return f;
}

bool SameFields(const TMediaContact& c, const TContactFields& f) {
    return c.Category == f.category && SlotText(c.Name) == f.name && SlotText(c.Detail1) == f.detail1 &&
           SlotText(c.Detail2) == f.detail2 && SlotText(c.EMail) == f.email;
}

}  // namespace

void PutContactFields(TMediaContact* c, const TContactFields& f) {
    c->Category = f.category;
    CopyToSlot(c->Name, kContactTextSlot, f.name);
    CopyToSlot(c->Detail1, kContactTextSlot, f.detail1);
    CopyToSlot(c->Detail2, kContactTextSlot, f.detail2);
    CopyToSlot(c->EMail, kContactTextSlot, f.email);
}

TContactFields ContactFieldsOf(const TMediaContact& c) {
    return {c.Category, c.Id, std::string(SlotText(c.Name)), std::string(SlotText(c.Detail1)),
            std::string(SlotText(c.Detail2)), std::string(SlotText(c.EMail))};
}

void CopyDirectory(const TMediaDirectory& from, TMediaDirectory* to) {
    for (std::int32_t i = 0; i < from.Count(); ++i) {
        TMediaContact* c = NewMediaContact();
        *c = *from.Items(i);
        if (to->Add(c) < 0) FreeBlock(c);
    }
}

bool SaveChangedDirectory(const TMediaDirectory& dir, const std::string& path, std::int32_t idMark,
                          const std::function<void(TMediaDirectory*)>& change) {
    TMediaDirectory changed;
    CopyDirectory(dir, &changed);
    change(&changed);
    return SaveDirectory(changed, path, idMark);
}

TImportPlan PlanImport(const TMediaDirectory& dir, const std::vector<TImportedContact>& rows,
                       const TImportOptions& options, std::int32_t idMark) {
    TImportPlan plan;
    std::unordered_map<std::string, std::int32_t> byAddress;  // lower-case address: directory index
    std::unordered_set<std::int32_t> ids;
    for (std::int32_t i = dir.Count() - 1; i >= 0; --i) {  // the first contact of an address wins
        const TMediaContact* c = dir.Items(i);
        byAddress[LowerAscii(SlotText(c->EMail))] = i;
        ids.insert(c->Id);
    }
    std::unordered_map<std::string, std::int32_t> seen;  // lower-case address: line of the row that took it
    std::int32_t next = HighestId(dir, idMark);
    // An Id the file names is kept only when it was never given out here: in a
    // directory that has given out none yet, or above the highest ever given.
    const bool noIdGivenYet = dir.Count() == 0 && idMark == 0;
    const std::int32_t highest = next;
    std::int32_t count = dir.Count();
    plan.steps.reserve(rows.size());
    for (const TImportedContact& row : rows) {
        TImportStep step;
        step.line = row.line;
        step.contact = FieldsOf(row, options.category);
        TContactFields& f = step.contact;
        const std::string key = LowerAscii(f.email);
        std::string tooLong;
        if (!row.fault.empty()) step.reason = row.fault;
        else if (f.email.empty()) step.reason = "no e-mail address";
        else if (f.email.size() > kMaxText || !IsValidMailAddress(f.email.c_str()))
            step.reason = "the address is not a valid e-mail address: " + std::string(Utf8Cut(f.email, 60)) +
                          (f.email.size() > 60 ? "..." : "");
        else if (auto it = seen.find(key); it != seen.end())
            step.reason = Fmt("the same address as line %d: %s", it->second, f.email);
        else if (!(tooLong = TooLong(f)).empty()) step.reason = tooLong;

        if (step.reason.empty()) {
            if (auto it = byAddress.find(key); it != byAddress.end()) {
                const TMediaContact* c = dir.Items(it->second);
                step.index = it->second;
                f.id = c->Id;
                // What the file leaves empty stays as it was.
                if (row.category < 0) f.category = c->Category;
                if (f.name.empty()) f.name = SlotText(c->Name);
                if (f.detail1.empty()) f.detail1 = SlotText(c->Detail1);
                if (f.detail2.empty()) f.detail2 = SlotText(c->Detail2);
                step.action = SameFields(*c, f) ? iaUnchanged : iaUpdate;
            } else if (count >= kMaxListEntries) {
                step.reason = Fmt("the directory is full (%d contacts)", kMaxListEntries);
            } else if (row.hasId && !ids.contains(row.id) && (noIdGivenYet || row.id > highest)) {
                f.id = row.id;
                step.action = iaAdd;
            } else if (next == INT32_MAX) {
                step.reason = "no contact Id is left to give out";
            } else {
                f.id = ++next;
                step.action = iaAdd;
            }
            if (step.action == iaAdd) {
                ids.insert(f.id);
                next = std::max(next, f.id);
                ++count;
            }
        }
        if (step.reason.empty()) seen.emplace(key, row.line);
        else step.action = iaSkip;
        switch (step.action) {
            case iaAdd: ++plan.added; break;
            case iaUpdate: ++plan.updated; break;
            case iaUnchanged: ++plan.unchanged; break;
            case iaSkip:
                ++plan.skipped;
                step.contact = {};
                break;
        }
        plan.steps.push_back(std::move(step));
    }
    plan.idMark = next;
    return plan;
}

void ApplyImport(TMediaDirectory* dir, const TImportPlan& plan) {
    for (const TImportStep& step : plan.steps) {
        if (step.action == iaUpdate) {
            if (TMediaContact* c = dir->Items(step.index)) PutContactFields(c, step.contact);
        } else if (step.action == iaAdd) {
            TMediaContact* c = NewMediaContact();
            PutContactFields(c, step.contact);
            c->Id = step.contact.id;
            if (dir->Add(c) < 0) FreeBlock(c);
        }
    }
}

std::string ImportReport(const TImportPlan& plan) {
    std::string out = Fmt("%d to add, %d to update (same e-mail address), %d unchanged, %d skipped\n", plan.added,
                          plan.updated, plan.unchanged, plan.skipped);
    for (const TImportStep& step : plan.steps)
        if (step.action == iaSkip) out += Fmt("  skipped, line %d: %s\n", step.line, step.reason);
    return out;
}

// ------------------------------------------------------------------ files

namespace {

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

TImportedFile ReadContactFile(std::string_view bytes, TContactFormat format, TTextEncoding encoding) {
    if (format == cfVCard) return ReadVCards(bytes, encoding);
    TCsvTable table = ReadCsvTable(bytes, encoding);
    if (!table.error.empty()) return {{}, table.error};
    const std::vector<TColumnRole> roles = GuessColumns(table.header);
    if (std::find(roles.begin(), roles.end(), crEmail) == roles.end())
        return {{},
                "line 1: no column of the header names an e-mail address; the first line of a CSV file of "
                "contacts must be a header that names its columns"};
    return ContactsFromTable(table, roles);
}

// ------------------------------------------------------------------ vCard export

namespace {

std::string EscapeVText(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == ',' || c == ';') out += '\\';
        out += c;
    }
    return out;
}

// Folds a content line after at most 75 bytes, never inside a character.
void AppendFolded(std::string& out, std::string_view line) {
    std::size_t width = 75;
    while (line.size() > width) {
        const std::size_t n = Utf8PrefixLength(line, width);
        out.append(line.substr(0, n));
        out += "\r\n ";
        line.remove_prefix(n);
        width = 74;  // the space that begins a continuation counts
    }
    out.append(line);
    out += "\r\n";
}

}  // namespace

std::string WriteVCards(const TMediaDirectory& dir, const std::vector<std::int32_t>* indices) {
    std::string out;
    const std::int32_t n = indices ? static_cast<std::int32_t>(indices->size()) : dir.Count();
    for (std::int32_t k = 0; k < n; ++k) {
        const TMediaContact* c = dir.Items(indices ? (*indices)[k] : k);
        if (!c) continue;
        const std::string_view name = SlotText(c->Name), detail1 = SlotText(c->Detail1), detail2 = SlotText(c->Detail2);
        // The second detail is "person, title" by the directory's convention.
        std::string_view person = detail2, title;
        if (std::size_t comma = detail2.find(", "); comma != std::string_view::npos) {
            person = detail2.substr(0, comma);
            title = detail2.substr(comma + 2);
        }
        const bool organisation = person.empty();
        out += "BEGIN:VCARD\r\nVERSION:3.0\r\n";
        AppendFolded(out, "FN:" + EscapeVText(organisation ? name : person));
        if (organisation) {
            AppendFolded(out, "N:;;;;");
            out += "X-ADDRESSBOOKSERVER-KIND:org\r\n";
        } else {
            const std::size_t space = person.rfind(' ');
            const std::string_view family = space == std::string_view::npos ? person : person.substr(space + 1);
            const std::string_view given = space == std::string_view::npos ? std::string_view() : person.substr(0, space);
            AppendFolded(out, "N:" + EscapeVText(family) + ";" + EscapeVText(given) + ";;;");
        }
        // A contact named after its person has no organisation.
        std::string org = "ORG:" + (name == person ? std::string() : EscapeVText(name));
        if (!detail1.empty()) org += ";" + EscapeVText(detail1);
        if (org.size() > 4) AppendFolded(out, org);
        if (!title.empty()) AppendFolded(out, "TITLE:" + EscapeVText(title));
        AppendFolded(out, "EMAIL;TYPE=INTERNET:" + std::string(SlotText(c->EMail)));
        AppendFolded(out, "CATEGORIES:" + EscapeVText(CategoryWord(c->Category)));
        // The directory's own fields as they are, for our reader; other
        // programs keep or ignore them.
        AppendFolded(out, "X-ZARVO-NAME:" + EscapeVText(name));
        AppendFolded(out, "X-ZARVO-DETAIL1:" + EscapeVText(detail1));
        AppendFolded(out, "X-ZARVO-DETAIL2:" + EscapeVText(detail2));
        AppendFolded(out, Fmt("UID:urn:zarvo:contact:%d", c->Id));
        out += "END:VCARD\r\n";
    }
    return out;
}

// ------------------------------------------------------------------ files

bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "not a regular file";
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxImportBytes) {
        ::close(fd);
        error = Fmt("the file is too large for a contact list (more than %d MB)",
                    static_cast<long long>(kMaxImportBytes / (1024 * 1024)));
        return false;
    }
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    ::close(fd);
    return true;
}

bool WriteWholeFile(const std::string& path, std::string_view bytes) {
    TSafeSave* save = BeginSafeSave(path);
    if (!save) return false;
    SafeSaveWrite(save, bytes.data(), bytes.size());
    return CommitSafeSave(save);
}

// ------------------------------------------------------------------ the user's directory

std::string UserDirectoryFile(const std::string& samplePath) {
    const std::string folder = UserDataFolder();
    if (folder.empty()) return samplePath;
    const std::string path = folder + "/" + std::string(PathFileName(samplePath));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
    if (!MakeFolders(folder)) return samplePath;
    std::string bytes, error;
    if (!ReadWholeFile(samplePath, bytes, error)) return path;  // no sample: the first save makes the file
    // A copy that cannot be written (a full disk) leaves the sample in use.
    return WriteWholeFile(path, bytes) ? path : samplePath;
}

// ------------------------------------------------------------------ the Id mark

std::string IdMarkPath(const std::string& directoryPath) {
    return directoryPath + ".ids";
}

std::int32_t ReadIdMark(const std::string& directoryPath) {
    TRecordStream* s = OpenRecordStream(IdMarkPath(directoryPath), false, 64);
    if (!s) return 0;
    char text[40] = {};
    const std::int32_t n = ReadBytes(s, text, sizeof text - 1);
    CloseRecordStream(s);
    std::string_view t(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    constexpr std::string_view kLabel = "highest contact id: ";
    if (!t.starts_with(kLabel)) return 0;
    t.remove_prefix(kLabel.size());
    t = t.substr(0, t.find_first_of("\r\n"));
    long long v = 0;
    return ParseInteger(t, INT32_MIN, INT32_MAX, v) ? static_cast<std::int32_t>(v) : 0;
}

bool SaveDirectory(const TMediaDirectory& dir, const std::string& directoryPath, std::int32_t idMark) {
    // The mark goes first: should the directory then fail, the mark is only
    // higher than it needs to be.
    const std::string mark = Fmt("highest contact id: %d\n", HighestId(dir, idMark));
    return WriteWholeFile(IdMarkPath(directoryPath), mark) && WriteDirectoryFile(dir, directoryPath);
}

}  // namespace zarvo
