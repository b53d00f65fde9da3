// The message of a release as a mailing sends it: who it is from and to, the
// parts that the mail format asks for, and the routes back to the sender.
#pragma once

#include <string>
#include <string_view>

#include "net/MailMessage.h"
#include "project/ReleaseRecord.h"
#include "settings/Settings.h"

namespace zarvo {

// The mailbox a recipient writes to in order to stop receiving releases:
// the one the settings name, else the sender's; empty when the settings turn
// the route off.
std::string UnsubscribeMailbox(const TPressRelease& release, const TSettings& settings);

// What every message of the release's sender carries whatever it says: from
// the sender's name and address, to toName and to, a Reply-To only when the
// settings name a valid address, and the routes to stop receiving releases.
TMailContent ReleaseMailHeader(const TPressRelease& release, const TSettings& settings, std::string_view to,
                               std::string_view toName);

// The message to one recipient (or a group, whose To is then the sender):
// from the sender's name and address, to toName and to; plain text alone, or
// plain text and HTML as alternatives when the settings choose HTML; a
// Reply-To only when the settings name a valid address; the project's
// attachments by their paths, named and typed by their files. With a store
// the files are read and typed through it, once for every message that has it.
TMailContent ReleaseMail(const TPressRelease& release, const TSettings& settings, std::string_view to,
                         std::string_view toName, TAttachmentStore* store = nullptr);

}  // namespace zarvo
