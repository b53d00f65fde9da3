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

// Whether the program knows the state (anything else is shown as "[Unknown]",
// counted apart and saved back as it was).
bool IsKnownState(std::uint8_t state);

// The number of contacts with a state IsKnownState does not know.
std::int32_t CountUnknownStates(const TMediaDirectory& dir);

// Every sent, refused or unconfirmed contact becomes rsSelected; returns how many changed.
// A state the program does not know is left as it is.
std::int32_t ResetSelectedStates(TMediaDirectory* dir);

// The number of contacts in rsRefused.
std::int32_t CountRefused(const TMediaDirectory& dir);

// The number of contacts in rsUnconfirmed.
std::int32_t CountUnconfirmed(const TMediaDirectory& dir);

// Every unconfirmed contact waits again (rsSelected): the user chose to send
// them the release once more. Returns how many changed.
std::int32_t ResendUnconfirmedStates(TMediaDirectory* dir);

// Every refused contact waits again (rsSelected), so that the next run tries
// it; those reached keep their mark. Returns how many changed.
std::int32_t RetryRefusedStates(TMediaDirectory* dir);

// The states that are not rsUnselected, in directory order, followed by the
// entries of the selection whose Id the directory lacks, unchanged: a project
// never loses the marks of contacts that are missing from this directory. At
// most kMaxSelection entries; the directory's are cut first.
void TakeFromDirectory(const TMediaDirectory& dir, TRecipientSelection* selection);

// The entries of the selection whose Id the directory lacks, and how many
// different Ids they name.
std::int32_t AbsentEntries(const TMediaDirectory& dir, const TRecipientSelection& selection,
                           std::int32_t* distinctIds = nullptr);

// How many more contacts may become recipients before the project is full:
// kMaxSelection less the directory's recipients and the absent entries.
std::int32_t SelectionRoom(const TMediaDirectory& dir, const TRecipientSelection& selection);

// Every contact takes the state saved for its Id (the first match), or
// rsUnselected when the selection does not name it.
void ApplyToDirectory(TMediaDirectory* dir, const TRecipientSelection& selection);

// The label of a category ("[Radio] "), empty for one above 4.
const char* CategoryLabel(std::uint8_t category);
// The label's word ("Radio"); for a category without a label, its number.
std::string CategoryWord(std::uint8_t category);

// Category label, then Name, Detail1 and Detail2 parted by " - "; an empty
// piece is left out with its separator, and so is a piece that would take the
// line past 198 bytes.
std::string ContactLine(const TMediaContact& contact);
// A recipient state's mark in the lower list ("[Sent] ").
const char* StateMark(std::uint8_t state);
// The mark's word, folded as the filter folds what is typed ("sent").
std::string StateWord(std::uint8_t state);

// The state mark, then the same line.
std::string SelectedContactLine(const TMediaContact& contact);

}  // namespace zarvo
