// zarvo-press-release --check-returns PROJECT: the returns check without a
// window, and the steps it shares with the window's Check Returns.
#pragma once

#include <cstdio>
#include <string>

#include "mailing/CommandLine.h"
#include "mailing/ReturnsCheck.h"

namespace zarvo {

// The report's section for a check: when, and the summary.
std::string ReturnsReportSection(const TReturnsCheck& check, const TMediaDirectory& dir);

// Checks the mailbox for the project as the options say; the exit code.
int CommandLineCheckReturns(const TSendOptions& options, const TStoredPassword& stored, std::FILE* out,
                            std::FILE* err);

}  // namespace zarvo
