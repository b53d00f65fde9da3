// The misbehaving FTP server of the tests.
#include "HostileFtpServer.h"

#include <unistd.h>

#include "FakeFtpServer.h"
#include "net/Socket.h"

namespace zarvo::test {

namespace {

// An upload counts as half way once this much of it has arrived.
constexpr std::size_t kUploadCut = 32 * 1024;

}  // namespace

// Serves as a plain server from the start: without a plan Reached is never true and each reply
// goes out whole.
HostileFtpServer::HostileFtpServer() : HostileServer("hostile FTP server") {
    StartServing();
}

// Stops serving while Serve and this class's fields still exist.
HostileFtpServer::~HostileFtpServer() {
    StopServing();
}

void HostileFtpServer::SetDownload(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    download_ = std::move(bytes);
}

void HostileFtpServer::NeverConnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    neverConnect_ = true;
}

std::string HostileFtpServer::Uploaded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploaded_;
}

int HostileFtpServer::DataConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dataConnections_;
}

bool HostileFtpServer::Reply(int fd, const std::string& reply, const std::string& moment, bool* reset,
                             std::uint32_t clientEvent) {
    if (Reached(moment, clientEvent, fd)) return Misbehave(fd, reply, reset);
    return SendAllBytes(fd, reply.data(), reply.size());
}

// The fault strikes twice: first on the data connection, then through Misbehave in place of the
// 226 on the control connection.
bool HostileFtpServer::CutTransfer(int fd, int data, bool* reset) {
    const Fault fault = Planned();
    if (fault == Fault::kEndless) {
        // Marked before the flood, which returns only when the client is gone or the server stops.
        // A client that needs Cancel to get out is cancelled only once the fault counts as done.
        MarkFaultDone();  // it lasts until the client gives up
        Flood(data, std::string(64 * 1024, 'e'), true);
    }
    // The option has to be set before the close below, as it changes what that close sends.
    if (fault == Fault::kReset || fault == Fault::kHalfThenReset) ResetOnClose(data);
    if (fault != Fault::kSilent) {
        ::close(data);
        data = -1;
    }
    // For silence the data connection is still open during this call, so the client sees neither
    // its end nor a reply. For the other faults data is -1 by now and is not closed a second time.
    const bool alive = Misbehave(fd, "226 transfer complete\r\n", reset);
    if (data >= 0) ::close(data);
    return alive;
}

// Runs in the order of an active-mode transfer: the 150, the connection to the client's port, the
// bytes, the close and the closing reply. The fields are copied under the lock so that no network
// call holds it.
bool HostileFtpServer::Transfer(int fd, const std::string& verb, bool* reset) {
    if (!Reply(fd, "150 opening data connection\r\n", verb, reset)) return false;
    bool never;
    std::uint32_t address;
    std::uint16_t port;
    std::string download;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        never = neverConnect_;
        address = dataAddress_;
        port = dataPort_;
        download = download_;
    }
    if (never) {
        MarkFaultDone();
        // True keeps the control connection alive: the client is left waiting for data while later
        // commands would still be read.
        return true;
    }
    const int data = ConnectDataPort(address, port);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++dataConnections_;
    }
    // Uses the same moment as the 226, so a fault planned at "END" also strikes a transfer that
    // got no data connection.
    if (data < 0) return Reply(fd, "425 no data connection\r\n", "END", reset);
    if (verb == "STOR") {
        std::string got, bytes;
        bool halfWay = false;
        // An upload has no length of its own; it ends when the client closes the data connection.
        while (ReceiveSome(data, bytes)) {
            got += bytes;
            // The flag lets an upload reach "DATA" once at most. One of 20000 bytes stays below
            // the limit and never reaches it.
            if (!halfWay && got.size() >= kUploadCut) {
                halfWay = true;
                if (Reached("DATA")) return CutTransfer(fd, data, reset);
            }
        }
        // Only an upload that ran to its end is stored; a cut one leaves the earlier value. The
        // lock ends with this branch, before Reply needs the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        uploaded_ = got;
    } else {
        // An odd size puts the extra byte into the second part: 101 bytes go as 50 and 51.
        const std::size_t half = download.size() / 2;
        if (!SendAllBytes(data, download.data(), half)) {
            ::close(data);
            return false;
        }
        if (Reached("DATA")) return CutTransfer(fd, data, reset);
        SendAllBytes(data, download.data() + half, download.size() - half);
    }
    ::close(data);
    // Comes after the close of the data connection, which is what tells the client that the file
    // is complete.
    return Reply(fd, "226 transfer complete\r\n", "END", reset);
}

// Splits the control connection into lines and answers them in order. Once a reply returns false,
// lines already received are dropped. A wanted reset is only noted in the flag and applied at the
// end, just before the base closes the socket.
void HostileFtpServer::Serve(int fd) {
    bool reset = false;
    // The login reads the greeting right after its connect, which raises no
    // event of its own: the connect's last one says that the client is there.
    bool alive = Reply(fd, "220 hostile FTP ready\r\n", "greeting", &reset, neConnected);
    std::string pending, arrived;
    while (alive && ReceiveSome(fd, arrived)) {
        pending += arrived;
        for (std::size_t nl; alive && (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl + 1);
            pending.erase(0, nl + 1);
            const std::string verb = CommandVerb(line);
            if (verb == "USER") {
                alive = Reply(fd, "331 password please\r\n", verb, &reset);
            } else if (verb == "PASS") {
                alive = Reply(fd, "230 logged in\r\n", verb, &reset);
            } else if (verb == "PWD") {
                alive = Reply(fd, "257 \"/hostile\" is the current directory\r\n", verb, &reset);
            } else if (verb == "TYPE") {
                alive = Reply(fd, "200 type set\r\n", verb, &reset);
            } else if (verb == "PORT") {
                // The address is only remembered here; Transfer connects to it after its 150, and
                // it stays in force until the next PORT.
                std::uint32_t address = 0;
                std::uint16_t port = 0;
                ParsePortCommand(line, &address, &port);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    dataAddress_ = address;
                    dataPort_ = port;
                }
                alive = Reply(fd, "200 port taken\r\n", verb, &reset);
            } else if (verb == "RETR" || verb == "LIST" || verb == "STOR") {
                alive = Transfer(fd, verb, &reset);
            } else if (verb == "QUIT") {
                // The result does not matter, since the connection ends after QUIT with or without
                // a fault.
                Reply(fd, "221 bye\r\n", verb, &reset);
                alive = false;
            } else {
                alive = Reply(fd, "502 not implemented\r\n", verb, &reset);
            }
        }
    }
    // The base closes the connection.
    if (reset) ResetOnClose(fd);
}

}  // namespace zarvo::test
