// The newsroom's pieces without a server: the names of a release's files,
// the targets the settings may name, the list the index and feed are made
// from, the embargo as the texts state it, the feed with hostile text read by
// Python's XML parser, and the project and settings files with and without
// the newsroom's records.
#include "render/Newsroom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/CommandLine.h"
#include "mailing/Publish.h"
#include "project/ProjectFile.h"
#include "render/Html.h"
#include "render/PlainText.h"
#include "settings/SettingKeys.h"
#include "settings/Settings.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::NewRecord;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;

namespace {

constexpr std::int64_t kJan14 = 1799917200;  // 2027-01-14 09:00 UTC

// Writes the low bytes of v, lowest first, and drops the rest: Le(900, 4) is 84 03 00 00. The
// expected files are built byte by byte this way, so they do not depend on the machine's byte
// order or on the code under test.
std::string Le(std::uint64_t v, int bytes) {
    std::string out;
    for (int b = 0; b < bytes; ++b) out += static_cast<char>(v >> (8 * b));
    return out;
}

// A record is a two-byte tag, a two-byte length and the value, so Record(0x0A07, "\x01") is 07 0A
// 01 00 01. The length field limits a value to 65535 bytes.
std::string Record(std::uint16_t tag, const std::string& value) {
    return Le(tag, 2) + Le(value.size(), 2) + value;
}

// The records follow a signature and their four-byte total length, and are closed by their 32-bit
// FNV-1a hash. The hash covers the records alone, not the signature or the length. Damaged records
// in the tests below are wrapped here too, so their length and hash are right and a refusal can
// only come from what the record itself says.
std::string Extension(const std::string& records) {
    std::uint32_t h = 2166136261u;
    // Reading the bytes as unsigned char matters: a signed char of 0x80 or more would be
    // sign-extended and change the upper bits of the hash.
    for (unsigned char c : records) h = (h ^ c) * 16777619u;
    return std::string(Txt(txProjectExtensionSignature)) + Le(records.size(), 4) + records + Le(h, 4);
}

// The offset is in minutes east of UTC, so EST is -300. EmbargoZoneId is left as it was, and a
// test that needs it sets it itself. The zone must fit its field, since strcpy does not check.
void Embargo(TPressRelease* r, std::int64_t at, std::int16_t offset, const char* zone) {
    r->EmbargoAt = at;
    r->EmbargoOffsetMinutes = offset;
    std::strcpy(r->EmbargoZone, zone);
}

}  // namespace

TEST(Newsroom, SlugsFromHeadlineAndDay) {
    const struct {
        const char* headline;
        std::int64_t at;
        int offset;
        std::string slug;
    } cases[] = {
        {"Spring Results", kJan14, 0, "2027-01-14-spring-results"},
        {"  Caf\xC3\xA9s & Stra\xC3\x9F" "en: 100% \xC3\x86gir!  ", kJan14, 0, "2027-01-14-cafes-strassen-100-aegir"},
        {"The year's \xE2\x80\x9C" "best\xE2\x80\x9D", kJan14, 0, "2027-01-14-the-years-best"},
        {"\xE6\x97\xA5\xE6\x9C\xAC \xFF\xFE", kJan14, 0, "2027-01-14-release"},  // nothing ASCII can say
        {"", kJan14, 0, "2027-01-14-release"},
        {"Late news", kJan14 + 15 * 3600, 60, "2027-01-15-late-news"},  // 00:00 the next day in the zone
        {"../../etc/passwd", kJan14, 0, "2027-01-14-etc-passwd"},
        {"word word word word word word word word word word word word word word word", kJan14, 0,
         "2027-01-14-word-word-word-word-word-word-word-word-word-word-word-word-word-word"},
        {"word word word word word word word word word word word word word word words", kJan14, 0,
         "2027-01-14-word-word-word-word-word-word-word-word-word-word-word-word-word-word"},
        {"word word word word word word word word word word word word word word wordy", kJan14, 0,
         "2027-01-14-word-word-word-word-word-word-word-word-word-word-word-word-word-word"},
    };
    for (const auto& c : cases) {
        const std::string slug = ReleaseSlug(c.headline, c.at, c.offset);
        EXPECT_EQ(slug, c.slug) << c.headline;
        EXPECT_LE(slug.size(), 80u);
        // A slug must already be a valid remote name. If RemoteFileName changed it, the file put
        // up and the address linked could differ.
        EXPECT_EQ(RemoteFileName(slug), slug);
    }
    // Kit files beside the page, never clashing with it or each other.
    auto r = NewRecord();
    // None of these files exists; only their names matter here. The two photos come from different
    // folders and would clash once the folder is gone, so the second gets "-2" before its
    // extension.
    for (const char* path : {"/a/photo.jpg", "/b/photo.jpg", "/c/.hidden", "/d/Fact Sheet (final).pdf", "/e/x.html"})
        ASSERT_TRUE(AddAttachment(r.get(), path));
    // Each name starts with the page's slug and a hyphen, so even x.html becomes s-x.html and
    // cannot meet the page s.html. A leading dot, a space and each bracket turn into one hyphen
    // apiece, which is where the double hyphens come from.
    EXPECT_EQ(KitRemoteNames("s", *r), (std::vector<std::string>{"s-photo.jpg", "s-photo-2.jpg", "s--hidden",
                                                                  "s-Fact-Sheet--final-.pdf", "s-x.html"}));
    EXPECT_EQ(RemoteFileName(".."), "-.");
    EXPECT_EQ(RemoteFileName("a/b\\c"), "a-b-c");
    EXPECT_EQ(RemoteFileName(""), "file");
}

TEST(Newsroom, ARecordedNameIsKeptOnlyWhenItIsOneOfOurs) {
    auto r = NewRecord();
    std::strcpy(r->Headline, "Spring");
    EXPECT_EQ(PublicationSlug(*r, kJan14), "2027-01-14-spring");
    // The recorded name wins although neither its day nor its words match the release any more, so
    // publishing again keeps the address already given out.
    std::strcpy(r->PublishedSlug, "2026-12-01-old-name");
    EXPECT_EQ(PublicationSlug(*r, kJan14), "2026-12-01-old-name");
    // The recorded name is read from a project file, so it may hold anything. Names with a slash,
    // a space, or a dot or hyphen in front are ignored and the name is worked out afresh.
    for (const char* crafted : {"../../etc/cron.d/x", "a/b", "-rf", ".hidden", "a b"}) {
        std::strcpy(r->PublishedSlug, crafted);
        EXPECT_EQ(PublicationSlug(*r, kJan14), "2027-01-14-spring") << crafted;
    }
    // An embargoed release is named by its embargo's day, in its zone.
    r->PublishedSlug[0] = '\0';
    // The time passed in is still the 14th, so the 15 in the expected name can only come from the
    // embargo.
    Embargo(r.get(), kJan14 + 15 * 3600, 60, "CET");
    EXPECT_EQ(PublicationSlug(*r, kJan14), "2027-01-15-spring");
}

TEST(Newsroom, TargetsAndAddresses) {
    // In the accepted rows a port of 0 means none was given, a missing folder becomes "/", doubled
    // and trailing slashes go, and the brackets around an IPv6 address are removed. The refused
    // rows hold relative paths, "." and ".." steps, ports that are empty or outside 1 to 65535, an
    // empty user, a space, a line break and an unsupported scheme.
    const struct {
        const char* text;
        bool ok;
        TNewsroomKind kind;
        const char *user, *host;
        int port;
        const char* folder;
    } cases[] = {
        {"", true, TNewsroomKind::kNone, "", "", 0, ""},
        {"sftp://ann@web.example:2222/var/www/news/", true, TNewsroomKind::kSftp, "ann", "web.example", 2222, "/var/www/news"},
        {"sftp://web.example", true, TNewsroomKind::kSftp, "", "web.example", 0, "/"},
        {"ftps://ann@[::1]:990/htdocs", true, TNewsroomKind::kFtps, "ann", "::1", 990, "/htdocs"},
        {"/srv/site//press", true, TNewsroomKind::kFolder, "", "", 0, "/srv/site/press"},
        {"relative/folder", false},
        {"sftp://ann@host:0/x", false},
        {"sftp://ann@host:70000/x", false},
        {"sftp://ann@host:/x", false},
        {"sftp://@host/x", false},
        {"sftp://ann@host/x/../../etc", false},
        {"/srv/./site", false},
        {"sftp://an n@host/x", false},
        {"/srv/site\npress", false},
        {"ftp://host/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TNewsroomTarget t;
        ASSERT_EQ(ParseNewsroomTarget(c.text, &t), c.ok);
        // The refused rows leave the later members out, so their text pointers are null and must
        // not be compared with strings.
        if (!c.ok) continue;
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_EQ(t.user, c.user);
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.folder, c.folder);
    }
    EXPECT_EQ(NewsroomBase("https://news.example/press"), "https://news.example/press");
    // An address is refused by returning an empty string. A query cannot be part of the base,
    // because file names are appended to it.
    for (const char* bad : {"news.example/press", "javascript:alert(1)", "https://a b/", "https://x/?q=1", ""})
        EXPECT_EQ(NewsroomBase(bad), "") << bad;
    // With or without a slash at the end of the base, exactly one stands before the file name.
    EXPECT_EQ(NewsroomUrl("https://n.example/p", "a.html"), "https://n.example/p/a.html");
    EXPECT_EQ(NewsroomUrl("https://n.example/p/", "a.html"), "https://n.example/p/a.html");
}

TEST(Newsroom, TheListKeepsAnyTextAndTheFirstPublication) {
    std::vector<TNewsroomEntry> entries;
    // The members are slug, headline, summary, first publication and last update. The slug is what
    // identifies an entry: the third call finds the first one again by it.
    UpdateNewsroomEntry(&entries, {"2027-01-14-a", "Tab\there\nand \\ back", "Sum\r\nmary", kJan14, kJan14});
    UpdateNewsroomEntry(&entries, {"2027-02-01-b", "B", "", kJan14 + 100, kJan14 + 100});
    // Again: keeps when it first went up, and its place.
    UpdateNewsroomEntry(&entries, {"2027-01-14-a", "A again", "new", kJan14 + 500, kJan14 + 500});
    ASSERT_EQ(entries.size(), 2u);
    // The later publication comes first. The other entry was updated at +500, after this one went
    // up at +100, yet stays second, so an update does not move it.
    EXPECT_EQ(entries[0].slug, "2027-02-01-b");
    EXPECT_EQ(entries[1].headline, "A again");
    EXPECT_EQ(entries[1].published, kJan14);
    EXPECT_EQ(entries[1].updated, kJan14 + 500);

    // The headline now holds a real tab and also a typed backslash followed by t. Reading must
    // tell the two apart, so the backslash itself has to be escaped when written.
    entries[1].headline = "Tab\there\nand \\ back \\t";
    std::vector<TNewsroomEntry> back;
    ASSERT_TRUE(ReadNewsroomManifest(WriteNewsroomManifest(entries), &back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].headline, entries[1].headline);
    EXPECT_EQ(back[1].summary, "new");

    // Each bad text breaks one rule: the heading line, the number of cells, a slug that climbs out
    // of the folder, a time that is no number, an unknown escape, and a last line without its
    // newline.
    const std::string head = "zarvo-newsroom 1\n";
    for (const std::string bad : {std::string("not a list\n"), head + "a\t1\t2\tx\n",
                                  head + "../up\t1\t2\tx\ty\n", head + "a\tone\t2\tx\ty\n",
                                  head + "a\t1\t2\tx\\q\ty\n", head + "a\t1\t2\tx\ty"}) {
        EXPECT_FALSE(ReadNewsroomManifest(bad, &back)) << bad;
        // back still held two entries from the good read before the loop, so a refused list must
        // also clear what was there.
        EXPECT_TRUE(back.empty());
    }
}

TEST(Newsroom, TheFeedReadsBackWhateverTheHeadlineHolds) {
    TempDir tmp;
    // Besides markup, the headline holds what XML 1.0 cannot carry even escaped: two control
    // characters, two bytes that are not valid UTF-8, and U+FFFF. The summary tries to close a
    // CDATA section and open a comment.
    const std::vector<TNewsroomEntry> entries = {
        {"2027-01-14-x", "<b>&amp;</b> \"q\" 'a' \x01\x1F \xFF\xC3 \xEF\xBF\xBF end", "]]> <!-- -->", kJan14, kJan14},
    };
    zarvo::test::WriteFileBytes(tmp.File("feed.atom"), RenderAtomFeed(entries, "https://n.example/p", "A & B"));
    const zarvo::test::ProgramRun run = zarvo::test::RunProgram(
        tmp, {"/usr/bin/python3", std::string(ZARVO_SOURCE_DIR) + "/tests/interop/newsroom_read.py", "feed",
              tmp.File("feed.atom")});
    // A non-zero status here would mean that the parser did not accept the feed.
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string u = "\xEF\xBF\xBD";  // U+FFFD
    // Five replacement characters are expected: one for each control character, one for each bad
    // byte, and a single one for the three bytes of U+FFFF. The rest of the line is the page's
    // address twice, the two times and the summary.
    EXPECT_NE(run.out.find("entry\t<b>&amp;</b> \"q\" 'a' " + u + u + " " + u + u + " " + u +
                           " end|https://n.example/p/2027-01-14-x.html|https://n.example/p/2027-01-14-x.html|"
                           "2027-01-14T09:00:00Z|2027-01-14T09:00:00Z|]]> <!-- -->\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("title\tA & B newsroom\n"), std::string::npos) << run.out;
}

TEST(Newsroom, TheEmbargoInTheTimeOfItsZone) {
    // The offset alone moves the clock; the zone's name is only printed. In the third row 09:00
    // and 14 and a half hours give 23:30 UTC, and 60 minutes more give 00:30 on the 15th. Without
    // a name the offset is written out, so -330 shows as UTC-05:30.
    const struct {
        std::int64_t at;
        std::int16_t offset;
        const char* zone;
        std::string text;
    } cases[] = {
        {kJan14, 60, "CET", "10:00 CET, 14 January 2027"},
        {kJan14, -300, "EST", "04:00 EST, 14 January 2027"},
        {kJan14 + 14 * 3600 + 1800, 60, "CET", "00:30 CET, 15 January 2027"},
        {kJan14, -330, "", "03:30 UTC-05:30, 14 January 2027"},
        {kJan14, 0, "", "09:00 UTC+00:00, 14 January 2027"},
    };
    for (const auto& c : cases) {
        auto r = NewRecord();
        Embargo(r.get(), c.at, c.offset, c.zone);
        EXPECT_EQ(EmbargoTimeText(*r), c.text);
        EXPECT_EQ(EmbargoSubject(*r, "Our news"), "EMBARGOED UNTIL " + c.text + ": Our news");
        // The embargo holds up to the second before its time and is over at the time itself.
        EXPECT_TRUE(EmbargoPending(*r, c.at - 1));
        EXPECT_FALSE(EmbargoPending(*r, c.at));
    }
    // Send At proposes a day ahead, or soon when the day ahead has passed.
    {
        auto e = NewRecord();
        EXPECT_EQ(EmbargoSendProposal(*e, kJan14), 0);
        Embargo(e.get(), kJan14, 60, "CET");
        EXPECT_EQ(EmbargoSendProposal(*e, kJan14 - 3 * 86400), kJan14 - 86400);
        // An hour before, the day ahead is gone, so the proposal is five minutes from now. One
        // minute before, those five minutes would overshoot and the embargo itself is proposed.
        // Zero means that there is nothing to propose.
        EXPECT_EQ(EmbargoSendProposal(*e, kJan14 - 3600), kJan14 - 3600 + 300);
        EXPECT_EQ(EmbargoSendProposal(*e, kJan14 - 60), kJan14);
        EXPECT_EQ(EmbargoSendProposal(*e, kJan14), 0);
    }
    // The preview (plain and exported page) says it first; without an
    // embargo the texts are as they were.
    auto r = NewRecord();
    std::strcpy(r->Headline, "News");
    // Both texts are rendered before the embargo is set, to have something to compare with.
    const std::string plain = RenderPlainText(*r), html = RenderHtml(*r, kHtmlExportCapacity);
    EXPECT_EQ(EmbargoSubject(*r, "Our news"), "Our news");
    EXPECT_FALSE(EmbargoPending(*r, 0));
    Embargo(r.get(), kJan14, 60, "CET");
    EXPECT_EQ(RenderPlainText(*r), "EMBARGOED UNTIL 10:00 CET, 14 January 2027\nNot for publication before this time.\n\n" + plain);
    const std::string embargoed = RenderHtml(*r, kHtmlExportCapacity);
    const std::size_t label = embargoed.find("EMBARGOED UNTIL 10:00 CET, 14 January 2027");
    // This must be asserted: a label that was not found would be npos, the largest value, and
    // would pass the check against <body> below.
    ASSERT_NE(label, std::string::npos);
    EXPECT_LT(label, embargoed.find("FOR IMMEDIATE RELEASE"));
    EXPECT_GT(label, embargoed.find("<body>"));
    // The page as published is public: no embargo there.
    EXPECT_EQ(RenderPublishedPage(*r, {}, "https://n.example/p/x.html", "Z").find("EMBARGOED"), std::string::npos);
}

TEST(Newsroom, ProjectRecordsReadBackAndAFileWithoutThemIsTheDesignedOne) {
    TempDir dir;
    auto plain = NewRecord();
    std::strcpy(plain->Headline, "News");
    ASSERT_TRUE(WriteProjectFile(dir.File("plain"), plain.get(), nullptr));
    // The bytes of a project with none of the newsroom's records are the base that the expected
    // files below are built on.
    const std::string designed = ReadFileBytes(dir.File("plain"));

    auto r = NewRecord();
    std::strcpy(r->Headline, "News");
    Embargo(r.get(), kJan14, -300, "EST");
    std::strcpy(r->EmbargoZoneId, "America/New_York");
    ASSERT_TRUE(WriteProjectFile(dir.File("embargo"), r.get(), nullptr));
    // The embargo alone: the designed file, then one record.
    EXPECT_EQ(ReadFileBytes(dir.File("embargo")),
              designed + Extension(Record(0x0A01, Le(kJan14, 8) + Le(static_cast<std::uint16_t>(-300), 2) + "\x03" +
                                                      "EST" + "America/New_York")));

    std::strcpy(r->PublishedSlug, "2027-01-14-news");
    std::strcpy(r->PublishedUrl, "https://n.example/p/2027-01-14-news.html");
    r->PublishedAt = kJan14 + 7;
    r->PublishedFileCount = 2;
    // The size is too large for 32 bits, so a field cut short on the way would show. The second
    // file covers size 0.
    r->PublishedFiles[0] = {123456789012ull, "2027-01-14-news-photo.jpg"};
    r->PublishedFiles[1] = {0, "2027-01-14-news-empty.txt"};
    r->PublishScheduledAt = kJan14;
    std::strcpy(r->PublishUnit, "zarvo-release-1799917200-0000abcd");
    ASSERT_TRUE(WriteProjectFile(dir.File("all"), r.get(), nullptr));
    auto back = NewRecord();
    TProjectReadNotes notes;
    ASSERT_TRUE(ReadProjectFile(dir.File("all"), back.get(), nullptr, &notes));
    // ReadProjectFile returns true even when it refuses the extension, so the note has to be
    // checked separately.
    EXPECT_FALSE(notes.extensionRefused);
    EXPECT_EQ(back->EmbargoAt, kJan14);
    EXPECT_EQ(back->EmbargoOffsetMinutes, -300);
    EXPECT_STREQ(back->EmbargoZone, "EST");
    EXPECT_STREQ(back->EmbargoZoneId, "America/New_York");
    EXPECT_STREQ(back->PublishedSlug, r->PublishedSlug);
    EXPECT_STREQ(back->PublishedUrl, r->PublishedUrl);
    EXPECT_EQ(back->PublishedAt, kJan14 + 7);
    ASSERT_EQ(back->PublishedFileCount, 2);
    EXPECT_EQ(back->PublishedFiles[0].size, 123456789012ull);
    EXPECT_STREQ(back->PublishedFiles[1].name, "2027-01-14-news-empty.txt");
    EXPECT_EQ(back->PublishScheduledAt, kJan14);
    EXPECT_STREQ(back->PublishUnit, r->PublishUnit);
    ASSERT_TRUE(WriteProjectFile(dir.File("again"), back.get(), nullptr));
    // Writing what was read must give the same bytes, which also covers the values not compared
    // one by one above.
    EXPECT_EQ(ReadFileBytes(dir.File("again")), ReadFileBytes(dir.File("all")));

    // A publication the window makes itself has a time and no timer.
    back->PublishUnit[0] = '\0';
    ASSERT_TRUE(WriteProjectFile(dir.File("window"), back.get(), nullptr));
    auto window = NewRecord();
    ASSERT_TRUE(ReadProjectFile(dir.File("window"), window.get(), nullptr, &notes));
    EXPECT_FALSE(notes.extensionRefused);
    EXPECT_EQ(window->PublishScheduledAt, kJan14);
    EXPECT_EQ(window->PublishUnit[0], '\0');

    // Read over a record that held them, a file without them has none, and
    // is written back as the designed file.
    ASSERT_TRUE(ReadProjectFile(dir.File("plain"), back.get(), nullptr));
    EXPECT_EQ(back->EmbargoAt, 0);
    EXPECT_EQ(back->PublishedSlug[0], '\0');
    ASSERT_TRUE(WriteProjectFile(dir.File("plain2"), back.get(), nullptr));
    EXPECT_EQ(ReadFileBytes(dir.File("plain2")), designed);

    // A record that cannot be what it says is damage: the extension is refused whole.
    for (const std::string bad : {Record(0x0A01, Le(kJan14, 8) + Le(24 * 60, 2) + "\x00"),  // a day off UTC
                                  Record(0x0A01, Le(kJan14, 8) + Le(0, 2) + "\x09" + "CET"),    // zone cut short
                                  Record(0x0A04, Le(kJan14, 4)),
                                  Record(0x0A02, "") }) {
        zarvo::test::WriteFileBytes(dir.File("bad"), designed + Extension(bad));
        auto read = NewRecord();
        // The read still succeeds and the headline survives: only the extension is given up, and
        // with it the embargo.
        ASSERT_TRUE(ReadProjectFile(dir.File("bad"), read.get(), nullptr, &notes));
        EXPECT_TRUE(notes.extensionRefused);
        EXPECT_EQ(read->EmbargoAt, 0);
        EXPECT_STREQ(read->Headline, "News");
    }
}

// The note's records: the wish for it and whom it reached, read back and
// written again as they were; a file without them is the one written before.
TEST(Newsroom, TheNoteRecordsReadBackAndAFileWithoutThemIsAsBefore) {
    TempDir dir;
    auto r = NewRecord();
    std::strcpy(r->Headline, "News");
    Embargo(r.get(), kJan14, 60, "CET");
    ASSERT_TRUE(WriteProjectFile(dir.File("embargo"), r.get(), nullptr));
    const std::string before = ReadFileBytes(dir.File("embargo"));
    const std::string embargo = Record(0x0A01, Le(kJan14, 8) + Le(60, 2) + "\x03" + "CET");
    // The file ends with the records and the four-byte hash, so the embargo's record is found by
    // counting back from the end. Taking off the whole extension then leaves the designed part.
    ASSERT_EQ(before.substr(before.size() - embargo.size() - 4, embargo.size()), embargo);
    const std::string designed = before.substr(0, before.size() - Extension(embargo).size());

    r->TellOnLift = 1;
    ASSERT_TRUE(WriteProjectFile(dir.File("wish"), r.get(), nullptr));
    // The wish adds its record only when set; the file written before it has none. Records follow
    // in the order of their tags, and length and hash cover both.
    EXPECT_EQ(ReadFileBytes(dir.File("wish")), designed + Extension(embargo + Record(0x0A07, "\x01")));
    r->PublicNoteCount = 3;
    // The ids are signed and take four bytes each, so -2 is stored as FE FF FF FF. No count is
    // stored: twelve bytes of value make three ids.
    r->PublicNoteIds[0] = 900;
    r->PublicNoteIds[1] = -2;
    r->PublicNoteIds[2] = 0x7FFFFFFF;
    ASSERT_TRUE(WriteProjectFile(dir.File("told"), r.get(), nullptr));
    EXPECT_EQ(ReadFileBytes(dir.File("told")),
              designed + Extension(embargo + Record(0x0A07, "\x01") +
                                   Record(0x0A08, Le(900, 4) + Le(0xFFFFFFFEu, 4) + Le(0x7FFFFFFF, 4))));
    auto back = NewRecord();
    TProjectReadNotes notes;
    ASSERT_TRUE(ReadProjectFile(dir.File("told"), back.get(), nullptr, &notes));
    EXPECT_FALSE(notes.extensionRefused);
    EXPECT_EQ(back->TellOnLift, 1);
    EXPECT_EQ(std::vector<std::int32_t>(back->PublicNoteIds, back->PublicNoteIds + back->PublicNoteCount),
              (std::vector<std::int32_t>{900, -2, 0x7FFFFFFF}));
    ASSERT_TRUE(WriteProjectFile(dir.File("again"), back.get(), nullptr));
    EXPECT_EQ(ReadFileBytes(dir.File("again")), ReadFileBytes(dir.File("told")));

    // Read over a record that held them, a file without them has none and is
    // written back byte for byte as before.
    ASSERT_TRUE(ReadProjectFile(dir.File("embargo"), back.get(), nullptr));
    EXPECT_EQ(back->TellOnLift, 0);
    EXPECT_EQ(back->PublicNoteCount, 0);
    ASSERT_TRUE(WriteProjectFile(dir.File("embargo2"), back.get(), nullptr));
    EXPECT_EQ(ReadFileBytes(dir.File("embargo2")), before);

    // Records that cannot be what they say are damage: the extension is refused whole.
    for (const std::string bad : {Record(0x0A07, "\x02"), Record(0x0A07, ""), Record(0x0A07, "\x01\x01"),
                                  Record(0x0A07, "\x01") + Record(0x0A07, "\x01"), Record(0x0A08, ""),
                                  Record(0x0A08, Le(900, 4) + "\x01")}) {
        zarvo::test::WriteFileBytes(dir.File("bad"), designed + Extension(embargo + bad));
        auto read = NewRecord();
        ASSERT_TRUE(ReadProjectFile(dir.File("bad"), read.get(), nullptr, &notes));
        EXPECT_TRUE(notes.extensionRefused);
        // The embargo's record in front was sound, yet it is dropped with the bad one: the
        // extension counts as a whole or not at all.
        EXPECT_EQ(read->EmbargoAt, 0);
        EXPECT_EQ(read->TellOnLift, 0);
    }
}

TEST(Newsroom, SettingsRecordsOnlyWhenSet) {
    TempDir dir;
    TSettings s;
    SetDefaultSettings(&s);
    ASSERT_TRUE(SaveSettings(&s, dir.File("plain")));
    std::strcpy(s.NewsroomTarget, "sftp://ann@web.example:2222/var/www/news");
    std::strcpy(s.NewsroomUrl, "https://news.example/");
    s.NewsroomLinks = 1;
    std::strcpy(s.NewsroomKey, "/home/ann/.ssh/id_ed25519");
    std::strcpy(s.NewsroomKnownHosts, "/home/ann/.ssh/known_hosts");
    ASSERT_TRUE(SaveSettings(&s, dir.File("newsroom")));
    TSettings back;
    // The defaults go in first, so the values found afterwards must have come from the file.
    SetDefaultSettings(&back);
    ASSERT_TRUE(LoadSettings(&back, dir.File("newsroom")));
    EXPECT_STREQ(back.NewsroomTarget, s.NewsroomTarget);
    EXPECT_STREQ(back.NewsroomUrl, s.NewsroomUrl);
    EXPECT_EQ(back.NewsroomLinks, 1);
    EXPECT_STREQ(back.NewsroomKey, s.NewsroomKey);
    EXPECT_STREQ(back.NewsroomKnownHosts, s.NewsroomKnownHosts);
    EXPECT_TRUE(NewsroomConfigured(back));
    // Back to the defaults, the file is the one without a newsroom.
    SetDefaultSettings(&back);
    ASSERT_TRUE(SaveSettings(&back, dir.File("again")));
    // Settings at their defaults write no record, so the file is the same to the byte as one saved
    // before a newsroom was ever set.
    EXPECT_EQ(ReadFileBytes(dir.File("again")), ReadFileBytes(dir.File("plain")));
    EXPECT_FALSE(NewsroomConfigured(back));
}

TEST(Newsroom, PublishOnTheCommandLine) {
    TSendOptions o;
    std::string error;
    ASSERT_TRUE(ParseSendOptions({"--publish", "/p/spring.zpr", "--settings", "/p/ZVR.CFG"}, &o, &error)) << error;
    EXPECT_EQ(o.publish, "/p/spring.zpr");
    EXPECT_EQ(o.project, "");
    // The pairs cover each combination of --publish, --send and --check-returns, and --dry-run
    // does not excuse one. The first list spells out its type because the bare ones beside it take
    // theirs from it.
    for (const std::vector<std::string>& two :
         {std::vector<std::string>{"--publish", "/p/a.zpr", "--send", "/p/a.zpr"},
          {"--check-returns", "/p/a.zpr", "--send", "/p/a.zpr", "--dry-run"},
          {"--publish", "/p/a.zpr", "--check-returns", "/p/a.zpr"}}) {
        EXPECT_FALSE(ParseSendOptions(two, &o, &error)) << two[0] << " " << two[2];
        EXPECT_EQ(error, Txt(txCliSeparateRuns));
    }
    // An option that needs a project is refused when the arguments end right after it.
    EXPECT_FALSE(ParseSendOptions({"--publish"}, &o, &error));
    EXPECT_NE(SendUsage().find("--publish PROJECT"), std::string::npos);
}

TEST(Newsroom, SettingsByName) {
    TSettings s;
    SetDefaultSettings(&s);
    std::string error;
    // The rows run in order on the same settings, so a refused value must leave the last accepted
    // one in place. An empty target is accepted.
    const struct {
        const char *key, *value;
        bool ok;
    } cases[] = {
        {"newsroom.target", "sftp://ann@web.example:2222/var/www/news", true},
        {"newsroom.target", "/srv/www/press", true},
        {"newsroom.target", "", true},
        {"newsroom.target", "press/relative", false},
        {"newsroom.target", "sftp://ann@web.example/a/../b", false},
        {"newsroom.url", "https://news.example/press/", true},
        {"newsroom.url", "news.example/press", false},
        {"newsroom.url", "javascript:alert(1)", false},
        {"newsroom.links-instead-of-attachments", "yes", true},
        {"newsroom.links-instead-of-attachments", "maybe", false},
        {"newsroom.key", "/home/ann/.ssh/id_ed25519", true},
        {"newsroom.known-hosts", "/home/ann/.ssh/known_hosts", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        EXPECT_EQ(SetSettingKey(&s, c.key, c.value, &error), c.ok) << error;
    }
    // The target is empty because that was its last accepted value; the two refused ones after it
    // changed nothing. In the same way "maybe" did not undo "yes".
    EXPECT_STREQ(s.NewsroomTarget, "");
    EXPECT_STREQ(s.NewsroomUrl, "https://news.example/press/");
    EXPECT_EQ(s.NewsroomLinks, 1);
    EXPECT_STREQ(s.NewsroomKey, "/home/ann/.ssh/id_ed25519");
    EXPECT_FALSE(SetSettingKey(&s, "newsroom.target", "relative", &error));
    EXPECT_EQ(error, Fmt(Txt(txNewsroomBadTarget), "relative"));
    EXPECT_NE(SettingKeysHelp().find("newsroom.links-instead-of-attachments"), std::string::npos);
}
