// The preview of an import (what each row would do to the directory) and
// carrying it out.
#include "media/ContactImport.h"

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <unordered_set>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailmodel/MailAddress.h"
#include "media/ContactText.h"

namespace zarvo {

namespace {

// A slot has one byte more than the longest text it may hold. The limit counts bytes, so accented
// letters in UTF-8 use up more than one.
constexpr std::size_t kMaxText = kContactTextSlot - 1;

}  // namespace

// Starting from mark covers an empty directory and Ids of contacts since deleted: Ids 3 and 9 with
// mark 12 give 12.
std::int32_t HighestId(const TMediaDirectory& dir, std::int32_t mark) {
    std::int32_t high = mark;
    for (std::int32_t i = 0; i < dir.Count(); ++i) high = std::max(high, dir.Items(i)->Id);
    return high;
}

namespace {

// Empty when every text fits a slot, else the first that does not.
std::string TooLong(const TContactFields& f) {
    // The address is not among these, because PlanImport tests its length together with its
    // validity.
    const std::pair<TextId, const std::string*> texts[] = {
        {txImportTheName, &f.name}, {txImportTheDetail1, &f.detail1}, {txImportTheDetail2, &f.detail2}};
    for (const auto& [what, text] : texts)
        if (text->size() > kMaxText)
            return Fmt(Txt(txImportTextTooLong), Txt(what), static_cast<long long>(text->size()),
                       static_cast<long long>(kMaxText));
    return {};
}

// Leaves f.id at 0 for PlanImport to fill in. With outlet "Radio Nord", person "Ann Lee" and title
// "Editor", the name is "Radio Nord" and the second detail "Ann Lee, Editor"; without the outlet
// the name is "Ann Lee" and the second detail stays the same.
TContactFields FieldsOf(const TImportedContact& r, std::uint8_t defaultCategory) {
    TContactFields f;
    f.category = r.category >= 0 ? static_cast<std::uint8_t>(r.category) : defaultCategory;
    const std::string person = CleanText(r.person), outlet = CleanText(r.outlet), title = CleanText(r.title);
    // The has flags decide, not the text: a directory column that is present but blank gives an
    // empty name and does not fall back to the outlet or person.
    f.name = r.hasName ? CleanText(r.name) : !outlet.empty() ? outlet : person;
    f.detail1 = r.hasDetail1 ? CleanText(r.detail1) : CleanText(r.desk);
    if (r.hasDetail2) f.detail2 = CleanText(r.detail2);
    else if (!person.empty() && !title.empty()) f.detail2 = person + ", " + title;
    else f.detail2 = !person.empty() ? person : title;
    f.email = CleanAddress(r.email);
    return f;
}

// The Id is not compared; PlanImport has just copied it from the same contact.
bool SameFields(const TMediaContact& c, const TContactFields& f) {
    return c.Category == f.category && SlotText(c.Name) == f.name && SlotText(c.Detail1) == f.detail1 &&
           SlotText(c.Detail2) == f.detail2 && SlotText(c.EMail) == f.email;
}

}  // namespace

// Does not touch the Id, so an updated contact keeps its own and ApplyImport has to set that of a
// new one.
void PutContactFields(TMediaContact* c, const TContactFields& f) {
    c->Category = f.category;
    CopyToSlot(c->Name, kContactTextSlot, f.name);
    CopyToSlot(c->Detail1, kContactTextSlot, f.detail1);
    CopyToSlot(c->Detail2, kContactTextSlot, f.detail2);
    CopyToSlot(c->EMail, kContactTextSlot, f.email);
}

TContactFields ContactFieldsOf(const TMediaContact& c) {
    // The values stand in the order in which TContactFields declares its members.
    return {c.Category, c.Id, std::string(SlotText(c.Name)), std::string(SlotText(c.Detail1)),
            std::string(SlotText(c.Detail2)), std::string(SlotText(c.EMail))};
}

void CopyDirectory(const TMediaDirectory& from, TMediaDirectory* to) {
    for (std::int32_t i = 0; i < from.Count(); ++i) {
        TMediaContact* c = NewMediaContact();
        *c = *from.Items(i);
        // A negative result means the directory did not take the contact, so the block still
        // belongs to this function and is freed here.
        if (to->Add(c) < 0) FreeBlock(c);
    }
}

bool SaveChangedDirectory(const TMediaDirectory& dir, const std::string& path, std::int32_t idMark,
                          const std::function<void(TMediaDirectory*)>& change) {
    TMediaDirectory changed;
    CopyDirectory(dir, &changed);
    change(&changed);
    // SaveDirectory takes the highest Id from the changed copy, so Ids added by change raise the
    // mark. The Id of a contact that change removes is covered only by idMark.
    return SaveDirectory(changed, path, idMark);
}

// Works on the directory read-only and gives one step for each row, in row order. Each row is
// judged against the directory and against the rows accepted before it.
TImportPlan PlanImport(const TMediaDirectory& dir, const std::vector<TImportedContact>& rows,
                       const TImportOptions& options, std::int32_t idMark) {
    TImportPlan plan;
    std::unordered_map<std::string, std::int32_t> byAddress;  // address key: directory index
    std::unordered_set<std::int32_t> ids;
    for (std::int32_t i = dir.Count() - 1; i >= 0; --i) {  // the first contact of an address wins
        const TMediaContact* c = dir.Items(i);
        // Assignment replaces an earlier entry, so with the loop running backwards the lowest
        // index is the one that remains.
        byAddress[MailAddressKey(SlotText(c->EMail))] = i;
        ids.insert(c->Id);
    }
    std::unordered_map<std::string, std::int32_t> seen;  // address key: line of the row that took it
    std::int32_t next = HighestId(dir, idMark);
    // An Id the file names is kept only when it was never given out here: in a
    // directory that has given out none yet, or above the highest ever given.
    const bool noIdGivenYet = dir.Count() == 0 && idMark == 0;
    // Ids from the file are compared with the highest Id before the import, not with next. With
    // highest 10, rows naming 50 and then 40 both keep their Ids, and a following row without one
    // gets 51.
    const std::int32_t highest = next;
    // The size the directory will have reached at this point of the plan; only additions raise it.
    std::int32_t count = dir.Count();
    plan.steps.reserve(rows.size());
    for (const TImportedContact& row : rows) {
        TImportStep step;
        step.line = row.line;
        step.contact = FieldsOf(row, options.category);
        // A reference, so the Id and the kept texts filled in below end up in the step itself.
        TContactFields& f = step.contact;
        // Two spellings of one domain (U-labels, A-labels) are one address.
        const std::string key = MailAddressKey(f.email);
        const TMailAddress address = ParseMailAddress(f.email);
        std::string tooLong;
        // The first reason that applies is the one reported, and a row with any reason never
        // reaches the directory lookup below.
        if (!row.fault.empty()) step.reason = row.fault;
        else if (f.email.empty()) step.reason = Txt(txImportNoAddress);
        else if (f.email.size() > kMaxText || !address.Valid())
            step.reason = Fmt(Txt(txImportInvalidAddress),
                              std::string(Utf8Cut(f.email, 60)) + (f.email.size() > 60 ? "..." : ""),
                              address.Valid() ? Fmt(Txt(txImportAddressTooLong), kMaxText) : AddressFaultText(address));
        else if (auto it = seen.find(key); it != seen.end())
            step.reason = Fmt(Txt(txImportSameAddress), it->second, f.email);
        else if (!(tooLong = TooLong(f)).empty()) step.reason = tooLong;

        if (step.reason.empty()) {
            // A known address is handled before the test for a full directory, since an update
            // takes no further entry.
            if (auto it = byAddress.find(key); it != byAddress.end()) {
                const TMediaContact* c = dir.Items(it->second);
                step.index = it->second;
                f.id = c->Id;
                // What the file leaves empty stays as it was.
                if (row.category < 0) f.category = c->Category;
                if (f.name.empty()) f.name = SlotText(c->Name);
                if (f.detail1.empty()) f.detail1 = SlotText(c->Detail1);
                if (f.detail2.empty()) f.detail2 = SlotText(c->Detail2);
                // Compared after the gaps were filled from the contact, so a row that merely
                // leaves fields blank counts as unchanged.
                step.action = SameFields(*c, f) ? iaUnchanged : iaUpdate;
            } else if (count >= kMaxListEntries) {
                step.reason = Fmt(Txt(txImportDirectoryFull), kMaxListEntries);
            } else if (row.hasId && !ids.contains(row.id) && (noIdGivenYet || row.id > highest)) {
                f.id = row.id;
                step.action = iaAdd;
            } else if (next == INT32_MAX) {
                // Tested before the increment below, which would overflow. A file that names
                // INT32_MAX as an Id brings later rows without a usable Id here.
                step.reason = Txt(txImportNoIdLeft);
            } else {
                f.id = ++next;
                step.action = iaAdd;
            }
            if (step.action == iaAdd) {
                ids.insert(f.id);
                // An Id taken from the file may lie above next; raising next keeps the following
                // new Ids clear of it.
                next = std::max(next, f.id);
                ++count;
            }
        }
        // Only accepted rows claim their address, so a row skipped for a text that is too long
        // does not block a later good row with the same address.
        if (step.reason.empty()) seen.emplace(key, row.line);
        else step.action = iaSkip;
        switch (step.action) {
            case iaAdd: ++plan.added; break;
            case iaUpdate: ++plan.updated; break;
            case iaUnchanged: ++plan.unchanged; break;
            case iaSkip:
                ++plan.skipped;
                // A skipped step keeps just its line and reason.
                step.contact = {};
                break;
        }
        plan.steps.push_back(std::move(step));
    }
    plan.idMark = next;
    return plan;
}

// Updates find their contact by its position in the directory, so entries must not have moved
// since PlanImport.
void ApplyImport(TMediaDirectory* dir, const TImportPlan& plan) {
    for (const TImportStep& step : plan.steps) {
        if (step.action == iaUpdate) {
            if (TMediaContact* c = dir->Items(step.index)) PutContactFields(c, step.contact);
        } else if (step.action == iaAdd) {
            TMediaContact* c = NewMediaContact();
            PutContactFields(c, step.contact);
            c->Id = step.contact.id;
            if (dir->Add(c) < 0) FreeBlock(c);
        }
    }
}

std::string ImportReport(const TImportPlan& plan) {
    std::string out = Fmt(Txt(txImportCounts), plan.added, plan.updated, plan.unchanged, plan.skipped);
    for (const TImportStep& step : plan.steps)
        if (step.action == iaSkip) out += Fmt(Txt(txImportSkippedLine), step.line, step.reason);
    return out;
}

}  // namespace zarvo
