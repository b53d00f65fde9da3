// The media directory: the contacts of ZVR.DAT, read at start-up, in file
// order. A contact is referred to by its index, which changes only when the
// user deletes a contact (the lists are then rebuilt).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/PointerList.h"
#include "project/RecordStream.h"

namespace zarvo {

constexpr std::int32_t kContactTextSlot = 255;  // at most 254 characters

enum TRecipientState : std::uint8_t {
    rsUnselected = 0,
    rsSelected = 1,
    rsSent = 3,
    rsRefused = 4,
    // The end of its message went, but the connection ended before the
    // server confirmed it: it may have the release. Never mailed again
    // unless the user chooses to. Saved as rsSent in the selection (a version
    // without this state never mails it twice) and named in the project's
    // extension.
    rsUnconfirmed = 5,
};

struct TMediaContact {
    std::uint8_t Category = 0;
    char Name[kContactTextSlot] = {};
    char Detail1[kContactTextSlot] = {};
    char Detail2[kContactTextSlot] = {};
    char EMail[kContactTextSlot] = {};
    std::int32_t Id = 0;
    std::uint8_t State = rsUnselected;
};

// The text held in one of a contact's slots.
inline std::string_view SlotText(const char (&slot)[kContactTextSlot]) {
    return std::string_view(slot, strnlen(slot, kContactTextSlot));
}

// A zeroed contact from AllocateOrExit, as the directory frees it (FreeBlock).
TMediaContact* NewMediaContact();

class TMediaDirectory {
public:
    TMediaDirectory();
    ~TMediaDirectory();
    TMediaDirectory(const TMediaDirectory&) = delete;
    TMediaDirectory& operator=(const TMediaDirectory&) = delete;

    std::int32_t Count() const;
    TMediaContact* Items(std::int32_t index) const;
    // Takes ownership of a contact from NewMediaContact; the index, or -1 when
    // the directory is full (the caller then still owns the contact).
    std::int32_t Add(TMediaContact* contact);
    // Frees the contact at index; the contacts behind it move up one place.
    // False for an index outside the directory.
    bool Remove(std::int32_t index);

private:
    TPointerList* list_;
};

// The same routine scrambles and unscrambles a field in place.
void ScrambleField(unsigned char* bytes, std::int32_t n, std::string_view key);

// Reads one scrambled text field into a slot, keeping at most slotSize-1 bytes
// (an over-long field is cut on a character boundary and the rest of its bytes
// skipped). True when all of the field's stored bytes were there.
bool ReadKeyedText(TRecordStream* s, char* slot, std::int32_t slotSize, std::string_view key);
void WriteKeyedText(TRecordStream* s, std::string_view text, std::string_view key);

// What loading a directory file found wrong with it.
struct TDirectoryLoadNotes {
    bool damaged = false;     // a read error, a record cut short or a field length no writer stores
    std::int32_t read = 0;    // the contacts read
};

// Appends the records of the directory file to dir. False when the file cannot
// be opened or does not carry the directory signature. A damaged file still
// gives the contacts read up to the damage.
bool LoadDirectoryFile(TMediaDirectory* dir, const std::string& path, TDirectoryLoadNotes* notes = nullptr);

// Writes dir as a directory file (through a temporary file, replacing path only
// when all went well).
bool WriteDirectoryFile(const TMediaDirectory& dir, const std::string& path);

}  // namespace zarvo
