// The misbehaving TLS server of the tests: OpenSSL's server side over memory
// buffers, so that the server decides what of its answers reaches the wire.
#include "HostileTlsServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "TestCertificates.h"
#include "TestSupport.h"
#include "net/Tls.h"

namespace zarvo::test {

namespace {

// One test authority for all servers of the process, so that servers for
// different names can live side by side.
struct SharedAuthority {
    TempDir dir;
    TestAuthority authority{"Zarvo Hostile Test Authority"};
    std::string pem = dir.File("ca.pem");
    bool ok = authority.WriteCertificate(pem);
};

SharedAuthority& Authority() {
    static SharedAuthority shared;
    return shared;
}

int gLiveServers = 0;

// Everything the session has written so far.
std::string TakeOutput(BIO* out) {
    std::string bytes;
    char chunk[4096];
    for (int n; (n = BIO_read(out, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
    return bytes;
}

}  // namespace

HostileTlsServer::HostileTlsServer(const std::vector<std::string>& certNames) : HostileServer("hostile TLS server") {
    SharedAuthority& a = Authority();
    TempDir files;
    const std::string cert = files.File("server.pem"), key = files.File("server.key");
    if (a.ok && a.authority.IssueServer(certNames, cert, key)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ && (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
                     SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)) {
            SSL_CTX_free(ctx_);
            ctx_ = nullptr;
        }
    }
    ERR_clear_error();
    if (gLiveServers++ == 0) TrustOnlyAuthority(a.pem);
    StartServing();
}

HostileTlsServer::~HostileTlsServer() {
    StopServing();
    if (--gLiveServers == 0) TrustOnlyAuthority("");
    SSL_CTX_free(ctx_);
}

int HostileTlsServer::Handshakes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handshakes_;
}

void HostileTlsServer::Serve(int fd) {
    if (!ctx_) return;
    SSL* ssl = SSL_new(ctx_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    bool reset = false, alive = true, flightSeen = false;
    std::string arrived;
    // The handshake: what arrives goes into the session, what it answers goes
    // out, but for the planned fault in place of the first flight.
    while (alive && !SSL_is_init_finished(ssl) && ReceiveSome(fd, arrived)) {
        if (arrived.empty()) continue;
        BIO_write(in, arrived.data(), static_cast<int>(arrived.size()));
        const int r = SSL_do_handshake(ssl);
        const std::string answer = TakeOutput(out);
        if (!flightSeen && !answer.empty()) {
            flightSeen = true;
            if (Reached("ClientHello")) {
                alive = Misbehave(fd, answer, &reset);
                break;
            }
        }
        if (!answer.empty() && !SendAllBytes(fd, answer.data(), answer.size())) alive = false;
        // A failed handshake has sent its alert already.
        if (r <= 0 && SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) alive = false;
    }
    if (alive && SSL_is_init_finished(ssl)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++handshakes_;
        }
        const char greeting[] = "220 tls.test ready\r\n";
        SSL_write(ssl, greeting, sizeof greeting - 1);
        std::string answer = TakeOutput(out);
        alive = SendAllBytes(fd, answer.data(), answer.size());
        // Whatever the client sends is read (and a close_notify answered) until it closes.
        while (alive && ReceiveSome(fd, arrived)) {
            if (arrived.empty()) continue;
            BIO_write(in, arrived.data(), static_cast<int>(arrived.size()));
            char sink[4096];
            while (SSL_read(ssl, sink, sizeof sink) > 0) {
            }
            if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) SSL_shutdown(ssl);
            answer = TakeOutput(out);
            if (!answer.empty() && !SendAllBytes(fd, answer.data(), answer.size())) break;
        }
    }
    SSL_free(ssl);
    ERR_clear_error();
    if (reset) ResetOnClose(fd);
}

}  // namespace zarvo::test
