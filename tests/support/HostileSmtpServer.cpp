// The misbehaving SMTP server of the tests.
#include "HostileSmtpServer.h"

#include "net/Socket.h"

namespace zarvo::test {

namespace {

// Plays the server side of an SMTP dialogue on one connection: received bytes collect in a buffer,
// are cut into commands or message text, and each reply passes through one lambda that either
// sends it or lets the planned fault take its place. The recipients accepted so far stay local to
// the connection, while the lists a test reads or fills are shared between threads and touched
// only under mutex_. Refusals and PIPELINING have to be set before a client connects, because the
// constructor already starts the serving thread.
std::string AngleAddress(const std::string& line) {
    std::size_t open = line.find('<'), close = line.find('>');
    return open == std::string::npos || close == std::string::npos || close < open
               ? std::string()
               : line.substr(open + 1, close - open - 1);
}

}  // namespace

HostileSmtpServer::HostileSmtpServer(bool concurrent) : HostileServer("hostile SMTP server") {
    StartServing(concurrent);
}

HostileSmtpServer::~HostileSmtpServer() {
    StopServing();
}

void HostileSmtpServer::RefuseRecipient(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_.insert(address);
}

void HostileSmtpServer::OfferPipelining() {
    std::lock_guard<std::mutex> lock(mutex_);
    pipelining_ = true;
}

std::vector<std::vector<std::string>> HostileSmtpServer::Delivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
}

std::vector<std::string> HostileSmtpServer::Refused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

void HostileSmtpServer::Serve(int fd) {
    bool reset = false;
    auto send = [&](const std::string& reply, const std::string& moment, std::uint32_t clientEvent = 0) {
        if (Reached(moment, clientEvent, fd)) return Misbehave(fd, reply, &reset);
        return SendAllBytes(fd, reply.data(), reply.size());
    };
    std::vector<std::string> rcpts;
    bool alive = send("220 hostile.test ready\r\n", "greeting", neAwaitGreeting);
    bool inData = false, textSeen = false;
    std::string pending, arrived;
    while (alive && ReceiveSome(fd, arrived)) {
        pending += arrived;
        while (alive) {
            if (inData) {
                if (!textSeen) {
                    textSeen = true;
                    if (Reached("TEXT")) {
                        alive = Misbehave(fd, "", &reset);
                        break;
                    }
                }
                std::size_t end = pending.rfind(".\r\n", 0) == 0 ? 0 : pending.find("\r\n.\r\n");
                if (end == std::string::npos) break;
                pending.erase(0, end + (end == 0 ? 3 : 5));
                inData = false;
                bool whole = send("250 accepted\r\n", ".");
                if (whole) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    delivered_.push_back(rcpts);
                }
                rcpts.clear();
                alive = whole;
                continue;
            }
            std::size_t nl = pending.find('\n');
            if (nl == std::string::npos) break;
            const std::string line = pending.substr(0, nl + 1);
            pending.erase(0, nl + 1);
            const std::string verb = CommandVerb(line);
            if (verb == "HELO" || verb == "EHLO") {
                bool pipelining;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    pipelining = pipelining_ && verb == "EHLO";
                }
                alive = send(pipelining ? "250-hostile.test\r\n250 PIPELINING\r\n" : "250 hostile.test\r\n", verb);
            } else if (verb == "RSET" || verb == "MAIL") {
                rcpts.clear();
                alive = send("250 ok\r\n", verb);
            } else if (verb == "RCPT") {
                const std::string address = AngleAddress(line);
                bool refuse;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    refuse = refuse_.count(address) > 0;
                }
                alive = send(refuse ? "550 no such mailbox\r\n" : "250 ok\r\n", verb);
                std::lock_guard<std::mutex> lock(mutex_);
                if (alive && refuse) refused_.push_back(address);
                if (alive && !refuse) rcpts.push_back(address);
            } else if (verb == "DATA") {
                alive = send("354 go ahead\r\n", verb);
                inData = alive;
                textSeen = false;
            } else if (verb == "QUIT") {
                send("221 bye\r\n", verb);
                alive = false;
            } else {
                alive = send("500 unknown command\r\n", verb);
            }
        }
    }
    // The base closes the connection.
    if (reset) ResetOnClose(fd);
}

}  // namespace zarvo::test
