// zvrdat: makes a media directory file (ZVR.DAT) from a CSV list of contacts,
// turns one back into CSV, and imports address book exports into one and
// exports it, as the program's window does.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>
#include <cstdlib>

#include "base/SafeSave.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "media/ContactCsv.h"
#include "media/ContactImport.h"
#include "media/ContactMarks.h"
#include "media/MediaDirectory.h"
#include "mailmodel/MailAddress.h"

using namespace zarvo;

namespace {

// Each command function does one whole job and returns the exit status that main hands back: 0 for
// success, 1 when reading, checking or writing fails, 2 when the command line itself is wrong. The
// commands share no state; each loads its input into local objects, checks it, and writes only at
// the end, so an early return leaves the output file untouched. Import and Export get their
// arguments through ParseOptions and ChooseFormat, while the other commands take bare paths whose
// count main has checked. Results go to standard output and complaints go through Say to standard
// error.
constexpr std::string_view kHelp =
    "Usage:\n"
    "  zvrdat build CONTACTS.csv ZVR.DAT   make a media directory file from a CSV list\n"
    "  zvrdat dump ZVR.DAT                 write the contacts of a directory file as CSV\n"
    "  zvrdat import FILE ZVR.DAT [--format csv|vcard] [--encoding NAME]\n"
    "               [--category N] [--dry-run]\n"
    "                                      add or update contacts from an address book\n"
    "                                      export (CSV or vCard); ZVR.DAT is made when\n"
    "                                      it does not exist yet\n"
    "  zvrdat export ZVR.DAT FILE [--format csv|vcard]\n"
    "                                      write the directory as CSV or vCard 3.0\n"
    "  zvrdat marks ZVR.DAT                write the directory's marks as CSV\n"
    "  zvrdat build-marks MARKS.csv ZVR.DAT\n"
    "                                      give the directory the marks of a CSV list\n"
    "  zvrdat --help                       show this text\n"
    "\n"
    "The CSV file is UTF-8 text. Its first line is the header\n"
    "\n"
    "  category,id,name,detail1,detail2,email\n"
    "\n"
    "and every further line is one contact:\n"
    "\n"
    "  category  0 Newspaper, 1 Magazine, 2 Radio, 3 Television, 4 Online\n"
    "            (any number up to 255 is kept, but shows no label)\n"
    "  id        a whole number from -2147483648 to 2147483647, different for\n"
    "            every contact; release projects remember their recipients by it\n"
    "  name      the outlet or contact, first in the program's lists\n"
    "  detail1   shown after the name, for example the desk or beat\n"
    "  detail2   shown after detail1, for example the editor or the town\n"
    "  email     the address the release is sent to\n"
    "\n"
    "A field that holds a comma or a double quote goes in double quotes, with\n"
    "each quote inside it doubled: \"Arts, books and \"\"Weekend\"\"\". Texts may be\n"
    "up to 254 bytes long and hold no control characters (tabs and line breaks\n"
    "included). A directory holds at most 16380 contacts.\n"
    "\n"
    "When anything in the list is wrong, build names the line and what is wrong,\n"
    "exits with status 1 and leaves no output file (an existing one is kept as\n"
    "it was). zvrdat dump then zvrdat build gives the same file byte for byte.\n"
    "\n"
    "A directory that holds what a list may not (texts that are not UTF-8 or\n"
    "hold control characters, a damaged file) is dumped as an exact copy: its\n"
    "first line says so, and in its texts \\xHH stands for the byte HH and \\\\\n"
    "for a backslash. dump says so on standard error, and build of that copy\n"
    "checks only its form, so that it gives the same directory back.\n"
    "\n"
    "import reads CSV as address books and spreadsheets export it (a header line,\n"
    "comma, semicolon or tab between fields, UTF-8 with or without BOM, UTF-16\n"
    "or an 8-bit encoding: auto, utf-8, utf-16le, utf-16be, windows-1252,\n"
    "iso-8859-1, iso-8859-15, macintosh) and vCard 2.1, 3.0 and 4.0. The format\n"
    "follows the extension (.csv .txt .tsv, .vcf .vcard) unless --format names it.\n"
    "The columns are found from the header's names. Each contact becomes: name =\n"
    "the organisation (the person when there is none), detail1 = the department,\n"
    "detail2 = \"full name, title\". A contact whose address the directory has\n"
    "updates that contact and keeps its id; any other is added with a new id.\n"
    "The report says what is added, updated and skipped, and why; --dry-run\n"
    "only reports. Contacts without a category get --category (default 0).\n"
    "Ids of deleted contacts are never given out again: the highest id given\n"
    "out is kept in ZVR.DAT.ids beside the directory.\n"
    "\n"
    "Marks are kept by address in ZVR.DAT.marks beside the directory: an\n"
    "address whose owner asked for no more releases (unsubscribed, set by Check\n"
    "Returns from the request) or who has left the outlet (left). No project\n"
    "mails a marked address, and Select skips it. The marks CSV has the header\n"
    "\n"
    "  address,mark,time,note\n"
    "\n"
    "with mark unsubscribed or left, time in seconds since 1970 (UTC) and the\n"
    "note the check kept (the request's subject, say). build-marks replaces all\n"
    "marks with those of the list; a list with no line removes them. zvrdat marks\n"
    "then zvrdat build-marks gives the same marks file back.\n";

// Writes to standard error, so that a message never lands in the CSV that dump and marks send to
// standard output, which a user may redirect to a file. The length is passed explicitly because a
// string_view need not end in a null byte; the caller supplies the line break.
void Say(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// The whole list is parsed and the directory filled in memory before datPath is opened for
// writing, so a mistake on any line returns 1 with an existing file still in place.
int Build(const char* csvPath, const char* datPath) {
    std::string bytes, error;
    if (!ReadWholeFile(csvPath, bytes, error)) {
        Say(Fmt("zvrdat: cannot read %s: %s\n", csvPath, error));
        return 1;
    }
    TContactCsv csv = ReadContactCsv(bytes);
    if (!csv.error.empty()) {
        Say(Fmt("zvrdat: %s: %s\n", csvPath, csv.error));
        return 1;
    }
    TMediaDirectory dir;
    AppendContacts(&dir, csv.contacts);
    // This writes the directory alone; unlike Import, which goes through SaveDirectory, no id mark
    // is passed along.
    if (!WriteDirectoryFile(dir, datPath)) {
        Say(Fmt("zvrdat: cannot write %s: %s\n", datPath, SaveFaultText(LastSaveFault())));
        return 1;
    }
    std::fputs(Fmt("zvrdat: %d contacts written to %s\n", dir.Count(), datPath).c_str(), stdout);
    return 0;
}

// The CSV is built completely before anything is printed, because the choice between the plain and
// the escaped form depends on reading the plain form back.
int Dump(const char* datPath) {
    TMediaDirectory dir;
    TDirectoryLoadNotes notes;
    if (!LoadDirectoryFile(&dir, datPath, &notes)) {
        Say(Fmt("zvrdat: %s is missing or is not a media directory file\n", datPath));
        return 1;
    }
    // Damage is only a warning: the contacts that could be read are still written and the status
    // stays 0, so a script that must notice it has to look at standard error.
    if (notes.damaged)
        Say(Fmt("zvrdat: %s is damaged; the %d contacts read up to the damage are written\n", datPath, notes.read));
    std::string csv = WriteContactCsv(dir);
    // What build would refuse (texts that are not UTF-8 or hold control
    // characters, say) is written as an exact copy that build takes back.
    const TContactCsv check = ReadContactCsv(csv);
    // The test is the same reader that Build uses, so the two commands cannot disagree on what is
    // acceptable. When the reader refuses the plain text, that text is thrown away and replaced by
    // the escaped form, never mixed with it.
    if (!check.error.empty()) {
        Say(Fmt("zvrdat: %s holds what a contact list cannot (%s);\n"
                "zvrdat: it is written as an exact copy with escaped texts, which zvrdat build takes back unchanged\n",
                datPath, check.error));
        csv = WriteContactCsv(dir, true);
    }
    // Both checks are needed: fwrite may only fill the stdio buffer, so a full disk or a closed
    // pipe can first show at the flush. Without them a truncated list would end with status 0.
    if (std::fwrite(csv.data(), 1, csv.size(), stdout) != csv.size() || std::fflush(stdout) != 0) {
        Say("zvrdat: cannot write to standard output\n");
        return 1;
    }
    return 0;
}

// Shared by DumpMarks and BuildMarks so that what one writes the other accepts. It has no line
// break: DumpMarks adds one, and BuildMarks compares it with a record already split into fields.
constexpr std::string_view kMarksHeader = "address,mark,time,note";

// The argument is the path of the directory, not of the marks file; ContactMarksPath derives the
// latter, and it is the one named in the error message. The directory file itself is not loaded
// here.
int DumpMarks(const char* datPath) {
    TContactMarks marks;
    if (!LoadContactMarks(datPath, &marks)) {
        Say(Fmt("zvrdat: %s is not a marks file\n", ContactMarksPath(datPath)));
        return 1;
    }
    std::string csv = std::string(kMarksHeader) + "\n";
    // Address and note pass through CsvField since they are free text that may hold commas or
    // quotes; the mark word and the number cannot, so they are added as they are. A mark other
    // than cmLeft comes out as unsubscribed.
    for (const TMarkedAddress& m : marks.Entries())
        csv += CsvField(m.address) + "," + (m.mark == cmLeft ? "left" : "unsubscribed") + "," +
               Fmt("%d", static_cast<long long>(m.time)) + "," + CsvField(m.note) + "\n";
    if (std::fwrite(csv.data(), 1, csv.size(), stdout) != csv.size() || std::fflush(stdout) != 0) {
        Say("zvrdat: cannot write to standard output\n");
        return 1;
    }
    return 0;
}

// Replaces the marks rather than merging them: the new set starts empty and gets its entries from
// the list alone. It is saved only after the last record has passed, so a bad line anywhere leaves
// the stored marks as they were.
int BuildMarks(const char* csvPath, const char* datPath) {
    std::string bytes, error;
    if (!ReadWholeFile(csvPath, bytes, error)) {
        Say(Fmt("zvrdat: cannot read %s: %s\n", csvPath, error));
        return 1;
    }
    // The present marks are loaded only for their unknown records. If they cannot be read the
    // command stops, because saving then would drop records it never saw.
    TContactMarks old;
    if (!LoadContactMarks(datPath, &old)) {
        Say(Fmt("zvrdat: %s is not a marks file; nothing was written\n", ContactMarksPath(datPath)));
        return 1;
    }
    TContactMarks marks;
    marks.unknown_ = old.unknown_;  // a later version's records stay
    TCsvCursor cur{bytes};
    TCsvRecord record;
    bool header = true;
    for (;;) {
        // The result is negative for malformed CSV, with the reason in error, zero at the end of
        // the text, and positive when record holds the next line's fields.
        const int r = ReadCsvRecord(cur, record, error);
        if (r < 0) {
            Say(Fmt("zvrdat: %s: %s\n", csvPath, error));
            return 1;
        }
        if (r == 0) break;
        // Returns the exit status as well as printing, so that each check below can report and
        // leave the function in a single return statement.
        auto fail = [&](std::string_view why) {
            Say(Fmt("zvrdat: %s: line %d: %s\n", csvPath, record.line, why));
            return 1;
        };
        // The first record is compared by its field values, joined again with commas, so a header
        // whose names are quoted, such as "address",mark,time,note, passes too. Another order or
        // an extra column is refused, since the fields below are read by position.
        if (header) {
            header = false;
            std::string line;
            for (std::size_t i = 0; i < record.fields.size(); ++i) line += (i ? "," : "") + record.fields[i];
            if (line != kMarksHeader) return fail(Fmt("the first line must be the header %s", kMarksHeader));
            continue;
        }
        if (record.fields.size() != 4) return fail("a mark has four fields: address,mark,time,note");
        const std::string& kind = record.fields[1];
        long long time = 0;
        if (kind != "unsubscribed" && kind != "left") return fail("the mark is unsubscribed or left");
        if (!ParseInteger(record.fields[2], 0, INT64_MAX, time)) return fail("the time is not a number of seconds");
        if (!IsValidMailAddress(record.fields[0].c_str())) return fail("the address is not a valid e-mail address");
        marks.Set(record.fields[0], kind == "left" ? cmLeft : cmUnsubscribed, time, record.fields[3]);
    }
    // Still true only when the loop ended without a single record. A list with just the header
    // gets past this and saves an empty set of marks, which is how all marks are removed.
    if (header) {
        Say(Fmt("zvrdat: %s is empty; the first line must be the header %s\n", csvPath, kMarksHeader));
        return 1;
    }
    if (!SaveContactMarks(datPath, marks)) {
        Say(Fmt("zvrdat: cannot write %s: %s\n", ContactMarksPath(datPath), SaveFaultText(LastSaveFault())));
        return 1;
    }
    std::fputs(Fmt("zvrdat: %d marks written for %s\n", static_cast<int>(marks.Entries().size()), datPath).c_str(),
               stdout);
    return 0;
}

// What ParseOptions collects for import and export. An empty string means the option was not
// given, so passing an empty value has the same effect as leaving the option out. The paths keep
// their order on the command line, and Import and Export index them by it.
struct TOptions {
    std::string format, encoding, category;
    bool dryRun = false;
    std::vector<std::string> paths;
};

// Options may stand anywhere after the command; false (with a message) for an
// unknown one or one without its value.
bool ParseOptions(int argc, char** argv, TOptions& o) {
    // Starts at 2 because argv[0] is the program and argv[1] the command.
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        std::string* value = a == "--format" ? &o.format : a == "--encoding" ? &o.encoding
                             : a == "--category"                           ? &o.category
                                                                           : nullptr;
        // The argument after such an option is taken as its value whatever it looks like, and
        // skipped by the loop: in "--category 3 a.csv ZVR.DAT" the 3 does not become a path. When
        // an option is repeated, the last value wins.
        if (value) {
            if (i + 1 >= argc) {
                Say(Fmt("zvrdat: %s needs a value\n", a));
                return false;
            }
            *value = argv[++i];
        } else if (a == "--dry-run") {
            o.dryRun = true;
        } else if (a.starts_with("--")) {
            Say(Fmt("zvrdat: unknown option %s; see zvrdat --help\n", a));
            return false;
        } else {
            // Anything not starting with two dashes is a path, including a word with a single
            // dash. The number of paths is checked in main, not here.
            o.paths.emplace_back(a);
        }
    }
    return true;
}

// The format from --format, else from the file's extension.
bool ChooseFormat(const TOptions& o, const std::string& path, TContactFormat& format) {
    // A given --format wins over the extension, so a vCard export named contacts.txt can still be
    // read. Both lookups give cfUnknown when they find nothing, and only the message below tells
    // the two cases apart.
    format = o.format.empty() ? FormatOfPath(path) : FormatByName(o.format);
    if (format != cfUnknown) return true;
    if (o.format.empty())
        Say(Fmt("zvrdat: cannot tell the format of %s from its name; give --format csv or --format vcard\n", path));
    else
        Say(Fmt("zvrdat: unknown format %s; use csv or vcard\n", o.format));
    return false;
}

// Follows symbolic links, and is true for a folder as well as for a file; Import relies on the
// load that comes next to refuse what is not a directory file.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Options are checked before any file is read, so a wrong one gives status 2 even when the files
// are missing too. Expects exactly two paths, which main makes sure of.
int Import(const TOptions& o) {
    const std::string& file = o.paths[0];
    const std::string& datPath = o.paths[1];
    TContactFormat format;
    if (!ChooseFormat(o, file, format)) return 2;
    TTextEncoding encoding = o.encoding.empty() ? teAuto : EncodingByName(o.encoding);
    // EncodingByName answers teEncodingCount, which is no encoding, for a name it does not know.
    if (encoding == teEncodingCount) {
        Say(Fmt("zvrdat: unknown encoding %s; see zvrdat --help\n", o.encoding));
        return 2;
    }
    TImportOptions options;
    if (!o.category.empty()) {
        const int n = std::atoi(o.category.c_str());
        // The search for other characters is needed because atoi stops quietly at the first
        // non-digit: "12a" would pass as 12. It also refuses "-1", and 256 fails the upper limit,
        // so the cast to one byte below cannot change the number.
        if (o.category.find_first_not_of("0123456789") != std::string::npos || n > 255) {
            Say("zvrdat: --category takes a number from 0 to 255\n");
            return 2;
        }
        options.category = static_cast<std::uint8_t>(n);
    }
    std::string bytes, error;
    if (!ReadWholeFile(file, bytes, error)) {
        Say(Fmt("zvrdat: cannot read %s: %s\n", file, error));
        return 1;
    }
    TImportedFile in = ReadContactFile(bytes, format, encoding);
    if (!in.error.empty()) {
        Say(Fmt("zvrdat: %s: %s\n", file, in.error));
        return 1;
    }
    TMediaDirectory dir;
    // Remembered because it decides two things: a missing directory is not an error but an empty
    // start, and it must be written even if the plan adds nothing.
    const bool exists = FileExists(datPath);
    if (exists && !LoadDirectoryFile(&dir, datPath)) {
        Say(Fmt("zvrdat: %s is not a media directory file; nothing was written\n", datPath));
        return 1;
    }
    const std::int32_t mark = ReadIdMark(datPath);
    // The plan is worked out against the loaded directory without changing it, which lets a dry
    // run print the same report as a real one. The id mark goes in so that new ids stay clear of
    // those given out earlier.
    const TImportPlan plan = PlanImport(dir, in.contacts, options, mark);
    std::fputs(ImportReport(plan).c_str(), stdout);
    if (o.dryRun) {
        std::fputs("zvrdat: dry run, nothing was written\n", stdout);
        return 0;
    }
    // With nothing to add or update an existing file is not rewritten. A directory that did not
    // exist goes on to be saved, even with 0 contacts.
    if (exists && plan.added == 0 && plan.updated == 0) {
        std::fputs(Fmt("zvrdat: %s is unchanged\n", datPath).c_str(), stdout);
        return 0;
    }
    ApplyImport(&dir, plan);
    // The plan's id mark is saved along with the directory; saving the contacts without it would
    // let a later import reuse the id of a contact deleted in between.
    if (!SaveDirectory(dir, datPath, plan.idMark)) {
        Say(Fmt("zvrdat: cannot write %s: %s; it is as it was\n", datPath, SaveFaultText(LastSaveFault())));
        return 1;
    }
    std::fputs(Fmt("zvrdat: %d contacts written to %s\n", dir.Count(), datPath).c_str(), stdout);
    return 0;
}

// Here the format is judged from the second path, the file to be written, whereas Import judges it
// from the first.
int Export(const TOptions& o) {
    const std::string& datPath = o.paths[0];
    const std::string& file = o.paths[1];
    TContactFormat format;
    if (!ChooseFormat(o, file, format)) return 2;
    TMediaDirectory dir;
    if (!LoadDirectoryFile(&dir, datPath)) {
        Say(Fmt("zvrdat: %s is missing or is not a media directory file\n", datPath));
        return 1;
    }
    // ChooseFormat has already turned away cfUnknown, so whatever is not vCard is CSV.
    const std::string out = format == cfVCard ? WriteVCards(dir, nullptr) : WriteContactCsv(dir);
    if (!WriteWholeFile(file, out)) {
        Say(Fmt("zvrdat: cannot write %s: %s\n", file, SaveFaultText(LastSaveFault())));
        return 1;
    }
    std::fputs(Fmt("zvrdat: %d contacts written to %s\n", dir.Count(), file).c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    InstallAllocationGuard();
    // Left empty when no command is given, so that the comparisons below need no check of argc and
    // control falls through to the usage message.
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (argc == 2 && (command == "--help" || command == "-h")) {
        std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // The exact argument counts mean that these commands take no options; an extra word leads to
    // the usage message instead of being ignored.
    if (argc == 4 && command == "build") return Build(argv[2], argv[3]);
    if (argc == 3 && command == "dump") return Dump(argv[2]);
    if (argc == 3 && command == "marks") return DumpMarks(argv[2]);
    if (argc == 4 && command == "build-marks") return BuildMarks(argv[2], argv[3]);
    if (command == "import" || command == "export") {
        TOptions o;
        if (!ParseOptions(argc, argv, o)) return 2;
        // Any other number of paths falls through to the usage message: "import a.csv" alone has
        // one path and ends with status 2. A ParseOptions failure returns earlier, as it has
        // already said what is wrong.
        if (o.paths.size() == 2) return command == "import" ? Import(o) : Export(o);
    }
    Say("zvrdat: expected \"build CONTACTS.csv ZVR.DAT\", \"dump ZVR.DAT\", \"import FILE ZVR.DAT\" or "
        "\"export ZVR.DAT FILE\"; see zvrdat --help\n");
    return 2;
}
