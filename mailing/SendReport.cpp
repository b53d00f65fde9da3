// Writing the send report of a mailing run.
#include "SendReport.h"

#include <ctime>
#include <fstream>
#include <iterator>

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
        default: return Txt(txCliDeferred);
    }
}

// The earlier runs as the report holds them, with LF line ends.
std::string EarlierRuns(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

}  // namespace

std::string ReportPath(const std::string& projectFileName) {
    if (projectFileName.empty()) return {};
    // Never the project's own path: a project saved as "name.txt" keeps its file.
    return TwinPath(projectFileName, Txt(txReportExt));
}

std::string ContactOutcomeLine(const TMediaDirectory& dir, const TContactOutcome& o) {
    const TMediaContact& c = *dir.Items(o.index);
    std::string reply = o.reply.empty() || o.result == crReached ? "" : " | " + o.reply;
    return Fmt(Txt(txCliContactLine), ResultWord(o.result), SlotText(c.Detail2), SlotText(c.Name),
               ShownMailAddress(SlotText(c.EMail)), reply);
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
    // Newest first: the new section, then every earlier run as it was.
    return WriteTextFile(path, SendReportText(run, dir, ReportDateText()) + EarlierRuns(path));
}

}  // namespace zarvo
