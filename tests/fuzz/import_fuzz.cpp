// The import's CSV reading (encoding, delimiter, columns guessed from the
// header) on any bytes, through the whole import (see ImportCheck.h).
#include "ImportCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    zarvo::fuzz::CheckImport(zarvo::ReadContactFile(bytes, zarvo::cfCsv));
    return 0;
}
