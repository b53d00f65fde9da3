// The marks of a run on disk while the run goes on. Every contact's mark is
// added to a small journal beside the project the moment the run knows it, so
// that a run killed half way (SIGKILL, a crash, a logout) leaves behind who
// got the release; the next open or run of the project applies the journal
// and saves the marks into the project. A run that saves its project removes
// its journal. Only the holder of the project's lock (ProjectLock.h) writes,
// applies or removes it.
//
// The journal is a text file: a first line naming it, then one line per mark,
// a letter (S reached, R refused, U unconfirmed) and the contact's Id. A line cut short by a
// kill has no line end and counts for nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "media/MediaDirectory.h"
#include "project/ReleaseRecord.h"

namespace zarvo {

// ".<name>.marks" beside the file the project's path leads to. A run of
// another kind than the release's (the note that the embargo has lifted)
// keeps its own: ".<name>.<kind>.marks".
std::string MarkJournalPath(const std::string& projectFileName, std::string_view kind = {});

class TMarkJournal {
public:
    TMarkJournal() = default;
    ~TMarkJournal();
    TMarkJournal(const TMarkJournal&) = delete;
    TMarkJournal& operator=(const TMarkJournal&) = delete;

    // Opens the project's journal for adding (made when missing); false with
    // errno when it cannot be.
    bool Open(const std::string& projectFileName, std::string_view kind = {});
    bool IsOpen() const { return fd_ >= 0; }
    // Adds a contact's mark (rsSent, rsRefused or rsUnconfirmed; others are not kept). The
    // line reaches the kernel at once, so a kill of the program never loses
    // it; it reaches the disk at the latest with the next mark a second
    // later, or at Sync.
    void Note(std::int32_t id, std::uint8_t state);
    // Every mark noted so far on disk (after each retry round and at the end).
    bool Sync();
    // Closes it; with remove, the journal is gone (its marks are in the project).
    void Close(bool remove);
    // False once a line could not be written.
    bool Intact() const { return intact_; }

private:
    int fd_ = -1;
    std::string path_;
    bool intact_ = true;
    std::int64_t syncedAtMs_ = 0;
};

// The marks of a journal a killed run left, applied to the directory: each
// contact still waiting (rsSelected) that the journal calls reached or
// refused takes that state. The number of contacts changed; 0 when there is
// no journal.
std::int32_t ApplyMarkJournal(const std::string& projectFileName, TMediaDirectory* dir, std::string_view kind = {});

// With the project's lock held, right after the project was read into release
// and dir: the journal a killed run left is applied, the project saved with
// its marks, and the journal removed. The marks taken; -1 when the project
// could not be saved (the journal then stays for the next time).
std::int32_t SettleLeftJournal(const std::string& projectFileName, TPressRelease* release, TMediaDirectory* dir);

}  // namespace zarvo
