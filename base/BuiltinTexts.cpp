// Restoring the built-in text table produced at build time by tools/textgen.
#include "BuiltinTexts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zarvo::textdata {
extern const std::uint32_t kEntryCount;
extern unsigned char gEntryBytes[];
extern const std::uint32_t kEntryOffset[];
extern const std::uint32_t kEntryLength[];
extern const char* const kEntryKey[];
}  // namespace zarvo::textdata

namespace zarvo {

void RestoreText(unsigned char* entry, std::uint32_t n, const char* key) {
    std::size_t m = std::strlen(key);
    if (m == 0 || n == 0) return;
    unsigned char last = entry[n - 1];
    std::memmove(entry + 1, entry, n - 1);
    entry[0] = last;
    for (std::uint32_t i = 0; i < n; ++i) entry[i] ^= static_cast<unsigned char>(key[i % m]);
}

namespace {
std::once_flag gRestored;
}

void RestoreBuiltinTexts() {
    // Once per process, whoever asks first (the program at start-up, a tool, a test).
    std::call_once(gRestored, [] {
        using namespace textdata;
        if (kEntryCount != static_cast<std::uint32_t>(txCount)) {
            std::fputs("built-in text table does not match its names\n", stderr);
            std::abort();
        }
        for (std::uint32_t i = 0; i < kEntryCount; ++i)
            RestoreText(gEntryBytes + kEntryOffset[i], kEntryLength[i], kEntryKey[i]);
    });
}

const char* Txt(TextId id) {
    RestoreBuiltinTexts();
    return reinterpret_cast<const char*>(textdata::gEntryBytes + textdata::kEntryOffset[id]);
}

std::size_t TxtLen(TextId id) {
    return textdata::kEntryLength[id];
}

}  // namespace zarvo
