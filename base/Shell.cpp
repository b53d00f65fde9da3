// Shell helpers that need no window.
#include "Shell.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zarvo {

namespace {

// Provides path handling, a millisecond clock, a replaceable message pump and zeroed heap blocks.
// Failed allocations, whether from AllocateOrExit or from operator new once the guard is
// installed, end in this function, which leaves through _Exit and so runs no destructors or exit
// handlers.
[[noreturn]] void OutOfMemory() {
    std::fputs("ERM", stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

std::string ExecutablePath() {
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    // readlink adds no terminator, so its return value is the only measure of the path's length.
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::string_view PathFileName(std::string_view path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ModuleFilePath(std::string_view fileName) {
    std::string exe = ExecutablePath();
    std::size_t slash = exe.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
    return folder + std::string(PathFileName(fileName));
}

std::string ReplaceExtension(std::string_view path, std::string_view ext) {
    std::string_view name = PathFileName(path);
    std::size_t dot = name.find_last_of('.');
    // Only the file name is searched, so a dot in a folder name is left alone. For "a/b.tar.gz"
    // this is 10 - 8 + 5 = 7, which keeps "a/b.tar".
    std::size_t keep = dot == std::string_view::npos ? path.size() : path.size() - name.size() + dot;
    std::string out(path.substr(0, keep));
    out += ext;
    return out;
}

std::string TwinPath(std::string_view path, std::string_view ext) {
    std::string twin = ReplaceExtension(path, ext);
    if (twin == path) twin += ext;
    return twin;
}

namespace {
bool (*gMessagePump)(void*) = nullptr;
}

bool ProcessOneMessage(void* dialog) {
    return gMessagePump ? gMessagePump(dialog) : false;
}

void SetMessagePump(bool (*pump)(void*)) {
    gMessagePump = pump;
}

std::uint32_t GetTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast drops the high bits, so the count starts again from 0 about every 49.7 days.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

void InstallAllocationGuard() {
    std::set_new_handler(OutOfMemory);
}

void* AllocateOrExit(std::size_t size) {
    // calloc may return null for a size of 0, which would look like exhausted memory, so at least
    // one byte is requested.
    void* p = std::calloc(size ? size : 1, 1);
    if (!p) OutOfMemory();
    return p;
}

void FreeBlock(void* block) {
    std::free(block);
}

}  // namespace zarvo
