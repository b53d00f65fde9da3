/*
 * Scripts a FakeSmtpServer through one handler that keeps each connection's open envelope, works
 * out the honest reply and only then swaps or extends it when the chosen command comes up. The
 * tallies are made before the lie, so they hold what the server decided, whatever the client was
 * told. Connections share the maps under one lock, with envelopes and command counts kept apart by
 * connection number.
 */
#include "LyingSmtpServer.h"

#include "NetTestSupport.h"

namespace zarvo::test {

LyingSmtpServer::LyingSmtpServer(Lie lie, std::string verb, int nth, std::vector<std::string> extensions)
    : lie_(lie), verb_(std::move(verb)), nth_(nth) {
    extensions.push_back("ENHANCEDSTATUSCODES");
    server_.Announce(std::move(extensions));
    server_.SetHandler([this](const std::string& line) { return Answer(line); });
}

const char* LyingSmtpServer::Name(Lie lie) {
    switch (lie) {
        case Lie::kExtraReply: return "a reply nobody asked for";
        case Lie::kWrongReply: return "a reply of another command";
        case Lie::kLongLine: return "a line longer than any reply";
        default: return "a malformed code";
    }
}

void LyingSmtpServer::RefuseMessageOf(const std::string& address) {
    std::lock_guard<std::mutex> lock(lock_);
    refuse_.insert(address);
}

std::map<std::string, int> LyingSmtpServer::Accepted() const {
    std::lock_guard<std::mutex> lock(lock_);
    return accepted_;
}

std::map<std::string, int> LyingSmtpServer::Ended() const {
    std::lock_guard<std::mutex> lock(lock_);
    return ended_;
}

FakeSmtpServer::Action LyingSmtpServer::Answer(const std::string& line) {
    const int conn = FakeSmtpServer::ServedConnection();
    const std::string verb = CommandVerb(line);
    const bool last = verb == "BDAT" && line.find(" LAST") != std::string::npos;
    std::lock_guard<std::mutex> lock(lock_);
    std::string reply;
    if (verb == "MAIL" || verb == "RSET") {
        open_[conn].clear();
        reply = "250 2.1.0 ok\r\n";
    } else if (verb == "RCPT") {
        open_[conn].push_back(line.substr(9, line.find('>') - 9));
        reply = "250 2.1.5 ok\r\n";
    } else if (verb == "DATA") {
        reply = "354 go ahead\r\n";
    } else if (verb == "." || last) {
        // One refused address refuses the whole message: each of its recipients counts as ended,
        // none as accepted.
        bool refused = false;
        for (const std::string& a : open_[conn]) {
            ++ended_[a];
            refused = refused || refuse_.count(a) > 0;
        }
        if (!refused)
            for (const std::string& a : open_[conn]) ++accepted_[a];
        reply = refused ? "554 5.7.1 message refused\r\n" : "250 2.0.0 queued\r\n";
    } else if (verb == "BDAT") {
        reply = "250 2.0.0 chunk\r\n";
    } else {
        return FakeSmtpServer::StandardReply(line);
    }
    // Each command of the verb raises the connection's count, so the lie comes once per
    // connection. Commands left to StandardReply have returned already and are answered honestly.
    if (verb == verb_ && ++seen_[{conn, verb}] == nth_) {
        switch (lie_) {
            case Lie::kExtraReply: reply += "250 2.0.0 ok\r\n"; break;
            case Lie::kWrongReply: reply = verb == "DATA" ? "250 2.0.0 ok\r\n" : "354 go ahead\r\n"; break;
            // 1 << 20 is 1,048,576 filler characters, and no line end follows them.
            case Lie::kLongLine: reply = "250 " + std::string(1 << 20, 'x'); break;
            case Lie::kMalformedCode: reply = "2x0 ok\r\n"; break;
        }
    }
    return {reply};
}

}  // namespace zarvo::test
