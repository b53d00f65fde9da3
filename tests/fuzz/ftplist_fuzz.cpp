// The listing line parser on any line a server may send. An accepted line
// gives an entry whose name is its own heap text, taken from inside the
// line's first 255 characters, trimmed, never "." or empty, and preceded by
// the eight columns of a long listing (mode, links, owner, group, size, month,
// day, time or year), each present; the other fields stay in their ranges. A
// rejected line leaves no name behind.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "base/Shell.h"
#include "net/FtpClient.h"

using namespace zarvo;

namespace {

bool IsWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The columns of text split at every kind of white space.
std::vector<std::string_view> Columns(std::string_view text) {
    std::vector<std::string_view> columns;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsWhite(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !IsWhite(text[i])) ++i;
        if (i > start) columns.push_back(text.substr(start, i - start));
    }
    return columns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);  // cut at a NUL, as a C text is
    const std::string line = input.substr(0, input.find('\0'));
    const std::string_view seen = std::string_view(line).substr(0, kFtpLineChars);

    TFtpDirEntry entry;
    entry.name = reinterpret_cast<char*>(1);  // must be reset by the parser
    const int ok = FtpParseListLine(&entry, line.c_str());
    FUZZ_CHECK(ok == 0 || ok == 1);
    if (!ok) {
        FUZZ_CHECK(entry.name == nullptr);
        return 0;
    }

    FUZZ_CHECK(entry.name != nullptr);
    const std::size_t length = std::strlen(entry.name);
    const std::string_view name(entry.name, length);
    FUZZ_CHECK(length > 0 && length <= kFtpLineChars);
    FUZZ_CHECK(name != ".");
    FUZZ_CHECK(!IsWhite(name.front()) && !IsWhite(name.back()));
    // The name is a stretch of the line's first 255 characters, at its end
    // but for white space, and behind the eight columns.
    const std::size_t at = seen.rfind(name);
    FUZZ_CHECK(at != std::string_view::npos);
    for (char c : seen.substr(at + length)) FUZZ_CHECK(IsWhite(c));
    const std::vector<std::string_view> columns = Columns(seen.substr(0, at));
    FUZZ_CHECK(columns.size() == 8);
    const char kind = columns[0][0];
    FUZZ_CHECK(kind == '-' || kind == 'l' || kind == 'd');
    FUZZ_CHECK(entry.isDirectory == (kind == 'd' ? 1 : 0));
    FUZZ_CHECK(entry.permissions <= 7);
    FUZZ_CHECK(entry.date.month >= 1 && entry.date.month <= 12);
    FUZZ_CHECK(columns[5] == MonthName(entry.date.month));
    FUZZ_CHECK(entry.date.second == 0);
    const std::string_view timeOrYear = columns[7];
    if (timeOrYear.size() > 4 && timeOrYear[2] == ':') {
        // A time stands for a date of the last twelve months.
        TDateStamp today;
        GetDateStamp(&today);
        FUZZ_CHECK(entry.date.year == today.year || entry.date.year == today.year - 1);
        FUZZ_CHECK(entry.date.hour <= 99);  // from two characters
    } else {
        FUZZ_CHECK(entry.date.hour == 0 && entry.date.minute == 0);
    }

    // The copy owns a name of its own; both go back to the heap cleanly.
    TFtpDirEntry* copy = FtpCopyDirEntry(&entry);
    FUZZ_CHECK(copy->name != entry.name && std::strcmp(copy->name, entry.name) == 0);
    FUZZ_CHECK(copy->size == entry.size && copy->date.year == entry.date.year);
    FtpFreeDirEntry(copy);
    FreeBlock(entry.name);
    return 0;
}
