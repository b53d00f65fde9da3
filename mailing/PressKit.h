// The checks a run with attachments passes before any message goes out: every
// file there and readable, the total within the user's limit (or the user
// agreeing), and the message within what the server says it accepts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/SmtpSecure.h"
#include "project/ReleaseRecord.h"
#include "settings/Settings.h"

namespace zarvo {

class TMailingHost;
struct TMailingContext;

struct TKitFile {
    std::string path;
    std::uint64_t size = 0;
    int error = 0;  // errno of opening or reading it; EISDIR for no regular file
};

// Every attachment of the release, found on disk or not, in list order.
std::vector<TKitFile> KitFiles(const TPressRelease& release);
std::uint64_t KitTotal(const std::vector<TKitFile>& files);

// "12 bytes", "340 KB", "1.4 MB" (units of 1024).
std::string ByteSizeText(std::uint64_t bytes);

// The first check: false (after a box that names the file, or after the
// user declined the size, unless the context says it was accepted
// beforehand) when the run must not start. Without attachments
// always true, and nothing is shown.
bool ConfirmKit(const TMailingContext& ctx);

// The largest message of the run as it will go out: the release with its
// attachments and the longest To line among the contacts waiting.
std::uint64_t LargestKitMessage(const TMailingContext& ctx);

// After the opening: why the run must stop when the server's SIZE limit is
// below the release's message as it would go out; empty when it need not.
std::string KitServerLimitProblem(const TMailingContext& ctx, const TSmtpExtensions& offered);

}  // namespace zarvo
