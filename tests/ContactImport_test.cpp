// Importing contacts: the CSV layouts of the common address book exports
// (written by hand after each one's documented header), quoting, encodings,
// vCard folding and encodings, the preview's counts, stable Ids, the Id mark,
// a project's selection across an import and a delete, and vCards written and
// read by Python's vobject, which shares no code with ours.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/TextEncoding.h"
#include "base/TextFormat.h"
#include "media/ContactImport.h"
#include "media/Selection.h"
#include "project/ReleaseRecord.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;

namespace {

// What a contact becomes in the directory.
struct Want {
    std::string name, detail1, detail2, email;
};

std::vector<Want> Imported(const TImportedFile& in, std::vector<std::string>* skipped = nullptr) {
    TMediaDirectory dir;
    TImportPlan plan = PlanImport(dir, in.contacts, {}, 0);
    std::vector<Want> out;
    for (const TImportStep& s : plan.steps) {
        if (s.action == iaSkip) {
            if (skipped) skipped->push_back(Fmt("%d: %s", s.line, s.reason));
            continue;
        }
        out.push_back({s.contact.name, s.contact.detail1, s.contact.detail2, s.contact.email});
    }
    return out;
}

void ExpectContacts(const std::vector<Want>& got, const std::vector<Want>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << what << " #" << i;
        EXPECT_EQ(got[i].detail1, want[i].detail1) << what << " #" << i;
        EXPECT_EQ(got[i].detail2, want[i].detail2) << what << " #" << i;
        EXPECT_EQ(got[i].email, want[i].email) << what << " #" << i;
    }
}

std::string Utf16Le(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

void AddContact(TMediaDirectory& dir, std::int32_t id, const std::string& email, const std::string& name = "Outlet") {
    TMediaContact* c = NewMediaContact();
    c->Id = id;
    CopyToSlot(c->Name, kContactTextSlot, name);
    CopyToSlot(c->EMail, kContactTextSlot, email);
    ASSERT_GE(dir.Add(c), 0);
}

}  // namespace

// Each export as its documentation lays the header out, with the columns that
// matter filled and the others empty.
TEST(ContactImport, AddressBookLayouts) {
    const Want anna{"Daily Star", "Culture", "Anna Berg, Arts Editor", "anna@example.org"};
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Want> want;
    };
    const Case cases[] = {
        {"desktop mail client",
         "First Name,Last Name,Display Name,Nickname,Primary Email,Secondary Email,Screen Name,Work Phone,"
         "Home Phone,Fax Number,Pager Number,Mobile Number,Home Address,Home Address 2,Home City,Home State,"
         "Home ZipCode,Home Country,Work Address,Work Address 2,Work City,Work State,Work ZipCode,Work Country,"
         "Job Title,Department,Organization,Web Page 1,Web Page 2,Birth Year,Birth Month,Birth Day,Custom 1,"
         "Custom 2,Custom 3,Custom 4,Notes,\r\n"
         "Anna,Berg,Anna Berg,,anna@example.org,,,,,,,,,,,,,,,,,,,,Arts Editor,Culture,Daily Star,,,,,,,,,,"
         "\"two\r\nlines\",\r\n"
         "Bo,Li,,,,bo@example.org,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,\r\n",
         {anna, {"Bo Li", "", "Bo Li", "bo@example.org"}}},
        {"web mail (older layout)",
         "Name,Given Name,Additional Name,Family Name,Yomi Name,Given Name Yomi,Additional Name Yomi,"
         "Family Name Yomi,Name Prefix,Name Suffix,Initials,Nickname,Short Name,Maiden Name,Birthday,Gender,"
         "Location,Billing Information,Directory Server,Mileage,Occupation,Hobby,Sensitivity,Priority,Subject,"
         "Notes,Language,Photo,Group Membership,E-mail 1 - Type,E-mail 1 - Value,Organization 1 - Type,"
         "Organization 1 - Name,Organization 1 - Yomi Name,Organization 1 - Title,Organization 1 - Department\n"
         "Anna Berg,Anna,,Berg,,,,,,,,,,,,,,,,,,,,,,,,,* myContacts,* Work,anna@example.org,,Daily Star,,"
         "Arts Editor,Culture\n",
         {anna}},
        {"web mail (newer layout)",
         "First Name,Middle Name,Last Name,Phonetic First Name,Phonetic Middle Name,Phonetic Last Name,"
         "Name Prefix,Name Suffix,Nickname,File As,Organization Name,Organization Title,Organization Department,"
         "Birthday,Notes,Photo,Labels,E-mail 1 - Label,E-mail 1 - Value,E-mail 2 - Label,E-mail 2 - Value\n"
         "Anna,,Berg,,,,,,,,Daily Star,Arts Editor,Culture,,,,* myContacts,* Work,anna@example.org,,\n"
         "Carl,J.,Dunn,,,,,,,,,,,,,,,,,* Home,carl@example.org\n",
         {anna, {"Carl J. Dunn", "", "Carl J. Dunn", "carl@example.org"}}},
        // Here "Title" is the salutation; the job is "Job Title".
        {"desktop office suite",
         "Title,First Name,Middle Name,Last Name,Suffix,Company,Department,Job Title,Business Street,"
         "E-mail Address,E-mail Type,E-mail Display Name,E-mail 2 Address\r\n"
         "Ms.,Anna,,Berg,,Daily Star,Culture,Arts Editor,,anna@example.org,SMTP,Anna Berg (anna@example.org),\r\n",
         {anna}},
        {"spreadsheet, semicolons, German names, Windows-1252",
         "Name;Firma;Ressort;Position;E-Mail\r\n"
         "J\xFCrgen M\xFCller;Der Bote;Wirtschaft;Redakteur;jm@example.de\r\n",
         {{"Der Bote", "Wirtschaft", "J\u00fcrgen M\u00fcller, Redakteur", "jm@example.de"}}},
        {"UTF-16 with tabs", Utf16Le("E-mail\tCompany\tFull Name\r\nanna@example.org\tDaily Star\tAnna Berg\r\n"),
         {{"Daily Star", "", "Anna Berg", "anna@example.org"}}},
        {"our own layout, with a BOM",
         "\xEF\xBB\xBF" "category,id,name,detail1,detail2,email\n3,77,Channel 9,News,\"Dee, Anchor\",d@example.org\n",
         {{"Channel 9", "News", "Dee, Anchor", "d@example.org"}}},
    };
    for (const Case& c : cases) {
        TImportedFile in = ReadContactFile(c.bytes, cfCsv);
        ASSERT_EQ(in.error, "") << c.what;
        ExpectContacts(Imported(in), c.want, c.what);
    }
}

TEST(ContactImport, ColumnGuessAndOwnLayout) {
    const std::vector<TColumnRole> roles = GuessColumns({"category", "id", "name", "detail1", "detail2", "email"});
    EXPECT_EQ(roles, (std::vector<TColumnRole>{crCategory, crId, crName, crDetail1, crDetail2, crEmail}));
    // The first address column wins; a later one of the same role is not taken.
    EXPECT_EQ(GuessColumns({"Mailing Address", "E-mail Type", "E-Mail-Adresse", "E-mail 2"}),
              (std::vector<TColumnRole>{crIgnore, crIgnore, crEmail, crIgnore}));
    // Our layout keeps its Id and category; a label counts as the category too.
    TImportedFile in = ReadContactFile("category,id,name,detail1,detail2,email\n4,900,A,,,a@example.org\n"
                                       "Radio,901,B,,,b@example.org\n",
                                       cfCsv);
    ASSERT_EQ(in.error, "");
    TMediaDirectory dir;
    TImportPlan plan = PlanImport(dir, in.contacts, {}, 0);
    ASSERT_EQ(plan.added, 2);
    EXPECT_EQ(plan.steps[0].contact.id, 900);
    EXPECT_EQ(plan.steps[0].contact.category, 4);
    EXPECT_EQ(plan.steps[1].contact.category, 2);
}

TEST(ContactImport, CsvQuotingAndFaults) {
    // Quoted delimiters, doubled quotes, line breaks in a field, CR, LF and CR LF.
    TImportedFile in = ReadContactFile("Email;Organization;Department\r"
                                       "a@example.org;\"Star; Daily\";\"Arts \"\"and\"\" books\"\n"
                                       "b@example.org;\"Two\r\nlines\";\r\n",
                                       cfCsv);
    ASSERT_EQ(in.error, "");
    ExpectContacts(Imported(in),
                   {{"Star; Daily", "Arts \"and\" books", "", "a@example.org"}, {"Two lines", "", "", "b@example.org"}},
                   "quoting");
    EXPECT_EQ(in.contacts[1].line, 3);

    // The delimiter is the one the header holds most of outside its quotes:
    // here commas, though a quoted name holds more semicolons and tabs.
    const TCsvTable table =
        ReadCsvTable("\"Company; Desk; Beat\t\t\t\",Email\nStar,a@example.org\n");
    ASSERT_EQ(table.error, "");
    EXPECT_EQ(table.delimiter, ',');
    EXPECT_EQ(table.header, (std::vector<std::string>{"Company; Desk; Beat", "Email"}));

    struct Bad {
        std::string bytes, error;
    } bad[] = {
        {"", "the file is empty"},
        {"anna@example.org,Anna\n", "no column of the header names an e-mail address"},
        {"Email,Name\n\"a@example.org,Anna\n", "line 2: a quoted field that starts here is never closed"},
        {"Email,Name\na@example.org,An\"na\n", "line 2: a quote inside a field"},
    };
    for (const Bad& b : bad) {
        TImportedFile r = ReadContactFile(b.bytes, cfCsv);
        EXPECT_NE(r.error.find(b.error), std::string::npos) << r.error;
        EXPECT_TRUE(r.contacts.empty());
    }
}

// Files that are not what they claim, or too big: a clear message and no
// contacts, or a preview that names what it skips.
TEST(ContactImport, BadFiles) {
    std::string million = "Email\n";
    for (int i = 0; i < 1000000; ++i) million += "x@example.org\n";
    struct Case {
        const char* what;
        std::string bytes;
        TContactFormat format;
        std::string error;
    } cases[] = {
        {"a million lines", million, cfCsv, "line 100002: the file holds more than 100000 records"},
        {"CSV called vCard", "Email,Name\na@example.org,A\n", cfVCard, "not a vCard file"},
        {"binary called CSV", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), cfCsv,
         "no column of the header names an e-mail address"},
        {"vCard called CSV", "BEGIN:VCARD\r\nEMAIL:a@example.org\r\nEND:VCARD\r\n", cfCsv,
         "no column of the header names an e-mail address"},
    };
    for (const Case& c : cases) {
        TImportedFile in = ReadContactFile(c.bytes, c.format);
        EXPECT_NE(in.error.find(c.error), std::string::npos) << c.what << ": " << in.error;
        EXPECT_TRUE(in.contacts.empty()) << c.what;
    }
    // An enormous field and bytes that are not UTF-8 in a file that is
    // otherwise UTF-8: the row is skipped, or the bytes shown as U+FFFD.
    TImportedFile in = ReadContactFile("Email,Organization\nbig@example.org," + std::string(10 << 20, 'x') +
                                           "\nbad@example.org,Caf\xC3\xA9 \xFF\n",
                                       cfCsv, teUtf8);
    ASSERT_EQ(in.error, "");
    std::vector<std::string> skipped;
    const std::vector<Want> got = Imported(in, &skipped);
    EXPECT_EQ(skipped, (std::vector<std::string>{"2: the name is 10485760 bytes long; a contact holds at most 254"}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "Caf\u00e9 \uFFFD");
}

TEST(ContactImport, Encodings) {
    struct Case {
        std::string bytes;
        TTextEncoding given, used;
        std::string text;
    } cases[] = {
        {"Caf\xC3\xA9", teAuto, teUtf8, "Caf\u00e9"},
        {"\xEF\xBB\xBF" "Caf\xC3\xA9", teAuto, teUtf8, "Caf\u00e9"},
        {"Caf\xE9 \x80", teAuto, teWindows1252, "Caf\u00e9 \u20ac"},
        {"\xA4", teLatin9, teLatin9, "\u20ac"},
        {"\xA4", teLatin1, teLatin1, "\u00a4"},
        {"\x8E", teMacRoman, teMacRoman, "\u00e9"},
        {std::string("\xFE\xFF\x00\x41\xD8\x3D\xDE\x00", 8), teAuto, teUtf16Be, "A\U0001F600"},
        {std::string("\xFF\xFE\x41\x00\x00\xD8", 6), teAuto, teUtf16Le, "A\uFFFD"},  // a lone surrogate
        // Chosen UTF-8 keeps what is valid; each bad byte is one U+FFFD and
        // never takes the byte after it along.
        {"a\xE2\x82" "b\xFF", teUtf8, teUtf8, "a\uFFFD\uFFFDb\uFFFD"},
    };
    for (const Case& c : cases) {
        TTextEncoding used = teAuto;
        EXPECT_EQ(DecodeText(c.bytes, c.given, &used), c.text);
        EXPECT_EQ(used, c.used);
    }
    EXPECT_EQ(EncodingByName("Latin1"), teLatin1);
    EXPECT_EQ(EncodingByName("koi8-r"), teEncodingCount);
}

TEST(ContactImport, VCards) {
    const std::string cards =
        // 3.0, folded lines (a space and a tab), escapes, two addresses of which the second is preferred.
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Anna\r\n  Berg\r\nN:Berg;Anna;;;\r\nORG:Daily Star\\, Ltd;Cul\r\n\tture\r\n"
        "TITLE:Arts Editor\r\nEMAIL;TYPE=INTERNET:old@example.org\r\nEMAIL;TYPE=INTERNET,pref:anna@example.org\r\n"
        "END:VCARD\r\n"
        // 4.0 with PREF, an organisation card, LF line ends, a group prefix, a category.
        "BEGIN:VCARD\nVERSION:4.0\nKIND:org\nFN:Radio North\nORG:Radio North\nitem1.EMAIL;PREF=1:news@example.org\n"
        "CATEGORIES:radio,local\nEND:VCARD\n"
        // 2.1 quoted-printable with a soft line break and its charset.
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=FC=\r\nrgen\r\n"
        "ORG;CHARSET=UTF-8;QUOTED-PRINTABLE:Der Bote;Wirtsch=C3=A4ft\r\nEMAIL;INTERNET;PREF:jm@example.de\r\n"
        "END:VCARD\r\n"
        // A base64 value, and an AGENT card inside that is not a contact of its own.
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN;ENCODING=b;CHARSET=UTF-8:w4lsaW5l\r\nEMAIL:eline@example.org\r\n"
        "AGENT:BEGIN:VCARD\r\nBEGIN:VCARD\r\nFN:Agent\r\nEMAIL:agent@example.org\r\nEND:VCARD\r\nEND:VCARD\r\n"
        // Without an address; then a card that is never closed.
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Nobody\r\nEND:VCARD\r\n"
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cut\r\nEMAIL:cut@example.org\r\n";
    TImportedFile in = ReadVCards(cards);
    ASSERT_EQ(in.error, "");
    std::vector<std::string> skipped;
    ExpectContacts(Imported(in, &skipped),
                   {{"Daily Star, Ltd", "Culture", "Anna Berg, Arts Editor", "anna@example.org"},
                    {"Radio North", "", "", "news@example.org"},
                    {"Der Bote", "Wirtsch\u00e4ft", "J\u00fcrgen M\u00fcller", "jm@example.de"},
                    {"\u00c9line", "", "\u00c9line", "eline@example.org"}},
                   "vcards");
    EXPECT_EQ(in.contacts[1].category, 2);
    EXPECT_EQ(skipped, (std::vector<std::string>{"37: the card has no e-mail address",
                                                 "41: the card is not closed with END:VCARD"}));
    EXPECT_NE(ReadVCards("Email,Name\na@example.org,A\n").error.find("not a vCard file"), std::string::npos);
}

// A card's category from the words of its CATEGORIES, else of its ROLE, as
// address books write them; the role stands in for a missing title.
TEST(ContactImport, VCardCategoryFromItsCategoriesOrRole) {
    struct Case {
        std::string lines;
        std::int32_t category;
        std::string detail2;
    } cases[] = {
        {"KIND:org\nFN:Kestrel FM\nORG:Kestrel FM\nCATEGORIES:Local Radio Station,Arts\n", 2, ""},
        {"FN:Lea Brandt\nROLE:TV Reporter\n", 3, "Lea Brandt, TV Reporter"},
        {"FN:Lea Brandt\nTITLE:Editor\nROLE:Radio presenter\nCATEGORIES:Weekly paper\n", 0, "Lea Brandt, Editor"},
        // A category named as it is wins over one a word of another entry names.
        {"FN:Ola Dahl\nCATEGORIES:TV guide,magazine\n", 1, "Ola Dahl"},
        {"FN:Ola Dahl\nCATEGORIES:friends\nROLE:Head of news\n", -1, "Ola Dahl, Head of news"},
    };
    for (const Case& c : cases) {
        const TImportedFile in =
            ReadVCards("BEGIN:VCARD\nVERSION:4.0\n" + c.lines + "EMAIL:x@example.org\nEND:VCARD\n");
        ASSERT_EQ(in.contacts.size(), 1u) << c.lines;
        EXPECT_EQ(in.contacts[0].category, c.category) << c.lines;
        const std::vector<Want> got = Imported(in);
        ASSERT_EQ(got.size(), 1u) << c.lines;
        EXPECT_EQ(got[0].detail2, c.detail2) << c.lines;
    }
}

TEST(ContactImport, PreviewCountsAndReasons) {
    TMediaDirectory dir;
    AddContact(dir, 500, "Same@Example.org", "Old name");
    AddContact(dir, 501, "kept@example.org", "Kept");
    const std::string csv = "Email,Organization,Job Title\n"
                            "same@example.org,New name,\n"      // updates 500
                            "kept@example.org,Kept,\n"          // nothing changes
                            "new@example.org,New,\n"            // added
                            ",Nobody,\n"                        // no address
                            "not an address,Bad,\n"             // refused by the check
                            "NEW@example.org,Twice,\n"          // same address as line 4
                            "long@example.org,Long," + std::string(260, 'x') + "\n";  // detail2 too long
    TImportedFile in = ReadContactFile(csv, cfCsv);
    ASSERT_EQ(in.error, "");
    TImportPlan plan = PlanImport(dir, in.contacts, {}, 0);
    EXPECT_EQ(plan.added, 1);
    EXPECT_EQ(plan.updated, 1);
    EXPECT_EQ(plan.unchanged, 1);
    EXPECT_EQ(plan.skipped, 4);
    const std::string report = ImportReport(plan);
    for (const char* part : {"1 to add, 1 to update (same e-mail address), 1 unchanged, 4 skipped",
                             "line 5: no e-mail address", "line 6: the address is not a valid e-mail address",
                             "line 7: the same address as line 4", "line 8: the second detail is 260 bytes long"})
        EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;

    // Nothing changes until the plan is applied; then the update keeps the Id
    // and the state, and the new contact gets an Id above every other.
    EXPECT_EQ(SlotText(dir.Items(0)->Name), "Old name");
    dir.Items(0)->State = rsSent;
    ApplyImport(&dir, plan);
    ASSERT_EQ(dir.Count(), 3);
    EXPECT_EQ(SlotText(dir.Items(0)->Name), "New name");
    EXPECT_EQ(dir.Items(0)->Id, 500);
    EXPECT_EQ(dir.Items(0)->State, rsSent);
    EXPECT_EQ(dir.Items(2)->Id, 502);
    EXPECT_EQ(plan.idMark, 502);
}

TEST(ContactImport, FullDirectorySkipsTheRest) {
    TMediaDirectory dir;
    for (std::int32_t i = 0; i < kMaxListEntries - 1; ++i) AddContact(dir, i + 1, "c" + std::to_string(i) + "@example.org");
    TImportedFile in = ReadContactFile("Email\na@example.org\nb@example.org\nc1@example.org\n", cfCsv);
    TImportPlan plan = PlanImport(dir, in.contacts, {}, 0);
    EXPECT_EQ(plan.added, 1);
    EXPECT_EQ(plan.unchanged, 1);  // an address the directory has still updates
    ASSERT_EQ(plan.skipped, 1);
    EXPECT_NE(ImportReport(plan).find("line 3: the directory is full (16380 contacts)"), std::string::npos);
}

// Projects keep their selection by Id: it must name the same contacts after
// an import that updates them and after a contact is deleted, and a deleted
// contact's Id must not come back with the next new one.
TEST(ContactImport, SelectionSurvivesImportAndDelete) {
    TempDir tmp;
    const std::string path = tmp.File("ZVR.DAT");
    TMediaDirectory dir;
    for (int i = 0; i < 4; ++i) AddContact(dir, 10 + i, "c" + std::to_string(i) + "@example.org");
    ASSERT_TRUE(SaveDirectory(dir, path, 0));
    dir.Items(1)->State = rsSelected;
    dir.Items(3)->State = rsSent;
    zarvo::test::Record project = zarvo::test::NewRecord();
    TakeFromDirectory(dir, &project->Selection);

    // An import that updates contact 1 and adds one.
    TImportedFile in = ReadContactFile("Email,Organization\nc1@example.org,Renamed\nnew@example.org,New\n", cfCsv);
    TImportPlan plan = PlanImport(dir, in.contacts, {}, ReadIdMark(path));
    ApplyImport(&dir, plan);
    ASSERT_TRUE(SaveDirectory(dir, path, plan.idMark));
    EXPECT_EQ(dir.Items(4)->Id, 14);

    // Delete the newest contact (the highest Id) and contact 1.
    for (std::int32_t index : {4, 1}) ASSERT_TRUE(dir.Remove(index));
    ASSERT_TRUE(SaveDirectory(dir, path, plan.idMark));

    TMediaDirectory back;
    ASSERT_TRUE(LoadDirectoryFile(&back, path));
    ApplyToDirectory(&back, project->Selection);
    ASSERT_EQ(back.Count(), 3);
    EXPECT_EQ(back.Items(0)->State, rsUnselected);
    EXPECT_EQ(back.Items(2)->Id, 13);
    EXPECT_EQ(back.Items(2)->State, rsSent);
    // The mark remembers Id 14, though no contact has it any more.
    EXPECT_EQ(ReadIdMark(path), 14);
    TImportPlan next = PlanImport(back, ReadContactFile("Email\nlater@example.org\n", cfCsv).contacts, {}, ReadIdMark(path));
    EXPECT_EQ(next.steps[0].contact.id, 15);
    // A file in our own layout that names the deleted Id does not get it back;
    // an Id above all that were given out is kept.
    next = PlanImport(back,
                      ReadContactFile("category,id,name,detail1,detail2,email\n0,14,A,,,a@example.org\n"
                                      "0,40,B,,,b@example.org\n",
                                      cfCsv)
                          .contacts,
                      {}, ReadIdMark(path));
    EXPECT_EQ(next.steps[0].contact.id, 15);
    EXPECT_EQ(next.steps[1].contact.id, 40);
}

TEST(ContactImport, FailedWriteKeepsThePreviousDirectory) {
    TempDir tmp;
    const std::string path = tmp.File("ZVR.DAT");
    TMediaDirectory dir;
    AddContact(dir, 1, "a@example.org");
    ASSERT_TRUE(SaveDirectory(dir, path, 0));
    const std::string before = ReadFileBytes(path);
    AddContact(dir, 2, "b@example.org");
    // A folder where the mark goes: the save fails before the directory is touched.
    std::filesystem::remove(IdMarkPath(path));
    std::filesystem::create_directory(IdMarkPath(path));
    EXPECT_FALSE(SaveDirectory(dir, path, 0));
    EXPECT_EQ(ReadFileBytes(path), before);
}

TEST(ContactImport, TheUsersOwnCopy) {
    TempDir tmp;
    const std::string sample = tmp.File("ZVR.DAT");
    const std::string own = tmp.File("data/zarvo-press-release/ZVR.DAT");
    zarvo::test::ScopedEnv data("XDG_DATA_HOME", tmp.File("data"));
    // No sample yet: the user's path, and no file made.
    EXPECT_EQ(UserDirectoryFile(sample), own);
    EXPECT_FALSE(zarvo::test::FileExists(own));
    WriteFileBytes(sample, "sample bytes");
    EXPECT_EQ(UserDirectoryFile(sample), own);
    EXPECT_EQ(ReadFileBytes(own), "sample bytes");
    // Once there, the copy is kept whatever becomes of the sample.
    WriteFileBytes(sample, "a newer sample");
    EXPECT_EQ(UserDirectoryFile(sample), own);
    EXPECT_EQ(ReadFileBytes(own), "sample bytes");
    // Without any data folder, the sample itself.
    zarvo::test::ScopedEnv noData("XDG_DATA_HOME", std::nullopt), noHome("HOME", std::nullopt);
    EXPECT_EQ(UserDirectoryFile(sample), sample);
}

// vobject writes cards the way a Python address book would; our reader takes
// them, and our export goes back through vobject's parser.
TEST(ContactImport, VobjectRoundTrip) {
    TempDir tmp;
    const std::string script = R"PY(
import sys, vobject
cards = []
for fn, org, title, email in [("Anna Berg", ["Daily Star", "Culture"], "Arts Editor", "anna@example.org"),
                              ("J\u00fcrgen M\u00fcller, Jr.", ["Der Bote; Wirtschaft"], None, "jm@example.de")]:
    c = vobject.vCard()
    c.add('n').value = vobject.vcard.Name(family=fn.split()[-1], given=fn.split()[0])
    c.add('fn').value = fn
    c.add('org').value = org
    if title: c.add('title').value = title
    c.add('email').value = email
    c.email.type_param = 'INTERNET'
    c.add('note').value = "a note " * 20
    cards.append(c.serialize())
open(sys.argv[1], 'w', newline='').write(''.join(cards))
# Read back our export and print one line a card.
for v in vobject.readComponents(open(sys.argv[2], newline='').read()):
    org = v.org.value if hasattr(v, 'org') else []
    title = v.title.value if hasattr(v, 'title') else ''
    print('|'.join([v.fn.value, ';'.join(org), title, v.email.value, v.uid.value]))
)PY";
    WriteFileBytes(tmp.File("rt.py"), script);

    TMediaDirectory dir;
    AddContact(dir, 7, "x@example.org", "Star, Daily; Ltd");
    CopyToSlot(dir.Items(0)->Detail1, kContactTextSlot, "Arts \\ books");
    CopyToSlot(dir.Items(0)->Detail2, kContactTextSlot, std::string(100, 'P') + " \u00c9, Critic");
    AddContact(dir, 8, "y@example.org", "Radio North");
    ASSERT_TRUE(WriteWholeFile(tmp.File("ours.vcf"), WriteVCards(dir, nullptr)));
    // Folded, and no line longer than 75 bytes.
    const std::string ours = ReadFileBytes(tmp.File("ours.vcf"));
    EXPECT_NE(ours.find("\r\n "), std::string::npos);
    for (std::size_t at = 0, end; (end = ours.find("\r\n", at)) != std::string::npos; at = end + 2)
        EXPECT_LE(end - at, 75u);

    zarvo::test::ProgramRun run =
        zarvo::test::RunProgram(tmp, {"/usr/bin/python3", tmp.File("rt.py"), tmp.File("theirs.vcf"), tmp.File("ours.vcf")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(100, 'P') + " \u00c9|Star, Daily; Ltd;Arts \\ books|Critic|x@example.org|urn:zarvo:contact:7\n"
                       "Radio North|Radio North||y@example.org|urn:zarvo:contact:8\n");

    TImportedFile theirs = ReadVCards(ReadFileBytes(tmp.File("theirs.vcf")));
    ASSERT_EQ(theirs.error, "");
    ExpectContacts(Imported(theirs),
                   {{"Daily Star", "Culture", "Anna Berg, Arts Editor", "anna@example.org"},
                    {"Der Bote; Wirtschaft", "", "J\u00fcrgen M\u00fcller, Jr.", "jm@example.de"}},
                   "vobject");

    // Our export read by our reader gives the directory back, Ids included.
    TMediaDirectory again;
    TImportPlan plan = PlanImport(again, ReadVCards(ours).contacts, {}, 0);
    ApplyImport(&again, plan);
    ASSERT_EQ(again.Count(), 2);
    for (std::int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(again.Items(i)->Id, dir.Items(i)->Id);
        EXPECT_EQ(SlotText(again.Items(i)->Name), SlotText(dir.Items(i)->Name));
        EXPECT_EQ(SlotText(again.Items(i)->Detail1), SlotText(dir.Items(i)->Detail1));
        EXPECT_EQ(SlotText(again.Items(i)->Detail2), SlotText(dir.Items(i)->Detail2));
    }
}

// International addresses from an address book and from vCards: taken as
// typed in NFC, one mailbox in either spelling of its domain, and each refusal
// with its reason.
TEST(ContactImport, InternationalAddresses) {
    const std::string csv = "Email,Organization\n"
                            "redaktion@zeitung-m\xC3\xBCnchen.de,Zeitung\n"          // 2: kept as typed
                            "j\xC3\xB8rn@example.org,Avis\n"                          // 3: UTF-8 local part
                            "REDAKTION@xn--zeitung-mnchen-osb.de,Zeitung again\n"     // 4: the same as line 2
                            "jo\xCC\x88rn@example.org,Decomposed\n"                  // 5: kept in NFC
                            "x@xn--0.de,Bad A-label\n"                                // 6
                            "x@a\xE2\x92\x88" "com.de,Disallowed\n"                  // 7
                            "x@\xCC\x88" "a.de,Combining\n";                         // 8
    std::string longLabel = "x@";
    for (int i = 0; i < 60; ++i) longLabel += "\xC3\xA4";
    TImportedFile in = ReadContactFile(csv + longLabel + ".de,Long\n", cfCsv);  // 9
    ASSERT_EQ(in.error, "");
    std::vector<std::string> skipped;
    ExpectContacts(Imported(in, &skipped),
                   {{"Zeitung", "", "", "redaktion@zeitung-m\xC3\xBCnchen.de"},
                    {"Avis", "", "", "j\xC3\xB8rn@example.org"},
                    {"Decomposed", "", "", "j\xC3\xB6rn@example.org"}},
                   "csv");
    ASSERT_EQ(skipped.size(), 5u);
    EXPECT_EQ(skipped[0], "4: the same address as line 2: REDAKTION@xn--zeitung-mnchen-osb.de");
    const char* reasons[] = {"a label of the domain begins with xn-- but does not decode to a valid name",
                             "the domain holds a character that domain names may not use",
                             "a label of the domain begins with a combining mark",
                             "longer than 63 characters once converted to its ASCII form"};
    for (std::size_t i = 0; i < std::size(reasons); ++i)
        EXPECT_NE(skipped[i + 1].find(reasons[i]), std::string::npos) << skipped[i + 1];

    // A directory that holds the U-label spelling takes the A-label one as an
    // update of the same contact.
    TMediaDirectory dir;
    AddContact(dir, 1, "redaktion@zeitung-m\xC3\xBCnchen.de", "Zeitung");
    const std::string cards = "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Zeitung\r\nORG:Zeitung M\xC3\xBCnchen\r\n"
                              "EMAIL:Redaktion@XN--ZEITUNG-MNCHEN-OSB.DE\r\nEND:VCARD\r\n"
                              "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:J\xC3\xB8rn\r\nORG:Avis\r\n"
                              "EMAIL:mailto:j%C3%B8rn@%C3%B8stby.no\r\nEND:VCARD\r\n";
    TImportedFile vc = ReadVCards(cards);
    ASSERT_EQ(vc.error, "");
    TImportPlan plan = PlanImport(dir, vc.contacts, {}, 0);
    EXPECT_EQ(plan.updated, 1);
    EXPECT_EQ(plan.added, 1);
    ApplyImport(&dir, plan);
    ASSERT_EQ(dir.Count(), 2);
    EXPECT_EQ(dir.Items(0)->Id, 1);
    EXPECT_EQ(SlotText(dir.Items(1)->EMail), "j\xC3\xB8rn@\xC3\xB8stby.no");

    // Our vCards carry the addresses as UTF-8, which vobject reads as such.
    TempDir tmp;
    ASSERT_TRUE(WriteWholeFile(tmp.File("ours.vcf"), WriteVCards(dir, nullptr)));
    WriteFileBytes(tmp.File("read.py"), "import sys, vobject\n"
                                        "for v in vobject.readComponents(open(sys.argv[1], encoding='utf-8').read()):\n"
                                        "    sys.stdout.buffer.write((v.email.value + '\\n').encode('utf-8'))\n");
    zarvo::test::ProgramRun run =
        zarvo::test::RunProgram(tmp, {"/usr/bin/python3", tmp.File("read.py"), tmp.File("ours.vcf")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Redaktion@XN--ZEITUNG-MNCHEN-OSB.DE\nj\xC3\xB8rn@\xC3\xB8stby.no\n");
}
