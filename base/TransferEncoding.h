// Base64 (RFC 4648) and quoted-printable (RFC 2045) as the program reads and
// writes them: the login, the attachments and the contact import share them.
#pragma once

#include <string>
#include <string_view>

namespace zarvo {

// Base64 of bytes, no line breaks.
std::string Base64Encode(std::string_view bytes);

// The bytes of base64 text; padding, line breaks and any other character
// outside the alphabet are passed over.
std::string Base64Decode(std::string_view text);

// The bytes of quoted-printable text: "=HH" (either case) gives its byte; an
// "=" not followed by two hex digits stays as it is.
std::string QuotedPrintableDecode(std::string_view text);

}  // namespace zarvo
