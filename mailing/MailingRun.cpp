// The mailing run's session and send loop.
#include "MailingRun.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/Greeting.h"
#include "mailing/PressKit.h"
#include "mailing/SendPlan.h"
#include "mailing/ReleaseMail.h"
#include "mailing/SendReport.h"
#include "media/Selection.h"
#include "net/MailAddress.h"
#include "net/MailMessage.h"
#include "net/Reply.h"
#include "net/SmtpClient.h"

namespace zarvo {

namespace {

TMailingRun gRun;
// The host of the run in progress, for the status callback.
TMailingHost* gHost = nullptr;

void ShowCounts(TMailingHost& host, const TMailingRun& run) {
    host.SetProgressCount(Fmt(Txt(txProgressCount), run.Processed, run.Total));
    host.SetProgressBar(run.Processed, run.Total);
}

const char* TestOrSender(const TMailingContext& ctx) {
    const char* test = ctx.settings->TestAddress;
    return IsValidMailAddress(test) ? test : ctx.release->ContactEmail;
}

// The position of each directory index in the run's outcomes, -1 for none yet.
std::vector<std::int32_t> gOutcomeAt;
// New connections the run may still make after a lost one.
std::int32_t gReconnectsLeft = 0;

std::string OneLine(std::string text);

// The last reply on one line, without its line ends.
std::string ReplyLine() {
    return OneLine(LastReply().text);
}

std::uint32_t LimitSeconds(std::uint32_t ms) {
    return (ms + 999) / 1000;
}

// Why the connection is gone: the server's 421, a time limit, or nothing heard.
std::string LostWhy() {
    if (LastReply().code == 421) return Fmt(Txt(txWhyServerClosing), ReplyLine());
    if (NetTimedOut()) return Fmt(Txt(txWhyTimeLimit), LimitSeconds(NetWaitLimit()));
    return Txt(txWhyConnectionLost);
}

void Stop(std::string why) {
    gRun.End = reStopped;
    gRun.Why = std::move(why);
}

TContactOutcome& Outcome(std::int32_t j) {
    std::int32_t& at = gOutcomeAt[static_cast<std::size_t>(j)];
    if (at < 0) {
        at = static_cast<std::int32_t>(gRun.Outcomes.size());
        gRun.Outcomes.push_back({j, crDeferred, {}});
    }
    return gRun.Outcomes[static_cast<std::size_t>(at)];
}

// A reply on one line, without its line ends.
std::string OneLine(std::string text) {
    for (char& ch : text)
        if (ch == '\r' || ch == '\n') ch = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Test Mode mails the test address only: no contact's mark may change.
void Reach(const TMailingContext& ctx, std::int32_t j, const std::string& reply) {
    Outcome(j).result = crReached;
    Outcome(j).reply = OneLine(reply);
    gRun.SentList.push_back(j);
    ++gRun.SentCount;
    if (!ctx.settings->TestMode) ctx.directory->Items(j)->State = rsSent;
}

// reply empty: the address was never sent.
void Refuse(const TMailingContext& ctx, std::int32_t j, const std::string& reply) {
    TContactOutcome& o = Outcome(j);
    o.result = crRefused;
    o.reply = reply.empty() ? std::string(Txt(txWhyBadAddress)) : OneLine(reply);
    gRun.RefusedList.push_back(j);
    ++gRun.RefusedCount;
    if (!ctx.settings->TestMode) ctx.directory->Items(j)->State = rsRefused;
}

// A deferred contact stays waiting, so that a later round or run tries it again.
void Defer(std::int32_t j, const std::string& reply, std::vector<std::int32_t>* deferred) {
    Outcome(j).result = crDeferred;
    Outcome(j).reply = OneLine(reply);
    deferred->push_back(j);
}

// Waits ms milliseconds with a countdown on the network line; false when the
// user cancelled meanwhile (which ends the wait at once).
template <class Text>
bool Pause(TMailingHost& host, std::uint64_t ms, Text text) {
    using Clock = std::chrono::steady_clock;
    NetEndWait();
    const Clock::time_point start = Clock::now();
    std::int64_t shown = -1;
    for (;;) {
        host.ProcessMessages();
        if (NetIdleProc) NetIdleProc();
        if (NetCancelled()) return false;
        auto elapsed = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        if (elapsed >= ms) return true;
        auto seconds = static_cast<std::int64_t>((ms - elapsed + 999) / 1000);
        if (seconds != shown) {
            shown = seconds;
            host.SetProgressStatus(text(static_cast<std::int32_t>(seconds)));
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(10, ms - elapsed)));
    }
}

// Opens the session of the settings; on failure the run says why.
bool Open(const TMailingContext& ctx, TNetStatus* status, TMailSession* session) {
    TSmtpOpenError why;
    const char* server = ctx.settings->SmtpServer;
    int open = SmtpOpenSession(&session->sock, server, SessionSettings(*ctx.settings, ctx.password), status, &why,
                               &session->offered);
    if (open == 1) {
        gRun.Opened = true;
        // A message the server said it would refuse is never sent.
        std::string tooLarge = KitServerLimitProblem(ctx, session->offered);
        if (tooLarge.empty()) return true;
        SmtpQuit(session->sock, status);
        session->sock = -1;
        Stop(std::move(tooLarge));
        return false;
    }
    if (NetCancelled()) gRun.End = reCancelled;
    else Stop(SmtpOpenFailureText(open, server, why));
    return false;
}

// After a lost connection: a new one, a bounded number of times, after the
// first retry wait.
bool Reconnect(const TMailingContext& ctx, TNetStatus* status, TMailSession* session) {
    NetAbortClose(session->sock);
    session->sock = -1;
    if (NetCancelled()) {
        gRun.End = reCancelled;
        return false;
    }
    std::string why = LostWhy();
    if (gReconnectsLeft <= 0) {
        Stop(why);
        return false;
    }
    --gReconnectsLeft;
    auto countdown = [](std::int32_t s) { return Fmt(Txt(txReconnectCountdown), s); };
    if (!Pause(*ctx.host, ctx.settings->RetryWaitMs, countdown)) {
        gRun.End = reCancelled;
        return false;
    }
    return Open(ctx, status, session);
}

}  // namespace

std::string RunSummary(const TMailingRun& run) {
    std::string text = run.End == reCompleted   ? std::string(Txt(txRunCompleted))
                       : run.End == reCancelled ? std::string(Txt(txRunCancelled))
                                                : Fmt(Txt(txRunStopped), run.Why);
    text += "\n\n";
    if (run.TestMode) text += Fmt(Txt(txTestRunNote), run.TestAddress) + "\n\n";
    text += Fmt(Txt(txRunCounts), run.SentCount, run.RefusedCount, run.DeferredCount, run.NotTried);
    return text;
}

TNetTimeLimits SettingsTimeLimits(const TSettings& s) {
    TNetTimeLimits limits;
    limits.ms[nwGreeting] = s.GreetingLimitMs;
    limits.ms[nwCommand] = s.CommandLimitMs;
    limits.ms[nwDataStart] = s.DataStartLimitMs;
    limits.ms[nwDataBlock] = s.DataBlockLimitMs;
    limits.ms[nwDataEnd] = s.DataEndLimitMs;
    limits.ms[nwHandshake] = s.HandshakeLimitMs;
    return limits;
}

int TQuietHost::MessageBox(int, std::string_view, std::string_view text) {
    boxes.emplace_back(text);
    return kIdOk;
}

TMailingRun& MailingRun() {
    return gRun;
}

TSmtpSession SessionSettings(const TSettings& settings, std::function<bool(std::string*)> password) {
    TSmtpSession session;
    session.port = settings.ServerPort;
    session.security = SecurityChoice(settings.Security);
    session.authenticate = settings.UseAuth != 0;
    session.user.assign(settings.SmtpUser, strnlen(settings.SmtpUser, sizeof settings.SmtpUser - 1));
    session.greetingName.assign(settings.GreetingName, strnlen(settings.GreetingName, sizeof settings.GreetingName - 1));
    session.password = std::move(password);
    return session;
}

bool NetworkLine(const TNetStatus& st, std::string* line) {
    const char* text = st.text ? st.text : "";
    switch (st.event) {
        case neResolving: *line = Fmt(Txt(txNetResolving), text); return true;
        case neSocketReady: *line = Txt(txNetSocketReady); return true;
        case neConnected: *line = Fmt(Txt(txNetConnected), text, st.port); return true;
        case neCommandSent: *line = Fmt("%s: %s", Txt(txNetCommandPrefix), text); return true;
        case neReplyReceived: *line = Fmt("%s: %s", Txt(txNetReplyPrefix), text); return true;
        case neAwaitGreeting: *line = Txt(txNetAwaitGreeting); return true;
        case neSessionReady: *line = Txt(txNetSessionReady); return true;
        default: return false;
    }
}

int MailingStatusHandler(TNetStatus* status) {
    std::string line;
    if (gHost && status && NetworkLine(*status, &line)) gHost->SetProgressStatus(line);
    return 1;
}

TMailContent GroupMessage(const char* to, const char* toName, const TMailingContext& ctx,
                          const TMediaContact* contact) {
    const TPressRelease& rel = *ctx.release;
    const TSettings& set = *ctx.settings;
    const char* toText = to;
    if (set.TestMode) toText = RunGroupSize(set, rel) > 1 ? rel.ContactEmail : TestOrSender(ctx);
    // A name only where it belongs to the address shown.
    if (toText != to) toName = toText == rel.ContactEmail ? rel.ContactName : "";
    // Rendered afresh for every message, filled in for its contact where the release is personal.
    const TPersonalRelease own(rel, contact);
    return ReleaseMail(own.Release(), set, toText, toName ? toName : "");
}

namespace {

// What a reply is the answer to: the transaction (its number on the
// connection) and the step, in the tag its command went out with.
enum TStep : std::uint64_t { tsReset, tsMail, tsRcpt, tsData, tsEnd, tsChunk };
constexpr std::uint64_t kStepBits = 3;
std::uint64_t Tag(std::uint64_t tx, TStep step) {
    return tx << kStepBits | step;
}

bool Accepted(int code) {
    return code == 250 || code == 251;
}
// 421 is the server closing the session, which ends the connection instead.
bool Temporary(int code) {
    return code >= 400 && code <= 499 && code != 421;
}
bool Permanent(int code) {
    return code >= 500 && code <= 599;
}

// One transaction on the wire: its contacts, each given a RCPT in order, and
// what the server answered so far.
struct TTransaction {
    std::uint64_t number = 0;
    std::uint32_t epoch = 0;  // RSETs sent before it on its connection
    bool chunked = false;
    std::vector<std::int32_t> contacts;
    std::vector<std::pair<int, std::string>> rcpt;  // the RCPT replies read, in order
    int accepted = 0;
    bool tooMany = false;  // a 452 after an accepted RCPT: the rest open the next transaction
    std::size_t firstAccepted = 0;
    int mail = -1;
    std::string mailReply;
    TMailContent content;
    bool textSent = false;  // DATA: the text after 354; BDAT: the chunks
    bool emptyText = false; // 354 although no RCPT was accepted: an empty text ended it
    int chunksOwed = 0;
    bool chunkRefused = false;
    int end = -1;  // the message's answer: DATA's refusal, the end of the text's, or the chunks'
    std::string endReply;
    std::uint64_t bytes = 0;  // queued for it: unacknowledged until it is answered
};

enum THow { hAnswered, hLost, hAbandoned };

// A RCPT reply whose contact went back to the queue.
constexpr int kReturned = -2;

// The most a BDAT line can take: "BDAT", twenty digits, " LAST" and CR LF.
constexpr std::uint64_t kChunkLine = 32;

// One session's sending: its wire, its transactions in flight and whether a
// failed one still needs an RSET. It takes contacts from the run's queue
// through take and gives them back to the queue's front through putBack.
class TSessionSend {
public:
    using TTake = std::function<bool(std::int32_t*)>;
    using TPutBack = std::function<void(const std::vector<std::int32_t>&)>;

    TSessionSend(TMailSession* session, const TMailingContext& ctx, TNetStatus* status,
                 std::vector<std::int32_t>* deferred, TTake take, TPutBack putBack)
        : session_(session), ctx_(ctx), set_(*ctx.settings), dir_(*ctx.directory), host_(*ctx.host),
          status_(status), deferred_(deferred), take_(std::move(take)), putBack_(std::move(putBack)),
          groupSize_(static_cast<std::size_t>(RunGroupSize(set_, *ctx.release))),
          window_(set_.PipelineWindow < 1 ? 1 : set_.PipelineWindow) {
        Begin();
    }

    // False when the run must end (stopped or cancelled).
    bool Run();

private:
    // A new connection: nothing in flight, nothing to reset.
    void Begin() {
        pipelining_ = set_.Pipelining && session_->offered.pipelining;
        chunking_ = set_.Chunking && session_->offered.chunking;
        pipe_ = std::make_unique<TSmtpPipe>(session_->sock, status_, pipelining_);
        numbered_ = unacked_ = 0;
        epoch_ = 0;
        failedEpoch_ = -1;
        needReset_ = false;
    }
    // The run ends once what is in flight has been answered.
    void StopAfter(const std::string& reply) {
        if (stopping_) return;
        stopping_ = true;
        stopWhy_ = Fmt(Txt(txWhyServerReply), OneLine(reply));
    }
    bool Cancelled() {
        if (!NetCancelled()) return false;
        gRun.End = reCancelled;
        return true;
    }
    // Contacts that may still be accepted: Test Mode sends ten messages, no more.
    std::int64_t Room() const {
        if (!set_.TestMode) return std::numeric_limits<std::int64_t>::max();
        std::int64_t unread = 0;
        for (const TTransaction& tx : flight_) unread += static_cast<std::int64_t>(tx.contacts.size() - tx.rcpt.size());
        return std::int64_t{kTestModeLimit} - gRun.Accepted - unread;
    }
    const char* Address(std::int32_t j) const { return set_.TestMode ? TestOrSender(ctx_) : dir_.Items(j)->EMail; }
    // What was queued since before belongs to tx, unanswered until it ends.
    void Queued(TTransaction& tx, std::uint64_t before) {
        tx.bytes += pipe_->Queued() - before;
        unacked_ += pipe_->Queued() - before;
    }
    // A MAIL sent behind a failed transaction, before its RSET, finds that one still open.
    bool Poisoned(const TTransaction& tx) const {
        return tx.mail == 503 && failedEpoch_ == static_cast<std::int64_t>(tx.epoch);
    }

    void Resolve(TTransaction& tx, THow how, std::vector<std::int32_t>* back);
    void Finish(THow how);
    void Settle();
    bool Lost();
    void Rcpt(TTransaction& tx, std::int32_t j);
    void Compose(TTransaction& tx);
    bool Message(TTransaction& tx);
    void Opening(TTransaction& tx);
    bool Advance(TTransaction& tx);
    bool Fill();
    bool Dispatch(std::uint64_t tag, int code);

    TMailSession* session_;
    const TMailingContext& ctx_;
    const TSettings& set_;
    TMediaDirectory& dir_;
    TMailingHost& host_;
    TNetStatus* status_;
    std::vector<std::int32_t>* deferred_;
    TTake take_;
    TPutBack putBack_;
    const std::size_t groupSize_, window_;

    std::unique_ptr<TSmtpPipe> pipe_;
    std::deque<TTransaction> flight_;
    std::uint64_t numbered_ = 0, unacked_ = 0;
    std::uint32_t epoch_ = 0;
    std::int64_t failedEpoch_ = -1;
    bool needReset_ = false, pipelining_ = false, chunking_ = false;
    bool stopping_ = false;
    std::string stopWhy_;
};

// What the replies say about each contact of a transaction that ended:
// answered, lost with the connection, or given up before its message.
void TSessionSend::Resolve(TTransaction& tx, THow how, std::vector<std::int32_t>* back) {
    TMailingRun& run = gRun;
    const bool delivered = how == hAnswered && tx.end == 250 && !tx.emptyText;
    if (how == hAnswered && tx.accepted > 0 && !delivered && !Temporary(tx.end)) StopAfter(tx.endReply);
    bool acceptedBefore = false;
    for (std::size_t i = 0; i < tx.contacts.size(); ++i) {
        const std::int32_t j = tx.contacts[i];
        const int code = i < tx.rcpt.size() ? tx.rcpt[i].first : -1;
        const std::string& reply = i < tx.rcpt.size() ? tx.rcpt[i].second : tx.mailReply;
        if (code == kReturned) continue;
        if (Accepted(code)) {
            acceptedBefore = true;
            if (delivered) {
                Reach(ctx_, j, tx.endReply);
            } else if (how == hLost) {
                back->push_back(j);
                --run.Accepted;
            } else if (how == hAnswered && Temporary(tx.end)) {
                Defer(j, tx.endReply, deferred_);
            }
            // Otherwise the message was refused or given up: the contact stays as it was.
        } else if (Permanent(code) && code != 503) {
            Refuse(ctx_, j, reply);
        } else if (code == 452 && acceptedBefore) {
            back->push_back(j);
        } else if (Temporary(code)) {
            Defer(j, reply, deferred_);
        } else if (how == hLost) {
            back->push_back(j);
        } else if (Temporary(tx.mail)) {
            Defer(j, tx.mailReply, deferred_);
        } else if (Poisoned(tx)) {
            back->push_back(j);
        }
    }
    if (!delivered) {
        needReset_ = true;
        failedEpoch_ = tx.epoch;
    }
    unacked_ -= tx.bytes;
    run.Processed = run.RefusedCount + run.SentCount;
    ShowCounts(host_, run);
}

void TSessionSend::Finish(THow how) {
    std::vector<std::int32_t> back;
    Resolve(flight_.front(), how, &back);
    flight_.pop_front();
    putBack_(back);
}

// After a cancel the replies that have come already still count, so that a
// message the server took is marked; nothing more is sent.
void TSessionSend::Settle() {
    stopping_ = true;
    std::uint64_t tag = 0;
    for (int code; !flight_.empty() && (code = pipe_->ReplyArrived(&tag)) != -1 && code != 421 &&
                   tag >> kStepBits == flight_.front().number;) {
        // A 354 would want the text.
        if ((tag & ((1u << kStepBits) - 1)) == tsData && code == 354) break;
        if (!Dispatch(tag, code)) break;
    }
}

// The connection is gone: what was in flight goes back to the front, and the
// run goes on over a new connection if it may.
bool TSessionSend::Lost() {
    if (NetCancelled()) Settle();
    std::vector<std::int32_t> back;
    for (TTransaction& tx : flight_) Resolve(tx, hLost, &back);
    flight_.clear();
    putBack_(back);
    if (Cancelled()) return false;
    if (stopping_) {
        Stop(stopWhy_);
        return false;
    }
    if (!Reconnect(ctx_, status_, session_)) return false;
    Begin();
    return true;
}

void TSessionSend::Rcpt(TTransaction& tx, std::int32_t j) {
    host_.SetProgressContact(Fmt(Txt(txProgressContact), dir_.Items(j)->Name, gRun.Accepted, gRun.Total));
    ShowCounts(host_, gRun);
    pipe_->Command(Fmt(Txt(txCmdRcptTo), Address(j)), nwCommand, Tag(tx.number, tsRcpt));
}

void TSessionSend::Compose(TTransaction& tx) {
    const TMediaContact& last = *dir_.Items(tx.contacts.back());
    const char* to = groupSize_ == 1 ? last.EMail : ctx_.release->ContactEmail;
    const char* toName = groupSize_ == 1 ? last.Name : ctx_.release->ContactName;
    tx.content = GroupMessage(to, toName, ctx_, groupSize_ == 1 ? &last : nullptr);
    // Chunks need their sizes before they go: without pipelining a file could
    // not follow its own chunk's answer, so such a message takes DATA.
    tx.chunked = chunking_ && (pipelining_ || tx.content.attachments.empty());
}

// The message of a transaction: DATA, or the text in chunks. False when it
// could not be staged (the connection is then gone).
bool TSessionSend::Message(TTransaction& tx) {
    const std::uint64_t before = pipe_->Queued();
    if (!tx.chunked) {
        pipe_->Command(Txt(txCmdData), nwDataStart, Tag(tx.number, tsData));
    } else {
        tx.chunksOwed = SmtpStageMail(*pipe_, tx.content, true, Tag(tx.number, tsChunk));
        tx.textSent = true;
    }
    Queued(tx, before);
    return !tx.chunked || tx.chunksOwed > 0;
}

void TSessionSend::Opening(TTransaction& tx) {
    const std::uint64_t before = pipe_->Queued();
    tx.number = ++numbered_;
    if (needReset_) {
        pipe_->Command(Txt(txCmdRset), nwCommand, Tag(tx.number, tsReset));
        needReset_ = false;
        ++epoch_;
    }
    tx.epoch = epoch_;
    pipe_->Command(Fmt(Txt(txCmdMailFrom), ctx_.release->ContactEmail), nwCommand, Tag(tx.number, tsMail));
    Queued(tx, before);
}

// Without pipelining: the next RCPT, DATA, or the end of a transaction that
// has nothing to send, each after the reply before it. False when the
// connection is gone.
bool TSessionSend::Advance(TTransaction& tx) {
    for (;;) {
        std::int32_t j = -1;
        const bool full = tx.accepted >= static_cast<int>(groupSize_) || tx.tooMany || stopping_ || Room() <= 0;
        if (tx.rcpt.size() < tx.contacts.size()) {
            // The contact the transaction was opened for.
            if (!stopping_) j = tx.contacts[tx.rcpt.size()];
        } else if (!full && take_(&j)) {
            tx.contacts.push_back(j);
        }
        if (j >= 0) {
            if (!IsEnvelopeAddress(Address(j))) {
                Refuse(ctx_, j, {});
                tx.contacts.pop_back();
                continue;
            }
            const std::uint64_t before = pipe_->Queued();
            Rcpt(tx, j);
            Queued(tx, before);
            return true;
        }
        if (tx.accepted > 0 && !stopping_) {
            Compose(tx);
            return Message(tx);
        }
        Finish(hAbandoned);
        return true;
    }
}

// With pipelining: whole transactions, while the window has room. False
// when the connection is gone.
bool TSessionSend::Fill() {
    while (flight_.size() < window_ && Room() > 0) {
        // After DATA the text must wait for 354; the next transaction follows it.
        if (!flight_.empty() && !flight_.back().textSent) return true;
        TTransaction tx;
        for (std::int32_t j; tx.contacts.size() < groupSize_ &&
                             Room() > static_cast<std::int64_t>(tx.contacts.size()) && take_(&j);) {
            if (IsEnvelopeAddress(Address(j))) tx.contacts.push_back(j);
            else Refuse(ctx_, j, {});
        }
        if (tx.contacts.empty()) return true;
        Compose(tx);
        // What a refusal may cost stays within the bytes allowed: the message
        // as DATA counts it (its BDAT lines are no longer than the end marker
        // and the stuffing of its lines), and the commands.
        std::uint64_t size = MailMessageSize(tx.content) + TxtLen(txCmdRset) + TxtLen(txCmdData) +
                             Fmt(Txt(txCmdMailFrom), ctx_.release->ContactEmail).size() +
                             kChunkLine * (1 + 2 * tx.content.attachments.size());
        for (std::int32_t j : tx.contacts) size += Fmt(Txt(txCmdRcptTo), Address(j)).size();
        if (!flight_.empty() && unacked_ + size > set_.PipelineBytes) {
            putBack_(tx.contacts);
            return true;
        }
        flight_.push_back(std::move(tx));
        TTransaction& sent = flight_.back();
        Opening(sent);
        const std::uint64_t before = pipe_->Queued();
        for (std::int32_t j : sent.contacts) Rcpt(sent, j);
        Queued(sent, before);
        if (!Message(sent)) return false;
    }
    return true;
}

// The reply to the command tagged tag, for the transaction in flight longest.
// False when the connection is gone.
bool TSessionSend::Dispatch(std::uint64_t tag, int code) {
    TMailingRun& run = gRun;
    TTransaction& tx = flight_.front();
    const std::string reply = LastReply().text;
    switch (static_cast<TStep>(tag & ((1u << kStepBits) - 1))) {
        case tsReset:
            if (code != 250) StopAfter(reply);
            return true;
        case tsMail:
            tx.mail = code;
            tx.mailReply = reply;
            if (code != 250 && !Temporary(code) && !Poisoned(tx)) StopAfter(reply);
            if (pipelining_) return true;
            if (code == 250) return Advance(tx);
            // The contacts this message would have carried: a deferral waits them all.
            for (std::int32_t j; tx.contacts.size() < groupSize_ && take_(&j);) tx.contacts.push_back(j);
            Finish(hAnswered);
            return true;
        case tsRcpt:
            tx.rcpt.emplace_back(code, reply);
            if (Accepted(code)) {
                if (tx.accepted++ == 0) tx.firstAccepted = tx.rcpt.size() - 1;
                ++run.Accepted;
            } else if (code == 452 && tx.accepted > 0) {
                tx.tooMany = true;
            } else if (!(Temporary(code) || Permanent(code)) || (code == 503 && tx.mail == 250)) {
                StopAfter(reply);
            }
            if (tx.tooMany && tx.rcpt.size() == tx.contacts.size()) {
                // Those after the 452 open the next transaction not yet sent.
                std::vector<std::int32_t> back;
                for (std::size_t i = tx.firstAccepted + 1; i < tx.rcpt.size(); ++i)
                    if (tx.rcpt[i].first == 452) {
                        back.push_back(tx.contacts[i]);
                        tx.rcpt[i].first = kReturned;
                    }
                putBack_(back);
            }
            return pipelining_ || Advance(tx);
        case tsData:
            if (code != 354) {
                // A refusal, or a reply that takes no message (as 250 would claim to).
                if (code < 400) StopAfter(reply);
                tx.end = code < 400 ? -1 : code;
                tx.endReply = reply;
                Finish(hAnswered);
                return true;
            }
            if (status_) status_->text = nullptr;
            NetNotify(status_, neSessionReady);
            tx.textSent = true;
            if (tx.accepted == 0) {
                // Nobody to deliver to: an empty text ends the data at once.
                tx.emptyText = true;
                pipe_->Text(Txt(txMailEndMarker) + 2, TxtLen(txMailEndMarker) - 2);
                pipe_->Owe(nwDataEnd, Tag(tx.number, tsEnd));
                return true;
            }
            {
                const std::uint64_t before = pipe_->Queued();
                const bool staged = SmtpStageMail(*pipe_, tx.content, false, Tag(tx.number, tsEnd)) == 1;
                Queued(tx, before);
                return staged;
            }
        case tsEnd:
            tx.end = code;
            tx.endReply = reply;
            Finish(hAnswered);
            return true;
        case tsChunk:
            // The first refused chunk decides; the replies of the rest still come.
            if (!tx.chunkRefused) {
                tx.end = code;
                tx.endReply = reply;
                tx.chunkRefused = code != 250;
            }
            if (--tx.chunksOwed == 0) Finish(hAnswered);
            return true;
    }
    return true;
}

bool TSessionSend::Run() {
    for (;;) {
        host_.ProcessMessages();
        if (Cancelled()) {
            Lost();
            return false;
        }
        if (!stopping_) {
            if (pipelining_ && !Fill() && !Lost()) return false;
            std::int32_t j;
            if (!pipelining_ && flight_.empty() && Room() > 0 && take_(&j)) {
                flight_.emplace_back();
                flight_.back().contacts.push_back(j);
                Opening(flight_.back());
            }
        }
        if (flight_.empty()) break;
        std::uint64_t tag = 0;
        const int code = pipe_->Reply(&tag);
        // No reply, the server closing, or a reply that answers nothing sent.
        if (code == -1 || code == 421 || tag >> kStepBits != flight_.front().number || !Dispatch(tag, code)) {
            if (!Lost()) return false;
        }
    }
    if (stopping_) {
        Stop(stopWhy_);
        return false;
    }
    return true;
}

}  // namespace

bool SendToRecipients(TMailSession* session, const TMailingContext& ctx, TNetStatus* status,
                      const std::vector<std::int32_t>& contacts, std::vector<std::int32_t>* deferred) {
    std::deque<std::int32_t> queue(contacts.begin(), contacts.end());
    auto take = [&](std::int32_t* j) {
        if (queue.empty()) return false;
        *j = queue.front();
        queue.pop_front();
        return true;
    };
    auto putBack = [&](const std::vector<std::int32_t>& js) { queue.insert(queue.begin(), js.begin(), js.end()); };
    return TSessionSend(session, ctx, status, deferred, take, putBack).Run();
}

void RunMailing(const TMailingContext& ctx, TNetStatus* status) {
    TMailingRun& run = gRun;
    TMailingHost& host = *ctx.host;
    const TSettings& set = *ctx.settings;
    TMediaDirectory& dir = *ctx.directory;
    gHost = &host;
    // Placeholders that cannot be filled in are never sent as typed.
    if (const std::string problem = GreetingCheck(*ctx.release, dir); !problem.empty()) {
        host.MessageBox(kMbWarning, Txt(txStdCaption), problem);
        gHost = nullptr;
        return;
    }
    if (!ConfirmKit(ctx)) {
        gHost = nullptr;  // stopped before it began: nothing sent, nothing to report
        return;
    }
    NetSetCancel(0);
    run = TMailingRun{};
    run.TestMode = set.TestMode != 0;
    run.TestAddress = TestOrSender(ctx);
    run.Server = set.SmtpServer;
    run.Port = SessionSettings(set, nullptr).port;
    run.Subject = *ctx.release->Subject ? ctx.release->Subject : Txt(txDefaultSubject);
    std::vector<std::int32_t> contacts;
    for (std::int32_t j = 0; j < dir.Count(); ++j)
        if (dir.Items(j)->State == rsSelected) contacts.push_back(j);
    run.Total = static_cast<std::int32_t>(contacts.size());
    run.SentList.reserve(contacts.size());
    run.RefusedList.reserve(contacts.size());
    gOutcomeAt.assign(static_cast<std::size_t>(dir.Count()), -1);
    gReconnectsLeft = set.Reconnects;
    NetSetTimeLimits(SettingsTimeLimits(set));
    run.StartTicks = GetTickCount();

    TMailSession session;
    if (Open(ctx, status, &session)) {
        std::vector<std::int32_t> queue = contacts, deferred;
        for (std::uint32_t round = 0;; ++round) {
            deferred.clear();
            if (!SendToRecipients(&session, ctx, status, queue, &deferred)) break;
            if (deferred.empty() || round >= set.Retries) break;
            if (run.TestMode && run.Accepted >= kTestModeLimit) break;
            // The server may not keep an idle session through the wait: a new one after it.
            SmtpQuit(session.sock, status);
            session.sock = -1;
            const std::uint64_t wait = static_cast<std::uint64_t>(set.RetryWaitMs) << std::min(round, 20u);
            auto countdown = [round](std::int32_t s) { return Fmt(Txt(txRetryCountdown), s, round + 1); };
            if (!Pause(host, wait, countdown)) {
                run.End = reCancelled;
                break;
            }
            if (!Open(ctx, status, &session)) break;
            queue = deferred;
        }
        if (session.sock != -1) SmtpQuit(session.sock, status);
    }
    NetEndWait();
    NetSetTimeLimits(TNetTimeLimits{});
    // The plain session on port 25 goes to the "smtp" service's port, as looked up.
    if (run.Port == 25 && set.Security == ssNone && !set.UseAuth && SmtpPort > 0)
        run.Port = static_cast<std::uint32_t>(SmtpPort);
    for (const TContactOutcome& o : run.Outcomes)
        if (o.result == crDeferred) run.DeferredList.push_back(o.index);
    run.DeferredCount = static_cast<std::int32_t>(run.DeferredList.size());
    run.NotTried = run.Total - static_cast<std::int32_t>(run.Outcomes.size());
    run.Processed = run.RefusedCount + run.SentCount;
    ShowCounts(host, run);
    run.StartTicks = GetTickCount() - run.StartTicks;
    WriteSendReport(run, dir, ctx.projectFileName);
    host.ShowSummary(run.End == reStopped ? kMbWarning : kMbInformation, Txt(txAltCaption), RunSummary(run));
    gHost = nullptr;
}

}  // namespace zarvo
