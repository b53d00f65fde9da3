// The release record: everything that makes up one press-release project, in
// fixed-size zero-terminated UTF-8 slots.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace zarvo {

constexpr std::int32_t kMaxSelection = 6000;
constexpr std::int32_t kTextSlot = 256;
constexpr std::int32_t kWebSlot = 1000;
constexpr std::int32_t kReleaseTextSlot = 8096;
// The press kit: files sent with every message, by path as the user chose it.
constexpr std::int32_t kMaxAttachments = 32;
constexpr std::int32_t kAttachmentPathSlot = 4096;
// Room for the extension records of a later version, kept to be written back.
constexpr std::uint32_t kLaterRecordsSlot = 65536;
// A time zone's abbreviation or its name in the zone database.
constexpr std::int32_t kZoneSlot = 64;

// The recipient states saved with a project, by contact identifier.
struct TRecipientSelection {
    std::int16_t Count = 0;
    std::int32_t* Ids = nullptr;     // kMaxSelection entries
    std::uint8_t* States = nullptr;  // kMaxSelection entries
};

struct TPressRelease {
    char ContactName[kTextSlot];
    char ContactCompany[kTextSlot];
    char ContactAddress[kTextSlot];
    char ContactCity[kTextSlot];
    char ContactState[kTextSlot];
    char ContactZip[kTextSlot];
    char ContactCountry[kTextSlot];
    char ContactEmail[kTextSlot];
    char ContactWeb[kWebSlot];
    char ContactPhone[kTextSlot];
    char ContactFax[kTextSlot];
    std::uint8_t ReleaseOnDate;  // 0 immediate, 1 on ReleaseDate
    char ReleaseDate[kTextSlot];
    char Subject[kTextSlot];
    char Headline[kTextSlot];
    char ReleaseText[kReleaseTextSlot];  // lines separated by CR LF
    TRecipientSelection Selection;
    // Kept in the project file's extension; none in a file from before it.
    std::int32_t AttachmentCount;
    char Attachments[kMaxAttachments][kAttachmentPathSlot];
    // The run a systemd timer starts (seconds since 1970, UTC, and the timer's
    // unit name); 0 and empty when none is scheduled. In the extension too.
    std::int64_t ScheduledAt;
    char ScheduleUnit[kTextSlot];
    // The newsroom (in the extension too). An embargo: the moment (seconds
    // since 1970, UTC) before which nothing of the release may be made public,
    // the zone's offset from UTC at that moment (minutes east) and the zone as
    // the user reads it ("CET") and as the desktop names it ("Europe/Berlin").
    // EmbargoAt 0: no embargo.
    std::int64_t EmbargoAt;
    std::int16_t EmbargoOffsetMinutes;
    char EmbargoZone[kZoneSlot];
    char EmbargoZoneId[kZoneSlot];
    // Where the release was put on the newsroom: the name its files carry
    // there (fixed at the first publication, so republishing replaces them),
    // the page's public address, when it went up (0: not yet), and each
    // press-kit file as published (its name there and its size).
    char PublishedSlug[kTextSlot];
    char PublishedUrl[kWebSlot];
    std::int64_t PublishedAt;
    std::int32_t PublishedFileCount;
    struct TPublishedKitFile {
        std::uint64_t size;
        char name[kTextSlot];
    } PublishedFiles[kMaxAttachments];
    // The publication a systemd timer makes at the embargo time (as
    // ScheduledAt and ScheduleUnit are for the send).
    std::int64_t PublishScheduledAt;
    char PublishUnit[kTextSlot];
    // When the embargo lifts, a short note that the release is public goes
    // to the contacts who got it (1; 0: none). The Ids it has reached (or may
    // have: one the server never confirmed is not mailed twice), so that no
    // one gets it twice; those it could not reach are tried again at the next
    // publication. In the extension too.
    std::uint8_t TellOnLift;
    std::int32_t PublicNoteCount;
    std::int32_t PublicNoteIds[kMaxSelection];
    // Extension records this version does not know, as read, in file order.
    std::uint32_t LaterRecordsSize;
    unsigned char LaterRecords[kLaterRecordsSlot];
};

// Adds a path to the list; false when the list is full or the path is empty
// or does not fit its slot (a path is never cut: a cut path names another file).
bool AddAttachment(TPressRelease* release, std::string_view path);
// Removes entry i (0-based); the ones behind it move up.
void RemoveAttachment(TPressRelease* release, std::int32_t i);

// Every text empty but the subject, which holds the default subject; no recipients.
TPressRelease* NewReleaseRecord();
void FreeReleaseRecord(TPressRelease* release);

// A new record that is freed with its owner.
struct TReleaseFree {
    void operator()(TPressRelease* release) const { FreeReleaseRecord(release); }
};
using TReleaseOwner = std::unique_ptr<TPressRelease, TReleaseFree>;
inline TReleaseOwner NewOwnedRelease() { return TReleaseOwner(NewReleaseRecord()); }

}  // namespace zarvo
