// The release as plain text: what "View Message" shows and the body of a
// plain-text mailing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "project/ReleaseRecord.h"

namespace zarvo {

// Without attachments the text as version 1 renders it; with them, their file
// names follow the release text, before the end mark. An embargo's lines come first.
std::string RenderPlainText(const TPressRelease& release);
// The attachments' file names, one a line; empty without attachments.
std::string AttachmentNames(const TPressRelease& release);
// The sender's contact block alone; empty fields are left out; ends with an empty line.
std::string RenderSenderBlock(const TPressRelease& release);

// What a piece of the contact block is: the block's own text or a field, the
// e-mail address, the web address.
enum TContactPiece : std::uint8_t { cpText, cpEmail, cpWeb };
using TContactConverter = std::function<std::string(std::string_view text, TContactPiece piece)>;
// The contact block with every piece passed through convert, the formats
// around the fields included: the one layout serves the plain block (which
// passes each piece unchanged) and the HTML one.
std::string RenderSenderBlockAs(const TPressRelease& release, const TContactConverter& convert);

struct TNewsroomLinks;

// The plain text as mailed: RenderPlainText and, when unsubscribe names a
// mailbox, the line that says how to stop receiving releases; with links,
// the page's address under the embargo's lines and the press kit as links in
// place of the attachments' names.
std::string RenderPlainMail(const TPressRelease& release, std::string_view unsubscribe,
                            const TNewsroomLinks* links = nullptr);

}  // namespace zarvo
