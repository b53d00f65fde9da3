// Folding texts for the contact filter.
#include "media/ContactFilter.h"

#include "base/TextFormat.h"
#include "mailmodel/MailAddress.h"
#include "media/Selection.h"

namespace zarvo {

namespace {

// U+00C0..U+017F without accents, in lower case ("" for the two signs).
constexpr const char* kLatinFold[0x180 - 0xC0] = {
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e",
    "i", "i", "i", "i", "d", "n", "o", "o", "o", "o", "o", "",
    "o", "u", "u", "u", "u", "y", "th", "ss", "a", "a", "a", "a",
    "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u",
    "u", "y", "th", "y", "a", "a", "a", "a", "a", "a", "c", "c",
    "c", "c", "c", "c", "c", "c", "d", "d", "d", "d", "e", "e",
    "e", "e", "e", "e", "e", "e", "e", "e", "g", "g", "g", "g",
    "g", "g", "g", "g", "h", "h", "h", "h", "i", "i", "i", "i",
    "i", "i", "i", "i", "i", "i", "ij", "ij", "j", "j", "k", "k",
    "k", "l", "l", "l", "l", "l", "l", "l", "l", "l", "l", "n",
    "n", "n", "n", "n", "n", "n", "n", "n", "o", "o", "o", "o",
    "o", "o", "oe", "oe", "r", "r", "r", "r", "r", "r", "s", "s",
    "s", "s", "s", "s", "s", "s", "t", "t", "t", "t", "", "",
    "u", "u", "u", "u", "u", "u", "u", "u", "u", "u", "u", "u",
    "w", "w", "y", "y", "y", "z", "z", "z", "z", "z", "z", "s",
};

// Appends what one code point folds to, which may be no byte at all (U+00D7 and the combining
// marks) or several ("ss" for U+00DF).
void AppendFolded(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
        return;
    }
    if (cp >= 0x300 && cp <= 0x36F) return;  // combining marks
    // The bounds are those of the table, so the index stays inside it: U+00E9 reads entry 0x29, an
    // "e".
    if (cp >= 0xC0 && cp < 0x180) {
        out += kLatinFold[cp - 0xC0];
        return;
    }
    // The small letters of these ranges lie 0x20 above the capitals, those of U+0400..U+040F 0x50
    // above: U+0401 becomes U+0451.
    if ((cp >= 0x391 && cp <= 0x3A9) || (cp >= 0x410 && cp <= 0x42F)) cp += 0x20;  // Greek, Cyrillic capitals
    else if (cp >= 0x400 && cp <= 0x40F) cp += 0x50;
    else if (cp == 0xA0) cp = ' ';
    AppendUtf8(out, cp);
}

}  // namespace

std::string FoldForSearch(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {  // the common case, without the decoder
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t n = Utf8Decode(text, i, cp);
        // Stepping over one byte keeps the loop moving and lets decoding start again at the next
        // byte.
        if (n == 0) {
            out += '?';
            ++i;
            continue;
        }
        AppendFolded(out, cp);
        i += n;
    }
    return out;
}

std::vector<std::string> FilterWords(std::string_view filter) {
    std::vector<std::string> words;
    // Folding comes before splitting because it turns a no-break space into a plain one, which
    // then separates words as well.
    const std::string folded = FoldForSearch(filter);
    std::size_t i = 0;
    while (i < folded.size()) {
        while (i < folded.size() && (folded[i] == ' ' || folded[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < folded.size() && folded[end] != ' ' && folded[end] != '\t') ++end;
        // Blanks at the end of the filter leave end equal to i, so no empty word is added.
        if (end > i) words.push_back(folded.substr(i, end - i));
        i = end;
    }
    return words;
}

std::string ContactSearchText(const TMediaContact& c) {
    std::string text = CategoryLabel(c.Category);
    for (std::string_view piece : {SlotText(c.Name), SlotText(c.Detail1), SlotText(c.Detail2), SlotText(c.EMail)}) {
        text += '\n';
        text += piece;
    }
    // A domain kept in A-labels is found by its U-labels too, as the list shows it.
    if (const std::string shown = ShownMailAddress(SlotText(c.EMail)); shown != SlotText(c.EMail)) {
        text += '\n';
        text += shown;
    }
    // The pieces are folded together at the end; the line feeds between them are ASCII and pass
    // through unchanged.
    return FoldForSearch(text);
}

// Words are found as plain byte sequences, anywhere and in any order, so "ore ann" matches
// "anna\nmoretti". Both sides must have gone through FoldForSearch, since nothing is folded here.
bool MatchesFilter(std::string_view searchText, const std::vector<std::string>& words) {
    for (const std::string& w : words)
        if (searchText.find(w) == std::string_view::npos) return false;
    return true;
}

}  // namespace zarvo
