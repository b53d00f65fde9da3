// The command line's run: its stop signals and its host.
#include "mailing/CommandLineHost.h"

#include <unistd.h>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/CommandLine.h"
#include "mailing/ReturnsCheck.h"
#include "mailing/SendReport.h"
#include "mailing/SentCopy.h"

namespace zarvo {

namespace {

// Carries a command-line run's stop signals and its visible output. The signal handler does
// nothing but set this flag, since little else may be done inside a handler; Idle later turns it
// into the network's cancel, reached from the network's waits and from the host's ProcessMessages.
// The host writes finished lines to out and redraws one progress line on err when that is a
// terminal. After the run, the sent copy is filed with the login the run used.
volatile std::sig_atomic_t gStopSignal = 0;

void OnStopSignal(int) {
    gStopSignal = 1;
}

}  // namespace

TStopSignals::TStopSignals() {
    // Cleared before the handlers go in: cleared afterwards, a signal arriving in between would be
    // lost. The zeroed action leaves SA_RESTART off, so a blocking call can return early with
    // EINTR.
    gStopSignal = 0;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
    oldIdle_ = NetIdleProc;
    NetIdleProc = Idle;
}

TStopSignals::~TStopSignals() {
    NetIdleProc = oldIdle_;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
}

bool TStopSignals::Received() {
    return gStopSignal != 0;
}

bool TStopSignals::Idle() {
    if (gStopSignal) NetSetCancel(1);
    return false;
}

TCommandLineHost::TCommandLineHost(std::FILE* out, std::FILE* err, const TMediaDirectory* dir)
    : out_(out), dir_(dir), progress_(::isatty(::fileno(err)) ? err : nullptr) {}

void TCommandLineHost::ContactHandled(const TContactOutcome& o, bool triedAgain) {
    if (dir_) Say(ContactOutcomeLine(*dir_, o) + (triedAgain ? Txt(txCliWillRetry) : ""));
}

void TCommandLineHost::WaitBegins(std::string_view text) {
    Say(EscapedText(text));
}

void TCommandLineHost::SetProgressStatus(std::string_view text) {
    status_ = EscapedText(text);
    Draw();
}

void TCommandLineHost::SetProgressCount(std::string_view text) {
    count_ = text;
    Draw();
}

void TCommandLineHost::EndProgress() {
    if (progress_ && drawn_) std::fputs("\r\x1b[K", progress_);
    drawn_ = false;
}

int TCommandLineHost::MessageBox(int style, std::string_view caption, std::string_view text) {
    const int answer = TQuietHost::MessageBox(style, caption, text);
    declined = declined || answer == kIdNo;
    return answer;
}

void TCommandLineHost::Say(const std::string& line) {
    // Kept first because EndProgress resets drawn_; without it the progress line would not come
    // back below the new line.
    const bool drawn = drawn_;
    EndProgress();
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
    if (drawn) Draw();
}
void TCommandLineHost::Draw() {
    if (!progress_) return;
    constexpr std::size_t kWidth = 76;  // one line of the usual terminal
    std::string line = count_.empty() ? status_ : count_ + "  " + status_;
    // The erase sequence clears a single terminal row, so the line is cut to stay on one; a
    // wrapped line would leave its upper part behind.
    std::fprintf(progress_, "\r\x1b[K%s", std::string(Utf8Cut(line, kWidth)).c_str());
    std::fflush(progress_);
    drawn_ = true;
}

void FileSentCopyAfterRun(const TSettings& settings, const TMailingContext& ctx, const TMailingRun& run,
                          TNetStatus* status, std::FILE* out, std::FILE* err) {
    if (!WantsSentCopy(settings, run)) return;
    TImapAccount account = MailboxAccount(settings);
    if (MailboxSignsIn(settings)) account.token = ctx.token;
    else account.password = ctx.password;
    const std::string copy = SentCopyText(ctx, run);
    // The reason is set here for an empty copy because FileSentCopy, which otherwise gives it, is
    // then not called.
    std::string why = copy.empty() ? std::string(Txt(txSentCopyNoMessage)) : std::string();
    NetStartup();
    const bool filed = !copy.empty() && FileSentCopy(account, copy, &why, status);
    NetCleanup();
    if (filed) std::fprintf(out, "%s\n", Txt(txSentCopyFiled));
    else Complain(err, Fmt(Txt(txSentCopyFailed), why));
}

}  // namespace zarvo
