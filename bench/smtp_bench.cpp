// SMTP throughput and idle cost: one session of 1000 messages (5 recipients,
// a 10 KB body each) to a loopback sink, and the processor time that a
// 5-second wait on a silent server costs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "net/MailMessage.h"
#include "net/SmtpClient.h"

using namespace zarvo;
using Clock = std::chrono::steady_clock;

namespace {

// A minimal SMTP sink on 127.0.0.1: 250 to everything, 354 to DATA, 250 after
// the end marker, 221 to QUIT. A silent sink accepts and never answers.
class Sink {
public:
    explicit Sink(bool silent) : silent_(silent) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t Port() const { return port_; }
    long Bytes() const { return bytes_; }

private:
    static void Say(int fd, const char* text) {
        std::string s(text);
        if (::send(fd, s.data(), s.size(), MSG_NOSIGNAL) < 0) return;
    }

    void Run() {
        int conn = -1;
        while (!stop_ && conn < 0) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) conn = ::accept(listener_, nullptr, nullptr);
        }
        if (conn < 0) return;
        if (!silent_) Say(conn, "220 sink\r\n");
        std::string pending;
        bool inData = false;
        char chunk[65536];
        while (!stop_) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            bytes_ += n;
            if (silent_) continue;
            pending.append(chunk, static_cast<std::size_t>(n));
            for (;;) {
                if (inData) {
                    std::size_t end = pending.find("\r\n.\r\n");
                    if (end == std::string::npos) {
                        if (pending.size() > 8) pending.erase(0, pending.size() - 8);
                        break;
                    }
                    pending.erase(0, end + 5);
                    inData = false;
                    Say(conn, "250 queued\r\n");
                    continue;
                }
                std::size_t nl = pending.find('\n');
                if (nl == std::string::npos) break;
                std::string line = pending.substr(0, nl + 1);
                pending.erase(0, nl + 1);
                if (line.rfind("DATA", 0) == 0) {
                    inData = true;
                    Say(conn, "354 go ahead\r\n");
                } else if (line.rfind("QUIT", 0) == 0) {
                    Say(conn, "221 bye\r\n");
                } else {
                    Say(conn, "250 ok\r\n");
                }
            }
        }
        ::close(conn);
    }

    bool silent_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> bytes_{0};
};

std::string TenKilobyteBody() {
    const std::string paragraph =
        "Zarvo announces today the opening of its new office. The caf\xC3\xA9 on the ground floor "
        "serves = signs and 100% of the coffee. A long unbroken sentence follows so that the encoder "
        "has to break it with soft line breaks again and again and again before the paragraph ends.\r\n"
        ".A line that starts with a dot.\r\n\r\n";
    std::string body;
    while (body.size() < 10240) body += paragraph;
    body.resize(10240);
    return body;
}

double ThreadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Clock::time_point gCancelAt;
bool CancelAtDeadline() {
    if (Clock::now() >= gCancelAt) NetSetCancel(1);
    return false;
}

}  // namespace

int main() {
    const int kMessages = 1000, kRecipients = 5;
    const std::string body = TenKilobyteBody();
    {
        Sink sink(false);
        SmtpPort = sink.Port();
        std::int32_t sock = -1;
        if (SmtpOpen(&sock, "127.0.0.1", nullptr) != 1) {
            std::printf("could not open a session with the sink\n");
            return 1;
        }
        int sent = 0;
        auto start = Clock::now();
        for (int m = 0; m < kMessages; ++m) {
            SmtpReset(sock, nullptr);
            SmtpMailFrom(sock, "press@bench.test", nullptr);
            for (int r = 0; r < kRecipients; ++r) {
                std::string to = "contact" + std::to_string(m * kRecipients + r) + "@bench.test";
                SmtpRcptTo(sock, to.c_str(), nullptr);
            }
            sent += SmtpSendMessage(sock, "press@bench.test", "press@bench.test", "Bench release", mkPlain,
                                    body.c_str(), nullptr);
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        SmtpQuit(sock, nullptr);
        std::printf("session: %d of %d messages accepted (%d recipients, %zu-byte body) in %.3f s\n", sent,
                    kMessages, kRecipients, body.size(), seconds);
        std::printf("throughput: %.1f messages/s, %.2f MB/s on the wire\n", kMessages / seconds,
                    static_cast<double>(sink.Bytes()) / seconds / 1e6);
    }
    {
        Sink silent(true);
        std::int32_t sock = NetConnect("127.0.0.1", silent.Port(), nullptr);
        NetIdleProc = CancelAtDeadline;
        NetSetCancel(0);
        char buf[64];
        double cpu0 = ThreadCpuSeconds();
        auto start = Clock::now();
        gCancelAt = start + std::chrono::seconds(5);
        int got = ReadReply(sock, buf, sizeof buf);
        double wall = std::chrono::duration<double>(Clock::now() - start).count();
        double cpu = ThreadCpuSeconds() - cpu0;
        NetIdleProc = NetDefaultIdleProc;
        NetSetCancel(0);
        NetAbortClose(sock);
        std::printf("silent server: reply wait ended by cancel (result %d) after %.2f s, cpu %.3f s (user + system)\n",
                    got, wall, cpu);
    }
    return 0;
}
