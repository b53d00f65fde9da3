// E-mail address syntax check, by byte-class table so no locale can change it.
#include "MailAddress.h"

#include <array>
#include <cstdint>

namespace zarvo {

namespace {

// Sorts each byte into classes in one table built at compile time, and answers the address
// questions from it. An address is split at its first '@': the left side must be dot-separated
// atoms, the right side at least two dot-separated labels. The mailto builder reads the same table
// but checks no syntax, so it escapes whatever it is given.
enum : std::uint8_t { kSpecial = 1, kAtom = 2, kLetter = 4, kDigit = 8 };

constexpr std::array<std::uint8_t, 256> MakeClasses() {
    std::array<std::uint8_t, 256> t{};
    const char specials[] = "<>()[]\\.,;:@\"";
    for (int b = 0; b <= 0x1F; ++b) t[b] |= kSpecial;
    t[0x7F] |= kSpecial;
    t[' '] |= kSpecial;
    for (const char* p = specials; *p; ++p) t[static_cast<unsigned char>(*p)] |= kSpecial;
    // Must follow the marking of specials, since an atom byte is any visible ASCII byte not marked
    // there. Bytes from 0x80 up get no class and so fail every check.
    for (int b = 0x21; b <= 0x7E; ++b)
        if (!(t[b] & kSpecial)) t[b] |= kAtom;
    for (int b = 'A'; b <= 'Z'; ++b) t[b] |= kLetter;
    for (int b = 'a'; b <= 'z'; ++b) t[b] |= kLetter;
    for (int b = '0'; b <= '9'; ++b) t[b] |= kDigit;
    return t;
}

constexpr auto kClass = MakeClasses();

// Calls check on every '.'-separated piece, the last one included; the first
// failure ends it.
template <class Check>
int EveryPiece(std::string_view text, Check check) {
    // Empty pieces reach check too: "a..b" gives "a", "" and "b", and "a." ends with "", which
    // both checks used here refuse.
    for (;;) {
        std::size_t dot = text.find('.');
        if (!check(text.substr(0, dot))) return 0;
        if (dot == std::string_view::npos) return 1;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

int IsSpecialChar(unsigned char b) { return (kClass[b] & kSpecial) ? 1 : 0; }

int IsAtomChar(unsigned char b) { return (kClass[b] & kAtom) ? 1 : 0; }

int IsValidWord(std::string_view piece) {
    if (piece.empty()) return 0;
    for (unsigned char b : piece)
        if (!IsAtomChar(b)) return 0;
    return 1;
}

int IsValidLocalPart(std::string_view local) {
    return EveryPiece(local, IsValidWord);
}

int IsValidLabel(std::string_view label) {
    if (label.empty()) return 0;
    auto c = [](char ch) { return kClass[static_cast<unsigned char>(ch)]; };
    // A digit may end a label but not start it: "a1" passes, "1a" and "a-" fail.
    if (!(c(label.front()) & kLetter)) return 0;
    if (!(c(label.back()) & (kLetter | kDigit))) return 0;
    for (char ch : label)
        if (!(c(ch) & (kLetter | kDigit)) && ch != '-') return 0;
    return 1;
}

int IsValidDomain(std::string_view domain) {
    if (domain.find('.') == std::string_view::npos) return 0;
    return EveryPiece(domain, IsValidLabel);
}

int IsValidMailAddress(const char* text) {
    if (!text) return 0;
    std::string_view s(text);
    // A second '@' falls into the domain, where no label accepts it.
    std::size_t at = s.find('@');
    if (at == std::string_view::npos) return 0;
    return IsValidLocalPart(s.substr(0, at)) && IsValidDomain(s.substr(at + 1)) ? 1 : 0;
}

std::string MailtoUri(std::string_view address, std::string_view query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "mailto:";
    for (unsigned char b : address) {
        bool safe = (kClass[b] & (kLetter | kDigit)) || std::string_view("-._~!$'*+;:@").find(static_cast<char>(b)) !=
                                                              std::string_view::npos;
        if (safe) {
            uri += static_cast<char>(b);
        } else {
            // For example '&' (0x26) becomes "%26"; '%' itself is escaped too, so decoding
            // restores the address.
            uri += '%';
            uri += kHex[b >> 4];
            uri += kHex[b & 0x0F];
        }
    }
    if (!query.empty()) {
        // The query is appended unescaped, so the caller must pass it already encoded.
        uri += '?';
        uri += query;
    }
    return uri;
}

}  // namespace zarvo
