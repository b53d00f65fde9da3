// The project file: exact bytes, round trips, damaged files and safe saving.
#include "project/ProjectFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "base/BuiltinTexts.h"
#include "media/Selection.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::NewRecord;
using zarvo::test::Record;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;
using zarvo::test::WriteFileBytes;

namespace {


// Writes size - 1 characters and the ending zero, which makes the longest text a slot can hold.
// The size is that of the whole slot.
void Fill(char* slot, std::size_t size, char c) {
    std::memset(slot, c, size - 1);
    slot[size - 1] = '\0';
}

// Every slot full, every byte distinct per field, and 6000 recipients.
Record FullRecord() {
    Record r = NewRecord();
    char c = 'a';
    // The letter goes up with each slot, 'a' to 'm' over these thirteen, so two fields swapped on
    // the way to disk or back show as a difference.
    for (char* slot : {r->ContactName, r->ContactCompany, r->ContactAddress, r->ContactCity, r->ContactState,
                       r->ContactZip, r->ContactCountry, r->ContactEmail, r->ContactPhone, r->ContactFax,
                       r->ReleaseDate, r->Subject, r->Headline})
        Fill(slot, kTextSlot, c++);
    Fill(r->ContactWeb, kWebSlot, 'W');
    Fill(r->ReleaseText, kReleaseTextSlot, 'T');
    r->ReleaseOnDate = 1;
    r->Selection.Count = kMaxSelection;
    for (int i = 0; i < kMaxSelection; ++i) {
        // Runs from -3000000 to 44506081, so negative Ids and Ids that need all four bytes are
        // both among them.
        r->Selection.Ids[i] = i * 7919 - 3000000;
        // Goes through the values 0 to 4 in turn, so a shift between Ids and states would be
        // noticed.
        r->Selection.States[i] = static_cast<std::uint8_t>(i % 5);
    }
    return r;
}

// The fields before Selection are compared as raw bytes, so what lies behind the end of a text
// counts too. Of the selection only the first Count entries are compared. Attachments and schedule
// are left to the callers. A failed assertion here leaves this helper, not the test that called
// it.
void ExpectSameRecord(const TPressRelease& a, const TPressRelease& b) {
    EXPECT_EQ(0, std::memcmp(&a, &b, offsetof(TPressRelease, Selection)));
    ASSERT_EQ(a.Selection.Count, b.Selection.Count);
    for (int i = 0; i < a.Selection.Count; ++i) {
        ASSERT_EQ(a.Selection.Ids[i], b.Selection.Ids[i]) << i;
        ASSERT_EQ(a.Selection.States[i], b.Selection.States[i]) << i;
    }
}

}  // namespace

TEST(ProjectFile, EmptyProjectIs56Bytes) {
    TempDir dir;
    Record r = NewRecord();
    // Emptied so that the file ends in a bare length of 0, whatever subject a new record starts
    // with.
    r->Subject[0] = '\0';
    ASSERT_TRUE(WriteProjectFile(dir.File("p.zpr"), r.get(), nullptr));
    // Each text is stored as a two-byte length and its characters, so an empty one takes two zero
    // bytes. The sum is 23 for the signature, then 22 + 1 + 6 + 2 + 2, which makes 56.
    std::string want = Txt(txProjectSignature);
    want += std::string(22, '\0');  // eleven empty contact texts
    want += '\0';                   // immediate release
    want += std::string(6, '\0');   // date, headline, release text
    want += std::string(2, '\0');   // no recipients
    want += std::string(2, '\0');   // empty subject
    EXPECT_EQ(ReadFileBytes(dir.File("p.zpr")), want);
    EXPECT_EQ(want.size(), 56u);
}

TEST(ProjectFile, FieldOrderOnDisk) {
    TempDir dir;
    Record r = NewRecord();
    std::strcpy(r->ContactName, "N");
    std::strcpy(r->ReleaseDate, "D");
    std::strcpy(r->Headline, "H");
    std::strcpy(r->Subject, "S");
    r->ReleaseOnDate = 1;
    r->Selection.Count = 2;
    // Four different bytes show the byte order: the file has 04 03 02 01. The -2 below shows that
    // a negative Id is stored as FE FF FF FF.
    r->Selection.Ids[0] = 0x01020304;
    r->Selection.Ids[1] = -2;
    r->Selection.States[0] = rsSent;
    r->Selection.States[1] = rsRefused;
    ASSERT_TRUE(WriteProjectFile(dir.File("p"), r.get(), nullptr));
    // The signature takes the first 23 bytes; the fields follow at once.
    std::string b = ReadFileBytes(dir.File("p")).substr(23);
    // After the name come ten empty contact texts (20 zero bytes), the release-on-date flag, date,
    // headline and an empty release text. Then the count, both Ids together, both states together,
    // and the subject last. The lengths are given because the strings contain zeros, and "D"
    // stands apart because it would otherwise be read as a digit of the \x00 before it.
    std::string want = std::string("\x01\x00N", 3) + std::string(20, '\0') + "\x01" + std::string("\x01\x00" "D", 3) +
                       std::string("\x01\x00" "H", 3) + std::string(2, '\0') + std::string("\x02\x00", 2) +
                       std::string("\x04\x03\x02\x01\xFE\xFF\xFF\xFF", 8) + "\x03\x04" + std::string("\x01\x00" "S", 3);
    EXPECT_EQ(b, want);
}

TEST(ProjectFile, FullProjectRoundTripsThroughTheBuffer) {
    TempDir dir;
    Record full = FullRecord();
    ASSERT_TRUE(WriteProjectFile(dir.File("full.zpr"), full.get(), nullptr));
    // The parts are the signature, thirteen texts of 255, the web address of 999, the release text
    // of 8095, the flag, the count, and four bytes of Id and one of state for each of 6000
    // recipients: 42465 bytes in all.
    EXPECT_EQ(ReadFileBytes(dir.File("full.zpr")).size(),
              23u + 13 * (2 + 255) + 2 + 999 + 2 + 8095 + 1 + 2 + 24000 + 6000);
    Record back = NewRecord();
    ASSERT_TRUE(ReadProjectFile(dir.File("full.zpr"), back.get(), nullptr));
    ExpectSameRecord(*full, *back);
}

TEST(ProjectFile, NotAProjectLeavesTheRecordUntouched) {
    TempDir dir;
    Record r = NewRecord();
    std::strcpy(r->ContactName, "kept");
    // An empty file, one shorter than the signature, and one long enough but with other bytes in
    // its place. Each must be refused before anything is written to the record.
    for (std::string bytes : {std::string(""), std::string("ZARVO PRESS"), std::string(200, 'q')}) {
        WriteFileBytes(dir.File("x"), bytes);
        EXPECT_FALSE(ReadProjectFile(dir.File("x"), r.get(), nullptr));
        EXPECT_STREQ(r->ContactName, "kept");
    }
    EXPECT_FALSE(ReadProjectFile(dir.File("missing"), r.get(), nullptr));
    EXPECT_FALSE(ReadProjectFile(dir.Path(), r.get(), nullptr));  // a folder in the file's place
}

TEST(ProjectFile, OutOfRangeLengthSkipsOnlyThatField) {
    TempDir dir;
    Record r = NewRecord();
    std::strcpy(r->ContactName, "name");
    std::strcpy(r->ContactCompany, "company");
    ASSERT_TRUE(WriteProjectFile(dir.File("p"), r.get(), nullptr));
    // The name is the first field, so it can be replaced by position: 23 bytes of signature stay,
    // then 2 of length and the 4 of "name" are cut out. The new length 2C 01 is 0x012C, that is
    // 300.
    std::string b = ReadFileBytes(dir.File("p"));
    // Replace the name by a 300-byte field: too long for its slot.
    std::string bad = b.substr(0, 23) + std::string("\x2C\x01", 2) + std::string(300, 'L') + b.substr(23 + 2 + 4);
    WriteFileBytes(dir.File("bad"), bad);
    Record back = NewRecord();
    ASSERT_TRUE(ReadProjectFile(dir.File("bad"), back.get(), nullptr));
    // The long text is dropped whole, not shortened. The reader still has to pass over its 300
    // bytes, or the company after it would be read from the wrong place.
    EXPECT_STREQ(back->ContactName, "");
    EXPECT_STREQ(back->ContactCompany, "company");
    EXPECT_STREQ(back->Subject, r->Subject);
}

// A count above the room of the selection (no version-1 writer stores one)
// keeps the first 6000 recipients, and the subject behind the others is read.
TEST(ProjectFile, CountAboveTheLimitKeepsWhatFits) {
    TempDir dir;
    Record r = NewRecord();
    std::strcpy(r->Subject, "Behind the recipients");
    ASSERT_TRUE(WriteProjectFile(dir.File("p"), r.get(), nullptr));
    std::string b = ReadFileBytes(dir.File("p"));
    // With no recipients the file ends in the count, the length of the subject and its text, so
    // the count is found by stepping back over the text and two bytes twice.
    const std::size_t countAt = b.size() - 2 - std::strlen(r->Subject) - 2;
    // Starts after the count and so holds the subject with its length, ready to be put behind the
    // added recipients.
    const std::string subject = b.substr(countAt + 2);
    struct Case {
        std::int32_t stored;  // the count in the file
        std::int32_t present;  // entries whose Id and state are there
        std::int32_t kept;
        bool subject;
    };
    // One count above the limit, the largest that two bytes can hold, one whose file ends inside
    // the Ids, and the limit itself. In the third case no states are there, so nothing is kept and
    // its kept value is not used.
    const Case cases[] = {{6005, 6005, 6000, true}, {65535, 65535, 6000, true}, {6001, 5999, 5999, false},
                          {6000, 6000, 6000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        std::string bad = b.substr(0, countAt);
        // The count is stored low byte first: 6005 is 0x1775 and becomes 75 17.
        bad += static_cast<char>(c.stored & 0xFF);
        bad += static_cast<char>(c.stored >> 8);
        std::string ids, states;
        for (std::int32_t i = 0; i < c.present; ++i) {
            const std::int32_t id = 7000 + i;
            for (int k = 0; k < 4; ++k) ids += static_cast<char>((id >> (8 * k)) & 0xFF);
            states += static_cast<char>(i % 2 ? rsSent : rsSelected);
        }
        // Ids and states lie in two separate blocks, so the states of the first 6000 begin only
        // after the Ids of everyone stored, also of those that do not fit. A file cut short gets
        // neither states nor subject.
        bad += ids + (c.present == c.stored ? states + subject : std::string());
        WriteFileBytes(dir.File("bad"), bad);
        Record back = NewRecord();
        TProjectReadNotes notes;
        ASSERT_TRUE(ReadProjectFile(dir.File("bad"), back.get(), nullptr, &notes));
        EXPECT_EQ(notes.storedCount, c.stored);
        // An Id without its state is not a recipient: 5999 Ids with no states give a selection of
        // 0.
        EXPECT_EQ(notes.keptCount, c.subject ? c.kept : 0);
        ASSERT_EQ(back->Selection.Count, notes.keptCount);
        for (std::int32_t i = 0; i < back->Selection.Count; ++i) {
            // The entries kept are the first ones in file order, each still with its own state.
            ASSERT_EQ(back->Selection.Ids[i], 7000 + i);
            ASSERT_EQ(back->Selection.States[i], i % 2 ? rsSent : rsSelected);
        }
        EXPECT_STREQ(back->Subject, c.subject ? "Behind the recipients" : "");
    }
}

// Every cut of a valid file, and random damage, reads without going outside a buffer.
TEST(ProjectFile, TruncatedAndDamagedFilesReadSafely) {
    TempDir dir;
    Record full = FullRecord();
    // Fewer recipients keep the file at 12665 bytes, since it is written and read again for each
    // cut and each round of damage.
    full->Selection.Count = 40;
    ASSERT_TRUE(WriteProjectFile(dir.File("p"), full.get(), nullptr));
    std::string b = ReadFileBytes(dir.File("p"));
    // Each length is tried up to 600, where the short fields lie close together, and after that
    // each 37th.
    for (std::size_t len = 0; len < b.size(); len += (len < 600 ? 1 : 37)) {
        WriteFileBytes(dir.File("cut"), b.substr(0, len));
        Record back = NewRecord();
        // Below 23 bytes the signature is incomplete and the file is no project. From there on a
        // cut file still reads as one, with whatever fields it has left.
        EXPECT_EQ(ReadProjectFile(dir.File("cut"), back.get(), nullptr), len >= 23);
        EXPECT_LT(std::strlen(back->ReleaseText), static_cast<std::size_t>(kReleaseTextSlot));
        EXPECT_GE(back->Selection.Count, 0);
        EXPECT_LE(back->Selection.Count, kMaxSelection);
    }
    // A fixed seed gives the same damage on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        std::string d = b;
        // Damage starts behind the signature, so the file stays a project and the read must
        // succeed whatever lengths and counts come out of it.
        for (int k = 0; k < 8; ++k) d[23 + rng() % (d.size() - 23)] = static_cast<char>(rng());
        WriteFileBytes(dir.File("flip"), d);
        Record back = NewRecord();
        EXPECT_TRUE(ReadProjectFile(dir.File("flip"), back.get(), nullptr));
        EXPECT_LE(back->Selection.Count, kMaxSelection);
    }
}

TEST(ProjectFile, SelectionGoesThroughTheDirectory) {
    TempDir dir;
    TMediaDirectory media;
    for (int i = 0; i < 6003; ++i) {
        auto* c = NewMediaContact();
        c->Id = 100 + i;
        // The odd places 1 to 6001 make 3001 contacts that are not unselected, one of them sent,
        // and the last contact set below makes 3002.
        c->State = i % 2 ? rsSelected : rsUnselected;
        if (i == 1) c->State = rsSent;
        media.Add(c);
    }
    media.Items(6002)->State = rsSelected;
    Record r = NewRecord();
    ASSERT_TRUE(WriteProjectFile(dir.File("p"), r.get(), &media));
    EXPECT_EQ(r->Selection.Count, 3002);
    // No contact is left in the state it was saved with, so the states checked below can only come
    // from the read.
    for (int i = 0; i < media.Count(); ++i) media.Items(i)->State = rsRefused;
    Record back = NewRecord();
    ASSERT_TRUE(ReadProjectFile(dir.File("p"), back.get(), &media));
    // A contact the project does not list is set to unselected; it does not keep the state it had
    // before the read.
    EXPECT_EQ(media.Items(0)->State, rsUnselected);
    EXPECT_EQ(media.Items(1)->State, rsSent);
    EXPECT_EQ(media.Items(3)->State, rsSelected);
    EXPECT_EQ(media.Items(6002)->State, rsSelected);

    // Only the first 6000 non-unselected contacts in directory order are saved.
    for (int i = 0; i < media.Count(); ++i) media.Items(i)->State = rsSelected;
    // All 6003 contacts are selected now, so the last three find no room. They come back
    // unselected although they were selected when the project was written.
    ASSERT_TRUE(WriteProjectFile(dir.File("p"), r.get(), &media));
    ASSERT_TRUE(ReadProjectFile(dir.File("p"), back.get(), &media));
    EXPECT_EQ(media.Items(5999)->State, rsSelected);
    EXPECT_EQ(media.Items(6000)->State, rsUnselected);
    EXPECT_EQ(media.Items(6002)->State, rsUnselected);
}

namespace {

// A record with a selection and three attachments: a plain path, a non-ASCII
// one and one that fills its slot.
Record KitRecord() {
    Record r = NewRecord();
    std::strcpy(r->Headline, "Headline");
    std::strcpy(r->Subject, "Subject");
    r->Selection.Count = 3;
    // The Ids are 100 to 102, and the state is 1 for each.
    for (int i = 0; i < 3; ++i) r->Selection.Ids[i] = 100 + i, r->Selection.States[i] = 1;
    EXPECT_TRUE(AddAttachment(r.get(), "/home/ann/kit/photo.jpg"));
    // The literals are split before the "e" because it is a hexadecimal digit and would be taken
    // into the escape in front of it.
    EXPECT_TRUE(AddAttachment(r.get(), "Pressemappe/Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 2027.pdf"));
    // A slash and kAttachmentPathSlot - 2 letters leave exactly one byte for the ending zero, the
    // longest path that fits.
    EXPECT_TRUE(AddAttachment(r.get(), "/" + std::string(kAttachmentPathSlot - 2, 'x')));
    return r;
}

}  // namespace

TEST(ProjectFileExtension, AttachmentsFollowTheDesignedFileAndReadBack) {
    TempDir dir;
    Record kit = KitRecord();
    ASSERT_TRUE(WriteProjectFile(dir.File("kit"), kit.get(), nullptr));
    Record plain = KitRecord();
    // The same record without its attachments gives the file to compare with: the two files may
    // differ only in what follows the subject.
    plain->AttachmentCount = 0;
    ASSERT_TRUE(WriteProjectFile(dir.File("plain"), plain.get(), nullptr));
    const std::string withKit = ReadFileBytes(dir.File("kit")), without = ReadFileBytes(dir.File("plain"));
    // Without attachments nothing follows the subject; with them, the version-1
    // file comes first unchanged, so a reader that stops at the subject reads it.
    EXPECT_EQ(without.substr(without.size() - 9), std::string("\x07\0Subject", 9));
    ASSERT_GT(withKit.size(), without.size());
    EXPECT_EQ(withKit.substr(0, without.size()), without);
    EXPECT_EQ(withKit.substr(without.size(), 12), Txt(txProjectExtensionSignature));

    Record back = NewRecord();
    TProjectReadNotes notes;
    ASSERT_TRUE(ReadProjectFile(dir.File("kit"), back.get(), nullptr, &notes));
    EXPECT_FALSE(notes.extensionRefused);
    ExpectSameRecord(*kit, *back);
    ASSERT_EQ(back->AttachmentCount, 3);
    for (int i = 0; i < 3; ++i) EXPECT_STREQ(back->Attachments[i], kit->Attachments[i]) << i;

    // A file from before the extension reads with none, whatever the record held.
    Record old = KitRecord();
    // The record already holds three attachments here, so a count of 0 afterwards shows that the
    // read clears them even when the file says nothing about them.
    ASSERT_TRUE(ReadProjectFile(dir.File("plain"), old.get(), nullptr, &notes));
    EXPECT_FALSE(notes.extensionRefused);
    EXPECT_EQ(old->AttachmentCount, 0);
    ExpectSameRecord(*plain, *old);
}

TEST(ProjectFileExtension, CutOrDamagedExtensionIsRefusedAndTheReleaseKept) {
    TempDir dir;
    Record kit = KitRecord();
    // Only the count is lowered. The third path stays in its slot but is not written.
    kit->AttachmentCount = 2;  // the long path would make the byte loops slow
    // The schedule is in the extension too, so the refusal can be shown to drop both kinds of
    // record and not just the one that was damaged.
    kit->ScheduledAt = 1798182000;
    std::strcpy(kit->ScheduleUnit, "zarvo-release-1798182000-0badcafe");
    ASSERT_TRUE(WriteProjectFile(dir.File("kit"), kit.get(), nullptr));
    Record plain = KitRecord();
    plain->AttachmentCount = 0;
    ASSERT_TRUE(WriteProjectFile(dir.File("plain"), plain.get(), nullptr));
    const std::string b = ReadFileBytes(dir.File("kit"));
    // The length of the file up to the end of the subject, which is where the extension begins in
    // the other file.
    const std::size_t designed = ReadFileBytes(dir.File("plain")).size();
    // The read itself succeeds: a bad extension costs the attachments and the schedule, never the
    // release. The notes are how a caller learns that something was dropped.
    auto expectRefused = [&](const std::string& bytes, const std::string& what) {
        SCOPED_TRACE(what);
        WriteFileBytes(dir.File("bad"), bytes);
        Record back = NewRecord();
        TProjectReadNotes notes;
        ASSERT_TRUE(ReadProjectFile(dir.File("bad"), back.get(), nullptr, &notes));
        EXPECT_TRUE(notes.extensionRefused);
        EXPECT_EQ(back->AttachmentCount, 0);
        EXPECT_EQ(back->ScheduledAt, 0);
        EXPECT_EQ(back->ScheduleUnit[0], '\0');
        ExpectSameRecord(*plain, *back);
    };
    // Starts one byte into the extension, since a file cut exactly at designed is a valid project
    // without one.
    for (std::size_t len = designed + 1; len < b.size(); ++len) expectRefused(b.substr(0, len), "cut at " + std::to_string(len));
    for (std::size_t at = designed; at < b.size(); ++at) {
        std::string d = b;
        // Turning one bit over always changes the byte. The loop goes through signature, length,
        // records and checksum, so a damaged signature is also reported and not taken for a file
        // without an extension.
        d[at] = static_cast<char>(d[at] ^ 0x20);
        expectRefused(d, "byte " + std::to_string(at) + " changed");
    }
}

TEST(ProjectFileExtension, AttachmentListKeepsPathsWhole) {
    Record r = NewRecord();
    EXPECT_FALSE(AddAttachment(r.get(), ""));
    // A path as long as the slot leaves no room for the ending zero. It is refused, because a
    // shortened path would name another file.
    EXPECT_FALSE(AddAttachment(r.get(), std::string(kAttachmentPathSlot, 'x')));
    for (int i = 0; i < kMaxAttachments; ++i) ASSERT_TRUE(AddAttachment(r.get(), "f" + std::to_string(i)));
    EXPECT_FALSE(AddAttachment(r.get(), "one too many"));
    // The paths behind the removed one move up by one place, so "f1" is now first and "f31" sits
    // at kMaxAttachments - 2.
    RemoveAttachment(r.get(), 0);
    RemoveAttachment(r.get(), kMaxAttachments);  // none there: nothing happens
    ASSERT_EQ(r->AttachmentCount, kMaxAttachments - 1);
    EXPECT_STREQ(r->Attachments[0], "f1");
    EXPECT_STREQ(r->Attachments[kMaxAttachments - 2], "f31");
}

namespace {

// Gives the number low byte first: Le(0x0502, 2) is 02 05. It takes 32 bits, so bytes may be at
// most 4.
std::string Le(std::uint32_t v, int bytes) {
    std::string out;
    for (int b = 0; b < bytes; ++b) out += static_cast<char>(v >> (8 * b));
    return out;
}

// A record is a two-byte tag, a two-byte length and the value. The length field sets the bound: a
// value above 65535 bytes would be framed with a wrong length.
std::string ExtensionRecord(std::uint16_t tag, const std::string& value) {
    return Le(tag, 2) + Le(static_cast<std::uint32_t>(value.size()), 2) + value;
}

// The extension as this version frames it, around the given records.
std::string Extension(const std::string& records) {
    // The 32-bit FNV-1a hash, taken over the records only, not over signature and length. It is
    // worked out here apart from the program's own code, so a change to the format on one side
    // fails these tests.
    std::uint32_t h = 2166136261u;
    // The bytes are taken as unsigned: a signed char from 0x80 up would spread its sign over the
    // upper bits and give another hash.
    for (unsigned char c : records) h = (h ^ c) * 16777619u;
    // The frame is the signature, the length of the records in four bytes, the records, and the
    // hash in four bytes.
    return std::string(Txt(txProjectExtensionSignature)) + Le(static_cast<std::uint32_t>(records.size()), 4) +
           records + Le(h, 4);
}

}  // namespace

TEST(ProjectFileExtension, ScheduleReadsBackAndStandsAlone) {
    TempDir dir;
    Record plain = KitRecord();
    plain->AttachmentCount = 0;
    ASSERT_TRUE(WriteProjectFile(dir.File("plain"), plain.get(), nullptr));
    Record timed = KitRecord();
    timed->AttachmentCount = 0;
    // The time takes eight bytes in its record. The expected bytes below are put together from the
    // low half 0x23456789 and the high half 1, as Le takes 32 bits at most.
    timed->ScheduledAt = 0x1'2345'6789;  // beyond 32 bits
    // The name follows the eight bytes of the time with neither a length of its own nor an ending
    // zero; the length of the record tells where it stops.
    std::strcpy(timed->ScheduleUnit, "zarvo-release-4886718345-00c0ffee");
    ASSERT_TRUE(WriteProjectFile(dir.File("timed"), timed.get(), nullptr));
    const std::string older = ReadFileBytes(dir.File("plain"));
    // The schedule alone: the file as before, and one record behind it.
    EXPECT_EQ(ReadFileBytes(dir.File("timed")),
              older + Extension(ExtensionRecord(0x0502, Le(0x23456789, 4) + Le(1, 4) + timed->ScheduleUnit)));

    Record back = NewRecord();
    TProjectReadNotes notes;
    ASSERT_TRUE(ReadProjectFile(dir.File("timed"), back.get(), nullptr, &notes));
    EXPECT_FALSE(notes.extensionRefused);
    ExpectSameRecord(*timed, *back);
    EXPECT_EQ(back->ScheduledAt, timed->ScheduledAt);
    EXPECT_STREQ(back->ScheduleUnit, timed->ScheduleUnit);
    EXPECT_EQ(back->AttachmentCount, 0);

    // Read into a record that held a schedule, a file without one has none.
    ASSERT_TRUE(ReadProjectFile(dir.File("plain"), back.get(), nullptr, &notes));
    EXPECT_EQ(back->ScheduledAt, 0);
    EXPECT_EQ(back->ScheduleUnit[0], '\0');
    // Written again, the record gives the file without an extension, so no part of the old
    // schedule is left and no empty extension is added.
    ASSERT_TRUE(WriteProjectFile(dir.File("again"), back.get(), nullptr));
    EXPECT_EQ(ReadFileBytes(dir.File("again")), older);
}

TEST(ProjectFileExtension, LaterVersionRecordsAreKeptAndWrittenBack) {
    TempDir dir;
    Record plain = KitRecord();
    plain->AttachmentCount = 0;
    ASSERT_TRUE(WriteProjectFile(dir.File("plain"), plain.get(), nullptr));
    const std::string older = ReadFileBytes(dir.File("plain"));
    const std::string attachment = ExtensionRecord(0x0501, "/kit/photo.jpg");
    // The tags are not in rising order and one value is empty, so sorting the records or leaving
    // out an empty one would show in the bytes written back.
    const std::string later = ExtensionRecord(0x0599, std::string("\0\x01\xFFnew", 6)) + ExtensionRecord(0x0E01, "") +
                              ExtensionRecord(0x0701, std::string(300, 'z'));
    struct Case {
        const char* what;
        std::string records;  // as a later version wrote them
        std::string ours;     // as this version writes them back: its own first, then the rest in order
    };
    // The first later record is 4 + 6 = 10 bytes long, so the cut at 10 puts the attachment
    // between two whole records.
    const Case cases[] = {
        {"later records only", later, later},
        {"ours first", attachment + later, attachment + later},
        {"ours between", later.substr(0, 10) + attachment + later.substr(10), attachment + later},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(dir.File("later"), older + Extension(c.records));
        Record back = NewRecord();
        TProjectReadNotes notes;
        ASSERT_TRUE(ReadProjectFile(dir.File("later"), back.get(), nullptr, &notes));
        EXPECT_FALSE(notes.extensionRefused);
        ExpectSameRecord(*plain, *back);
        // The attachment is read wherever it stands among the records, before later ones or
        // between them.
        EXPECT_EQ(back->AttachmentCount, c.records.find(attachment) != std::string::npos ? 1 : 0);
        ASSERT_TRUE(WriteProjectFile(dir.File("saved"), back.get(), nullptr));
        EXPECT_EQ(ReadFileBytes(dir.File("saved")), older + Extension(c.ours));
    }
    // More of them than a record keeps: refused whole, never cut.
    std::string many;
    while (many.size() <= kLaterRecordsSlot) many += ExtensionRecord(0x0700, std::string(60000, 'm'));
    // Each added record takes 60004 bytes, and they are added until their total is above
    // kLaterRecordsSlot. The frame and its checksum are valid, so only the lack of room can be the
    // cause of the refusal.
    WriteFileBytes(dir.File("many"), older + Extension(attachment + many));
    Record back = NewRecord();
    TProjectReadNotes notes;
    ASSERT_TRUE(ReadProjectFile(dir.File("many"), back.get(), nullptr, &notes));
    EXPECT_TRUE(notes.extensionRefused);
    // The attachment in front would have fitted, but it goes with the rest: a refused extension
    // leaves nothing behind.
    EXPECT_EQ(back->AttachmentCount, 0);
    EXPECT_EQ(back->LaterRecordsSize, 0u);
}

// A contact whose message may have arrived unconfirmed: the version-1 part
// calls it sent (a reader without the state never mails it twice) and the
// extension names it, so it reads back unconfirmed. A project without one
// is the version-1 file; one that a reader without the state made wait again
// keeps what that reader gave it.
TEST(ProjectFileExtension, UnconfirmedContactsAreSentToOldReadersAndReadBack) {
    TempDir dir;
    TMediaDirectory media;
    for (int i = 0; i < 4; ++i) {
        auto* c = NewMediaContact();
        c->Id = 100 + i;
        // Contact 100 is sent, 101 and 103 are unconfirmed and 102 is selected, so the four of
        // them are saved in this order.
        c->State = i == 1 || i == 3 ? rsUnconfirmed : i == 0 ? rsSent : rsSelected;
        media.Add(c);
    }
    Record r = NewRecord();
    std::strcpy(r->Subject, "Subject");
    ASSERT_TRUE(WriteProjectFile(dir.File("unconfirmed"), r.get(), &media));
    // Writing the same project with both contacts plainly sent gives the bytes an older reader
    // should see in the first file.
    media.Items(1)->State = media.Items(3)->State = rsSent;
    ASSERT_TRUE(WriteProjectFile(dir.File("sent"), r.get(), &media));
    const std::string unconfirmed = ReadFileBytes(dir.File("unconfirmed")), sent = ReadFileBytes(dir.File("sent"));
    EXPECT_EQ(sent.substr(sent.size() - 9), std::string("\x07\0Subject", 9));
    ASSERT_GT(unconfirmed.size(), sent.size());
    EXPECT_EQ(unconfirmed.substr(0, sent.size()), sent);
    EXPECT_EQ(unconfirmed.substr(sent.size(), 12), Txt(txProjectExtensionSignature));

    Record back = NewRecord();
    TProjectReadNotes notes;
    // The directory holds the two contacts as sent at this point, so their unconfirmed state can
    // only come from the extension.
    ASSERT_TRUE(ReadProjectFile(dir.File("unconfirmed"), back.get(), &media, &notes));
    EXPECT_FALSE(notes.extensionRefused);
    std::vector<std::uint8_t> states;
    for (int i = 0; i < 4; ++i) states.push_back(media.Items(i)->State);
    EXPECT_EQ(states, (std::vector<std::uint8_t>{rsSent, rsUnconfirmed, rsSelected, rsUnconfirmed}));

    // Read and written back by this version unchanged: the same bytes.
    ASSERT_TRUE(WriteProjectFile(dir.File("again"), back.get(), &media));
    EXPECT_EQ(ReadFileBytes(dir.File("again")), unconfirmed);

    // A reader without the state made contact 101 wait again and kept the
    // extension's record as it came: 101 waits, 103 stays unconfirmed.
    std::string edited = unconfirmed;
    // From the end of the plain file, 9 bytes of subject and 4 states lead back to the state of
    // contact 100; one more is that of 101.
    const std::size_t at = sent.size() - 9 - 4 + 1;  // the second saved state, before the subject
    // Guards the position worked out above: on another byte the edit would damage some other
    // field.
    ASSERT_EQ(edited[at], char(rsSent));
    // The checksum covers the records of the extension only, so a change in the version-1 part
    // does not get it refused.
    edited[at] = char(rsSelected);
    WriteFileBytes(dir.File("edited"), edited);
    ASSERT_TRUE(ReadProjectFile(dir.File("edited"), back.get(), &media));
    states.clear();
    for (int i = 0; i < 4; ++i) states.push_back(media.Items(i)->State);
    // The extension turns a contact into unconfirmed only where the version-1 part still says
    // sent. For 101 it says selected, and that stands, although the record names the contact.
    EXPECT_EQ(states, (std::vector<std::uint8_t>{rsSent, rsSelected, rsSelected, rsUnconfirmed}));
}
