// The release as an HTML page: the exported page and the body of an HTML mailing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "project/ReleaseRecord.h"

namespace zarvo {

constexpr std::size_t kHtmlExportCapacity = 30000;
constexpr std::size_t kHtmlMailCapacity = 30024;

std::string RenderHtml(const TPressRelease& release, std::size_t capacity);

// CRs dropped, each LF becomes "<BR>\n"; at most capacity bytes.
std::string TextToHtmlLines(std::string_view text, std::size_t capacity);

// Starts with "<P>", drops CRs, and puts "<P>" after each paragraph break (the
// second of two LFs with no letter, digit, '.', ',' or ';' between them); at
// most capacity bytes.
std::string TextToHtmlParagraphs(std::string_view text, std::size_t capacity);

}  // namespace zarvo
