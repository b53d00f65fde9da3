// A message as one contact receives it, read back from the very text a run
// sends: its header fields, its plain and HTML parts and its files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mailing/MailingRun.h"

namespace zarvo {

// The message that a run of ctx sends to contact: to the contact itself (its
// placeholders filled in) where the release goes to one contact a message,
// else the group's message, addressed to the sender; Test Mode's address in
// place of the contact's as the run puts it. A null contact gives the group's
// message. ctx.attachments may be null.
TMailContent ContactMessage(const TMailingContext& ctx, const TMediaContact* contact);

struct TPreviewField {
    std::string name, value;  // the value decoded, its folds undone
};

struct TPreviewFile {
    std::string name, contentType;
    std::uint64_t size = 0;  // the decoded size in bytes
};

struct TMessagePreview {
    // The top header's fields in the order they are sent, but for the ones
    // that only describe the structure (MIME-Version, Content-*).
    std::vector<TPreviewField> fields;
    std::string plain, html;  // the text parts, decoded; html empty: a plain-text message
    std::vector<TPreviewFile> files;
    // Empty, or why the message could not be made whole (a file that cannot
    // be read); the fields and the parts are then those of the message
    // without its files, and files lists the unreadable ones with size 0.
    std::string problem;
    // The whole message as a mail program would store it.
    std::string source;
};

// The preview of mail: MailMessageText of it (a new Date and Message-ID, as
// every message gets), parsed back.
TMessagePreview PreviewMail(const TMailContent& mail);

// The preview of what a run of ctx sends to contact (ContactMessage), as a
// server that takes UTF-8 addresses gets it where an address needs them.
TMessagePreview PreviewContact(const TMailingContext& ctx, const TMediaContact* contact);

// The value of the field name (compared without case) in preview; empty when
// it has none.
std::string PreviewField(const TMessagePreview& preview, std::string_view name);

}  // namespace zarvo
