// Creating and freeing the release record.
#include "ReleaseRecord.h"

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"

namespace zarvo {

TPressRelease* NewReleaseRecord() {
    // AllocateOrExit hands out zeroed memory: every slot starts empty, the flag 0.
    auto* r = static_cast<TPressRelease*>(AllocateOrExit(sizeof(TPressRelease)));
    r->Selection.Ids = static_cast<std::int32_t*>(AllocateOrExit(sizeof(std::int32_t) * kMaxSelection));
    r->Selection.States = static_cast<std::uint8_t*>(AllocateOrExit(kMaxSelection));
    CopyToSlot(r->Subject, sizeof r->Subject, Txt(txDefaultSubject));
    r->Selection.Count = 0;
    return r;
}

void FreeReleaseRecord(TPressRelease* release) {
    if (!release) return;
    FreeBlock(release->Selection.Ids);
    FreeBlock(release->Selection.States);
    FreeBlock(release);
}

}  // namespace zarvo
