// Bringing contacts from address book exports into the media directory, and
// taking them out again. The readers (CSV with a column mapping, vCard) give
// TImportedContact rows; PlanImport turns them into a preview of what would
// change, which ApplyImport then carries out. The window and zvrdat both go
// through these functions.
//
// An imported contact takes the form of the sample directory: the name is the
// outlet (the person's name when there is none), the first detail the desk or
// beat, the second detail the person's full name and ", " and the title.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/TextEncoding.h"
#include "media/ContactCsv.h"
#include "media/MediaDirectory.h"

namespace zarvo {

// One contact as a file gives it, before it takes the directory's form.
struct TImportedContact {
    std::int32_t line = 0;  // where it starts in the file
    std::string person;     // full name of the person
    std::string outlet;     // organisation
    std::string desk;       // department, desk or beat
    std::string title;      // job title
    std::string email;
    // The directory's own fields, from files that carry them (our CSV layout).
    bool hasName = false, hasDetail1 = false, hasDetail2 = false;
    std::string name, detail1, detail2;
    std::int32_t category = -1;  // -1: the file names none
    bool hasId = false;
    std::int32_t id = 0;
    std::string fault;  // set when the reader already knows it must be skipped
};

struct TImportedFile {
    std::vector<TImportedContact> contacts;
    std::string error;  // the file as a whole cannot be read; then nothing is imported
};

// Files larger than this are refused before they are read.
inline constexpr std::size_t kMaxImportBytes = 64 * 1024 * 1024;
// More records than this (many more than a directory holds) are refused.
inline constexpr std::int32_t kMaxImportRecords = 100000;

// ---- CSV

enum TColumnRole : std::uint8_t {
    crIgnore = 0,
    crEmail,
    crFullName,
    crFirstName,
    crMiddleName,
    crLastName,
    crOrganization,
    crDepartment,
    crTitle,
    crCategory,
    crName,     // the directory's name as it is
    crDetail1,  // the directory's first detail as it is
    crDetail2,  // the directory's second detail as it is
    crId,
    crRoleCount
};

// The role's name as the mapping step and zvrdat show it ("email", "first name"...).
const char* ColumnRoleName(TColumnRole role);
TColumnRole ColumnRoleByName(std::string_view name);  // crRoleCount when unknown

struct TCsvTable {
    TTextEncoding encoding = teAuto;  // what the bytes were read as
    char delimiter = ',';
    std::vector<std::string> header;
    std::vector<TCsvRecord> rows;  // fields as UTF-8
    std::string error;             // set: the file cannot be read as CSV
};

// Reads a CSV file with a header line. encoding teAuto and delimiter 0 let the
// reader find them (the delimiter: whichever of comma, semicolon and tab the
// header line holds most of outside quotes).
TCsvTable ReadCsvTable(std::string_view bytes, TTextEncoding encoding = teAuto, char delimiter = 0);

// A role for each header column, from its name (case, accents and punctuation
// ignored; English, German, French and Spanish names of the usual exports).
// No role is given twice: a later column of the same role is ignored.
std::vector<TColumnRole> GuessColumns(const std::vector<std::string>& header);

// The table's rows with the mapping applied. A row without a role-mapped
// address column is read all the same; PlanImport skips it.
TImportedFile ContactsFromTable(const TCsvTable& table, const std::vector<TColumnRole>& roles);

// ---- vCard

// Reads vCard 2.1, 3.0 and 4.0: one or many cards, folded lines, quoted-printable
// and base64 values with their charsets, and escaped texts.
TImportedFile ReadVCards(std::string_view bytes, TTextEncoding encoding = teAuto);

// ---- the preview and the import

enum TImportAction : std::uint8_t { iaAdd, iaUpdate, iaUnchanged, iaSkip };

struct TContactFields {
    std::uint8_t category = 0;
    std::int32_t id = 0;
    std::string name, detail1, detail2, email;
};

struct TImportStep {
    TImportAction action = iaSkip;
    std::int32_t line = 0;
    std::string reason;         // iaSkip: why
    std::int32_t index = -1;    // iaUpdate, iaUnchanged: the contact in the directory
    TContactFields contact;     // iaAdd, iaUpdate: the contact as it will be
};

struct TImportPlan {
    std::vector<TImportStep> steps;
    std::int32_t added = 0, updated = 0, unchanged = 0, skipped = 0;
    std::int32_t idMark = 0;  // the highest Id given out once the plan is applied
};

struct TImportOptions {
    std::uint8_t category = 0;  // for contacts whose file names none
};

// The highest Id a contact of dir has, or mark when that is higher.
std::int32_t HighestId(const TMediaDirectory& dir, std::int32_t mark);

// What importing rows into dir would do. A contact whose address a contact of
// dir has (case ignored) updates that contact, keeping its Id and state; any
// other becomes a new contact with a new Id above idMark and every Id of dir
// (or the Id its file gives, when that was never given out: dir has given out
// none yet, or it is above all of them). Skipped: no address, an address the
// check refuses, the same address as an earlier row, a text over 254 bytes,
// and anything beyond a full directory.
TImportPlan PlanImport(const TMediaDirectory& dir, const std::vector<TImportedContact>& rows,
                       const TImportOptions& options, std::int32_t idMark);

// Carries out a plan made for dir as it still is.
void ApplyImport(TMediaDirectory* dir, const TImportPlan& plan);

// The plan as the preview reads: the counts, then every skipped row and why.
std::string ImportReport(const TImportPlan& plan);

// ---- one call for a whole file, as zvrdat and the window use it

enum TContactFormat : std::uint8_t { cfUnknown, cfCsv, cfVCard };

// By the file name's extension (.csv, .txt, .tsv; .vcf, .vcard).
TContactFormat FormatOfPath(std::string_view path);
TContactFormat FormatByName(std::string_view name);  // "csv", "vcard", "vcf"

// Reads a file's bytes as the format; for CSV with the guessed columns.
TImportedFile ReadContactFile(std::string_view bytes, TContactFormat format, TTextEncoding encoding = teAuto);

// ---- export

// CSV: WriteContactCsv (ContactCsv.h), which ReadContactFile takes back.
// vCard 3.0, one card a contact, CR LF line ends, lines folded at 75 bytes;
// the contacts at the indices, or all of them when indices is null.
std::string WriteVCards(const TMediaDirectory& dir, const std::vector<std::int32_t>* indices);

// ---- files

// Reads a whole regular file of at most kMaxImportBytes; false with a message
// ("No such file or directory", "the file is too large...") when it cannot.
bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& error);
// Writes the bytes as they are through the safe save: path is replaced only
// by the whole of them (LastSaveFault says why when it was not).
bool WriteWholeFile(const std::string& path, std::string_view bytes);

// ---- changing the directory file

// Appends copies of the contacts of from (states included) to to.
void CopyDirectory(const TMediaDirectory& from, TMediaDirectory* to);

// Writes the directory as it will be once change has been made to it, without
// touching dir: change is made to a copy, and the copy is saved. True when the
// file holds the change (the caller then makes the same change to dir); on
// false the file is as it was.
bool SaveChangedDirectory(const TMediaDirectory& dir, const std::string& path, std::int32_t idMark,
                          const std::function<void(TMediaDirectory*)>& change);

// The contact's fields as an editor or an import gives them.
void PutContactFields(TMediaContact* contact, const TContactFields& fields);
TContactFields ContactFieldsOf(const TMediaContact& contact);

// ---- the user's own directory

// The directory file the program reads and writes: ZVR.DAT in the user's data
// folder ($XDG_DATA_HOME/zarvo-press-release), copied from the sample beside
// the program when it is not there yet. The sample itself when there is no
// data folder to be had or the copy cannot be written. A missing sample
// leaves no copy; the path is the user's all the same, and the first save
// makes the file.
std::string UserDirectoryFile(const std::string& samplePath);

// ---- the Id high-water mark

// The highest Id the directory at directoryPath has ever given out, kept beside
// it (directoryPath + ".ids") where a reader of the directory file never looks,
// so that the Id of a deleted contact is not given out again. 0 when there is
// no mark yet.
std::string IdMarkPath(const std::string& directoryPath);
std::int32_t ReadIdMark(const std::string& directoryPath);

// Writes the mark (at least the highest Id in dir), then the directory, each
// through a temporary file; false when either write failed, and then the
// previous directory file is as it was.
bool SaveDirectory(const TMediaDirectory& dir, const std::string& directoryPath, std::int32_t idMark);

}  // namespace zarvo
