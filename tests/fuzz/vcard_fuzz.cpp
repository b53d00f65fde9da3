// The vCard reader on any bytes, through the whole import (see ImportCheck.h).
#include "ImportCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    zarvo::fuzz::CheckImport(zarvo::ReadVCards(bytes));
    return 0;
}
