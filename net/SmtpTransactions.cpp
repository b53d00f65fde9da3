// The transactions of one SMTP session, pipelined or one reply at a time.
#include "net/SmtpTransactions.h"

#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <utility>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "net/Reply.h"
#include "mailmodel/MailAddress.h"
#include "net/SendWindow.h"
#include "net/SmtpClient.h"

namespace zarvo {

std::string SmtpOneLine(std::string text) {
    for (char& ch : text)
        if (ch == '\r' || ch == '\n') ch = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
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
    return SmtpReplyClass(code) == kRcptAccepted;
}
// 421 is the server closing the session, which ends the connection instead.
bool Temporary(int code) {
    return SmtpReplyClass(code) == kRcptDeferred;
}
bool Permanent(int code) {
    return SmtpReplyClass(code) == kRcptRefused;
}

// One transaction on the wire: its recipients, each given a RCPT in order,
// and what the server answered so far.
struct TTransaction {
    std::uint64_t number = 0;
    std::uint32_t epoch = 0;  // RSETs sent before it on its connection
    bool chunked = false;
    std::vector<TSmtpRecipient> contacts;
    std::vector<std::pair<int, std::string>> rcpt;  // the RCPT replies read, in order
    int accepted = 0;
    bool tooMany = false;  // a 452 after an accepted RCPT: the rest open the next transaction
    std::size_t firstAccepted = 0;
    int mail = -1;
    std::string mailReply;
    TMailContent content;
    bool textSent = false;   // DATA: the text after 354; BDAT: the chunks
    bool emptyText = false;  // 354 although no RCPT was accepted: an empty text ended it
    int chunksOwed = 0;
    bool chunkRefused = false;
    int end = -1;  // the message's answer: DATA's refusal, the end of the text's, or the chunks'
    std::string endReply;
    std::uint64_t bytes = 0;  // queued for it: unacknowledged until it is answered
    // SMTPUTF8 on its MAIL FROM: the sender or a recipient needs it. A
    // recipient that needs it waits for the next transaction when this one
    // has not.
    bool utf8 = false;
    bool closed = false;  // no more recipients: one that needs SMTPUTF8 waits for the next
    std::uint64_t size = 0;   // what it may cost in all, its message's text counted
    bool textHeld = false;    // a large message's text waits for its RCPT replies
    bool timed = false;       // its first reply has measured the round trip
    std::chrono::steady_clock::time_point sentAt;  // when its first command was queued
};

enum THow { hAnswered, hLost, hAbandoned };

// A RCPT reply whose recipient was handed back.
constexpr int kReturned = -2;

// The most a BDAT line can take: "BDAT", twenty digits, " LAST" and CR LF.
constexpr std::uint64_t kChunkLine = 32;

// A message above this size sends its text in chunks only once its RCPT
// replies are in: a round trip more, against the whole message for every
// refused recipient. Smaller ones go with their commands.
constexpr std::uint64_t kHoldTextAbove = 64 * 1024;

// What is handed back at once: the recipients and how many of them were accepted.
struct TBack {
    std::vector<TSmtpToken> tokens;
    int accepted = 0;
};

}  // namespace

// One connection's sending: its wire, its transactions in flight and whether
// a failed one still needs an RSET.
class TSmtpTransactions::TConnection {
public:
    TConnection(TSmtpTransactions& owner, std::int32_t sock, const TSmtpExtensions& offered)
        : sink_(owner.sink_), options_(owner.options_), status_(owner.status_), stopping_(owner.stopping_),
          stopWhy_(owner.stopWhy_), stopReply_(owner.stopReply_), net_(owner.net_),
          groupSize_(options_.groupSize < 1 ? 1 : options_.groupSize),
          window_(options_.window < 1 ? 1 : options_.window),
          pipelining_(options_.pipelining && offered.pipelining),
          chunking_(options_.chunking && offered.chunking),
          smtpUtf8_(offered.smtpUtf8), eightBitMime_(offered.eightBitMime),
          pipe_(owner.net_, sock, status_, pipelining_), sizing_(options_.windowBytes) {}

    TSmtpRunEnd Run();

private:
    // The sending ends once what is in flight has been answered.
    void StopAfter(const std::string& reply) {
        if (stopping_) return;
        stopping_ = true;
        stopWhy_ = Fmt(Txt(txWhyServerReply), SmtpOneLine(reply));
        stopReply_ = SmtpOneLine(reply);
    }
    // Recipients that may still be accepted, less those not yet answered here.
    std::int64_t Room() {
        const std::int64_t room = sink_.Room();
        if (room == std::numeric_limits<std::int64_t>::max()) return room;
        std::int64_t unread = 0;
        for (const TTransaction& tx : flight_) unread += static_cast<std::int64_t>(tx.contacts.size() - tx.rcpt.size());
        return room - unread;
    }
    // What was queued since before belongs to tx, unanswered until it ends.
    void Queued(TTransaction& tx, std::uint64_t before) {
        tx.bytes += pipe_.Queued() - before;
        unacked_ += pipe_.Queued() - before;
    }
    // A MAIL sent behind a failed transaction, before its RSET, finds that one still open.
    bool Poisoned(const TTransaction& tx) const {
        return tx.mail == 503 && failedEpoch_ == static_cast<std::int64_t>(tx.epoch);
    }
    // Whether the server takes the address at all; else it is refused.
    bool Sendable(const TSmtpRecipient& r) const { return IsEnvelopeAddress(r.address.c_str(), smtpUtf8_); }
    // A recipient the server cannot take never makes its transaction
    // SMTPUTF8: it is refused before its RCPT.
    bool NeedsUtf8(const TTransaction& tx) const {
        bool utf8 = NeedsSmtpUtf8(options_.from);
        for (const TSmtpRecipient& r : tx.contacts) utf8 = utf8 || NeedsSmtpUtf8(r.address);
        return utf8 && smtpUtf8_;
    }
    std::string MailFrom(const TTransaction& tx) const {
        return MailFromCommand(options_.from.c_str(), tx.utf8, eightBitMime_);
    }
    void HandBack(TBack& back) {
        if (!back.tokens.empty()) sink_.Returned(back.tokens, back.accepted);
        back = {};
    }

    void Resolve(TTransaction& tx, THow how, TBack* back);
    void Finish(THow how);
    void Settle();
    TSmtpRunEnd Lost();
    void Rcpt(TTransaction& tx, const TSmtpRecipient& r);
    void Compose(TTransaction& tx);
    bool Message(TTransaction& tx);
    void Opening(TTransaction& tx);
    bool Advance(TTransaction& tx);
    bool Fill();
    bool Dispatch(std::uint64_t tag, int code);

    TSmtpSink& sink_;
    const TSmtpTransactionOptions& options_;
    TNetStatus* status_;
    bool& stopping_;
    std::string& stopWhy_;
    std::string& stopReply_;
    TNetSession& net_;
    const std::size_t groupSize_, window_;
    const bool pipelining_, chunking_;
    const bool smtpUtf8_, eightBitMime_;

    TSmtpPipe pipe_;
    std::deque<TTransaction> flight_;
    std::uint64_t numbered_ = 0, unacked_ = 0;
    // The bytes that may be unanswered: what the link answers in a round
    // trip, twice, within windowBytes.
    TSendWindow sizing_;
    std::uint32_t epoch_ = 0;
    std::int64_t failedEpoch_ = -1;
    bool needReset_ = false;
};

// What the replies say about each recipient of a transaction that ended:
// answered, lost with the connection, or given up before its message.
void TSmtpTransactions::TConnection::Resolve(TTransaction& tx, THow how, TBack* back) {
    const bool delivered = how == hAnswered && tx.end == 250 && !tx.emptyText;
    if (how == hAnswered && tx.accepted > 0 && !delivered && !Temporary(tx.end)) StopAfter(tx.endReply);
    bool acceptedBefore = false;
    for (std::size_t i = 0; i < tx.contacts.size(); ++i) {
        const TSmtpToken j = tx.contacts[i].token;
        const int code = i < tx.rcpt.size() ? tx.rcpt[i].first : -1;
        const std::string& reply = i < tx.rcpt.size() ? tx.rcpt[i].second : tx.mailReply;
        if (code == kReturned) continue;
        if (Accepted(code)) {
            acceptedBefore = true;
            if (delivered) {
                sink_.Accepted(j, SmtpOneLine(tx.endReply));
            } else if (how == hLost) {
                back->tokens.push_back(j);
                ++back->accepted;
            } else if (how == hAnswered && Temporary(tx.end)) {
                sink_.Deferred(j, SmtpOneLine(tx.endReply));
            } else {
                sink_.Unconfirmed(j);
            }
        } else if (Permanent(code) && code != 503) {
            sink_.Refused(j, SmtpOneLine(reply));
        } else if (code == 452 && acceptedBefore) {
            back->tokens.push_back(j);
        } else if (Temporary(code)) {
            sink_.Deferred(j, SmtpOneLine(reply));
        } else if (how == hLost) {
            back->tokens.push_back(j);
        } else if (Temporary(tx.mail)) {
            sink_.Deferred(j, SmtpOneLine(tx.mailReply));
        } else if (Poisoned(tx)) {
            back->tokens.push_back(j);
        }
    }
    if (!delivered) {
        needReset_ = true;
        failedEpoch_ = tx.epoch;
    }
    unacked_ -= tx.bytes;
    sink_.Settled();
}

void TSmtpTransactions::TConnection::Finish(THow how) {
    if (how == hAnswered) sizing_.Answered(flight_.front().bytes, std::chrono::steady_clock::now());
    TBack back;
    Resolve(flight_.front(), how, &back);
    flight_.pop_front();
    HandBack(back);
}

// After a cancel the replies that have come already still count, so that a
// message the server took is reported; nothing more is sent.
void TSmtpTransactions::TConnection::Settle() {
    stopping_ = true;
    std::uint64_t tag = 0;
    for (int code; !flight_.empty() && (code = pipe_.ReplyArrived(&tag)) != -1 && code != 421 &&
                   tag >> kStepBits == flight_.front().number;) {
        // A 354 would want the text.
        if ((tag & ((1u << kStepBits) - 1)) == tsData && code == 354) break;
        if (!Dispatch(tag, code)) break;
    }
}

// The connection is gone: what was in flight is handed back, in order.
TSmtpRunEnd TSmtpTransactions::TConnection::Lost() {
    if (NetCancelled()) Settle();
    TBack back;
    for (TTransaction& tx : flight_) Resolve(tx, hLost, &back);
    flight_.clear();
    HandBack(back);
    if (NetCancelled()) return teCancelled;
    if (stopping_) return teStopped;
    return teLost;
}

void TSmtpTransactions::TConnection::Rcpt(TTransaction& tx, const TSmtpRecipient& r) {
    sink_.Sending(r.token);
    pipe_.Command(RcptToCommand(r.address.c_str()), nwCommand, Tag(tx.number, tsRcpt));
}

void TSmtpTransactions::TConnection::Compose(TTransaction& tx) {
    std::vector<TSmtpToken> group;
    group.reserve(tx.contacts.size());
    for (const TSmtpRecipient& r : tx.contacts) group.push_back(r.token);
    tx.content = sink_.Message(group);
    tx.content.utf8Header = tx.utf8;
    // Chunks need their sizes before they go: without pipelining a file could
    // not follow its own chunk's answer, so such a message takes DATA.
    tx.chunked = chunking_ && (pipelining_ || tx.content.attachments.empty());
}

// The message of a transaction: DATA, or the text in chunks. False when it
// could not be staged (the connection is then gone).
bool TSmtpTransactions::TConnection::Message(TTransaction& tx) {
    const std::uint64_t before = pipe_.Queued();
    if (!tx.chunked) {
        pipe_.Command(Txt(txCmdData), nwDataStart, Tag(tx.number, tsData));
    } else {
        tx.chunksOwed = SmtpStageMail(pipe_, tx.content, true, Tag(tx.number, tsChunk));
        tx.textSent = true;
    }
    Queued(tx, before);
    return !tx.chunked || tx.chunksOwed > 0;
}

void TSmtpTransactions::TConnection::Opening(TTransaction& tx) {
    const std::uint64_t before = pipe_.Queued();
    tx.number = ++numbered_;
    if (needReset_) {
        pipe_.Command(Txt(txCmdRset), nwCommand, Tag(tx.number, tsReset));
        needReset_ = false;
        ++epoch_;
    }
    tx.epoch = epoch_;
    tx.utf8 = NeedsUtf8(tx);
    pipe_.Command(MailFrom(tx), nwCommand, Tag(tx.number, tsMail));
    Queued(tx, before);
}

// Without pipelining: the next RCPT, DATA, or the end of a transaction that
// has nothing to send, each after the reply before it. False when the
// connection is gone.
bool TSmtpTransactions::TConnection::Advance(TTransaction& tx) {
    for (;;) {
        const TSmtpRecipient* r = nullptr;
        const bool full =
            tx.accepted >= static_cast<int>(groupSize_) || tx.tooMany || tx.closed || stopping_ || Room() <= 0;
        TSmtpRecipient next;
        if (tx.rcpt.size() < tx.contacts.size()) {
            // The recipient the transaction was opened for.
            if (!stopping_) r = &tx.contacts[tx.rcpt.size()];
        } else if (!full && sink_.Take(&next)) {
            tx.contacts.push_back(std::move(next));
            r = &tx.contacts.back();
        }
        if (r) {
            if (!Sendable(*r)) {
                sink_.Refused(r->token, {});
                tx.contacts.pop_back();
                continue;
            }
            if (!tx.utf8 && NeedsSmtpUtf8(r->address)) {
                // Its MAIL FROM went without SMTPUTF8: the recipient opens the next one.
                sink_.Returned({r->token}, 0);
                tx.contacts.pop_back();
                tx.closed = true;
                continue;
            }
            const std::uint64_t before = pipe_.Queued();
            Rcpt(tx, *r);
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
bool TSmtpTransactions::TConnection::Fill() {
    while (flight_.size() < window_ && Room() > 0) {
        // After DATA the text must wait for 354; the next transaction follows it.
        if (!flight_.empty() && !flight_.back().textSent) return true;
        // The pace: with nothing in flight the wait is here, else the replies come first.
        if (!sink_.Pace(flight_.empty())) return true;
        TTransaction tx;
        for (TSmtpRecipient r; tx.contacts.size() < groupSize_ &&
                               Room() > static_cast<std::int64_t>(tx.contacts.size()) && sink_.Take(&r);) {
            if (Sendable(r)) tx.contacts.push_back(std::move(r));
            else sink_.Refused(r.token, {});
        }
        if (tx.contacts.empty()) return true;
        tx.utf8 = NeedsUtf8(tx);
        Compose(tx);
        // What a refusal may cost stays within the bytes allowed: the message
        // as DATA counts it (its BDAT lines are no longer than the end marker
        // and the stuffing of its lines), and the commands.
        std::uint64_t size = MailMessageSize(tx.content) + TxtLen(txCmdRset) + TxtLen(txCmdData) +
                             MailFrom(tx).size() + kChunkLine * (1 + 2 * tx.content.attachments.size());
        for (const TSmtpRecipient& r : tx.contacts) size += RcptToCommand(r.address.c_str()).size();
        if (!flight_.empty() && unacked_ + size > sizing_.Bytes()) {
            std::vector<TSmtpToken> tokens;
            for (const TSmtpRecipient& r : tx.contacts) tokens.push_back(r.token);
            sink_.Returned(tokens, 0);
            return true;
        }
        tx.size = size;
        tx.sentAt = std::chrono::steady_clock::now();
        flight_.push_back(std::move(tx));
        TTransaction& sent = flight_.back();
        Opening(sent);
        const std::uint64_t before = pipe_.Queued();
        for (const TSmtpRecipient& r : sent.contacts) Rcpt(sent, r);
        Queued(sent, before);
        if (sent.chunked && size > kHoldTextAbove) {
            // Its text waits; so does the next transaction, which may not begin before it.
            sent.textHeld = true;
            return true;
        }
        if (!Message(sent)) return false;
    }
    return true;
}

// The reply to the command tagged tag, for the transaction in flight longest.
// False when the connection is gone.
bool TSmtpTransactions::TConnection::Dispatch(std::uint64_t tag, int code) {
    TTransaction& tx = flight_.front();
    const std::string reply = LastReply(net_).text;
    if (!tx.timed) {
        // Its first reply: the round trip, with what queued before it at the server.
        tx.timed = true;
        sizing_.RoundTripSample(tx.sentAt, std::chrono::steady_clock::now());
    }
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
            // The recipients this message would have carried: a deferral waits them all.
            for (TSmtpRecipient r; tx.contacts.size() < groupSize_ && sink_.Take(&r);) tx.contacts.push_back(std::move(r));
            Finish(hAnswered);
            return true;
        case tsRcpt:
            tx.rcpt.emplace_back(code, reply);
            if (Accepted(code)) {
                if (tx.accepted++ == 0) tx.firstAccepted = tx.rcpt.size() - 1;
                sink_.RcptAccepted(tx.contacts[tx.rcpt.size() - 1].token);
            } else if (code == 452 && tx.accepted > 0) {
                tx.tooMany = true;
            } else if (!(Temporary(code) || Permanent(code)) || (code == 503 && tx.mail == 250)) {
                StopAfter(reply);
            }
            if (tx.tooMany && tx.rcpt.size() == tx.contacts.size()) {
                // Those after the 452 open the next transaction not yet sent.
                TBack back;
                for (std::size_t i = tx.firstAccepted + 1; i < tx.rcpt.size(); ++i)
                    if (tx.rcpt[i].first == 452) {
                        back.tokens.push_back(tx.contacts[i].token);
                        tx.rcpt[i].first = kReturned;
                    }
                HandBack(back);
            }
            if (tx.textHeld && tx.rcpt.size() == tx.contacts.size()) {
                tx.textHeld = false;
                if (tx.accepted > 0 && !stopping_) return Message(tx);
                // Nobody to send it to: the text never goes, and the
                // transaction still open at the server takes an RSET.
                tx.textSent = true;
                Finish(hAbandoned);
                return true;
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
                pipe_.Text(Txt(txMailEndMarker) + 2, TxtLen(txMailEndMarker) - 2);
                pipe_.Owe(nwDataEnd, Tag(tx.number, tsEnd));
                return true;
            }
            {
                const std::uint64_t before = pipe_.Queued();
                const bool staged = SmtpStageMail(pipe_, tx.content, false, Tag(tx.number, tsEnd)) == 1;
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

TSmtpRunEnd TSmtpTransactions::TConnection::Run() {
    for (;;) {
        sink_.Idle();
        if (NetCancelled()) return Lost();
        if (!stopping_) {
            if (pipelining_ && !Fill()) return Lost();
            TSmtpRecipient r;
            if (!pipelining_ && flight_.empty() && Room() > 0 && sink_.Pace(true) && sink_.Take(&r)) {
                flight_.emplace_back();
                flight_.back().contacts.push_back(std::move(r));
                Opening(flight_.back());
            }
        }
        // Another session's lost message may hand recipients back: this one
        // goes on while any may come.
        if (flight_.empty() && (stopping_ || Room() <= 0 || sink_.Finished())) break;
        if (flight_.empty()) continue;
        std::uint64_t tag = 0;
        const int code = pipe_.Reply(&tag);
        // No reply, the server closing, or a reply that answers nothing sent.
        if (code == -1 || code == 421 || tag >> kStepBits != flight_.front().number || !Dispatch(tag, code))
            return Lost();
    }
    return stopping_ ? teStopped : teDone;
}

TSmtpTransactions::TSmtpTransactions(TNetSession& net, TSmtpSink& sink, const TSmtpTransactionOptions& options,
                                     TNetStatus* status)
    : net_(net), sink_(sink), options_(options), status_(status) {}

TSmtpTransactions::~TSmtpTransactions() = default;

TSmtpRunEnd TSmtpTransactions::Run(std::int32_t sock, const TSmtpExtensions& offered) {
    return TConnection(*this, sock, offered).Run();
}

}  // namespace zarvo
