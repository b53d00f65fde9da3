// The media directory: the pointer list, field scrambling, and reading and
// writing ZVR.DAT, down to damaged and hostile files.
#include "media/MediaDirectory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;

namespace {

// Spaces go between byte pairs, and the unsigned loop variable matters: as a signed char, a byte
// such as a1 would be negative and b >> 4 would index before the digits array.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The text comes in by value, so ScrambleField can work in place on this copy and the caller keeps
// its original for comparison.
std::string Scrambled(std::string text, std::string_view key) {
    ScrambleField(reinterpret_cast<unsigned char*>(text.data()), static_cast<std::int32_t>(text.size()), key);
    return text;
}

// Low byte first: 0x8005 becomes 05 80. Bits above the sixteenth are dropped, so a text passed to
// Field has to stay below 65536 bytes.
std::string Le16(unsigned v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

std::string Le32(std::int32_t v) {
    // The shifts are done on the unsigned value so that a negative id has plain two's complement
    // bytes: -5 becomes FB FF FF FF.
    auto u = static_cast<std::uint32_t>(v);
    return {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16), static_cast<char>(u >> 24)};
}

// A stored text field: its length, then its scrambled bytes.
std::string Field(const std::string& text, std::string_view key) {
    // The length counts bytes, not characters, and is stored unscrambled. A two-byte UTF-8 letter
    // adds 2 to it.
    return Le16(static_cast<unsigned>(text.size())) + Scrambled(text, key);
}

// The expected content of a contact in readable form. The member order is what the brace
// initialisers in the tests follow; it differs from the order in the file, which Record alone
// decides.
struct Plain {
    std::uint8_t category = 0;
    std::string name, detail1, detail2, email;
    std::int32_t id = 0;
};

// One record as the file holds it, built here by hand from the layout.
std::string Record(const Plain& p) {
    // Detail2 comes before detail1, and both use key A. Four lengths, the category byte and the id
    // make 13 bytes even when all texts are empty.
    return std::string(1, static_cast<char>(p.category)) + Field(p.detail2, Txt(txDirectoryKeyA)) +
           Field(p.detail1, Txt(txDirectoryKeyA)) + Field(p.name, Txt(txDirectoryKeyB)) +
           Field(p.email, Txt(txDirectoryKeyC)) + Le32(p.id);
}

std::string Signature() {
    return Txt(txDirectorySignature);
}

// What one load left behind. The contacts are copies, so they can be checked after the directory
// that held them is gone.
struct Loaded {
    bool ok = false;
    std::vector<TMediaContact> contacts;
    TDirectoryLoadNotes notes;
};

// Calls with the same TempDir use the same file name, so a test can run thousands of inputs
// without filling the folder. The directory is local to the call, which is why its contacts are
// copied out one by one before the return.
Loaded LoadBytes(const TempDir& dir, const std::string& bytes) {
    std::string path = dir.File("ZVR.DAT");
    WriteFileBytes(path, bytes);
    TMediaDirectory media;
    Loaded out;
    out.ok = LoadDirectoryFile(&media, path, &out.notes);
    for (std::int32_t i = 0; i < media.Count(); ++i) out.contacts.push_back(*media.Items(i));
    return out;
}

void ExpectContact(const TMediaContact& c, const Plain& p) {
    EXPECT_EQ(c.Category, p.category);
    EXPECT_STREQ(c.Name, p.name.c_str());
    EXPECT_STREQ(c.Detail1, p.detail1.c_str());
    EXPECT_STREQ(c.Detail2, p.detail2.c_str());
    EXPECT_STREQ(c.EMail, p.email.c_str());
    EXPECT_EQ(c.Id, p.id);
    // The file stores no state, so a loaded contact has to start unselected whatever it was when
    // written.
    EXPECT_EQ(c.State, rsUnselected);
}

// The file loads, and holds exactly these contacts.
void ExpectLoads(const TempDir& tmp, const std::string& bytes, const std::vector<Plain>& want) {
    Loaded l = LoadBytes(tmp, bytes);
    ASSERT_TRUE(l.ok);
    // A failed ASSERT leaves this helper, not the calling test. It has to come before the loop,
    // which would otherwise index past the end of a list that came out too short.
    ASSERT_EQ(l.contacts.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectContact(l.contacts[i], want[i]);
    }
}

void ExpectTerminated(const TMediaContact& c) {
    // strnlen stops at the slot size, so a slot without a terminator gives a failed check instead
    // of a read beyond it. The longest text allowed is 254 bytes.
    for (const char* slot : {c.Name, c.Detail1, c.Detail2, c.EMail}) EXPECT_LT(strnlen(slot, kContactTextSlot), 255u);
}

const Plain kAnna{2, "Radio Quillhaven", "Newsroom", "Anna Brückner, Producer", "newsroom@radio-quillhaven.example.org",
                  4711};
// Category 0 and a negative id show that a zero byte counts as data and that the sign survives the
// four-byte form.
const Plain kBen{0, "Tellbridge Courier", "Sport", "Ben Osterloh, Reporter", "b.osterloh@tellbridge.example.com", -5};

}  // namespace

// ------------------------------------------------------------- scrambling

TEST(ScrambleField, KeyStreams) {
    // Worked out by hand from the routine: zero bytes come out as the key stream.
    struct Case {
        std::string key;
        std::size_t n;
        std::string want;
    } cases[] = {
        {"ab", 4, "61 a1 c3 cd"},
        {"abc", 5, "61 a1 e5 c3 4d"},  // (k[0] * 2) mod 256 at the third byte
        // One character: p stays 0 and k[0] doubles at every step.
        {"\x03", 10, "03 06 0c 18 30 60 c0 80 00 00"},
        {"", 3, "00 00 00"},  // no key: stored as it is
    };
    // In the one-character case, 3 doubled seven times is 384, which leaves 80 hex in a byte; the
    // next doubling gives 0, and the stream stays there. The key is printed in hex because it may
    // hold unprintable bytes.
    for (const Case& c : cases) EXPECT_EQ(Hex(Scrambled(std::string(c.n, '\0'), c.key)), c.want) << Hex(c.key);
}

TEST(ScrambleField, TwiceGivesThePlainTextAndKeysStopAt120) {
    // A fixed seed gives the same text on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string text(600, '\0');
    for (char& ch : text) ch = static_cast<char>(rng());
    for (std::string_view key : {std::string_view(Txt(txDirectoryKeyA)), std::string_view(Txt(txDirectoryKeyC)),
                                 std::string_view("K")}) {
        std::string once = Scrambled(text, key);
        // Without this check a routine that changed nothing would pass the next one.
        EXPECT_NE(once, text);
        EXPECT_EQ(Scrambled(once, key), text);
    }
    std::string longKey(200, 'q');
    // The characters run from 'A' to 'u' and start again after 53, so the key is not one repeated
    // letter.
    for (std::size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<char>('A' + i % 53);
    // The two checks together fix the limit: cutting the key to 120 bytes makes no difference,
    // while cutting it to 119 does. So the 120th byte is used and the 121st is not.
    EXPECT_EQ(Scrambled(text, longKey), Scrambled(text, longKey.substr(0, 120)));
    EXPECT_NE(Scrambled(text, longKey), Scrambled(text, longKey.substr(0, 119)));
}

// -------------------------------------------------------------- pointer list

TEST(PointerList, GrowsByItsStepAndStopsAt16380) {
    // The callback captures nothing, so it reaches these through static storage. Statics outlive
    // the test body, hence the reset of nextFreed in case the test is run again in the same
    // process.
    static int freed[20];
    static int nextFreed;
    nextFreed = 0;
    // One more than the list takes, for the add that must be refused. The list holds addresses of
    // these elements, so the vector must not be resized while the list is in use.
    std::vector<int> entries(kMaxListEntries + 1);
    TPointerList* list = CreatePointerList(10, 5, [](void* e) {
        // The first 20 values are kept to check the order; later calls are just counted.
        if (nextFreed < 20) freed[nextFreed] = *static_cast<int*>(e);
        ++nextFreed;
    });
    EXPECT_EQ(PointerListCount(list), 0);
    EXPECT_EQ(PointerListItem(list, 0), nullptr);
    std::int32_t capacity = 10;
    for (std::int32_t i = 0; i < kMaxListEntries; ++i) {
        entries[i] = i;
        // The list grows when an add would fill it, not when it is already full: the tenth entry
        // (i = 9) takes the capacity from 10 to 15, the fifteenth to 20. At the last entry the
        // minimum holds it at 16380 instead of 16385.
        if (i + 1 >= capacity) capacity = std::min(capacity + 5, kMaxListEntries);
        ASSERT_EQ(PointerListAdd(list, &entries[i]), i);
        ASSERT_EQ(list->capacity, capacity) << i;
    }
    // The refusal must leave the list as it was: same count, same capacity, and the entries still
    // in their places.
    EXPECT_EQ(PointerListAdd(list, &entries[kMaxListEntries]), -1);
    EXPECT_EQ(PointerListCount(list), kMaxListEntries);
    EXPECT_EQ(list->capacity, kMaxListEntries);
    for (std::int32_t i = 0; i < kMaxListEntries; ++i) ASSERT_EQ(PointerListItem(list, i), &entries[i]);
    EXPECT_EQ(PointerListItem(list, kMaxListEntries), nullptr);
    EXPECT_EQ(PointerListItem(list, -1), nullptr);
    FreePointerList(list);
    // One call more would mean that the refused entry had been stored and freed as well.
    EXPECT_EQ(nextFreed, kMaxListEntries);  // every entry, in index order
    for (int i = 0; i < 20; ++i) EXPECT_EQ(freed[i], i);
}

TEST(PointerList, OddArguments) {
    int e = 0;
    // An initial capacity above the maximum is cut to it; no step or no room still takes entries.
    TPointerList* big = CreatePointerList(50000, 5, nullptr);
    EXPECT_EQ(big->capacity, kMaxListEntries);
    FreePointerList(big);
    // The pairs are the initial capacity and the step. Forty adds go well past each starting
    // capacity, so the list has to grow even with a step of 0 or -1.
    for (auto [initial, step] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{-3, -1}}) {
        TPointerList* list = CreatePointerList(initial, step, nullptr);
        // The same address goes in each time, so duplicates are accepted. With no callback,
        // freeing the list leaves this local variable alone.
        for (int i = 0; i < 40; ++i) ASSERT_EQ(PointerListAdd(list, &e), i);
        EXPECT_EQ(PointerListItem(list, 39), &e);
        FreePointerList(list);
    }
}

TEST(MediaDirectory, The16380thIsAddedThe16381stIsNot) {
    TMediaDirectory dir;
    for (std::int32_t i = 0; i < kMaxListEntries; ++i) {
        TMediaContact* c = NewMediaContact();
        c->Id = i;
        // An accepted contact passes to the directory, so the test does not free it.
        ASSERT_EQ(dir.Add(c), i);
    }
    TMediaContact* extra = NewMediaContact();
    EXPECT_EQ(dir.Add(extra), -1);
    FreeBlock(extra);  // refused: still the caller's
    EXPECT_EQ(dir.Count(), kMaxListEntries);
    // The last slot still has its own contact, with id 16379; the refused one did not replace it.
    EXPECT_EQ(dir.Items(kMaxListEntries - 1)->Id, kMaxListEntries - 1);
}

// ------------------------------------------------------------ the file

TEST(DirectoryFile, WriteGivesTheLayout) {
    TempDir tmp;
    TMediaDirectory dir;
    Plain twice = kAnna;
    twice.name = twice.email = "Same";  // name and e-mail use different keys
    for (const Plain& p : {kAnna, kBen, twice}) {
        TMediaContact* c = NewMediaContact();
        c->Category = p.category;
        std::strcpy(c->Name, p.name.c_str());
        std::strcpy(c->Detail1, p.detail1.c_str());
        std::strcpy(c->Detail2, p.detail2.c_str());
        std::strcpy(c->EMail, p.email.c_str());
        c->Id = p.id;
        // A state other than the default, so that the reload at the end, which expects
        // rsUnselected, would notice if it were stored.
        c->State = rsSent;  // the file has no state
        dir.Add(c);
    }
    std::string path = tmp.File("ZVR.DAT");
    ASSERT_TRUE(WriteDirectoryFile(dir, path));
    std::string bytes = ReadFileBytes(path);
    // The comparison covers the whole file, so the records follow the signature directly in the
    // order they were added, with no count before them and nothing after.
    EXPECT_EQ(bytes, Signature() + Record(kAnna) + Record(kBen) + Record(twice));
    // Each field starts from a fresh copy of its key: equal texts under one key, equal bytes.
    EXPECT_NE(Field("Same", Txt(txDirectoryKeyB)), Field("Same", Txt(txDirectoryKeyC)));
    // Offset 1 steps over the category byte; the 2 is the length in front of the text.
    EXPECT_EQ(Record(kAnna).substr(1, 2 + kAnna.detail2.size()), Field(kAnna.detail2, Txt(txDirectoryKeyA)));
    EXPECT_EQ(tmp.List(), std::vector<std::string>{"ZVR.DAT"});  // no temporary file left

    ExpectLoads(tmp, bytes, {kAnna, kBen, twice});
}

TEST(DirectoryFile, SignatureDecides) {
    TempDir tmp;
    const std::string sig = Signature();
    // The prefix lengths tried below depend on this: 25 is one byte short of a full signature.
    ASSERT_EQ(sig.size(), 26u);

    // A signature with no records is a valid, empty directory, not a failure.
    Loaded only = LoadBytes(tmp, sig);
    EXPECT_TRUE(only.ok);
    EXPECT_TRUE(only.contacts.empty());

    for (std::size_t i = 0; i < sig.size(); ++i) {
        std::string wrong = sig + Record(kAnna);
        // Flipping one bit makes the byte differ whatever it was; for a letter it swaps the case,
        // as 41 to 61 hex. Each position is tried alone, so no byte of the signature may be
        // ignored.
        wrong[i] = static_cast<char>(wrong[i] ^ 0x20);  // also a change of case only
        Loaded l = LoadBytes(tmp, wrong);
        EXPECT_FALSE(l.ok) << i;
        EXPECT_TRUE(l.contacts.empty()) << i;
    }
    for (std::size_t n : {0u, 1u, 25u}) EXPECT_FALSE(LoadBytes(tmp, sig.substr(0, n)).ok) << n;

    TMediaDirectory dir;
    EXPECT_FALSE(LoadDirectoryFile(&dir, tmp.File("missing.dat")));
    EXPECT_FALSE(LoadDirectoryFile(&dir, tmp.Path()));  // a folder
    // The failed loads added nothing to the directory.
    EXPECT_EQ(dir.Count(), 0);
}

TEST(DirectoryFile, UnusualRecords) {
    TempDir tmp;
    // With no text at all the record is 13 bytes, four of its fields being just a zero length.
    Plain empty{0, "", "", "", "", 99};
    Plain cat5 = kBen;
    cat5.category = 5;
    Plain cat255 = kAnna;
    // Categories are loaded as stored, up to the largest byte value, with no range check.
    cat255.category = 255;
    cat255.id = INT32_MIN;
    ExpectLoads(tmp, Signature() + Record(empty) + Record(cat5) + Record(cat255), {empty, cat5, cat255});
}

TEST(DirectoryFile, EndInsideARecord) {
    TempDir tmp;
    const std::string whole = Signature() + Record(kAnna) + Record(kBen);
    const std::size_t second = Signature().size() + Record(kAnna).size();
    // Each offset is where a field of the second record ends, counted from the start of that
    // record: the category byte, then two length bytes plus the text for each field in file order.
    const std::size_t d2 = 1 + 2 + kBen.detail2.size(), d1 = d2 + 2 + kBen.detail1.size();
    const std::size_t name = d1 + 2 + kBen.name.size(), mail = name + 2 + kBen.email.size();
    struct Case {
        std::size_t keep;  // bytes of the second record left
        Plain want;
    } cases[] = {
        {1, {kBen.category, "", "", "", "", 0}},
        {2, {kBen.category, "", "", "", "", 0}},  // half a length
        {d2 - 1, {kBen.category, "", "", "", "", 0}},
        {d2, {kBen.category, "", "", kBen.detail2, "", 0}},
        {name - 3, {kBen.category, "", kBen.detail1, kBen.detail2, "", 0}},
        {mail, {kBen.category, kBen.name, kBen.detail1, kBen.detail2, kBen.email, 0}},
        {mail + 3, {kBen.category, kBen.name, kBen.detail1, kBen.detail2, kBen.email, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        // A field that the end cuts short loads as empty, not as a fragment: name - 3 leaves 15 of
        // 18 name bytes, and the name is still "". Three of the four id bytes likewise give 0.
        // Fields already complete are kept.
        ExpectLoads(tmp, whole.substr(0, second + c.keep), {kAnna, c.want});
    }
}

TEST(DirectoryFile, OverLongFieldsAreCutAndSkipped) {
    TempDir tmp;
    const std::string keyB = Txt(txDirectoryKeyB);
    // 253 ASCII bytes and a two-byte character across the cut, then more.
    std::string longName = std::string(253, 'n') + "\xC3\xA9" + std::string(100, 'm');
    // A cut at 254 bytes would keep C3 and lose its second byte A9, so the name has to end at 253.
    std::string over = std::string(1, 1) + Field("d2", Txt(txDirectoryKeyA)) + Field("d1", Txt(txDirectoryKeyA)) +
                       Field(longName, keyB) + Field("a@example.com", Txt(txDirectoryKeyC)) + Le32(8);
    // A length with the top bit set: 0x8005 stored bytes.
    std::string huge(0x8005, 'h');
    // Taken as a signed 16-bit number this length would be negative; it has to be read as 32773
    // for the fields after it to be found.
    std::string top = std::string(1, 3) + Field("", Txt(txDirectoryKeyA)) + Le16(0x8005) +
                      Scrambled(huge, Txt(txDirectoryKeyA)) + Field("n", keyB) + Field("b@example.com", Txt(txDirectoryKeyC)) +
                      Le32(9);
    // The ordinary record at the end shows that the unused rest of both long fields was skipped
    // exactly; one byte off would garble it.
    ExpectLoads(tmp, Signature() + over + top + Record(kBen),
                {{1, std::string(253, 'n'), "d1", "d2", "a@example.com", 8},
                 {3, "n", std::string(254, 'h'), "", "b@example.com", 9},
                 kBen});
    // No writer stores such lengths: the file counts as damaged, though it loads.
    EXPECT_TRUE(LoadBytes(tmp, Signature() + over + Record(kBen)).notes.damaged);
    EXPECT_FALSE(LoadBytes(tmp, Signature() + Record(kAnna) + Record(kBen)).notes.damaged);

    // Cut at 254 where no character is split; and a file that ends inside the skipped part.
    ExpectLoads(tmp, Signature() + std::string(1, 0) + Field(std::string(300, 'x'), Txt(txDirectoryKeyA)).substr(0, 2 + 280),
                {{0, "", "", std::string(254, 'x'), "", 0}});

    // Bytes that start no character (from an older 8-bit file) are characters
    // of their own: the cut keeps 254 of them.
    const std::string strays(300, '\x80');
    // A cut that steps back over continuation bytes to find the start of a character would find
    // none here and lose the whole text.
    ExpectLoads(tmp, Signature() + std::string(1, 2) + Field(strays, Txt(txDirectoryKeyA)) + Field("d1", Txt(txDirectoryKeyA)) +
                         Field("n", keyB) + Field("c@example.com", Txt(txDirectoryKeyC)) + Le32(5),
                {{2, "n", "d1", strays.substr(0, 254), "c@example.com", 5}});
}

TEST(ReadKeyedText, SmallSlot) {
    TempDir tmp;
    std::string path = tmp.File("f");
    WriteFileBytes(path, Field("abcdefgh", "key") + Field("xy", "key"));
    TRecordStream* s = OpenRecordStream(path, false);
    ASSERT_NE(s, nullptr);
    // Room for four characters and the terminator.
    char slot[5];
    // Shortening still counts as success. Eight bytes are stored and four kept; the other four
    // must be read past, or the next call would take them for a length.
    EXPECT_TRUE(ReadKeyedText(s, slot, sizeof slot, "key"));
    EXPECT_STREQ(slot, "abcd");
    EXPECT_TRUE(ReadKeyedText(s, slot, sizeof slot, "key"));  // the stream stayed aligned
    EXPECT_STREQ(slot, "xy");
    EXPECT_FALSE(ReadKeyedText(s, slot, sizeof slot, "key"));  // end of the file
    // A failed read empties the slot, so the "xy" of the previous call does not linger.
    EXPECT_STREQ(slot, "");
    CloseRecordStream(s);
}

TEST(DirectoryFile, MoreThan16380RecordsAreDropped) {
    TempDir tmp;
    std::string bytes = Signature();
    // Three records more than the list can hold, numbered by id to show which ones are lost.
    for (std::int32_t i = 0; i < kMaxListEntries + 3; ++i) {
        Plain p = kBen;
        p.id = i;
        bytes += Record(p);
    }
    Loaded l = LoadBytes(tmp, bytes);
    EXPECT_TRUE(l.ok);
    ASSERT_EQ(l.contacts.size(), static_cast<std::size_t>(kMaxListEntries));
    // The records kept are the first ones, ending at id 16379. The surplus at the end does not
    // make the load fail.
    EXPECT_EQ(l.contacts.back().Id, kMaxListEntries - 1);
}

TEST(DirectoryFile, TruncationsAndByteFlips) {
    TempDir tmp;
    // A name of 254 bytes is the longest that fits uncut, so the whole file still counts as
    // undamaged.
    Plain big{4, std::string(254, 'N'), "Ünïcödé detail", "", std::string(200, 'e') + "@example.net", 77};
    const std::string valid = Signature() + Record(kAnna) + Record(big) + Record(kBen);
    const std::size_t sig = Signature().size();
    // Every possible length is tried, from an empty file to the complete one.
    for (std::size_t n = 0; n <= valid.size(); ++n) {
        Loaded l = LoadBytes(tmp, valid.substr(0, n));
        ASSERT_EQ(l.ok, n >= sig) << n;
        const std::size_t e1 = sig + Record(kAnna).size(), e2 = e1 + Record(big).size();
        // A record that the end cuts short is still there.
        const std::size_t records = (n > sig ? 1 : 0) + (n > e1 ? 1 : 0) + (n > e2 ? 1 : 0);
        // One byte past a boundary is enough for another record: n = e1 + 1 gives two, the second
        // holding little more than its category.
        ASSERT_EQ(l.contacts.size(), records) << n;
        for (const TMediaContact& c : l.contacts) ExpectTerminated(c);
        // Only an end between two records is a whole file.
        const bool boundary = n == sig || n == e1 || n == e2 || n == valid.size();
        // The damage note is compared after a successful load only; a prefix shorter than the
        // signature is already refused.
        if (l.ok) EXPECT_EQ(l.notes.damaged, !boundary) << n;
        EXPECT_EQ(l.notes.read, static_cast<std::int32_t>(records)) << n;
    }
    std::mt19937 rng(2024);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = valid;
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) {
            // Positions start after the signature, because a change inside it would be refused
            // before any record was read.
            std::size_t at = sig + rng() % (bytes.size() - sig);
            bytes[at] = static_cast<char>(rng());
        }
        Loaded l = LoadBytes(tmp, bytes);
        // A changed length byte can shift all that follows, so the contents cannot be predicted.
        // What must hold is that the load succeeds and that each text ends within its slot.
        ASSERT_TRUE(l.ok);
        for (const TMediaContact& c : l.contacts) ExpectTerminated(c);
    }
}
