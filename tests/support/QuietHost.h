// A mailing run's host that shows nothing: every box is answered OK and its
// text kept, so tests and benchmarks can run the mailing run without windows.
#pragma once

#include "mailing/MailingRun.h"

namespace zarvo::test {

using QuietHost = zarvo::TQuietHost;

}  // namespace zarvo::test
