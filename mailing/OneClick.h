// One-click unsubscribe (RFC 8058) for an organisation that hosts its own
// HTTPS address: the template's {address} and {token} filled in for one
// contact, and the token that proves the address was the program's own.
#pragma once

#include <string>
#include <string_view>

namespace zarvo {

// True for an empty template, or an https:// address with {address} and
// {token} and no blank or control character.
bool IsOneClickTemplate(std::string_view urlTemplate);

// A new random key for the tokens (64 hex digits).
std::string NewOneClickKey();

// HMAC-SHA256 of the address (as compared: lower case) under the key, 32 hex digits.
std::string OneClickToken(std::string_view key, std::string_view address);

// The template filled in for the address (percent-encoded); empty when the
// template or the key is not usable.
std::string OneClickUrl(std::string_view urlTemplate, std::string_view key, std::string_view address);

// A filled-in address of the template in text (a request the web server
// forwarded by mail) whose token is right: its address, else empty.
std::string FindOneClickRequest(std::string_view text, std::string_view urlTemplate, std::string_view key);

}  // namespace zarvo
