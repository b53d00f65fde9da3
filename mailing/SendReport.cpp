// Writing the send report of a mailing run.
#include "SendReport.h"

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "net/MailMessage.h"
#include "project/RecordStream.h"

namespace zarvo {

std::string ReportPath(const std::string& projectFileName) {
    if (projectFileName.empty()) return {};
    // Never the project's own path: a project saved as "name.txt" keeps its file.
    return TwinPath(projectFileName, Txt(txReportExt));
}

std::string SendReportText(const TMailingRun& run, const TMediaDirectory& dir, const std::string& dateText) {
    char elapsed[80];
    FormatElapsed(elapsed, sizeof elapsed, static_cast<std::int32_t>(run.StartTicks));
    std::string text = Fmt(Txt(txReportHeader), dateText, elapsed,
                           run.Processed, run.SentCount, run.Processed - run.SentCount);
    auto names = [&](const std::vector<std::int32_t>& list, std::int32_t count) {
        for (std::int32_t i = 0; i < count && i < static_cast<std::int32_t>(list.size()); ++i)
            text += Fmt("%s\n", dir.Items(list[static_cast<std::size_t>(i)])->Name);
    };
    names(run.SentList, run.SentCount);
    text += Txt(txReportSeparator);
    text += Txt(txReportRefusedHeading);
    names(run.RefusedList, run.RefusedCount);
    return text;
}

bool WriteSendReport(const TMailingRun& run, const TMediaDirectory& dir, const std::string& projectFileName) {
    std::string path = ReportPath(projectFileName);
    if (path.empty()) return false;
    TDateStamp now;
    GetDateStamp(&now);
    char date[80];
    FormatDateStamp(date, sizeof date, &now);
    return WriteTextFile(path, SendReportText(run, dir, date));
}

}  // namespace zarvo
