// The two HTML text converters on any text and capacity.
#include <string>
#include <string_view>

#include "render/Html.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t capacity = (data[0] | (data[1] << 8)) % 12000;
    std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    // Cut at a capacity, each output is a prefix of the whole conversion; the
    // whole holds no CR and one "<BR>\n" for each LF, whatever the bytes.
    const std::size_t room = text.size() * 5 + 16;
    const std::string lines = TextToHtmlLines(text, room);
    std::string l = TextToHtmlLines(text, capacity);
    if (l.size() > capacity || lines.compare(0, l.size(), l) != 0) __builtin_trap();
    if (lines.find('\r') != std::string::npos) __builtin_trap();
    std::size_t feeds = 0, breaks = 0;
    for (char c : text) feeds += c == '\n';
    for (std::size_t at = lines.find("<BR>\n"); at != std::string::npos; at = lines.find("<BR>\n", at + 1)) ++breaks;
    if (breaks < feeds) __builtin_trap();  // the text may hold "<BR>\n" of its own
    const std::string paragraphs = TextToHtmlParagraphs(text, room);
    std::string p = TextToHtmlParagraphs(text, capacity);
    if (p.size() > capacity + 3 || p.compare(0, 3, "<P>") != 0) __builtin_trap();
    if (paragraphs.compare(0, p.size(), p) != 0 || paragraphs.find('\r') != std::string::npos) __builtin_trap();
    return 0;
}
