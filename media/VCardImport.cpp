// Reading vCard 2.1, 3.0 and 4.0 files into imported contacts.
#include "media/ContactImport.h"

#include <climits>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "base/TransferEncoding.h"
#include "media/ContactText.h"

namespace zarvo {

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
    bytes = qp ? QuotedPrintableDecode(bytes) : Base64Decode(bytes);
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
    std::string fn, nName, kind, role;
    // The category a word of CATEGORIES names, then the one a word of ROLE names.
    std::int32_t wordCategory = -1;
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
            // A category named as it is first, then one named by a word of an entry.
            for (const std::string& entry : Unescape(text, ','))
                if (std::int32_t cat = CategoryOf(entry); cat >= 0 && c.category < 0) c.category = cat;
            for (const std::string& entry : Unescape(text, ','))
                if (std::int32_t cat = CategoryInWords(entry); cat >= 0 && wordCategory < 0) wordCategory = cat;
        } else if (p.name == "ROLE") {
            role = Unescape(text, 0)[0];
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
        if (c.category < 0) c.category = wordCategory >= 0 ? wordCategory : CategoryInWords(role);
        // A role stands in for a job title the card does not give.
        if (CleanText(c.title).empty()) c.title = role;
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
        if (!anyEmail && c.fault.empty()) c.fault = Txt(txVCardNoAddress);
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
                    out.error = Fmt(Txt(txVCardTooManyCards), at, kMaxImportRecords, kMaxListEntries);
                    return out;
                }
                out.contacts.push_back(card.Finish());
            }
            continue;
        }
        if (depth == 1) card.Take(p, used);  // a card inside a card (2.1's AGENT) is not a contact
    }
    if (depth > 0) {
        card.c.fault = Txt(txVCardNotClosed);
        out.contacts.push_back(card.Finish());
    }
    if (!sawCard) out.error = Txt(txVCardNoCard);
    return out;
}

}  // namespace zarvo
