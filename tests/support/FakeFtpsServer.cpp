// The scripted FTPS server: blocking OpenSSL sessions on the control and the
// data connections, one command at a time.
#include "FakeFtpsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "TestCertificates.h"
#include "TestSupport.h"

namespace zarvo::test {

namespace {

struct Files {
    // The order of the members matters: they are initialised from top to bottom, and ok uses the
    // three before it.
    TempDir dir;
    TestAuthority authority{"Zarvo Fake FTPS Authority"};
    std::string pem = dir.File("ca.pem");
    bool ok = authority.WriteCertificate(pem) &&
              authority.IssueServer({"127.0.0.1"}, dir.File("cert.pem"), dir.File("key.pem"));
};

// Built at the first call and kept until the program ends, so all servers of one test program
// share an authority and a certificate.
Files& Shared() {
    static Files files;
    return files;
}

// No wait of the server outlasts a client that stopped.
void Bound(int fd) {
    timeval t{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// port goes in and out: 0 lets the system choose, and the number chosen comes back. Serve uses
// this to open a second listener with the same number on another address. On failure the result is
// -1 and port is unchanged.
int Listen(const std::string& dotted, std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*port);
    socklen_t n = sizeof a;
    if (::inet_pton(AF_INET, dotted.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 2) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A line of the control connection, over TLS once ssl is there.
bool ReadLine(int fd, SSL* ssl, std::string* line) {
    line->clear();
    char c;
    for (;;) {
        // Reading byte by byte takes nothing beyond the line end. A larger recv could swallow the
        // start of the TLS handshake that follows AUTH, and SSL_accept would then miss it.
        const int n = ssl ? SSL_read(ssl, &c, 1) : static_cast<int>(::recv(fd, &c, 1, 0));
        // A closed connection, an error and the ten-second timeout all end here, and an unfinished
        // line is not reported as a command.
        if (n != 1) return false;
        if (c == '\n') break;
        if (c != '\r') *line += c;
    }
    return true;
}

bool Send(int fd, SSL* ssl, const std::string& text) {
    if (!ssl) return SendAllBytes(fd, text.data(), text.size());
    // On a blocking socket, SSL_write by default reports success only when the whole text is
    // written, so one call is enough.
    return SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

}  // namespace

FakeFtpsServer::FakeFtpsServer() : LoopbackServer("fake FTPS server") {
    Files& f = Shared();
    authority_ = f.pem;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ && (!f.ok || SSL_CTX_use_certificate_chain_file(ctx_, f.dir.File("cert.pem").c_str()) != 1 ||
                 SSL_CTX_use_PrivateKey_file(ctx_, f.dir.File("key.pem").c_str(), SSL_FILETYPE_PEM) != 1)) {
        // Without a usable certificate ctx_ becomes null, and Serve then returns before it sends a
        // greeting.
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    // Errors left in this thread's OpenSSL queue could be mistaken for the result of a later call
    // by the test.
    ERR_clear_error();
    // Comes last because Serve reads ctx_ without a lock.
    StartServing();
}

FakeFtpsServer::~FakeFtpsServer() {
    // Serving must stop before the context is freed, since Serve makes its sessions from ctx_.
    StopServing();
    SSL_CTX_free(ctx_);
}

std::string FakeFtpsServer::Authority() const {
    return authority_;
}

// An empty reply brings back the built-in behaviour, because Serve ignores empty entries.
void FakeFtpsServer::SetReply(const std::string& verb, std::string reply) {
    std::lock_guard<std::mutex> hold(mutex_);
    replies_[verb] = std::move(reply);
}

void FakeFtpsServer::AnnounceAddress(const std::string& dotted) {
    std::lock_guard<std::mutex> hold(mutex_);
    announce_ = dotted;
}

void FakeFtpsServer::SetDownload(std::string bytes, bool cut) {
    std::lock_guard<std::mutex> hold(mutex_);
    download_ = std::move(bytes);
    cut_ = cut;
}

std::vector<std::string> FakeFtpsServer::Commands() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return commands_;
}

std::string FakeFtpsServer::Uploaded() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return uploaded_;
}

void FakeFtpsServer::Serve(int conn) {
    if (!ctx_) return;
    // OpenSSL writes to its sockets with write(): a client that has gone
    // must fail the write in this thread, not end the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask applies to this thread alone, which is enough: SIGPIPE goes to the thread whose
    // write failed.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Bound(conn);
    SSL* ssl = nullptr;
    int data = -1, trap = -1;
    std::uint16_t dataPort = 0;
    // Setting the descriptors back to -1 allows repeated calls and lets STOR and RETR see that no
    // passive port is open.
    auto closeListeners = [&] {
        for (int* fd : {&data, &trap})
            if (*fd >= 0) ::close(*fd), *fd = -1;
    };
    std::string line;
    bool alive = Send(conn, nullptr, "220 fake FTPS ready\r\n");
    while (alive && ReadLine(conn, ssl, &line)) {
        std::string verb = CommandVerb(line), reply, announce, download;
        bool cut;
        {
            // The settings are copied so that the lock is not held during network waits. A change
            // made by the test therefore takes effect at the next command.
            std::lock_guard<std::mutex> hold(mutex_);
            commands_.push_back(line);
            auto it = replies_.find(verb);
            if (it != replies_.end()) reply = it->second;
            announce = announce_;
            download = download_;
            cut = cut_;
        }
        // A scripted reply replaces the whole action: AUTH then starts no TLS, STOR takes no data
        // connection and QUIT does not end the session.
        if (!reply.empty()) {
            alive = Send(conn, ssl, reply);
            continue;
        }
        if (verb == "AUTH" && !ssl) {
            // This reply must still go out in clear, as the client begins its handshake only after
            // reading it. A second AUTH inside TLS falls through to the 502 answer.
            if (!Send(conn, nullptr, "234 go ahead\r\n")) break;
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, conn);
            if (SSL_accept(ssl) != 1) break;
        } else if (verb == "EPSV" || verb == "PASV") {
            closeListeners();
            // Back to 0, or Listen would ask for the previous port again.
            dataPort = 0;
            data = Listen("127.0.0.1", &dataPort);
            // dataPort now holds the real listener's number, so the trap opens on the same port at
            // the announced address.
            if (announce != "127.0.0.1") trap = Listen(announce, &dataPort);
            unsigned a[4] = {};
            std::sscanf(announce.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]);
            // EPSV names only the port, PASV also the address, with the port split into two bytes:
            // 50000 becomes 195,80, as 195 * 256 + 80 = 50000.
            reply = verb == "EPSV" ? "229 passive (|||" + std::to_string(dataPort) + "|)\r\n"
                                   : "227 passive (" + std::to_string(a[0]) + "," + std::to_string(a[1]) + "," +
                                         std::to_string(a[2]) + "," + std::to_string(a[3]) + "," +
                                         std::to_string(dataPort >> 8) + "," + std::to_string(dataPort & 0xFF) +
                                         ")\r\n";
            alive = Send(conn, ssl, reply);
        } else if (verb == "STOR" || verb == "RETR") {
            if (data < 0) {
                alive = Send(conn, ssl, "425 no passive port\r\n");
                continue;
            }
            // The client connected before the command, as passive mode does:
            // to the listener or to the trap.
            pollfd p[2] = {{data, POLLIN, 0}, {trap, POLLIN, 0}};
            ::poll(p, trap >= 0 ? 2 : 1, 10000);
            if (trap >= 0 && (p[1].revents & POLLIN)) {
                ++bounced_;
                alive = Send(conn, ssl, "425 you went elsewhere\r\n");
                closeListeners();
                continue;
            }
            // After ten seconds without a client fd is -1; the 150 is still sent, and the final
            // reply is then 426 unless cut is set.
            const int fd = (p[0].revents & POLLIN) ? ::accept4(data, nullptr, nullptr, SOCK_CLOEXEC) : -1;
            closeListeners();
            if (!Send(conn, ssl, "150 here it comes\r\n")) break;
            bool whole = false;
            if (fd >= 0) {
                Bound(fd);
                SSL* d = SSL_new(ctx_);
                SSL_set_fd(d, fd);
                if (SSL_accept(d) == 1) {
                    if (verb == "STOR") {
                        std::string got;
                        char block[16384];
                        int n;
                        while ((n = SSL_read(d, block, sizeof block)) > 0) got.append(block, static_cast<std::size_t>(n));
                        // Only a close_notify from the client counts as a complete upload. A bare
                        // close of the connection gives 426, yet the bytes received so far are
                        // still kept in uploaded_.
                        whole = SSL_get_error(d, n) == SSL_ERROR_ZERO_RETURN;
                        std::lock_guard<std::mutex> hold(mutex_);
                        uploaded_ = got;
                    } else {
                        whole = SSL_write(d, download.data(), static_cast<int>(download.size())) ==
                                static_cast<int>(download.size());
                    }
                    // A cut download skips the close_notify, so the client sees the connection end
                    // without the TLS sign of a complete transfer. The 226 below is sent all the
                    // same, leaving that missing sign as the only hint.
                    if (!cut || verb == "STOR") {
                        SSL_shutdown(d);
                        // The client closes after our close_notify.
                        char scratch[256];
                        while (SSL_read(d, scratch, sizeof scratch) > 0) {
                        }
                    }
                }
                // SSL_set_fd does not hand over the descriptor, so it is closed separately.
                SSL_free(d);
                ::close(fd);
            }
            ERR_clear_error();
            alive = Send(conn, ssl, whole || cut ? "226 done\r\n" : "426 broken\r\n");
        } else if (verb == "QUIT") {
            Send(conn, ssl, "221 bye\r\n");
            break;
        } else {
            static const std::map<std::string, std::string> plain = {
                {"USER", "331 password\r\n"}, {"PASS", "230 in\r\n"},   {"PBSZ", "200 PBSZ=0\r\n"},
                {"PROT", "200 private\r\n"},  {"TYPE", "200 type\r\n"}, {"CWD", "250 there\r\n"},
                {"SIZE", "550 none\r\n"},     {"RNFR", "350 go on\r\n"}, {"RNTO", "250 renamed\r\n"},
                {"DELE", "250 gone\r\n"},     {"MKD", "257 made\r\n"}};
            auto it = plain.find(verb);
            alive = Send(conn, ssl, it != plain.end() ? it->second : "502 not here\r\n");
        }
    }
    closeListeners();
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    // The next session on this thread must start with an empty error queue, since SSL_get_error
    // also looks there.
    ERR_clear_error();
}

}  // namespace zarvo::test
