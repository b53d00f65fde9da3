// The media directory: the scrambled text fields of ZVR.DAT, and reading and
// writing that file.
#include "MediaDirectory.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"

namespace zarvo {

// ----------------------------------------------------------------- directory

namespace {

constexpr std::int32_t kDirectoryInitialCapacity = 10;
constexpr std::int32_t kDirectoryGrowthStep = 5;

void FreeContact(void* entry) {
    FreeBlock(entry);
}

}  // namespace

TMediaContact* NewMediaContact() {
    return new (AllocateOrExit(sizeof(TMediaContact))) TMediaContact;
}

TMediaDirectory::TMediaDirectory()
    : list_(CreatePointerList(kDirectoryInitialCapacity, kDirectoryGrowthStep, FreeContact)) {}

TMediaDirectory::~TMediaDirectory() {
    FreePointerList(list_);
}

std::int32_t TMediaDirectory::Count() const {
    return PointerListCount(list_);
}

TMediaContact* TMediaDirectory::Items(std::int32_t index) const {
    return static_cast<TMediaContact*>(PointerListItem(list_, index));
}

std::int32_t TMediaDirectory::Add(TMediaContact* contact) {
    return PointerListAdd(list_, contact);
}

bool TMediaDirectory::Remove(std::int32_t index) {
    void* contact = PointerListRemove(list_, index);
    FreeBlock(contact);
    return contact != nullptr;
}

// ------------------------------------------------------------ scrambled texts

namespace {
constexpr std::size_t kMaxKeyChars = 120;
}

void ScrambleField(unsigned char* bytes, std::int32_t n, std::string_view key) {
    unsigned char k[kMaxKeyChars];
    const auto keyLen = static_cast<std::int32_t>(std::min(key.size(), kMaxKeyChars));
    if (keyLen == 0) return;  // no key stream: the text is stored as it is
    std::memcpy(k, key.data(), static_cast<std::size_t>(keyLen));
    std::int32_t p = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>((k[0] * p) & 0xFF) ^ k[p];
        bytes[i] ^= static_cast<unsigned char>(x);
        k[p] = static_cast<unsigned char>(k[p] + (p < keyLen - 1 ? k[p + 1] : k[0]));
        if (++p == keyLen) p = 0;
    }
}

namespace {

// What reading one field put into its slot.
struct TFieldBytes {
    std::int32_t bytes = 0;  // stored bytes now in the slot, still scrambled
    std::int32_t keep = 0;   // how many of them the text may keep
    bool whole = false;      // all of the field's stored bytes were there
    bool sensible = true;    // the stored length fits a slot, as every writer keeps it
};

// Reads the stored bytes of one field into a slot of slotSize bytes. Of an
// over-long field it keeps slotSize-1 bytes plus, where the terminator will
// go, the next one (it tells whether the cut splits a character), and steps
// over the rest so that the fields behind it are read from the right place.
// A field that the end of the file cuts short leaves nothing in the slot.
TFieldBytes ReadFieldBytes(TRecordStream* s, char* slot, std::int32_t slotSize) {
    TFieldBytes f;
    unsigned char le[2];
    if (ReadBytes(s, le, 2) != 2) return f;
    // Read as unsigned: a length with the top bit set is just another over-long one.
    const std::int32_t stored = le[0] | (le[1] << 8);
    f.sensible = stored < kContactTextSlot;
    f.keep = std::min(stored, slotSize - 1);
    if (ReadBytes(s, slot, f.keep) != f.keep) {
        f.keep = 0;
        return f;
    }
    f.bytes = f.keep;
    f.whole = true;
    if (stored > f.keep) {
        f.bytes += ReadBytes(s, slot + f.keep, 1) == 1 ? 1 : 0;
        f.whole = f.bytes > f.keep && SkipBytes(s, stored - f.keep - 1);
    }
    return f;
}

// Ends the plain text in the slot, cut on a character boundary when the field
// was over-long.
void EndFieldText(char* slot, const TFieldBytes& f) {
    slot[Utf8PrefixLength(std::string_view(slot, static_cast<std::size_t>(f.bytes)),
                          static_cast<std::size_t>(f.keep))] = '\0';
}

}  // namespace

bool ReadKeyedText(TRecordStream* s, char* slot, std::int32_t slotSize, std::string_view key) {
    if (slotSize <= 0) return false;
    const TFieldBytes f = ReadFieldBytes(s, slot, slotSize);
    ScrambleField(reinterpret_cast<unsigned char*>(slot), f.bytes, key);
    EndFieldText(slot, f);
    return f.whole;
}

void WriteKeyedText(TRecordStream* s, std::string_view text, std::string_view key) {
    unsigned char field[kContactTextSlot];
    text = Utf8Cut(text, kContactTextSlot - 1);
    std::memcpy(field, text.data(), text.size());
    ScrambleField(field, static_cast<std::int32_t>(text.size()), key);
    WriteText(s, std::string_view(reinterpret_cast<const char*>(field), text.size()));
}

// ------------------------------------------------------------ directory file

namespace {

struct TDirectoryKeys {
    std::string_view a, b, c;
};

TDirectoryKeys DirectoryKeys() {
    return {Txt(txDirectoryKeyA), Txt(txDirectoryKeyB), Txt(txDirectoryKeyC)};
}

// The bytes that ScrambleField combines with the first kContactTextSlot bytes
// of a field. They depend on the key only, never on the data, and every field
// starts from a fresh copy of its key; so the loader works them out once per
// key instead of once per field (a directory of 16380 contacts with full-length
// texts then loads in 29 ms instead of 48).
struct TKeyStream {
    unsigned char bytes[kContactTextSlot] = {};
    explicit TKeyStream(std::string_view key) { ScrambleField(bytes, kContactTextSlot, key); }
};

bool ReadStreamedText(TRecordStream* s, char (&slot)[kContactTextSlot], const TKeyStream& key, bool& odd) {
    const TFieldBytes f = ReadFieldBytes(s, slot, kContactTextSlot);
    for (std::int32_t i = 0; i < f.bytes; ++i) slot[i] = static_cast<char>(slot[i] ^ key.bytes[i]);
    EndFieldText(slot, f);
    odd = odd || !f.sensible;
    return f.whole;
}

}  // namespace

bool LoadDirectoryFile(TMediaDirectory* dir, const std::string& path, TDirectoryLoadNotes* notes) {
    if (!dir) return false;
    TRecordStream* s = OpenRecordStream(path, false, kDefaultStreamBuffer);
    if (!s) return false;
    if (!CheckSignature(s, Txt(txDirectorySignature))) {
        CloseRecordStream(s);
        return false;
    }
    const TDirectoryKeys keys = DirectoryKeys();
    const TKeyStream keyA(keys.a), keyB(keys.b), keyC(keys.c);
    TDirectoryLoadNotes found;
    for (;;) {
        unsigned char category;
        const std::int32_t got = ReadBytes(s, &category, 1);
        if (got != 1) {
            found.damaged = found.damaged || got < 0;
            break;
        }
        TMediaContact* c = NewMediaContact();
        c->Category = category;
        // A field that the end of the file cuts short ends the reading; the
        // fields after it stay empty.
        bool odd = false;
        bool whole = ReadStreamedText(s, c->Detail2, keyA, odd) && ReadStreamedText(s, c->Detail1, keyA, odd) &&
                     ReadStreamedText(s, c->Name, keyB, odd) && ReadStreamedText(s, c->EMail, keyC, odd);
        if (whole) {
            unsigned char le[4];
            whole = ReadBytes(s, le, 4) == 4;
            if (whole)
                c->Id = static_cast<std::int32_t>(static_cast<std::uint32_t>(le[0]) | (std::uint32_t{le[1]} << 8) |
                                                  (std::uint32_t{le[2]} << 16) | (std::uint32_t{le[3]} << 24));
        }
        c->State = rsUnselected;
        found.damaged = found.damaged || odd || !whole;
        // Beyond the directory's maximum, records are read and dropped.
        if (dir->Add(c) < 0)
            FreeBlock(c);
        else
            ++found.read;
        if (!whole) break;
    }
    CloseRecordStream(s);
    if (notes) *notes = found;
    return true;
}

bool WriteDirectoryFile(const TMediaDirectory& dir, const std::string& path) {
    TRecordStream* s = OpenRecordStream(path, true, kDefaultStreamBuffer);
    if (!s) return false;
    WriteSignature(s, Txt(txDirectorySignature));
    const TDirectoryKeys keys = DirectoryKeys();
    for (std::int32_t i = 0; i < dir.Count(); ++i) {
        const TMediaContact* c = dir.Items(i);
        WriteBytes(s, &c->Category, 1);
        WriteKeyedText(s, SlotText(c->Detail2), keys.a);
        WriteKeyedText(s, SlotText(c->Detail1), keys.a);
        WriteKeyedText(s, SlotText(c->Name), keys.b);
        WriteKeyedText(s, SlotText(c->EMail), keys.c);
        const auto id = static_cast<std::uint32_t>(c->Id);
        const unsigned char le[4] = {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                                     static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24)};
        WriteBytes(s, le, 4);
    }
    return CloseRecordStream(s);
}

}  // namespace zarvo
