// Syntax check of a plain e-mail address local-part@domain: dot-separated
// RFC 822 atoms before the '@', two or more RFC 1035 labels after it. No look-up.
#pragma once

#include <string>
#include <string_view>

namespace zarvo {

int IsSpecialChar(unsigned char b);
int IsAtomChar(unsigned char b);
int IsValidWord(std::string_view piece);
int IsValidLocalPart(std::string_view local);
int IsValidLabel(std::string_view label);
int IsValidDomain(std::string_view domain);
// 1 valid, 0 invalid. A null text is invalid.
int IsValidMailAddress(const char* text);

// The mailto: address of a mailbox (RFC 6068), bytes outside its safe set as
// %XX; query ("subject=unsubscribe", say) follows a '?' when given.
std::string MailtoUri(std::string_view address, std::string_view query = {});

}  // namespace zarvo
