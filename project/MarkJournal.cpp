// The run's marks journal: appended a line at a time, read back after a kill.
#include "project/MarkJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "base/SafeSave.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "project/ProjectFile.h"

namespace zarvo {

namespace {

// ApplyMarkJournal takes nothing from a file that does not begin with exactly these bytes, so
// changing them makes journals already on disk unreadable.
constexpr std::string_view kJournalHead = "ZARVO MARKS 1\n";
constexpr std::int64_t kSyncIntervalMs = 1000;

// Only differences between two readings count; a steady clock keeps the sync interval right when
// the system time is set.
std::int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One write may take only part of the bytes, so the loop goes on with the rest. A signal's
// interruption is retried; a result of zero counts as failure, or the loop could spin forever.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// For the target "/a/news.prj" and the kind "note" this gives "/a/.news.prj.note.marks". An empty
// project name gives an empty path, which callers take as no journal.
std::string MarkJournalPath(const std::string& projectFileName, std::string_view kind) {
    if (projectFileName.empty()) return {};
    const std::string target = ResolveSaveTarget(projectFileName);
    const std::string_view name = PathFileName(target);
    const std::string own = kind.empty() ? std::string() : "." + std::string(kind);
    return target.substr(0, target.size() - name.size()) + "." + std::string(name) + own + ".marks";
}

TMarkJournal::~TMarkJournal() {
    Close(false);
}

bool TMarkJournal::Open(const std::string& projectFileName, std::string_view kind) {
    Close(false);
    path_ = MarkJournalPath(projectFileName, kind);
    if (path_.empty()) {
        errno = ENOENT;
        return false;
    }
    // O_NOFOLLOW makes the open fail when the journal's own name is a symbolic link, and O_APPEND
    // puts each line at the file's current end.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        // Set after the close, which may change errno itself.
        errno = EINVAL;
        return false;
    }
    intact_ = true;
    // A journal left behind is applied before a run opens a new one, so a
    // file here is empty, or this run's own.
    if (st.st_size == 0) intact_ = WriteAll(fd_, kJournalHead) && ::fsync(fd_) == 0;
    syncedAtMs_ = NowMs();
    return intact_;
}

void TMarkJournal::Note(std::int32_t id, std::uint8_t state) {
    if (fd_ < 0 || (state != rsSent && state != rsRefused && state != rsUnconfirmed)) return;
    const std::string line = Fmt("%s %d\n", state == rsSent ? "S" : state == rsRefused ? "R" : "U", id);
    // The write comes first in the expression, so later marks are still tried after a failure,
    // while intact_ stays false.
    intact_ = WriteAll(fd_, line) && intact_;
    // No timer runs: with the last sync at 0 ms, marks at 400 and 900 wait until one at 1100 syncs
    // all three.
    if (NowMs() - syncedAtMs_ >= kSyncIntervalMs) Sync();
}

bool TMarkJournal::Sync() {
    if (fd_ < 0) return false;
    // Taken before the outcome is known, so a failing sync is not repeated by Note at every mark.
    syncedAtMs_ = NowMs();
    intact_ = ::fdatasync(fd_) == 0 && intact_;
    return intact_;
}

void TMarkJournal::Close(bool remove) {
    // Once closed, a later call with remove deletes nothing.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    if (remove) ::unlink(path_.c_str());
}

std::int32_t ApplyMarkJournal(const std::string& projectFileName, TMediaDirectory* dir, std::string_view kind) {
    const std::string path = MarkJournalPath(projectFileName, kind);
    if (path.empty()) return 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) return 0;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (text.compare(0, kJournalHead.size(), kJournalHead) != 0) return 0;
    std::unordered_map<std::int32_t, std::uint8_t> marks;
    for (std::size_t at = kJournalHead.size(); at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // cut short by the kill
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (line.size() < 3 || line[1] != ' ' || (line[0] != 'S' && line[0] != 'R' && line[0] != 'U')) continue;
        long long id = 0;
        bool digits = true;
        std::size_t k = 2;
        const bool negative = line[k] == '-';
        if (negative) ++k;
        if (k >= line.size()) continue;
        for (; k < line.size() && digits; ++k) {
            // The bound is checked before multiplying, so an overlong number ends the loop before
            // id can overflow.
            digits = IsDigit(line[k]) && id < (1LL << 32);
            id = id * 10 + (line[k] - '0');
        }
        if (!digits || id > (negative ? 2147483648LL : 2147483647LL)) continue;
        // A later line for the same Id wins: "U 7" followed by "S 7" leaves contact 7 as sent.
        marks[static_cast<std::int32_t>(negative ? -id : id)] =
            line[0] == 'S' ? rsSent : line[0] == 'R' ? rsRefused : rsUnconfirmed;
    }
    std::int32_t changed = 0;
    for (std::int32_t i = 0; i < dir->Count(); ++i) {
        TMediaContact* c = dir->Items(i);
        auto it = marks.find(c->Id);
        if (c->State != rsSelected || it == marks.end()) continue;
        c->State = it->second;
        ++changed;
    }
    return changed;
}

std::int32_t SettleLeftJournal(const std::string& projectFileName, TPressRelease* release, TMediaDirectory* dir) {
    const std::string path = MarkJournalPath(projectFileName);
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return 0;
    const std::int32_t taken = ApplyMarkJournal(projectFileName, dir);
    // Saving comes before the unlink: a kill in between leaves the journal, and applying it again
    // skips contacts no longer rsSelected.
    if (taken > 0 && !WriteProjectFile(projectFileName, release, dir)) return -1;
    ::unlink(path.c_str());
    return taken;
}

}  // namespace zarvo
