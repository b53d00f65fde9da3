// Writing the send report of a mailing run.
#include "SendReport.h"

#include <ctime>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailmodel/MailAddress.h"
#include "net/MailMessage.h"
#include "project/RecordStream.h"

namespace zarvo {

namespace {

const char* ResultWord(std::uint8_t result) {
    switch (result) {
        case crReached: return Txt(txCliReached);
        case crRefused: return Txt(txCliRefused);
        case crUnconfirmed: return Txt(txCliUnconfirmed);
        default: return Txt(txCliDeferred);
    }
}

}  // namespace

std::string ReportPath(const std::string& projectFileName) {
    if (projectFileName.empty()) return {};
    // Never the project's own path: a project saved as "name.txt" keeps its file.
    return TwinPath(projectFileName, Txt(txReportExt));
}

std::string ContactOutcomeLine(const TMediaDirectory& dir, const TContactOutcome& o) {
    const TMediaContact& c = *dir.Items(o.index);
    // The server's words reach a terminal and the report: its controls are shown, never obeyed.
    std::string reply = o.reply.empty() || o.result == crReached ? "" : " | " + EscapedText(o.reply);
    return Fmt(Txt(txCliContactLine), ResultWord(o.result), SlotText(c.Detail2), SlotText(c.Name),
               ShownMailAddress(SlotText(c.EMail)), reply);
}

std::string ReportSectionHead() {
    const std::string_view section = Txt(txReportSection);
    return std::string(section.substr(0, section.find('%')));
}

std::string ReportDateText() {
    TDateStamp now;
    GetDateStamp(&now);
    char date[kDateTextSize];
    FormatDateStamp(date, sizeof date, &now);
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char zone[64] = {};
    std::strftime(zone, sizeof zone, "%z (%Z)", &local);
    return std::string(date) + " " + zone;
}

std::string SendReportText(const TMailingRun& run, const TMediaDirectory& dir, const std::string& dateText) {
    char elapsed[80];
    FormatElapsed(elapsed, sizeof elapsed, static_cast<std::int32_t>(run.StartTicks));
    std::string mode = run.TestMode ? Fmt(Txt(txReportTestMode), run.TestAddress) : std::string(Txt(txReportNormalMode));
    if (!run.Mode.empty()) mode = run.TestMode ? run.Mode + "; " + mode : run.Mode;
    std::string text = Fmt(Txt(txReportSection), dateText, mode, run.Subject, run.Server, run.Port, elapsed);
    text += RunSummary(run);
    text += "\n\n";
    for (const TContactOutcome& o : run.Outcomes) text += ContactOutcomeLine(dir, o) + "\n";
    if (!run.Outcomes.empty()) text += "\n";
    return text;
}

bool WriteSendReport(const TMailingRun& run, const TMediaDirectory& dir, const std::string& projectFileName) {
    std::string path = ReportPath(projectFileName);
    if (path.empty()) return false;
    // Added at the end: a long report costs a run no more than a short one,
    // and the earlier runs are never rewritten.
    return AppendTextFile(path, SendReportText(run, dir, ReportDateText()));
}

}  // namespace zarvo

namespace zarvo {

bool WriteReportSection(const std::string& projectFileName, std::string_view section) {
    std::string path = ReportPath(projectFileName);
    if (path.empty()) return false;
    return AppendTextFile(path, section);
}

}  // namespace zarvo
