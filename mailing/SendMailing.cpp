/*
 * Performs one send through the runner it is handed, then has the marks saved if they changed and,
 * outside Test Mode, keeps the message ids.
 */
#include "mailing/SendMailing.h"

#include <ctime>

#include "mailing/ReturnsCheck.h"

namespace zarvo {

// A refusal alone counts: 0 sent, 1 refused gives true, while Test Mode gives false whatever its
// counts.
bool MarksChanged(const TMailingRun& run) {
    return !run.TestMode && run.SentCount + run.RefusedCount + run.UnconfirmedCount > 0;
}

TSendResult SendMailing(const TSendRequest& request, const TMailingRunner& run, const TMarksSaver& saveMarks) {
    TMailingContext ctx;
    ctx.release = request.release;
    ctx.settings = request.settings;
    ctx.directory = request.directory;
    ctx.projectFileName = request.projectFileName;
    ctx.password = request.password;
    ctx.token = request.token;
    ctx.kitSizeAccepted = request.kitSizeAccepted;
    ctx.journal = request.journal;
    ctx.content = request.content;
    ctx.only = request.only;
    TSendResult result;
    result.run = run(ctx);
    result.marksChanged = MarksChanged(result.run);
    // Without a change saveMarks is not called, so marksSaved tells something only together with
    // marksChanged.
    if (result.marksChanged) result.marksSaved = saveMarks();
    // Runs even when saveMarks failed; request.directory must not be null here.
    if (!result.run.TestMode)
        result.messageIdsKept = KeepRunMessageIds(request.projectFileName, result.run.Outcomes, *request.directory,
                                                   static_cast<std::int64_t>(std::time(nullptr)));
    return result;
}

}  // namespace zarvo
