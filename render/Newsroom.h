// The release on the organisation's newsroom: the names its files carry there,
// the page as published (its press kit linked with sizes and types, Open Graph
// and canonical tags, nothing fetched from elsewhere), the index of every
// published release and its Atom feed (RFC 4287); and the embargo as every
// text of the release states it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "project/ReleaseRecord.h"

namespace zarvo {

// The fixed names on the newsroom, beside the releases' own files.
inline constexpr std::string_view kIndexName = "index.html";
inline constexpr std::string_view kFeedName = "feed.atom";
// What the index and the feed are made from: one line a published release.
inline constexpr std::string_view kManifestName = ".newsroom-releases";

// True while the release has an embargo that has not passed at now.
bool EmbargoPending(const TPressRelease& release, std::int64_t now);
// "10:00 CET, 14 January 2027": the embargo's moment in its own zone; empty
// without an embargo. A zone without a name reads "UTC+01:00".
std::string EmbargoTimeText(const TPressRelease& release);
// The subject as mailed: behind "EMBARGOED UNTIL <time zone>:" while the
// release has an embargo.
std::string EmbargoSubject(const TPressRelease& release, std::string_view subject);

// The time Send At proposes for an embargoed release: a day before the
// embargo, so that the desks have it in time, or five minutes from now when
// that has passed; 0 without an embargo still to come.
std::int64_t EmbargoSendProposal(const TPressRelease& release, std::int64_t now);

// The name of a release's files: the day (at, in the zone offsetMinutes east
// of UTC) and the headline's words, in lower-case ASCII letters and digits
// joined by "-", at most 80 characters ("2027-01-14-spring-results").
std::string ReleaseSlug(std::string_view headline, std::int64_t at, std::int32_t offsetMinutes);
// A file name as it may stand in an address unescaped: letters, digits,
// '.', '-' and '_' (others become '-'), never starting with a dot.
std::string RemoteFileName(std::string_view name);
// The page's name on the newsroom.
std::string PageFileName(std::string_view slug);
// The names of the release's press-kit files on the newsroom, in list order:
// the slug, "-", the file's name; a second file of the same name gets a
// number.
std::vector<std::string> KitRemoteNames(std::string_view slug, const TPressRelease& release);

// One press-kit file as the page and the mail link it.
struct TKitLink {
    std::string name;  // the file's own name, as shown
    std::string href;  // where it is: on the page beside it, in the mail the whole address
    std::string type;  // its content type
    std::uint64_t size = 0;
};

// What the mail says of the newsroom: the page's address and, when the press
// kit goes as links instead of attachments, the kit's files.
struct TNewsroomLinks {
    std::string pageUrl;
    std::vector<TKitLink> kit;
};

// The public address of a file on the newsroom whose base address is base
// (with or without its final "/").
std::string NewsroomUrl(std::string_view base, std::string_view name);
// The base address as the user typed it, when it is one: http or https, no
// blanks, controls or 8-bit bytes; empty otherwise.
std::string NewsroomBase(std::string_view typed);

// The page as published at canonicalUrl, its kit linked beside it.
std::string RenderPublishedPage(const TPressRelease& release, const std::vector<TKitLink>& kit,
                                std::string_view canonicalUrl, std::string_view siteName);

// The release's first words for the index, the feed and Open Graph: its
// text's first paragraph, at most about 300 bytes, cut at a whole word.
std::string ReleaseSummary(const TPressRelease& release);

// A release the newsroom lists.
struct TNewsroomEntry {
    std::string slug;
    std::string headline;
    std::string summary;
    std::int64_t published = 0;  // when it first went up
    std::int64_t updated = 0;    // when it was last published
};

// The list as the newsroom keeps it, and back; a text that is not one gives
// false (and no entries).
std::string WriteNewsroomManifest(const std::vector<TNewsroomEntry>& entries);
bool ReadNewsroomManifest(std::string_view text, std::vector<TNewsroomEntry>* entries);
// Puts the entry into the list in place of the one of its slug (keeping when
// that one first went up), the newest first.
void UpdateNewsroomEntry(std::vector<TNewsroomEntry>* entries, const TNewsroomEntry& entry);

// "2027-01-14T09:00:00Z".
std::string Rfc3339(std::int64_t at);

std::string RenderNewsroomIndex(const std::vector<TNewsroomEntry>& entries, std::string_view siteName);
// The feed at base's feed.atom; its updated time is the newest entry's.
std::string RenderAtomFeed(const std::vector<TNewsroomEntry>& entries, std::string_view base,
                           std::string_view siteName);

// The site's name for titles: the release's company, else its sender.
std::string NewsroomSiteName(const TPressRelease& release);

}  // namespace zarvo
