// The send report: a text file beside the project file that says when the run
// ended, how long it took, and which contacts were reached and refused.
#pragma once

#include <string>

#include "mailing/MailingRun.h"
#include "media/MediaDirectory.h"

namespace zarvo {

// The project's path with the report extension, never the project's own path
// (see TwinPath); empty for a project without file.
std::string ReportPath(const std::string& projectFileName);

// Writes (or replaces) the report; false when it could not be written.
bool WriteSendReport(const TMailingRun& run, const TMediaDirectory& dir, const std::string& projectFileName);

// The report's text with LF line ends, as WriteSendReport stores it with CR LF.
std::string SendReportText(const TMailingRun& run, const TMediaDirectory& dir, const std::string& dateText);

}  // namespace zarvo
