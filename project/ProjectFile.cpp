// Project file format: signature, the contact and release texts, the selection,
// and the subject last.
#include "ProjectFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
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

// The extension's record tags; the press kit's block is 0x05xx.
constexpr std::uint16_t kTagAttachment = 0x0501;  // one path, as the user chose it
constexpr std::uint16_t kTagSchedule = 0x0502;    // the time (64 bits, seconds) and the timer's unit name
// More than any extension this version writes: a length beyond is damage.
constexpr std::uint32_t kMaxExtensionBody =
    kMaxAttachments * (kAttachmentPathSlot + 4) + (kTextSlot + 12) + kLaterRecordsSlot;

std::uint32_t Fnv1a(const unsigned char* bytes, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 16777619u;
    return h;
}

void PutLe(std::vector<unsigned char>& out, std::uint32_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) out.push_back(static_cast<unsigned char>(v >> (8 * b)));
}

std::uint32_t GetLe(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int b = 0; b < bytes; ++b) v |= static_cast<std::uint32_t>(p[b]) << (8 * b);
    return v;
}

bool HasExtension(const TPressRelease& r) {
    return r.AttachmentCount > 0 || r.ScheduledAt != 0 || r.LaterRecordsSize > 0;
}

void PutRecord(std::vector<unsigned char>& body, std::uint16_t tag, const unsigned char* value, std::size_t n) {
    PutLe(body, tag, 2);
    PutLe(body, static_cast<std::uint32_t>(n), 2);
    body.insert(body.end(), value, value + n);
}

void WriteExtension(TRecordStream* s, const TPressRelease& r) {
    std::vector<unsigned char> body;
    for (std::int32_t i = 0; i < r.AttachmentCount && i < kMaxAttachments; ++i) {
        const auto* path = reinterpret_cast<const unsigned char*>(r.Attachments[i]);
        PutRecord(body, kTagAttachment, path, strnlen(r.Attachments[i], kAttachmentPathSlot - 1));
    }
    if (r.ScheduledAt != 0) {
        std::vector<unsigned char> value;
        const auto at = static_cast<std::uint64_t>(r.ScheduledAt);
        PutLe(value, static_cast<std::uint32_t>(at), 4);
        PutLe(value, static_cast<std::uint32_t>(at >> 32), 4);
        const auto* unit = reinterpret_cast<const unsigned char*>(r.ScheduleUnit);
        value.insert(value.end(), unit, unit + strnlen(r.ScheduleUnit, kTextSlot - 1));
        PutRecord(body, kTagSchedule, value.data(), value.size());
    }
    // A later version's records go back as they came, after ours.
    body.insert(body.end(), r.LaterRecords, r.LaterRecords + std::min(r.LaterRecordsSize, kLaterRecordsSlot));
    std::vector<unsigned char> frame;
    PutLe(frame, static_cast<std::uint32_t>(body.size()), 4);
    WriteSignature(s, Txt(txProjectExtensionSignature));
    WriteBytes(s, frame.data(), 4);
    WriteBytes(s, body.data(), static_cast<std::int32_t>(body.size()));
    frame.clear();
    PutLe(frame, Fnv1a(body.data(), body.size()), 4);
    WriteBytes(s, frame.data(), 4);
}

// Reads the extension into the record: all of it or, when any of it is
// missing, damaged or not this version's to read, none of it (false).
bool ReadExtension(TRecordStream* s, TPressRelease* r) {
    unsigned char head[4];
    if (!CheckSignature(s, Txt(txProjectExtensionSignature)) || ReadBytes(s, head, 4) != 4) return false;
    const std::uint32_t length = GetLe(head, 4);
    if (length > kMaxExtensionBody) return false;
    std::vector<unsigned char> body(length);
    unsigned char check[4];
    if (ReadBytes(s, body.data(), static_cast<std::int32_t>(length)) != static_cast<std::int32_t>(length) ||
        ReadBytes(s, check, 4) != 4 || GetLe(check, 4) != Fnv1a(body.data(), body.size()))
        return false;
    std::vector<std::string_view> paths;
    std::int64_t scheduledAt = 0;
    std::string_view unit;
    std::vector<unsigned char> later;
    for (std::size_t at = 0; at < body.size();) {
        if (body.size() - at < 4) return false;
        const std::uint32_t tag = GetLe(&body[at], 2), n = GetLe(&body[at + 2], 2);
        if (body.size() - at - 4 < n) return false;
        const std::string_view value(reinterpret_cast<const char*>(&body[at + 4]), n);
        const auto* record = &body[at];
        at += 4 + n;
        if (tag == kTagAttachment) {
            // A path that cannot be kept whole is damage.
            if (paths.size() >= kMaxAttachments || value.empty() || value.size() >= kAttachmentPathSlot ||
                value.find('\0') != std::string_view::npos)
                return false;
            paths.push_back(value);
        } else if (tag == kTagSchedule) {
            const std::string_view name = n >= 8 ? value.substr(8) : std::string_view();
            if (n < 9 || scheduledAt != 0 || name.size() >= kTextSlot || name.find('\0') != std::string_view::npos)
                return false;
            scheduledAt = static_cast<std::int64_t>(GetLe(record + 4, 4) | std::uint64_t{GetLe(record + 8, 4)} << 32);
            if (scheduledAt == 0) return false;
            unit = name;
        } else {
            later.insert(later.end(), record, record + 4 + n);
        }
    }
    if (later.size() > kLaterRecordsSlot) return false;
    r->AttachmentCount = 0;
    for (std::string_view p : paths) AddAttachment(r, p);
    r->ScheduledAt = scheduledAt;
    CopyToSlot(r->ScheduleUnit, kTextSlot, unit);
    r->LaterRecordsSize = static_cast<std::uint32_t>(later.size());
    std::copy(later.begin(), later.end(), r->LaterRecords);
    return true;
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
    if (HasExtension(*r)) WriteExtension(s, *r);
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
    r->AttachmentCount = 0;
    r->ScheduledAt = 0;
    r->ScheduleUnit[0] = '\0';
    r->LaterRecordsSize = 0;
    r->Subject[0] = '\0';  // a file that ends before its subject has an empty one
    TProjectReadNotes read;
    sel.Count = 0;
    if (ReadBytes(s, le, 2) == 2) {
        // Read as unsigned: a version-1 writer never stores more than the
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
        // A file that ends after its subject has no attachments: the version-1 file.
        if (intact && !AtEndOfStream(s) && !ReadExtension(s, r)) read.extensionRefused = true;
    }
    if (dir) ApplyToDirectory(dir, sel);
    if (notes) *notes = read;
    CloseRecordStream(s);
    return true;
}

}  // namespace zarvo
