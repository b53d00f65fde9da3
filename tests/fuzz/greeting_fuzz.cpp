// Placeholders on any text and any contact fields: the expansion keeps the
// text's line structure, a field never brings a control character in, and
// every problem is placed inside the text.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/TextFormat.h"
#include "mailing/Greeting.h"
#include "FuzzCheck.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The text, then the contact's second detail and its name, separated by NUL bytes.
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t a = std::min(in.find('\0'), in.size());
    const std::string_view text = in.substr(0, a), rest = a < in.size() ? in.substr(a + 1) : std::string_view();
    const std::size_t b = std::min(rest.find('\0'), rest.size());
    TMediaContact c;
    CopyToSlot(c.Detail2, sizeof c.Detail2, rest.substr(0, b));
    CopyToSlot(c.Name, sizeof c.Name, b < rest.size() ? rest.substr(b + 1) : std::string_view());

    const TGreetingValues v = GreetingValues(c);
    for (const std::string* field : {&v.person, &v.outlet})
        for (unsigned char ch : *field) FUZZ_CHECK(ch >= 0x20 && ch != 0x7F);
    const std::string filled = ExpandGreeting(text, &v);
    const auto count = [](std::string_view s, char ch) { return std::count(s.begin(), s.end(), ch); };
    FUZZ_CHECK(count(filled, '\n') == count(text, '\n'));
    FUZZ_CHECK(count(filled, '\r') == count(text, '\r'));
    if (text.find_first_of("{}") == std::string_view::npos) FUZZ_CHECK(filled == text);
    const std::int32_t lines = static_cast<std::int32_t>(count(text, '\n')) + 1;
    for (const TGreetingProblem& p : TextProblems(text, gfText)) {
        FUZZ_CHECK(p.line >= 1 && p.line <= lines && p.column >= 1);
        FUZZ_CHECK(!p.piece.empty() && text.find(p.piece) != std::string_view::npos);
    }
    return 0;
}
