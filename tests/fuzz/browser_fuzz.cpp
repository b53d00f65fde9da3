// The browser command expansion on any template and target: the target is
// never split over words and nothing of the template follows it.
#include <string_view>

#include "render/Preview.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::size_t cut = all.find('\n');
    std::string_view templ = all.substr(0, cut);
    std::string_view target = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
    if (ExpandBrowserCommand(templ, target).size() > templ.size() + target.size()) __builtin_trap();
    if (templ.find('\x01') != std::string_view::npos) return 0;
    const std::string marker = "\x01target\x01";
    auto words = BrowserArguments(templ, marker);
    int seen = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::size_t at = words[i].find(marker);
        if (at == std::string::npos) continue;
        ++seen;
        if (i + 1 != words.size() || at + marker.size() != words[i].size()) __builtin_trap();
    }
    if (seen > 1) __builtin_trap();
    return 0;
}
