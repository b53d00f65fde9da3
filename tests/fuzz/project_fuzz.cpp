// ReadProjectFile on any bytes, with a directory to apply the selection to.
#include <cstring>

#include "FuzzSupport.h"
#include "media/MediaDirectory.h"
#include "project/ProjectFile.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TMediaDirectory* dir = [] {
        auto* d = new TMediaDirectory;
        for (int i = 0; i < 50; ++i) {
            TMediaContact* c = NewMediaContact();
            c->Id = i;
            d->Add(c);
        }
        return d;
    }();
    fuzz::MemFile file(data, size);
    TPressRelease* r = NewReleaseRecord();
    ReadProjectFile(file.Path(), r, dir);
    // Every slot must still be terminated inside itself.
    if (strnlen(r->ReleaseText, kReleaseTextSlot) == kReleaseTextSlot || r->Selection.Count < 0 ||
        r->Selection.Count > kMaxSelection)
        __builtin_trap();
    FreeReleaseRecord(r);
    return 0;
}
