// The sender identity of the settings: what a new release's contact block
// starts from, so that it is not typed again for every release.
#pragma once

#include "project/ReleaseRecord.h"
#include "settings/Settings.h"

namespace zarvo {

// Puts the identity's name, organisation, e-mail address, phone and web
// address into the release's contact block; the other fields are left alone.
void StartFromSenderIdentity(const TSettings& settings, TPressRelease* release);

}  // namespace zarvo
