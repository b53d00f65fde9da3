// The release as plain text: what "View Message" shows and the body of a
// plain-text mailing.
#pragma once

#include <string>

#include "project/ReleaseRecord.h"

namespace zarvo {

std::string RenderPlainText(const TPressRelease& release);
// The sender's contact block alone; empty fields are left out; ends with an empty line.
std::string RenderSenderBlock(const TPressRelease& release);

}  // namespace zarvo
