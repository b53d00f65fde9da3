// The FTP client against a scripted server: login paths, PORT, transfers in
// both types, refusals and cancel, the PWD tokenizer, listings and their
// parser, and the directory commands.
#include "net/FtpClient.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/Shell.h"
#include "base/TextFormat.h"
#include "support/FakeFtpServer.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"

using namespace zarvo;
using zarvo::test::FakeFtpServer;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;

namespace {

using Lines = std::vector<std::string>;

// Each test gets its own scripted server and temporary folder. The usual course is to set the
// server's replies, call Login(), run the client calls with the net and status of NetTest, end
// with FtpQuit() and then compare SessionCommands() with the exact lines expected on the wire.
class FtpTest : public zarvo::test::NetTest {
protected:
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed login is only
    // recorded here and the test goes on with a negative socket.
    std::int32_t Login() {
        std::int32_t sock = FtpLogin(net, "127.0.0.1", server.Port(), "anna", "secret", "acct", &status);
        EXPECT_GE(sock, 0);
        return sock;
    }
    // The commands after the login (USER and PASS).
    Lines SessionCommands() {
        // The log is complete only after the connection has ended, so the caller must have quit or
        // closed its socket before asking for the commands.
        EXPECT_TRUE(server.WaitUntilClosed());
        Lines all = server.Commands();
        // Index 0 in the result is the first command after PASS. The min keeps the start iterator
        // inside the vector when a login broke off after fewer than two commands.
        return Lines(all.begin() + std::min<std::size_t>(2, all.size()), all.end());
    }
    FakeFtpServer server;
    TempDir dir;
};

// A fixed seed gives the same bytes on every run, so a failing transfer can be repeated exactly.
std::string BinaryBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(random() & 0xFF);
    return s;
}

// The client picks the data port, so only the shape can be checked. The prefix has 15 characters
// and the line end 2, so a size above 20 leaves at least four for the two port numbers, as in
// "195,80".
bool IsPortLine(const std::string& line) {
    return line.rfind("PORT 127,0,0,1,", 0) == 0 && line.size() > 20 && line.substr(line.size() - 2) == "\r\n";
}

}  // namespace

TEST(FtpPortCommand, AddressBytesThenPortHighAndLow) {
    // 4660 is 18 * 256 + 52, hence the final "18,52". The address comes from inet_addr in network
    // byte order, so its bytes are written in the order they lie in memory.
    EXPECT_EQ(FtpPortCommand(inet_addr("10.1.2.3"), 4660), "PORT 10,1,2,3,18,52\r\n");
    // A port below 256 still needs its high byte, written as 0.
    EXPECT_EQ(FtpPortCommand(inet_addr("127.0.0.1"), 21), "PORT 127,0,0,1,0,21\r\n");
    EXPECT_EQ(FtpPortCommand(inet_addr("192.168.255.1"), 65535), "PORT 192,168,255,1,255,255\r\n");
}

// Each row scripts one route through USER, PASS and ACCT and lists the commands that route may
// send. The next command depends on the reply: 230 ends the login early, 331 asks for the password
// and 332 for the account.
TEST_F(FtpTest, LoginPaths) {
    struct Case {
        const char* what;
        // An empty string leaves the scripted server's standard reply in place, so a row names
        // only the replies that differ.
        std::string greeting, user, pass, acct;
        bool ok;
        // The expected commands leave out QUIT, which the loop removes from the log of a
        // successful login before comparing.
        Lines sent;
    } cases[] = {
        {"120 then 220", "120 soon\r\n120 still busy\r\n220 ready\r\n", "", "", "", true,
         {"USER anna\r\n", "PASS secret\r\n"}},
        {"USER 230", "", "230 no password needed\r\n", "", "", true, {"USER anna\r\n"}},
        {"331 then 332", "", "", "332 account please\r\n", "", true,
         {"USER anna\r\n", "PASS secret\r\n", "ACCT acct\r\n"}},
        {"USER 332, ACCT 202", "", "332 account please\r\n", "", "202 superfluous\r\n", true,
         {"USER anna\r\n", "ACCT acct\r\n"}},
        {"PASS refused", "", "", "530 wrong\r\n", "", false, {"USER anna\r\n", "PASS secret\r\n"}},
        {"ACCT refused", "", "", "332 account please\r\n", "530 no\r\n", false,
         {"USER anna\r\n", "PASS secret\r\n", "ACCT acct\r\n"}},
        {"USER 202", "", "202 odd\r\n", "", "", false, {"USER anna\r\n"}},
        {"closed", "421 closed\r\n", "", "", "", false, {}},
    };
    for (const auto& c : cases) {
        // A new server for each row keeps scripted replies and logged commands from carrying over
        // to the next one.
        FakeFtpServer s;
        if (!c.greeting.empty()) s.SetGreeting(c.greeting);
        if (!c.user.empty()) s.SetReply("USER", c.user);
        if (!c.pass.empty()) s.SetReply("PASS", c.pass);
        if (!c.acct.empty()) s.SetReply("ACCT", c.acct);
        // The checks on the last event and on the hidden password must see this login's events
        // alone.
        events.clear();
        std::int32_t sock = FtpLogin(net, "127.0.0.1", s.Port(), "anna", "secret", "acct", &status);
        EXPECT_EQ(sock >= 0, c.ok) << c.what;
        if (sock >= 0) {
            EXPECT_EQ(events.back().event, neSessionReady) << c.what;
            // The ready event carries the reply that completed the login: ACCT's if the row sets
            // one, else USER's, else the standard 230. For "USER 332, ACCT 202" that is "202", and
            // for "PASS refused" the check is not reached.
            EXPECT_EQ(events.back().text.substr(0, 3), c.acct.empty() ? (c.user.empty() ? "230" : c.user.substr(0, 3))
                                                                       : c.acct.substr(0, 3))
                << c.what;
            EXPECT_EQ(FtpQuit(net, sock, &status), 221);
        }
        // A failed login returns no socket that the test could close, so this wait succeeds only
        // if the connection ended without help from the test.
        ASSERT_TRUE(s.WaitUntilClosed()) << c.what;
        Lines sent = s.Commands();
        // Only a successful row went through FtpQuit above, so only its log has the extra line at
        // the end.
        if (c.ok) sent.pop_back();  // the QUIT
        EXPECT_EQ(sent, c.sent) << c.what;
        // The greeting raises no event; the password never shows.
        for (const auto& e : events) {
            if (e.event == neCommandSent) {
                EXPECT_EQ(e.text.find("secret"), std::string::npos);
            }
            if (e.event == neReplyReceived) {
                EXPECT_EQ(e.text.rfind("120", 0), std::string::npos);
            }
        }
    }
}

TEST_F(FtpTest, RetrieveMovesBytesUnchangedInBothTypes) {
    // The tail adds a CR LF pair, a lone LF and a lone CR to the random bytes. Any line-end
    // translation in the client would change the length or the content.
    const std::string bytes = BinaryBytes(200000, 1) + "\r\n\n\r";
    server.SetDownload(bytes);
    std::int32_t sock = Login();
    const std::string local = dir.File("got.bin");
    // The old file is longer than the 200004 bytes to come, so a left-over tail would make the
    // comparison fail.
    WriteFileBytes(local, std::string(300000, 'o'));  // truncated, not overwritten in place
    // Binary runs first and ASCII second. The command indexes below depend on this order.
    for (std::uint8_t ascii : {0, 1}) {
        events.clear();
        EXPECT_EQ(FtpRetrieve(net, sock, "data.bin", local.c_str(), ascii, &status), 1);
        EXPECT_EQ(ReadFileBytes(local), bytes) << int(ascii);
    }
    EXPECT_EQ(FtpQuit(net, sock, &status), 221);
    Lines sent = SessionCommands();
    // Each retrieval sends TYPE, PORT and RETR, and the QUIT makes seven. The assertion is fatal
    // because the lines below index into the vector.
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[0], "TYPE I\r\n");
    EXPECT_TRUE(IsPortLine(sent[1])) << sent[1];
    EXPECT_EQ(sent[2], "RETR data.bin\r\n");
    EXPECT_EQ(sent[3], "TYPE A N\r\n");
    EXPECT_EQ(sent[5], "RETR data.bin\r\n");
    // Every transfer opens a data connection of its own; none is kept for the next one.
    EXPECT_EQ(server.DataConnections(), 2);
}

TEST_F(FtpTest, TransfersReportProgress) {
    const std::string bytes = BinaryBytes(50000, 2);
    server.SetDownload(bytes);
    std::int32_t sock = Login();
    std::vector<std::int32_t> totals;
    // Set after the login, so the totals come from the transfers alone.
    onEvent = [&](const TNetStatus& s) {
        if (s.event == neProgress) totals.push_back(s.total);
    };
    ASSERT_EQ(FtpRetrieve(net, sock, "f", dir.File("f").c_str(), 0, &status), 1);
    // The first report comes with a total of 0, before any bytes are counted, and the last one
    // with the full size. At least two reports are therefore needed, and the total may never fall
    // in between.
    ASSERT_GE(totals.size(), 2u);
    EXPECT_EQ(totals.front(), 0);
    EXPECT_EQ(totals.back(), 50000);
    EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end()));

    // With the download's totals gone, the first value seen next belongs to the upload, which
    // shows that the count starts again from 0 for each transfer.
    totals.clear();
    WriteFileBytes(dir.File("up"), bytes);
    ASSERT_EQ(FtpStore(net, sock, "up", dir.File("up").c_str(), 0, &status), 1);
    EXPECT_EQ(totals.front(), 0);
    EXPECT_EQ(totals.back(), 50000);
    FtpQuit(net, sock, &status);
}

// Both types must deliver the same bytes, so the client sends a local file as it is even after
// TYPE A N.
TEST_F(FtpTest, StoreSendsTheFileUnchanged) {
    const std::string bytes = BinaryBytes(300000, 3);
    const std::string local = dir.File("up.bin");
    WriteFileBytes(local, bytes);
    std::int32_t sock = Login();
    for (std::uint8_t ascii : {0, 1}) {
        EXPECT_EQ(FtpStore(net, sock, "remote.bin", local.c_str(), ascii, &status), 1);
        EXPECT_EQ(server.Uploaded(), bytes);
    }
    // A local file that cannot be read: the data connection carries nothing.
    EXPECT_EQ(FtpStore(net, sock, "none.bin", dir.File("missing").c_str(), 0, &status), 0);
    // The server still held the 300000 bytes of the previous upload, so an empty result shows that
    // the failed store replaced them with nothing.
    EXPECT_EQ(server.Uploaded(), "");
    FtpQuit(net, sock, &status);
    Lines sent = SessionCommands();
    EXPECT_EQ(sent[2], "STOR remote.bin\r\n");
    EXPECT_EQ(sent[3], "TYPE A N\r\n");
}

TEST_F(FtpTest, CommandsAreCutToTheirBuffer) {
    std::int32_t sock = Login();
    char reply[64];
    // FtpCommand formats into its own bounded buffer and reads into the caller's.
    EXPECT_EQ(FtpCommand(net, sock, reply, sizeof reply, &status, "SITE %s\r\n", "help"), 502);
    EXPECT_STREQ(reply, "502 not implemented\r\n");
    // Cut to 1999 bytes, the line end is lost and no reply comes until the cancel.
    const std::string cut(kFtpCommandSize - 1, 'y');
    // The cancel waits until the server has all 1999 bytes. An earlier one could end the call
    // before the text was sent, and the comparison at the end would fail.
    CancelWhen([&] { return server.Received().find(cut) != std::string::npos; });
    EXPECT_EQ(FtpCommand(net, sock, reply, sizeof reply, &status, "%s\r\n", std::string(3000, 'y')), -1);
    EXPECT_EQ(NetCancelled(), 1);
    // The server is still waiting for the end of a line, so a QUIT would only be added to that
    // line. The connection is dropped instead.
    NetAbortClose(net, sock);
    EXPECT_TRUE(server.WaitUntilClosed());
    const std::string received = server.Received();
    // The raw stream is compared because the cut text never becomes a complete line. Searching for
    // "SITE" skips the login.
    EXPECT_EQ(received.substr(received.find("SITE")), "SITE help\r\n" + cut);
}

TEST_F(FtpTest, RefusedTransfersNeedNoDataConnection) {
    // The client must read the reply to RETR before it waits for the server to connect.
    server.SetReply("RETR", "550 no such file\r\n");
    std::int32_t sock = Login();
    const std::string local = dir.File("never");
    {
        // Waiting for a data connection after the refusal would never end.
        zarvo::test::Watchdog watchdog("a refused RETR", std::chrono::milliseconds(20000));
        EXPECT_EQ(FtpRetrieve(net, sock, "missing.txt", local.c_str(), 0, &status), 0);
    }
    // The call ended on the refusal itself and not through a cancel.
    EXPECT_EQ(NetCancelled(), 0);
    EXPECT_EQ(server.DataConnections(), 0);
    // The local file must not be created for a transfer that never started.
    EXPECT_FALSE(zarvo::test::FileExists(local));
    char cwd[kFtpDirSize];
    EXPECT_EQ(FtpCurrentDir(net, sock, cwd, &status), 1);  // the session goes on

    // The refusal now moves to the steps before RETR: first TYPE, then PORT. In both cases the
    // transfer returns 0.
    server.SetReply("TYPE", "504 no such type\r\n");
    EXPECT_EQ(FtpRetrieve(net, sock, "x", local.c_str(), 0, &status), 0);
    // TYPE has to be accepted again, or the next call would stop there and never reach PORT.
    server.SetReply("TYPE", "200 ok\r\n");
    server.SetReply("PORT", "500 no PORT here\r\n");
    EXPECT_EQ(FtpRetrieve(net, sock, "x", local.c_str(), 0, &status), 0);
    FtpQuit(net, sock, &status);
    EXPECT_EQ(server.DataConnections(), 0);
}

TEST_F(FtpTest, PlainAsciiTypeWhenTheLongFormIsRefused) {
    // The reply is tied to the full text "TYPE A N", so the shorter "TYPE A" is still accepted.
    server.SetReply("TYPE A N", "504 unsupported type\r\n");
    server.SetDownload("line\r\n");
    std::int32_t sock = Login();
    EXPECT_EQ(FtpRetrieve(net, sock, "t.txt", dir.File("t").c_str(), 1, &status), 1);
    FtpQuit(net, sock, &status);
    Lines sent = SessionCommands();
    EXPECT_EQ(sent[0], "TYPE A N\r\n");
    // The second attempt follows the refusal directly, before any PORT, and the transfer then
    // succeeds.
    EXPECT_EQ(sent[1], "TYPE A\r\n");
}

TEST_F(FtpTest, AFailedClosingReplyFailsTheTransfer) {
    server.SetDownload("partial");
    // All seven bytes of "partial" are offered for download, so the 426 after the data is what
    // must turn the result into a failure.
    server.SetTransferEnd("426 connection closed, transfer aborted\r\n");
    // A failed download leaves the local file as it was, and nothing beside it.
    WriteFileBytes(dir.File("f"), "the previous download");
    std::int32_t sock = Login();
    EXPECT_EQ(FtpRetrieve(net, sock, "f", dir.File("f").c_str(), 0, &status), 0);
    EXPECT_EQ(ReadFileBytes(dir.File("f")), "the previous download");
    // The folder holds nothing but the old file, so no partly written copy is left behind under
    // another name.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"f"});
    FtpQuit(net, sock, &status);
}

TEST_F(FtpTest, CancelEndsTheWaitForTheDataConnection) {
    // A 150 promises a data connection, so the client goes on to wait for one that this server
    // never opens.
    server.SetReply("RETR", "150 opening, but never connecting\r\n");
    std::int32_t sock = Login();
    // Once the 150 is in, only the data connection could end the wait.
    bool opened = false;
    // Once set, the flag stays set, whatever events follow. The text pointer is tested before a
    // string is built from it, because constructing a std::string from null is undefined.
    onEvent = [&](const TNetStatus& s) {
        opened = opened || (s.event == neReplyReceived && s.text && std::string(s.text).rfind("150", 0) == 0);
    };
    CancelWhen([&] { return opened; });
    EXPECT_EQ(FtpRetrieve(net, sock, "f", dir.File("f").c_str(), 0, &status), 0);
    // Shows that the cancel came after the 150, during the wait this test is about, and not at an
    // earlier step.
    EXPECT_TRUE(opened);
    EXPECT_EQ(NetCancelled(), 1);
    EXPECT_EQ(server.DataConnections(), 0);
    ::close(sock);
}

TEST_F(FtpTest, CurrentDirTokenizer) {
    // A result of 1 means that dir was filled in, which may be with an empty path. A refusal
    // returns the server's own code, a 257 without a path returns 0, and a malformed or overlong
    // reply returns -1. A doubled quote inside a quoted path stands for one quote.
    struct Case { std::string reply; int result; std::string dir; } cases[] = {
        {"257 \"/home/anna\" is the current folder\r\n", 1, "/home/anna"},
        {"257 \"/a \"\"quoted\"\" name\" here\r\n", 1, "/a \"quoted\" name"},
        {"257 '/single'\r\n", 1, "/single"},
        {"257 /unquoted path\r\n", 1, "/unquoted path"},
        {"257 \"/never closed\r\n", 1, "/never closed"},
        {"257 \"\"\r\n", 1, ""},
        {"257 \f\v\"/after form feed\"\r\n", 1, "/after form feed"},  // white space as everywhere else
        {"257\r\n", 0, "unchanged"},
        {"550 no folder\r\n", 550, "unchanged"},
        {"001 \"/odd\"\r\n", -1, "unchanged"},  // code 1 must not pass for success
        {"1=7 \"/odd\"\r\n", -1, "unchanged"},
        {"257 \"/" + std::string(180, 'd') + "\"\r\n", 1, "/" + std::string(180, 'd')},
        {"257 \"/" + std::string(300, 'd') + "\"\r\n", -1, "unchanged"},  // longer than the reply buffer
    };
    for (const auto& c : cases) {
        FakeFtpServer s;
        s.SetReply("PWD", c.reply);
        std::int32_t sock = FtpLogin(net, "127.0.0.1", s.Port(), "anna", "secret", "", &status);
        ASSERT_GE(sock, 0);
        char cwd[kFtpDirSize];
        // The known text shows whether a failing call wrote to the caller's buffer; it must leave
        // it alone.
        CopyToSlot(cwd, sizeof cwd, "unchanged");
        EXPECT_EQ(FtpCurrentDir(net, sock, cwd, &status), c.result) << c.reply;
        EXPECT_EQ(std::string(cwd), c.dir) << c.reply;
        ::close(sock);
    }
}

TEST(FtpParseListLine, Shapes) {
    TDateStamp today;
    GetDateStamp(&today);
    // A date with a time column that lies after today in the calendar year is last year's.
    int laterMonth = today.month < 12 ? today.month + 1 : 12;
    int laterDay = today.month < 12 ? 1 : std::min(today.day + 1, 31);
    // On 31 December no later date is left in the year, so the check that uses it is skipped.
    bool canBeLater = today.month < 12 || today.day < 31;
    struct Case {
        std::string line;
        // The defaults let a rejected line be written as just its text and a 0.
        int ok = 0;
        // Permissions come from the last three mode letters, those for others, with r as 1, w as 2
        // and x as 4. So "r-x" gives 5 and "rw-" gives 3, not the 6 that chmod would use.
        std::uint8_t permissions = 0, isDirectory = 0;
        std::int32_t size = 0;
        std::string name = {};
        int day = 0, month = 0, year = 0, hour = 0, minute = 0;
    } cases[] = {
        {"-rw-r--r--   1 anna  staff   1234 Mar  5  2021 report.txt", 1, 1, 0, 1234, "report.txt", 5, 3, 2021, 0, 0},
        {"drwxr-xrwx 2 o g 4096 Jan 15 12:30 folder", 1, 7, 1, 4096, "folder", 15, 1, today.month == 1 && today.day < 15 ? today.year - 1 : today.year, 12, 30},
        {"lrwxrwxrw- 1 o g 7 Feb 1 2020 link -> target", 1, 3, 0, 7, "link -> target", 1, 2, 2020, 0, 0},
        {"-rw------- 1 o g 10 Dec 24 1999   name with  spaces   ", 1, 0, 0, 10, "name with  spaces", 24, 12, 1999, 0, 0},
        {"drwxr-xr-x 2 o g 4096 Jan 5 2023 ..", 1, 5, 1, 4096, "..", 5, 1, 2023, 0, 0},
        {"-r 1 o g 5 Apr 2 2000 short-mode", 1, 0, 0, 5, "short-mode", 2, 4, 2000, 0, 0},
        {"drwxr-xr-x 2 o g 4096 Jan 5 2023 .", 0},
        {"total 48", 0},
        {"crw-r--r-- 1 o g 0 Jan 5 2023 device", 0},
        {"-rw-r--r-- 1 o g 10 jan 5 2023 lowercase-month", 0},
        {"-rw-r--r-- 1 o g 10 Jan 5 2023", 0},
        {"-rw-r--r-- 1 o g 10 Jan 5", 0},
        {"-rw-r--r-- 1 o g 10 Jan 5\nname", 0},  // a line break is white space, not a column
        {"-rw-r--r-- 1 o g 10 Jan 5\r2020 name", 1, 1, 0, 10, "name", 5, 1, 2020, 0, 0},
        {"-rw-r--r--\v1 o\fg 10 Jan\v5 2020\fname\v", 1, 1, 0, 10, "name", 5, 1, 2020, 0, 0},
        {"-rw-r--r-- 1 o g 10 Jan 5\f", 0},
        {"-rw-r--r-- 1 o g", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        TFtpDirEntry e;
        ASSERT_EQ(FtpParseListLine(&e, c.line.c_str()), c.ok) << c.line;
        // A rejected line leaves the name null, so there is nothing to free before the next row.
        if (!c.ok) {
            EXPECT_EQ(e.name, nullptr);
            continue;
        }
        EXPECT_EQ(e.permissions, c.permissions) << c.line;
        EXPECT_EQ(e.isDirectory, c.isDirectory) << c.line;
        EXPECT_EQ(e.size, c.size) << c.line;
        EXPECT_STREQ(e.name, c.name.c_str());
        EXPECT_EQ(e.date.day, c.day) << c.line;
        EXPECT_EQ(e.date.month, c.month) << c.line;
        EXPECT_EQ(e.date.year, c.year) << c.line;
        EXPECT_EQ(e.date.hour, c.hour) << c.line;
        EXPECT_EQ(e.date.minute, c.minute) << c.line;
        EXPECT_EQ(e.date.second, 0);
        TFtpDirEntry* copy = FtpCopyDirEntry(&e);
        // The copy must own its name: the text is equal but the pointer differs, so each can be
        // freed without harming the other.
        EXPECT_NE(copy->name, e.name);
        EXPECT_STREQ(copy->name, e.name);
        FtpFreeDirEntry(copy);
        // The entry itself lives on the stack, so only its name is released here, while the copy
        // above was freed as a whole.
        FreeBlock(e.name);
    }
    if (canBeLater) {
        std::string line = "-rw-r--r-- 1 o g 1 " + std::string(MonthName(laterMonth)) + " " +
                           std::to_string(laterDay) + " 08:15 later";
        TFtpDirEntry e;
        ASSERT_EQ(FtpParseListLine(&e, line.c_str()), 1);
        EXPECT_EQ(e.date.year, today.year - 1) << line;
        FreeBlock(e.name);
    }
    // 08:15 may still lie ahead of the clock when the test runs. Only the date decides the year,
    // so today's date stays in this year.
    std::string sameDay = "-rw-r--r-- 1 o g 1 " + std::string(MonthName(today.month)) + " " +
                          std::to_string(today.day) + " 08:15 today";
    TFtpDirEntry e;
    ASSERT_EQ(FtpParseListLine(&e, sameDay.c_str()), 1);
    EXPECT_EQ(e.date.year, today.year);
    FreeBlock(e.name);

    // Only the first 255 characters of a line count; nothing reads past them.
    std::string longLine = "-rw-r--r-- 1 o g 1 Jan 1 2001 " + std::string(1000, 'n');
    ASSERT_EQ(FtpParseListLine(&e, longLine.c_str()), 1);
    // The columns before the name take 30 characters, which leaves 225 of the 255 for the name.
    EXPECT_EQ(std::string(e.name), std::string(255 - 30, 'n'));
    // The entry is reused for the next parse, so its name has to be released first.
    FreeBlock(e.name);
    EXPECT_EQ(FtpParseListLine(&e, nullptr), 0);
}

TEST_F(FtpTest, ListFetchesAndParsesThroughTheListingFile) {
    // Of the seven lines, "total", the "." folder and the garbage are dropped. The last line ends
    // in a bare LF, so both line ends must be accepted.
    const std::string listing =
        "total 16\r\n"
        "drwxr-xr-x 2 o g 4096 Jan 5 2023 .\r\n"
        "drwxr-xr-x 2 o g 4096 Jan 5 2023 ..\r\n"
        "-rw-r--r-- 1 o g 1234 Mar 3 2021 my file.txt\r\n"
        "garbage line\r\n"
        "-rw-r----- 1 o g 99 Dec 31 1999 " + std::string(400, 'z') + "\r\n"
        "lrwxrwxrwx 1 o g 7 Feb 1 2020 last\n";
    server.SetDownload(listing);
    const auto oldCwd = std::filesystem::current_path();
    // FtpList writes dir1.tmp to the current folder, so the test moves into its temporary one and
    // goes back at the end. Later tests in the same process would otherwise start in a folder that
    // is gone.
    std::filesystem::current_path(dir.Path());
    std::int32_t sock = Login();

    TPointerList* list = FtpCreateEntryList();
    EXPECT_EQ(FtpList(net, sock, list, 100, "/pub", &status), 1);
    EXPECT_EQ(ReadFileBytes(dir.File("dir1.tmp")), listing);
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < PointerListCount(list); ++i)
        names.push_back(static_cast<TFtpDirEntry*>(PointerListItem(list, i))->name);
    // The long line has 32 characters before its name, so 223 of the 400 are kept. The remaining
    // 177 must be skipped and not read as a further line, or "last" would not come next.
    EXPECT_EQ(names, (std::vector<std::string>{"..", "my file.txt", std::string(255 - 32, 'z'), "last"}));
    EXPECT_EQ(static_cast<TFtpDirEntry*>(PointerListItem(list, 1))->size, 1234);
    FreePointerList(list);

    // Rejected lines count toward the maximum.
    list = FtpCreateEntryList();
    EXPECT_EQ(FtpList(net, sock, list, 3, "/pub", &status), 1);
    // The three lines read are "total", "." and "..", and only the last of them makes an entry.
    ASSERT_EQ(PointerListCount(list), 1);
    EXPECT_STREQ(static_cast<TFtpDirEntry*>(PointerListItem(list, 0))->name, "..");
    FreePointerList(list);

    server.SetReply("LIST", "450 not now\r\n");
    list = FtpCreateEntryList();
    // A refused LIST must not parse the dir1.tmp that the earlier calls left in the folder, so the
    // list stays empty.
    EXPECT_EQ(FtpList(net, sock, list, 100, "/pub", &status), 0);
    EXPECT_EQ(PointerListCount(list), 0);
    FreePointerList(list);
    FtpQuit(net, sock, &status);
    std::filesystem::current_path(oldCwd);

    Lines sent = SessionCommands();
    EXPECT_EQ(sent[0], "TYPE A N\r\n");
    EXPECT_EQ(sent[2], "LIST /pub\r\n");
}

// These calls return the server's reply code itself, unlike the transfers with their 1 or 0.
TEST_F(FtpTest, DirectoryCommands) {
    server.SetReply("DELE", "550 permission denied\r\n");
    std::int32_t sock = Login();
    EXPECT_EQ(FtpChangeDir(net, sock, "/pub/news", &status), 250);
    EXPECT_EQ(FtpMakeDir(net, sock, "new dir", &status), 257);
    EXPECT_EQ(FtpRemoveDir(net, sock, "old", &status), 250);
    EXPECT_EQ(FtpDeleteFile(net, sock, "a.txt", &status), 550);
    // A rename takes two commands, and the result is the reply to the second, RNTO.
    EXPECT_EQ(FtpRename(net, sock, "from.txt", "to.txt", &status), 250);
    server.SetReply("RNFR", "550 no such file\r\n");
    // When RNFR is refused, its code is returned and RNTO is not sent, so in the log below QUIT
    // follows "RNFR gone.txt" directly.
    EXPECT_EQ(FtpRename(net, sock, "gone.txt", "to.txt", &status), 550);
    EXPECT_EQ(FtpQuit(net, sock, &status), 221);
    EXPECT_EQ(SessionCommands(), (Lines{"CWD /pub/news\r\n", "MKD new dir\r\n", "RMD old\r\n", "DELE a.txt\r\n",
                                        "RNFR from.txt\r\n", "RNTO to.txt\r\n", "RNFR gone.txt\r\n", "QUIT\r\n"}));
}

// A line break inside an argument would end the command early and make the server read the rest as
// another one. Logins, commands and renames then return -1, and transfers return 0.
TEST_F(FtpTest, ArgumentsThatWouldBreakTheCommandAreNeverSent) {
    EXPECT_EQ(FtpLogin(net, "127.0.0.1", server.Port(), "anna\r\nDELE x", "p", "", &status), -1);
    std::int32_t sock = Login();
    EXPECT_EQ(FtpChangeDir(net, sock, "a\r\nDELE important", &status), -1);
    EXPECT_EQ(FtpRename(net, sock, "a", "b\nDELE c", &status), -1);
    EXPECT_EQ(FtpRetrieve(net, sock, "x\nDELE y", dir.File("x").c_str(), 0, &status), 0);
    // A transfer command that would not fit its buffer whole is not cut.
    EXPECT_EQ(FtpRetrieve(net, sock, std::string(200, 'n').c_str(), dir.File("x").c_str(), 0, &status), 0);
    FtpQuit(net, sock, &status);
    // Not even TYPE or PORT went out for the refused transfers, so the argument is checked before
    // the first step.
    EXPECT_EQ(SessionCommands(), (Lines{"QUIT\r\n"}));
    EXPECT_EQ(server.Commands().size(), 3u);  // only the second login's USER and PASS before it
}

TEST_F(FtpTest, GetFileLogsInRetrievesAndQuits) {
    const std::string bytes = BinaryBytes(10000, 4);
    server.SetDownload(bytes);
    // Starts with a count left in status, as after an earlier transfer.
    status.total = 77;
    const std::string local = dir.File("whole.bin");
    EXPECT_EQ(FtpGetFile(net, "127.0.0.1", server.Port(), "anna", "secret", "", "Ascii", "whole.bin", local.c_str(),
                         &status),
              1);
    EXPECT_EQ(ReadFileBytes(local), bytes);
    Lines sent = SessionCommands();
    // TYPE, PORT, RETR and QUIT: the call ends the session itself, so the caller has no socket to
    // close.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], "TYPE A N\r\n");
    EXPECT_EQ(sent[3], "QUIT\r\n");

    // The temporary from ClosedPort() lives until the whole statement ends, so it still exists
    // while the connection is tried. A failed login shows up here as 0, not as the -1 of FtpLogin.
    EXPECT_EQ(FtpGetFile(net, "127.0.0.1", zarvo::test::ClosedPort().Port(), "a", "b", "", "I", "x", local.c_str(), &status),
              0);
}
