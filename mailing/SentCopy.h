// One copy of a release in the account's Sent folder after a real run, so
// that the user's mail program shows what went out: the message as the first
// contact reached received it, its To naming how many received it.
#pragma once

#include <string>

#include "mailing/MailingRun.h"
#include "net/ImapClient.h"

namespace zarvo {

// The copy's text; empty when the run reached nobody or its message cannot
// be made again (an attachment gone).
std::string SentCopyText(const TMailingContext& ctx, const TMailingRun& run);

// Whether a run files a copy: a real run that reached someone, the setting
// on and a mailbox set.
bool WantsSentCopy(const TSettings& settings, const TMailingRun& run);

// Appends the copy to the folder that carries \Sent (RFC 6154); false with
// the reason when there is none or the mailbox refused.
bool FileSentCopy(const TImapAccount& account, const std::string& message, std::string* error, TNetStatus* status);

}  // namespace zarvo
