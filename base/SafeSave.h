// The one way the program writes a file. The new contents go to a file without
// a name (O_TMPFILE) in the target's folder, or, where the file system cannot
// make one, to a hidden temporary file beside the target; only when every byte
// is known to be on disk does the new file replace the target. A full disk, a
// failed write or a save killed half way never costs the user the previous
// file, and a killed save leaves no name behind that the next save does not
// clear away.
//
// The target is the file a symbolic link points to, resolved at save time: the
// link stays a link. A target that exists must be a regular file that the user
// may write; a file with no write permission for anyone counts as
// write-protected even for root. When the folder takes no new file, a writable
// target is written in place instead: all of the new contents are held in
// memory first, the room for them is claimed before the first byte changes,
// and the file is flushed to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarvo {

// Why the last save of this thread failed, in words a user understands.
enum class TSaveFault : std::uint8_t {
    None,
    NoSpace,     // the disk is full, or the file would pass a size limit
    ReadOnly,    // a read-only file system
    NotRegular,  // a folder, a device or a FIFO is where the file should be
    Permission,  // the user may not write the file or create one in its folder
    NoFolder,    // the folder does not exist
    Other,
};

struct TSafeSave;

// Starts a save of path; nullptr when it cannot be started (see LastSaveFault).
TSafeSave* BeginSafeSave(const std::string& path);

// Adds bytes to the new contents; false once a write has failed (the save then
// fails at its end).
bool SafeSaveWrite(TSafeSave* save, const void* bytes, std::size_t n);

// The bytes the save has taken so far.
std::int64_t SafeSaveSize(const TSafeSave* save);

// Ends the save and frees it: true when the target now holds exactly the bytes
// written. On failure the target is as it was (see LastSaveFault).
bool CommitSafeSave(TSafeSave* save);

// Ends the save without touching the target, and frees it.
void AbandonSafeSave(TSafeSave* save);

// The fault of the last save that failed in this thread; None after a save
// that succeeded.
TSaveFault LastSaveFault();

// The reason as a sentence for a message box ("There is no space left on the disk.").
std::string SaveFaultText(TSaveFault fault);

// The path a save of path writes to: path with every symbolic link of its last
// component followed. path itself when it is no link or cannot be resolved.
std::string ResolveSaveTarget(const std::string& path);

// Makes saves use a named temporary file, as they do on a file system without
// O_TMPFILE; for the tests of that path.
void AllowUnnamedTemporaries(bool allowed);

}  // namespace zarvo
