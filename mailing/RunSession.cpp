// One session of a round: its connection, its contacts from the round's
// queue, its verdicts; and the round of sessions over the queue.
#include "mailing/RunSession.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "mailing/Greeting.h"
#include "mailing/MessagePreview.h"
#include "mailing/PressKit.h"
#include "mailing/Publish.h"
#include "mailing/ReleaseMail.h"
#include "mailing/SendPlan.h"
#include "mailmodel/MailAddress.h"
#include "net/AttachmentStore.h"
#include "net/MailMessage.h"
#include "net/SmtpClient.h"
#include "net/SmtpTransactions.h"

namespace zarvo::run {

namespace {

// Why an address stays out of the envelope: the address check's reason, or,
// for one it takes, that its local part needs SMTPUTF8, which the server
// does not offer.
std::string EnvelopeRefusal(const char* address) {
    const TMailAddress a = ParseMailAddress(address);
    return a.Valid() ? std::string(Txt(txWhyNoSmtpUtf8)) : Fmt(Txt(txWhyBadAddress), AddressFaultText(a));
}

// The last reply on one line, without its line ends.
std::string ReplyLine(const TNetSession& net) {
    return SmtpOneLine(LastReply(net).text);
}

std::uint32_t LimitSeconds(std::uint32_t ms) {
    return (ms + 999) / 1000;
}

// Why the connection is gone: the server's 421, a time limit, or nothing heard.
std::string LostWhy(const TNetSession& net) {
    if (LastReply(net).code == 421) return Fmt(Txt(txWhyServerClosing), ReplyLine(net));
    if (NetTimedOut(net)) return Fmt(Txt(txWhyTimeLimit), LimitSeconds(NetWaitLimit(net)));
    return Txt(txWhyConnectionLost);
}
// One open session of a run: its connection and what its EHLO offered.
struct TMailSession {
    std::int32_t sock = -1;
    TSmtpExtensions offered;
};

// One session of a round: its connection, its contacts from the round's
// queue and its verdicts to the ledger. The engine reports through it.
class TRunSession : public TSmtpSink {
public:
    // net: the session's state in the network layer, kept by the round until
    // the windows can no longer ask for its wait.
    TRunSession(const TMailingContext& ctx, TNetSession& net, const TNetStatus* status, TContactQueue& queue,
                TRunShared& shared, TVerdictSink& verdicts)
        : ctx_(ctx), set_(*ctx.settings), dir_(*ctx.directory), host_(*ctx.host), net_(net), queue_(queue),
          shared_(shared), verdicts_(verdicts),
          groupSize_(static_cast<std::size_t>(RunGroupSize(set_, *ctx.release))), line_{&host_, &net_} {
        if (status) ownStatus_.callback = status->callback;
        ownStatus_.user = &line_;
        status_ = &ownStatus_;
        NetSetTimeLimits(net_, SettingsTimeLimits(set_));
    }

    // Opened, sending until the queue is empty, closed: how it ended.
    TSessionEnd Run();

    // TSmtpSink
    bool Take(TSmtpRecipient* next) override {
        std::int32_t j;
        if (shared_.stop || shared_.hoursShut || leaving_ || (leaving_ = shared_.Leave())) return false;
        // Each recipient is counted against the day's limits before it is
        // taken, and each message with its first recipient, so that sessions
        // at once never pass a limit between them.
        const bool opens = !messageOpen_;
        if (!shared_.CountForTheDay(opens)) return false;
        if (!queue_.Take(&j)) {
            shared_.Uncount(1, opens);
            return false;
        }
        if (opens) {
            messageOpen_ = true;
            messageWent_ = false;
            messageTokens_.clear();
        }
        messageTokens_.push_back(j);
        next->token = j;
        next->address = set_.TestMode ? TestOrSender(ctx_) : dir_.Items(j)->EMail;
        return true;
    }
    bool Finished() override { return leaving_ || shared_.stop || queue_.WaitFinished(); }
    std::int64_t Room() override {
        // Test Mode sends ten messages, no more; the day's limit holds for any run.
        std::int64_t room = std::numeric_limits<std::int64_t>::max();
        if (set_.TestMode) room = kTestModeLimit;
        if (set_.TestMode) room -= shared_.accepted;
        // Take keeps to the day's limit one recipient at a time; here it only ends the sending.
        if (shared_.RecipientsFull() || (!messageOpen_ && shared_.MessagesFull())) room = 0;
        if (shared_.hoursShut) room = 0;
        return room;
    }
    bool Pace(bool wait) override;
    TMailContent Message(const std::vector<TSmtpToken>& group) override {
        // The preview shows the same message: one decision for both.
        TMailContent mail = ContactMessage(ctx_, dir_.Items(group.back()));
        // Chosen here, so that each contact's Message-ID is known once the
        // message is taken.
        mail.messageId = NewMessageId(mail.from);
        for (TSmtpToken j : group) messageIds_[j] = mail.messageId;
        return mail;
    }
    void Accepted(TSmtpToken j, const std::string& reply) override {
        shared_.GotThrough();
        // On disk before anything else: a kill from now on never loses it.
        if (!set_.TestMode) shared_.Note(dir_.Items(j)->Id, rsSent);
        verdicts_.Post({j, crReached, reply, TakeMessageId(j)});
    }
    // reply empty: the address was never sent, and the address check says why.
    void Refused(TSmtpToken j, const std::string& reply) override {
        messageIds_.erase(j);
        if (Throttling(j, reply)) return;
        if (!set_.TestMode) shared_.Note(dir_.Items(j)->Id, rsRefused);
        verdicts_.Post({j, crRefused, reply.empty() ? EnvelopeRefusal(dir_.Items(j)->EMail) : reply, {}});
    }
    void Deferred(TSmtpToken j, const std::string& reply) override {
        messageIds_.erase(j);
        if (Throttling(j, reply)) return;
        verdicts_.Post({j, crDeferred, reply, {}});
    }
    // In their order, at the front.
    // A message whose text was cut off twice does not go a third time: the
    // contact waits for the next run.
    void Returned(const std::vector<TSmtpToken>& tokens, int accepted) override {
        shared_.accepted -= accepted;
        // The message that opened for them never went when they all came back
        // before a RCPT of it went out.
        const bool neverWent = messageOpen_ && !messageWent_ && tokens == messageTokens_;
        shared_.Uncount(tokens.size(), neverWent);
        if (neverWent) messageOpen_ = false;
        std::lock_guard<std::mutex> lock(shared_.cutsLock);
        for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
            messageIds_.erase(*it);
            if (shared_.cuts[static_cast<std::size_t>(*it)] < 2) queue_.PutBack(*it);
        }
    }
    void Cut(TSmtpToken j) override {
        std::lock_guard<std::mutex> lock(shared_.cutsLock);
        ++shared_.cuts[static_cast<std::size_t>(j)];
    }
    void Left(TSmtpToken j) override { messageIds_.erase(j); }
    // On disk at once, so a kill after it never lets the next run mail it
    // again; its Message-ID is kept, since the message may have arrived.
    void Unconfirmed(TSmtpToken j) override {
        if (!set_.TestMode) shared_.Note(dir_.Items(j)->Id, rsUnconfirmed);
        verdicts_.Post({j, crUnconfirmed, Txt(txUnconfirmedReply), TakeMessageId(j)});
    }
    void Sending(TSmtpToken j) override {
        messageWent_ = true;
        host_.SetProgressContact(
            Fmt(Txt(txProgressContact), ContactWho(*dir_.Items(j)), shared_.accepted.load(), shared_.total));
        verdicts_.Counts();
    }
    void RcptAccepted(TSmtpToken) override { ++shared_.accepted; }
    void Settled() override { verdicts_.Counts(); }
    void Idle() override { host_.ProcessMessages(); }

private:
    bool Open();
    bool Reconnect(const std::string& protocolWhy);
    bool WaitBackoff();
    // A reply about the sender's pace or quota: the run slows down or stops,
    // and the contact waits in the queue as if never tried.
    bool Throttling(TSmtpToken j, const std::string& reply) {
        const TThrottle kind = ThrottleReply(std::atoi(reply.c_str()), reply);
        if (kind == thNone) return false;
        shared_.Throttled(kind, reply);
        queue_.PutBack(j);
        return true;
    }
    std::string TakeMessageId(TSmtpToken j) {
        const auto it = messageIds_.find(j);
        if (it == messageIds_.end()) return {};
        std::string id = std::move(it->second);
        messageIds_.erase(it);
        return id;
    }
    void End(TRunEnd end, std::string why = {}) {
        end_.end = end;
        end_.why = std::move(why);
    }

    const TMailingContext& ctx_;
    const TSettings& set_;
    TMediaDirectory& dir_;
    TMailingHost& host_;
    TNetSession& net_;
    TContactQueue& queue_;
    TRunShared& shared_;
    TVerdictSink& verdicts_;
    const std::size_t groupSize_;
    TStatusLine line_;
    TNetStatus ownStatus_;
    TNetStatus* status_ = nullptr;
    TMailSession session_;
    TSessionEnd end_;
    bool leaving_ = false;  // the run closes its extra connections: this one goes
    // The message being filled since the last ask for the pace: counted
    // against the day with its first recipient; went once a RCPT of it did.
    bool messageOpen_ = false, messageWent_ = false;
    std::vector<TSmtpToken> messageTokens_;
    // The Message-ID of each recipient's message, from its composing until its fate.
    std::unordered_map<TSmtpToken, std::string> messageIds_;
};

// A message may start when the run's pace has a token for it. Nothing is
// spent while nothing waits to be sent. The wait runs the session's idle
// procedure and ends at once on Cancel.
bool TRunSession::Pace(bool wait) {
    // The engine asks before each transaction: the next recipient opens a new message.
    messageOpen_ = false;
    if (leaving_ || shared_.stop || queue_.Size() == 0) return true;
    bool shown = false;
    for (;;) {
        // Past the sending hours nothing starts; Take then gives no one.
        if (shared_.HoursOver()) return true;
        const std::uint64_t ms = shared_.pace->Take();
        if (ms == 0) return true;
        if (!wait) return false;
        // The run closes its extra connections: a session waiting here is one.
        if (shared_.Leave()) {
            leaving_ = true;
            return true;
        }
        if (!shown) {
            shown = true;
            NetEndWait(net_);
            const double pace = shared_.pace->PerMinute();
            if (shared_.pace->HeldFor() > 0 || pace <= 0) host_.SetProgressStatus(Txt(txBackingOff));
            else host_.SetProgressStatus(Fmt(Txt(txPaceWait), static_cast<std::int32_t>(std::lround(pace))));
        }
        const TNetIdleProc idle = net_.idle ? *net_.idle : NetIdleProc;
        host_.ProcessMessages();
        if (idle) idle();
        if (NetCancelled()) return false;
        // Another session took the last contact meanwhile: no token is spent
        // on nothing, and the run ends without waiting out one more interval.
        if (queue_.Size() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(ms, 10)));
    }
}

// Opens the session of the settings; on failure the session's end says why.
bool TRunSession::Open() {
    TSmtpOpenError why;
    const char* server = set_.SmtpServer;
    TSmtpSession login = SessionSettings(set_, ctx_.password);
    login.token = ctx_.token;
    int open = SmtpOpenSession(net_, &session_.sock, server, login, status_, &why, &session_.offered);
    if (open == 1) {
        // A message the server said it would refuse is never sent, nor one
        // whose sender it cannot take: like a session that could not be
        // opened, nothing could be sent through it.
        std::string tooLarge = KitServerLimitProblem(ctx_, session_.offered);
        if (tooLarge.empty() && NeedsSmtpUtf8(ctx_.release->ContactEmail) && !session_.offered.smtpUtf8)
            tooLarge = Fmt(Txt(txWhySenderNoSmtpUtf8), ShownMailAddress(ctx_.release->ContactEmail));
        if (tooLarge.empty()) {
            shared_.opened = true;
            return true;
        }
        SmtpQuit(net_, session_.sock, status_);
        session_.sock = -1;
        End(reStopped, std::move(tooLarge));
        return false;
    }
    if (NetCancelled()) End(reCancelled);
    else if (NetSessionStopped(net_)) End(reCompleted);  // the others did its work
    else End(reStopped, SmtpOpenFailureText(open, server, why));
    if (open == kSmtpLoginRefused) end_.signInHint = LoginRefusalHint(server, why.reply);
    return false;
}

// After a lost connection: a new one, a bounded number of times, after the
// first retry wait.
bool TRunSession::Reconnect(const std::string& protocolWhy) {
    NetAbortClose(net_, session_.sock);
    session_.sock = -1;
    if (NetCancelled()) {
        End(reCancelled);
        return false;
    }
    std::string why = protocolWhy.empty() ? LostWhy(net_) : protocolWhy;
    // A server that closes because the run sends too fast: slower, after the
    // back-off, over one connection; that costs no reconnection.
    const std::string closing = LastReply(net_).code == 421 ? ReplyLine(net_) : std::string();
    if (const TThrottle kind = closing.empty() ? thNone : ThrottleReply(421, closing); kind != thNone) {
        shared_.Throttled(kind, closing);
        if (shared_.stop || leaving_ || (leaving_ = shared_.Leave())) {
            End(reCompleted);
            return false;
        }
        if (const std::uint64_t ms = shared_.pace->HeldFor(); ms > 0)
            host_.WaitBegins(Fmt(Txt(txWaitReconnect), CountdownSeconds(ms), Fmt(Txt(txWhyServerClosing), closing)));
        if (!WaitBackoff()) {
            End(reCancelled);
            return false;
        }
        return Open();
    }
    if (!shared_.TakeReconnect()) {
        End(reStopped, why);
        return false;
    }
    auto countdown = [](std::int64_t s) { return Fmt(Txt(txReconnectCountdown), s); };
    host_.WaitBegins(Fmt(Txt(txWaitReconnect), CountdownSeconds(set_.RetryWaitMs), why));
    if (!Pause(host_, &net_, set_.RetryWaitMs, countdown)) {
        End(reCancelled);
        return false;
    }
    return Open();
}

// Waits out the run's back-off before a new connection; false on Cancel.
bool TRunSession::WaitBackoff() {
    bool shown = false;
    for (std::uint64_t ms; (ms = shared_.pace->HeldFor()) > 0;) {
        if (!shown) {
            shown = true;
            host_.SetProgressStatus(Txt(txBackingOff));
        }
        const TNetIdleProc idle = net_.idle ? *net_.idle : NetIdleProc;
        host_.ProcessMessages();
        if (idle) idle();
        if (NetCancelled()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(ms, 10)));
    }
    return true;
}

TSessionEnd TRunSession::Run() {
    // While it opens the session holds nothing, so the others may finish the
    // round without it; its opening then ends instead of waiting out a slow
    // greeting of a connection nobody needs any more.
    NetSetSessionStop(net_, &queue_.Over());
    const bool opened = Open();
    NetSetSessionStop(net_, nullptr);
    if (!opened) return end_;
    TContactQueue::TMember member(queue_);
    ++shared_.sessionsOpen;
    TSmtpTransactionOptions options;
    options.from = ctx_.release->ContactEmail;
    options.groupSize = groupSize_;
    options.pipelining = set_.Pipelining != 0;
    options.chunking = set_.Chunking != 0;
    options.window = set_.PipelineWindow < 1 ? 1 : set_.PipelineWindow;
    options.windowBytes = set_.PipelineBytes;
    TSmtpTransactions engine(net_, *this, options, status_);
    for (;;) {
        const TSmtpRunEnd end = engine.Run(session_.sock, session_.offered);
        if (end == teLost && Reconnect(engine.ProtocolWhy())) continue;
        if (end == teCancelled) End(reCancelled);
        else if (end == teStopped && ThrottleReply(std::atoi(engine.StopReply().c_str()), engine.StopReply()) != thNone) {
            // A refusal about the sender's quota at MAIL or the end of the message.
            shared_.Throttled(thDaily, engine.StopReply());
            End(reCompleted);
        } else if (end == teStopped) End(reStopped, engine.StopWhy());
        break;
    }
    if (!leaving_) --shared_.sessionsOpen;
    end_.senderRefused = engine.SenderRefused();
    // QUIT only where the connection stands between transactions: else (a
    // message's text cut off, replies that make no sense) it closes at once.
    if (session_.sock != -1) {
        if (engine.CanQuit()) SmtpQuit(net_, session_.sock, status_);
        else NetAbortClose(net_, session_.sock);
        session_.sock = -1;
    }
    return end_;
}

}  // namespace

std::string HoursLeftText(std::int64_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

const char* TestOrSender(const TMailingContext& ctx) {
    const char* test = ctx.settings->TestAddress;
    return IsValidMailAddress(test) ? test : ctx.release->ContactEmail;
}

int SessionCount(const TMailingContext& ctx, std::size_t contacts) {
    const TSettings& set = *ctx.settings;
    if (set.TestMode) return 1;
    const std::size_t groupSize = static_cast<std::size_t>(RunGroupSize(set, *ctx.release));
    const std::size_t messages = (contacts + groupSize - 1) / groupSize;
    std::size_t wanted = std::clamp<std::size_t>(set.Connections, 1, kMaxConnections);
    // The provider's limit on connections at once.
    if (const TSendLimits limits = SendLimits(set); limits.connections > 0)
        wanted = std::min<std::size_t>(wanted, limits.connections);
    return static_cast<int>(std::max<std::size_t>(1, std::min(wanted, messages)));
}

std::vector<TSessionEnd> RunRound(const TMailingContext& ctx, const TNetStatus* status, TContactQueue& queue,
                                  TRunShared& shared, TRunLedger& ledger, int count) {
    std::vector<TSessionEnd> ends(static_cast<std::size_t>(count));
    TMailingHost& host = *ctx.host;
    if (count == 1) {
        // On this thread: the window's idle procedure keeps it alive.
        TNetSession net;
        TLedgerSink direct(ledger, host);
        ends[0] = TRunSession(ctx, net, status, queue, shared, direct).Run();
        host.SetProgressSession(nullptr);
        return ends;
    }
    TRelayHost relay(count);
    // The window is not theirs: sessions on threads of their own run no idle
    // procedure. Their states outlive them until the windows stop asking.
    std::vector<std::unique_ptr<TNetSession>> nets;
    for (int i = 0; i < count; ++i) nets.push_back(std::make_unique<TNetSession>(nullptr));
    std::vector<std::thread> sessions;
    for (int i = 0; i < count; ++i) {
        sessions.emplace_back([&ctx, status, &queue, &shared, &relay, &end = ends[static_cast<std::size_t>(i)],
                               &net = *nets[static_cast<std::size_t>(i)]] {
            TMailingContext own = ctx;
            own.host = &relay;
            end = TRunSession(own, net, status, queue, shared, relay).Run();
            relay.Finished();
        });
    }
    for (;;) {
        host.ProcessMessages();
        if (NetIdleProc) NetIdleProc();
        // A pass of the windows every few milliseconds keeps Cancel quick.
        if (!relay.Pass(host, ledger, std::chrono::milliseconds(8))) break;
    }
    for (std::thread& t : sessions) t.join();
    relay.Pass(host, ledger, std::chrono::milliseconds(0));
    host.SetProgressSession(nullptr);
    return ends;
}

bool RoundGoesOn(const std::vector<TSessionEnd>& ends, const TContactQueue& queue, TMailingRun& run) {
    const TSessionEnd* stopped = nullptr;
    bool finished = false;
    for (const TSessionEnd& e : ends) {
        if (e.end == reCancelled) {
            run.End = reCancelled;
            return false;
        }
        if (e.end == reStopped && !stopped) stopped = &e;
        if (e.end == reCompleted) finished = true;
    }
    // A refusal of the sender is every session's: the run ends with it.
    for (const TSessionEnd& e : ends)
        if (e.end == reStopped && e.senderRefused) stopped = &e;
    if (stopped && (!finished || queue.Size() > 0 || stopped->senderRefused)) {
        run.End = reStopped;
        run.Why = stopped->why;
        run.SenderRefused = stopped->senderRefused;
        run.SignInHint = stopped->signInHint;
        return false;
    }
    return true;
}

}  // namespace zarvo::run
