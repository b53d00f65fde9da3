// The quota history: one line "SECONDS COUNT" a recipient (COUNT -1 gives
// one back), appended under an exclusive flock; a reader takes the same lock.
#include "mailing/QuotaHistory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "base/UserFolders.h"

namespace zarvo {

std::int64_t WallSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string QuotaHistoryPath(const std::string& folder, const std::string& server, std::uint32_t port,
                             const std::string& user) {
    // Letters, digits and ".-_@" as they are; every other byte as %XX, so
    // that no name reaches outside the folder or collides with another.
    std::string name = "sent-";
    for (const std::string* part : {&server, &user}) {
        for (unsigned char c : *part) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '@' || (c == '.' && !name.empty() && name.back() != '.')) {
                name += static_cast<char>(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                name += hex;
            }
        }
        if (part == &server) name += "_" + std::to_string(port) + "_";
    }
    return folder + "/" + name;
}

std::string QuotaTimeText(std::int64_t seconds, std::int64_t now) {
    const std::time_t t = static_cast<std::time_t>(seconds), n = static_cast<std::time_t>(now);
    std::tm when{}, today{};
    localtime_r(&t, &when);
    localtime_r(&n, &today);
    char text[32];
    const bool sameDay = when.tm_year == today.tm_year && when.tm_yday == today.tm_yday;
    std::strftime(text, sizeof text, sameDay ? "%H:%M" : "%Y-%m-%d %H:%M", &when);
    return text;
}

TQuotaHistory::TQuotaHistory(std::string path, TWallClock clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : TWallClock(WallSeconds)) {
    const std::size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeFolders(path_.substr(0, slash));
    // The expired entries go: the file holds one day at most.
    usable_ = Locked([&](int fd) {
        std::vector<std::int64_t> times, messages;
        if (!Read(fd, &times, &messages)) return false;
        std::string text;
        for (std::int64_t t : times) text += std::to_string(t) + " 1\n";
        for (std::int64_t t : messages) text += std::to_string(t) + " m 1\n";
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
        return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    });
}

template <class Work>
bool TQuotaHistory::Locked(Work work) {
    // The file lock keeps other programs out; this, the run's other sessions.
    const std::lock_guard<std::mutex> guard(threads_);
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    int r;
    do r = ::flock(fd, LOCK_EX);
    while (r != 0 && errno == EINTR);
    const bool ok = r == 0 && work(fd);
    ::close(fd);  // and the lock with it
    return ok;
}

namespace {

// Everything a file descriptor holds, from its start.
bool ReadAll(int fd, std::string* text) {
    text->clear();
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text->append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

void ParseQuotaHistory(std::string_view text, std::int64_t since, std::vector<std::int64_t>* recipients,
                       std::vector<std::int64_t>* messages) {
    // A count given back takes away the latest entry at or before its time.
    // "SECONDS m COUNT" counts messages; a reader that knows only the
    // recipients' lines reads its COUNT as 0 and passes it by.
    std::multimap<std::int64_t, int> entries[2];
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a line still being written by a program that died
        const std::string line(text.substr(at, end - at));
        at = end + 1;
        char* rest = nullptr;
        const long long t = std::strtoll(line.c_str(), &rest, 10);
        if (!rest || *rest != ' ') continue;
        ++rest;
        const bool message = rest[0] == 'm' && rest[1] == ' ';
        if (message) rest += 2;
        const long count = std::strtol(rest, nullptr, 10);
        std::multimap<std::int64_t, int>& kept = entries[message ? 1 : 0];
        if (count == 1) kept.emplace(t, 1);
        if (count == -1 && !kept.empty()) {
            auto it = kept.upper_bound(t);
            if (it != kept.begin()) kept.erase(std::prev(it));
        }
    }
    for (int k = 0; k < 2; ++k) {
        std::vector<std::int64_t>* times = k == 0 ? recipients : messages;
        if (!times) continue;
        times->clear();
        for (const auto& [t, n] : entries[k])
            if (t > since) times->push_back(t);
    }
}

bool ReadQuotaHistory(const std::string& path, std::int64_t now, std::vector<std::int64_t>* recipients,
                      std::vector<std::int64_t>* messages) {
    if (recipients) recipients->clear();
    if (messages) messages->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;  // nothing sent through the account yet
    int r;
    do r = ::flock(fd, LOCK_SH);
    while (r != 0 && errno == EINTR);
    std::string text;
    const bool ok = r == 0 && ReadAll(fd, &text);
    ::close(fd);
    if (ok) ParseQuotaHistory(text, now - kQuotaSpan, recipients, messages);
    return ok;
}

bool TQuotaHistory::Read(int fd, std::vector<std::int64_t>* times, std::vector<std::int64_t>* messages) {
    std::string text;
    if (!ReadAll(fd, &text)) return false;
    ParseQuotaHistory(text, clock_() - kQuotaSpan, times, messages);
    return true;
}

namespace {

// The line of one entry: a recipient's as the history always had it, a
// message's with its tag.
std::string EntryLine(TQuotaCount kind, std::int64_t t, int count) {
    return std::to_string(t) + (kind == qcMessages ? " m " : " ") + std::to_string(count) + "\n";
}

}  // namespace

bool TQuotaHistory::Take(std::uint32_t limit, TQuotaCount kind) {
    bool taken = false;
    Locked([&](int fd) {
        std::vector<std::int64_t> times, messages;
        if (!Read(fd, &times, &messages) || (kind == qcMessages ? messages : times).size() >= limit) return false;
        const std::int64_t now = clock_();
        const std::string line = EntryLine(kind, now, 1);
        if (::lseek(fd, 0, SEEK_END) < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return false;
        mine_[kind].push_back(now);
        taken = true;
        return true;
    });
    return taken;
}

void TQuotaHistory::GiveBack(TQuotaCount kind) {
    Locked([&](int fd) {
        if (mine_[kind].empty()) return true;
        const std::int64_t t = mine_[kind].back();
        mine_[kind].pop_back();
        const std::string line = EntryLine(kind, t, -1);
        return ::lseek(fd, 0, SEEK_END) >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    });
}

std::uint32_t TQuotaHistory::Used(TQuotaCount kind) {
    std::vector<std::int64_t> times, messages;
    Locked([&](int fd) { return Read(fd, &times, &messages); });
    return static_cast<std::uint32_t>((kind == qcMessages ? messages : times).size());
}

std::int64_t TQuotaHistory::NextRoom(std::uint32_t limit, TQuotaCount kind) {
    std::vector<std::int64_t> recipients, messages;
    Locked([&](int fd) { return Read(fd, &recipients, &messages); });
    const std::vector<std::int64_t>& times = kind == qcMessages ? messages : recipients;
    const std::int64_t now = clock_();
    if (limit == 0 || times.size() < limit) return now;
    // The entry whose leaving brings the count below the limit.
    return times[times.size() - limit] + kQuotaSpan;
}

}  // namespace zarvo
