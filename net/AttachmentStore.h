// A press kit's files as a mailing run sends them: each file read from disk
// once and base64-encoded once, then streamed to every message of the run
// (personal messages share it as much as group messages do).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo {

// Encoded bytes that a run keeps in memory (a file without a name there, so
// that every message sends it with sendfile), all its files together; a file
// that would pass it is encoded into a temporary file of the program's own.
constexpr std::uint64_t kEncodedInMemory = 32u << 20;

// One file as a message carries it: base64 in lines of 76 characters with
// CR LF between them (none after the last), and its content type.
class TEncodedFile {
public:
    TEncodedFile() = default;
    ~TEncodedFile();
    TEncodedFile(const TEncodedFile&) = delete;
    TEncodedFile& operator=(const TEncodedFile&) = delete;

    std::uint64_t Size() const { return size_; }
    const std::string& ContentType() const { return type_; }
    // True when the bytes are in a temporary file on disk, not in memory.
    bool Spilled() const { return spilled_; }
    // The bytes as a file (in memory, or the temporary file), for sendfile.
    int Fd() const { return fd_; }
    // Hands the encoded bytes to put, in order, in blocks; stops when put
    // returns false. False when it stopped early or the temporary file could
    // not be read back.
    using TPut = std::function<bool(const char* bytes, std::size_t n)>;
    bool Stream(const TPut& put) const;

private:
    friend class TAttachmentStore;
    int fd_ = -1;
    bool spilled_ = false;
    std::uint64_t size_ = 0;
    std::string type_;
};

class TAttachmentStore {
public:
    explicit TAttachmentStore(std::uint64_t memoryBound = kEncodedInMemory) : bound_(memoryBound) {}

    // The file at path, read and encoded on its first use; the sessions of a
    // run share it (one encodes, the others wait for it). Null when it could
    // not be read to its end (a later call tries again).
    std::shared_ptr<const TEncodedFile> File(const std::string& path);
    // How many times a file was read from disk.
    std::uint32_t DiskReads() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<const TEncodedFile>> files_;
    std::uint64_t bound_, inMemory_ = 0;
    std::uint32_t reads_ = 0;
};

}  // namespace zarvo
