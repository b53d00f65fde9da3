// Recipient states: counting, resetting, saving with a project and list lines.
#include "Selection.h"

#include <cstring>
#include <unordered_map>

#include "base/BuiltinTexts.h"

namespace zarvo {

const char* CategoryLabel(std::uint8_t category) {
    static const TextId labels[] = {txCategory0, txCategory1, txCategory2, txCategory3, txCategory4};
    return category < 5 ? Txt(labels[category]) : "";
}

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
    const char* pieces[] = {c.Name, " - ", c.Detail1, " - ", c.Detail2};
    for (const char* p : pieces) {
        std::size_t n = std::strlen(p);
        if (line.size() + n <= kListLineMax) line.append(p, n);
    }
    return line;
}

}  // namespace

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

std::int32_t ResetSelectedStates(TMediaDirectory* dir) {
    std::int32_t changed = 0;
    for (std::int32_t i = 0; i < dir->Count(); ++i) {
        TMediaContact* c = dir->Items(i);
        if (c->State != rsUnselected && c->State != rsSelected) {
            c->State = rsSelected;
            ++changed;
        }
    }
    return changed;
}

void TakeFromDirectory(const TMediaDirectory& dir, TRecipientSelection* selection) {
    std::int32_t n = 0;
    for (std::int32_t i = 0; i < dir.Count() && n < kMaxSelection; ++i) {
        const TMediaContact* c = dir.Items(i);
        if (c->State == rsUnselected) continue;
        selection->Ids[n] = c->Id;
        selection->States[n] = c->State;
        ++n;
    }
    selection->Count = static_cast<std::int16_t>(n);
}

void ApplyToDirectory(TMediaDirectory* dir, const TRecipientSelection& selection) {
    // A map of each Id's first position gives the result of a search from the
    // start without 6000 comparisons per contact.
    std::unordered_map<std::int32_t, std::uint8_t> first;
    first.reserve(static_cast<std::size_t>(selection.Count > 0 ? selection.Count : 0));
    for (std::int32_t i = 0; i < selection.Count; ++i) first.emplace(selection.Ids[i], selection.States[i]);
    for (std::int32_t i = 0; i < dir->Count(); ++i) {
        TMediaContact* c = dir->Items(i);
        auto it = first.find(c->Id);
        c->State = it == first.end() ? static_cast<std::uint8_t>(rsUnselected) : it->second;
    }
}

std::string ContactLine(const TMediaContact& contact) {
    return LineWithPrefix(contact, "");
}

std::string SelectedContactLine(const TMediaContact& contact) {
    const char* mark = contact.State == rsSelected  ? Txt(txMarkWaiting)
                       : contact.State == rsRefused ? Txt(txMarkRefused)
                                                    : Txt(txMarkSent);
    return LineWithPrefix(contact, mark);
}

}  // namespace zarvo
