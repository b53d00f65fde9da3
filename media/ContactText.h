// The clean-up every imported text goes through: the readers, the import plan
// and the file helpers compare and store texts in this one form.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zarvo {

// The text with every control character (tabs and line breaks too) made a
// space, runs of spaces made one, and no space at either end.
std::string CleanText(std::string_view text);

std::string LowerAscii(std::string_view s);
std::string UpperAscii(std::string_view s);

// The address as it is compared and kept: without spaces around it, "mailto:"
// (its %XX escapes decoded) or angle brackets, in NFC.
std::string CleanAddress(std::string_view text);

// The non-empty parts with one space between them.
std::string JoinWords(std::initializer_list<std::string_view> parts);

// The category a file names: its number, or a label's word ("Radio" for
// "[Radio] "), case and accents ignored. -1 for anything else.
std::int32_t CategoryOf(std::string_view text);

// The category a phrase names by one of its words, as an address book's
// category or a role does ("Local Radio Station", "TV Reporter"): a
// category's word or a common other name of it (tv, daily, web...), case and
// accents ignored; the first word that names one wins. -1 when none does.
std::int32_t CategoryInWords(std::string_view text);

}  // namespace zarvo
