// The e-mail address of the whole program: what a mailbox address may be
// (local-part@domain, no display name, no quoting, no address literal), and
// the forms one address takes in the directory, on the screen and on the wire.
// No look-up: the domain is checked, never resolved.
//
// The local part is dot-separated atoms; an atom may hold UTF-8 characters
// beside the ASCII atom characters (RFC 6531), compared and sent in NFC. The
// domain is two or more labels: ASCII labels in the letter-digit-hyphen form,
// or labels in their own script (U-labels) or their ASCII form (A-labels,
// "xn--"), checked by IDNA 2008 with the UTS #46 mapping, non-transitional.
#pragma once

#include <string>
#include <string_view>

namespace zarvo {

int IsSpecialChar(unsigned char b);
// An ASCII atom character; bytes of 0x80 and above are judged as UTF-8
// characters by IsValidWord, never here.
int IsAtomChar(unsigned char b);
int IsValidWord(std::string_view piece);
int IsValidLocalPart(std::string_view local);
// One ASCII label of 1 to 63 octets: a letter first, a letter or digit last,
// letters, digits and hyphens between.
int IsValidLabel(std::string_view label);
int IsValidDomain(std::string_view domain);
// 1 valid, 0 invalid. A null text is invalid.
int IsValidMailAddress(const char* text);

// Why a text is not an address, for the reason an import or an editor gives.
enum TAddressFault {
    afNone,
    afNotAddress,     // no '@', or empty on either side
    afBadUtf8,        // bytes that are no UTF-8 text
    afLocalPart,      // a character, dot or space the local part cannot hold
    afLocalCombining, // an atom of the local part begins with a combining mark
    afDomain,         // an ASCII domain outside the label rules
    afLabelTooLong,   // a label over 63 octets once in its ASCII form
    afDisallowed,     // a code point IDNA 2008 does not allow
    afCombining,      // a label begins with a combining mark
    afBadALabel,      // an "xn--" label that does not decode to a valid U-label
    afIdna,           // another IDNA rule (bidi, joiners, hyphens): see detail
};

// One address taken apart. For an address whose text is all ASCII and holds
// no "xn--" label, every form is the text itself, byte for byte.
struct TMailAddress {
    TAddressFault fault = afNotAddress;
    std::string detail;      // for afIdna: the IDNA library's words
    std::string local;       // the local part, NFC
    std::string domain;      // the domain as given, NFC
    std::string asciiDomain; // the domain in A-labels (as given when it is ASCII)
    std::string shownDomain; // the domain in U-labels
    bool utf8Local = false;  // the local part holds non-ASCII characters
    bool mixedScript = false; // a label mixes scripts (a look-alike of another domain)
    bool Valid() const { return fault == afNone; }
};

TMailAddress ParseMailAddress(std::string_view text);

// The reason a parsed address is refused, in the program's words; empty for
// a valid one.
std::string AddressFaultText(const TMailAddress& address);

// What the directory keeps: the address as typed, in NFC. Text that is not
// valid UTF-8 comes back as it was.
std::string StoredMailAddress(std::string_view text);

// What the lists, the editor and the report show: U-labels, and the A-label
// form beside a domain whose label mixes scripts. An invalid text is shown as
// it is.
std::string ShownMailAddress(std::string_view text);

// The form the envelope and the headers carry. An ASCII local part goes with
// the A-label domain, which every server takes; a UTF-8 local part needs
// SMTPUTF8 and goes as typed (NFC). Empty for an invalid address.
std::string WireMailAddress(std::string_view text);

// True when only a session with SMTPUTF8 can carry the address.
bool NeedsSmtpUtf8(std::string_view text);

// Two spellings of one mailbox have the same key: ASCII letters of the local
// part folded as the directory always did, the domain in lower-case A-labels.
// Text that is no address keys as itself with ASCII letters folded.
std::string MailAddressKey(std::string_view text);
bool SameMailAddress(std::string_view a, std::string_view b);

// The mailto: address of a mailbox (RFC 6068): the UTF-8 bytes outside its
// safe set as %XX; query ("subject=unsubscribe", say) follows a '?' when given.
std::string MailtoUri(std::string_view address, std::string_view query = {});

}  // namespace zarvo
