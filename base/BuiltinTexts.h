// The built-in text table: every text of the program's own, kept obscured in the
// program image and restored in place once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BuiltinTextIds.h"

namespace zarvo {

// Restores one entry in place: rotate one place towards the end, then XOR with
// the key text used cyclically. An empty key leaves the entry as it is.
void RestoreText(unsigned char* entry, std::uint32_t n, const char* key);

// Restores the whole table. Safe to call more than once: only the first call
// changes anything.
void RestoreBuiltinTexts();

// The restored text of an entry (zero-terminated).
const char* Txt(TextId id);
std::size_t TxtLen(TextId id);

}  // namespace zarvo
