// The contact CSV reader and writer: records and quoting, the checks on every
// field, and what the writer gives back.
#include "media/ContactCsv.h"
#include "media/ContactImport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace zarvo;

namespace {

const std::string kHeader = "category,id,name,detail1,detail2,email\n";

// Runs ReadCsvRecord to the end of the input and returns the fields of every record as raw text,
// with no contact checks. Line numbers are appended to lines without clearing it, so pass an empty
// vector for each input. After a fault the records read before it are still returned; only error
// tells that the input was bad.
std::vector<std::vector<std::string>> Records(std::string_view bytes, std::vector<std::int32_t>* lines = nullptr,
                                              std::string* error = nullptr) {
    TCsvCursor cur{bytes};
    TCsvRecord rec;
    std::string err;
    std::vector<std::vector<std::string>> out;
    int r;
    // A positive result means rec was filled, zero means the input is used up, and a negative one
    // means err holds the message.
    while ((r = ReadCsvRecord(cur, rec, err)) > 0) {
        out.push_back(rec.fields);
        if (lines) lines->push_back(rec.line);
    }
    if (error) *error = r < 0 ? err : "";
    return out;
}

}  // namespace

TEST(CsvRecord, Quoting) {
    using R = std::vector<std::vector<std::string>>;
    struct Case {
        std::string in;
        R want;
        std::vector<std::int32_t> lines;
    } cases[] = {
        {"a,b,c\n", {{"a", "b", "c"}}, {1}},
        {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, {1, 2}},
        {"a,b\rc", {{"a", "b"}, {"c"}}, {1, 2}},  // a lone CR ends a line too; no final line end
        {"\"x, y\",\"say \"\"hi\"\"\",\"\"\n", {{"x, y", "say \"hi\"", ""}}, {1}},
        {"\"one\ntwo\",z\nnext\n", {{"one\ntwo", "z"}, {"next"}}, {1, 3}},
        {"\"a\r\nb\r\nc\",\"\"\"\"\r\nlast", {{"a\r\nb\r\nc", "\""}, {"last"}}, {1, 4}},
        {"\n\r\n\na,\n\n,b,\n", {{"a", ""}, {"", "b", ""}}, {4, 6}},  // empty lines are passed over
        {"", {}, {}},
        {" a , b ", {{" a ", " b "}}, {1}},  // spaces belong to the field
    };
    for (const Case& c : cases) {
        // Fresh for each case, since Records only appends to it.
        std::vector<std::int32_t> lines;
        std::string error;
        EXPECT_EQ(Records(c.in, &lines, &error), c.want) << c.in;
        EXPECT_EQ(lines, c.lines) << c.in;
        EXPECT_EQ(error, "") << c.in;
    }
}

TEST(CsvRecord, QuotingFaults) {
    struct Case {
        std::string in, error;
    } cases[] = {
        {"a\nb,\"open\nstill open", "line 2: a quoted field that starts here is never closed"},
        {"a\n\"x\"y,z", "line 2: text follows the closing quote of a field"},
        {"a\n\"x\ny\"y", "line 3: text follows the closing quote of a field"},
        {"ok\nab\"c", "line 2: a quote inside a field that does not start with one"},
    };
    for (const Case& c : cases) {
        std::string error;
        Records(c.in, nullptr, &error);
        // Only the start of the message is compared, so a case may give a shortened text. An empty
        // error still fails, because substr then returns an empty string.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.in;
    }
}

TEST(CsvRecord, FieldsThatNeedQuotes) {
    std::vector<std::string> texts = {"", "plain", "a,b", "say \"hi\"", "two\nlines", "cr\rhere", "\"", ",",
                                      "Zoë Brückner", " padded "};
    std::string line;
    // No comma goes before the first field. That field is empty, so the joined line also tests an
    // empty field at the start of a record.
    for (std::size_t i = 0; i < texts.size(); ++i) line += (i ? "," : "") + CsvField(texts[i]);
    EXPECT_EQ(CsvField("plain"), "plain");
    EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
    // A line break or lone CR left unquoted would split the line into more records. The assertion
    // also guards the [0] in the next check.
    ASSERT_EQ(Records(line + "\n").size(), 1u);
    EXPECT_EQ(Records(line + "\n")[0], texts);
}

TEST(ContactCsv, GoodInput) {
    std::string in = "\xEF\xBB\xBF" + kHeader +  // a byte order mark is allowed
                     "0,1,Quillhaven Courier,\"Arts, books\",\"Zoë Brückner, Editor\",z.bruckner@courier.example.com\r\n"
                     "255,-2147483648,,,,desk@sub.example.org\n"
                     "\n"
                     "4,2147483647," + std::string(254, 'n') + ",\"The \"\"Weekend\"\"\",x,a.b@example.net";
    TContactCsv csv = ReadContactCsv(in);
    ASSERT_EQ(csv.error, "");
    ASSERT_EQ(csv.contacts.size(), 3u);
    const TCsvContact& a = csv.contacts[0];
    EXPECT_EQ(a.line, 2);
    EXPECT_EQ(a.category, 0);
    EXPECT_EQ(a.id, 1);
    EXPECT_EQ(a.name, "Quillhaven Courier");
    EXPECT_EQ(a.detail1, "Arts, books");
    EXPECT_EQ(a.detail2, "Zoë Brückner, Editor");
    EXPECT_EQ(a.email, "z.bruckner@courier.example.com");
    EXPECT_EQ(csv.contacts[1].category, 255);
    EXPECT_EQ(csv.contacts[1].id, INT32_MIN);
    EXPECT_EQ(csv.contacts[1].name, "");
    EXPECT_EQ(csv.contacts[2].line, 5);
    EXPECT_EQ(csv.contacts[2].id, INT32_MAX);
    EXPECT_EQ(csv.contacts[2].detail1, "The \"Weekend\"");

    EXPECT_EQ(ReadContactCsv(kHeader).contacts.size(), 0u);  // a header alone is an empty directory
    // The error needs its own check, because a refused input leaves contacts empty as well.
    EXPECT_EQ(ReadContactCsv(kHeader).error, "");
}

// One fault refuses the whole input: a message with the line, and no contacts, even when good rows
// came first. An id may occur once in the directory whatever the category, so 2,10 clashes with
// 1,10. Field faults name the line the record starts on, and byte positions count from 1: the
// stray byte after "caf" is byte 4.
TEST(ContactCsv, BadInput) {
    const std::string ok = "1,10,Name,D1,D2,a@example.com\n";
    // Expected texts show that values quoted in a message are made printable byte by byte: the
    // escape character becomes one question mark, and the two bytes of ü become two.
    struct Case {
        std::string in, error;
    } cases[] = {
        {"", "line 1: the first line must be the header category,id,name,detail1,detail2,email"},
        {"category,id,name,detail1,detail2\n", "line 1: the first line must be the header"},
        {"Category,id,name,detail1,detail2,email\n", "line 1: the first line must be the header"},
        {kHeader + ok + "1,11,N,D1,D2\n", "line 3: 5 fields where 6 are expected"},
        {kHeader + "1,11,N,D1,D2,a@example.com,extra\n", "line 2: 7 fields where 6 are expected"},
        {kHeader + "256,1,N,D,D,a@example.com\n", "line 2: category must be a whole number from 0 to 255, not \"256\""},
        {kHeader + "-1,1,N,D,D,a@example.com\n", "line 2: category must be a whole number from 0 to 255"},
        {kHeader + " 1,1,N,D,D,a@example.com\n", "line 2: category must be a whole number"},
        {kHeader + ",1,N,D,D,a@example.com\n", "line 2: category must be a whole number"},
        {kHeader + "x\x1b[2J,1,N,D,D,a@example.com\n", "line 2: category must be a whole number from 0 to 255, not \"x?[2J\""},
        {kHeader + "1,2147483648,N,D,D,a@example.com\n", "line 2: id must be a whole number from -2147483648 to 2147483647"},
        {kHeader + "1,-2147483649,N,D,D,a@example.com\n", "line 2: id must be a whole number"},
        {kHeader + "1,1.5,N,D,D,a@example.com\n", "line 2: id must be a whole number"},
        {kHeader + "1,0x10,N,D,D,a@example.com\n", "line 2: id must be a whole number"},
        {kHeader + "1,,N,D,D,a@example.com\n", "line 2: id must be a whole number"},
        {kHeader + "1,99999999999999999999,N,D,D,a@example.com\n", "line 2: id must be a whole number"},
        {kHeader + ok + "\n" + "2,10,Other,D,D,b@example.com\n", "line 4: id 10 is already the id of the contact on line 2"},
        {kHeader + "1,1," + std::string(255, 'n') + ",D,D,a@example.com\n",
         "line 2: name is 255 bytes long; at most 254 bytes are allowed"},
        {kHeader + "1,1,N,D,D," + std::string(250, 'a') + "@example.com\n", "line 2: email is 262 bytes long"},
        {kHeader + "1,1,N,a\tb,D,a@example.com\n", "line 2: detail1 holds a tab, which a contact cannot hold"},
        {kHeader + ok + "1,2,\"two\nlines\",D,D,a@example.com\n", "line 3: name holds a line break"},
        {kHeader + ok + "1,2,N,\"x\",\"\ny\",a@example.com\n", "line 3: detail2 holds a line break"},
        {kHeader + "1,1,N,D,a\x01,a@example.com\n", "line 2: detail2 holds the control character U+0001"},
        {kHeader + "1,1,N,D\x7f,D,a@example.com\n", "line 2: detail1 holds the control character U+007F"},
        {kHeader + "1,1,N\xC2\x85,D,D,a@example.com\n", "line 2: name holds the control character U+0085"},
        {kHeader + "1,1,caf\xC3,D,D,a@example.com\n", "line 2: name is not valid UTF-8 (at byte 4)"},
        {kHeader + "1,1,\xC0\xAF,D,D,a@example.com\n", "line 2: name is not valid UTF-8 (at byte 1)"},
        {kHeader + "1,1,\xED\xA0\x80,D,D,a@example.com\n", "line 2: name is not valid UTF-8"},
        {kHeader + "1,1,\xF4\x90\x80\x80,D,D,a@example.com\n", "line 2: name is not valid UTF-8"},
        {kHeader + "1,1,N,D,D,\n", "line 2: email is empty; every contact needs an e-mail address"},
        {kHeader + "1,1,N,D,D,no-at-sign.example.com\n",
         "line 2: email \"no-at-sign.example.com\" is not a valid e-mail address"},
        {kHeader + "1,1,N,D,D,a@localhost\n", "line 2: email \"a@localhost\" is not a valid e-mail address"},
        {kHeader + "1,1,N,D,D,J\xC3\xBCrgen@xn--0.de\n",
         "line 2: email \"J??rgen@xn--0.de\" is not a valid e-mail address: a label of the domain begins with xn-- "
         "but does not decode to a valid name"},
        {kHeader + "1,1,N,D,D,a@exa_mple.de\n",
         "line 2: email \"a@exa_mple.de\" is not a valid e-mail address: the domain is not a valid domain name"},
        {kHeader + ok + "1,2,\"unclosed,D,D,a@example.com\n", "line 3: a quoted field that starts here is never closed"},
    };
    for (const Case& c : cases) {
        TContactCsv csv = ReadContactCsv(c.in);
        EXPECT_EQ(csv.error.substr(0, c.error.size()), c.error) << c.in;
        EXPECT_TRUE(csv.contacts.empty()) << c.in;
    }
}

TEST(ContactCsv, AtMost16380Contacts) {
    std::string in = kHeader;
    for (std::int32_t i = 0; i < kMaxListEntries; ++i) in += "0," + std::to_string(i) + ",N,D,D,a@example.com\n";
    EXPECT_EQ(ReadContactCsv(in).contacts.size(), static_cast<std::size_t>(kMaxListEntries));
    in += "0,-1,N,D,D,a@example.com\n";
    // The extra row has the unused id -1, so the duplicate check cannot fire in place of the
    // limit. The input is refused as a whole, not cut to the first 16380.
    TContactCsv csv = ReadContactCsv(in);
    EXPECT_EQ(csv.error, "line 16382: more than 16380 contacts; a directory holds at most 16380");
    EXPECT_TRUE(csv.contacts.empty());
}

// International addresses are taken and written back as they are, in UTF-8
// (a decomposed one too: the directory's own layout is a copy, not an import).
TEST(ContactCsv, InternationalAddresses) {
    const std::string in = kHeader +
                           "1,1,Zeitung,,,redaktion@zeitung-m\xC3\xBCnchen.de\n"
                           "1,2,Avis,,,j\xC3\xB8rn@\xC3\xB8stby.no\n"
                           "1,3,Blad,,,redaktion@xn--zeitung-mnchen-osb.de\n"
                           "1,4,Ny,,,jo\xCC\x88rn@example.org\n";
    TContactCsv csv = ReadContactCsv(in);
    ASSERT_EQ(csv.error, "");
    ASSERT_EQ(csv.contacts.size(), 4u);
    TMediaDirectory dir;
    AppendContacts(&dir, csv.contacts);
    // The comparison is byte for byte, so an address in Unicode and one in xn-- form must each
    // keep the form it came in.
    EXPECT_EQ(WriteContactCsv(dir), in);
}

TEST(ContactCsv, WriterGivesBackWhatWasRead) {
    // Written just as the writer writes it, with LF line ends and quotes only where a comma or
    // quote needs them; any other valid spelling would read well but fail the last comparison.
    std::string in = kHeader +
                     "3,7,\"Channel 7, Ambersett\",\"The \"\"Evening\"\" bulletin\",Émile Garnier,e.garnier@tv.example.org\n"
                     "9,-12,,,,x@example.com\n";
    TContactCsv csv = ReadContactCsv(in);
    ASSERT_EQ(csv.error, "");
    TMediaDirectory dir;
    AppendContacts(&dir, csv.contacts);
    ASSERT_EQ(dir.Count(), 2);
    EXPECT_STREQ(dir.Items(0)->Name, "Channel 7, Ambersett");
    EXPECT_STREQ(dir.Items(0)->Detail2, "Émile Garnier");
    EXPECT_EQ(dir.Items(1)->Category, 9);
    // A negative id is written as a plain number; the apostrophe that guards text cells must not
    // reach this column.
    EXPECT_EQ(dir.Items(1)->Id, -12);
    EXPECT_EQ(WriteContactCsv(dir), in);
}

TEST(ContactCsv, DamagedInputNeverBreaksTheReader) {
    // Holds the constructs an edit can upset: a quoted comma, doubled quotes, a two-byte
    // character, CR LF and a line break inside quotes. That break makes detail1 invalid, so the
    // unedited text is refused; an edit may or may not change that.
    const std::string valid = kHeader +
                              "0,1,\"A, B\",\"x\"\"y\",Zoë,a@example.com\r\n"
                              "1,2,N,\"multi\nline\",D,b@example.net\n"
                              "2,3,N,D,D,c@example.org\n";
    // An array of single characters, not a string literal, so the zero byte is one of the choices
    // and sizeof counts exactly the nine entries.
    const char pieces[] = {'"', ',', '\n', '\r', '\0', '\xC3', 'a', '1', '-'};
    // The fixed seed gives the same edits in every run, so a failing round can be repeated.
    std::mt19937 rng(99);
    for (int round = 0; round < 20000; ++round) {
        std::string in = valid;
        int edits = 1 + static_cast<int>(rng() % 5);
        for (int e = 0; e < edits; ++e) {
            // May equal the size, which lets an insert append at the end; erasing and overwriting
            // check for that position and then do nothing.
            std::size_t at = rng() % (in.size() + 1);
            switch (rng() % 3) {
                case 0: in.insert(at, 1, pieces[rng() % sizeof pieces]); break;
                case 1: if (at < in.size()) in.erase(at, 1); break;
                default: if (at < in.size()) in[at] = static_cast<char>(rng()); break;
            }
        }
        TContactCsv csv = ReadContactCsv(in);
        // Either outcome is allowed, but not a mix: accepted contacts must keep the field rules,
        // and a refusal must name a line and return no contacts.
        if (csv.error.empty()) {
            for (const TCsvContact& c : csv.contacts) {
                ASSERT_LE(c.name.size(), 254u);
                ASSERT_EQ(c.email.find_first_of("\r\n"), std::string::npos);
            }
        } else {
            ASSERT_EQ(csv.error.rfind("line ", 0), 0u) << csv.error;
            ASSERT_TRUE(csv.contacts.empty());
        }
    }
}

// Every byte value, alone and around a valid character, comes back from its
// escaped form, which is printable UTF-8; escapes never written are refused.
TEST(ContactCsv, EscapedTextsComeBack) {
    for (int b = 1; b < 256; ++b) {
        // The valid é after the byte must survive even when the byte looks like the start of a
        // longer sequence, and the final backslash shows that the escape character is itself
        // escaped.
        const std::string text = std::string("a") + static_cast<char>(b) + "\xC3\xA9\\";
        const std::string escaped = EscapeCsvText(text);
        // Read as unsigned char, since bytes from 0x80 up could be negative as plain char and fail
        // the lower bound.
        for (unsigned char e : escaped) EXPECT_TRUE(e >= 0x20 && e != 0x7F) << b;
        std::string back;
        ASSERT_TRUE(UnescapeCsvText(escaped, back)) << escaped;
        EXPECT_EQ(back, text) << b;
    }
    EXPECT_EQ(EscapeCsvText("ok \xC3\xA9"), "ok \xC3\xA9");  // valid text stays as it is
    // U+0085 is valid UTF-8 but a control character, and E2 82 is a sequence cut short; both are
    // written byte by byte with capital hex digits.
    EXPECT_EQ(EscapeCsvText("\xC2\x85|\xE2\x82"), "\\xC2\\x85|\\xE2\\x82");
    std::string out;
    // Refused are a lone or trailing backslash, a missing or wrong hex digit, an unknown letter,
    // and small hex digits, which EscapeCsvText does not write.
    for (const char* bad : {"\\", "\\x4", "\\xg0", "\\xab", "\\n", "a\\"}) EXPECT_FALSE(UnescapeCsvText(bad, out)) << bad;
}

// Text cells a spreadsheet would run as formulas are written as text cells
// (an apostrophe in front), and both readers give the directory's texts back.
TEST(ContactCsv, FormulaCellsAreWrittenAsTextAndReadBack) {
    // The mark also goes before texts that already have apostrophes in front of a formula
    // character. Without it, '=marked would be written unchanged and read back as =marked. With
    // it, the cell is ''=marked and removing one apostrophe restores the text. 'plain has no
    // formula character after its apostrophe, so neither direction touches it.
    const struct {
        std::string text, cell;
    } cases[] = {
        {"=HYPERLINK(\"http://evil.example/\",\"Click\")", "'=HYPERLINK(\"http://evil.example/\",\"Click\")"},
        {"@SUM(1+1)", "'@SUM(1+1)"}, {"+49 30 1234", "'+49 30 1234"}, {"-2+3", "'-2+3"},
        {"\tTab", "'\tTab"}, {"\rReturn", "'\rReturn"},
        {"'=marked", "''=marked"}, {"''@twice", "'''@twice"},
        {"'plain", "'plain"}, {"Plain = fine", "Plain = fine"}, {"", ""}, {"'", "'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpreadsheetSafe(c.text), c.cell) << c.text;
        EXPECT_EQ(FromSpreadsheetSafe(c.cell), c.text) << c.cell;
    }

    TMediaDirectory dir;
    // Leaves out the tab and CR texts, since the reader refuses a contact that holds either.
    std::vector<std::string> names;
    for (const auto& c : cases)
        if (c.text.find_first_of("\t\r") == std::string::npos) names.push_back(c.text);
    for (std::size_t i = 0; i < names.size(); ++i) {
        TMediaContact* c = NewMediaContact();
        c->Id = static_cast<std::int32_t>(i) - 3;  // negative ids stay numbers
        std::snprintf(c->Name, sizeof c->Name, "%s", names[i].c_str());
        // Filled in reverse order, so a mix-up of the two columns shows.
        std::snprintf(c->Detail2, sizeof c->Detail2, "%s", names[names.size() - 1 - i].c_str());
        std::snprintf(c->EMail, sizeof c->EMail, "c%zu@example.org", i);
        dir.Add(c);
    }
    const std::string csv = WriteContactCsv(dir);
    const std::vector<std::vector<std::string>> rows = Records(csv);
    ASSERT_EQ(rows.size(), names.size() + 1);
    // Starts after the header and at the name column: category and id are numbers, and a negative
    // id rightly begins with a minus. Records leaves the apostrophes in place, so these are the
    // cells as a spreadsheet gets them.
    for (std::size_t r = 1; r < rows.size(); ++r)
        for (std::size_t f = 2; f < rows[r].size(); ++f)
            if (!rows[r][f].empty()) EXPECT_EQ(std::string("=+-@").find(rows[r][f][0]), std::string::npos) << rows[r][f];

    TContactCsv back = ReadContactCsv(csv);
    ASSERT_EQ(back.error, "");
    TMediaDirectory again;
    AppendContacts(&again, back.contacts);
    // A second write must match the first. If reading left the marks in, '=x would become ''=x and
    // grow with each round.
    EXPECT_EQ(WriteContactCsv(again), csv);
    ASSERT_EQ(again.Count(), dir.Count());
    for (int i = 0; i < dir.Count(); ++i) EXPECT_STREQ(again.Items(i)->Name, dir.Items(i)->Name);

    // The window's import of the same file.
    const TImportedFile imported = ReadContactFile(csv, cfCsv);
    ASSERT_EQ(imported.error, "");
    // Stops the test before the loop could index past the end of a shorter list.
    ASSERT_EQ(imported.contacts.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(imported.contacts[i].name, names[i]);
        EXPECT_EQ(imported.contacts[i].detail2, names[names.size() - 1 - i]);
    }
}
