// Project file format: signature, the contact and release texts, the selection,
// and the subject last.
#include "ProjectFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/BuiltinTexts.h"
#include "media/Selection.h"
#include "project/RecordStream.h"

namespace zarvo {

namespace {

struct TextField {
    char* slot;
    std::int32_t size;
};

// The texts that come before the release flag, in file order.
std::vector<TextField> ContactFields(TPressRelease* r) {
    return {{r->ContactName, kTextSlot},    {r->ContactCompany, kTextSlot}, {r->ContactAddress, kTextSlot},
            {r->ContactCity, kTextSlot},    {r->ContactState, kTextSlot},   {r->ContactZip, kTextSlot},
            {r->ContactCountry, kTextSlot}, {r->ContactEmail, kTextSlot},   {r->ContactWeb, kWebSlot},
            {r->ContactPhone, kTextSlot},   {r->ContactFax, kTextSlot}};
}

// The texts between the release flag and the selection, in file order.
std::vector<TextField> ReleaseFields(TPressRelease* r) {
    return {{r->ReleaseDate, kTextSlot}, {r->Headline, kTextSlot}, {r->ReleaseText, kReleaseTextSlot}};
}

void WriteField(TRecordStream* s, const TextField& f) {
    WriteText(s, std::string_view(f.slot, strnlen(f.slot, static_cast<std::size_t>(f.size - 1))));
}

}  // namespace

bool WriteProjectFile(const std::string& path, TPressRelease* r, const TMediaDirectory* dir) {
    TRecordStream* s = OpenRecordStream(path, true, kProjectStreamBuffer);
    if (!s) return false;
    WriteSignature(s, Txt(txProjectSignature));
    if (dir) TakeFromDirectory(*dir, &r->Selection);
    for (const TextField& f : ContactFields(r)) WriteField(s, f);
    WriteBytes(s, &r->ReleaseOnDate, 1);
    for (const TextField& f : ReleaseFields(r)) WriteField(s, f);

    TRecipientSelection& sel = r->Selection;
    std::int32_t count = sel.Count < 0 ? 0 : sel.Count > kMaxSelection ? kMaxSelection : sel.Count;
    unsigned char le[2] = {static_cast<unsigned char>(count & 0xFF), static_cast<unsigned char>(count >> 8)};
    WriteBytes(s, le, 2);
    std::vector<unsigned char> ids(static_cast<std::size_t>(count) * 4);
    for (std::int32_t i = 0; i < count; ++i) {
        auto v = static_cast<std::uint32_t>(sel.Ids[i]);
        for (int b = 0; b < 4; ++b) ids[static_cast<std::size_t>(i) * 4 + b] = static_cast<unsigned char>(v >> (8 * b));
    }
    WriteBytes(s, ids.data(), static_cast<std::int32_t>(ids.size()));
    WriteBytes(s, sel.States, count);
    WriteField(s, {r->Subject, kTextSlot});
    return CloseRecordStream(s);
}

bool ReadProjectFile(const std::string& path, TPressRelease* r, TMediaDirectory* dir, TProjectReadNotes* notes) {
    TRecordStream* s = OpenRecordStream(path, false, kProjectStreamBuffer);
    if (!s) return false;
    if (!CheckSignature(s, Txt(txProjectSignature))) {
        CloseRecordStream(s);
        return false;
    }
    for (const TextField& f : ContactFields(r)) ReadText(s, f.slot, f.size);
    unsigned char flag = 0;
    if (ReadBytes(s, &flag, 1) == 1) r->ReleaseOnDate = flag;
    for (const TextField& f : ReleaseFields(r)) ReadText(s, f.slot, f.size);

    TRecipientSelection& sel = r->Selection;
    unsigned char le[2];
    r->Subject[0] = '\0';  // a file that ends before its subject has an empty one
    TProjectReadNotes read;
    sel.Count = 0;
    if (ReadBytes(s, le, 2) == 2) {
        // Read as unsigned: the designed writer never stores more than the
        // selection's room, so a larger count is kept as far as the room goes.
        read.storedCount = le[0] | (le[1] << 8);
        const std::int32_t room = std::min(read.storedCount, kMaxSelection);
        std::vector<unsigned char> ids(static_cast<std::size_t>(room) * 4);
        std::int32_t got = ReadBytes(s, ids.data(), static_cast<std::int32_t>(ids.size()));
        std::int32_t whole = got > 0 ? got / 4 : 0;
        for (std::int32_t i = 0; i < whole; ++i)
            sel.Ids[i] = static_cast<std::int32_t>(ids[i * 4] | (ids[i * 4 + 1] << 8) | (ids[i * 4 + 2] << 16) |
                                                   (static_cast<std::uint32_t>(ids[i * 4 + 3]) << 24));
        bool intact = got == room * 4 && SkipBytes(s, (read.storedCount - room) * 4);
        std::int32_t states = intact ? ReadBytes(s, sel.States, room) : 0;
        intact = intact && states == room && SkipBytes(s, read.storedCount - room);
        // Only entries with both their Id and their state count.
        read.keptCount = std::max(0, std::min(whole, states));
        sel.Count = static_cast<std::int16_t>(read.keptCount);
        if (intact) ReadText(s, r->Subject, kTextSlot);
    }
    if (dir) ApplyToDirectory(dir, sel);
    if (notes) *notes = read;
    CloseRecordStream(s);
    return true;
}

}  // namespace zarvo
