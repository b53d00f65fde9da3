// Buffered binary stream over POSIX files; writing goes through the safe save.
#include "RecordStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Shell.h"

namespace zarvo {

namespace {

// The result of the write is not looked at here: a failed write shows up when CloseRecordStream
// commits the save. Until then the callers go on filling the buffer from position 0.
void FlushWaiting(TRecordStream* s) {
    if (s->position > 0) SafeSaveWrite(s->save, s->buffer, static_cast<std::size_t>(s->position));
    s->position = 0;
}

void FreeStream(TRecordStream* s) {
    FreeBlock(s->buffer);
    delete s;
}

}  // namespace

TRecordStream* OpenRecordStream(const std::string& path, bool forWriting, std::int32_t bufferSize) {
    // A size of zero or less means the default, so the buffer is never empty and the clamps to
    // bufferSize below leave room for at least one byte.
    if (bufferSize <= 0) bufferSize = kDefaultStreamBuffer;
    int fd = -1;
    TSafeSave* save = nullptr;
    if (forWriting) {
        save = BeginSafeSave(path);
        if (!save) return nullptr;
    } else {
        // Non-blocking, so that a FIFO in the file's place cannot hang the program.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return nullptr;
    }
    // From here exactly one of the two resources is set: save for a writing stream, fd for a
    // reading one. The writing flag tells the close and the abandon which to end.
    auto* s = new TRecordStream;
    s->buffer = static_cast<unsigned char*>(AllocateOrExit(static_cast<std::size_t>(bufferSize)));
    s->bufferSize = bufferSize;
    s->writing = forWriting ? 1 : 0;
    s->fileHandle = fd;
    s->save = save;
    return s;
}

bool CloseRecordStream(TRecordStream* s) {
    if (!s) return false;
    bool ok = true;
    if (s->writing) {
        // The waiting bytes must reach the save before the commit, or the new file would lack its
        // tail.
        FlushWaiting(s);
        ok = CommitSafeSave(s->save);
    } else {
        ::close(s->fileHandle);
    }
    FreeStream(s);
    return ok;
}

void AbandonRecordStream(TRecordStream* s) {
    if (!s) return;
    if (s->writing)
        AbandonSafeSave(s->save);
    else
        ::close(s->fileHandle);
    FreeStream(s);
}

std::int32_t WriteBytes(TRecordStream* s, const void* bytes, std::int32_t n) {
    if (n <= 0) return 0;
    // A piece larger than the buffer is cut to it, and the returned count tells the caller how
    // much was taken.
    n = std::min(n, s->bufferSize);
    // With 9000 of 10000 bytes waiting, 1000 more make 10000, so the 9000 go out first and the new
    // piece starts at 0. After the flush any clamped n fits.
    if (s->position + n >= s->bufferSize) FlushWaiting(s);
    std::memcpy(s->buffer + s->position, bytes, static_cast<std::size_t>(n));
    s->position += n;
    return n;
}

std::int32_t ReadBytes(TRecordStream* s, void* destination, std::int32_t n) {
    if (s->writing) return n;
    if (n <= 0) return 0;
    n = std::min(n, s->bufferSize);
    std::int32_t avail = s->filled - s->position;
    // The unread tail moves to the front and one read fills the space behind it. With 3 bytes left
    // in a buffer of 10000 and 8 wanted, the 3 move to the start and up to 9997 are read after
    // them.
    if (n > avail) {
        std::memmove(s->buffer, s->buffer + s->position, static_cast<std::size_t>(avail));
        ssize_t r;
        do {
            r = ::read(s->fileHandle, s->buffer + avail, static_cast<std::size_t>(s->bufferSize - avail));
        } while (r < 0 && errno == EINTR);
        if (r < 0) return -1;
        s->filled = avail + static_cast<std::int32_t>(r);
        s->position = 0;
        n = std::min(n, s->filled);
    }
    std::memcpy(destination, s->buffer + s->position, static_cast<std::size_t>(n));
    s->position += n;
    return n;
}

bool AtEndOfStream(TRecordStream* s) {
    if (s->writing) return false;
    // The buffer is refilled only once all of it was consumed, so asking for the end loses no
    // byte: what is read here waits for the next ReadBytes.
    if (s->position < s->filled) return false;
    ssize_t r;
    do {
        r = ::read(s->fileHandle, s->buffer, static_cast<std::size_t>(s->bufferSize));
    } while (r < 0 && errno == EINTR);
    s->position = 0;
    s->filled = r > 0 ? static_cast<std::int32_t>(r) : 0;
    return s->filled == 0;
}

bool SkipBytes(TRecordStream* s, std::int32_t n) {
    unsigned char scratch[512];
    while (n > 0) {
        std::int32_t r = ReadBytes(s, scratch, std::min<std::int32_t>(n, sizeof scratch));
        if (r <= 0) return false;
        n -= r;
    }
    return true;
}

bool WriteText(TRecordStream* s, std::string_view text) {
    // The length is stored as a signed 16-bit number, low byte first, so a text of 40000 bytes is
    // cut to 32767 and its length never reads back as negative.
    std::int16_t len = static_cast<std::int16_t>(std::min<std::size_t>(text.size(), 32767));
    unsigned char le[2] = {static_cast<unsigned char>(len & 0xFF), static_cast<unsigned char>((len >> 8) & 0xFF)};
    WriteBytes(s, le, 2);
    return WriteBytes(s, text.data(), len) == len;
}

bool ReadText(TRecordStream* s, char* slot, std::int32_t slotSize) {
    unsigned char le[2];
    if (ReadBytes(s, le, 2) != 2) {
        slot[0] = '\0';
        return false;
    }
    std::int32_t len = static_cast<std::int16_t>(le[0] | (le[1] << 8));
    // One byte of the slot is kept for the terminating zero: a slot of 256 takes 255 bytes and
    // refuses 256. Stored bytes FF FF give -1 here and 65535 for the skip.
    if (len < 0 || len > slotSize - 1) {
        slot[0] = '\0';
        // The stored bytes are skipped; a length with the top bit set counts as unsigned.
        SkipBytes(s, le[0] | (le[1] << 8));
        return false;
    }
    std::int32_t r = ReadBytes(s, slot, len);
    if (r < 0) return false;
    slot[r] = '\0';
    return r == len;
}

void WriteSignature(TRecordStream* s, std::string_view text) {
    WriteBytes(s, text.data(), static_cast<std::int32_t>(text.size()));
}

bool CheckSignature(TRecordStream* s, std::string_view text) {
    char buf[64];
    auto n = static_cast<std::int32_t>(std::min(text.size(), sizeof buf));
    // The length is compared first, so a file shorter than the signature fails before unread bytes
    // of buf are looked at. The bytes read stay consumed either way.
    return ReadBytes(s, buf, n) == n && std::memcmp(buf, text.data(), static_cast<std::size_t>(n)) == 0;
}

bool WriteTextFile(const std::string& path, std::string_view text) {
    TRecordStream* s = OpenRecordStream(path, true);
    if (!s) return false;
    // Converted a line at a time, so no second copy of the whole text is made.
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        for (std::size_t done = 0; done < line.size();) {
            // Pieces of 4096 stay below the default stream buffer, and the loop advances by what
            // WriteBytes took.
            auto n = static_cast<std::int32_t>(std::min<std::size_t>(line.size() - done, 4096));
            done += static_cast<std::size_t>(WriteBytes(s, line.data() + done, n));
        }
        // A last line without a line feed gets none added: "a\nb" becomes "a\r\nb".
        if (lf == std::string_view::npos) break;
        WriteBytes(s, "\r\n", 2);
        text.remove_prefix(lf + 1);
    }
    return CloseRecordStream(s);
}

bool AppendTextFile(const std::string& path, std::string_view text) {
    std::string bytes;
    // Room for one added CR per 32 bytes; a text with shorter lines only makes the string grow.
    bytes.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    // Non-blocking only for the open: a FIFO put in the report's place must
    // not hold the run.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after the close, which could change errno itself.
        errno = EISDIR;
        return false;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    // The length to cut back to if the addition fails partway.
    const off_t before = st.st_size;
    bool ok = true;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so one is supplied for the caller.
            if (n == 0) errno = ENOSPC;
            ok = false;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    // After a failed write the sync is skipped, which keeps that write's errno for the next line.
    ok = ok && ::fsync(fd) == 0;
    const int error = errno;
    if (!ok) (void)::ftruncate(fd, before);
    // The close stands first in the condition, so the descriptor is closed even when ok is already
    // false.
    ok = ::close(fd) == 0 && ok;
    if (!ok) errno = error ? error : EIO;
    return ok;
}

}  // namespace zarvo
