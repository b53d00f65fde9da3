// The directory's marks: kept beside the directory file, which stays as it
// was; read back exactly; dumped and built by zvrdat.
#include "media/ContactMarks.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace zarvo {
namespace {

using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

const std::string kTool = std::string(ZARVO_BIN_DIR) + "/zvrdat";
const std::string kSample = std::string(ZARVO_SOURCE_DIR) + "/data/contacts.csv";

// The list is taken by value, so the tool's path can go in front as the program to run without
// changing the caller's arguments.
test::ProgramRun Zvrdat(const TempDir& tmp, std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return test::RunProgram(tmp, args);
}

TEST(ContactMarks, KeptBesideTheDirectoryByAddressAndReadBack) {
    TempDir tmp;
    const std::string dat = tmp.File("ZVR.DAT");
    TContactMarks marks;
    ASSERT_TRUE(LoadContactMarks(dat, &marks));  // no file: no marks
    EXPECT_TRUE(marks.Empty());
    marks.Set("<J.Berg@Herald.example>", cmUnsubscribed, 1767345600, "unsubscribe");
    marks.Set("k.lind@courier.example", cmLeft, 1767345700, "I have left the Courier");
    marks.Set("j.berg@herald.example", cmUnsubscribed, 1767345800, "unsubscribe please");  // replaces
    // Three calls leave two entries: the first and third addresses differ only in angle brackets
    // and letter case, so they share one key and the later call wins.
    ASSERT_EQ(marks.Entries().size(), 2u);
    ASSERT_TRUE(SaveContactMarks(dat, marks));
    // Taken now because the saves below overwrite this file; the cut copy further down is made
    // from these bytes.
    const std::string bytes = ReadFileBytes(ContactMarksPath(dat));

    TContactMarks back;
    ASSERT_TRUE(LoadContactMarks(dat, &back));
    EXPECT_EQ(back.MarkOf("j.berg@HERALD.example"), cmUnsubscribed);
    // The time and note must be those of the third Set, 1767345800 and not 1767345600, which shows
    // that the replacement took over the whole entry.
    EXPECT_EQ(back.Find("j.berg@herald.example")->time, 1767345800);
    EXPECT_EQ(back.Find("j.berg@herald.example")->note, "unsubscribe please");
    EXPECT_EQ(back.MarkOf("k.lind@courier.example"), cmLeft);
    EXPECT_EQ(back.MarkOf("someone@else.example"), cmNone);
    // One mailbox, two spellings of its domain.
    back.Set("redaktion@zeitung-münchen.de", cmUnsubscribed, 1, "");
    // Set with the domain in Unicode, looked up in its xn-- form and with a capital R: both must
    // lead to the same entry.
    EXPECT_EQ(back.MarkOf("Redaktion@xn--zeitung-mnchen-osb.de"), cmUnsubscribed);

    // A later version's record survives a save; a cut file is refused.
    back.unknown_ = std::string("\x77\x09\x03\x00xyz", 7);
    // The length 7 is given above because the bytes include a zero, where a string built from the
    // pointer alone would stop.
    ASSERT_TRUE(SaveContactMarks(dat, back));
    TContactMarks again;
    ASSERT_TRUE(LoadContactMarks(dat, &again));
    EXPECT_EQ(again.unknown_, back.unknown_);
    // The two-mark file less its last three bytes, so it ends in the middle of its contents.
    WriteFileBytes(ContactMarksPath(dat), bytes.substr(0, bytes.size() - 3));
    EXPECT_FALSE(LoadContactMarks(dat, &again));

    // Lifting the last mark leaves no file behind.
    TContactMarks one;
    one.Set("a@b.example", cmUnsubscribed, 1, "");
    ASSERT_TRUE(SaveContactMarks(dat, one));
    ASSERT_TRUE(one.Lift("A@B.example"));
    // The first Lift, in other letter case, already took the mark, so a second one finds nothing
    // and returns false.
    EXPECT_FALSE(one.Lift("a@b.example"));
    ASSERT_TRUE(SaveContactMarks(dat, one));
    EXPECT_FALSE(test::FileExists(ContactMarksPath(dat)));
}

TEST(ContactMarks, ZvrdatDumpsAndBuildsThemAndLeavesTheDirectoryAlone) {
    TempDir tmp;
    const std::string dat = tmp.File("ZVR.DAT");
    ASSERT_EQ(Zvrdat(tmp, {"build", kSample, dat}).status, 0);
    const std::string directory = ReadFileBytes(dat);
    WriteFileBytes(tmp.File("marks.csv"),
                   "address,mark,time,note\n"
                   "redaktion@example.org,unsubscribed,1767345600,\"unsubscribe, please\"\n"
                   "k.lind@courier.example,left,1767345700,I have left\n");
    const auto built = Zvrdat(tmp, {"build-marks", tmp.File("marks.csv"), dat});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(ReadFileBytes(dat), directory);  // the directory file is untouched
    TContactMarks marks;
    ASSERT_TRUE(LoadContactMarks(dat, &marks));
    EXPECT_EQ(marks.MarkOf("redaktion@example.org"), cmUnsubscribed);
    // The quoted field keeps its comma as part of the note instead of splitting into a fifth
    // field.
    EXPECT_EQ(marks.Find("redaktion@example.org")->note, "unsubscribe, please");

    // The reference for both the round trip and the refused lists below.
    const std::string first = ReadFileBytes(ContactMarksPath(dat));
    const auto dumped = Zvrdat(tmp, {"marks", dat});
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    WriteFileBytes(tmp.File("again.csv"), dumped.out);
    ASSERT_EQ(Zvrdat(tmp, {"build-marks", tmp.File("again.csv"), dat}).status, 0);
    // Equal bytes mean the dump carried all that the file holds and that building from it gives
    // the same file again.
    EXPECT_EQ(ReadFileBytes(ContactMarksPath(dat)), first);

    // Bad lines are refused with the line, and the marks stay as they were.
    struct Bad {
        const char* line;
        const char* says;
    };
    for (const Bad& b : {Bad{"x@y.example,gone,1,", "unsubscribed or left"},
                         Bad{"x@y.example,left,soon,", "seconds"},
                         Bad{"not an address,left,1,", "valid e-mail"},
                         Bad{"x@y.example,left", "four fields"}}) {
        WriteFileBytes(tmp.File("bad.csv"), std::string("address,mark,time,note\n") + b.line + "\n");
        const auto r = Zvrdat(tmp, {"build-marks", tmp.File("bad.csv"), dat});
        EXPECT_EQ(r.status, 1) << b.line;
        EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
        // Compared after each refused list, so a partial write is caught at the row that caused
        // it.
        EXPECT_EQ(ReadFileBytes(ContactMarksPath(dat)), first);
    }
    // A list of no mark removes them.
    WriteFileBytes(tmp.File("none.csv"), "address,mark,time,note\n");
    // A header alone is a valid list, unlike the rows above: the tool succeeds, and the marks file
    // still there from before must go.
    ASSERT_EQ(Zvrdat(tmp, {"build-marks", tmp.File("none.csv"), dat}).status, 0);
    EXPECT_FALSE(test::FileExists(ContactMarksPath(dat)));
}

}  // namespace
}  // namespace zarvo
