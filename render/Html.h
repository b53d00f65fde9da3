// The release as an HTML page: the exported page and the body of an HTML mailing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "project/ReleaseRecord.h"
#include "render/Newsroom.h"

namespace zarvo {

constexpr std::size_t kHtmlExportCapacity = 30000;
constexpr std::size_t kHtmlMailCapacity = 30024;

// The page: the user's texts escaped, the sender's e-mail and web addresses
// as links, a language, a viewport and a small inline style; no remote
// resources and no scripts.
std::string RenderHtml(const TPressRelease& release, std::size_t capacity);
// RenderHtml as mailed: when unsubscribe names a mailbox, a last line says how
// to stop receiving releases; with links, the page's address under the
// embargo line and the press kit as links in place of the attachments' names.
std::string RenderHtmlMail(const TPressRelease& release, std::string_view unsubscribe, std::size_t capacity,
                           const TNewsroomLinks* links = nullptr);

// The pieces that tell the page's forms apart.
struct THtmlPageParts {
    std::string opening;             // empty: the exported page's head
    bool embargo = true;             // the embargo's lines at the top (the published page has none)
    const TNewsroomLinks* links = nullptr;
    std::string closingExtra;        // after the end mark
    std::string_view unsubscribe;
};
std::string RenderHtmlPage(const TPressRelease& release, const THtmlPageParts& parts, std::size_t capacity);

// The text as HTML character data (&, < and > as references); with attribute,
// as the value of an attribute in double quotes (quotes as references too).
std::string EscapeHtml(std::string_view text, bool attribute = false);

// The target of a link to a web address as typed: the address itself with
// http or https, "https://" before one without a scheme; empty for any other
// scheme or for an address with blanks, controls or 8-bit bytes.
std::string WebLinkTarget(std::string_view address);

// The text escaped as EscapeHtml does; CRs dropped, each LF becomes "<BR>\n";
// at most capacity bytes.
std::string TextToHtmlLines(std::string_view text, std::size_t capacity);

// The text escaped as EscapeHtml does; starts with "<P>", drops CRs, and puts
// "<P>" after each paragraph break (the second of two LFs with no letter,
// digit, '.', ',' or ';' between them); a single LF inside a paragraph gets
// "<BR>" before it, so that the lines typed one by one stay lines. At most
// capacity bytes.
std::string TextToHtmlParagraphs(std::string_view text, std::size_t capacity);

}  // namespace zarvo
