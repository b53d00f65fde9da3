// An SMTP server for tests whose replies lie under pipelining: at one chosen
// command it adds a reply nobody asked for, answers with a reply that cannot
// belong to the command (354 to RCPT, 250 to DATA), sends a line longer than
// any reply, or a malformed code. Otherwise it answers as a plain server with
// enhanced status codes, refusing the messages of the addresses it is told
// to (554 at their end), and logs which messages it really accepted.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FakeSmtpServer.h"

namespace zarvo::test {

class LyingSmtpServer {
public:
    enum class Lie { kExtraReply, kWrongReply, kLongLine, kMalformedCode };
    // The lie comes at the nth (from 1) command of the verb ("MAIL", "RCPT",
    // "DATA", "BDAT", "." for the end of a text), on each connection.
    LyingSmtpServer(Lie lie, std::string verb, int nth, std::vector<std::string> extensions);

    int Port() const { return server_.Port(); }
    FakeSmtpServer& Server() { return server_; }
    // Messages carrying this address are refused at their end (554).
    void RefuseMessageOf(const std::string& address);
    // Copies the server accepted for each address (its end answered 250).
    std::map<std::string, int> Accepted() const;
    // The addresses of every message whose end the server received.
    std::map<std::string, int> Ended() const;

    static const char* Name(Lie lie);

private:
    FakeSmtpServer::Action Answer(const std::string& line);

    const Lie lie_;
    const std::string verb_;
    const int nth_;
    mutable std::mutex lock_;
    std::set<std::string> refuse_;
    std::map<int, std::vector<std::string>> open_;
    std::map<std::pair<int, std::string>, int> seen_;
    std::map<std::string, int> accepted_, ended_;
    // Last: it stops its connections' threads before what they use goes.
    FakeSmtpServer server_{true};
};

}  // namespace zarvo::test
