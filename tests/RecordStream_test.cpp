// The record stream: buffering, text fields, signatures and safe replacement.
#include "project/RecordStream.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;

TEST(RecordStream, TextFieldRoundTripAndSlotLimits) {
    TempDir dir;
    std::string path = dir.File("t.bin");
    std::string t255(255, 'x');
    TRecordStream* w = OpenRecordStream(path, true);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(WriteText(w, t255));
    EXPECT_TRUE(WriteText(w, ""));
    EXPECT_TRUE(WriteText(w, std::string(256, 'y')));  // one too long for a 256-byte slot
    EXPECT_TRUE(WriteText(w, "after"));
    ASSERT_TRUE(CloseRecordStream(w));

    std::string bytes = ReadFileBytes(path);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\x00", 2));
    EXPECT_EQ(bytes.size(), 2u + 255 + 2 + 2 + 256 + 2 + 5);

    TRecordStream* r = OpenRecordStream(path, false);
    char slot[256];
    EXPECT_TRUE(ReadText(r, slot, sizeof slot));
    EXPECT_EQ(std::string(slot), t255);
    EXPECT_TRUE(ReadText(r, slot, sizeof slot));
    EXPECT_STREQ(slot, "");
    EXPECT_FALSE(ReadText(r, slot, sizeof slot));  // length equals the slot size: empty, skipped
    EXPECT_STREQ(slot, "");
    EXPECT_TRUE(ReadText(r, slot, sizeof slot));  // the field behind it is still read
    EXPECT_STREQ(slot, "after");
    EXPECT_FALSE(ReadText(r, slot, sizeof slot));
    char b;
    EXPECT_EQ(ReadBytes(r, &b, 1), 0);  // after the end
    CloseRecordStream(r);
}

// A stored length with the top bit set is a length of its own (no writer
// stores one): its bytes are skipped, so the field behind them reads right.
TEST(RecordStream, ATopBitLengthSkipsItsBytes) {
    TempDir dir;
    for (unsigned length : {0x8000u, 0x8005u, 0xFFFFu}) {
        SCOPED_TRACE(length);
        std::string bytes{static_cast<char>(length & 0xFF), static_cast<char>(length >> 8)};
        bytes += std::string(length, 'h');
        bytes += std::string("\x04\x00next", 6);
        WriteFileBytes(dir.File("t.bin"), bytes);
        TRecordStream* r = OpenRecordStream(dir.File("t.bin"), false);
        ASSERT_NE(r, nullptr);
        char slot[256] = "stale";
        EXPECT_FALSE(ReadText(r, slot, sizeof slot));
        EXPECT_STREQ(slot, "");
        EXPECT_TRUE(ReadText(r, slot, sizeof slot));
        EXPECT_STREQ(slot, "next");
        EXPECT_TRUE(AtEndOfStream(r));
        CloseRecordStream(r);
    }
}

TEST(RecordStream, SignatureChecks) {
    TempDir dir;
    struct Case { std::string file; bool ok; } cases[] = {
        {"SIGNATURE and more", true}, {"SIGNATURE", true}, {"SIGNATUR", false}, {"signature", false}, {"", false},
    };
    for (const auto& c : cases) {
        WriteFileBytes(dir.File("s"), c.file);
        TRecordStream* r = OpenRecordStream(dir.File("s"), false);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(CheckSignature(r, "SIGNATURE"), c.ok) << c.file;
        CloseRecordStream(r);
    }
    EXPECT_EQ(OpenRecordStream(dir.File("missing"), false), nullptr);
}

TEST(RecordStream, FlushRuleAndReadsAcrossTheBuffer) {
    TempDir dir;
    std::string path = dir.File("b");
    TRecordStream* w = OpenRecordStream(path, true, 10);
    WriteBytes(w, "abcd", 4);
    EXPECT_EQ(w->position, 4);
    WriteBytes(w, "efghij", 6);  // exactly the room left: the waiting bytes go out first
    EXPECT_EQ(w->position, 6);
    EXPECT_EQ(SafeSaveSize(w->save), 4);
    EXPECT_EQ(WriteBytes(w, "0123456789ABC", 13), 10);  // a write takes at most the buffer size
    ASSERT_TRUE(CloseRecordStream(w));
    EXPECT_EQ(ReadFileBytes(path), "abcdefghij0123456789");

    TRecordStream* r = OpenRecordStream(path, false, 8);
    char out[16] = {};
    EXPECT_EQ(ReadBytes(r, out, 5), 5);
    EXPECT_EQ(ReadBytes(r, out + 5, 6), 6);
    EXPECT_EQ(std::string(out, 11), "abcdefghij0");
    EXPECT_EQ(ReadBytes(r, out, 20), 8);  // at most the buffer size at once
    EXPECT_EQ(ReadBytes(r, out, 5), 1);   // short read at the end
    CloseRecordStream(r);
}

// A file size limit in a child process makes the write fail part way, as a full
// disk would.
TEST(RecordStream, FailedWriteLeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    std::string path = dir.File("keep.bin");
    WriteFileBytes(path, "previous contents");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &lim);
        TRecordStream* w = OpenRecordStream(path, true, 512);
        std::string block(300, 'z');
        for (int i = 0; i < 20; ++i) WriteBytes(w, block.data(), 300);
        _exit(CloseRecordStream(w) ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the close must report the failure";
    EXPECT_EQ(ReadFileBytes(path), "previous contents");
    EXPECT_EQ(dir.List(), std::vector<std::string>{"keep.bin"});
}

TEST(RecordStream, WritingIntoAMissingFolderFails) {
    TempDir dir;
    EXPECT_EQ(OpenRecordStream(dir.File("no/such/file"), true), nullptr);
}
