// Marks on the directory's addresses that every project obeys: an address
// whose owner asked to stop the releases (unsubscribed), or whose owner has
// left the outlet. They live in a file of their own beside the directory
// (ZVR.DAT.marks), so that the directory file stays as every version reads
// it; a directory without marks has no such file. Marks go by address, not by
// contact, so that a contact deleted and imported again keeps its mark.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/MediaDirectory.h"

namespace zarvo {

enum TContactMark : std::uint8_t {
    cmNone = 0,
    cmUnsubscribed = 1,  // asked to receive no more releases
    cmLeft = 2,          // no longer at the outlet (the user said so)
};

struct TMarkedAddress {
    std::string address;  // as compared: lower case
    std::uint8_t mark = cmNone;
    std::int64_t time = 0;  // seconds since 1970 when it was marked
    std::string note;       // how it came: the request's subject, an auto-reply's words
};

class TContactMarks {
public:
    // The mark of an address, cmNone when it has none.
    std::uint8_t MarkOf(std::string_view address) const;
    const TMarkedAddress* Find(std::string_view address) const;
    // Sets or replaces an address's mark.
    void Set(std::string_view address, std::uint8_t mark, std::int64_t time, std::string_view note);
    // Lifts the mark; false when the address had none.
    bool Lift(std::string_view address);
    const std::vector<TMarkedAddress>& Entries() const { return entries_; }
    bool Empty() const { return entries_.empty() && unknown_.empty(); }

    // The records of a later version, kept as read.
    std::string unknown_;

private:
    std::vector<TMarkedAddress> entries_;
};

std::string ContactMarksPath(const std::string& directoryPath);

// False when a file is there and is not a marks file (or is damaged: what
// could be read is kept). No file is no marks, and true.
bool LoadContactMarks(const std::string& directoryPath, TContactMarks* marks);
// Writes the file, or removes it when there is no mark.
bool SaveContactMarks(const std::string& directoryPath, const TContactMarks& marks);

// The mark of a contact's address.
std::uint8_t ContactMark(const TContactMarks& marks, const TMediaContact& contact);

// For a run: the waiting contacts whose address is marked stand aside (they
// are not mailed and not counted) until Restore or the end of the object's
// life gives them back their waiting state, before the project is saved, so
// that lifting the mark later makes them waiting again.
class THeldContacts {
public:
    THeldContacts(TMediaDirectory* dir, const TContactMarks& marks);
    ~THeldContacts() { Restore(); }
    THeldContacts(const THeldContacts&) = delete;
    THeldContacts& operator=(const THeldContacts&) = delete;
    std::int32_t Count() const { return static_cast<std::int32_t>(held_.size()); }
    void Restore();

private:
    TMediaDirectory* dir_;
    std::vector<std::int32_t> held_;
};

// The word a list or a run gives for a mark ("unsubscribed", "has left").
const char* MarkWord(std::uint8_t mark);

}  // namespace zarvo
