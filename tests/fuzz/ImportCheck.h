// What every import must give, whatever the file held: a preview whose counts
// add up, contacts that a directory can keep (valid addresses, texts of at most
// 254 bytes of UTF-8 without control characters, distinct Ids), and a result
// that our own vCard and CSV exports give back unchanged.
#pragma once

#include <set>
#include <string>

#include "FuzzCheck.h"
#include "base/TextFormat.h"
#include "media/ContactCsv.h"
#include "media/ContactImport.h"
#include "mailmodel/MailAddress.h"

namespace zarvo::fuzz {

inline bool CleanSlotText(std::string_view text) {
    if (text.size() > kContactTextSlot - 1) return false;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t n = Utf8Decode(text, i, cp);
        if (n == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return false;
        i += n;
    }
    return true;
}

inline bool SameContact(const TMediaContact& a, const TMediaContact& b) {
    return a.Category == b.Category && a.Id == b.Id && SlotText(a.Name) == SlotText(b.Name) &&
           SlotText(a.Detail1) == SlotText(b.Detail1) && SlotText(a.Detail2) == SlotText(b.Detail2) &&
           SlotText(a.EMail) == SlotText(b.EMail);
}

inline void CheckImport(const TImportedFile& in) {
    if (!in.error.empty()) {
        FUZZ_CHECK(in.contacts.empty());
        return;
    }
    TMediaDirectory dir;
    const TImportPlan plan = PlanImport(dir, in.contacts, {}, 0);
    FUZZ_CHECK(plan.added + plan.updated + plan.unchanged + plan.skipped == static_cast<std::int32_t>(in.contacts.size()));
    FUZZ_CHECK(plan.updated == 0 && plan.unchanged == 0);  // an empty directory has nothing to update
    for (const TImportStep& s : plan.steps) FUZZ_CHECK(s.action != iaSkip || !s.reason.empty());
    ApplyImport(&dir, plan);
    FUZZ_CHECK(dir.Count() == plan.added);
    std::set<std::int32_t> ids;
    for (std::int32_t i = 0; i < dir.Count(); ++i) {
        const TMediaContact* c = dir.Items(i);
        FUZZ_CHECK(ids.insert(c->Id).second);
        FUZZ_CHECK(IsValidMailAddress(c->EMail));
        FUZZ_CHECK(CleanSlotText(SlotText(c->Name)) && CleanSlotText(SlotText(c->Detail1)) &&
                   CleanSlotText(SlotText(c->Detail2)));
    }
    // Our exports read back the same directory.
    for (TContactFormat format : {cfVCard, cfCsv}) {
        const std::string bytes = format == cfVCard ? WriteVCards(dir, nullptr) : WriteContactCsv(dir);
        const TImportedFile back = ReadContactFile(bytes, format);
        FUZZ_CHECK(back.error.empty() || dir.Count() == 0);
        TMediaDirectory again;
        ApplyImport(&again, PlanImport(again, back.contacts, {}, 0));
        FUZZ_CHECK(again.Count() == dir.Count());
        for (std::int32_t i = 0; i < dir.Count(); ++i) FUZZ_CHECK(SameContact(*again.Items(i), *dir.Items(i)));
    }
}

}  // namespace zarvo::fuzz
