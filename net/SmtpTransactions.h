// The SMTP transactions of one session: recipients in, one message per group
// of them out, each recipient's fate reported through a sink. Pipelined (RFC
// 2920) where the session offers it, the text in BDAT chunks (RFC 3030) where
// it offers those. The engine knows nothing of a run, a directory or a window:
// recipients are (token, address) pairs, and what a group's message says is
// asked of the sink.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "net/MailMessage.h"
#include "net/SmtpSecure.h"
#include "net/Socket.h"

namespace zarvo {

// A reply on one line: line ends made spaces, no space at the end.
std::string SmtpOneLine(std::string text);

// Stands for one recipient in every call of the sink; the caller's own.
using TSmtpToken = std::int32_t;

struct TSmtpRecipient {
    TSmtpToken token = -1;
    std::string address;  // the envelope's (RCPT TO) address
};

// Where recipients come from and where their fates go.
class TSmtpSink {
public:
    virtual ~TSmtpSink() = default;

    // ---- recipients in
    // The next recipient; false when none is left for now.
    virtual bool Take(TSmtpRecipient* next) = 0;
    // Asked once the engine holds nothing: waits until recipients come back
    // (false: take them) or none can (true: the work is done).
    virtual bool Finished() = 0;
    // How many more recipients may still be accepted (those accepted anywhere
    // so far subtracted); the engine subtracts those it has not heard of yet.
    virtual std::int64_t Room() = 0;
    // The message of a group, its recipients in order.
    virtual TMailContent Message(const std::vector<TSmtpToken>& group) = 0;

    // ---- what became of them
    // The message that carried the recipient was taken; reply is its answer.
    virtual void Accepted(TSmtpToken token, const std::string& reply) = 0;
    // Refused for good; reply empty when the address was never sent (it
    // cannot go into an envelope).
    virtual void Refused(TSmtpToken token, const std::string& reply) = 0;
    // The server said "later": the recipient waits for another round.
    virtual void Deferred(TSmtpToken token, const std::string& reply) = 0;
    // Handed back undecided, in order (a lost connection, a 452 behind an
    // accepted recipient): another session or connection takes them again.
    // accepted: how many of them the server had accepted at RCPT.
    virtual void Returned(const std::vector<TSmtpToken>& tokens, int accepted) = 0;
    // Accepted at RCPT, but the message was refused or given up before its
    // end went: the recipient stays as it was.
    virtual void Left(TSmtpToken token) = 0;
    // The end of the message that carried the recipient went to the server,
    // but its answer never came (the connection ended, a time limit ran out,
    // the wait after a cancel ended, the replies stopped making sense): the
    // server may have taken it. Never sent again without the user's word.
    virtual void Unconfirmed(TSmtpToken token) = 0;
    // The recipient's message had begun to go when the connection ended, its
    // end not sent; Returned hands the recipient back next.
    virtual void Cut(TSmtpToken) {}

    // ---- the pace
    // Asked before a transaction opens. wait false: true when one may open
    // now (false: the engine reads replies first and asks again); wait true:
    // waits until one may (false: cancelled meanwhile).
    virtual bool Pace(bool wait) {
        (void)wait;
        return true;
    }

    // ---- progress, on the engine's thread
    // A RCPT for the recipient goes out.
    virtual void Sending(TSmtpToken) {}
    // The server accepted a RCPT (counted until Returned says otherwise).
    virtual void RcptAccepted(TSmtpToken) {}
    // A transaction ended: the fates of its recipients are all reported.
    virtual void Settled() {}
    // Called between replies: a chance to keep a window alive.
    virtual void Idle() {}
};

struct TSmtpTransactionOptions {
    std::string from;               // MAIL FROM
    std::size_t groupSize = 1;      // recipients a message carries at most
    bool pipelining = true;         // where offered
    bool chunking = true;           // where offered
    std::size_t window = 1;         // transactions in flight at most (pipelined)
    std::uint64_t windowBytes = std::numeric_limits<std::uint64_t>::max();  // unanswered bytes at most (pipelined)
};

// How Run ended.
enum TSmtpRunEnd : std::uint8_t {
    teDone,       // no recipient is left (or Room reached 0)
    teStopped,    // a reply stopped the sending (StopWhy says which)
    teCancelled,  // the cancel flag was set
    teLost,       // the connection is gone: Run again on a new one to go on
};

class TSmtpTransactions {
public:
    // Every connection Run is given belongs to the session net.
    TSmtpTransactions(TNetSession& net, TSmtpSink& sink, const TSmtpTransactionOptions& options, TNetStatus* status);
    ~TSmtpTransactions();
    TSmtpTransactions(const TSmtpTransactions&) = delete;
    TSmtpTransactions& operator=(const TSmtpTransactions&) = delete;

    // Sends over the open connection sock (offered: what its EHLO offered)
    // until the end. After teLost the socket is the caller's to close, and
    // whatever was in flight has been handed back; LastReply(net) and
    // NetTimedOut(net) say why it was lost.
    TSmtpRunEnd Run(std::int32_t sock, const TSmtpExtensions& offered);
    // For teStopped: what stopped it, on one line.
    const std::string& StopWhy() const { return stopWhy_; }
    // The reply itself, on one line.
    const std::string& StopReply() const { return stopReply_; }
    // For teLost: the replies stopped making sense (one that answers nothing
    // sent, or cannot answer its command): why, on one line; else empty.
    const std::string& ProtocolWhy() const { return protocolWhy_; }
    // The stop was about the sender or the account, not a contact (StopWhy says which).
    bool SenderRefused() const { return senderRefused_; }
    // After Run: the connection stands between transactions with nothing
    // owed, so QUIT may go; else it is to be closed at once.
    bool CanQuit() const { return canQuit_; }

private:
    class TConnection;
    TNetSession& net_;
    TSmtpSink& sink_;
    TSmtpTransactionOptions options_;
    TNetStatus* status_;
    bool stopping_ = false;
    std::string stopWhy_, stopReply_;
    std::string protocolWhy_;
    bool senderRefused_ = false;
    bool canQuit_ = false;
    // Whether any recipient was accepted at RCPT over this session's connections.
    bool acceptedAny_ = false;
    // Refusals at RCPT held back while none was accepted: the same refusal
    // for the first recipients is about the sender.
    struct THeldRefusal {
        TSmtpToken token;
        std::string reply;
    };
    std::vector<THeldRefusal> held_;
    void RefusedAtRcpt(TSmtpToken token, const std::string& reply, const std::string& address);
    void SenderStop(const std::string& reply);
    void ReleaseHeld();
};

// Whether a refusal at RCPT (5xx) is about the sender or the account, not the
// recipient: it names the sender's address (and not the recipient's), or its
// enhanced code says so (X.1.7, X.1.8, X.7.8, X.7.13, X.7.14, X.7.20 to
// X.7.27, X.7.30, X.7.57, X.7.60).
bool IsSenderRefusal(const std::string& reply, const std::string& sender, const std::string& recipient);
// After this many refusals with the same text, none naming its recipient or
// speaking of a recipient's mailbox, and no recipient accepted, the refusal
// is taken as the sender's.
constexpr std::size_t kSameRefusalsForSender = 3;

}  // namespace zarvo
