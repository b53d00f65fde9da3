// The mailing run: SMTP sessions that walk the media directory in order,
// give each waiting contact as an envelope recipient, send one message per
// full group and one for the rest, and mark each contact sent or refused.
// Several sessions may share the waiting contacts, each on a thread of its
// own; what they show goes through the calling (window) thread.
//
// The run needs no window of its own: what it shows and asks goes through a
// TMailingHost, which the progress dialog provides.
#pragma once

#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "media/MediaDirectory.h"
#include "net/MailMessage.h"
#include "net/SmtpSecure.h"
#include "net/Socket.h"
#include "project/MarkJournal.h"
#include "project/ReleaseRecord.h"
#include "settings/Settings.h"

namespace zarvo {

// How a run ended.
enum TRunEnd : std::uint8_t {
    reCompleted = 0,  // every waiting contact was tried (or Test Mode's ten reached)
    reCancelled = 1,  // the user cancelled
    reStopped = 2,    // the run could not go on (Why says why)
};

// What became of one contact the run handled.
enum TContactResult : std::uint8_t {
    crReached = 0,   // the server accepted a message that carried it
    crRefused = 1,   // the server refused its address for good (5xx)
    crDeferred = 2,  // the server said "later" (4xx); it stays waiting
    crUnconfirmed = 3,  // its message's end went, but no answer came: it may have been taken
};

struct TContactOutcome {
    std::int32_t index = -1;  // in the directory
    TContactResult result = crDeferred;
    std::string reply;        // the server's reply that decided it (the last one)
    // crReached: the Message-ID of the message that carried it, in angle
    // brackets (the returns check matches what comes back by it).
    std::string messageId;
};

// The counters and lists of a run, as RunMailing returns them; the send
// report and the summary read them.
struct TMailingRun {
    std::uint32_t StartTicks = 0;  // after the session: its elapsed milliseconds
    std::vector<std::int32_t> SentList;     // directory indices, in the order accepted
    std::int32_t SentCount = 0;
    std::vector<std::int32_t> RefusedList;  // directory indices, in the order refused
    std::int32_t RefusedCount = 0;
    std::int32_t Processed = 0;  // SentCount + RefusedCount
    std::int32_t Total = 0;      // contacts in rsSelected when the session began
    std::int32_t Accepted = 0;   // RCPT answered 250 or 251 in this run
    // Beyond the counters: what the summary and the report say.
    std::vector<std::int32_t> DeferredList;  // still deferred at the end
    std::int32_t DeferredCount = 0;
    std::int32_t NotTried = 0;  // waiting contacts the run never finished with (not reached, refused or deferred)
    std::vector<std::int32_t> UnconfirmedList;  // in the order the run gave up waiting for their answer
    std::int32_t UnconfirmedCount = 0;
    // The run was stopped by a refusal of the sender or the account (Why
    // holds it): every contact it would have mailed is still waiting.
    bool SenderRefused = false;
    // Stopped because the server no longer takes a password login and asks
    // for this provider's sign-in instead.
    TOAuthHint SignInHint = ohNone;
    std::vector<TContactOutcome> Outcomes;  // every contact handled, in the order first handled
    TRunEnd End = reCompleted;
    std::string Why;  // for reStopped: what stopped it
    bool TestMode = false;
    std::string TestAddress;  // where Test Mode's messages went
    std::string Server;
    std::uint32_t Port = 0;
    std::string Subject;
    bool Opened = false;  // a session was opened at least once, one the kit was not too large for
    // The server's replies about the sender's pace or quota: how many, the
    // first of them, and the pace (messages a minute, 0: none) before and after.
    std::int32_t Throttles = 0;
    std::string ThrottleReply;
    double PaceBefore = 0, PaceAfter = 0;
    // Stopped because the day's quota was used up, or outside the sending
    // hours (OutsideHours): when the run may go on (seconds since the
    // epoch); 0 otherwise.
    std::int64_t QuotaUntil = 0;
    bool OutsideHours = false;
    // Empty once the send report has this run; else why it has not.
    std::string ReportProblem;
    // What the report names the run: empty for the release to the contacts.
    std::string Mode;
};

// The summary of a run, as the user reads it after the run.
std::string RunSummary(const TMailingRun& run);

// What a run shows and asks through the windows around it.
class TMailingHost {
public:
    virtual ~TMailingHost() = default;
    virtual void SetProgressCaption(std::string_view text) = 0;
    virtual void SetProgressStatus(std::string_view text) = 0;
    virtual void SetProgressContact(std::string_view text) = 0;
    virtual void SetProgressCount(std::string_view text) = 0;
    virtual void SetProgressBar(std::int32_t position, std::int32_t total) = 0;
    // The session whose wait the network line now reports (nullptr: none);
    // valid until the next call. The progress dialog shows how long it waits.
    virtual void SetProgressSession(const TNetSession*) {}
    // A message box of the given style (kMb... of base/Shell.h); the answer (kId...).
    virtual int MessageBox(int style, std::string_view caption, std::string_view text) = 0;
    // Lets the windows handle everything that is pending.
    virtual void ProcessMessages() = 0;
    // What became of a contact, the moment the run knows it. A deferred
    // contact comes again with its next outcome; triedAgain: a later round
    // of this run means to try it.
    virtual void ContactHandled(const TContactOutcome&, bool /*triedAgain*/) {}
    // The run begins a wait before it goes on; text says how long and what for.
    virtual void WaitBegins(std::string_view) {}
    // The run has ended and its summary is ready (the window shows it once
    // the progress dialog has closed). The default shows it in a box at once.
    virtual void ShowSummary(int style, std::string_view caption, std::string_view text) {
        MessageBox(style, caption, text);
    }
};

// A host that shows nothing, for a run without windows (the command line,
// tests, benchmarks): every box's text is kept, the summary last; a question
// is answered No (nobody said yes), every other box OK.
class TQuietHost : public TMailingHost {
public:
    void SetProgressCaption(std::string_view) override {}
    void SetProgressStatus(std::string_view) override {}
    void SetProgressContact(std::string_view) override {}
    void SetProgressCount(std::string_view) override {}
    void SetProgressBar(std::int32_t, std::int32_t) override {}
    int MessageBox(int, std::string_view, std::string_view text) override;
    void ProcessMessages() override {}

    std::vector<std::string> boxes;
};

// A message of its own that a run sends in place of the release (the note
// that an embargoed release is public): its subject as the progress and the
// report give it, the report's name for the run, and the message to an
// address (a group's goes to the sender). It has no placeholders and no kit.
struct TRunContent {
    std::string subject;
    std::string mode;
    std::function<TMailContent(std::string_view to, std::string_view toName)> message;
};

// Everything a run works on.
struct TMailingContext {
    TPressRelease* release = nullptr;
    const TSettings* settings = nullptr;
    TMediaDirectory* directory = nullptr;
    std::string projectFileName;
    TMailingHost* host = nullptr;
    // Sent in place of the release (which still gives the sender); null: the release.
    const TRunContent* content = nullptr;
    // Asked for the login's password when the settings ask for a login; false
    // when there is none. The window layer keeps it in the desktop's secret store.
    std::function<bool(std::string* password)> password;
    // Gives the access token when the settings ask for a sign-in (OAuth);
    // refused asks for a fresh one. Shared by the run's sessions.
    std::function<bool(bool refused, std::string* token, std::string* why)> token;
    // The user agreed beforehand to attachments over the size limit (the
    // command line's --accept-size, a scheduled run): the run does not ask.
    bool kitSizeAccepted = false;
    // The waiting contacts the run may mail (directory indices), for a run
    // the user asked for some of them only; empty: every waiting contact.
    std::vector<std::int32_t> only;
    // Where each mark goes the moment it is known, for a run that is killed
    // before it saves the project; none: the marks live only in the directory.
    TMarkJournal* journal = nullptr;
    // The run's press kit, read and encoded once for all its messages (the
    // run sets it up); null: each message reads its files.
    TAttachmentStore* attachments = nullptr;
    // The clock the run's pace reads (milliseconds, never going back);
    // empty: the steady clock. Tests give their own.
    std::function<std::uint64_t()> paceClock;
    // Where the day's quota is kept across runs (empty: the user's state
    // folder), and the clock it reads (seconds since the epoch; empty: the
    // system's). Tests give their own.
    std::string quotaFolder;
    std::function<std::int64_t()> wallClock;
    // When the day's quota is used up or the sending hours are over: true
    // waits until the run may go on, with a countdown that Cancel ends (the
    // window; the command line's --wait); false stops the run and says when
    // to run again.
    bool waitForQuota = true;
};

// The session that the settings ask for: port, security and login.
TSmtpSession SessionSettings(const TSettings& settings, std::function<bool(std::string*)> password);

// The time limits of the settings, for the socket layer.
TNetTimeLimits SettingsTimeLimits(const TSettings& settings);

// The wait before retry round n (0: the first retry): the settings' wait,
// doubled after each round, the doubling held from the twentieth round on.
std::uint64_t RetryWait(const TSettings& settings, std::uint32_t round);
// The whole seconds a countdown shows with ms left, rounded up; the longest
// retry wait's count fits.
std::int64_t CountdownSeconds(std::uint64_t ms);

// The session (with its retries and reconnections), the report and the
// summary: what the run came to. A run stopped before it began (placeholders
// that cannot be filled in, attachments not confirmed) sent nothing and
// returns an empty result. status->callback, when set, gets every network
// event of every session, with status->user a TStatusLine.
TMailingRun RunMailing(const TMailingContext& ctx, TNetStatus* status);

// The contacts of a round, shared by its sessions: each takes the next one
// from the front and puts back to the front what it could not finish, so
// that another session (or itself, after a new connection) takes it again.
class TContactQueue {
public:
    explicit TContactQueue(const std::vector<std::int32_t>& contacts) : items_(contacts.begin(), contacts.end()) {}
    // False when none is left for now.
    bool Take(std::int32_t* index);
    void PutBack(std::int32_t index);
    std::size_t Size() const;
    // What is left, in order (for a round that ended early).
    std::vector<std::int32_t> Left() const;
    // For a session that holds nothing any more: waits until contacts are
    // put back (false: take them) or every session of the round is here or
    // gone, when no contact can come back (true: the round's work is done).
    bool WaitFinished();
    // Set once the round's work is done: a session still opening then gives up.
    const std::atomic<bool>& Over() const { return over_; }

    // A session of the round, from its opening until it ends.
    class TMember {
    public:
        explicit TMember(TContactQueue& queue);
        ~TMember();
        TMember(const TMember&) = delete;
        TMember& operator=(const TMember&) = delete;

    private:
        TContactQueue& queue_;
    };

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::int32_t> items_;
    int members_ = 0, waiting_ = 0;
    std::atomic<bool> over_{false};
};

// The message of a group: toName is the name that goes with to (the
// contact's, or the sender's for a group); Test Mode's address in its place.
// contact, for a message to one contact, is whose details fill a personal
// release's placeholders.
TMailContent GroupMessage(const char* to, const char* toName, const TMailingContext& ctx,
                          const TMediaContact* contact = nullptr);

// What a run's status callback gets in TNetStatus::user: the host whose
// network line an event goes to, and the session it happened in.
struct TStatusLine {
    TMailingHost* host = nullptr;
    const TNetSession* session = nullptr;
};

// The status callback of a run: shows each network event on the first line
// of the host in the TStatusLine at status->user. Always 1.
int MailingStatusHandler(TNetStatus* status);

// The network line for an event, or nothing for an event that leaves it as it is.
bool NetworkLine(const TNetStatus& status, std::string* line);

}  // namespace zarvo
