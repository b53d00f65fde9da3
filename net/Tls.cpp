// TLS client sessions over the socket layer with OpenSSL: a non-blocking
// handshake whose WANT_READ / WANT_WRITE become the layer's polling waits, and
// the layer that the waits read and write through afterwards.
#include "net/Tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "net/Socket.h"

namespace zarvo {

namespace {


bool WouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the
// peer has gone: this one sends with MSG_NOSIGNAL, so a lost server fails the
// send instead of ending the program.
int SocketFd(BIO* bio) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int BioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(SocketFd(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && WouldBlock()) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int BioRead(BIO* bio, char* buffer, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(SocketFd(bio), buffer, static_cast<std::size_t>(size), 0);
    if (n < 0 && WouldBlock()) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long BioCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* SocketBioMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zarvo socket");
        if (m) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_ctrl(m, BioCtrl);
            BIO_meth_set_create(m, BioCreate);
        }
        return m;
    }();
    return method;
}

// The oldest error OpenSSL queued, in its words; the queue is emptied.
std::string TakeOpenSslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return {};
    if (const char* reason = ERR_reason_error_string(e)) return reason;
    char text[256] = {};
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

class TTlsLayer : public TNetLayer {
public:
    TTlsLayer(SSL* ssl, std::string host) : ssl_(ssl), host_(std::move(host)) {}
    ~TTlsLayer() override {
        // The connection is closed abortively right after this: a close_notify
        // goes out only if it can at once, and only over a sound session.
        if (!broken_) SSL_shutdown(ssl_);
        ERR_clear_error();
        SSL_free(ssl_);
    }
    TTlsLayer(const TTlsLayer&) = delete;
    TTlsLayer& operator=(const TTlsLayer&) = delete;

    long Read(void* buffer, std::size_t size, bool peek) override {
        std::size_t n = 0;
        int r = peek ? SSL_peek_ex(ssl_, buffer, size, &n) : SSL_read_ex(ssl_, buffer, size, &n);
        return r == 1 ? static_cast<long>(n) : Result(r);
    }
    long Write(const void* data, std::size_t length) override {
        std::size_t n = 0;
        int r = SSL_write_ex(ssl_, data, length, &n);
        return r == 1 ? static_cast<long>(n) : Result(r);
    }
    bool Buffered() override { return SSL_pending(ssl_) > 0; }

    SSL* Ssl() const { return ssl_; }
    const std::string& Host() const { return host_; }

private:
    long Result(int r) {
        int e = SSL_get_error(ssl_, r);
        ERR_clear_error();
        switch (e) {
            case SSL_ERROR_WANT_READ: return NetWantRead;
            case SSL_ERROR_WANT_WRITE: return NetWantWrite;
            case SSL_ERROR_ZERO_RETURN: return 0;
            default: broken_ = true; return -1;
        }
    }

    SSL* ssl_;
    std::string host_;  // the name its certificate was checked for
    bool broken_ = false;
};

TTlsFailure VerifyFailure(long result) {
    switch (result) {
        case X509_V_ERR_CERT_HAS_EXPIRED: return tfExpired;
        case X509_V_ERR_CERT_NOT_YET_VALID: return tfNotYetValid;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return tfWrongName;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED: return tfUnknownAuthority;
        default: return tfCertificate;
    }
}

bool IsAddress(const char* host) {
    unsigned char scratch[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, scratch) == 1 || inet_pton(AF_INET6, host, scratch) == 1;
}

// The context of one session: the system's trusted authorities (OpenSSL's
// SSL_CERT_FILE and SSL_CERT_DIR name others, as for every OpenSSL program),
// peer verification on, TLS 1.2 at least.
SSL* NewSession(std::int32_t sock, const char* host) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    bool ok = SSL_CTX_set_default_verify_paths(ctx) == 1;
    SSL* ssl = ok ? SSL_new(ctx) : nullptr;
    SSL_CTX_free(ctx);  // the session holds its own reference
    if (!ssl) return nullptr;
    BIO* bio = SocketBioMethod() ? BIO_new(SocketBioMethod()) : nullptr;
    if (bio) {
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(sock)));
        SSL_set_bio(ssl, bio, bio);
    }
    if (IsAddress(host)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
    }
    if (!bio || !ok) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

}  // namespace

namespace {

// The handshake of TlsStart, offering resume (null: none) for resumption.
bool Handshake(TNetSession& net, std::int32_t sock, const char* host, SSL_SESSION* resume, TTlsError* error) {
    TTlsError local;
    TTlsError& err = error ? *error : local;
    err = TTlsError{};
    ERR_clear_error();
    // Without a name nothing could be checked: that is never a secure connection.
    if (!host || !*host) {
        err.failure = tfWrongName;
        return false;
    }
    NetBeginWait(net, nwHandshake);
    err.limitMs = NetTimeLimits(net).ms[nwHandshake];
    SSL* ssl = NewSession(sock, host);
    if (ssl && resume && SSL_set_session(ssl, resume) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (!ssl) {
        err.failure = tfHandshake;
        err.detail = TakeOpenSslError();
        return false;
    }
    for (;;) {
        int r = SSL_connect(ssl);
        if (r == 1) break;
        int e = SSL_get_error(ssl, r);
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
            NetWaitReady(net, sock, e == SSL_ERROR_WANT_WRITE) == 1)
            continue;
        long verify = SSL_get_verify_result(ssl);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            err.failure = NetTimedOut(net) ? tfTimeLimit : tfCancelled;
        } else if (verify != X509_V_OK) {
            err.failure = VerifyFailure(verify);
            err.detail = X509_verify_cert_error_string(verify);
        } else {
            err.failure = tfHandshake;
            err.detail = TakeOpenSslError();
        }
        ERR_clear_error();
        SSL_free(ssl);
        return false;
    }
    // The handshake cannot succeed unverified with SSL_VERIFY_PEER; checked
    // once more so that no later change of the context can make it so.
    X509* peer = SSL_get1_peer_certificate(ssl);
    bool verified = peer && SSL_get_verify_result(ssl) == X509_V_OK;
    X509_free(peer);
    if (!verified) {
        err.failure = tfCertificate;
        SSL_free(ssl);
        return false;
    }
    NetSetLayer(net, sock, new TTlsLayer(ssl, host));
    return true;
}

TTlsLayer* LayerOf(TNetSession& net, std::int32_t sock) {
    return dynamic_cast<TTlsLayer*>(NetLayer(net, sock));
}

}  // namespace

bool TlsStart(TNetSession& net, std::int32_t sock, const char* host, TTlsError* error) {
    return Handshake(net, sock, host, nullptr, error);
}

bool TlsStartBeside(TNetSession& net, std::int32_t sock, std::int32_t control, TTlsError* error) {
    TTlsLayer* layer = LayerOf(net, control);
    if (!layer) {
        if (error) *error = TTlsError{tfHandshake, {}, 0};
        return false;
    }
    // The newest session of the control connection: under TLS 1.3 it comes
    // with the tickets the server sent after the handshake.
    SSL_SESSION* session = SSL_get1_session(layer->Ssl());
    const bool ok = Handshake(net, sock, layer->Host().c_str(), session, error);
    SSL_SESSION_free(session);
    return ok;
}

bool TlsResumed(TNetSession& net, std::int32_t sock) {
    TTlsLayer* layer = LayerOf(net, sock);
    return layer && SSL_session_reused(layer->Ssl()) == 1;
}

bool TlsActive(TNetSession& net, std::int32_t sock) {
    return LayerOf(net, sock) != nullptr;
}

void TlsDiscardReceived(TNetSession&, std::int32_t sock) {
    char scratch[512];
    while (::recv(sock, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
}

std::string TlsFailureText(const TTlsError& error) {
    switch (error.failure) {
        case tfExpired: return Txt(txTlsExpired);
        case tfNotYetValid: return Txt(txTlsNotYetValid);
        case tfWrongName: return Txt(txTlsWrongName);
        case tfUnknownAuthority: return Txt(txTlsUnknownAuthority);
        case tfCertificate: return Fmt(Txt(txTlsCertificate), error.detail);
        case tfCancelled: return Txt(txTlsCancelled);
        case tfTimeLimit: return Fmt(Txt(txTlsTimeLimit), (error.limitMs + 999) / 1000);
        case tfHandshake:
        case tfNone: break;
    }
    if (error.detail.empty()) return Txt(txTlsConnectionLost);
    return Fmt(Txt(txTlsHandshake), error.detail);
}

}  // namespace zarvo
