// E-mail address check and forms. The ASCII rules go by byte-class table so no
// locale can change them; IDNA 2008 with the UTS #46 mapping comes from
// libidn2, and NFC and the Unicode properties from libunistring, the library
// libidn2 itself is built on, so the normal form and the mapping agree.
#include "MailAddress.h"

#include <idn2.h>
#include <unictype.h>
#include <uninorm.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"

namespace zarvo {

namespace {

enum : std::uint8_t { kSpecial = 1, kAtom = 2, kLetter = 4, kDigit = 8 };

constexpr std::array<std::uint8_t, 256> MakeClasses() {
    std::array<std::uint8_t, 256> t{};
    const char specials[] = "<>()[]\\.,;:@\"";
    for (int b = 0; b <= 0x1F; ++b) t[b] |= kSpecial;
    t[0x7F] |= kSpecial;
    t[' '] |= kSpecial;
    for (const char* p = specials; *p; ++p) t[static_cast<unsigned char>(*p)] |= kSpecial;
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
    for (;;) {
        std::size_t dot = text.find('.');
        if (!check(text.substr(0, dot))) return 0;
        if (dot == std::string_view::npos) return 1;
        text.remove_prefix(dot + 1);
    }
}

bool IsAscii(std::string_view s) {
    for (unsigned char b : s)
        if (b >= 0x80) return false;
    return true;
}

bool IsUtf8(std::string_view s) {
    std::uint32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = Utf8Decode(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAsciiText(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = LowerByte(c);
    return out;
}

bool HasALabel(std::string_view domain) {
    bool found = false;
    EveryPiece(domain, [&](std::string_view label) {
        if (label.size() >= 4 && LowerAsciiText(label.substr(0, 4)) == "xn--") found = true;
        return true;
    });
    return found;
}

// NFC of well-formed UTF-8; the text unchanged when it is not, or is ASCII.
std::string Nfc(std::string_view s) {
    if (IsAscii(s) || !IsUtf8(s)) return std::string(s);
    std::size_t n = 0;
    auto* out = u8_normalize(UNINORM_NFC, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), nullptr, &n);
    if (!out) return std::string(s);
    std::string result(reinterpret_cast<const char*>(out), n);
    std::free(out);
    return result;
}

// A character beyond ASCII that an atom may hold: anything printable. Controls,
// unassigned and private code points, separators and invisible format
// characters (bidi overrides among them) are refused; the two joiners that
// some scripts spell with are not.
bool IsAtomCodePoint(std::uint32_t cp) {
    if (cp == 0x200C || cp == 0x200D) return true;
    return !uc_is_general_category(cp, UC_CATEGORY_C) && !uc_is_general_category(cp, UC_CATEGORY_Z);
}

// 1 valid, else the fault of one atom of the local part.
TAddressFault CheckWord(std::string_view piece) {
    if (piece.empty()) return afLocalPart;
    std::uint32_t cp;
    for (std::size_t i = 0; i < piece.size();) {
        const unsigned char b = static_cast<unsigned char>(piece[i]);
        if (b < 0x80) {
            if (!(kClass[b] & kAtom)) return afLocalPart;
            ++i;
            continue;
        }
        const std::size_t n = Utf8Decode(piece, i, cp);
        if (n == 0) return afBadUtf8;
        if (!IsAtomCodePoint(cp)) return afLocalPart;
        // A mark at the start of an atom attaches to nothing, or to the dot.
        if (i == 0 && uc_is_general_category(cp, UC_CATEGORY_M)) return afLocalCombining;
        i += n;
    }
    return afNone;
}

TAddressFault CheckLocal(std::string_view local) {
    TAddressFault fault = afNone;
    EveryPiece(local, [&](std::string_view piece) { return (fault = CheckWord(piece)) == afNone; });
    return fault;
}

TAddressFault IdnaFault(int rc, bool hadALabel) {
    switch (rc) {
        case IDN2_TOO_BIG_LABEL:
        case IDN2_PUNYCODE_BIG_OUTPUT: return afLabelTooLong;
        case IDN2_DISALLOWED:
        case IDN2_UNASSIGNED: return afDisallowed;
        case IDN2_LEADING_COMBINING: return afCombining;
        case IDN2_PUNYCODE_BAD_INPUT:
        case IDN2_INVALID_ALABEL:
        case IDN2_ALABEL_ROUNDTRIP_FAILED: return afBadALabel;
        // A decoded label the mapping does not allow: for an A-label, what it
        // decodes to is not a name.
        case IDN2_INVALID_NONTRANSITIONAL: return hadALabel ? afBadALabel : afDisallowed;
        default: return afIdna;
    }
}

// The scripts a label is written in, Common and Inherited (digits, hyphens,
// marks) aside.
std::set<std::string> ScriptsOf(std::string_view label) {
    std::set<std::string> scripts;
    std::uint32_t cp;
    for (std::size_t i = 0; i < label.size();) {
        const std::size_t n = Utf8Decode(label, i, cp);
        if (n == 0) break;
        i += n;
        const uc_script_t* script = uc_script(cp);
        if (!script) continue;
        const std::string name = script->name;
        if (name != "Common" && name != "Inherited") scripts.insert(name);
    }
    return scripts;
}

// A label whose letters come from more than one script, except the mixtures
// that Chinese, Japanese and Korean are written in (each with Latin): the
// "highly restrictive" level of Unicode's security mechanisms.
bool MixesScripts(std::string_view label) {
    const std::set<std::string> scripts = ScriptsOf(label);
    if (scripts.size() <= 1) return false;
    static const std::set<std::string> allowed[] = {
        {"Latin", "Han", "Hiragana", "Katakana"}, {"Latin", "Han", "Bopomofo"}, {"Latin", "Han", "Hangul"}};
    for (const auto& group : allowed) {
        bool inside = true;
        for (const std::string& s : scripts) inside = inside && group.count(s) > 0;
        if (inside) return false;
    }
    return true;
}

// The U-label form of a domain: A-labels decoded, everything else as given.
std::string ToULabels(const std::string& domain) {
    char* out = nullptr;
    if (idn2_to_unicode_8z8z(domain.c_str(), &out, 0) != IDN2_OK || !out) {
        std::free(out);
        return domain;
    }
    std::string result(out);
    std::free(out);
    return result;
}

void CheckDomain(TMailAddress& a) {
    const std::string& domain = a.domain;
    const bool ascii = IsAscii(domain);
    const bool aLabels = ascii && HasALabel(domain);
    if (ascii && !aLabels) {
        // The ASCII rules as they always were: no library between them and the text.
        a.fault = EveryPiece(domain, IsValidLabel) && domain.find('.') != std::string::npos ? afNone : afDomain;
        a.asciiDomain = a.shownDomain = domain;
        return;
    }
    char* out = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
        std::free(out);
        a.fault = IdnaFault(rc, HasALabel(domain));
        if (a.fault == afIdna) a.detail = idn2_strerror(rc);
        return;
    }
    const std::string lookedUp(out ? out : "");
    std::free(out);
    // What the mapping leaves must still meet the label rules (a mapped-away
    // character leaves an empty label; an ASCII label keeps its rules).
    if (lookedUp.find('.') == std::string::npos || !EveryPiece(lookedUp, IsValidLabel)) {
        a.fault = afDomain;
        return;
    }
    // A domain is taken only when its U-labels look up to its ASCII form again:
    // an A-label that decodes to characters the mapping changes would give a
    // wire form (U-labels under SMTPUTF8) that this check itself refuses.
    {
        const std::string& ascii_form = ascii ? domain : lookedUp;
        char* back = nullptr;
        const std::string shown = ToULabels(ascii_form);
        const int backRc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(shown.c_str()),
                                          reinterpret_cast<std::uint8_t**>(&back),
                                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        const bool same = backRc == IDN2_OK && back && LowerAsciiText(back) == LowerAsciiText(ascii_form);
        std::free(back);
        if (!same) {
            a.fault = afDomain;
            return;
        }
    }
    // An A-label domain that is ASCII already goes as given; the library has
    // only checked it.
    a.asciiDomain = ascii ? domain : lookedUp;
    a.shownDomain = ToULabels(domain);
    EveryPiece(ToULabels(lookedUp), [&](std::string_view label) {
        if (MixesScripts(label)) a.mixedScript = true;
        return true;
    });
    a.fault = afNone;
}

}  // namespace

int IsSpecialChar(unsigned char b) { return (kClass[b] & kSpecial) ? 1 : 0; }

int IsAtomChar(unsigned char b) { return (kClass[b] & kAtom) ? 1 : 0; }

int IsValidWord(std::string_view piece) { return CheckWord(piece) == afNone ? 1 : 0; }

int IsValidLocalPart(std::string_view local) { return CheckLocal(local) == afNone ? 1 : 0; }

int IsValidLabel(std::string_view label) {
    // 63 octets is all a label of the domain name system can hold.
    if (label.empty() || label.size() > 63) return 0;
    auto c = [](char ch) { return kClass[static_cast<unsigned char>(ch)]; };
    if (!(c(label.front()) & kLetter)) return 0;
    if (!(c(label.back()) & (kLetter | kDigit))) return 0;
    for (char ch : label)
        if (!(c(ch) & (kLetter | kDigit)) && ch != '-') return 0;
    return 1;
}

int IsValidDomain(std::string_view domain) {
    if (!IsUtf8(domain)) return 0;
    TMailAddress a;
    a.domain = Nfc(domain);
    CheckDomain(a);
    return a.Valid() ? 1 : 0;
}

TMailAddress ParseMailAddress(std::string_view text) {
    TMailAddress a;
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) {
        a.fault = afNotAddress;
        return a;
    }
    if (!IsUtf8(text)) {
        a.fault = afBadUtf8;
        return a;
    }
    // The local part is judged first: its fault is the one to name.
    a.local = Nfc(text.substr(0, at));
    a.fault = CheckLocal(a.local);
    if (a.fault != afNone) return a;
    a.utf8Local = !IsAscii(a.local);
    a.domain = Nfc(text.substr(at + 1));
    CheckDomain(a);
    return a;
}

std::string AddressFaultText(const TMailAddress& a) {
    switch (a.fault) {
        case afNone: return {};
        case afNotAddress: return Txt(txAddrNotAddress);
        case afBadUtf8: return Txt(txAddrBadUtf8);
        case afLocalPart: return Txt(txAddrLocalPart);
        case afLocalCombining: return Txt(txAddrLocalCombining);
        case afDomain: return Txt(txAddrDomain);
        case afLabelTooLong: return Txt(txAddrLabelTooLong);
        case afDisallowed: return Txt(txAddrDisallowed);
        case afCombining: return Txt(txAddrCombining);
        case afBadALabel: return Txt(txAddrBadALabel);
        case afIdna: return Fmt(Txt(txAddrIdna), a.detail);
    }
    return Txt(txAddrNotAddress);
}

int IsValidMailAddress(const char* text) {
    if (!text) return 0;
    return ParseMailAddress(text).Valid() ? 1 : 0;
}

std::string StoredMailAddress(std::string_view text) { return Nfc(text); }

std::string ShownMailAddress(std::string_view text) {
    const TMailAddress a = ParseMailAddress(text);
    if (!a.Valid()) return std::string(text);
    std::string shown = a.local + "@" + a.shownDomain;
    if (a.mixedScript) shown += " (" + a.asciiDomain + ")";
    return shown;
}

std::string WireMailAddress(std::string_view text) {
    const TMailAddress a = ParseMailAddress(text);
    if (!a.Valid()) return {};
    // With SMTPUTF8 the domain goes as mapped U-labels: the dots and the case
    // settled, as a reader shows it.
    return a.local + "@" + (a.utf8Local ? ToULabels(a.asciiDomain) : a.asciiDomain);
}

bool NeedsSmtpUtf8(std::string_view text) {
    const TMailAddress a = ParseMailAddress(text);
    return a.Valid() && a.utf8Local;
}

std::string MailAddressKey(std::string_view text) {
    const TMailAddress a = ParseMailAddress(text);
    if (!a.Valid()) return LowerAsciiText(text);
    return LowerAsciiText(a.local) + "@" + LowerAsciiText(a.asciiDomain);
}

bool SameMailAddress(std::string_view a, std::string_view b) { return MailAddressKey(a) == MailAddressKey(b); }

std::string MailtoUri(std::string_view address, std::string_view query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "mailto:";
    for (unsigned char b : StoredMailAddress(address)) {
        bool safe = (kClass[b] & (kLetter | kDigit)) || std::string_view("-._~!$'*+;:@").find(static_cast<char>(b)) !=
                                                              std::string_view::npos;
        if (safe) {
            uri += static_cast<char>(b);
        } else {
            uri += '%';
            uri += kHex[b >> 4];
            uri += kHex[b & 0x0F];
        }
    }
    if (!query.empty()) {
        uri += '?';
        uri += query;
    }
    return uri;
}

}  // namespace zarvo
