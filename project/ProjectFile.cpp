// Project file format: signature, the contact and release texts, the selection,
// and the subject last.
#include "ProjectFile.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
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
// The newsroom's block is 0x0Axx.
constexpr std::uint16_t kTagEmbargo = 0x0A01;        // the time (64 bits), the offset (16), the zone's length (8), zone, zone id
constexpr std::uint16_t kTagPublishedSlug = 0x0A02;  // the name of the release's files on the newsroom
constexpr std::uint16_t kTagPublishedUrl = 0x0A03;   // the page's public address
constexpr std::uint16_t kTagPublishedAt = 0x0A04;    // when it went up (64 bits)
constexpr std::uint16_t kTagPublishedFile = 0x0A05;  // one press-kit file as published: its size (64 bits), its name there
constexpr std::uint16_t kTagPublishTimer = 0x0A06;   // as kTagSchedule, for the publication at the embargo time
constexpr std::uint16_t kTagTellOnLift = 0x0A07;     // one byte, 1: the note that the release is public is wanted
constexpr std::uint16_t kTagPublicNote = 0x0A08;     // Ids (32 bits each) the note has reached
// The block of a run's unconfirmed contacts is 0x0Bxx.
constexpr std::uint16_t kTagUnconfirmed = 0x0B01;  // Ids (32 bits each) whose message may have arrived: saved as sent
// Ids one record holds at most (its length has 16 bits).
constexpr std::size_t kIdsPerRecord = 0xFFFF / 4;
constexpr std::uint32_t kUnconfirmedRecords = kMaxSelection * 4 + (kMaxSelection / kIdsPerRecord + 1) * 4;
constexpr std::uint32_t kNewsroomRecords = (4 + 8 + 2 + 1 + 2 * kZoneSlot) + 3 * (4 + kTextSlot) + (4 + kWebSlot) +
                                           12 + kMaxAttachments * (12 + kTextSlot) + 5 + kMaxSelection * 4 +
                                           (kMaxSelection / kIdsPerRecord + 1) * 4;
// More than any extension this version writes: a length beyond is damage.
constexpr std::uint32_t kMaxExtensionBody =
    kMaxAttachments * (kAttachmentPathSlot + 4) + (kTextSlot + 12) + kNewsroomRecords + kUnconfirmedRecords +
    kLaterRecordsSlot;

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

void PutRecord(std::vector<unsigned char>& body, std::uint16_t tag, const unsigned char* value, std::size_t n);

bool HasNewsroom(const TPressRelease& r) {
    return r.EmbargoAt != 0 || r.PublishedSlug[0] != '\0' || r.PublishScheduledAt != 0 || r.TellOnLift != 0 ||
           r.PublicNoteCount > 0;
}

bool HasExtension(const TPressRelease& r, const std::vector<std::int32_t>& unconfirmed) {
    return r.AttachmentCount > 0 || r.ScheduledAt != 0 || HasNewsroom(r) || r.LaterRecordsSize > 0 ||
           !unconfirmed.empty();
}

void PutLe64(std::vector<unsigned char>& out, std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    PutLe(out, static_cast<std::uint32_t>(u), 4);
    PutLe(out, static_cast<std::uint32_t>(u >> 32), 4);
}

std::int64_t GetLe64(const unsigned char* p) {
    return static_cast<std::int64_t>(GetLe(p, 4) | std::uint64_t{GetLe(p + 4, 4)} << 32);
}

// A time and a name behind it, as the timer records keep them.
std::vector<unsigned char> TimeAndText(std::int64_t at, std::string_view text) {
    std::vector<unsigned char> value;
    PutLe64(value, at);
    value.insert(value.end(), text.begin(), text.end());
    return value;
}

void PutText(std::vector<unsigned char>& body, std::uint16_t tag, std::string_view text) {
    PutRecord(body, tag, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void WriteNewsroom(std::vector<unsigned char>& body, const TPressRelease& r) {
    if (r.EmbargoAt != 0) {
        std::vector<unsigned char> value;
        PutLe64(value, r.EmbargoAt);
        PutLe(value, static_cast<std::uint16_t>(r.EmbargoOffsetMinutes), 2);
        const std::string_view zone = SlotView(r.EmbargoZone, kZoneSlot), id = SlotView(r.EmbargoZoneId, kZoneSlot);
        value.push_back(static_cast<unsigned char>(zone.size()));
        value.insert(value.end(), zone.begin(), zone.end());
        value.insert(value.end(), id.begin(), id.end());
        PutRecord(body, kTagEmbargo, value.data(), value.size());
    }
    if (r.PublishedSlug[0] != '\0') {
        PutText(body, kTagPublishedSlug, SlotView(r.PublishedSlug, kTextSlot));
        PutText(body, kTagPublishedUrl, SlotView(r.PublishedUrl, kWebSlot));
        if (r.PublishedAt != 0) {
            const std::vector<unsigned char> at = TimeAndText(r.PublishedAt, {});
            PutRecord(body, kTagPublishedAt, at.data(), at.size());
        }
        for (std::int32_t i = 0; i < r.PublishedFileCount && i < kMaxAttachments; ++i) {
            const auto& f = r.PublishedFiles[i];
            const std::vector<unsigned char> value =
                TimeAndText(static_cast<std::int64_t>(f.size), SlotView(f.name, kTextSlot));
            PutRecord(body, kTagPublishedFile, value.data(), value.size());
        }
    }
    if (r.PublishScheduledAt != 0) {
        const std::vector<unsigned char> value = TimeAndText(r.PublishScheduledAt, SlotView(r.PublishUnit, kTextSlot));
        PutRecord(body, kTagPublishTimer, value.data(), value.size());
    }
    if (r.TellOnLift != 0) {
        const unsigned char on = 1;
        PutRecord(body, kTagTellOnLift, &on, 1);
    }
    const std::size_t told = static_cast<std::size_t>(std::clamp(r.PublicNoteCount, 0, kMaxSelection));
    for (std::size_t at = 0; at < told; at += kIdsPerRecord) {
        std::vector<unsigned char> value;
        for (std::size_t i = at; i < told && i < at + kIdsPerRecord; ++i)
            PutLe(value, static_cast<std::uint32_t>(r.PublicNoteIds[i]), 4);
        PutRecord(body, kTagPublicNote, value.data(), value.size());
    }
}

// A text that fits its slot whole and holds no NUL.
bool FitsSlot(std::string_view text, std::size_t size) {
    return text.size() < size && text.find('\0') == std::string_view::npos;
}

// One newsroom record into what is read (the record's fields are set only
// once the whole extension turned out sound); false for damage.
struct TNewsroomRead {
    std::int64_t embargoAt = 0;
    std::int16_t offset = 0;
    std::string_view zone, zoneId, slug, url, unit;
    std::int64_t publishedAt = 0, timerAt = 0;
    std::vector<std::pair<std::uint64_t, std::string_view>> files;
    bool tellOnLift = false;
    std::vector<std::int32_t> told;
};

bool ReadNewsroomRecord(std::uint32_t tag, std::string_view value, TNewsroomRead* n) {
    const auto* v = reinterpret_cast<const unsigned char*>(value.data());
    switch (tag) {
        case kTagEmbargo: {
            if (value.size() < 11 || n->embargoAt != 0) return false;
            n->embargoAt = GetLe64(v);
            n->offset = static_cast<std::int16_t>(GetLe(v + 8, 2));
            const std::size_t zoneLength = v[10];
            if (value.size() < 11 + zoneLength) return false;
            n->zone = value.substr(11, zoneLength);
            n->zoneId = value.substr(11 + zoneLength);
            // A zone is never more than a day from UTC.
            return n->embargoAt != 0 && n->offset > -24 * 60 && n->offset < 24 * 60 && FitsSlot(n->zone, kZoneSlot) &&
                   FitsSlot(n->zoneId, kZoneSlot);
        }
        case kTagPublishedSlug:
            n->slug = value;
            return !value.empty() && FitsSlot(value, kTextSlot);
        case kTagPublishedUrl:
            n->url = value;
            return FitsSlot(value, kWebSlot);
        case kTagPublishedAt:
            if (value.size() != 8) return false;
            n->publishedAt = GetLe64(v);
            return true;
        case kTagPublishedFile:
            if (value.size() < 9 || n->files.size() >= static_cast<std::size_t>(kMaxAttachments) ||
                !FitsSlot(value.substr(8), kTextSlot))
                return false;
            n->files.emplace_back(static_cast<std::uint64_t>(GetLe64(v)), value.substr(8));
            return true;
        case kTagPublishTimer:
            // No unit name: the window publishes at the time itself.
            if (value.size() < 8 || n->timerAt != 0 || !FitsSlot(value.substr(8), kTextSlot)) return false;
            n->timerAt = GetLe64(v);
            n->unit = value.substr(8);
            return n->timerAt != 0;
        case kTagTellOnLift:
            if (value.size() != 1 || value[0] != 1 || n->tellOnLift) return false;
            n->tellOnLift = true;
            return true;
        case kTagPublicNote:
            if (value.empty() || value.size() % 4 != 0 ||
                n->told.size() + value.size() / 4 > static_cast<std::size_t>(kMaxSelection))
                return false;
            for (std::size_t k = 0; k < value.size(); k += 4) n->told.push_back(static_cast<std::int32_t>(GetLe(v + k, 4)));
            return true;
        default:
            return false;
    }
}

bool IsNewsroomTag(std::uint32_t tag) {
    return tag >= kTagEmbargo && tag <= kTagPublicNote;
}

void TakeNewsroom(const TNewsroomRead& n, TPressRelease* r) {
    r->EmbargoAt = n.embargoAt;
    r->EmbargoOffsetMinutes = n.offset;
    CopyToSlot(r->EmbargoZone, kZoneSlot, n.zone);
    CopyToSlot(r->EmbargoZoneId, kZoneSlot, n.zoneId);
    CopyToSlot(r->PublishedSlug, kTextSlot, n.slug);
    CopyToSlot(r->PublishedUrl, kWebSlot, n.url);
    r->PublishedAt = n.publishedAt;
    r->PublishedFileCount = static_cast<std::int32_t>(n.files.size());
    for (std::size_t i = 0; i < n.files.size(); ++i) {
        r->PublishedFiles[i].size = n.files[i].first;
        CopyToSlot(r->PublishedFiles[i].name, kTextSlot, n.files[i].second);
    }
    r->PublishScheduledAt = n.timerAt;
    CopyToSlot(r->PublishUnit, kTextSlot, n.unit);
    r->TellOnLift = n.tellOnLift ? 1 : 0;
    r->PublicNoteCount = static_cast<std::int32_t>(n.told.size());
    std::copy(n.told.begin(), n.told.end(), r->PublicNoteIds);
}

void ClearNewsroom(TPressRelease* r) {
    TakeNewsroom(TNewsroomRead{}, r);
}

void PutRecord(std::vector<unsigned char>& body, std::uint16_t tag, const unsigned char* value, std::size_t n) {
    PutLe(body, tag, 2);
    PutLe(body, static_cast<std::uint32_t>(n), 2);
    body.insert(body.end(), value, value + n);
}

void WriteExtension(TRecordStream* s, const TPressRelease& r, const std::vector<std::int32_t>& unconfirmed) {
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
    WriteNewsroom(body, r);
    for (std::size_t at = 0; at < unconfirmed.size(); at += kIdsPerRecord) {
        std::vector<unsigned char> value;
        for (std::size_t i = at; i < unconfirmed.size() && i < at + kIdsPerRecord; ++i)
            PutLe(value, static_cast<std::uint32_t>(unconfirmed[i]), 4);
        PutRecord(body, kTagUnconfirmed, value.data(), value.size());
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
bool ReadExtension(TRecordStream* s, TPressRelease* r, std::vector<std::int32_t>* unconfirmed) {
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
    TNewsroomRead newsroom;
    std::vector<std::int32_t> ids;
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
        } else if (IsNewsroomTag(tag)) {
            if (!ReadNewsroomRecord(tag, value, &newsroom)) return false;
        } else if (tag == kTagUnconfirmed) {
            if (n == 0 || n % 4 != 0 || ids.size() + n / 4 > static_cast<std::size_t>(kMaxSelection)) return false;
            for (std::uint32_t k = 0; k < n; k += 4)
                ids.push_back(static_cast<std::int32_t>(GetLe(record + 4 + k, 4)));
        } else {
            later.insert(later.end(), record, record + 4 + n);
        }
    }
    if (later.size() > kLaterRecordsSlot) return false;
    r->AttachmentCount = 0;
    for (std::string_view p : paths) AddAttachment(r, p);
    r->ScheduledAt = scheduledAt;
    CopyToSlot(r->ScheduleUnit, kTextSlot, unit);
    TakeNewsroom(newsroom, r);
    r->LaterRecordsSize = static_cast<std::uint32_t>(later.size());
    std::copy(later.begin(), later.end(), r->LaterRecords);
    *unconfirmed = std::move(ids);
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
    // An unconfirmed contact is sent to a reader that knows no such state:
    // it never mails it twice. The extension names it.
    std::vector<unsigned char> states(sel.States, sel.States + count);
    std::vector<std::int32_t> unconfirmed;
    for (std::int32_t i = 0; i < count; ++i)
        if (states[static_cast<std::size_t>(i)] == rsUnconfirmed) {
            states[static_cast<std::size_t>(i)] = rsSent;
            unconfirmed.push_back(sel.Ids[i]);
        }
    WriteBytes(s, states.data(), count);
    WriteField(s, {r->Subject, kTextSlot});
    if (HasExtension(*r, unconfirmed)) WriteExtension(s, *r, unconfirmed);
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
    ClearNewsroom(r);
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
        std::vector<std::int32_t> unconfirmed;
        if (intact && !AtEndOfStream(s) && !ReadExtension(s, r, &unconfirmed)) read.extensionRefused = true;
        // Only a contact still saved as sent: one a reader without the state
        // has made wait again (or refused) keeps what that reader gave it.
        if (!unconfirmed.empty()) {
            const std::unordered_set<std::int32_t> named(unconfirmed.begin(), unconfirmed.end());
            for (std::int32_t i = 0; i < sel.Count; ++i)
                if (sel.States[i] == rsSent && named.count(sel.Ids[i])) sel.States[i] = rsUnconfirmed;
        }
    }
    if (dir) ApplyToDirectory(dir, sel);
    if (notes) *notes = read;
    CloseRecordStream(s);
    return true;
}

}  // namespace zarvo
