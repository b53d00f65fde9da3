// The files of a press kit as a message carries them: the content type by a
// small rule on the file's first bytes and its name, the file name as header
// parameters (an ASCII name for every reader, RFC 2231 for the true one), and
// the size of the encoded part.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarvo {

// Bytes of a file's start that the content-type rule looks at.
constexpr std::size_t kContentSniffBytes = 512;

// The content type of a file whose first bytes are head and whose name is
// name: JPEG, PNG, GIF, WebP and PDF by their magic bytes; a zip by its magic,
// named by the extension as an office document (docx, xlsx, pptx, odt, ods,
// odp) or else application/zip; SVG by its extension and markup; text (valid
// UTF-8, no control bytes but TAB, CR, LF, FF) as text/plain, with a charset
// when it holds 8-bit bytes; application/octet-stream otherwise.
std::string SniffContentType(std::string_view head, std::string_view name);

// The rule on the file at path; application/octet-stream when it cannot be read.
// Where the rule knows no better than application/octet-stream, a refiner
// (when one is set) may name the type; its answer counts only when it is a
// plain "type/subtype".
std::string FileContentType(const std::string& path);
// FileContentType of the file at path from its first bytes as already read.
std::string HeadContentType(std::string_view head, const std::string& path);
// The rule's type with the refiner's answer where the rule knows no better.
std::string RefinedContentType(std::string type, const std::string& path);

// The desktop's MIME database, which the window layer offers: the type of the
// file at path, or empty. Null: the rule alone (the command line, the tests).
using TContentTypeRefiner = std::string (*)(const std::string& path);
void SetContentTypeRefiner(TContentTypeRefiner refiner);

// "type/subtype" of RFC 2045 tokens, nothing else (no parameters, no space).
bool IsPlainContentType(std::string_view type);

// The last component of a path: the name the recipient sees.
std::string AttachmentName(std::string_view path);

// The header lines of an attachment part: its type with an ASCII name, base64,
// and the disposition with the name, as RFC 2231 continuations when the name
// is not plain ASCII.
std::string ComposeAttachmentHeader(std::string_view contentType, std::string_view name);

// Base64 of n bytes in lines of 76 characters, each ended CR LF: its length.
std::uint64_t Base64BodySize(std::uint64_t n);

}  // namespace zarvo
