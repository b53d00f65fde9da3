// LoadDirectoryFile on any bytes: every slot stays terminated inside itself,
// the directory never passes its maximum, and what was read, written again
// with WriteDirectoryFile, reads back the same.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "FuzzCheck.h"
#include "FuzzSupport.h"
#include "media/MediaDirectory.h"

using namespace zarvo;

namespace {

// Where the written copy goes: memory-backed where possible, one file per process.
const std::string& CopyPath() {
    static const std::string path = [] {
        std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
        std::string p = folder + "/zarvo-directory-fuzz-" + std::to_string(getpid()) + ".dat";
        static std::string removed = p;
        std::atexit([] { unlink(removed.c_str()); });
        return p;
    }();
    return path;
}

bool Terminated(const char (&slot)[kContactTextSlot]) {
    return strnlen(slot, kContactTextSlot) < kContactTextSlot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::MemFile file(data, size);
    TMediaDirectory dir;
    if (!LoadDirectoryFile(&dir, file.Path())) {
        FUZZ_CHECK(dir.Count() == 0);
        return 0;
    }
    FUZZ_CHECK(dir.Count() <= kMaxListEntries);
    for (std::int32_t i = 0; i < dir.Count(); ++i) {
        const TMediaContact* c = dir.Items(i);
        FUZZ_CHECK(c && Terminated(c->Name) && Terminated(c->Detail1) && Terminated(c->Detail2) && Terminated(c->EMail));
        FUZZ_CHECK(c->State == rsUnselected);
    }

    FUZZ_CHECK(WriteDirectoryFile(dir, CopyPath()));
    TMediaDirectory again;
    FUZZ_CHECK(LoadDirectoryFile(&again, CopyPath()));
    FUZZ_CHECK(again.Count() == dir.Count());
    for (std::int32_t i = 0; i < dir.Count(); ++i) {
        const TMediaContact *a = dir.Items(i), *b = again.Items(i);
        FUZZ_CHECK(a->Category == b->Category && a->Id == b->Id);
        FUZZ_CHECK(SlotText(a->Name) == SlotText(b->Name) && SlotText(a->Detail1) == SlotText(b->Detail1) &&
              SlotText(a->Detail2) == SlotText(b->Detail2) && SlotText(a->EMail) == SlotText(b->EMail));
    }
    return 0;
}
