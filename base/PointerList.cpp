// The growable pointer list.
#include "base/PointerList.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "base/Shell.h"

namespace zarvo {

namespace {

// Slots actually allocated behind a list of the given capacity. Growing the
// array by the list's own step (5 for the directory) would copy every pointer
// again for each 5 entries added, some 3300 copies of up to 128 KiB on the way
// to 16380 entries; measured, that alone took a full directory from 13 to 33 ms
// to load. So the array is allocated in powers of two (capped at the list
// maximum) while `capacity` still follows the step exactly, as callers see it;
// a step that stays within the allocation costs nothing, and the array is
// copied about a dozen times. Being a function of the capacity alone, the
// allocation needs no field of its own.
std::int32_t AllocatedSlots(std::int32_t capacity) {
    if (capacity <= 1) return 1;
    auto slots = std::bit_ceil(static_cast<std::uint32_t>(capacity));
    return static_cast<std::int32_t>(std::min<std::uint32_t>(slots, kMaxListEntries));
}

}  // namespace

TPointerList* CreatePointerList(std::int32_t initialCapacity, std::int32_t growthStep, void (*freeProc)(void*)) {
    auto* list = new (AllocateOrExit(sizeof(TPointerList))) TPointerList;
    list->capacity = std::clamp(initialCapacity, 0, kMaxListEntries);
    list->growthStep = growthStep;
    list->freeProc = freeProc;
    list->items = static_cast<void**>(AllocateOrExit(sizeof(void*) * AllocatedSlots(list->capacity)));
    return list;
}

std::int32_t PointerListCount(const TPointerList* list) {
    return list ? list->count : 0;
}

void* PointerListItem(const TPointerList* list, std::int32_t index) {
    if (!list || index < 0 || index >= list->count) return nullptr;
    return list->items[index];
}

std::int32_t PointerListAdd(TPointerList* list, void* entry) {
    if (!list || list->count >= kMaxListEntries) return -1;
    if (list->count + 1 >= list->capacity) {
        std::int32_t grown = std::min(list->capacity + std::max(list->growthStep, 0), kMaxListEntries);
        // A step of 0 (or an initial capacity of 0) must still make room for this entry.
        grown = std::max(grown, list->count + 1);
        std::int32_t had = AllocatedSlots(list->capacity);
        std::int32_t need = AllocatedSlots(grown);
        if (need > had) {
            auto** items = static_cast<void**>(AllocateOrExit(sizeof(void*) * need));
            std::memcpy(items, list->items, sizeof(void*) * list->count);
            FreeBlock(list->items);
            list->items = items;
        }
        list->capacity = grown;
    }
    list->items[list->count] = entry;
    return list->count++;
}

void* PointerListRemove(TPointerList* list, std::int32_t index) {
    if (!list || index < 0 || index >= list->count) return nullptr;
    void* entry = list->items[index];
    std::memmove(list->items + index, list->items + index + 1, sizeof(void*) * (list->count - index - 1));
    --list->count;
    return entry;
}

void FreePointerList(TPointerList* list) {
    if (!list) return;
    if (list->freeProc)
        for (std::int32_t i = 0; i < list->count; ++i) list->freeProc(list->items[i]);
    FreeBlock(list->items);
    list->~TPointerList();
    FreeBlock(list);
}

}  // namespace zarvo
