// The transaction engine on its own against the scripted server: each
// recipient's fate from the replies, one reply at a time, pipelined and in
// chunks; what goes on the wire before the replies; what is handed back.
#include "net/SmtpTransactions.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "net/SmtpClient.h"
#include "support/FakeSmtpServer.h"
#include "support/NetTestSupport.h"
#include "support/WaitsReported.h"

using namespace zarvo;
using zarvo::test::FakeSmtpServer;
using zarvo::test::WaitsReported;
using Action = FakeSmtpServer::Action;

namespace {

std::string Address(TSmtpToken t) {
    return "c" + std::to_string(t) + "@example.org";
}

// A sink that records every call. Recipients come from a queue, and what is
// handed back goes to its front, as a run's round does it.
class Recorder : public TSmtpSink {
public:
    explicit Recorder(int recipients) {
        for (int i = 0; i < recipients; ++i) queue.push_back(i);
    }

    bool Take(TSmtpRecipient* next) override {
        if (queue.empty()) return false;
        next->token = queue.front();
        next->address = addresses.count(queue.front()) ? addresses[queue.front()] : Address(queue.front());
        queue.pop_front();
        return true;
    }
    bool Finished() override { return true; }
    std::int64_t Room() override { return room - acceptedAtRcpt; }
    TMailContent Message(const std::vector<TSmtpToken>& group) override {
        groups.push_back(group);
        TMailContent m;
        m.from = "ann@example.com";
        m.to = "ann@example.com";
        m.subject = "Group of " + std::to_string(group.size());
        m.parts.push_back({mkPlain, "a line\r\n.a line with a leading dot\r\nthe end"});
        return m;
    }
    void Accepted(TSmtpToken t, const std::string& reply) override { accepted[t] = reply; }
    void Refused(TSmtpToken t, const std::string& reply) override { refused[t] = reply; }
    void Deferred(TSmtpToken t, const std::string& reply) override { deferred[t] = reply; }
    void Returned(const std::vector<TSmtpToken>& tokens, int acceptedAmong) override {
        for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) queue.push_front(*it);
        returned.insert(returned.end(), tokens.begin(), tokens.end());
        acceptedAtRcpt -= acceptedAmong;
    }
    void Unconfirmed(TSmtpToken t) override { unconfirmed.insert(t); }
    void Left(TSmtpToken t) override { left.insert(t); }
    void Cut(TSmtpToken t) override { cut.push_back(t); }
    void RcptAccepted(TSmtpToken) override { ++acceptedAtRcpt; }

    std::deque<TSmtpToken> queue;
    std::map<TSmtpToken, std::string> addresses;  // in place of c<i>@example.org
    std::int64_t room = std::numeric_limits<std::int64_t>::max() / 2;
    std::int64_t acceptedAtRcpt = 0;
    std::vector<std::vector<TSmtpToken>> groups;
    std::map<TSmtpToken, std::string> accepted, refused, deferred;
    std::set<TSmtpToken> unconfirmed, left;
    std::vector<TSmtpToken> returned, cut;
};

std::set<TSmtpToken> Keys(const std::map<TSmtpToken, std::string>& m) {
    std::set<TSmtpToken> keys;
    for (const auto& [k, v] : m) keys.insert(k);
    return keys;
}

std::size_t Count(const std::vector<std::string>& commands, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(),
                                                  [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}


class SmtpTransactionsTest : public zarvo::test::NetTest {
protected:
    void TearDown() override {
        SmtpPort = -1;
        NetTest::TearDown();
    }

    // A fresh server announcing ext, answering as handler says.
    std::unique_ptr<FakeSmtpServer> Server(const std::vector<std::string>& ext, FakeSmtpServer::Handler handler = {}) {
        auto server = std::make_unique<FakeSmtpServer>();
        SmtpPort = server->Port();
        server->Announce(ext);
        if (handler) server->SetHandler(std::move(handler));
        return server;
    }
    // Opens a session to the server on SmtpPort and runs the engine over it.
    TSmtpRunEnd Run(TSmtpTransactions& engine, const std::vector<std::string>& ext) {
        std::int32_t sock = -1;
        EXPECT_EQ(SmtpOpen(net, &sock, "127.0.0.1", &status), 1);
        TSmtpExtensions offered;
        offered.pipelining = std::count(ext.begin(), ext.end(), "PIPELINING") > 0;
        offered.chunking = std::count(ext.begin(), ext.end(), "CHUNKING") > 0;
        const TSmtpRunEnd end = engine.Run(sock, offered);
        if (engine.CanQuit()) SmtpQuit(net, sock, &status);
        else NetAbortClose(net, sock);
        return end;
    }
    TSmtpTransactionOptions Options(std::size_t groupSize, std::size_t window = 16) {
        TSmtpTransactionOptions o;
        o.from = "ann@example.com";
        o.groupSize = groupSize;
        o.window = window;
        return o;
    }
};

}  // namespace

const std::vector<std::vector<std::string>> kWires = {{}, {"PIPELINING"}, {"PIPELINING", "CHUNKING"}};

std::string WireName(const std::vector<std::string>& ext) {
    return ext.empty() ? "one reply at a time" : ext.size() == 1 ? "pipelined" : "pipelined, in chunks";
}

// Each reply decides its own recipient, whatever the wire: refusals and
// deferrals at RCPT, a group deferred by its MAIL, its DATA or its end, a
// refused message (the recipients stay as they were, and it stops the
// sending), and an address that cannot go into an envelope (never sent).
TEST_F(SmtpTransactionsTest, RepliesDecideEachRecipient) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> answers;  // the nth line of a verb ("RCPT 2", "MAIL 1", ". 1"): its reply
        std::set<TSmtpToken> accepted, refused, deferred, left;
        TSmtpRunEnd end;
        std::string reply;  // of the first recipient in refused or deferred
        // Pipelined, the next message was on its way before the refusal came.
        std::set<TSmtpToken> acceptedPipelined = {};
    } cases[] = {
        {"all taken", {}, {0, 1, 2, 3, 4, 5}, {}, {}, {}, teDone, ""},
        {"refused and deferred at RCPT", {{"RCPT 1", "550 5.1.1 no such user\r\n"}, {"RCPT 5", "450 4.2.1 busy\r\n"}},
         {1, 2, 3, 5}, {0}, {4}, {}, teDone, "550 5.1.1 no such user"},
        {"MAIL deferred", {{"MAIL 1", "451 4.3.2 please try again\r\n"}}, {3, 4, 5}, {}, {0, 1, 2}, {}, teDone,
         "451 4.3.2 please try again"},
        {"the end deferred", {{"END 1", "452 4.3.1 out of space\r\n"}}, {3, 4, 5}, {}, {0, 1, 2}, {}, teDone,
         "452 4.3.1 out of space"},
        {"the message refused", {{"END 1", "554 5.7.1 rejected\r\n"}}, {}, {}, {}, {0, 1, 2}, teStopped, "", {3, 4, 5}},
    };
    for (const auto& ext : kWires) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << WireName(ext) << ": " << c.what);
            const bool chunked = ext.size() == 2;
            std::map<std::string, int> seen;
            bool noMail = false;
            auto answers = c.answers;
            auto server = Server(ext, [&seen, &noMail, answers, chunked](const std::string& l) {
                std::string verb = zarvo::test::CommandVerb(l);
                // The end of a message: the text's end marker, or the last chunk.
                if (verb == "." || (chunked && verb == "BDAT" && l.find(" LAST") != std::string::npos)) verb = "END";
                if (verb == "MAIL") noMail = false;
                const auto it = answers.find(verb + " " + std::to_string(++seen[verb]));
                if (it != answers.end()) {
                    noMail = verb == "MAIL";
                    return Action{it->second};
                }
                // Behind a refused MAIL, as a server without a transaction answers.
                if (noMail && (verb == "RCPT" || verb == "DATA" || verb == "BDAT" || verb == "END"))
                    return Action{"503 5.5.1 need MAIL command\r\n"};
                return FakeSmtpServer::StandardReply(l);
            });
            Recorder sink(6);
            TSmtpTransactions engine(net, sink, Options(3), &status);
            EXPECT_EQ(Run(engine, ext), c.end);
            EXPECT_EQ(Keys(sink.accepted), ext.empty() || c.acceptedPipelined.empty() ? c.accepted : c.acceptedPipelined);
            EXPECT_EQ(Keys(sink.refused), c.refused);
            EXPECT_EQ(Keys(sink.deferred), c.deferred);
            EXPECT_EQ(sink.left, c.left);
            EXPECT_TRUE(sink.unconfirmed.empty());
            if (!c.refused.empty()) EXPECT_EQ(sink.refused[*c.refused.begin()], c.reply);
            else if (!c.deferred.empty()) EXPECT_EQ(sink.deferred[*c.deferred.begin()], c.reply);
            if (c.end == teStopped) EXPECT_EQ(engine.StopWhy(), Fmt(Txt(txWhyServerReply), "554 5.7.1 rejected"));
            for (const auto& [token, reply] : sink.accepted) EXPECT_EQ(reply.substr(0, 3), "250") << token;
        }
    }
}

// An address the envelope cannot carry is refused without a reply and never
// sent; the others go on.
TEST_F(SmtpTransactionsTest, AnAddressNoEnvelopeCarriesIsNeverSent) {
    for (const auto& ext : kWires) {
        SCOPED_TRACE(WireName(ext));
        auto server = Server(ext);
        Recorder sink(3);
        sink.addresses[1] = "bad\x01@example.org";
        TSmtpTransactions engine(net, sink, Options(3), &status);
        EXPECT_EQ(Run(engine, ext), teDone);
        EXPECT_EQ(Keys(sink.accepted), (std::set<TSmtpToken>{0, 2}));
        ASSERT_EQ(Keys(sink.refused), std::set<TSmtpToken>{1});
        EXPECT_EQ(sink.refused[1], "");
        EXPECT_EQ(Count(server->Commands(), "RCPT TO:"), 2u);
    }
}

// 452 behind an accepted recipient: the rest are handed back and open the
// next message. 452 to every recipient of a group defers the group in one
// transaction: one MAIL FROM, not one for each of them.
TEST_F(SmtpTransactionsTest, TooManyRecipients) {
    for (const auto& ext : kWires) {
        SCOPED_TRACE(WireName(ext));
        {
            int inMessage = 0;
            auto server = Server(ext, [&inMessage](const std::string& l) {
                if (l.rfind("MAIL FROM:", 0) == 0) inMessage = 0;
                if (l.rfind("RCPT TO:", 0) == 0 && ++inMessage > 2) return Action{"452 4.5.3 too many recipients\r\n"};
                return FakeSmtpServer::StandardReply(l);
            });
            Recorder sink(5);
            TSmtpTransactions engine(net, sink, Options(4), &status);
            EXPECT_EQ(Run(engine, ext), teDone);
            EXPECT_EQ(Keys(sink.accepted), (std::set<TSmtpToken>{0, 1, 2, 3, 4}));
            EXPECT_TRUE(sink.deferred.empty());
            EXPECT_FALSE(sink.returned.empty());
            EXPECT_EQ(server->Messages().size(), 3u);
        }
        {
            auto server = Server(ext, [](const std::string& l) {
                if (l.rfind("RCPT TO:", 0) == 0) return Action{"452 4.5.3 too many recipients\r\n"};
                return FakeSmtpServer::StandardReply(l);
            });
            Recorder sink(3);
            TSmtpTransactions engine(net, sink, Options(3), &status);
            EXPECT_EQ(Run(engine, ext), teDone);
            EXPECT_EQ(Keys(sink.deferred), (std::set<TSmtpToken>{0, 1, 2}));
            EXPECT_EQ(sink.deferred[2], "452 4.5.3 too many recipients");
            EXPECT_EQ(Count(server->Commands(), "MAIL FROM:"), 1u);
            EXPECT_TRUE(sink.returned.empty());
        }
    }
}

// With PIPELINING the envelope goes before any reply, and the text of one
// message with the commands of the next before the reply to its end: the
// server holds its reply and shows what it had by then.
TEST_F(SmtpTransactionsTest, PipeliningSendsBeforeTheReplies) {
    struct Case { const char* hold; std::size_t mails, rcpts, datas; } cases[] = {
        {"MAIL", 1, 5, 1},  // the first MAIL's reply held: all five RCPTs and DATA came
        {".", 2, 10, 2},    // the first text's end held: the second envelope came
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hold);
        auto server = Server({"PIPELINING"});
        server->HoldAt(c.hold);
        WaitsReported waits(*server);
        Recorder sink(10);
        TSmtpTransactions engine(net, sink, Options(5), &status);
        EXPECT_EQ(Run(engine, {"PIPELINING"}), teDone);
        const std::string held = server->HeldReceived();
        EXPECT_EQ(Occurrences(held, "MAIL FROM:"), c.mails) << held;
        EXPECT_EQ(Occurrences(held, "RCPT TO:"), c.rcpts) << held;
        EXPECT_EQ(Occurrences(held, "DATA\r\n"), c.datas) << held;
        EXPECT_EQ(sink.accepted.size(), 10u);
        // Both messages were accepted: no RSET is needed before the second.
        EXPECT_EQ(Count(server->Commands(), "RSET"), 0u);
    }
}

// The window: never more messages in flight than the window, never more
// bytes unanswered than windowBytes (one message always goes). The server
// holds its first reply until the client stops writing.
TEST_F(SmtpTransactionsTest, TheWindowBoundsWhatIsInFlight) {
    const std::vector<std::string> ext = {"PIPELINING", "CHUNKING"};
    auto run = [&](std::size_t window, std::uint64_t bytes) {
        auto server = Server(ext);
        server->HoldAt("MAIL");
        WaitsReported waits(*server);
        Recorder sink(12);
        TSmtpTransactionOptions options = Options(1, window);
        options.windowBytes = bytes;
        TSmtpTransactions engine(net, sink, options, &status);
        EXPECT_EQ(Run(engine, ext), teDone);
        EXPECT_EQ(sink.accepted.size(), 12u);
        const std::string held = server->HeldReceived();
        return held.substr(held.find("MAIL FROM:"));
    };
    const std::string three = run(3, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(Occurrences(three, "MAIL FROM:"), 3u);
    // One message's bytes, commands and chunks included.
    const std::size_t one = three.find("MAIL FROM:", 1);
    EXPECT_EQ(Occurrences(run(16, 1), "MAIL FROM:"), 1u);
    const std::uint64_t twoAndAHalf = one * 5 / 2;
    const std::string two = run(16, twoAndAHalf);
    EXPECT_EQ(Occurrences(two, "MAIL FROM:"), 2u);
    EXPECT_LE(two.size(), twoAndAHalf);
    EXPECT_EQ(Occurrences(run(16, std::numeric_limits<std::uint64_t>::max()), "MAIL FROM:"), 12u);
}

// The connection lost with messages in flight: the first message's end was
// answered. A message whose end went is unconfirmed, never handed back (in
// chunks the window's next message went whole too); what had not gone whole
// is handed back undecided, the accepted ones counted, and the engine says
// the connection is gone.
TEST_F(SmtpTransactionsTest, ALostConnectionHandsBackWhatWasInFlight) {
    for (const auto& ext : kWires) {
        SCOPED_TRACE(WireName(ext));
        const bool chunked = ext.size() == 2;
        int ends = 0;
        auto server = Server(ext, [&ends, chunked](const std::string& l) {
            const std::string verb = zarvo::test::CommandVerb(l);
            if ((verb == "." || (chunked && verb == "BDAT")) && ++ends == 2) return Action{"", false, false, true};
            return FakeSmtpServer::StandardReply(l);
        });
        Recorder sink(6);
        TSmtpTransactions engine(net, sink, Options(2, 4), &status);
        EXPECT_EQ(Run(engine, ext), teLost);
        EXPECT_FALSE(engine.CanQuit());
        EXPECT_EQ(Keys(sink.accepted), (std::set<TSmtpToken>{0, 1}));
        EXPECT_TRUE(sink.refused.empty());
        EXPECT_TRUE(sink.deferred.empty());
        EXPECT_EQ(sink.unconfirmed, chunked ? (std::set<TSmtpToken>{2, 3, 4, 5}) : (std::set<TSmtpToken>{2, 3}));
        // Pipelined with DATA the third envelope had gone: handed back.
        EXPECT_EQ(sink.returned, ext.size() == 1 ? (std::vector<TSmtpToken>{4, 5}) : std::vector<TSmtpToken>{});
        EXPECT_TRUE(sink.cut.empty());
        EXPECT_EQ(sink.acceptedAtRcpt, 4);
        EXPECT_EQ(std::vector<TSmtpToken>(sink.queue.begin(), sink.queue.end()),
                  chunked ? std::vector<TSmtpToken>{} : (std::vector<TSmtpToken>{4, 5}));
    }
}

// The server's 250 to a message's end has arrived, unread, when the user
// cancels: it still counts, for that message and no other. The server holds
// that reply until the client waits with nothing more to write; the client's
// idle procedure, in that wait, lets the server answer, waits until the
// reply sits in the socket and only then sets the cancel, so the engine
// meets the cancel before it has read the reply.
TEST_F(SmtpTransactionsTest, A250ThatArrivedBeforeTheCancelCounts) {
    for (const auto& ext : kWires) {
        SCOPED_TRACE(WireName(ext));
        const bool chunked = ext.size() == 2;
        int ends = 0;
        auto server = Server(ext, [chunked, &ends](const std::string& l) {
            if (zarvo::test::CommandVerb(l) == (chunked ? "BDAT" : "."))
                return Action{Fmt("250 2.0.0 message %d taken\r\n", ++ends)};
            return FakeSmtpServer::StandardReply(l);
        });
        server->HoldAt(chunked ? "BDAT" : ".");
        std::int32_t sock = -1;
        ASSERT_EQ(SmtpOpen(net, &sock, "127.0.0.1", &status), 1);
        bool cancelled = false;
        onIdle = [&] {
            server->ClientWaited();
            if (cancelled || server->Messages().empty()) return;
            const std::string want = "250 2.0.0 message 1 taken\r\n";
            for (int round = 0; round < 1000 && !cancelled; ++round) {
                server->ClientWaited();
                pollfd p{sock, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                char peek[8192];
                const ssize_t n = ::recv(sock, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
                if (n > 0 && std::string(peek, static_cast<std::size_t>(n)).find(want) != std::string::npos)
                    cancelled = true;
            }
            ASSERT_TRUE(cancelled) << "the reply never came";
            NetSetCancel(1);
        };
        Recorder sink(3);
        TSmtpTransactions engine(net, sink, Options(1, 4), &status);
        TSmtpExtensions offered;
        offered.pipelining = !ext.empty();
        offered.chunking = chunked;
        EXPECT_EQ(engine.Run(sock, offered), teCancelled);
        onIdle = nullptr;
        NetSetCancel(0);
        NetAbortClose(net, sock);
        EXPECT_TRUE(cancelled);
        EXPECT_TRUE(server->WaitUntilClosed());
        // The first for certain; pipelined, the others the client had sent
        // too where their replies came before it gave up: each by its own reply.
        ASSERT_EQ(sink.accepted.count(0), 1u);
        for (const auto& [token, reply] : sink.accepted)
            EXPECT_EQ(reply, Fmt("250 2.0.0 message %d taken", token + 1)) << token;
        EXPECT_LE(sink.accepted.size(), server->Messages().size());
        if (ext.empty()) EXPECT_EQ(server->Messages().size(), 1u);  // one at a time: nothing more was sent
        EXPECT_TRUE(sink.refused.empty());
        EXPECT_TRUE(sink.deferred.empty());
        EXPECT_EQ(sink.unconfirmed.count(0), 0u);
        EXPECT_EQ(std::count(sink.returned.begin(), sink.returned.end(), 0), 0);
    }
}

// The sink's room bounds how many recipients the server accepts at all.
TEST_F(SmtpTransactionsTest, TheRoomBoundsTheAcceptedRecipients) {
    for (const auto& ext : kWires) {
        SCOPED_TRACE(WireName(ext));
        auto server = Server(ext);
        Recorder sink(8);
        sink.room = 3;
        TSmtpTransactions engine(net, sink, Options(2), &status);
        EXPECT_EQ(Run(engine, ext), teDone);
        EXPECT_EQ(Keys(sink.accepted), (std::set<TSmtpToken>{0, 1, 2}));
        EXPECT_EQ(Count(server->Commands(), "RCPT TO:"), 3u);
        EXPECT_EQ(sink.queue.size(), 5u);
    }
}
