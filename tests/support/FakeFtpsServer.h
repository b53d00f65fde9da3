// A scripted FTP server with explicit TLS for the edges a real server will
// not show: a PASV reply that names another host, a refusal of PROT P, a data
// connection that ends without TLS's close_notify. Its own thread on
// 127.0.0.1 (port 0); AUTH TLS starts a real TLS session (OpenSSL) with a
// certificate for 127.0.0.1 from an authority of its own (Authority()); data
// connections are passive and over TLS, made to a listener on 127.0.0.1
// whatever address the PASV reply names. It records the commands and what
// the last STOR received.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "LoopbackServer.h"

struct ssl_ctx_st;

namespace zarvo::test {

class FakeFtpsServer : public LoopbackServer {
public:
    FakeFtpsServer();
    ~FakeFtpsServer() override;

    // The PEM file of the authority that issued its certificate.
    std::string Authority() const;
    // Before the client connects. The reply to a verb in place of the plain
    // one ("EPSV" -> "500 no\r\n").
    void SetReply(const std::string& verb, std::string reply);
    // The PASV reply names this address (dotted) and the data listener's
    // port; a listener on it at that port counts who connects there.
    void AnnounceAddress(const std::string& dotted);
    // What RETR sends; cut: the TCP connection is closed without a TLS
    // close_notify after the bytes, the closing reply still 226.
    void SetDownload(std::string bytes, bool cut);

    std::vector<std::string> Commands() const;  // without their line ends
    std::string Uploaded() const;
    // Connections to the announced address's listener.
    int Bounced() const { return bounced_.load(); }

private:
    void Serve(int conn) override;

    ssl_ctx_st* ctx_ = nullptr;
    std::string authority_;
    std::map<std::string, std::string> replies_;
    std::string announce_ = "127.0.0.1";
    std::string download_;
    bool cut_ = false;
    std::vector<std::string> commands_;
    std::string uploaded_;
    std::atomic<int> bounced_{0};
};

}  // namespace zarvo::test
