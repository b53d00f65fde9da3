// One-click unsubscribe addresses and their tokens (OpenSSL's HMAC).
#include "mailing/OneClick.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>

#include "mailing/ReturnedMail.h"

namespace zarvo {

namespace {

constexpr std::string_view kAddress = "{address}";
constexpr std::string_view kToken = "{token}";

std::string Hex(const unsigned char* b, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string r;
    for (std::size_t i = 0; i < n; ++i) {
        // High half first: the byte 0x0A becomes "0a", so the result has 2n digits.
        r += digits[b[i] >> 4];
        r += digits[b[i] & 15];
    }
    return r;
}

std::string PercentEncode(std::string_view s) {
    std::string r;
    // Read as unsigned char because isalnum must not get a negative value and c >> 4 has to stay
    // within 0 to 15 for bytes above 0x7F. A plus sign becomes %2B, an at sign %40.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            r += static_cast<char>(c);
        } else {
            static const char* digits = "0123456789ABCDEF";
            r += '%';
            r += digits[c >> 4];
            r += digits[c & 15];
        }
    }
    return r;
}

std::string PercentDecode(std::string_view s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must be there and be hexadecimal, so stoi cannot throw; a "%" without them,
        // as in "%4" at the end, is kept as it stands.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            r += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            r += s[i];
        }
    }
    return r;
}

bool UrlChar(char c) {
    // The cast lets bytes above 0x7F through, which are negative where char is signed.
    // FindOneClickRequest also uses this test to see where an address ends in running text.
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != '<' && c != '>' && c != '"';
}

}  // namespace

bool IsOneClickTemplate(std::string_view t) {
    if (t.empty()) return true;
    if (!t.starts_with("https://") || t.find(kAddress) == std::string_view::npos ||
        t.find(kToken) == std::string_view::npos)
        return false;
    for (char c : t)
        if (!UrlChar(c)) return false;
    return true;
}

std::string NewOneClickKey() {
    unsigned char b[32];
    // Without random bytes there is no key; OneClickUrl and FindOneClickRequest turn down the
    // empty one because it has fewer than 32 characters.
    if (RAND_bytes(b, sizeof b) != 1) return {};
    return Hex(b, sizeof b);
}

std::string OneClickToken(std::string_view key, std::string_view address) {
    // The MAC covers the comparable form, so spellings of an address that compare equal share one
    // token.
    const std::string a = ComparableAddress(address);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(a.data()),
              a.size(), mac, &n))
        return {};
    // The first 16 of the MAC's 32 bytes, which makes 32 hex digits. Changing this length
    // invalidates the tokens in messages already sent.
    return Hex(mac, 16);
}

std::string OneClickUrl(std::string_view t, std::string_view key, std::string_view address) {
    if (t.empty() || key.size() < 32 || !IsOneClickTemplate(t)) return {};
    std::string r;
    // One pass over the template: what is filled in for a hole is not scanned again, and a hole
    // that occurs twice is filled twice.
    for (std::size_t i = 0; i < t.size();) {
        if (t.substr(i).starts_with(kAddress)) {
            r += PercentEncode(ComparableAddress(address));
            i += kAddress.size();
        } else if (t.substr(i).starts_with(kToken)) {
            r += OneClickToken(key, address);
            i += kToken.size();
        } else {
            r += t[i++];
        }
    }
    return r;
}

std::string FindOneClickRequest(std::string_view text, std::string_view t, std::string_view key) {
    if (t.empty() || key.size() < 32 || !IsOneClickTemplate(t)) return {};
    const std::size_t firstHole = std::min(t.find(kAddress), t.find(kToken));
    const std::string_view prefix = t.substr(0, firstHole);
    // A candidate that fails does not end the search: it goes on one character after where that
    // one began.
    for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
        // Walk the template: its literal pieces must follow, each hole takes
        // what stands before the next piece.
        std::size_t ti = 0, xi = at;
        std::string address, token;
        bool ok = true;
        while (ok && ti < t.size()) {
            const bool isAddress = t.substr(ti).starts_with(kAddress), isToken = t.substr(ti).starts_with(kToken);
            if (!isAddress && !isToken) {
                // Text that ends before the template does fails here too.
                ok = xi < text.size() && text[xi] == t[ti];
                ++ti, ++xi;
                continue;
            }
            ti += isAddress ? kAddress.size() : kToken.size();
            // A value ends at the template character after its hole: with "a={address}&t={token}"
            // the address stops at "&". A hole at the template's end has no such character, and
            // its value runs until UrlChar fails, at a blank or a quote for example.
            const char stop = ti < t.size() ? t[ti] : '\0';
            std::string value;
            while (xi < text.size() && UrlChar(text[xi]) && text[xi] != stop) value += text[xi++];
            (isAddress ? address : token) = value;
        }
        if (!ok || address.empty()) continue;
        // Decoded before the token is computed, since OneClickUrl computes it from the address
        // before percent-encoding.
        address = PercentDecode(address);
        const std::string expected = OneClickToken(key, address);
        // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both; its time does not depend on where they differ.
        if (token.size() == expected.size() && CRYPTO_memcmp(token.data(), expected.data(), token.size()) == 0)
            return ComparableAddress(address);
    }
    return {};
}

}  // namespace zarvo
