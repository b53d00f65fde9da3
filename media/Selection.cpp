// Recipient states: counting, resetting, saving with a project and list lines.
#include "Selection.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/BuiltinTexts.h"
#include "media/ContactFilter.h"

namespace zarvo {

// The table holds text ids in category order, and the bound of 5 must match its number of entries.
// The empty string for other values lets LineWithPrefix append the result unchecked.
const char* CategoryLabel(std::uint8_t category) {
    static const TextId labels[] = {txCategory0, txCategory1, txCategory2, txCategory3, txCategory4};
    return category < 5 ? Txt(labels[category]) : "";
}

// "[Radio] " loses its trailing space, then its brackets, and gives "Radio"; the brackets come off
// only as a pair. Category 7 gives "7", so the text is not empty for a category without a label.
std::string CategoryWord(std::uint8_t category) {
    if (category >= 5) return std::to_string(category);
    std::string_view label = CategoryLabel(category);
    while (!label.empty() && label.back() == ' ') label.remove_suffix(1);
    if (label.size() >= 2 && label.front() == '[' && label.back() == ']') label = label.substr(1, label.size() - 2);
    return std::string(label);
}

namespace {

std::string LineWithPrefix(const TMediaContact& c, const char* prefix) {
    std::string line = prefix;
    line += CategoryLabel(c.Category);
    // An empty detail leaves its separator out too: "Post - Name", not "Post -  - Name".
    bool first = true;
    for (const char* p : {c.Name, c.Detail1, c.Detail2}) {
        const std::size_t n = std::strlen(p), separator = first ? 0 : 3;
        // The separator counts towards the limit: at 190 bytes a later piece of 5 fits exactly
        // (190 + 3 + 5 = 198), and one of 6 is skipped. Pieces go in whole or not at all, so no
        // UTF-8 character is cut, and a shorter piece after a skipped one may still fit.
        if (n == 0 || line.size() + separator + n > kListLineMax) continue;
        if (!first) line += " - ";
        line.append(p, n);
        first = false;
    }
    return line;
}

}  // namespace

// Refused, unconfirmed and unknown states fall into none of the three counts, so these may add up
// to less than dir.Count().
std::int32_t CountStates(const TMediaDirectory& dir, std::int32_t* selected, std::int32_t* sent) {
    std::int32_t unselected = 0, sel = 0, done = 0;
    for (std::int32_t i = 0; i < dir.Count(); ++i) {
        std::uint8_t s = dir.Items(i)->State;
        unselected += s == rsUnselected;
        sel += s == rsSelected;
        done += s == rsSent;
    }
    if (selected) *selected = sel;
    if (sent) *sent = done;
    return unselected;
}

// State is a plain byte that ApplyToDirectory fills from a saved selection, so it can hold a value
// without an enumerator, such as 2. A new state has to be added here and in StateMark.
bool IsKnownState(std::uint8_t state) {
    return state == rsUnselected || state == rsSelected || state == rsSent || state == rsRefused ||
           state == rsUnconfirmed;
}

std::int32_t CountUnknownStates(const TMediaDirectory& dir) {
    std::int32_t n = 0;
    for (std::int32_t i = 0; i < dir.Count(); ++i) n += !IsKnownState(dir.Items(i)->State);
    return n;
}

std::int32_t ResetSelectedStates(TMediaDirectory* dir) {
    std::int32_t changed = 0;
    for (std::int32_t i = 0; i < dir->Count(); ++i) {
        TMediaContact* c = dir->Items(i);
        if (c->State == rsSent || c->State == rsRefused || c->State == rsUnconfirmed) {
            c->State = rsSelected;
            ++changed;
        }
    }
    return changed;
}

std::int32_t CountUnconfirmed(const TMediaDirectory& dir) {
    std::int32_t n = 0;
    for (std::int32_t i = 0; i < dir.Count(); ++i) n += dir.Items(i)->State == rsUnconfirmed;
    return n;
}

std::int32_t ResendUnconfirmedStates(TMediaDirectory* dir) {
    std::int32_t changed = 0;
    for (std::int32_t i = 0; i < dir->Count(); ++i) {
        TMediaContact* c = dir->Items(i);
        if (c->State == rsUnconfirmed) {
            c->State = rsSelected;
            ++changed;
        }
    }
    return changed;
}

std::int32_t CountRefused(const TMediaDirectory& dir) {
    std::int32_t n = 0;
    for (std::int32_t i = 0; i < dir.Count(); ++i) n += dir.Items(i)->State == rsRefused;
    return n;
}

// Unconfirmed contacts stay out of this because they may already have the release;
// ResendUnconfirmedStates is the separate step for them.
std::int32_t RetryRefusedStates(TMediaDirectory* dir) {
    std::int32_t changed = 0;
    for (std::int32_t i = 0; i < dir->Count(); ++i) {
        TMediaContact* c = dir->Items(i);
        if (c->State == rsRefused) {
            c->State = rsSelected;
            ++changed;
        }
    }
    return changed;
}

namespace {

std::unordered_set<std::int32_t> DirectoryIds(const TMediaDirectory& dir) {
    std::unordered_set<std::int32_t> ids;
    ids.reserve(static_cast<std::size_t>(dir.Count()));
    for (std::int32_t i = 0; i < dir.Count(); ++i) ids.insert(dir.Items(i)->Id);
    return ids;
}

// Positions of the selection's entries whose Id the directory lacks.
std::vector<std::int32_t> AbsentPositions(const std::unordered_set<std::int32_t>& present,
                                          const TRecipientSelection& selection) {
    // Positions are kept rather than Ids, so that an Id listed twice keeps both entries, each with
    // its own state.
    std::vector<std::int32_t> absent;
    for (std::int32_t i = 0; i < selection.Count; ++i)
        if (!present.count(selection.Ids[i])) absent.push_back(i);
    return absent;
}

}  // namespace

std::int32_t AbsentEntries(const TMediaDirectory& dir, const TRecipientSelection& selection,
                           std::int32_t* distinctIds) {
    const std::vector<std::int32_t> absent = AbsentPositions(DirectoryIds(dir), selection);
    if (distinctIds) {
        // Absent entries with the Ids 7, 7 and 9 return 3 and set distinctIds to 2.
        std::unordered_set<std::int32_t> ids;
        for (std::int32_t i : absent) ids.insert(selection.Ids[i]);
        *distinctIds = static_cast<std::int32_t>(ids.size());
    }
    return static_cast<std::int32_t>(absent.size());
}

std::int32_t SelectionRoom(const TMediaDirectory& dir, const TRecipientSelection& selection) {
    // Whatever is not rsUnselected takes a place, as TakeFromDirectory saves it: 100 contacts with
    // 60 unselected and 5 absent entries use 45.
    const std::int32_t used = dir.Count() - CountStates(dir, nullptr, nullptr) + AbsentEntries(dir, selection);
    return used >= kMaxSelection ? 0 : kMaxSelection - used;
}

void TakeFromDirectory(const TMediaDirectory& dir, TRecipientSelection* selection) {
    // The absent entries are copied out first, because the loop below overwrites the selection's
    // arrays in place.
    const std::vector<std::int32_t> absent = AbsentPositions(DirectoryIds(dir), *selection);
    std::vector<std::int32_t> keptIds;
    std::vector<std::uint8_t> keptStates;
    for (std::int32_t i : absent) {
        keptIds.push_back(selection->Ids[i]);
        keptStates.push_back(selection->States[i]);
    }
    const auto kept = static_cast<std::int32_t>(std::min<std::size_t>(absent.size(), kMaxSelection));
    std::int32_t n = 0;
    // Places for the kept entries are set aside beforehand, so with 10 of them the directory fills
    // at most kMaxSelection - 10.
    for (std::int32_t i = 0; i < dir.Count() && n < kMaxSelection - kept; ++i) {
        const TMediaContact* c = dir.Items(i);
        if (c->State == rsUnselected) continue;
        selection->Ids[n] = c->Id;
        selection->States[n] = c->State;
        ++n;
    }
    for (std::int32_t k = 0; k < kept; ++k, ++n) {
        selection->Ids[n] = keptIds[static_cast<std::size_t>(k)];
        selection->States[n] = keptStates[static_cast<std::size_t>(k)];
    }
    selection->Count = static_cast<std::int16_t>(n);
}

void ApplyToDirectory(TMediaDirectory* dir, const TRecipientSelection& selection) {
    // A map of each Id's first position gives the result of a search from the
    // start without 6000 comparisons per contact.
    std::unordered_map<std::int32_t, std::uint8_t> first;
    // A negative Count would turn into a huge size_t in reserve; it is taken as 0, and the loop
    // below then does nothing.
    first.reserve(static_cast<std::size_t>(selection.Count > 0 ? selection.Count : 0));
    // emplace leaves an existing key alone, so the entries (7, rsSent) and (7, rsSelected) give
    // rsSent.
    for (std::int32_t i = 0; i < selection.Count; ++i) first.emplace(selection.Ids[i], selection.States[i]);
    for (std::int32_t i = 0; i < dir->Count(); ++i) {
        TMediaContact* c = dir->Items(i);
        auto it = first.find(c->Id);
        // This overwrites the live state of every contact, so marks not yet taken with
        // TakeFromDirectory are lost. The saved byte is copied unchecked, which lets unknown
        // states survive loading and saving.
        c->State = it == first.end() ? static_cast<std::uint8_t>(rsUnselected) : it->second;
    }
}

std::string ContactLine(const TMediaContact& contact) {
    return LineWithPrefix(contact, "");
}

// rsUnselected has no mark of its own and gets the unknown one.
const char* StateMark(std::uint8_t state) {
    return state == rsSelected  ? Txt(txMarkWaiting)
           : state == rsRefused ? Txt(txMarkRefused)
           : state == rsSent    ? Txt(txMarkSent)
           : state == rsUnconfirmed ? Txt(txMarkUnconfirmed)
                                : Txt(txMarkUnknown);
}

// "[Sent] " loses its trailing space and bracket in one loop, then the opening bracket, and is
// folded to "sent".
std::string StateWord(std::uint8_t state) {
    std::string_view mark = StateMark(state);
    while (!mark.empty() && (mark.back() == ' ' || mark.back() == ']')) mark.remove_suffix(1);
    if (!mark.empty() && mark.front() == '[') mark.remove_prefix(1);
    return FoldForSearch(mark);
}

// The mark counts towards kListLineMax, so a detail that ContactLine still shows can be missing
// here.
std::string SelectedContactLine(const TMediaContact& contact) {
    return LineWithPrefix(contact, StateMark(contact.State));
}

}  // namespace zarvo
