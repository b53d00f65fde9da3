// What a pipelined session puts on the wire and when: a large message's text
// only after its recipients' replies, and never more unanswered bytes than
// its window allows. The server is scripted on the other end of a socket
// pair and runs inside the client's own waits: when the client waits, all it
// has written is there (a socket pair hands each write over at once) and it
// has read every reply released so far, so each step sees exactly what the
// client sent before it needed an answer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "net/SmtpTransactions.h"
#include "net/Socket.h"

using namespace zarvo;

namespace {

// One transaction as the server saw it.
struct TSeen {
    std::string to;
    int rcptAnsweredAt = -1;  // the step whose replies answered its RCPT
    int textAt = -1;          // the step in which its first BDAT arrived
    bool text = false;        // a BDAT arrived at all
    bool refused = false;     // its recipient was refused
    std::uint64_t endsAt = 0; // its offset in the stream once its text ended
};

class TScriptedServer {
public:
    explicit TScriptedServer(std::set<std::string> refused, bool oneEndAStep)
        : refused_(std::move(refused)), oneEndAStep_(oneEndAStep) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        for (int fd : fds_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~TScriptedServer() {
        for (int fd : fds_) ::close(fd);
    }
    int ClientSock() const { return fds_[0]; }

    // One step, the client waiting: take what came, release the replies.
    void Step() {
        ++step_;
        char buf[1 << 16];
        for (ssize_t n; (n = ::recv(fds_[1], buf, sizeof buf, 0)) > 0;) {
            in_.append(buf, static_cast<std::size_t>(n));
            received_ += static_cast<std::uint64_t>(n);
        }
        Parse();
        // What the client holds unanswered: all it sent past the last text
        // whose end has been answered.
        maxUnanswered_ = std::max(maxUnanswered_, received_ - answeredUpTo_);
        if (step_ == 1) firstStepBytes_ = received_;
        std::string out;
        while (!pending_.empty()) {
            const TPending p = pending_.front();
            pending_.erase(pending_.begin());
            out += p.reply;
            if (p.rcptOf >= 0) seen_[static_cast<std::size_t>(p.rcptOf)].rcptAnsweredAt = step_;
            if (p.endOf >= 0) {
                answeredUpTo_ = seen_[static_cast<std::size_t>(p.endOf)].endsAt;
                if (oneEndAStep_) break;
            }
        }
        if (!out.empty()) EXPECT_EQ(::send(fds_[1], out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    }

    const std::vector<TSeen>& Seen() const { return seen_; }
    std::uint64_t MaxUnanswered() const { return maxUnanswered_; }
    std::uint64_t FirstStepBytes() const { return firstStepBytes_; }

private:
    struct TPending {
        std::string reply;
        int rcptOf = -1, endOf = -1;
    };
    void Reply(std::string text, int rcptOf = -1, int endOf = -1) { pending_.push_back({std::move(text), rcptOf, endOf}); }

    void Parse() {
        for (;;) {
            if (chunkLeft_ > 0) {
                const std::uint64_t take = std::min<std::uint64_t>(chunkLeft_, in_.size() - at_);
                at_ += take;
                chunkLeft_ -= take;
                if (chunkLeft_ > 0) break;
                const int tx = static_cast<int>(seen_.size()) - 1;
                if (chunkLast_) seen_.back().endsAt = received_ - (in_.size() - at_);
                // A transaction whose only recipient was refused takes no text.
                Reply(seen_.back().refused ? "554 5.5.1 no valid recipients\r\n" : "250 2.0.0 chunk\r\n", -1,
                      chunkLast_ ? tx : -1);
                continue;
            }
            const std::size_t eol = in_.find("\r\n", at_);
            if (eol == std::string::npos) break;
            const std::string line = in_.substr(at_, eol - at_);
            at_ = eol + 2;
            if (line.rfind("MAIL", 0) == 0) {
                seen_.emplace_back();
                Reply("250 2.1.0 ok\r\n");
            } else if (line.rfind("RCPT", 0) == 0) {
                const std::string to = line.substr(line.find('<') + 1, line.find('>') - line.find('<') - 1);
                seen_.back().to = to;
                const int tx = static_cast<int>(seen_.size()) - 1;
                Reply(refused_.count(to) ? "550 5.1.1 no such user\r\n" : "250 2.1.5 ok\r\n", tx);
                if (refused_.count(to)) {
                    seen_.back().refused = true;
                    seen_.back().endsAt = received_ - (in_.size() - at_);
                }
            } else if (line.rfind("BDAT", 0) == 0) {
                TSeen& s = seen_.back();
                if (!s.text) s.textAt = step_;
                s.text = true;
                chunkLeft_ = std::strtoull(line.c_str() + 5, nullptr, 10);
                chunkLast_ = line.find("LAST") != std::string::npos;
            } else if (line == "RSET") {
                Reply("250 2.0.0 ok\r\n", -1, static_cast<int>(seen_.size()) - 1);
            } else {
                Reply("250 ok\r\n");
            }
        }
        in_.erase(0, at_);
        at_ = 0;
    }

    int fds_[2] = {-1, -1};
    std::set<std::string> refused_;
    bool oneEndAStep_;
    std::string in_;
    std::size_t at_ = 0;
    std::uint64_t chunkLeft_ = 0;
    bool chunkLast_ = false;
    int step_ = 0;
    std::uint64_t received_ = 0, answeredUpTo_ = 0, maxUnanswered_ = 0, firstStepBytes_ = 0;
    std::vector<TSeen> seen_;
    std::vector<TPending> pending_;
};

TScriptedServer* gServer = nullptr;
bool ServerStep() {
    gServer->Step();
    return true;
}

// Recipients r0, r1 ... one to a message of bodyBytes bytes of text.
class TListSink : public TSmtpSink {
public:
    TListSink(int count, std::size_t bodyBytes) : body_(bodyBytes, 'x') {
        for (std::size_t at = 70; at < body_.size(); at += 72) body_.replace(at, 2, "\r\n");
        for (int i = 0; i < count; ++i) waiting_.push_back({i, "r" + std::to_string(i) + "@press.test"});
    }
    bool Take(TSmtpRecipient* next) override {
        if (waiting_.empty()) return false;
        *next = waiting_.front();
        waiting_.erase(waiting_.begin());
        return true;
    }
    bool Finished() override { return true; }
    std::int64_t Room() override { return std::numeric_limits<std::int64_t>::max(); }
    TMailContent Message(const std::vector<TSmtpToken>& group) override {
        TMailContent m;
        m.from = "press@press.test";
        m.to = "r" + std::to_string(group.front()) + "@press.test";
        m.subject = "Release";
        m.parts.push_back({mkPlain, body_});
        return m;
    }
    void Accepted(TSmtpToken t, const std::string&) override { accepted.push_back(t); }
    void Refused(TSmtpToken t, const std::string&) override { refused.push_back(t); }
    void Deferred(TSmtpToken, const std::string&) override {}
    // Back to the front, in order.
    void Returned(const std::vector<TSmtpToken>& tokens, int) override {
        for (auto it = tokens.rbegin(); it != tokens.rend(); ++it)
            waiting_.insert(waiting_.begin(), {*it, "r" + std::to_string(*it) + "@press.test"});
    }
    void Unconfirmed(TSmtpToken) override {}

    std::vector<TSmtpToken> accepted, refused;

private:
    std::string body_;
    std::vector<TSmtpRecipient> waiting_;
};

TSmtpExtensions PipeliningAndChunking() {
    TSmtpExtensions offered;
    offered.pipelining = true;
    offered.chunking = true;
    return offered;
}

}  // namespace

// A message above 64 KB sends its text only once its RCPT replies are in,
// and none at all when its recipient was refused; a small one sends its text
// with its commands, as before.
TEST(SendOrder, ALargeMessagesTextWaitsForItsRecipients) {
    struct Case {
        const char* what;
        std::size_t body;
        bool held;
    } cases[] = {
        {"small", 4000, false},
        {"large", 100000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TScriptedServer server({"r1@press.test"}, false);
        gServer = &server;
        TNetSession net(&ServerStep);
        TListSink sink(4, c.body);
        TSmtpTransactionOptions options;
        options.from = "press@press.test";
        options.window = 100;
        TSmtpTransactions tx(net, sink, options, nullptr);
        EXPECT_EQ(tx.Run(server.ClientSock(), PipeliningAndChunking()), teDone);
        gServer = nullptr;
        EXPECT_EQ(sink.accepted, (std::vector<TSmtpToken>{0, 2, 3}));
        EXPECT_EQ(sink.refused, (std::vector<TSmtpToken>{1}));
        ASSERT_EQ(server.Seen().size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const TSeen& s = server.Seen()[i];
            if (i == 1) {
                // The refused contact's text goes only where it is not held.
                EXPECT_EQ(s.text, !c.held);
                continue;
            }
            ASSERT_TRUE(s.text);
            if (c.held) EXPECT_GT(s.textAt, s.rcptAnsweredAt);
            else if (i == 0) EXPECT_EQ(s.textAt, 1);  // with its commands, before any reply
        }
    }
}

// A server that answers one message a step: the bytes the client keeps
// unanswered never pass its bound (but for a single message larger than
// it), and it does keep several messages in flight.
TEST(SendOrder, TheWindowsBytesAreHonoured) {
    for (std::uint64_t bound : {std::uint64_t{20000}, std::uint64_t{1} << 20}) {
        SCOPED_TRACE(bound);
        TScriptedServer server({}, true);
        gServer = &server;
        TNetSession net(&ServerStep);
        TListSink sink(60, 5000);
        TSmtpTransactionOptions options;
        options.from = "press@press.test";
        options.window = 1000;
        options.windowBytes = bound;
        TSmtpTransactions tx(net, sink, options, nullptr);
        EXPECT_EQ(tx.Run(server.ClientSock(), PipeliningAndChunking()), teDone);
        gServer = nullptr;
        EXPECT_EQ(sink.accepted.size(), 60u);
        // Before anything is measured the window is 64 KB at most.
        const std::uint64_t first = std::min<std::uint64_t>(bound, 64 * 1024);
        EXPECT_LE(server.FirstStepBytes(), first);
        EXPECT_GT(server.FirstStepBytes(), first - 2 * 5300);
        EXPECT_LE(server.MaxUnanswered(), bound);
    }
}
