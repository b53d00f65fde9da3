// A scripted FTP server for tests: its own thread on 127.0.0.1 (port 0), the
// plain answers of a server unless told other replies, active-mode data
// connections to the address that PORT announced (loopback only), and a
// record of the commands and the uploaded bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "LoopbackServer.h"

namespace zarvo::test {

// The address (network byte order) and port that a PORT command line names;
// false when it names none.
bool ParsePortCommand(const std::string& line, std::uint32_t* address, std::uint16_t* port);
// An active-mode data connection to the address and port a PORT named, made
// only to a loopback address; -1 when it cannot be made.
int ConnectDataPort(std::uint32_t address, std::uint16_t port);

class FakeFtpServer : public LoopbackServer {
public:
    FakeFtpServer();
    ~FakeFtpServer() override;

    // Sent on connecting; may hold several replies.
    void SetGreeting(std::string replies);
    // The reply to a command in place of the plain one; the key is a whole
    // command line without its line end ("TYPE A N") or a verb ("TYPE"), the
    // whole line first. A reply set for RETR, LIST or STOR is only sent: no
    // data connection follows.
    void SetReply(const std::string& key, std::string reply);
    // The reply after a data transfer (226 unless told).
    void SetTransferEnd(std::string reply);
    // What RETR and LIST send over the data connection.
    void SetDownload(std::string bytes);

    std::vector<std::string> Commands() const;  // with their line ends
    std::string Received() const;               // every byte of the control connections
    std::string Uploaded() const;               // what the last STOR received
    int DataConnections() const;

private:
    void Serve(int conn) override;
    // The reply to one command; false when the connection ends.
    bool Answer(int conn, const std::string& line);
    int ConnectData();

    std::string greeting_ = "220 fake FTP ready\r\n";
    std::map<std::string, std::string> replies_;
    std::string download_;
    std::string transferEnd_ = "226 transfer complete\r\n";
    std::string uploaded_;
    std::vector<std::string> commands_;
    std::string received_;
    std::uint32_t dataAddress_ = 0;  // network byte order
    std::uint16_t dataPort_ = 0;
    int dataConnections_ = 0;
};

}  // namespace zarvo::test
