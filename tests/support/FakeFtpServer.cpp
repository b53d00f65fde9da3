// The scripted FTP server of the tests.
#include "FakeFtpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "LoopbackServer.h"

namespace zarvo::test {

namespace {

// Plays the server side of FTP for one connection at a time in Serve, which cuts the incoming
// bytes into lines and hands each to Answer. Answer records the line and prefers a scripted reply,
// then a real transfer for RETR, LIST and STOR, then this table, and last a 502. PORT only stores
// an address; the next transfer connects to it. The tests and the serving code share the fields
// under mutex_, which is held just to copy or update them and not during network calls.
const std::map<std::string, std::string> kPlainReplies = {
    {"USER", "331 password please\r\n"}, {"PASS", "230 logged in\r\n"},  {"ACCT", "230 account taken\r\n"},
    {"TYPE", "200 type set\r\n"},        {"PWD", "257 \"/\" is the current folder\r\n"},
    {"CWD", "250 folder changed\r\n"},   {"MKD", "257 \"new\" created\r\n"}, {"RMD", "250 removed\r\n"},
    {"DELE", "250 deleted\r\n"},         {"RNFR", "350 ready for the new name\r\n"},
    {"RNTO", "250 renamed\r\n"},         {"QUIT", "221 bye\r\n"},
};

bool IsTransfer(const std::string& verb) {
    return verb == "RETR" || verb == "LIST" || verb == "STOR";
}

}  // namespace

bool ParsePortCommand(const std::string& line, std::uint32_t* address, std::uint16_t* port) {
    unsigned h[6] = {};
    if (line.size() < 5 || std::sscanf(line.c_str() + 5, "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) != 6)
        return false;
    *address = htonl(h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3]);
    *port = static_cast<std::uint16_t>(h[4] << 8 | h[5]);
    return true;
}

int ConnectDataPort(std::uint32_t address, std::uint16_t port) {
    // Data connections go to loopback addresses only.
    if ((ntohl(address) >> 24) != 127 || port == 0) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = address;
    sin.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

FakeFtpServer::FakeFtpServer() : LoopbackServer("fake FTP server") {
    // Started in the constructor's body, when the fields that Serve reads already have their
    // initial values.
    StartServing();
}

FakeFtpServer::~FakeFtpServer() {
    // Stopped here and not left to the base class, since this class's fields are gone by the time
    // the base destructor runs.
    StopServing();
}

void FakeFtpServer::SetGreeting(std::string replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    greeting_ = std::move(replies);
}

void FakeFtpServer::SetReply(const std::string& key, std::string reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[key] = std::move(reply);
}

void FakeFtpServer::SetTransferEnd(std::string reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    transferEnd_ = std::move(reply);
}

void FakeFtpServer::SetDownload(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    download_ = std::move(bytes);
}

std::vector<std::string> FakeFtpServer::Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller can go through it while the server records
    // more.
    return commands_;
}

std::string FakeFtpServer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::string FakeFtpServer::Uploaded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploaded_;
}

int FakeFtpServer::DataConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dataConnections_;
}

void FakeFtpServer::Serve(int conn) {
    std::string greeting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        greeting = greeting_;
    }
    if (!SendAllBytes(conn, greeting.data(), greeting.size())) return;
    // A read may end inside a command or hold several. After "USER a\r\nPA" the first line is
    // answered and "PA" waits in pending for the rest.
    std::string pending, bytes;
    while (ReceiveSome(conn, bytes)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_ += bytes;
        }
        pending += bytes;
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl + 1);
            pending.erase(0, nl + 1);
            if (!Answer(conn, line)) return;
        }
    }
}

int FakeFtpServer::ConnectData() {
    std::uint32_t address;
    std::uint16_t port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        address = dataAddress_;
        port = dataPort_;
        // Counted before connecting, so attempts that fail are included.
        ++dataConnections_;
    }
    return ConnectDataPort(address, port);
}

bool FakeFtpServer::Answer(int conn, const std::string& line) {
    const std::string verb = CommandVerb(line);
    std::string reply;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(line);
        // The key is compared without the line end: "TYPE A N" is looked up whole first, then as
        // its verb.
        auto it = replies_.find(line.substr(0, line.find_first_of("\r\n")));
        if (it == replies_.end()) it = replies_.find(verb);
        if (it != replies_.end()) {
            reply = it->second;
            scripted = true;
        }
    }
    if (verb == "PORT") {
        std::uint32_t address;
        std::uint16_t port;
        // The address is kept even when the reply to PORT is scripted, so a later transfer can
        // still use it.
        if (ParsePortCommand(line, &address, &port)) {
            std::lock_guard<std::mutex> lock(mutex_);
            dataAddress_ = address;
            dataPort_ = port;
        }
        if (!scripted) reply = "200 port taken\r\n";
    }
    if (IsTransfer(verb) && !scripted) {
        if (!SendAllBytes(conn, "150 opening data connection\r\n", 29)) return false;
        int data = ConnectData();
        if (data < 0) return SendAllBytes(conn, "425 no data connection\r\n", 24);
        if (verb == "STOR") {
            std::string got;
            char chunk[4096];
            // The upload has no length; it ends when the client closes the data connection and
            // recv returns 0.
            for (ssize_t n; (n = ::recv(data, chunk, sizeof chunk, 0)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            uploaded_ = got;
        } else {
            std::string bytes;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                bytes = download_;
            }
            // Closing the connection after this tells the client that the download is complete, so
            // it must come before the final reply on the control connection.
            SendAllBytes(data, bytes.data(), bytes.size());
        }
        ::close(data);
        std::lock_guard<std::mutex> lock(mutex_);
        reply = transferEnd_;
    } else if (reply.empty()) {
        auto plain = kPlainReplies.find(verb);
        reply = plain != kPlainReplies.end() ? plain->second : "502 not implemented\r\n";
    }
    if (!SendAllBytes(conn, reply.data(), reply.size())) return false;
    // The reply to QUIT is sent first; false then makes Serve return and drop any lines still
    // pending.
    return verb != "QUIT";
}

}  // namespace zarvo::test
