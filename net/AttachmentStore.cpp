// A run's press kit, read and encoded once.
#include "net/AttachmentStore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "net/MailAttachment.h"

namespace zarvo {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineBytes = 57;  // 76 characters of base64
// Raw bytes read at a time: whole lines, so that only the file's end has a short one.
constexpr std::size_t kReadBlock = kLineBytes * 4096;

// Appends n bytes (whole lines but for the file's last) as base64 lines, a CR
// LF before every line but the file's first.
void EncodeLines(const unsigned char* in, std::size_t n, bool first, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + Base64BodySize(n) + 2);
    char* o = out.data() + start;
    for (std::size_t line = 0; line < n; line += kLineBytes) {
        if (!first || line > 0) {
            *o++ = '\r';
            *o++ = '\n';
        }
        const std::size_t end = std::min(n, line + kLineBytes);
        std::size_t i = line;
        for (; i + 3 <= end; i += 3) {
            const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
            o[0] = kBase64[v >> 18];
            o[1] = kBase64[(v >> 12) & 63];
            o[2] = kBase64[(v >> 6) & 63];
            o[3] = kBase64[v & 63];
            o += 4;
        }
        if (i < end) {
            const bool two = i + 1 < end;
            const std::uint32_t v = std::uint32_t{in[i]} << 16 | (two ? std::uint32_t{in[i + 1]} << 8 : 0);
            o[0] = kBase64[v >> 18];
            o[1] = kBase64[(v >> 12) & 63];
            o[2] = two ? kBase64[(v >> 6) & 63] : '=';
            o[3] = '=';
            o += 4;
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
}

bool WriteAll(int fd, const char* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, bytes, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        bytes += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A file without a name in the temporary folder, gone when it is closed.
int TemporaryFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string folder = dir && *dir == '/' ? dir : "/tmp";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A file system without O_TMPFILE: a named file, unlinked at once.
    std::string name = folder + "/zarvo-kit-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

}  // namespace

TEncodedFile::~TEncodedFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool TEncodedFile::Stream(const TPut& put) const {
    std::vector<char> block(1 << 20);
    for (std::uint64_t at = 0; at < size_;) {
        const ssize_t n = ::pread(fd_, block.data(), std::min<std::uint64_t>(block.size(), size_ - at),
                                  static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (!put(block.data(), static_cast<std::size_t>(n))) return false;
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::shared_ptr<const TEncodedFile> TAttachmentStore::File(const std::string& path) {
    std::lock_guard<std::mutex> lock(lock_);
    if (auto it = files_.find(path); it != files_.end()) return it->second;
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return nullptr;
    ++reads_;
    auto file = std::make_shared<TEncodedFile>();
    struct stat st{};
    // The size on disk says beforehand whether the encoding fits in memory.
    const std::uint64_t expected = ::fstat(in, &st) == 0 ? Base64BodySize(static_cast<std::uint64_t>(st.st_size)) : 0;
    file->spilled_ = inMemory_ + expected > bound_;
    file->fd_ = file->spilled_ ? TemporaryFile() : ::memfd_create("zarvo-kit", MFD_CLOEXEC);
    bool ok = file->fd_ >= 0;
    std::vector<unsigned char> raw(kReadBlock);
    std::string head, encoded;
    std::size_t held = 0;
    bool first = true;
    for (bool end = false; ok && !end;) {
        const ssize_t n = ::read(in, raw.data() + held, raw.size() - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (head.size() < kContentSniffBytes)
            head.append(reinterpret_cast<const char*>(raw.data() + held),
                        std::min<std::size_t>(static_cast<std::size_t>(n), kContentSniffBytes - head.size()));
        held += static_cast<std::size_t>(n);
        end = n == 0;
        // Whole lines while the file goes on; the rest at its end.
        const std::size_t take = end ? held : held - held % kLineBytes;
        if (take == 0 || (!end && held < raw.size())) continue;
        EncodeLines(raw.data(), take, first, encoded);
        first = false;
        std::copy(raw.begin() + static_cast<std::ptrdiff_t>(take), raw.begin() + static_cast<std::ptrdiff_t>(held),
                  raw.begin());
        held -= take;
        ok = WriteAll(file->fd_, encoded.data(), encoded.size());
        file->size_ += encoded.size();
        encoded.clear();
    }
    ::close(in);
    if (!ok) return nullptr;
    if (!file->spilled_) inMemory_ += file->size_;
    file->type_ = HeadContentType(head, path);
    files_.emplace(path, file);
    return file;
}

std::uint32_t TAttachmentStore::DiskReads() const {
    std::lock_guard<std::mutex> lock(lock_);
    return reads_;
}

}  // namespace zarvo
