// A scripted SMTP server for tests: its own thread on 127.0.0.1 (port 0),
// answering each command line as its handler says and recording every byte it
// receives. Connections are served one after another, or (concurrent) each on
// a thread of its own, where a handler may hold its connection's reply.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LoopbackServer.h"

namespace zarvo::test {

class FakeSmtpServer : public LoopbackServer {
public:
    // What the server does on connecting (the greeting) or after a command line.
    struct Action {
        std::string reply;            // bytes to send; may hold several replies, or none
        // Each byte in its own segment, the next one only once the client has
        // waited again (ClientWaited): the reply arrives in as many pieces
        // as the client's waits allow, however fast or slow each side runs.
        bool oneByteAtATime = false;
        bool silent = false;          // then never answer again on this connection
        bool drop = false;            // then close the connection
    };
    // Gets each command line with its line end. After a reply that begins with
    // 354 the message text is collected, and the handler next gets ".\r\n" once
    // the end marker has arrived. A BDAT line comes to the handler once its
    // chunk has arrived; the chunks up to the one with LAST make a message.
    using Handler = std::function<Action(const std::string& line)>;

    explicit FakeSmtpServer(bool concurrent = false);
    ~FakeSmtpServer() override;

    void SetGreeting(Action greeting);
    // The greeting of each connection by its number (1 for the first).
    void SetGreetings(std::function<Action(int connection)> greetings);
    void SetHandler(Handler handler);
    // The extensions EHLO announces (the server answers EHLO itself then):
    // "PIPELINING", "CHUNKING", ...
    void Announce(std::vector<std::string> extensions);
    // Each reply in its own read: every one after the first only once the
    // client has waited again (ClientWaited), whatever came in one write.
    void SetPaced(bool paced);
    // At the first command of this verb ("MAIL", "." for the end of a text)
    // the server answers nothing until the client has stopped writing (it
    // has waited three times over with nothing new arriving), keeps what it
    // had received then (HeldReceived), and goes on.
    void HoldAt(std::string verb);
    std::string HeldReceived() const;
    // From the client's idle procedure: the client is in a wait.
    void ClientWaited();

    // A plain server's answers: 250 to HELO, EHLO, RSET, MAIL, RCPT, NOOP and to
    // the end of the message text, 354 to DATA, 221 to QUIT (then closing).
    static Action StandardReply(const std::string& line);

    std::string Received() const;               // every byte, all connections
    std::vector<std::string> Commands() const;  // command lines, line ends kept
    // Message texts as they came over the wire (dot-stuffed, end marker
    // "\r\n.\r\n" left off; by BDAT, the chunks joined).
    std::vector<std::string> Messages() const;
    // The connection (1 for the first) that carried each of Messages().
    std::vector<int> MessageConnections() const;
    // Waits until the received bytes contain text.
    bool WaitForReceived(const std::string& text, int timeoutMs = 5000) const;

private:
    void Serve(int conn) override;
    bool Perform(int conn, const Action& action);  // false: connection ends
    // Waits until the client has waited more than `seen` times; false when
    // the server stops first.
    bool AwaitClientWait(unsigned long seen);
    void Record(const char* bytes, std::size_t n);
    // The hold: reads until the client stalls.
    bool AwaitStall(int conn, std::string& pending);

    std::function<Action(int connection)> greetings_;
    Handler handler_;
    std::string received_;
    std::vector<std::string> commands_;
    std::vector<std::string> messages_;
    std::vector<int> messageConnections_;
    unsigned long clientWaits_ = 0;
    std::vector<std::string> announced_;
    bool paced_ = false;
    std::string holdVerb_;
    std::string heldReceived_;
};

}  // namespace zarvo::test
