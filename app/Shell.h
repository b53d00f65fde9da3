// Shell helpers that need no window: files next to the program and memory that
// is never missing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarvo {

// The folder of the program's executable joined with the name and extension of
// fileName; any folder part of fileName is ignored.
std::string ModuleFilePath(std::string_view fileName);

// Makes allocation failure end the program: "ERM" on standard error, exit code 1.
void InstallAllocationGuard();

// A zeroed block from the heap; never returns null (see InstallAllocationGuard).
void* AllocateOrExit(std::size_t size);
void FreeBlock(void* block);

// Dispatches at most one pending window message; true when one was taken. The
// window layer installs the pump at start-up (the library itself has no
// windows); without one nothing is dispatched. dialog, when given, is the
// window whose keyboard handling sees the message first.
bool ProcessOneMessage(void* dialog = nullptr);
void SetMessagePump(bool (*pump)(void* dialog));

// Name and extension of a path, without its folder.
std::string_view PathFileName(std::string_view path);

// path with its extension (from the last '.' of its file name on) replaced by ext,
// which carries its own '.'; a name without extension gets ext appended.
std::string ReplaceExtension(std::string_view path, std::string_view ext);

}  // namespace zarvo
