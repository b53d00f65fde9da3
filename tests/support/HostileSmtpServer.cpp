// The misbehaving SMTP server of the tests.
#include "HostileSmtpServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace zarvo::test {

namespace {

constexpr std::size_t kFloodBytes = 1 << 20;

std::string AngleAddress(const std::string& line) {
    std::size_t open = line.find('<'), close = line.find('>');
    return open == std::string::npos || close == std::string::npos || close < open
               ? std::string()
               : line.substr(open + 1, close - open - 1);
}

std::string Garbage() {
    std::string g;
    std::uint32_t x = 0x2545F491u;
    for (int i = 0; i < 512; ++i) {
        x = x * 1103515245u + 12345u;
        g += static_cast<char>(x >> 24);
    }
    g[3] = '\x01';  // never a reply's fourth character, so it never reads as one
    return g;
}

}  // namespace

const char* FaultName(HostileSmtpServer::Fault fault) {
    using F = HostileSmtpServer::Fault;
    switch (fault) {
        case F::kNone: return "none";
        case F::kClose: return "close";
        case F::kReset: return "reset";
        case F::kHalfThenClose: return "half a reply, then close";
        case F::kHalfThenReset: return "half a reply, then reset";
        case F::kMegabyte: return "1 MB without a line feed";
        case F::kEndless: return "endless reply";
        case F::kGarbage: return "garbage";
        case F::kSilent: return "silence";
    }
    return "?";
}

struct HostileSmtpServer::Conn {
    int fd;
    bool reset = false;  // close with RST
};

HostileSmtpServer::HostileSmtpServer() : LoopbackServer("hostile SMTP server") {
    StartServing();
}

HostileSmtpServer::~HostileSmtpServer() {
    StopServing();
}

void HostileSmtpServer::Plan(Moment at, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    planAt_ = std::move(at);
    fault_ = fault;
}

void HostileSmtpServer::RefuseRecipient(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_.insert(address);
}

std::vector<std::string> HostileSmtpServer::Moments() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return moments_;
}

std::vector<std::vector<std::string>> HostileSmtpServer::Delivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
}

std::vector<std::string> HostileSmtpServer::Refused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

bool HostileSmtpServer::FaultDone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faultDone_;
}

bool HostileSmtpServer::Flood(int fd, const std::string& bytes, bool endless) {
    std::size_t done = 0;
    char sink[4096];
    while (!Stopping()) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (p.revents & POLLIN) {
            ssize_t r = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
        }
        if (p.revents & (POLLERR | POLLHUP)) return false;
        if (!(p.revents & POLLOUT)) continue;
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) done += static_cast<std::size_t>(n);
        if (done == bytes.size()) {
            if (!endless) return true;
            done = 0;
        }
    }
    return false;
}

bool HostileSmtpServer::Reached(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    moments_.push_back(name);
    if (fault_ == Fault::kNone || name != planAt_.name) return false;
    if (planAt_.nth == 0) return true;
    int seen = 0;
    for (const std::string& m : moments_) seen += m == name;
    return seen == planAt_.nth;
}

bool HostileSmtpServer::Misbehave(Conn& c, const std::string& reply) {
    Fault fault;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fault = fault_;
    }
    const std::string code = reply.size() >= 3 ? reply.substr(0, 3) : "250";
    bool silent = false;
    switch (fault) {
        case Fault::kNone: break;
        case Fault::kClose: break;
        case Fault::kReset: c.reset = true; break;
        case Fault::kHalfThenClose:
        case Fault::kHalfThenReset:
            SendAllBytes(c.fd, reply.data(), reply.size() / 2);
            c.reset = fault == Fault::kHalfThenReset;
            break;
        case Fault::kMegabyte:
            silent = Flood(c.fd, code + " " + std::string(kFloodBytes, 'x'), false);
            break;
        case Fault::kEndless: {
            std::string lines;
            for (int i = 0; i < 200; ++i) lines += code + "-endless\r\n";
            Flood(c.fd, lines, true);
            break;
        }
        case Fault::kGarbage: silent = Flood(c.fd, Garbage(), false); break;
        case Fault::kSilent: silent = true; break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        faultDone_ = true;
        changed_.notify_all();
    }
    // Silent from now on; what arrives is read, so that no sender ever stalls.
    std::string dropped;
    while (silent && ReceiveSome(c.fd, dropped)) {
    }
    return false;
}

void HostileSmtpServer::Serve(int fd) {
    Conn c{fd};
    auto send = [&](const std::string& reply, const std::string& moment) {
        if (Reached(moment)) return Misbehave(c, reply);
        return SendAllBytes(fd, reply.data(), reply.size());
    };
    std::vector<std::string> rcpts;
    bool alive = send("220 hostile.test ready\r\n", "greeting");
    bool inData = false, textSeen = false;
    std::string pending, arrived;
    while (alive && ReceiveSome(fd, arrived)) {
        pending += arrived;
        while (alive) {
            if (inData) {
                if (!textSeen) {
                    textSeen = true;
                    if (Reached("TEXT")) {
                        alive = Misbehave(c, "");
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
                alive = send("250 hostile.test\r\n", verb);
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
    // The base closes the connection; with linger off and no time, as a reset.
    if (c.reset) {
        const linger resetOnClose{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
    }
}

}  // namespace zarvo::test
