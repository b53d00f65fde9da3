// Shell helpers that need no window: files next to the program and memory that
// is never missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarvo {

// The absolute path of the running program's executable; empty when unknown.
std::string ExecutablePath();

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

// Milliseconds of a steady clock, wrapping at 32 bits.
std::uint32_t GetTickCount();

// Message box styles and answers, as every box of the program uses them.
enum : int {
    kMbStop = 16,            // stop icon, OK
    kMbQuestionYesNoCancel = 35,
    kMbQuestionYesNo = 36,
    kMbWarning = 48,         // warning icon, OK
    kMbInformation = 64,     // information icon, OK
    kMbInformationYesNo = 68,
};
enum : int { kIdOk = 1, kIdCancel = 2, kIdYes = 6, kIdNo = 7 };

// Name and extension of a path, without its folder.
std::string_view PathFileName(std::string_view path);

// path with its extension (from the last '.' of its file name on) replaced by ext,
// which carries its own '.'; a name without extension gets ext appended.
std::string ReplaceExtension(std::string_view path, std::string_view ext);

// The path of a file made from the one at path (its exported page, its
// report): path with ext in place of its extension, and never path itself. A
// path that already ends in ext gets ext a second time, so that writing the
// twin can never replace the original.
std::string TwinPath(std::string_view path, std::string_view ext);

}  // namespace zarvo
