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

namespace {


void Fill(char* slot, std::size_t size, char c) {
    std::memset(slot, c, size - 1);
    slot[size - 1] = '\0';
}

// Every slot full, every byte distinct per field, and 6000 recipients.
Record FullRecord() {
    Record r = NewRecord();
    char c = 'a';
    for (char* slot : {r->ContactName, r->ContactCompany, r->ContactAddress, r->ContactCity, r->ContactState,
                       r->ContactZip, r->ContactCountry, r->ContactEmail, r->ContactPhone, r->ContactFax,
                       r->ReleaseDate, r->Subject, r->Headline})
        Fill(slot, kTextSlot, c++);
    Fill(r->ContactWeb, kWebSlot, 'W');
    Fill(r->ReleaseText, kReleaseTextSlot, 'T');
    r->ReleaseOnDate = 1;
    r->Selection.Count = kMaxSelection;
    for (int i = 0; i < kMaxSelection; ++i) {
        r->Selection.Ids[i] = i * 7919 - 3000000;
        r->Selection.States[i] = static_cast<std::uint8_t>(i % 5);
    }
    return r;
}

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
    r->Subject[0] = '\0';
    ASSERT_TRUE(WriteProjectFile(dir.File("p.zpr"), r.get(), nullptr));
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
    r->Selection.Ids[0] = 0x01020304;
    r->Selection.Ids[1] = -2;
    r->Selection.States[0] = rsSent;
    r->Selection.States[1] = rsRefused;
    ASSERT_TRUE(WriteProjectFile(dir.File("p"), r.get(), nullptr));
    std::string b = ReadFileBytes(dir.File("p")).substr(23);
    std::string want = std::string("\x01\x00N", 3) + std::string(20, '\0') + "\x01" + std::string("\x01\x00" "D", 3) +
                       std::string("\x01\x00" "H", 3) + std::string(2, '\0') + std::string("\x02\x00", 2) +
                       std::string("\x04\x03\x02\x01\xFE\xFF\xFF\xFF", 8) + "\x03\x04" + std::string("\x01\x00" "S", 3);
    EXPECT_EQ(b, want);
}

TEST(ProjectFile, FullProjectRoundTripsThroughTheBuffer) {
    TempDir dir;
    Record full = FullRecord();
    ASSERT_TRUE(WriteProjectFile(dir.File("full.zpr"), full.get(), nullptr));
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
    std::string b = ReadFileBytes(dir.File("p"));
    // Replace the name by a 300-byte field: too long for its slot.
    std::string bad = b.substr(0, 23) + std::string("\x2C\x01", 2) + std::string(300, 'L') + b.substr(23 + 2 + 4);
    WriteFileBytes(dir.File("bad"), bad);
    Record back = NewRecord();
    ASSERT_TRUE(ReadProjectFile(dir.File("bad"), back.get(), nullptr));
    EXPECT_STREQ(back->ContactName, "");
    EXPECT_STREQ(back->ContactCompany, "company");
    EXPECT_STREQ(back->Subject, r->Subject);
}

// A count above the room of the selection (no designed writer stores one)
// keeps the first 6000 recipients, and the subject behind the others is read.
TEST(ProjectFile, CountAboveTheLimitKeepsWhatFits) {
    TempDir dir;
    Record r = NewRecord();
    std::strcpy(r->Subject, "Behind the recipients");
    ASSERT_TRUE(WriteProjectFile(dir.File("p"), r.get(), nullptr));
    std::string b = ReadFileBytes(dir.File("p"));
    const std::size_t countAt = b.size() - 2 - std::strlen(r->Subject) - 2;
    const std::string subject = b.substr(countAt + 2);
    struct Case {
        std::int32_t stored;  // the count in the file
        std::int32_t present;  // entries whose Id and state are there
        std::int32_t kept;
        bool subject;
    };
    const Case cases[] = {{6005, 6005, 6000, true}, {65535, 65535, 6000, true}, {6001, 5999, 5999, false},
                          {6000, 6000, 6000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        std::string bad = b.substr(0, countAt);
        bad += static_cast<char>(c.stored & 0xFF);
        bad += static_cast<char>(c.stored >> 8);
        std::string ids, states;
        for (std::int32_t i = 0; i < c.present; ++i) {
            const std::int32_t id = 7000 + i;
            for (int k = 0; k < 4; ++k) ids += static_cast<char>((id >> (8 * k)) & 0xFF);
            states += static_cast<char>(i % 2 ? rsSent : rsSelected);
        }
        bad += ids + (c.present == c.stored ? states + subject : std::string());
        WriteFileBytes(dir.File("bad"), bad);
        Record back = NewRecord();
        TProjectReadNotes notes;
        ASSERT_TRUE(ReadProjectFile(dir.File("bad"), back.get(), nullptr, &notes));
        EXPECT_EQ(notes.storedCount, c.stored);
        EXPECT_EQ(notes.keptCount, c.subject ? c.kept : 0);
        ASSERT_EQ(back->Selection.Count, notes.keptCount);
        for (std::int32_t i = 0; i < back->Selection.Count; ++i) {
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
    full->Selection.Count = 40;
    ASSERT_TRUE(WriteProjectFile(dir.File("p"), full.get(), nullptr));
    std::string b = ReadFileBytes(dir.File("p"));
    for (std::size_t len = 0; len < b.size(); len += (len < 600 ? 1 : 37)) {
        WriteFileBytes(dir.File("cut"), b.substr(0, len));
        Record back = NewRecord();
        EXPECT_EQ(ReadProjectFile(dir.File("cut"), back.get(), nullptr), len >= 23);
        EXPECT_LT(std::strlen(back->ReleaseText), static_cast<std::size_t>(kReleaseTextSlot));
        EXPECT_GE(back->Selection.Count, 0);
        EXPECT_LE(back->Selection.Count, kMaxSelection);
    }
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        std::string d = b;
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
        c->State = i % 2 ? rsSelected : rsUnselected;
        if (i == 1) c->State = rsSent;
        media.Add(c);
    }
    media.Items(6002)->State = rsSelected;
    Record r = NewRecord();
    ASSERT_TRUE(WriteProjectFile(dir.File("p"), r.get(), &media));
    EXPECT_EQ(r->Selection.Count, 3002);
    for (int i = 0; i < media.Count(); ++i) media.Items(i)->State = rsRefused;
    Record back = NewRecord();
    ASSERT_TRUE(ReadProjectFile(dir.File("p"), back.get(), &media));
    EXPECT_EQ(media.Items(0)->State, rsUnselected);
    EXPECT_EQ(media.Items(1)->State, rsSent);
    EXPECT_EQ(media.Items(3)->State, rsSelected);
    EXPECT_EQ(media.Items(6002)->State, rsSelected);

    // Only the first 6000 non-unselected contacts in directory order are saved.
    for (int i = 0; i < media.Count(); ++i) media.Items(i)->State = rsSelected;
    ASSERT_TRUE(WriteProjectFile(dir.File("p"), r.get(), &media));
    ASSERT_TRUE(ReadProjectFile(dir.File("p"), back.get(), &media));
    EXPECT_EQ(media.Items(5999)->State, rsSelected);
    EXPECT_EQ(media.Items(6000)->State, rsUnselected);
    EXPECT_EQ(media.Items(6002)->State, rsUnselected);
}
