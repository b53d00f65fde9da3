// An FTP server for tests that misbehaves at one chosen moment of the
// dialogue: on the control connection as the hostile SMTP server does (a
// close or a reset before or half way through a reply, a flood, garbage,
// silence), or on a data connection half way through a transfer. Until then
// it answers like a plain server, with active-mode data connections to the
// loopback address that PORT announced.
#pragma once

#include <string>

#include "HostileServer.h"

namespace zarvo::test {

class HostileFtpServer : public HostileServer {
public:
    // Its moments: "greeting", a command verb ("USER", "PWD", "RETR", ...),
    // "DATA" (half of a transfer's bytes have gone over its data connection)
    // and "END" (the reply that closes a transfer). A fault at the greeting
    // waits for the client's neConnected.
    //
    // At "DATA" the data connection is cut: reset for the faults that reset,
    // flooded without end for kEndless (the client must give up), left open
    // and untouched for kSilent, closed for the others; then the fault falls
    // on the closing reply.
    HostileFtpServer();
    ~HostileFtpServer() override;

    // Before the client connects.
    void SetDownload(std::string bytes);  // what RETR and LIST send
    // Transfer commands are answered 150, but no data connection ever comes
    // and no closing reply either; counts as the fault, done at the 150.
    void NeverConnect();

    // What the last STOR received whole, and the number of data connections made.
    std::string Uploaded() const;
    int DataConnections() const;

private:
    void Serve(int fd) override;
    // Sends the reply at the moment, or the planned fault in its place; false
    // when the connection ends. clientEvent as for Reached.
    bool Reply(int fd, const std::string& reply, const std::string& moment, bool* reset,
               std::uint32_t clientEvent = 0);
    // One transfer after its command; false when the connection ends.
    bool Transfer(int fd, const std::string& verb, bool* reset);
    // The planned fault half way through the transfer on data.
    bool CutTransfer(int fd, int data, bool* reset);

    std::string download_;
    std::string uploaded_;
    bool neverConnect_ = false;
    int dataConnections_ = 0;
    std::uint32_t dataAddress_ = 0;  // network byte order
    std::uint16_t dataPort_ = 0;
};

}  // namespace zarvo::test
