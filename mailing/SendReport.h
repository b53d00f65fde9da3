// The send report: a text file beside the project file that keeps every run,
// each added after the earlier ones (the newest is the last section). Each
// run's section says when it ran (with the time zone), in
// which mode, with which subject, through which server, how it ended, and
// every contact it handled with the result and the server's reply.
#pragma once

#include <string>
#include <string_view>

#include "mailing/MailingRun.h"
#include "media/MediaDirectory.h"

namespace zarvo {

// The project's path with the report extension, never the project's own path
// (see TwinPath); empty for a project without file.
std::string ReportPath(const std::string& projectFileName);

// Adds the run's section after the report's earlier runs; false when the
// report could not be written (the earlier runs are then untouched).
bool WriteSendReport(const TMailingRun& run, const TMediaDirectory& dir, const std::string& projectFileName);

// One run's section with LF line ends (WriteSendReport stores CR LF).
std::string SendReportText(const TMailingRun& run, const TMediaDirectory& dir, const std::string& dateText);

// One contact handled: its result, name, outlet and address, and the server's
// reply for a contact not reached.
std::string ContactOutcomeLine(const TMediaDirectory& dir, const TContactOutcome& outcome);

// How every run's section begins, before its date.
std::string ReportSectionHead();

// Adds a section of another kind (a returns check's) after the runs, as a
// run's own is added; text with LF line ends.
bool WriteReportSection(const std::string& projectFileName, std::string_view section);

// The local date and time with its zone, as a section of the report names it.
std::string ReportDateText();

}  // namespace zarvo
