// Writing contacts of the directory as vCard 3.0.
#include "media/ContactImport.h"

#include "base/TextFormat.h"
#include "media/Selection.h"

namespace zarvo {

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

}  // namespace zarvo
