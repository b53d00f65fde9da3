// zvrdat: makes a media directory file (ZVR.DAT) from a CSV list of contacts,
// and turns one back into CSV.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/SafeSave.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "media/ContactCsv.h"
#include "media/MediaDirectory.h"

using namespace zarvo;

namespace {

constexpr std::string_view kHelp =
    "Usage:\n"
    "  zvrdat build CONTACTS.csv ZVR.DAT   make a media directory file from a CSV list\n"
    "  zvrdat dump ZVR.DAT                 write the contacts of a directory file as CSV\n"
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
    "checks only its form, so that it gives the same directory back.\n";

// Larger than any list the directory can hold, even with every field quoted.
constexpr off_t kMaxCsvBytes = 64 * 1024 * 1024;

void Say(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool ReadWholeFile(const char* path, std::string& bytes, std::string& error) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "not a regular file";
        return false;
    }
    if (st.st_size > kMaxCsvBytes) {
        ::close(fd);
        error = "the file is too large for a contact list";
        return false;
    }
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    ::close(fd);
    return true;
}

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
    if (!WriteDirectoryFile(dir, datPath)) {
        Say(Fmt("zvrdat: cannot write %s: %s\n", datPath, SaveFaultText(LastSaveFault())));
        return 1;
    }
    std::fputs(Fmt("zvrdat: %d contacts written to %s\n", dir.Count(), datPath).c_str(), stdout);
    return 0;
}

int Dump(const char* datPath) {
    TMediaDirectory dir;
    TDirectoryLoadNotes notes;
    if (!LoadDirectoryFile(&dir, datPath, &notes)) {
        Say(Fmt("zvrdat: %s is missing or is not a media directory file\n", datPath));
        return 1;
    }
    if (notes.damaged)
        Say(Fmt("zvrdat: %s is damaged; the %d contacts read up to the damage are written\n", datPath, notes.read));
    std::string csv = WriteContactCsv(dir);
    // What build would refuse (texts that are not UTF-8 or hold control
    // characters, say) is written as an exact copy that build takes back.
    const TContactCsv check = ReadContactCsv(csv);
    if (!check.error.empty()) {
        Say(Fmt("zvrdat: %s holds what a contact list cannot (%s);\n"
                "zvrdat: it is written as an exact copy with escaped texts, which zvrdat build takes back unchanged\n",
                datPath, check.error));
        csv = WriteContactCsv(dir, true);
    }
    if (std::fwrite(csv.data(), 1, csv.size(), stdout) != csv.size() || std::fflush(stdout) != 0) {
        Say("zvrdat: cannot write to standard output\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    InstallAllocationGuard();
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (argc == 2 && (command == "--help" || command == "-h")) {
        std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 4 && command == "build") return Build(argv[2], argv[3]);
    if (argc == 3 && command == "dump") return Dump(argv[2]);
    Say("zvrdat: expected \"build CONTACTS.csv ZVR.DAT\" or \"dump ZVR.DAT\"; see zvrdat --help\n");
    return 2;
}
