// The address check on any text: it must never accept a byte that could end a
// command line or header on the wire.
#include <string>

#include "net/MailAddress.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (IsValidMailAddress(text.c_str())) {
        for (unsigned char c : text.substr(0, text.find('\0')))
            if (c <= ' ' || c >= 0x7F || c == '<' || c == '>') __builtin_trap();
    }
    return 0;
}
