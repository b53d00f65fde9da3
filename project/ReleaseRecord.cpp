// Creating and freeing the release record.
#include "ReleaseRecord.h"

#include <cstring>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"

namespace zarvo {

TPressRelease* NewReleaseRecord() {
    // AllocateOrExit hands out zeroed memory: every slot starts empty, the flag 0.
    auto* r = static_cast<TPressRelease*>(AllocateOrExit(sizeof(TPressRelease)));
    // Separate blocks at full size (24000 and 6000 bytes), so a selection can be filled up to
    // kMaxSelection without growing them.
    r->Selection.Ids = static_cast<std::int32_t*>(AllocateOrExit(sizeof(std::int32_t) * kMaxSelection));
    r->Selection.States = static_cast<std::uint8_t*>(AllocateOrExit(kMaxSelection));
    CopyToSlot(r->Subject, sizeof r->Subject, Txt(txDefaultSubject));
    r->Selection.Count = 0;
    return r;
}

bool AddAttachment(TPressRelease* r, std::string_view path) {
    // The longest path accepted is 4095 bytes, which leaves room for the terminator.
    if (r->AttachmentCount >= kMaxAttachments || path.empty() || path.size() >= kAttachmentPathSlot) return false;
    // A zero byte inside would end the path early for whoever reads the slot as a C string.
    if (path.find('\0') != std::string_view::npos) return false;
    CopyToSlot(r->Attachments[r->AttachmentCount++], kAttachmentPathSlot, path);
    return true;
}

void RemoveAttachment(TPressRelease* r, std::int32_t i) {
    if (i < 0 || i >= r->AttachmentCount) return;
    // With three entries and i = 0, slots 1 and 2 move to 0 and 1, then slot 2 is emptied and the
    // count becomes 2.
    for (std::int32_t k = i; k + 1 < r->AttachmentCount; ++k)
        std::memcpy(r->Attachments[k], r->Attachments[k + 1], kAttachmentPathSlot);
    r->Attachments[--r->AttachmentCount][0] = '\0';
}

void FreeReleaseRecord(TPressRelease* release) {
    if (!release) return;
    // The arrays go first, since their pointers live inside the record.
    FreeBlock(release->Selection.Ids);
    FreeBlock(release->Selection.States);
    FreeBlock(release);
}

}  // namespace zarvo
