// The e-mail address check and the forms of one address.
#include "mailmodel/MailAddress.h"

#include <gtest/gtest.h>

#include <string>

using namespace zarvo;

TEST(IsValidMailAddress, Table) {
    struct Case { std::string text; int valid; } cases[] = {
        {"a@b.c", 1},
        {"first.last@example.com", 1},
        {"!#$%&'*+-/=?^_`{|}~@example.org", 1},
        {"x@my-host.sub2.example.net", 1},
        {"x@a1.b2", 1},
        {"", 0},
        {"no-at-sign", 0},
        {"@example.com", 0},
        {".a@example.com", 0},
        {"a.@example.com", 0},
        {"a..b@example.com", 0},
        {"a b@example.com", 0},
        {"a,b@example.com", 0},
        {"\"a\"@example.com", 0},
        {"a@localhost", 0},
        {"a@.example.com", 0},
        {"a@example.com.", 0},
        {"a@example..com", 0},
        {"a@1example.com", 0},
        {"a@-example.com", 0},
        {"a@example-.com", 0},
        {"a@exa_mple.com", 0},
        {"a@192.168.0.1", 0},
        {"a@[127.0.0.1]", 0},
        {"a@b@example.com", 0},
        {"a\r\n@example.com", 0},
        {"a@example.com\r\nRCPT TO:<b@example.com>", 0},
        {"c0@example.org> SIZE=1 NOTIFY=NEVER", 0},
        {" a@example.com", 0},
        {"Name <a@example.com>", 0},
        // UTF-8 local parts (RFC 6531): any printable character in an atom.
        {"caf\xC3\xA9@example.com", 1},
        {"j\xC3\xB8rn@example.org", 1},
        {"\xE7\x94\xB0\xE4\xB8\xAD@example.jp", 1},          // 田中
        {"j\xC3\xB8rn.\xC3\xB8stby@example.org", 1},
        {"j\xC3\xB8rn..x@example.org", 0},
        {"\xC3\xB8 x@example.org", 0},
        {"a\xC2\xA0" "b@example.org", 0},                    // no-break space
        {"a\xC2\x85" "b@example.org", 0},                    // C1 control NEL
        {"a\xE2\x80\xAE" "b@example.org", 0},                // right-to-left override
        {"a\xE2\x80\xA8" "b@example.org", 0},                // line separator
        {"\xCC\x88" "a@example.org", 0},                     // leading combining diaeresis
        {"a.\xCC\x88" "b@example.org", 0},
        {"caf\xC3@example.com", 0},                          // cut sequence
        {"caf\xC0\xA9@example.com", 0},                      // overlong
        {"\xED\xA0\x80@example.com", 0},                     // surrogate
        // Domains in their own script, or in A-labels.
        {"redaktion@zeitung-m\xC3\xBCnchen.de", 1},
        {"redaktion@xn--zeitung-mnchen-osb.de", 1},
        {"j\xC3\xB8rn@\xC3\xB8stby.no", 1},
        {"a@xn--abc.de", 0},                                 // decodes to nothing valid
        {"a@\xC3\xBC", 0},                                   // one label only
        {"a@\xE2\x80\x8B.de", 0},                            // zero-width space maps away: empty label
        {"a@1a.m\xC3\xBCller.de", 0},                        // an ASCII label keeps its rules
        {"a@exa_mple.m\xC3\xBCller.de", 0},
        {"a@b@m\xC3\xBCller.de", 0},
        // An A-label whose U-label the mapping changes, beside ASCII or U-labels.
        {"a@m.xn--emkAeii6i.example", 0},
        {"j\xC3\xB8rn@m.xn--emkAeii6i.x-elei\xD1\x87ilo", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidMailAddress(c.text.c_str()), c.valid) << c.text;
    EXPECT_EQ(IsValidMailAddress(nullptr), 0);
}

TEST(IsValidMailAddress, CharacterClasses) {
    for (int b = 0; b < 256; ++b) {
        bool special = b <= 0x1F || b == 0x7F || b == ' ' || std::string("<>()[]\\.,;:@\"").find(char(b)) != std::string::npos;
        EXPECT_EQ(IsSpecialChar(static_cast<unsigned char>(b)), special ? 1 : 0) << b;
        // Bytes from 0x80 up belong to neither class: 0xE9 gives 0 from both functions. The dot
        // counts as special, so the address check has to allow it between atoms separately.
        EXPECT_EQ(IsAtomChar(static_cast<unsigned char>(b)), (b >= 0x21 && b <= 0x7E && !special) ? 1 : 0) << b;
    }
}

// Cases from the UTS #46 conformance data, IdnaTestV2.txt of Unicode 13.0.0
// (2019-11-07), by line: source, then the toAsciiN result (non-transitional)
// or the fault for a source it refuses. Each domain is tried behind "x@".
TEST(ParseMailAddress, Uts46Conformance) {
    struct Case { int line; std::string domain; std::string ascii; TAddressFault fault; } cases[] = {
        // Valid as given.
        {99, "fa\xC3\x9F.de", "xn--fa-hia.de", afNone},
        {101, "xn--fa-hia.de", "xn--fa-hia.de", afNone},
        {209, "b\xC3\xBC" "cher.de", "xn--bcher-kva.de", afNone},
        {220, "\xCE\xB2\xCF\x8C\xCE\xBB\xCE\xBF\xCF\x82.com", "xn--nxasmm1c.com", afNone},  // βόλος.com
        {307, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jp", "xn--wgv71a119e.jp", afNone},     // 日本語.jp
        // Mapped: upper case, full width, the ideographic full stop.
        {100, "Fa\xC3\x9F.de", "xn--fa-hia.de", afNone},
        {206, "B\xC3\xBC" "cher.de", "xn--bcher-kva.de", afNone},
        {302, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x80\x82\xEF\xBC\xAA\xEF\xBC\xB0", "xn--wgv71a119e.jp", afNone},
        // Refused.
        {285, "a\xE2\x92\x88" "com", "", afDisallowed},       // a⒈com [P1, V6]
        {291, "xn--0.pt", "", afBadALabel},                   // [P4]
        {295, "xn--a-\xC3\xA4.pt", "", afBadALabel},          // [P4]
        {292, "xn--a.pt", "", afBadALabel},                   // [V6]
        {433, "a.b.\xCC\x88" "c.d", "", afCombining},         // [V5]
        {436, "a.b.xn--c-bcb.d", "", afCombining},            // [V5]
        {145, "a\xE2\x80\x8C" "b.de", "", afIdna},            // ZWNJ out of context [C1]
        {301, "xn--xn--a--gua.pt", "", afIdna},               // [V2]
        {401, "a.b-.c", "", afDomain},                        // [V3]
    };
    for (const auto& c : cases) {
        const TMailAddress a = ParseMailAddress("x@" + c.domain);
        EXPECT_EQ(a.fault, c.fault) << "line " << c.line << ": " << AddressFaultText(a);
        if (c.fault == afNone) {
            EXPECT_EQ(a.asciiDomain, c.ascii) << "line " << c.line;
        } else {
            EXPECT_FALSE(AddressFaultText(a).empty()) << "line " << c.line;
        }
    }
}

TEST(ParseMailAddress, FaultsNamed) {
    struct Case { std::string text; TAddressFault fault; } cases[] = {
        {"nobody", afNotAddress},
        {"a@", afNotAddress},
        {"caf\xC3@example.com", afBadUtf8},
        {"a b@example.com", afLocalPart},
        {"\xCC\x88" "a@example.org", afLocalCombining},
        {"a@localhost", afDomain},
        // 64 octets once converted; 60 of "ä" convert to far more.
        {"a@" + std::string(64, 'a') + ".de", afDomain},
        {"a@" + [] { std::string s; for (int i = 0; i < 60; ++i) s += "\xC3\xA4"; return s; }() + ".de", afLabelTooLong},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseMailAddress(c.text).fault, c.fault) << c.text;
    EXPECT_EQ(AddressFaultText(ParseMailAddress("a@localhost")),
              "the domain is not a valid domain name (two or more labels of letters, digits and inner hyphens, each "
              "beginning with a letter)");
    EXPECT_EQ(AddressFaultText(ParseMailAddress("x@xn--0.pt")),
              "a label of the domain begins with xn-- but does not decode to a valid name");
}

// The directory keeps NFC, the wire takes A-labels unless the local part is
// UTF-8, and an ASCII address is every form of itself.
TEST(MailAddressForms, Table) {
    const std::string decomposed = "jo\xCC\x88rn@example.org";  // o + combining diaeresis
    const std::string composed = "j\xC3\xB6rn@example.org";
    struct Case { std::string text, stored, wire, shown; bool utf8; } cases[] = {
        {"Dana.Smith@Example.COM", "Dana.Smith@Example.COM", "Dana.Smith@Example.COM", "Dana.Smith@Example.COM", false},
        {"redaktion@zeitung-m\xC3\xBCnchen.de", "redaktion@zeitung-m\xC3\xBCnchen.de",
         "redaktion@xn--zeitung-mnchen-osb.de", "redaktion@zeitung-m\xC3\xBCnchen.de", false},
        {"redaktion@xn--zeitung-mnchen-osb.de", "redaktion@xn--zeitung-mnchen-osb.de",
         "redaktion@xn--zeitung-mnchen-osb.de", "redaktion@zeitung-m\xC3\xBCnchen.de", false},
        {"x@Fa\xC3\x9F.DE", "x@Fa\xC3\x9F.DE", "x@xn--fa-hia.de", "x@Fa\xC3\x9F.DE", false},
        {decomposed, composed, composed, composed, true},
        {"j\xC3\xB8rn@\xC3\x98stby.no", "j\xC3\xB8rn@\xC3\x98stby.no", "j\xC3\xB8rn@\xC3\xB8stby.no",
         "j\xC3\xB8rn@\xC3\x98stby.no", true},
        // A Cyrillic "а" (U+0430) inside a Latin label: shown with its A-label.
        {"press@ex\xD0\xB0mple.org", "press@ex\xD0\xB0mple.org", "press@xn--exmple-4nf.org",
         "press@ex\xD0\xB0mple.org (xn--exmple-4nf.org)", false},
        // One script a label, or the Japanese mixture: nothing beside it.
        {"a@\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.example.org", "", "", "", false},
        {"a@\xE3\x81\xA8\xE6\x9D\xB1\xE4\xBA\xACtv.jp", "", "", "", false},
    };
    for (const auto& c : cases) {
        if (!c.stored.empty()) {
            EXPECT_EQ(StoredMailAddress(c.text), c.stored) << c.text;
            EXPECT_EQ(WireMailAddress(c.text), c.wire) << c.text;
            EXPECT_EQ(ShownMailAddress(c.text), c.shown) << c.text;
        } else {
            EXPECT_EQ(ShownMailAddress(c.text).find(" ("), std::string::npos) << c.text;
        }
        EXPECT_EQ(NeedsSmtpUtf8(c.text), c.utf8) << c.text;
    }
    EXPECT_EQ(WireMailAddress("c0@example.org> SIZE=1"), "");
    EXPECT_EQ(ShownMailAddress("not an address"), "not an address");
}

TEST(SameMailAddress, Table) {
    struct Case { std::string a, b; bool same; } cases[] = {
        {"Dana@Example.com", "dana@example.COM", true},
        {"redaktion@zeitung-m\xC3\xBCnchen.de", "redaktion@xn--zeitung-mnchen-osb.de", true},
        {"redaktion@ZEITUNG-M\xC3\x9CNCHEN.de", "REDAKTION@xn--zeitung-mnchen-osb.DE", true},
        {"x@fa\xC3\x9F.de", "x@fass.de", false},  // non-transitional: ß stays ß
        {"jo\xCC\x88rn@example.org", "j\xC3\xB6rn@example.org", true},
        {"j\xC3\xB6rn@example.org", "J\xC3\xB6rn@example.org", true},
        {"j\xC3\xB6rn@example.org", "j\xC3\x96rn@example.org", false},  // non-ASCII case is the mailbox's own
        {"press@ex\xD0\xB0mple.org", "press@example.org", false},
        {"Not An Address", "not an address", true},
    };
    for (const auto& c : cases) EXPECT_EQ(SameMailAddress(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// RFC 6068: the UTF-8 of the address percent-encoded, in NFC.
TEST(MailtoUri, Table) {
    EXPECT_EQ(MailtoUri("dana@example.com", "subject=unsubscribe"), "mailto:dana@example.com?subject=unsubscribe");
    EXPECT_EQ(MailtoUri("j\xC3\xB8rn@\xC3\xB8stby.no"), "mailto:j%C3%B8rn@%C3%B8stby.no");
    EXPECT_EQ(MailtoUri("jo\xCC\x88rn@example.org"), "mailto:j%C3%B6rn@example.org");
    EXPECT_EQ(MailtoUri("a&b@example.org"), "mailto:a%26b@example.org");
}
