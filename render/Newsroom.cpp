// The newsroom's files: names, the published page, the index and the feed.
#include "render/Newsroom.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/PressKit.h"
#include "net/MailAttachment.h"
#include "render/Html.h"

namespace zarvo {

namespace {

// Gives a release its file names, its embargo wording, its published page, and its place in the
// newsroom's index and feed. A slug made of day and headline is the stem of the page's and the
// press kit's names, and it is also the key of a TNewsroomEntry. The list of entries is kept as a
// tab-separated manifest, read back strictly, updated by slug, and then rendered as HTML and as
// Atom in the list's own order. Times are seconds since 1970 split as UTC, so a local time is had
// by adding the zone's offset first. The functions share no state and pass everything as arguments
// and results.
struct tm Civil(std::int64_t at) {
    const time_t t = static_cast<time_t>(at);
    struct tm c{};
    gmtime_r(&t, &c);
    return c;
}

// Month counts from 0, as tm_mon does, and picks one of the names separated by blanks in the
// built-in text. The last name has no blank after it: find then gives npos, and substr stops at
// the end.
std::string MonthName(int month) {
    const std::string_view months = Txt(txEmbargoMonths);
    std::size_t start = 0;
    for (int m = 0; m < month; ++m) start = months.find(' ', start) + 1;
    return std::string(months.substr(start, months.find(' ', start) - start));
}

// ASCII for the letters of Latin-1 (U+00C0 to U+00FF); empty for × and ÷.
constexpr const char* kLatin1Ascii[64] = {
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "",  "o", "u", "u", "u", "u", "y", "th", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "",  "o", "u", "u", "u", "u", "y", "th", "y"};

// The text as XML character data (or an attribute's value): the five
// references, and every character XML 1.0 cannot carry (controls, bytes that
// are no UTF-8) as U+FFFD, so that a stray byte never makes the feed unreadable.
std::string EscapeXml(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        std::size_t k = Utf8Decode(text, i, cp);
        if (k == 0) {
            // Only one byte is skipped, so decoding starts again at the very next one and a good
            // character behind a stray byte is kept.
            AppendUtf8(out, 0xFFFD);
            ++i;
            continue;
        }
        i += k;
        switch (cp) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // Tab, LF and CR are the only characters below 0x20 that XML 1.0 allows. A numeric
                // reference would not help the others, since XML 1.0 forbids those too.
                if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF)
                    AppendUtf8(out, 0xFFFD);
                else
                    AppendUtf8(out, cp);
        }
    }
    return out;
}

// The manifest's fields hold any text: its separators escaped.
std::string EscapeField(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            // The backslash must be escaped as well, or a typed backslash followed by t would come
            // back as a tab.
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// The exact reverse of EscapeField. A backslash at the end or before an unknown letter gives
// false, and out then holds only the part read so far.
bool UnescapeField(std::string_view text, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '\\': *out += '\\'; break;
            case 't': *out += '\t'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            default: return false;
        }
    }
    return true;
}

// Digits only, without sign or blanks. Eighteen digits reach at most 10^18 - 1, which fits an
// int64, so the sum below cannot overflow. The target is written only on success.
bool ParseTime(std::string_view text, std::int64_t* at) {
    if (text.empty() || text.size() > 18) return false;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *at = v;
    return true;
}

// The line end belongs to the head, so a first line that goes on after the 1 is refused.
constexpr std::string_view kManifestHead = "zarvo-newsroom 1\n";

}  // namespace

// An EmbargoAt of 0 means no embargo. At the very second of the embargo it no longer counts as
// pending.
bool EmbargoPending(const TPressRelease& r, std::int64_t now) {
    return r.EmbargoAt != 0 && now < r.EmbargoAt;
}

std::string EmbargoTimeText(const TPressRelease& r) {
    if (r.EmbargoAt == 0) return {};
    // The offset is added before the split into UTC fields, so hour, day, month and year are all
    // those of the embargo's zone, even where the shift crosses midnight.
    const struct tm c = Civil(r.EmbargoAt + std::int64_t{r.EmbargoOffsetMinutes} * 60);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02d:%02d", c.tm_hour, c.tm_min);
    std::string zone(SlotView(r.EmbargoZone, kZoneSlot));
    if (zone.empty()) {
        // The sign is printed apart because / and % on a negative number would give negative
        // parts. An offset of -210 gives off = 210 and reads "UTC-03:30".
        const int off = r.EmbargoOffsetMinutes < 0 ? -r.EmbargoOffsetMinutes : r.EmbargoOffsetMinutes;
        char text[48];
        std::snprintf(text, sizeof text, "UTC%c%02d:%02d", r.EmbargoOffsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
        zone = text;
    }
    const std::string day = std::to_string(c.tm_mday) + " " + MonthName(c.tm_mon);
    return Fmt(Txt(txEmbargoTimeFormat), clock, zone, day, c.tm_year + 1900);
}

std::int64_t EmbargoSendProposal(const TPressRelease& r, std::int64_t now) {
    if (!EmbargoPending(r, now)) return 0;
    const std::int64_t dayBefore = r.EmbargoAt - 86400;
    if (dayBefore > now) return dayBefore;
    // Less than a day is left here. With the embargo at 1000000, a now of 950000 gives 950300,
    // while a now of 999900 gives 1000000, as the proposal never falls after the embargo.
    return std::min(now + 300, r.EmbargoAt);
}

// Looks only at whether an embargo is set, not at the clock, so the prefix stays after the moment
// has passed.
std::string EmbargoSubject(const TPressRelease& r, std::string_view subject) {
    if (r.EmbargoAt == 0) return std::string(subject);
    return Fmt(Txt(txEmbargoSubject), EmbargoTimeText(r), subject);
}

// Decodes the headline character by character, folds it to ASCII and joins the words behind the
// local day. The result depends on headline, time and offset, so a change in the headline or the
// day gives another slug, and with it another entry in the newsroom's list.
std::string ReleaseSlug(std::string_view headline, std::int64_t at, std::int32_t offsetMinutes) {
    const struct tm c = Civil(at + std::int64_t{offsetMinutes} * 60);
    char day[48];
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", c.tm_year + 1900, c.tm_mon + 1, c.tm_mday);
    std::string words;
    bool gap = false;
    // An empty piece only marks a gap; the "-" is written when the next word starts. So a run of
    // blanks and signs gives one dash, and none stands at the start or the end.
    auto put = [&](std::string_view piece) {
        if (piece.empty()) {
            gap = true;
            return;
        }
        if (gap && !words.empty()) words += '-';
        gap = false;
        words += piece;
    };
    for (std::size_t i = 0; i < headline.size();) {
        std::uint32_t cp = 0;
        const std::size_t k = Utf8Decode(headline, i, cp);
        i += k ? k : 1;
        // An undecodable byte becomes a character outside all the ranges below, so it separates
        // words like any other sign.
        if (k == 0) cp = 0xFFFD;
        if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
        if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
            const char ch = static_cast<char>(cp);
            put(std::string_view(&ch, 1));
        } else if (cp >= 0xC0 && cp <= 0xFF) {
            // Both halves of the table are lower case, so capitals need no step of their own.
            // U+00DF is entry 31, "ss"; the empty entries for the two arithmetic signs make a gap.
            put(kLatin1Ascii[cp - 0xC0]);
        } else if (cp == '\'' || cp == 0x2019) {
            // "Year's" is one word.
        } else {
            put({});
        }
    }
    std::string slug = std::string(day) + (words.empty() ? "-release" : "-" + words);
    constexpr std::size_t kMaxSlug = 80;
    if (slug.size() > kMaxSlug) {
        // Cut at a word's end where there is one behind the day.
        const bool wordEnds = slug[kMaxSlug] == '-';
        slug.resize(kMaxSlug);
        const std::size_t dash = slug.rfind('-');
        // The dash at index 10 is the one behind the day, so only a later one may be the cut. If
        // the headline starts with one overlong word, that word is cut at 80 instead of being
        // lost.
        if (!wordEnds && dash > 10) slug.resize(dash);
    }
    return slug;
}

std::string RemoteFileName(std::string_view name) {
    std::string out;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        // Works by bytes, so a letter of two UTF-8 bytes becomes two dashes.
        out += plain ? c : '-';
    }
    // No hidden file, and nothing that reads as a folder of its own.
    while (!out.empty() && out.front() == '.') out.front() = '-';
    if (out.empty()) out = "file";
    return out;
}

std::string PageFileName(std::string_view slug) {
    return std::string(slug) + ".html";
}

// The result has one name for each attachment, in the same order, so index i here belongs to
// attachment i of the record.
std::vector<std::string> KitRemoteNames(std::string_view slug, const TPressRelease& r) {
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < r.AttachmentCount && i < kMaxAttachments; ++i) {
        const std::string base =
            std::string(slug) + "-" + RemoteFileName(AttachmentName(SlotView(r.Attachments[i], kAttachmentPathSlot)));
        std::string name = base;
        // Each numbered candidate is checked against all the names given so far, so a third equal
        // name goes on to 3.
        for (int n = 2; name == PageFileName(slug) || std::find(names.begin(), names.end(), name) != names.end(); ++n) {
            const std::size_t dot = base.rfind('.');
            // The number goes before the extension: a second photo.jpg ends in photo-2.jpg. The
            // dot must lie behind the slug to count as the file name's own; without one the number
            // goes at the end.
            name = dot != std::string::npos && dot > slug.size() ? base.substr(0, dot) + "-" + std::to_string(n) + base.substr(dot)
                                                                 : base + "-" + std::to_string(n);
        }
        names.push_back(name);
    }
    return names;
}

std::string NewsroomBase(std::string_view typed) {
    const std::string target = WebLinkTarget(typed);
    // Only an address with its scheme as typed: "https://" is never guessed here.
    if (target.empty() || target.size() != typed.size()) return {};
    // File names are appended to the base, and behind a "?" or "#" they would land in the query or
    // the fragment instead of the path.
    if (target.find_first_of("?#") != std::string::npos) return {};
    return target;
}

std::string NewsroomUrl(std::string_view base, std::string_view name) {
    std::string url(base);
    if (url.empty() || url.back() != '/') url += '/';
    return url + std::string(name);
}

std::string NewsroomSiteName(const TPressRelease& r) {
    if (r.ContactCompany[0]) return std::string(SlotView(r.ContactCompany, kTextSlot));
    return std::string(SlotView(r.ContactName, kTextSlot));
}

// Collects the words with each run of white space folded to one blank, so lines typed one by one
// join into one. Empty lines before the first word are passed over.
std::string ReleaseSummary(const TPressRelease& r) {
    const std::string_view text = SlotView(r.ReleaseText, kReleaseTextSlot);
    std::string words;
    std::size_t lineStart = 0;
    bool blank = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            // An empty line after some words ends the first paragraph.
            const std::string_view line = text.substr(lineStart, i - lineStart);
            if (line.find_first_not_of(" \t\r") == std::string_view::npos && !words.empty()) break;
            lineStart = i + 1;
        }
        if (IsWhiteSpace(c)) {
            blank = !words.empty();
            continue;
        }
        if (blank) words += ' ';
        blank = false;
        words += c;
    }
    constexpr std::size_t kMaxSummary = 300;
    if (words.size() <= kMaxSummary) return words;
    // The cut is in bytes but leaves no split UTF-8 character. The ellipsis added below takes
    // three more bytes, so the result can reach 303.
    std::string cut(Utf8Cut(words, kMaxSummary));
    // Stepping back to a blank is done only past byte 150, so that one very long word does not
    // cost most of the summary.
    if (const std::size_t space = cut.rfind(' '); space != std::string::npos && space > kMaxSummary / 2)
        cut.resize(space);
    return cut + "\xE2\x80\xA6";
}

std::string RenderPublishedPage(const TPressRelease& r, const std::vector<TKitLink>& kit, std::string_view canonicalUrl,
                                std::string_view siteName) {
    const std::string line = r.ReleaseOnDate == 0 ? std::string(Txt(txHtmlImmediateRelease))
                                                  : Fmt(Txt(txHtmlReleaseOnFormat), r.ReleaseDate);
    // Escaped with quotes too, so the text may also stand inside a double-quoted attribute.
    const std::string headline = EscapeHtml(SlotView(r.Headline, kTextSlot), true);
    const std::string url = EscapeHtml(canonicalUrl, true);
    TNewsroomLinks links;
    links.kit = kit;
    THtmlPageParts parts;
    parts.opening = Fmt(Txt(txPageOpening), headline, url, headline, EscapeHtml(ReleaseSummary(r), true), url,
                        EscapeHtml(siteName, true), EscapeHtml(line));
    // Published at the embargo time or after: the page is public, so no embargo line.
    parts.embargo = false;
    // Only the address of the local links is stored, so links must live until RenderHtmlPage
    // returns. Its pageUrl stays empty; the page's own address is passed in the opening.
    parts.links = &links;
    parts.closingExtra = Txt(txPageIndexLink);
    // The page is not bound by a message's size.
    return RenderHtmlPage(r, parts, 1 << 20);
}

// Writes one line for each entry with the fields slug, published, updated, headline and summary.
// ReadNewsroomManifest expects this order and number, so both must change together.
std::string WriteNewsroomManifest(const std::vector<TNewsroomEntry>& entries) {
    std::string out(kManifestHead);
    for (const TNewsroomEntry& e : entries)
        out += EscapeField(e.slug) + "\t" + std::to_string(e.published) + "\t" + std::to_string(e.updated) + "\t" +
               EscapeField(e.headline) + "\t" + EscapeField(e.summary) + "\n";
    return out;
}

// All or nothing: one bad line refuses the whole text. The entries are collected in a list of
// their own and moved out at the end, so a failure leaves the caller's list empty, not half
// filled. A head without any lines is a valid empty list.
bool ReadNewsroomManifest(std::string_view text, std::vector<TNewsroomEntry>* entries) {
    entries->clear();
    if (text.substr(0, kManifestHead.size()) != kManifestHead) return false;
    std::vector<TNewsroomEntry> read;
    for (std::size_t at = kManifestHead.size(); at < text.size();) {
        std::size_t end = text.find('\n', at);
        // The last line needs its line end too, so a manifest cut off in the middle of a line is
        // refused.
        if (end == std::string_view::npos) return false;
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        std::vector<std::string_view> f;
        // Splitting at raw tabs is right because EscapeField leaves none inside a field. Empty
        // fields are kept, so an entry without a summary still has five.
        for (std::size_t s = 0;;) {
            const std::size_t tab = line.find('\t', s);
            f.push_back(line.substr(s, tab == std::string_view::npos ? std::string_view::npos : tab - s));
            if (tab == std::string_view::npos) break;
            s = tab + 1;
        }
        TNewsroomEntry e;
        if (f.size() != 5 || !UnescapeField(f[0], &e.slug) || e.slug.empty() || !ParseTime(f[1], &e.published) ||
            !ParseTime(f[2], &e.updated) || !UnescapeField(f[3], &e.headline) || !UnescapeField(f[4], &e.summary))
            return false;
        // A slug is a name of ours: nothing that could reach outside the folder.
        if (RemoteFileName(e.slug) != e.slug) return false;
        read.push_back(std::move(e));
    }
    *entries = std::move(read);
    return true;
}

void UpdateNewsroomEntry(std::vector<TNewsroomEntry>* entries, const TNewsroomEntry& entry) {
    // The copy comes first because entry may refer to an element of this very list, which erase
    // and push_back would move or destroy.
    TNewsroomEntry e = entry;
    auto same = std::find_if(entries->begin(), entries->end(), [&](const TNewsroomEntry& o) { return o.slug == e.slug; });
    if (same != entries->end()) {
        // Only the first publication time is carried over; headline, summary and updated come from
        // the new entry.
        e.published = same->published;
        entries->erase(same);
    }
    entries->push_back(e);
    // Entries published in the same second are ordered by slug, descending, so the order does not
    // depend on how the list was built.
    std::stable_sort(entries->begin(), entries->end(), [](const TNewsroomEntry& a, const TNewsroomEntry& b) {
        return a.published != b.published ? a.published > b.published : a.slug > b.slug;
    });
}

// The closing Z stands for UTC, which is what Civil yields, so no offset belongs here.
std::string Rfc3339(std::int64_t at) {
    const struct tm c = Civil(at);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.tm_year + 1900, c.tm_mon + 1, c.tm_mday,
                  c.tm_hour, c.tm_min, c.tm_sec);
    return text;
}

std::string RenderNewsroomIndex(const std::vector<TNewsroomEntry>& entries, std::string_view siteName) {
    const std::string title =
        siteName.empty() ? std::string(Txt(txNewsroomUntitled)) : Fmt(Txt(txNewsroomTitle), siteName);
    std::string doc = Fmt(Txt(txIndexOpening), EscapeHtml(title), EscapeHtml(title));
    // The link is the bare page name, so the index must lie in the same folder as the pages. The
    // first 10 characters of the time are its UTC date.
    for (const TNewsroomEntry& e : entries)
        doc += Fmt(Txt(txIndexEntry), EscapeHtml(PageFileName(e.slug), true), EscapeHtml(e.headline),
                   Rfc3339(e.published).substr(0, 10), EscapeHtml(e.summary));
    if (entries.empty()) doc += Txt(txIndexEmpty);
    doc += Txt(txHtmlClosing);
    return doc;
}

std::string RenderAtomFeed(const std::vector<TNewsroomEntry>& entries, std::string_view base, std::string_view siteName) {
    const std::string title =
        siteName.empty() ? std::string(Txt(txNewsroomUntitled)) : Fmt(Txt(txNewsroomTitle), siteName);
    // Takes the largest time, since the list is sorted by published and a republished older
    // release may stand further down. An empty list gives 1970-01-01T00:00:00Z.
    std::int64_t updated = 0;
    for (const TNewsroomEntry& e : entries) updated = std::max(updated, e.updated);
    const std::string self = NewsroomUrl(base, kFeedName);
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
    xml += "  <title>" + EscapeXml(title) + "</title>\n";
    // The feed's address serves as its id, and each page's address as its entry's id. Feed readers
    // tell entries apart by id, so another base or slug makes old releases appear as new ones.
    xml += "  <id>" + EscapeXml(self) + "</id>\n";
    xml += "  <updated>" + Rfc3339(updated) + "</updated>\n";
    xml += "  <link rel=\"self\" type=\"application/atom+xml\" href=\"" + EscapeXml(self) + "\"/>\n";
    xml += "  <link rel=\"alternate\" type=\"text/html\" href=\"" + EscapeXml(NewsroomUrl(base, kIndexName)) + "\"/>\n";
    // RFC 4287 wants an author for every entry: the feed's stands for all.
    xml += "  <author><name>" + EscapeXml(siteName.empty() ? title : std::string(siteName)) + "</name></author>\n";
    for (const TNewsroomEntry& e : entries) {
        const std::string page = NewsroomUrl(base, PageFileName(e.slug));
        xml += "  <entry>\n";
        xml += "    <title>" + EscapeXml(e.headline) + "</title>\n";
        xml += "    <id>" + EscapeXml(page) + "</id>\n";
        xml += "    <link rel=\"alternate\" type=\"text/html\" href=\"" + EscapeXml(page) + "\"/>\n";
        xml += "    <published>" + Rfc3339(e.published) + "</published>\n";
        xml += "    <updated>" + Rfc3339(e.updated) + "</updated>\n";
        xml += "    <summary>" + EscapeXml(e.summary) + "</summary>\n";
        xml += "  </entry>\n";
    }
    xml += "</feed>\n";
    return xml;
}

}  // namespace zarvo
