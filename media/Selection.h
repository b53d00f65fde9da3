// The recipient selection: each contact's state in the directory is the live
// selection; a project saves it by contact identifier.
#pragma once

#include <cstdint>
#include <string>

#include "media/MediaDirectory.h"
#include "project/ReleaseRecord.h"

namespace zarvo {

constexpr std::size_t kListLineMax = 198;

// The number of contacts in rsUnselected; the numbers in rsSelected and rsSent
// through the pointers (either may be null).
std::int32_t CountStates(const TMediaDirectory& dir, std::int32_t* selected, std::int32_t* sent);

// Every contact in the lower list that is not rsSelected becomes rsSelected;
// returns how many changed.
std::int32_t ResetSelectedStates(TMediaDirectory* dir);

// The states that are not rsUnselected, in directory order, at most 6000.
void TakeFromDirectory(const TMediaDirectory& dir, TRecipientSelection* selection);

// Every contact takes the state saved for its Id (the first match), or
// rsUnselected when the selection does not name it.
void ApplyToDirectory(TMediaDirectory* dir, const TRecipientSelection& selection);

// The label of a category ("[Radio] "), empty for one above 4.
const char* CategoryLabel(std::uint8_t category);
// The label's word ("Radio"); for a category without a label, its number.
std::string CategoryWord(std::uint8_t category);

// Category label, Name, " - ", Detail1, " - ", Detail2; a piece that would take
// the line past 198 bytes is left out whole.
std::string ContactLine(const TMediaContact& contact);
// The state mark, then the same line.
std::string SelectedContactLine(const TMediaContact& contact);

}  // namespace zarvo
