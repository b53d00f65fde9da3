// The Send command's work around the mailing run: the checks and notices
// before it, the confirmation, the run inside the progress dialog, and the
// cancel question.
#pragma once

#include <QElapsedTimer>
#include <string>

#include "mailing/MailingRun.h"

namespace zarvo {

// The checks of the Send command, each with its notice: a complete release, a
// project with a file, contacts waiting. True when the run may be offered.
// warnSkipped: say that contacts already sent are left out (a run made at
// its scheduled time, with nobody at the screen, does not).
bool CheckReadyToSend(const TPressRelease& release, const std::string& projectFileName, const TMediaDirectory& dir,
                      bool warnSkipped = true);

// The window's runner of a send (SendMailing): asks for confirmation (when
// confirm) and runs the session inside the progress dialog, then shows the
// run's summary. An empty result when the user declined.
TMailingRun RunWithProgress(const TMailingContext& ctx, bool confirm = true);

// What the progress dialog's work runs and what it came to.
struct TMailingWork {
    TMailingContext ctx;
    TMailingRun result;
};

// The progress dialog's callbacks; workData is the TMailingWork.
std::int32_t MailingWork(void* workData);
std::int32_t CancelMailing(void* workData);

// The window side of a run: the progress dialog and the message box seam.
class TProgressHost : public TMailingHost {
public:
    void SetProgressCaption(std::string_view text) override;
    void SetProgressStatus(std::string_view text) override;
    void SetProgressContact(std::string_view text) override;
    void SetProgressCount(std::string_view text) override;
    void SetProgressBar(std::int32_t position, std::int32_t total) override;
    void SetProgressSession(const TNetSession* session) override;
    int MessageBox(int style, std::string_view caption, std::string_view text) override;
    void ProcessMessages() override;
    // Kept until the progress dialog has closed.
    void ShowSummary(int style, std::string_view caption, std::string_view text) override;

    int summaryStyle = 0;
    std::string summaryCaption, summaryText;

private:
    static constexpr qint64 kPassIntervalMs = 8;
    QElapsedTimer paced_;
};

}  // namespace zarvo
