// Finding contacts by typing: every word of the filter must be found in the
// contact's category label, name, details or address, with case and accents
// ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/MediaDirectory.h"

namespace zarvo {

// The text in lower case without accents ("Ínés Øre" gives "ines ore"): Latin
// letters lose their marks (ß gives ss, æ ae), Greek and Cyrillic capitals
// become small, combining marks are dropped, and invalid bytes become '?'.
std::string FoldForSearch(std::string_view text);

// The folded words of a filter text, split at white space.
std::vector<std::string> FilterWords(std::string_view filter);

// What a contact is searched by: its folded category label, name, details and
// address, separated so that no word matches across two of them.
std::string ContactSearchText(const TMediaContact& contact);

// Whether every word occurs in the search text (no words: always).
bool MatchesFilter(std::string_view searchText, const std::vector<std::string>& words);

}  // namespace zarvo
