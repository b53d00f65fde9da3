// What a run from the command line shares: SIGINT and SIGTERM as its
// Cancel, and the host that writes each contact's line and each wait as the
// run comes to them, with a progress line on a terminal.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "mailing/MailingRun.h"
#include "media/MediaDirectory.h"
#include "net/Socket.h"

namespace zarvo {

// While it lives, SIGINT and SIGTERM end the run like Cancel (and the
// network's waits look for them); the handlers before it come back after.
class TStopSignals {
public:
    TStopSignals();
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;
    // A signal came since it was made.
    static bool Received();
    // Turns a signal that came into the run's Cancel; the network's idle procedure.
    static bool Idle();

private:
    struct sigaction oldInt_ {}, oldTerm_{};
    TNetIdleProc oldIdle_ = nullptr;
};

// A run without a window: each contact's line and each wait on out as the
// run comes to it, and a signal ends it.
class TCommandLineHost final : public TQuietHost {
public:
    // On a terminal, a line on standard error that the run keeps up to date
    // (how far it is, what it does or waits for); elsewhere nothing.
    // dir: where the run's contacts are (SetDirectory when the run has its own).
    TCommandLineHost(std::FILE* out, std::FILE* err, const TMediaDirectory* dir = nullptr);
    void SetDirectory(const TMediaDirectory* dir) { dir_ = dir; }
    void ProcessMessages() override { TStopSignals::Idle(); }
    void ContactHandled(const TContactOutcome& o, bool triedAgain) override;
    void WaitBegins(std::string_view text) override;
    void SetProgressStatus(std::string_view text) override;
    void SetProgressCount(std::string_view text) override;
    // Clears the line, so that what is written next stands alone.
    void EndProgress();
    int MessageBox(int style, std::string_view caption, std::string_view text) override;
    bool declined = false;  // a question was answered No

private:
    // At once, also into a pipe or a file: whoever reads it follows the run.
    // The progress line may share the terminal: it comes back below.
    void Say(const std::string& line);
    void Draw();
    std::FILE* out_;
    const TMediaDirectory* dir_;
    std::FILE* progress_;
    std::string count_, status_;
    bool drawn_ = false;
};

// After a real run, when the settings ask for it: one copy of the message
// in the mailbox's Sent folder, and a line on out that it is there or on err
// why it is not.
void FileSentCopyAfterRun(const TSettings& settings, const TMailingContext& ctx, const TMailingRun& run,
                          TNetStatus* status, std::FILE* out, std::FILE* err);

}  // namespace zarvo
