// The program's growable pointer list, which the media directory and the FTP
// listing hold their entries in.
#pragma once

#include <cstdint>

namespace zarvo {

constexpr std::int32_t kMaxListEntries = 16380;

struct TPointerList {
    void** items = nullptr;
    std::int32_t count = 0;
    std::int32_t capacity = 0;
    std::int32_t growthStep = 0;
    void (*freeProc)(void*) = nullptr;
};

TPointerList* CreatePointerList(std::int32_t initialCapacity, std::int32_t growthStep, void (*freeProc)(void*));
std::int32_t PointerListCount(const TPointerList* list);
void* PointerListItem(const TPointerList* list, std::int32_t index);
// The new entry's index, or -1 when the list already holds kMaxListEntries.
std::int32_t PointerListAdd(TPointerList* list, void* entry);
// Removes the entry at index without freeing it; the entries behind it move up
// one place. The entry, or none for an index outside the list.
void* PointerListRemove(TPointerList* list, std::int32_t index);
void FreePointerList(TPointerList* list);

}  // namespace zarvo
