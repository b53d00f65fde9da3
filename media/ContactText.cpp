// The clean-up every imported text goes through, shared by the readers, the
// import plan and the file helpers.
#include "media/ContactText.h"

#include "base/TextFormat.h"
#include "mailmodel/MailAddress.h"
#include "media/ContactCsv.h"
#include "media/ContactFilter.h"
#include "media/Selection.h"

namespace zarvo {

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

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A mailto: address carries its UTF-8 as %XX (RFC 6068); a '%' that starts
// no escape stays, for the address check to judge.
std::string PercentDecoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        int hi, lo;
        if (s[i] == '%' && i + 2 < s.size() && (hi = HexValue(s[i + 1])) >= 0 && (lo = HexValue(s[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::string CleanAddress(std::string_view text) {
    std::string a = CleanText(text);
    const bool mailto = LowerAscii(a.substr(0, 7)) == "mailto:";
    if (mailto) a = PercentDecoded(std::string_view(a).substr(7));
    if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
    return StoredMailAddress(a);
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

std::int32_t CategoryOf(std::string_view text) {
    const std::string t = CleanText(text);
    long long v = 0;
    if (ParseInteger(t, 0, 255, v)) return static_cast<std::int32_t>(v);
    const std::string want = FoldForSearch(t);
    for (std::uint8_t i = 0; i < 5; ++i)
        if (!want.empty() && FoldForSearch(CategoryWord(i)) == want) return i;
    return -1;
}

std::int32_t CategoryInWords(std::string_view text) {
    // Other names address books and job titles use for the five kinds of outlet.
    static const struct {
        const char* word;
        std::int32_t category;
    } kOtherNames[] = {{"paper", 0}, {"daily", 0}, {"weekly", 0}, {"journal", 1}, {"tv", 3}, {"web", 4},
                       {"website", 4}, {"blog", 4}, {"digital", 4}};
    const std::string folded = FoldForSearch(CleanText(text));
    std::size_t at = 0;
    while (at < folded.size()) {
        const std::size_t end = folded.find_first_of(" ,;/-&()", at);
        const std::string word = folded.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? folded.size() : end + 1;
        if (word.empty()) continue;
        for (std::uint8_t i = 0; i < 5; ++i)
            if (FoldForSearch(CategoryWord(i)) == word) return i;
        for (const auto& other : kOtherNames)
            if (word == other.word) return other.category;
    }
    return -1;
}

std::string UpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace zarvo
