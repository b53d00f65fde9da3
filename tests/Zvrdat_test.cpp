// The zvrdat tool as its users run it: the sample directory's round trip, and
// bad input refused with a message that names the line, a failing exit status
// and no output file.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/TextFormat.h"
#include "media/ContactCsv.h"
#include "media/MediaDirectory.h"
#include "mailmodel/MailAddress.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::FileExists;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;

namespace {

const std::string kTool = std::string(ZARVO_BIN_DIR) + "/zvrdat";
const std::string kSample = std::string(ZARVO_SOURCE_DIR) + "/data/contacts.csv";
const std::string kHeader = "category,id,name,detail1,detail2,email\n";

using ToolRun = zarvo::test::ProgramRun;

// Runs zvrdat with the arguments, without a shell; standard output goes to
// outPath (a file in tmp unless given).
ToolRun Zvrdat(const TempDir& tmp, std::vector<std::string> args, std::string outPath = "") {
    // args is taken by value, so putting the program in front does not change the caller's list.
    args.insert(args.begin(), kTool);
    return zarvo::test::RunProgram(tmp, args, "", {}, outPath);
}

}  // namespace

// Build, dump and build again must give identical bytes. That alone would not show a field that
// build loses, because both builds would lose it. The dump is therefore also compared with the
// sample itself.
TEST(Zvrdat, SampleRoundTrip) {
    TempDir tmp;
    ToolRun built = Zvrdat(tmp, {"build", kSample, tmp.File("a.dat")});
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string first = ReadFileBytes(tmp.File("a.dat"));

    ToolRun dumped = Zvrdat(tmp, {"dump", tmp.File("a.dat")});
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    // dump uses standard error to tell of a damaged directory or one that needs an exact copy.
    // Silence means that the sample is an ordinary list.
    EXPECT_EQ(dumped.err, "");
    WriteFileBytes(tmp.File("dumped.csv"), dumped.out);
    ASSERT_EQ(Zvrdat(tmp, {"build", tmp.File("dumped.csv"), tmp.File("b.dat")}).status, 0);
    EXPECT_EQ(ReadFileBytes(tmp.File("b.dat")), first);

    // The dump says the same as the sample, field by field.
    TContactCsv sample = ReadContactCsv(ReadFileBytes(kSample));
    TContactCsv back = ReadContactCsv(dumped.out);
    ASSERT_EQ(sample.error, "");
    ASSERT_EQ(back.error, "");
    // Has to stop the test on a difference, because the loop uses the same index for both lists.
    ASSERT_EQ(back.contacts.size(), sample.contacts.size());
    for (std::size_t i = 0; i < sample.contacts.size(); ++i) {
        const TCsvContact &a = sample.contacts[i], &b = back.contacts[i];
        // Compares the six columns of the CSV. The line number that a contact also carries is left
        // out.
        EXPECT_EQ(std::tie(a.category, a.id, a.name, a.detail1, a.detail2, a.email),
                  std::tie(b.category, b.id, b.name, b.detail1, b.detail2, b.email));
    }

    // The build put the sample beside the program.
    EXPECT_EQ(ReadFileBytes(std::string(ZARVO_BIN_DIR) + "/ZVR.DAT"), first);
}

// Checks the sample's content rather than the tool: enough contacts, a name and a valid address
// for each, five categories and some text beyond ASCII, so that the round trip has something to
// prove.
TEST(Zvrdat, SampleIsFictionalAndSafe) {
    TContactCsv sample = ReadContactCsv(ReadFileBytes(kSample));
    ASSERT_EQ(sample.error, "");
    EXPECT_GE(sample.contacts.size(), 300u);
    std::set<int> categories;
    bool utf8 = false;
    for (const TCsvContact& c : sample.contacts) {
        categories.insert(c.category);
        EXPECT_FALSE(c.name.empty()) << c.line;
        EXPECT_TRUE(IsValidMailAddress(c.email.c_str())) << c.email;
        // Only the reserved example domains, so a trial send reaches nobody.
        std::string domain = c.email.substr(c.email.find('@') + 1);
        bool reserved = false;
        for (std::string base : {"example.com", "example.net", "example.org"}) {
            // Accepts the domain itself or a subdomain of it. "desk.example.org" has 16 characters
            // and the base 11, so the comparison starts at 4 and finds ".example.org". The dot
            // keeps out a name such as "notexample.org". The size check comes first because the
            // subtraction would otherwise wrap around for a shorter domain.
            reserved = reserved || domain == base ||
                       (domain.size() > base.size() && domain.compare(domain.size() - base.size() - 1,
                                                                      std::string::npos, "." + base) == 0);
        }
        EXPECT_TRUE(reserved) << c.email;
        // The bytes are read as unsigned char because plain char may be signed, and then no byte
        // would compare as 0x80 or more.
        for (unsigned char b : c.name + c.detail1 + c.detail2) utf8 = utf8 || b >= 0x80;
    }
    EXPECT_EQ(categories, (std::set<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(utf8);
}

TEST(Zvrdat, BadInputLeavesNoFile) {
    TempDir tmp;
    const std::string ok = "1,10,Name,D1,D2,a@example.com\n";
    std::string tooMany = kHeader;
    for (int i = 0; i <= 16380; ++i) tooMany += "0," + std::to_string(i) + ",N,D,D,a@example.com\n";
    // Several rows sit right at a limit: category 256 is one above the highest allowed, and id
    // 4294967296 is one more than 32 bits can hold. In the row with the quoted line break the
    // contact runs over two lines, and the message gives the one where it starts.
    struct Case {
        std::string csv, message;
    } cases[] = {
        {kHeader + ok + "1,11," + std::string(255, 'x') + ",D,D,b@example.com\n", "line 3: name is 255 bytes long"},
        {kHeader + ok + "1,11,N,\"a\tb\",D,b@example.com\n", "line 3: detail1 holds a tab"},
        {kHeader + ok + "1,11,\"two\nlines\",D,D,b@example.com\n", "line 3: name holds a line break"},
        {kHeader + "256,1,N,D,D,a@example.com\n", "line 2: category must be a whole number from 0 to 255"},
        {kHeader + ok + ok, "line 3: id 10 is already the id of the contact on line 2"},
        {kHeader + "1,4294967296,N,D,D,a@example.com\n", "line 2: id must be a whole number"},
        {kHeader + "1,abc,N,D,D,a@example.com\n", "line 2: id must be a whole number"},
        {tooMany, "line 16382: more than 16380 contacts"},
        {kHeader + ok + "1,11,N,D,D,not an address\n", "line 3: email \"not an address\" is not a valid e-mail address"},
        {"name,email\n", "line 1: the first line must be the header"},
        {kHeader + "1,11,N,D,D\n", "line 2: 5 fields where 6 are expected"},
    };
    // The rows share one output path. That works because a correct run leaves nothing there; a
    // file written by mistake would also fail the rows after it.
    const std::string out = tmp.File("ZVR.DAT");
    for (const Case& c : cases) {
        WriteFileBytes(tmp.File("in.csv"), c.csv);
        ToolRun run = Zvrdat(tmp, {"build", tmp.File("in.csv"), out});
        EXPECT_EQ(run.status, 1) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(tmp.File("in.csv")), std::string::npos) << run.err;  // which file, too
        EXPECT_FALSE(FileExists(out)) << c.message;
    }
    // A directory file already there is kept as it was; nothing else is left in the folder.
    WriteFileBytes(out, "previous");
    WriteFileBytes(tmp.File("in.csv"), cases[0].csv);
    EXPECT_EQ(Zvrdat(tmp, {"build", tmp.File("in.csv"), out}).status, 1);
    EXPECT_EQ(ReadFileBytes(out), "previous");
    // stdout.txt and stderr.txt are the captured output of the run. A half-written or temporary
    // file of the tool would show up as an extra name.
    EXPECT_EQ(tmp.List(), (std::vector<std::string>{"ZVR.DAT", "in.csv", "stderr.txt", "stdout.txt"}));
}

// Pins the exit statuses: 0 for success, 2 for a command line that makes no sense, and 1 for a
// proper command that fails over a file or its content. A usage error also points to --help.
TEST(Zvrdat, CommandLineAndFiles) {
    TempDir tmp;
    ToolRun help = Zvrdat(tmp, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("zvrdat build CONTACTS.csv ZVR.DAT"), std::string::npos);
    EXPECT_NE(help.out.find("category,id,name,detail1,detail2,email"), std::string::npos);

    // The first item spells out its type because the element type of the list is deduced from it;
    // the braced items after it are converted. The four rows are no command, a missing output
    // path, a missing input file and an unknown command.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"build", "only-one"}, {"dump"}, {"frobnicate", "x"}}) {
        ToolRun run = Zvrdat(tmp, args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("zvrdat --help"), std::string::npos);
    }

    ToolRun missing = Zvrdat(tmp, {"build", tmp.File("nope.csv"), tmp.File("x.dat")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos);
    EXPECT_FALSE(FileExists(tmp.File("x.dat")));

    // The input is valid this time, so the missing folder is the only thing that can go wrong.
    WriteFileBytes(tmp.File("in.csv"), kHeader + "0,1,N,D,D,a@example.com\n");
    ToolRun noFolder = Zvrdat(tmp, {"build", tmp.File("in.csv"), tmp.File("no/such/folder/x.dat")});
    EXPECT_EQ(noFolder.status, 1);
    EXPECT_NE(noFolder.err.find("cannot write"), std::string::npos);

    WriteFileBytes(tmp.File("not.dat"), "this is not a media directory file");
    ToolRun notDir = Zvrdat(tmp, {"dump", tmp.File("not.dat")});
    EXPECT_EQ(notDir.status, 1);
    EXPECT_NE(notDir.err.find("is not a media directory file"), std::string::npos);
    // A script that reads the dump must not get half a list from a file that is refused.
    EXPECT_EQ(notDir.out, "");

    // A dump that cannot be written out fails.
    ASSERT_EQ(Zvrdat(tmp, {"build", kSample, tmp.File("s.dat")}).status, 0);
    // On Linux, writes to /dev/full fail as if the disk were full. Systems without that device
    // skip this step. The dump has to notice the failed write and may not exit with 0.
    if (FileExists("/dev/full")) {
        ToolRun full = Zvrdat(tmp, {"dump", tmp.File("s.dat")}, "/dev/full");
        EXPECT_EQ(full.status, 1);
        EXPECT_NE(full.err.find("cannot write to standard output"), std::string::npos);
    }
}

// import and export from the shell: the report, --dry-run, the format by
// extension or --format, updates that keep Ids, and bad input that writes nothing.
TEST(Zvrdat, ImportAndExport) {
    TempDir tmp;
    const std::string dat = tmp.File("ZVR.DAT");
    WriteFileBytes(tmp.File("book.csv"),
                   "First Name;Last Name;Organization;Department;Job Title;E-mail Address\r\n"
                   "Anna;Berg;Daily Star;Culture;Editor;anna@example.org\r\n"
                   ";;Nobody;;;\r\n");
    // The dry run gives the full report and still creates no directory. The option stands before
    // the paths here and after them further down, and both orders must work.
    ToolRun dry = Zvrdat(tmp, {"import", "--dry-run", tmp.File("book.csv"), dat});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("1 to add, 0 to update (same e-mail address), 0 unchanged, 1 skipped"), std::string::npos)
        << dry.out;
    EXPECT_NE(dry.out.find("skipped, line 3: no e-mail address"), std::string::npos);
    EXPECT_FALSE(FileExists(dat));

    ToolRun made = Zvrdat(tmp, {"import", tmp.File("book.csv"), dat});
    ASSERT_EQ(made.status, 0) << made.err;
    // Traces the columns: Organization becomes name, Department detail1, and first name, last name
    // and job title are joined in detail2. The comma in "Anna Berg, Editor" is why that field is
    // quoted. The new contact gets category 0 and id 1.
    EXPECT_EQ(Zvrdat(tmp, {"dump", dat}).out,
              kHeader + "0,1,Daily Star,Culture,\"Anna Berg, Editor\",anna@example.org\n");

    // A vCard that updates Anna (same address) and adds one, with a category.
    WriteFileBytes(tmp.File("cards.txt"),
                   "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Anna Berg\r\nORG:Daily Star;Books\r\nEMAIL:ANNA@example.org\r\n"
                   "END:VCARD\r\nBEGIN:VCARD\r\nVERSION:4.0\r\nFN:Bo Li\r\nEMAIL:bo@example.org\r\nEND:VCARD\r\n");
    // The extension .txt says nothing about the format, so --format has to.
    ToolRun cards = Zvrdat(tmp, {"import", tmp.File("cards.txt"), dat, "--format", "vcard", "--category", "2"});
    ASSERT_EQ(cards.status, 0) << cards.err;
    EXPECT_NE(cards.out.find("1 to add, 1 to update"), std::string::npos) << cards.out;
    // The addresses are matched without regard to case, so the card updates the existing contact.
    // It keeps id 1 and category 0, since --category applies to new contacts, and takes over the
    // card's spelling of the address. The card has no title, so "Editor" is gone. The second card
    // has no ORG, and the person's name fills both name and detail2.
    EXPECT_EQ(Zvrdat(tmp, {"dump", dat}).out, kHeader + "0,1,Daily Star,Books,Anna Berg,ANNA@example.org\n"
                                                         "2,2,Bo Li,,Bo Li,bo@example.org\n");

    // Exports by extension; the CSV one builds the same directory again.
    ASSERT_EQ(Zvrdat(tmp, {"export", dat, tmp.File("out.vcf")}).status, 0);
    EXPECT_NE(ReadFileBytes(tmp.File("out.vcf")).find("FN:Bo Li\r\n"), std::string::npos);
    ASSERT_EQ(Zvrdat(tmp, {"export", dat, tmp.File("out.csv")}).status, 0);
    ASSERT_EQ(Zvrdat(tmp, {"build", tmp.File("out.csv"), tmp.File("again.dat")}).status, 0);
    EXPECT_EQ(ReadFileBytes(tmp.File("again.dat")), ReadFileBytes(dat));

    // Bad input: a clear message, a failing status and the directory as it was.
    const std::string before = ReadFileBytes(dat);
    WriteFileBytes(tmp.File("noheader.csv"), "anna@example.org,Anna\n");
    WriteFileBytes(tmp.File("notdir.dat"), "not a directory");
    // The rows mix content errors, status 1, with command line errors, status 2. In the second row
    // the target exists and is no directory file. It must be refused and not overwritten, which is
    // why its content is checked after the loop as well.
    struct Bad {
        std::vector<std::string> args;
        int status;
        std::string message;
    } bad[] = {
        {{"import", tmp.File("noheader.csv"), dat}, 1, "no column of the header names an e-mail address"},
        {{"import", tmp.File("out.vcf"), tmp.File("notdir.dat")}, 1, "is not a media directory file"},
        {{"import", tmp.File("book.csv"), dat, "--format", "xls"}, 2, "unknown format xls"},
        {{"import", tmp.File("book.csv"), dat, "--encoding", "koi8-r"}, 2, "unknown encoding koi8-r"},
        {{"import", tmp.File("nope.csv"), dat}, 1, "cannot read"},
        {{"import", tmp.File("ZVR.DAT"), dat}, 2, "cannot tell the format"},
        {{"export", dat, tmp.File("out.xls")}, 2, "cannot tell the format"},
        {{"import", tmp.File("book.csv"), dat, "--bogus"}, 2, "unknown option --bogus"},
    };
    for (const Bad& b : bad) {
        ToolRun run = Zvrdat(tmp, b.args);
        EXPECT_EQ(run.status, b.status) << b.message;
        EXPECT_NE(run.err.find(b.message), std::string::npos) << run.err;
    }
    EXPECT_EQ(ReadFileBytes(dat), before);
    EXPECT_EQ(ReadFileBytes(tmp.File("notdir.dat")), "not a directory");

    // A write that fails (here the Id mark's place is taken by a folder)
    // leaves the directory as it was.
    std::filesystem::remove(dat + ".ids");
    std::filesystem::create_directory(dat + ".ids");
    // This list is valid, so the run gets as far as writing. The failure then concerns the mark,
    // and the directory file beside it must not have been replaced.
    WriteFileBytes(tmp.File("more.csv"), "Email\nnew@example.org\n");
    ToolRun failed = Zvrdat(tmp, {"import", tmp.File("more.csv"), dat});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("cannot write"), std::string::npos) << failed.err;
    EXPECT_EQ(ReadFileBytes(dat), before);
}

// A directory that holds what a contact list may not: dump says so and writes
// an exact copy, and build of that copy gives the same directory back, byte
// for byte; the same for a directory damaged by flipped bits.
// A media list of international addresses: imported, exported as UTF-8, built
// again to the same directory; a bad one refused with its reason.
TEST(Zvrdat, InternationalAddresses) {
    TempDir tmp;
    const std::string dat = tmp.File("ZVR.DAT");
    WriteFileBytes(tmp.File("list.csv"), "Organization,E-mail Address\n"
                                         "Zeitung,redaktion@zeitung-m\xC3\xBCnchen.de\n"
                                         "Avis,j\xC3\xB8rn@example.org\n"
                                         "Blatt,redaktion@xn--zeitung-mnchen-osb.de\n"
                                         "Bad,x@xn--0.de\n");
    ToolRun made = Zvrdat(tmp, {"import", tmp.File("list.csv"), dat});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find("2 to add, 0 to update (same e-mail address), 0 unchanged, 2 skipped"), std::string::npos)
        << made.out;
    EXPECT_NE(made.out.find("line 4: the same address as line 2: redaktion@xn--zeitung-mnchen-osb.de"),
              std::string::npos) << made.out;
    EXPECT_NE(made.out.find("line 5: the address is not a valid e-mail address: x@xn--0.de (a label of the domain "
                            "begins with xn-- but does not decode to a valid name)"),
              std::string::npos) << made.out;
    // The addresses are stored and shown in Unicode, as they were typed, and not turned into the
    // xn-- form.
    EXPECT_EQ(Zvrdat(tmp, {"dump", dat}).out, kHeader + "0,1,Zeitung,,,redaktion@zeitung-m\xC3\xBCnchen.de\n"
                                                         "0,2,Avis,,,j\xC3\xB8rn@example.org\n");
    ASSERT_EQ(Zvrdat(tmp, {"export", dat, tmp.File("out.vcf")}).status, 0);
    EXPECT_NE(ReadFileBytes(tmp.File("out.vcf")).find("EMAIL;TYPE=INTERNET:j\xC3\xB8rn@example.org\r\n"),
              std::string::npos);
    ASSERT_EQ(Zvrdat(tmp, {"export", dat, tmp.File("out.csv")}).status, 0);
    // build has its own reading of addresses, separate from the import command's report, so this
    // shows that it accepts the international ones too.
    ASSERT_EQ(Zvrdat(tmp, {"build", tmp.File("out.csv"), tmp.File("again.dat")}).status, 0);
    EXPECT_EQ(ReadFileBytes(tmp.File("again.dat")), ReadFileBytes(dat));
}

TEST(Zvrdat, DumpOfWhatAListCannotHoldBuildsTheSameDirectory) {
    TempDir tmp;
    TMediaDirectory dir;
    // The texts are picked to trip up the copy: a byte that is no UTF-8, a tab, a line break,
    // typed text that looks like an escape, a control character in valid UTF-8, a four-byte
    // character that needs no escape, a sequence cut short, DEL and a lone backslash. Two of the
    // addresses would be refused in an ordinary list.
    const char* texts[][4] = {
        {"caf\xE9 8-bit", "tab\there", "line\r\nbreak", "a@example.com"},
        {"back\\slash \\x41", "\xC2\x85 C1 control", "\xF0\x9F\x93\xB0 fine", ""},  // no address at all
        {"cut \xE2\x82", "\x7F", "\\", "not an address"},
    };
    for (int i = 0; i < 3; ++i) {
        TMediaContact* c = NewMediaContact();
        // Gives 0, 100 and 200, which fit in the eight bits of the category.
        c->Category = static_cast<std::uint8_t>(i * 100);
        c->Id = 7;  // the same Id three times
        CopyToSlot(c->Name, kContactTextSlot, texts[i][0]);
        CopyToSlot(c->Detail1, kContactTextSlot, texts[i][1]);
        CopyToSlot(c->Detail2, kContactTextSlot, texts[i][2]);
        CopyToSlot(c->EMail, kContactTextSlot, texts[i][3]);
        // The contact is handed to the directory here and is not freed by the test.
        dir.Add(c);
    }
    // Written through the library and not with build, which refuses such contacts in an ordinary
    // list.
    ASSERT_TRUE(WriteDirectoryFile(dir, tmp.File("odd.dat")));
    ToolRun dumped = Zvrdat(tmp, {"dump", tmp.File("odd.dat")});
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_NE(dumped.err.find("exact copy"), std::string::npos) << dumped.err;
    // rfind with position 0 can match only at the very start, so this asks whether the output
    // begins with the marker line and then the header.
    EXPECT_EQ(dumped.out.rfind(std::string(kExactCsvMarker) + "\n" + kHeader, 0), 0u);
    // Only printable text in the copy: no control byte, nothing that is not UTF-8.
    for (unsigned char b : dumped.out) EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F)) << int(b);
    EXPECT_NE(dumped.out.find("caf\\xE9"), std::string::npos);
    // A backslash in the data is doubled. The typed characters \x41 therefore come out with two
    // backslashes, and build does not take them for an escape that means the letter A.
    EXPECT_NE(dumped.out.find("back\\\\slash \\\\x41"), std::string::npos);
    WriteFileBytes(tmp.File("odd.csv"), dumped.out);
    ToolRun built = Zvrdat(tmp, {"build", tmp.File("odd.csv"), tmp.File("back.dat")});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(ReadFileBytes(tmp.File("back.dat")), ReadFileBytes(tmp.File("odd.dat")));

    // The sample with 200 flipped bits: what loads of it comes back.
    ASSERT_EQ(Zvrdat(tmp, {"build", kSample, tmp.File("sample.dat")}).status, 0);
    std::string bytes = ReadFileBytes(tmp.File("sample.dat"));
    std::mt19937 rng(19);
    // Flips one bit at a time and never touches the first 30 bytes, because the load below must
    // still succeed. The seed is fixed and mt19937 is defined exactly by the standard, so a
    // failure can be repeated with the same damage.
    for (int k = 0; k < 200; ++k) bytes[30 + rng() % (bytes.size() - 30)] ^= static_cast<char>(1 << (rng() % 8));
    WriteFileBytes(tmp.File("flipped.dat"), bytes);
    TMediaDirectory loaded;
    // Loading the damaged file and writing it out again gives the yardstick: the contacts that can
    // still be read. The rebuilt file is compared with this one and not with the damaged bytes,
    // which it cannot reproduce.
    ASSERT_TRUE(LoadDirectoryFile(&loaded, tmp.File("flipped.dat")));
    ASSERT_TRUE(WriteDirectoryFile(loaded, tmp.File("loaded.dat")));
    dumped = Zvrdat(tmp, {"dump", tmp.File("flipped.dat")});
    // Damage is no failure for dump: it writes what it could load, exits with 0 and gives the
    // warning on standard error.
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_NE(dumped.err.find("is damaged"), std::string::npos) << dumped.err;
    WriteFileBytes(tmp.File("flipped.csv"), dumped.out);
    built = Zvrdat(tmp, {"build", tmp.File("flipped.csv"), tmp.File("rebuilt.dat")});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(ReadFileBytes(tmp.File("rebuilt.dat")), ReadFileBytes(tmp.File("loaded.dat")));

    // A copy with an escape that dump never writes is refused by line.
    WriteFileBytes(tmp.File("bad.csv"), std::string(kExactCsvMarker) + "\n" + kHeader + "0,1,a\\q,,,\n");
    built = Zvrdat(tmp, {"build", tmp.File("bad.csv"), tmp.File("bad.dat")});
    EXPECT_EQ(built.status, 1);
    EXPECT_NE(built.err.find("line 3:"), std::string::npos) << built.err;
    EXPECT_FALSE(FileExists(tmp.File("bad.dat")));
}
