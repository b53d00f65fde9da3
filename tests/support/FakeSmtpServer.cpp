// The scripted SMTP server of the tests.
#include "FakeSmtpServer.h"

#include "LoopbackSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace zarvo::test {

namespace {

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

FakeSmtpServer::FakeSmtpServer() : greeting_{"220 fake.test ready\r\n"}, handler_(StandardReply) {
    listener_ = ListenOnLoopback(&port_);
    if (listener_ < 0) throw std::runtime_error("fake SMTP server: cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { Run(); });
}

FakeSmtpServer::~FakeSmtpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

void FakeSmtpServer::SetGreeting(Action greeting) {
    std::lock_guard<std::mutex> lock(mutex_);
    greeting_ = std::move(greeting);
}

void FakeSmtpServer::SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

FakeSmtpServer::Action FakeSmtpServer::StandardReply(const std::string& line) {
    const std::string verb = CommandVerb(line);
    if (verb == "DATA") return {"354 send the message\r\n"};
    if (verb == "QUIT") return {"221 bye\r\n", false, false, true};
    if (verb == "HELO" || verb == "EHLO" || verb == "RSET" || verb == "MAIL" || verb == "RCPT" ||
        verb == "NOOP" || verb == ".")
        return {"250 ok\r\n"};
    return {"500 unknown command\r\n"};
}

std::string FakeSmtpServer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> FakeSmtpServer::Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<std::string> FakeSmtpServer::Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

int FakeSmtpServer::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

bool FakeSmtpServer::WaitUntilClosed(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return accepted_ >= count && closed_ == accepted_; });
}

bool FakeSmtpServer::WaitForReceived(const std::string& text, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return received_.find(text) != std::string::npos; });
}

void FakeSmtpServer::Record(const char* bytes, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(bytes, n);
    changed_.notify_all();
}

void FakeSmtpServer::Run() {
    while (!stop_) {
        if (!PollReadable(listener_, 20)) continue;
        int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        int one = 1;
        ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++accepted_;
            changed_.notify_all();
        }
        Serve(conn);
        ::close(conn);
        std::lock_guard<std::mutex> lock(mutex_);
        ++closed_;
        changed_.notify_all();
    }
}

bool FakeSmtpServer::Perform(int conn, const Action& action) {
    if (action.oneByteAtATime) {
        for (char c : action.reply) {
            if (!SendAllBytes(conn, &c, 1)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    } else if (!SendAllBytes(conn, action.reply.data(), action.reply.size())) {
        return false;
    }
    return !action.drop;
}

void FakeSmtpServer::Serve(int conn) {
    Action greeting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        greeting = greeting_;
    }
    if (!Perform(conn, greeting)) return;
    bool silent = greeting.silent, inData = false;
    std::string pending;
    char chunk[4096];
    while (!stop_) {
        if (!PollReadable(conn, 20)) continue;
        ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        Record(chunk, static_cast<std::size_t>(n));
        if (silent) continue;
        pending.append(chunk, static_cast<std::size_t>(n));
        for (;;) {
            std::string line;
            if (inData) {
                // The message text ends at CR LF . CR LF, or at once with ". CR LF".
                std::size_t end = StartsWith(pending, ".\r\n") ? 0 : pending.find("\r\n.\r\n");
                if (end == std::string::npos) break;
                std::size_t marker = end == 0 && StartsWith(pending, ".\r\n") ? 3 : 5;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    messages_.push_back(pending.substr(0, end));
                }
                pending.erase(0, end + marker);
                inData = false;
                line = ".\r\n";
            } else {
                std::size_t nl = pending.find('\n');
                if (nl == std::string::npos) break;
                line = pending.substr(0, nl + 1);
                pending.erase(0, nl + 1);
                std::lock_guard<std::mutex> lock(mutex_);
                commands_.push_back(line);
            }
            Handler handler;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                handler = handler_;
            }
            Action action = handler(line);
            if (!Perform(conn, action)) return;
            if (action.silent) {
                silent = true;
                break;
            }
            inData = StartsWith(action.reply, "354");
        }
    }
}

}  // namespace zarvo::test
