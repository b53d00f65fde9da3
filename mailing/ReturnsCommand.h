// zarvo-press-release --check-returns PROJECT: the returns check without a
// window, and the steps it shares with the window's Check Returns.
#pragma once

#include <cstdio>
#include <string>

#include "mailing/CommandLine.h"
#include "mailing/ReturnsCheck.h"
#include "mailing/SignIn.h"

namespace zarvo {

// The report's section for a check: when, and the summary.
std::string ReturnsReportSection(const TReturnsCheck& check, const TMediaDirectory& dir);

// Checks the mailbox for the project as the options say; the exit code.
// The login takes the password (--password-file, else stored) or, where the
// settings sign in with OAuth, the token (--oauth-token-file, else secrets).
int CommandLineCheckReturns(const TSendOptions& options, const TStoredPassword& stored, const TSecretAccess& secrets,
                            std::FILE* out, std::FILE* err);

}  // namespace zarvo
