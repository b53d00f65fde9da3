// The project file: the release record and its recipient selection in one
// binary file, identified by its signature.
#pragma once

#include <string>

#include "media/MediaDirectory.h"
#include "project/ReleaseRecord.h"

namespace zarvo {

constexpr std::int32_t kProjectStreamBuffer = 30000;

// Takes the selection from dir (when given) into the record, then writes the
// file. True only when the whole file reached the disk and replaced the old one;
// on failure the old file is untouched.
bool WriteProjectFile(const std::string& path, TPressRelease* release, const TMediaDirectory* dir);

// What reading a project file found beyond its contents.
struct TProjectReadNotes {
    std::int32_t storedCount = 0;  // the recipient count the file gives
    std::int32_t keptCount = 0;    // the recipients read (at most kMaxSelection)
    // The file carries the extension after its subject, but cut short or
    // damaged: the release and its selection were read, the extension's
    // (attachments, schedule) was not.
    bool extensionRefused = false;
};

// Reads a project file into a fresh record and applies its selection to dir
// (when given). False when the file cannot be opened or is not a project file;
// the record and the directory are then untouched. A count above
// kMaxSelection keeps the first kMaxSelection recipients and reads the
// subject behind the others.
//
// Behind the subject, where a version-1 reader stops, an extension may
// follow: its signature, the length of its records (32 bits), the records
// (tag and length of 16 bits, then the value) and a check of the records (32
// bits, FNV-1a). It is written only when the project has attachments, a
// scheduled run, an embargo, a publication on the newsroom or its note (or kept
// records of a later version, which go back unchanged), so a project without
// them is byte for byte the file that versions before the extension write.
bool ReadProjectFile(const std::string& path, TPressRelease* release, TMediaDirectory* dir,
                     TProjectReadNotes* notes = nullptr);

}  // namespace zarvo
