// A mailing run's host that shows nothing: every box's text is kept, a
// question is answered No and every other box OK, so tests and benchmarks can
// run the mailing run without windows.
#pragma once

#include "mailing/MailingRun.h"

namespace zarvo::test {

using QuietHost = zarvo::TQuietHost;

}  // namespace zarvo::test
