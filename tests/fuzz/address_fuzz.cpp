// The address check on any text: it must never accept a byte that could end a
// command line or header on the wire, and an address that needs no SMTPUTF8
// has an ASCII wire form.
#include <string>

#include "mailmodel/MailAddress.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (IsValidMailAddress(text.c_str())) {
        for (unsigned char c : text.substr(0, text.find('\0')))
            if (c <= ' ' || c == 0x7F || c == '<' || c == '>') __builtin_trap();
        const std::string wire = WireMailAddress(text.c_str());
        if (wire.empty()) __builtin_trap();
        for (unsigned char c : wire)
            if (c <= ' ' || c == 0x7F || c == '<' || c == '>' || (c >= 0x80 && !NeedsSmtpUtf8(text.c_str())))
                __builtin_trap();
        if (!IsValidMailAddress(wire.c_str())) __builtin_trap();
    }
    return 0;
}
