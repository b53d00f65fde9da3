// What an account gave its server in the last 24 hours, kept across runs and
// across programs running at once: a file per server and login in the user's
// state folder, each recipient a line, read and written under flock so that
// two runs through one account never pass the day's limit between them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// Seconds since the epoch; tests give their own.
using TWallClock = std::function<std::int64_t()>;
std::int64_t WallSeconds();

constexpr std::int64_t kQuotaSpan = 24 * 60 * 60;

// The history file of an account: in folder, named for the server, its port
// and the login (empty: none), in characters safe in a file name.
std::string QuotaHistoryPath(const std::string& folder, const std::string& server, std::uint32_t port,
                             const std::string& user);

// A moment of the quota as the user reads it: "HH:MM" today, else
// "YYYY-MM-DD HH:MM", in the local time zone.
std::string QuotaTimeText(std::int64_t seconds, std::int64_t now);

// The entries of a history's text that are later than since, in order: the
// recipients counted and (when messages is given) the messages.
void ParseQuotaHistory(std::string_view text, std::int64_t since, std::vector<std::int64_t>* recipients,
                       std::vector<std::int64_t>* messages = nullptr);

// A history as it stands at now, read under a shared lock that is held only
// for the reading; the file is neither made nor changed. A missing file is an
// empty history; false when it cannot be read.
bool ReadQuotaHistory(const std::string& path, std::int64_t now, std::vector<std::int64_t>* recipients,
                      std::vector<std::int64_t>* messages = nullptr);

// What an entry counts. Messages are kept only where a limit asks for them,
// on lines of their own that a reader of recipients alone passes by.
enum TQuotaCount : std::uint8_t { qcRecipients = 0, qcMessages = 1 };

class TQuotaHistory {
public:
    // The file is made when missing (its folder too); entries older than 24
    // hours are dropped from it.
    TQuotaHistory(std::string path, TWallClock clock = {});

    // One more recipient (or message) counted, when the last 24 hours leave
    // room for it under limit; false (nothing counted) when they do not or
    // the file cannot be written.
    bool Take(std::uint32_t limit, TQuotaCount kind = qcRecipients);
    // One counted but never given to the server after all.
    void GiveBack(TQuotaCount kind = qcRecipients);
    // Those counted in the last 24 hours, by every program.
    std::uint32_t Used(TQuotaCount kind = qcRecipients);
    // When the next one fits under limit (seconds since the epoch): now when
    // one fits already.
    std::int64_t NextRoom(std::uint32_t limit, TQuotaCount kind = qcRecipients);
    bool Usable() const { return usable_; }

private:
    // Under the lock: the file's entries of the last 24 hours, in order.
    bool Read(int fd, std::vector<std::int64_t>* times, std::vector<std::int64_t>* messages = nullptr);
    template <class Work>
    bool Locked(Work work);

    std::string path_;
    TWallClock clock_;
    bool usable_ = false;
    std::vector<std::int64_t> mine_[2];  // the times of what this program counted, for GiveBack
    std::mutex threads_;              // held with the file lock: the sessions share one history
};

}  // namespace zarvo
