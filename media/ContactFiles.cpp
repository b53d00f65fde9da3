// Whole contact files read and written, the user's own copy of the sample
// directory, and the mark of the highest contact Id given out.
#include "media/ContactImport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/BuiltinTexts.h"
#include "base/SafeSave.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "base/UserFolders.h"
#include "project/RecordStream.h"

namespace zarvo {

// ------------------------------------------------------------------ files

bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = Txt(txFileNotRegular);
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxImportBytes) {
        ::close(fd);
        error = Fmt(Txt(txContactFileTooLarge), static_cast<long long>(kMaxImportBytes / (1024 * 1024)));
        return false;
    }
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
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

bool WriteWholeFile(const std::string& path, std::string_view bytes) {
    TSafeSave* save = BeginSafeSave(path);
    if (!save) return false;
    SafeSaveWrite(save, bytes.data(), bytes.size());
    return CommitSafeSave(save);
}

// ------------------------------------------------------------------ the user's directory

std::string UserDirectoryFile(const std::string& samplePath) {
    const std::string folder = UserDataFolder();
    if (folder.empty()) return samplePath;
    const std::string path = folder + "/" + std::string(PathFileName(samplePath));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
    if (!MakeFolders(folder)) return samplePath;
    std::string bytes, error;
    if (!ReadWholeFile(samplePath, bytes, error)) return path;  // no sample: the first save makes the file
    // A copy that cannot be written (a full disk) leaves the sample in use.
    return WriteWholeFile(path, bytes) ? path : samplePath;
}

// ------------------------------------------------------------------ the Id mark

std::string IdMarkPath(const std::string& directoryPath) {
    return directoryPath + ".ids";
}

std::int32_t ReadIdMark(const std::string& directoryPath) {
    TRecordStream* s = OpenRecordStream(IdMarkPath(directoryPath), false, 64);
    if (!s) return 0;
    char text[40] = {};
    const std::int32_t n = ReadBytes(s, text, sizeof text - 1);
    CloseRecordStream(s);
    std::string_view t(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    constexpr std::string_view kLabel = "highest contact id: ";
    if (!t.starts_with(kLabel)) return 0;
    t.remove_prefix(kLabel.size());
    t = t.substr(0, t.find_first_of("\r\n"));
    long long v = 0;
    return ParseInteger(t, INT32_MIN, INT32_MAX, v) ? static_cast<std::int32_t>(v) : 0;
}

bool SaveDirectory(const TMediaDirectory& dir, const std::string& directoryPath, std::int32_t idMark) {
    // The mark goes first: should the directory then fail, the mark is only
    // higher than it needs to be.
    const std::string mark = Fmt("highest contact id: %d\n", HighestId(dir, idMark));
    return WriteWholeFile(IdMarkPath(directoryPath), mark) && WriteDirectoryFile(dir, directoryPath);
}

}  // namespace zarvo