// The two HTML text converters on any text and capacity.
#include <string_view>

#include "render/Html.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t capacity = (data[0] | (data[1] << 8)) % 12000;
    std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    if (TextToHtmlLines(text, capacity).size() > capacity) __builtin_trap();
    std::string p = TextToHtmlParagraphs(text, capacity);
    if (p.size() > capacity + 3 || p.compare(0, 3, "<P>") != 0) __builtin_trap();
    return 0;
}
