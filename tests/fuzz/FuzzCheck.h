// The property check of the fuzz targets: a broken property names itself on
// standard error and stops the run as a crash, which libFuzzer keeps.
#pragma once

#include <cstdio>

#define FUZZ_CHECK(condition)                                                                       \
    do {                                                                                            \
        if (!(condition)) {                                                                         \
            std::fprintf(stderr, "property broken at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
            __builtin_trap();                                                                       \
        }                                                                                           \
    } while (0)
