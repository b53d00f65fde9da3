// Hostile FTP servers: at every moment of a session (login, PWD, a download,
// an upload and a listing, QUIT) the server closes or resets the control
// connection, breaks off a reply, floods the client, sends garbage or falls
// silent, or cuts a transfer's data connection half way; and a data
// connection announced with PORT may never come. The client must neither
// crash nor hang (what only Cancel can end ends promptly at Cancel), and no
// transfer that was cut may report success.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "net/FtpClient.h"
#include "support/HostileFtpServer.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"

using namespace zarvo;
using zarvo::test::CancelWhenStuck;
using zarvo::test::HostileFtpServer;
using zarvo::test::HostileRun;
using zarvo::test::RunAgainst;
using zarvo::test::Watchdog;
using Fault = HostileFtpServer::Fault;
using std::chrono::milliseconds;

namespace {

const Fault kAllFaults[] = {Fault::kClose,    Fault::kReset,   Fault::kHalfThenClose, Fault::kHalfThenReset,
                            Fault::kMegabyte, Fault::kEndless, Fault::kGarbage,       Fault::kSilent};

// The moments of one session, in order, and the step that a fault there makes fail.
struct SessionMoment {
    HostileFtpServer::Moment at;
    const char* failedStep;
};
const SessionMoment kSessionMoments[] = {
    {{"greeting"}, "login"}, {{"USER"}, "login"},    {{"PASS"}, "login"},    {{"PWD"}, "PWD"},
    {{"TYPE", 1}, "RETR"},   {{"PORT", 1}, "RETR"},  {{"RETR"}, "RETR"},     {{"DATA", 1}, "RETR"},
    {{"END", 1}, "RETR"},    {{"TYPE", 2}, "STOR"},  {{"PORT", 2}, "STOR"},  {{"STOR"}, "STOR"},
    {{"DATA", 2}, "STOR"},   {{"END", 2}, "STOR"},   {{"TYPE", 3}, "LIST"},  {{"PORT", 3}, "LIST"},
    {{"LIST"}, "LIST"},      {{"DATA", 3}, "LIST"},  {{"END", 3}, "LIST"},   {{"QUIT"}, "ok"},
};

// Garbage and silence leave the client waiting for what never comes; so does
// a download's data connection that never ends. (An upload's does end: the
// client closes it, and the endless reply after it fills the buffer.)
bool NeedsCancel(const SessionMoment& m, Fault fault) {
    if (fault == Fault::kGarbage || fault == Fault::kSilent) return true;
    return fault == Fault::kEndless && m.at.name == "DATA" && m.at.nth != 2;
}

std::string Bytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(random() & 0xFF);
    return s;
}

// Large enough that each half of it is still on its way when the server cuts.
const std::string kDownload = Bytes(2 << 20, 1);
const std::string kUpload = Bytes(2 << 20, 2);

class HostileFtpTest : public zarvo::test::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        oldCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.Path());  // the listing file lands here
        zarvo::test::WriteFileBytes(upload_, kUpload);
    }
    void TearDown() override {
        std::filesystem::current_path(oldCwd_);
        NetTest::TearDown();
    }

    // Login, PWD, RETR, STOR, LIST and QUIT, up to the first step that fails.
    std::string RunSession(HostileFtpServer& server) {
        std::int32_t sock = FtpLogin(net, "127.0.0.1", server.Port(), "anna", "secret", "", &status);
        if (sock < 0) return "login";
        const char* failed = nullptr;
        char cwd[kFtpDirSize];
        TPointerList* list = FtpCreateEntryList();
        if (FtpCurrentDir(net, sock, cwd, &status) != 1) failed = "PWD";
        else if (FtpRetrieve(net, sock, "release.bin", retrieved_.c_str(), 0, &status) != 1) failed = "RETR";
        else if (FtpStore(net, sock, "upload.bin", upload_.c_str(), 0, &status) != 1) failed = "STOR";
        else if (FtpList(net, sock, list, 100, "/", &status) != 1) failed = "LIST";
        FreePointerList(list);
        FtpQuit(net, sock, &status);
        return failed ? failed : "ok";
    }

    void SessionWithFault(const SessionMoment& m, Fault fault) {
        const std::string what = std::string(FaultName(fault)) + " at " + m.at.name + " #" + std::to_string(m.at.nth);
        SCOPED_TRACE(what);
        const bool cancel = NeedsCancel(m, fault);
        HostileFtpServer server;
        server.SetDownload(kDownload);
        server.Plan(m.at, fault);
        HostileRun run = RunAgainst(server, cancel, what, [&] { return RunSession(server); });
        EXPECT_EQ(run.result, m.failedStep);
        if (run.cancelled) {
            EXPECT_EQ(NetCancelled(), 1);
        }
        NetSetCancel(0);
    }

    zarvo::test::TempDir dir_;
    const std::string retrieved_ = dir_.File("retrieved.bin");
    const std::string upload_ = dir_.File("upload.bin");
    std::filesystem::path oldCwd_;
};

}  // namespace

TEST_F(HostileFtpTest, UndisturbedSessionPassesEveryMoment) {
    HostileFtpServer server;
    server.SetDownload(kDownload);
    EXPECT_EQ(RunSession(server), "ok");
    EXPECT_TRUE(server.WaitUntilClosed());
    EXPECT_EQ(zarvo::test::ReadFileBytes(retrieved_), kDownload);
    EXPECT_EQ(server.Uploaded(), kUpload);
    // The table above names the moments of this very session.
    std::vector<std::string> want;
    for (const SessionMoment& m : kSessionMoments) want.push_back(m.at.name);
    EXPECT_EQ(server.Moments(), want);
}

TEST_F(HostileFtpTest, FaultsTheClientGetsPastByItself) {
    for (const SessionMoment& m : kSessionMoments)
        for (Fault f : kAllFaults)
            if (!NeedsCancel(m, f)) SessionWithFault(m, f);
}

TEST_F(HostileFtpTest, GarbageSilenceAndEndlessDataEndAtCancel) {
    for (const SessionMoment& m : kSessionMoments)
        for (Fault f : kAllFaults)
            if (NeedsCancel(m, f)) SessionWithFault(m, f);
}

TEST_F(HostileFtpTest, DataConnectionThatNeverComesEndsAtCancel) {
    for (const char* verb : {"RETR", "STOR", "LIST"}) {
        SCOPED_TRACE(verb);
        HostileFtpServer server;
        server.NeverConnect();
        std::int32_t sock = FtpLogin(net, "127.0.0.1", server.Port(), "anna", "secret", "", &status);
        ASSERT_GE(sock, 0);
        CancelWhenStuck canceller{&server};
        onIdle = [&] { canceller(); };
        int result;
        {
            Watchdog watchdog(std::string("data connection never comes, ") + verb, milliseconds(30000));
            TPointerList* list = FtpCreateEntryList();
            const std::string v = verb;
            result = v == "RETR"   ? FtpRetrieve(net, sock, "f", retrieved_.c_str(), 0, &status)
                     : v == "STOR" ? FtpStore(net, sock, "f", upload_.c_str(), 0, &status)
                                   : FtpList(net, sock, list, 100, "/", &status);
            FreePointerList(list);
        }
        onIdle = nullptr;
        EXPECT_EQ(result, 0);
        ASSERT_TRUE(canceller.cancelled);
        EXPECT_LE(canceller.roundsAfterCancel, zarvo::test::kRoundsAfterCancel);
        EXPECT_EQ(server.DataConnections(), 0);
        FtpQuit(net, sock, &status);
        EXPECT_TRUE(server.WaitUntilClosed());
        NetSetCancel(0);
    }
}
