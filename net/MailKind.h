// The content kind of a message, shared by the settings and the mail assembly.
#pragma once

#include <cstdint>

namespace zarvo {

enum TMailKind : std::uint8_t {
    mkPlain = 0,
    mkRichText = 1,
    mkHtml = 2,
};

}  // namespace zarvo
