// The buffered binary stream through which the project file, the settings file
// and the media directory are read and written, with the two encodings they
// share: a signature text at the start, and length-prefixed text fields.
//
// A writing stream is a safe save (base/SafeSave.h): only a close after which
// every byte is known to be on disk replaces the target, so a full disk or a
// failed write never costs the user the previous file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/SafeSave.h"

namespace zarvo {

constexpr std::int32_t kDefaultStreamBuffer = 10000;

struct TRecordStream {
    unsigned char* buffer = nullptr;
    std::int32_t bufferSize = 0;
    std::int32_t filled = 0;    // reading: valid bytes in the buffer
    std::int32_t position = 0;  // reading: next byte; writing: bytes waiting
    std::int32_t writing = 0;
    std::int32_t fileHandle = -1;  // reading
    TSafeSave* save = nullptr;     // writing
};

// None (nullptr) when the file cannot be opened, or for writing when the save
// cannot be started (LastSaveFault says why).
TRecordStream* OpenRecordStream(const std::string& path, bool forWriting,
                                std::int32_t bufferSize = kDefaultStreamBuffer);

// Frees the stream. Reading: always true. Writing: writes out what is waiting,
// and replaces the target with the new file only when every write, the sync and
// the close succeeded; returns whether it did. On failure the target is as it
// was, no temporary file is left and LastSaveFault says why.
bool CloseRecordStream(TRecordStream* s);

// Writing: drops the new file, leaves the target as it was, frees the stream.
void AbandonRecordStream(TRecordStream* s);

// Bytes taken into the buffer (at most the buffer size).
std::int32_t WriteBytes(TRecordStream* s, const void* bytes, std::int32_t n);

// Bytes copied (fewer at the end of the file), or negative when the read fails.
std::int32_t ReadBytes(TRecordStream* s, void* destination, std::int32_t n);

bool WriteText(TRecordStream* s, std::string_view text);

// Reads one text field into a slot of slotSize bytes. A stored length outside
// 0..slotSize-1 leaves the slot empty and skips the stored bytes, so the fields
// behind it can still be read; the result is then false.
bool ReadText(TRecordStream* s, char* slot, std::int32_t slotSize);

void WriteSignature(TRecordStream* s, std::string_view text);
bool CheckSignature(TRecordStream* s, std::string_view text);

// Reading: true when no byte is left to read (or the read fails).
bool AtEndOfStream(TRecordStream* s);

// Skips n bytes of a reading stream; true when all were there.
bool SkipBytes(TRecordStream* s, std::int32_t n);

// Writes a text file as text mode does here by design: each LF stored as CR LF.
// The file is replaced only by a complete new one; false when that failed.
bool WriteTextFile(const std::string& path, std::string_view text);

// Adds text at the end of a text file (made when missing), each LF stored as
// CR LF, and flushes it to disk: the cost is the new text's, whatever the
// file holds already. The earlier bytes never change; when the addition fails
// the file is cut back to them. False on failure, with errno saying why.
bool AppendTextFile(const std::string& path, std::string_view text);

}  // namespace zarvo
