// Sending from the command line: the program itself, started as a script
// would start it, in a folder of its own with its own media directory,
// against the scripted server: the options, the exit codes, the lines it
// writes, the marks it saves and SIGTERM in the middle of a run.
#include "mailing/CommandLine.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/SendReport.h"
#include "media/MediaDirectory.h"
#include "project/MarkJournal.h"
#include "project/ProjectFile.h"
#include "settings/Settings.h"
#include "base/ProgramFiles.h"
#include "support/ChildProgram.h"
#include "support/FakeSmtpServer.h"
#include "support/StandInSystemd.h"
#include "mailing/QuotaHistory.h"
#include "mailing/ScheduledSend.h"
#include "support/NetTestSupport.h"
#include "support/PostfixServer.h"
#include "support/SecureSmtpServer.h"
#include "net/SmtpSecure.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::FakeSmtpServer;
using zarvo::test::TempDir;

namespace {

// The program in a folder of its own (a build folder), with a media directory of n contacts
// (c<i>@<domain>, all selected in the project) and a settings file.
class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(std::string(ZARVO_BIN_DIR) + "/zarvo-press-release", Program());
        // Run as from a build folder: its files beside it, none of the user's.
        zarvo::test::WriteFileBytes(tmp.File(kBuildFolderMarker), "");
        SetDefaultSettings(&settings);
        std::strcpy(settings.SmtpServer, "127.0.0.1");
        settings.RetryWaitMs = 0;
    }

    std::string Program() const { return tmp.File("zarvo-press-release"); }
    std::string Project() const { return tmp.File("spring.zpr"); }

    // edit, when given, changes the release before it is saved.
    void MakeProject(int n, const std::string& domain = "example.org",
                     const std::function<void(TPressRelease*)>& edit = nullptr) {
        TMediaDirectory dir;
        for (int i = 0; i < n; ++i) {
            TMediaContact* c = NewMediaContact();
            c->Id = 500 + i;
            std::snprintf(c->Name, sizeof c->Name, "Outlet %d", i);
            std::snprintf(c->Detail2, sizeof c->Detail2, "Editor %d", i);
            std::snprintf(c->EMail, sizeof c->EMail, "c%d@%s", i, domain.c_str());
            c->State = rsSelected;
            dir.Add(c);
        }
        ASSERT_TRUE(WriteDirectoryFile(dir, tmp.File("ZVR.DAT")));
        zarvo::test::Record r = zarvo::test::NewRecord();
        std::strcpy(r->ContactName, "Ann Sender");
        std::strcpy(r->ContactEmail, "ann@example.com");
        std::strcpy(r->Headline, "News");
        std::strcpy(r->ReleaseText, "Text of the release.");
        std::strcpy(r->Subject, "Our news");
        if (edit) edit(r.get());
        ASSERT_TRUE(WriteProjectFile(Project(), r.get(), &dir));
    }

    // The states the project holds now, in directory order.
    std::vector<std::uint8_t> SavedStates() const {
        TMediaDirectory dir;
        EXPECT_TRUE(LoadDirectoryFile(&dir, tmp.File("ZVR.DAT")));
        zarvo::test::Record r = zarvo::test::NewRecord();
        EXPECT_TRUE(ReadProjectFile(Project(), r.get(), &dir));
        std::vector<std::uint8_t> s;
        for (int i = 0; i < dir.Count(); ++i) s.push_back(dir.Items(i)->State);
        return s;
    }

    // Starts the program with the settings file and these arguments.
    pid_t Start(std::vector<std::string> args) {
        EXPECT_TRUE(SaveSettings(&settings, tmp.File("test.cfg")));
        args.insert(args.begin(), {Program(), "--settings", tmp.File("test.cfg")});
        pid_t pid = zarvo::test::StartProgram(std::move(args), tmp.File("out.txt"), tmp.File("err.txt"));
        EXPECT_GT(pid, 0);
        return pid;
    }
    static int Finish(pid_t pid) { return zarvo::test::FinishProgram(pid); }
    int Run(std::vector<std::string> args) { return Finish(Start(std::move(args))); }
    std::string Out() const { return zarvo::test::ReadFileBytes(tmp.File("out.txt")); }
    std::string Err() const { return zarvo::test::ReadFileBytes(tmp.File("err.txt")); }

    TempDir tmp;
    // The user's folders of the program run here: its own, never the tester's.
    zarvo::test::ScopedEnv dataHome{"XDG_DATA_HOME", tmp.File("data")};
    zarvo::test::ScopedEnv configHome{"XDG_CONFIG_HOME", tmp.File("config")};
    TSettings settings;
};

// The program's standard output as a pipe the test reads while the program
// runs (a pipe, not a terminal: what a script or a log sees).
class OutPipe {
public:
    explicit OutPipe(std::string path) : path_(std::move(path)) {
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
        // Open for reading before the program opens it for writing, so that its start never blocks.
        fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd_, 0);
    }
    ~OutPipe() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    const std::string& Path() const { return path_; }
    // Reads until text has come: false when the output ended first (or
    // after a long while, a guard against a hang only).
    bool WaitFor(const std::string& text) {
        while (text_.find(text) == std::string::npos)
            if (!ReadSome()) return false;
        return true;
    }
    // Everything up to the program's end.
    const std::string& ReadToEnd() {
        while (ReadSome()) {
        }
        return text_;
    }
    const std::string& Text() const { return text_; }

private:
    bool ReadSome() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        text_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    std::string path_;
    int fd_ = -1;
    std::string text_;
};

// The line a contact i of MakeProject gets for its result word.
std::string ContactLine(const char* word, int i) {
    return Fmt("%-8s Editor %d | Outlet %d | c%d@example.org", word, i, i, i);
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace

TEST_F(CommandLineTest, UsageErrorsAndHelp) {
    MakeProject(1);
    struct Case { std::vector<std::string> args; int code; const char* says; } cases[] = {
        {{"--help"}, 0, "--retry-wait SECONDS"},
        {{"--help"}, 0, "--dry-run"},
        {{"--dry-run"}, 64, "--dry-run goes with --send PROJECT"},
        {{"--send", "/nonexistent/x.zpr", "--dry-run"}, 2, "cannot read the project"},
        {{"--send"}, 64, "--send needs a value"},
        {{"--test-mode"}, 64, "no project"},
        {{"--send", "x.zpr", "--port", "0"}, 64, "--port needs a number"},
        {{"--send", "x.zpr", "--port", "70000"}, 64, "--port needs a number"},
        {{"--send", "x.zpr", "--retries", "two"}, 64, "--retries needs a number"},
        {{"--send", "x.zpr", "--colour"}, 64, "unknown option --colour"},
        {{"--send", "/nonexistent/x.zpr"}, 2, "cannot read the project"},
        {{"--send", "--help.zpr"}, 2, "cannot read the project --help.zpr"},  // a value, whatever it starts with
        {{"--send", "x.zpr", "--settings", "/nonexistent/other.cfg"}, 2, "cannot read the settings file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(Run(c.args), c.code);
        std::string said = c.code == 0 ? Out() : Err();
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
}

// A whole run: one line per contact, the summary, the marks saved and the run
// in the report; the exit code says whether everyone was reached.
TEST_F(CommandLineTest, ARunWritesEachContactSavesTheMarksAndSaysHowItWent) {
    MakeProject(3);
    FakeSmtpServer server;
    settings.ServerPort = server.Port();
    server.SetHandler([](const std::string& l) {
        if (l == "RCPT TO:<c1@example.org>\r\n") return FakeSmtpServer::Action{"550 5.1.1 no such user\r\n"};
        return FakeSmtpServer::StandardReply(l);
    });
    EXPECT_EQ(Run({"--send", Project()}), 1);
    EXPECT_EQ(SavedStates(), (std::vector<std::uint8_t>{rsSent, rsRefused, rsSent}));
    std::string out = Out();
    EXPECT_NE(out.find("reached  Editor 0 | Outlet 0 | c0@example.org\n"), std::string::npos) << out;
    EXPECT_NE(out.find("refused  Editor 1 | Outlet 1 | c1@example.org | 550 5.1.1 no such user\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find(Fmt(Txt(txRunCounts), 2, 1, 0, 0)), std::string::npos) << out;
    EXPECT_TRUE(zarvo::test::FileExists(ReportPath(Project())));
    EXPECT_EQ(Err(), "");

    // The refused contact waits again: this time the server takes it.
    MakeProject(1);
    EXPECT_EQ(Run({"--send", Project()}), 0);
    EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>{rsSent});
    // Test Mode marks nobody, whatever the server says.
    MakeProject(2);
    EXPECT_EQ(Run({"--send", Project(), "--test-mode"}), 0);
    EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(2, rsSelected));
    // One contact deferred and none refused: not everyone was reached.
    server.SetHandler([](const std::string& l) {
        if (l == "RCPT TO:<c1@example.org>\r\n") return FakeSmtpServer::Action{"450 4.2.0 greylisted\r\n"};
        return FakeSmtpServer::StandardReply(l);
    });
    MakeProject(3);
    EXPECT_EQ(Run({"--send", Project(), "--retries", "0"}), 1);
    EXPECT_EQ(SavedStates(), (std::vector<std::uint8_t>{rsSent, rsSelected, rsSent}));
    EXPECT_NE(Out().find(Fmt(Txt(txRunCounts), 2, 0, 1, 0)), std::string::npos) << Out();
}

TEST_F(CommandLineTest, PlaceholderProblemsAreToldAndNothingIsSent) {
    MakeProject(2, "example.org", [](TPressRelease* r) {
        std::strcpy(r->Subject, "News for {nmae}");
        std::strcpy(r->ReleaseText, "Para.\r\nDear {first|Editor,\r\nmore.");
    });
    FakeSmtpServer server;
    settings.ServerPort = server.Port();
    EXPECT_EQ(Run({"--send", Project()}), 2);
    const std::string err = Err();
    EXPECT_NE(err.find(Fmt("%s: %s\n", Fmt(Txt(txGreetingInSubject), 10), Fmt(Txt(txGreetingUnknown), "{nmae}"))),
              std::string::npos) << err;
    EXPECT_NE(err.find(Fmt("%s: %s\n", Fmt(Txt(txGreetingInText), 2, 6),
                           Fmt(Txt(txGreetingUnclosed), "{first|Editor,"))),
              std::string::npos) << err;
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(2, rsSelected));

    // Mended, each contact gets its own message.
    MakeProject(2, "example.org", [](TPressRelease* r) { std::strcpy(r->Subject, "News for {name}"); });
    EXPECT_EQ(Run({"--send", Project()}), 0) << Err();
    ASSERT_EQ(server.Messages().size(), 2u);
    EXPECT_NE(server.Messages()[1].find("Subject: News for Editor 1\r\n"), std::string::npos) << server.Messages()[1];
}

TEST_F(CommandLineTest, NoConnectionIsExitTwo) {
    MakeProject(2);
    zarvo::test::ClosedPort closed;
    EXPECT_EQ(Run({"--send", Project(), "--server", "127.0.0.1", "--port", std::to_string(closed.Port())}), 2);
    EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(2, rsSelected));
    EXPECT_NE(Out().find("Could not connect to the mail server 127.0.0.1 on port " + std::to_string(closed.Port())),
              std::string::npos) << Out();
}

// The login's password from a file: used, and never shown, logged or reported.
TEST_F(CommandLineTest, PasswordFromAFileIsUsedAndNeverShown) {
    MakeProject(2);
    zarvo::test::SecureServerOptions o;
    o.user = "ann@example.com";
    o.password = "correct horse battery";
    zarvo::test::SecureSmtpServer real(o);
    ASSERT_NE(real.Port(), 0);
    std::strcpy(settings.SmtpServer, "localhost");
    std::strcpy(settings.SmtpUser, "ann@example.com");
    settings.UseAuth = 1;
    settings.Security = ssStartTls;
    settings.ServerPort = real.Port();
    zarvo::test::WriteFileBytes(tmp.File("password"), "correct horse battery\n");
    ASSERT_EQ(chmod(tmp.File("password").c_str(), 0600), 0);
    EXPECT_EQ(Run({"--send", Project(), "--password-file", tmp.File("password")}), 0) << Out() << Err();
    EXPECT_EQ(Err(), "");
    EXPECT_TRUE(real.Stop());
    EXPECT_EQ(real.MessageCount(), 2);
    EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(2, rsSent));
    for (const std::string& text : {Out(), Err(), zarvo::test::ReadFileBytes(ReportPath(Project()))})
        EXPECT_EQ(text.find("horse"), std::string::npos) << text;
    // A file others may read is still used, with a warning as ssh gives for keys.
    for (const auto& [mode, shown] : {std::pair<mode_t, const char*>{0644, "0644"}, {0620, "0620"}}) {
        MakeProject(1);
        zarvo::test::SecureSmtpServer open(o);
        settings.ServerPort = open.Port();
        ASSERT_EQ(chmod(tmp.File("password").c_str(), mode), 0);
        EXPECT_EQ(Run({"--send", Project(), "--password-file", tmp.File("password")}), 0) << Err();
        EXPECT_EQ(Err(), Fmt(Txt(txCliError), Fmt(Txt(txCliPasswordFileOpen), tmp.File("password"), shown)));
    }
    // A file that cannot be read: no login, nothing sent, and it says so.
    MakeProject(1);
    zarvo::test::SecureSmtpServer again(o);
    settings.ServerPort = again.Port();
    EXPECT_EQ(Run({"--send", Project(), "--password-file", tmp.File("missing")}), 2);
    EXPECT_NE(Err().find("cannot read the password file"), std::string::npos) << Err();
    EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>{rsSelected});
}

// SIGTERM while the server holds back the second message's reply: the run ends
// like Cancel, the first contact stays reached, the marks and the report are
// saved.
// SIGTERM while the server holds the reply to c1's message: the program sends
// nothing more, reads the reply it is owed and marks what it says. Answered,
// c1 is sent; broken off unanswered, c1 is unconfirmed, kept so in the
// project, left out of the next run, and mailed again only when that run is
// given --resend-unconfirmed.
TEST_F(CommandLineTest, SigtermEndsTheRunLikeCancelAndKeepsTheMarks) {
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "broken off");
        MakeProject(3);
        std::filesystem::remove(ReportPath(Project()));
        FakeSmtpServer server(true);
        settings.ServerPort = server.Port();
        auto held = std::make_shared<zarvo::test::Gate>(), go = std::make_shared<zarvo::test::Gate>();
        struct TOpenAtEnd {
            std::shared_ptr<zarvo::test::Gate> gate;
            ~TOpenAtEnd() { gate->Open(); }
        } openAtEnd{go};
        auto ends = std::make_shared<int>(0);
        server.SetHandler([ends, held, go, answered](const std::string& l) {
            if (l == ".\r\n" && ++*ends == 2) {
                held->Open();
                go->Wait();
                if (!answered) return FakeSmtpServer::Action{"", false, false, true};
            }
            return FakeSmtpServer::StandardReply(l);
        });
        pid_t pid = Start({"--send", Project()});
        ASSERT_TRUE(held->WaitFor(20000));
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        go->Open();
        EXPECT_EQ(Finish(pid), 1);
        const std::uint8_t c1 = answered ? rsSent : rsUnconfirmed;
        EXPECT_EQ(SavedStates(), (std::vector<std::uint8_t>{rsSent, c1, rsSelected}));
        EXPECT_NE(Out().find(Txt(txRunCancelled)), std::string::npos) << Out();
        EXPECT_EQ(server.Messages().size(), 2u);
        const std::string report = zarvo::test::ReadFileBytes(ReportPath(Project()));
        EXPECT_EQ(report.find(Fmt(Txt(txRunUnconfirmed), 1)) != std::string::npos, !answered) << report;
        if (answered) continue;
        EXPECT_NE(Out().find(Fmt(Txt(txRunUnconfirmed), 1)), std::string::npos) << Out();
        // The next run mails c2 only; c1 stays apart, and the run says so.
        server.SetHandler(FakeSmtpServer::StandardReply);
        EXPECT_EQ(Run({"--send", Project()}), 1) << Out() << Err();
        EXPECT_EQ(server.Messages().size(), 3u);
        EXPECT_EQ(SavedStates(), (std::vector<std::uint8_t>{rsSent, rsUnconfirmed, rsSent}));
        EXPECT_EQ(Run({"--send", Project()}), 1);
        EXPECT_EQ(Out(), Fmt(Txt(txCliUnconfirmedLeft), 1) + "\n");
        // On the user's word it goes again.
        EXPECT_EQ(Run({"--send", Project(), "--resend-unconfirmed"}), 0) << Out() << Err();
        EXPECT_EQ(server.Messages().size(), 4u);
        EXPECT_NE(server.Messages().back().find("c1@example.org"), std::string::npos);
        EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(3, rsSent));
    }
}

// A whole run from the command line through a real Postfix that refuses two
// recipients with its default REJECT code and defers one with a 450 rule: the
// copies it delivered are those the marks and the report call reached.
TEST_F(CommandLineTest, AWholeRunThroughPostfix) {
    if (std::string why = zarvo::test::PostfixServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    zarvo::test::PostfixOptions o;
    o.mailboxes = {"c0", "c1", "c2", "c3", "c4", "c5"};
    o.rejected = {"c1", "c3"};
    o.deferred = {"c4"};
    zarvo::test::PostfixServer postfix(o);
    ASSERT_TRUE(postfix.Started()) << postfix.Log();
    MakeProject(6, "press.test");
    settings.GroupSize = 2;
    EXPECT_EQ(Run({"--send", Project(), "--server", "127.0.0.1", "--port", std::to_string(postfix.Port()),
                   "--retries", "1", "--retry-wait", "0"}),
              1)
        << Out() << Err();
    ASSERT_TRUE(postfix.WaitUntilDelivered()) << postfix.Log();

    const std::vector<std::uint8_t> marks = SavedStates();
    EXPECT_EQ(marks, (std::vector<std::uint8_t>{rsSent, rsRefused, rsSent, rsRefused, rsSelected, rsSent}));
    std::string report = std::regex_replace(zarvo::test::ReadFileBytes(ReportPath(Project())), std::regex("\r\n"), "\n");
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const std::string box = "c" + std::to_string(i);
        const auto copies = postfix.Delivered(box);
        EXPECT_EQ(copies.size(), marks[static_cast<std::size_t>(i)] == rsSent ? 1u : 0u) << postfix.Log();
        for (const std::string& m : copies) EXPECT_NE(m.find("Subject: Our news"), std::string::npos);
        const char* word = marks[static_cast<std::size_t>(i)] == rsSent      ? Txt(txCliReached)
                           : marks[static_cast<std::size_t>(i)] == rsRefused ? Txt(txCliRefused)
                                                                             : Txt(txCliDeferred);
        std::string line = Fmt("%-8s Editor %d | Outlet %d | %s@press.test", word, i, i, box);
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
        EXPECT_NE(Out().find(line), std::string::npos) << line << "\n" << Out();
    }
    EXPECT_NE(report.find("| 554 5.7.1 <c1@press.test>: Recipient address rejected: Access denied\n"),
              std::string::npos) << report;
    EXPECT_NE(report.find("| 450 4.2.0 <c4@press.test>: Recipient address rejected: try again later\n"),
              std::string::npos) << report;
    EXPECT_NE(report.find(Fmt(Txt(txRunCounts), 3, 2, 1, 0)), std::string::npos) << report;
}

// --attach adds files to this run only; over the size limit a run without a
// window has nobody to say yes, so it stops unless --accept-size says so.
TEST_F(CommandLineTest, AttachedFilesAndTheSizeLimit) {
    settings.AttachmentLimit = 1000;
    zarvo::test::WriteFileBytes(tmp.File("fact sheet.pdf"), std::string(1500, 'F'));
    zarvo::test::WriteFileBytes(tmp.File("logo.png"), std::string(100, 'L'));
    struct Case {
        std::vector<std::string> extra;
        int code;
        const char* says;  // what it writes; empty: no complaints
        int messages;
    } cases[] = {
        {{"--attach", tmp.File("logo.png")}, 0, "", 1},
        {{"--attach", tmp.File("logo.png"), "--attach", tmp.File("fact sheet.pdf")}, 2, "--accept-size", 0},
        {{"--attach", tmp.File("fact sheet.pdf"), "--accept-size"}, 0, "", 1},
        {{"--attach", tmp.File("missing.pdf"), "--accept-size"}, 2, "missing.pdf cannot be read", 0},
        {{"--attach", ""}, 64, "was not added", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.back());
        MakeProject(1);
        FakeSmtpServer server;
        settings.ServerPort = server.Port();
        std::vector<std::string> args{"--send", Project()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(Run(args), c.code) << Out() << Err();
        if (*c.says) EXPECT_NE((Out() + Err()).find(c.says), std::string::npos) << Out() << Err();
        else EXPECT_EQ(Err(), "");
        const std::vector<std::string> messages = server.Messages();
        ASSERT_EQ(static_cast<int>(messages.size()), c.messages);
        for (const std::string& m : messages)
            for (std::size_t i = 1; i < c.extra.size(); i += 2)
                if (c.extra[i - 1] == "--attach")
                    EXPECT_NE(m.find("filename=\"" + std::string(PathFileName(c.extra[i])) + "\""), std::string::npos) << m;
        // The project keeps its own list, which is empty.
        zarvo::test::Record back = zarvo::test::NewRecord();
        ASSERT_TRUE(ReadProjectFile(Project(), back.get(), nullptr));
        EXPECT_EQ(back->AttachmentCount, 0);
        EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>{c.messages ? rsSent : rsSelected});
    }
}

// One run of a project at a time: a second run while the first holds the
// project (its server holds the first MAIL FROM) is refused with exit 2 and
// never connects; the first ends as if alone.
TEST_F(CommandLineTest, ASecondRunOfTheSameProjectIsRefusedWhileTheFirstSends) {
    MakeProject(3);
    FakeSmtpServer server(true);
    settings.ServerPort = server.Port();
    auto gate = std::make_shared<zarvo::test::Gate>();
    server.SetHandler([gate](const std::string& l) {
        if (l.rfind("MAIL FROM:", 0) == 0) gate->Wait();
        return FakeSmtpServer::StandardReply(l);
    });
    // Opened before the server goes, whatever fails first.
    struct TOpenAtEnd {
        std::shared_ptr<zarvo::test::Gate> gate;
        ~TOpenAtEnd() { gate->Open(); }
    } openAtEnd{gate};
    pid_t first = Start({"--send", Project()});
    ASSERT_TRUE(server.WaitForReceived("MAIL FROM:", 20000));
    pid_t second = zarvo::test::StartProgram({Program(), "--settings", tmp.File("test.cfg"), "--send", Project()},
                                             tmp.File("out2.txt"), tmp.File("err2.txt"));
    const int secondExit = Finish(second);
    gate->Open();
    EXPECT_EQ(secondExit, 2);
    EXPECT_EQ(zarvo::test::ReadFileBytes(tmp.File("err2.txt")),
              Fmt(Txt(txCliError), Fmt(Txt(txCliProjectBusy), Project())));
    EXPECT_EQ(Finish(first), 0) << Err();
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(3, rsSent));
}

// Two runs of one project started together: whichever takes the project
// first mails every contact once; the other is refused or finds nothing
// waiting. Either way nobody gets two copies.
TEST_F(CommandLineTest, TwoRunsStartedTogetherReachEachContactOnce) {
    MakeProject(20);
    FakeSmtpServer server(true);
    settings.ServerPort = server.Port();
    ASSERT_TRUE(SaveSettings(&settings, tmp.File("test.cfg")));
    std::vector<pid_t> runs;
    for (int i = 0; i < 2; ++i)
        runs.push_back(zarvo::test::StartProgram({Program(), "--settings", tmp.File("test.cfg"), "--send", Project()},
                                                 tmp.File("out" + std::to_string(i) + ".txt"),
                                                 tmp.File("err" + std::to_string(i) + ".txt")));
    for (pid_t pid : runs) {
        const int exit = Finish(pid);
        EXPECT_TRUE(exit == 0 || exit == 2) << exit;
    }
    std::map<std::string, int> rcpts;
    for (const std::string& c : server.Commands())
        if (c.rfind("RCPT TO:", 0) == 0) ++rcpts[c];
    EXPECT_EQ(rcpts.size(), 20u);
    for (const auto& [rcpt, n] : rcpts) EXPECT_EQ(n, 1) << rcpt;
    EXPECT_EQ(server.Messages().size(), 20u);
    EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(20, rsSent));
}

// A server's reply with terminal controls reaches standard output and the
// report shown, never obeyed.
TEST_F(CommandLineTest, RepliesWithControlCharactersAreShownEscaped) {
    MakeProject(2);
    FakeSmtpServer server;
    settings.ServerPort = server.Port();
    server.SetHandler([](const std::string& l) {
        if (l == "RCPT TO:<c1@example.org>\r\n")
            return FakeSmtpServer::Action{"550 \x1b[2J\x1b]0;PWNED\x07 no\r\n"};
        return FakeSmtpServer::StandardReply(l);
    });
    EXPECT_EQ(Run({"--send", Project()}), 1);
    const std::string out = Out(), report = zarvo::test::ReadFileBytes(ReportPath(Project()));
    for (const std::string& text : {out, report}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
        EXPECT_NE(text.find("c1@example.org | 550 \\x1b[2J\\x1b]0;PWNED\\x07 no"), std::string::npos) << text;
    }
}

// A send report that cannot be written is said on standard error and in the
// summary, and the run does not exit 0; the marks are saved all the same.
TEST_F(CommandLineTest, AReportThatCannotBeWrittenIsSaid) {
    MakeProject(2);
    FakeSmtpServer server;
    settings.ServerPort = server.Port();
    std::filesystem::create_directory(ReportPath(Project()));  // a folder where the report should be
    EXPECT_EQ(Run({"--send", Project()}), 1);
    const std::string problem = Fmt(Txt(txReportNotWritten), ReportPath(Project()), std::strerror(EISDIR));
    EXPECT_EQ(Err(), Fmt(Txt(txCliError), problem));
    EXPECT_NE(Out().find(problem), std::string::npos) << Out();
    EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(2, rsSent));
}

// A run the server's size limit stops before any message is nothing sent:
// exit 2, as the help says.
TEST_F(CommandLineTest, TheServersSizeLimitIsExitTwo) {
    MakeProject(2);
    zarvo::test::WriteFileBytes(tmp.File("fact sheet.pdf"), std::string(5000, 'F'));
    FakeSmtpServer server;
    server.Announce({"SIZE 3000"});
    settings.ServerPort = server.Port();
    EXPECT_EQ(Run({"--send", Project(), "--attach", tmp.File("fact sheet.pdf")}), 2) << Out() << Err();
    EXPECT_NE(Out().find("accepts messages of at most"), std::string::npos) << Out();
    EXPECT_TRUE(server.Messages().empty());
    EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(2, rsSelected));
}

// The real program killed with SIGKILL at many moments of a run, each one
// held by the server (not found by timing): while it holds the reply to a
// message's end, or just after it accepted one. Run again to the end, the
// program reaches every contact, and the server accepts each exactly once:
// what it had accepted before the kill was kept as reached.
TEST_F(CommandLineTest, KilledAtAnyMomentThenRunAgainEachContactIsAcceptedOnce) {
    constexpr int kContacts = 5;
    for (int group : {1, 2}) {
        const int messages = (kContacts + group - 1) / group;
        for (int holdAt = 1; holdAt <= messages; ++holdAt) {
            for (bool afterAccepting : {false, true}) {
                SCOPED_TRACE(Fmt("group %d, message %d, %s", group, holdAt, afterAccepting ? "after" : "before"));
                MakeProject(kContacts);
                std::filesystem::remove(MarkJournalPath(Project()));
                settings.GroupSize = group;
                FakeSmtpServer server(true);
                settings.ServerPort = server.Port();
                struct TLog {
                    std::mutex m;
                    std::vector<std::string> envelope;
                    std::map<std::string, int> accepted;
                    int ends = 0;
                    bool holding = true;
                } log;
                auto held = std::make_shared<zarvo::test::Gate>(), go = std::make_shared<zarvo::test::Gate>();
                struct TOpenAtEnd {
                    std::shared_ptr<zarvo::test::Gate> gate;
                    ~TOpenAtEnd() { gate->Open(); }
                } openAtEnd{go};
                server.SetHandler([&log, held, go, holdAt, afterAccepting](const std::string& l) {
                    std::unique_lock<std::mutex> lock(log.m);
                    const bool hold = log.holding && log.ends == holdAt - (afterAccepting ? 0 : 1) &&
                                      (afterAccepting ? l != ".\r\n" : l == ".\r\n");
                    if (hold && (afterAccepting || l == ".\r\n")) {
                        log.holding = false;
                        lock.unlock();
                        held->Open();
                        go->Wait();
                        return FakeSmtpServer::Action{"", false, false, true};
                    }
                    if (l.rfind("MAIL FROM:", 0) == 0) log.envelope.clear();
                    if (l.rfind("RCPT TO:", 0) == 0) log.envelope.push_back(l);
                    if (l == ".\r\n") {
                        ++log.ends;
                        for (const std::string& r : log.envelope) ++log.accepted[r];
                    }
                    return FakeSmtpServer::StandardReply(l);
                });
                pid_t pid = Start({"--send", Project()});
                ASSERT_TRUE(held->WaitFor(20000));
                ASSERT_EQ(kill(pid, SIGKILL), 0);
                EXPECT_EQ(Finish(pid), -1);
                go->Open();
                EXPECT_EQ(Run({"--send", Project()}), 0) << Out() << Err();
                std::lock_guard<std::mutex> lock(log.m);
                ASSERT_EQ(log.accepted.size(), static_cast<std::size_t>(kContacts));
                for (const auto& [rcpt, n] : log.accepted) EXPECT_EQ(n, 1) << rcpt;
                EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(kContacts, rsSent));
                EXPECT_FALSE(zarvo::test::FileExists(MarkJournalPath(Project())));
            }
        }
    }
}

// The same with pipelining, four connections at once and groups of ten.
// The kill comes once the server has the end of the kth message (of any
// connection): from then on it answers nothing on any connection, and the
// test waits until the program has written the line of every contact
// whose message the server did answer, so that the program has read all
// it accepted; then kills it. "taken": the server keeps that kth message
// although its answer never goes (the reply the program was owed), so its
// contacts get a second copy from the next run, and they alone may.
TEST_F(CommandLineTest, KilledWithRepliesOwedOverPipelinesAndConnectionsThenRunAgain) {
    struct Config {
        const char* name;
        bool pipelining;
        int connections, group, contacts;
        std::vector<int> killAt;  // the message whose end starts the kill
    } configs[] = {
        {"pipelined", true, 1, 1, 6, {1, 2, 3, 4, 5, 6}},
        {"pipelined, 4 connections", true, 4, 1, 12, {1, 2, 5, 9, 12}},
        {"lockstep, 4 connections", false, 4, 1, 12, {1, 6, 12}},
        {"pipelined, 4 connections, groups of 10", true, 4, 10, 40, {1, 2, 3, 4}},
    };
    // "RCPT TO:<c7@example.org>..." -> 7
    const auto contactOf = [](const std::string& rcpt) { return std::stoi(rcpt.substr(std::strlen("RCPT TO:<c"))); };
    for (const Config& cfg : configs) {
        for (int killAt : cfg.killAt) {
            for (bool taken : {false, true}) {
                SCOPED_TRACE(Fmt("%s, message %d, %s", cfg.name, killAt, taken ? "taken" : "not taken"));
                // The program's copy of the directory is made from the sample on its first run.
                std::filesystem::remove_all(tmp.File("data"));
                MakeProject(cfg.contacts);
                std::filesystem::remove(MarkJournalPath(Project()));
                settings.Pipelining = cfg.pipelining;
                settings.Connections = cfg.connections;
                settings.GroupSize = cfg.group;
                // Each connection is served on a thread of its own: its envelope by thread.
                struct TLog {
                    std::mutex m;
                    std::map<std::thread::id, std::vector<int>> envelopes;
                    std::map<int, int> accepted;  // by contact: messages the server kept
                    std::vector<int> answered, owed;
                    int ends = 0;
                    bool frozen = false;
                } log;
                // What the server keeps of a line; true at the end of a message.
                const auto note = [&log, contactOf](const std::string& l) {
                    std::vector<int>& envelope = log.envelopes[std::this_thread::get_id()];
                    if (l.rfind("MAIL FROM:", 0) == 0) envelope.clear();
                    if (l.rfind("RCPT TO:", 0) == 0) envelope.push_back(contactOf(l));
                    return l == ".\r\n";
                };
                FakeSmtpServer killed(true), again(true);
                if (cfg.pipelining) {
                    killed.Announce({"PIPELINING"});
                    again.Announce({"PIPELINING"});
                }
                auto held = std::make_shared<zarvo::test::Gate>(), go = std::make_shared<zarvo::test::Gate>();
                struct TOpenAtEnd {
                    std::shared_ptr<zarvo::test::Gate> gate;
                    ~TOpenAtEnd() { gate->Open(); }
                } openAtEnd{go};
                killed.SetHandler([&log, note, held, go, killAt, taken](const std::string& l) {
                    std::unique_lock<std::mutex> lock(log.m);
                    if (!log.frozen && note(l) && ++log.ends == killAt) {
                        log.frozen = true;
                        log.owed = log.envelopes[std::this_thread::get_id()];
                        if (taken)
                            for (int c : log.owed) ++log.accepted[c];
                        held->Open();
                    } else if (!log.frozen && l == ".\r\n") {
                        for (int c : log.envelopes[std::this_thread::get_id()]) {
                            ++log.accepted[c];
                            log.answered.push_back(c);
                        }
                    }
                    if (log.frozen) {
                        lock.unlock();
                        go->Wait();
                        return FakeSmtpServer::Action{"", false, false, true};
                    }
                    return FakeSmtpServer::StandardReply(l);
                });
                again.SetHandler([&log, note](const std::string& l) {
                    std::lock_guard<std::mutex> lock(log.m);
                    if (note(l))
                        for (int c : log.envelopes[std::this_thread::get_id()]) ++log.accepted[c];
                    return FakeSmtpServer::StandardReply(l);
                });
                settings.ServerPort = killed.Port();
                ASSERT_TRUE(SaveSettings(&settings, tmp.File("test.cfg")));
                OutPipe out(tmp.File("out.fifo"));
                pid_t pid = zarvo::test::StartProgram(
                    {Program(), "--settings", tmp.File("test.cfg"), "--send", Project()}, out.Path(), tmp.File("err.txt"));
                ASSERT_GT(pid, 0);
                ASSERT_TRUE(held->WaitFor(20000));
                std::vector<int> answered;
                {
                    std::lock_guard<std::mutex> lock(log.m);
                    answered = log.answered;
                }
                for (int c : answered) ASSERT_TRUE(out.WaitFor(ContactLine("reached", c) + "\n")) << c << "\n" << out.Text();
                ASSERT_EQ(kill(pid, SIGKILL), 0);
                EXPECT_EQ(Finish(pid), -1);

                settings.ServerPort = again.Port();
                EXPECT_EQ(Run({"--send", Project()}), 0) << Out() << Err();
                std::lock_guard<std::mutex> lock(log.m);
                const std::set<int> owed(log.owed.begin(), log.owed.end());
                // Sessions at once share the contacts: a group may hold fewer than ten.
                EXPECT_GE(owed.size(), 1u);
                EXPECT_LE(owed.size(), static_cast<std::size_t>(cfg.group));
                ASSERT_EQ(log.accepted.size(), static_cast<std::size_t>(cfg.contacts)) << Out();
                for (const auto& [c, n] : log.accepted) EXPECT_EQ(n, taken && owed.count(c) ? 2 : 1) << "c" << c;
                EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(static_cast<std::size_t>(cfg.contacts), rsSent));
                EXPECT_FALSE(zarvo::test::FileExists(MarkJournalPath(Project())));
            }
        }
    }
}

// A rerun with nothing to send because every waiting contact was refused
// before says so and exits 1: nobody was reached.
TEST_F(CommandLineTest, NothingLeftButRefusedContactsIsExitOne) {
    MakeProject(3);
    FakeSmtpServer server;
    settings.ServerPort = server.Port();
    server.SetHandler([](const std::string& l) {
        if (l.rfind("RCPT TO:", 0) == 0 && l != "RCPT TO:<c1@example.org>\r\n")
            return FakeSmtpServer::Action{"550 5.1.1 no such user\r\n"};
        return FakeSmtpServer::StandardReply(l);
    });
    EXPECT_EQ(Run({"--send", Project()}), 1);
    EXPECT_EQ(SavedStates(), (std::vector<std::uint8_t>{rsRefused, rsSent, rsRefused}));
    EXPECT_EQ(Run({"--send", Project()}), 1);
    EXPECT_EQ(Out(), Fmt(Txt(txCliNothingButRefused), 2) + "\n");
    // With nothing refused, nothing waiting is all done.
    server.SetHandler(FakeSmtpServer::StandardReply);
    MakeProject(1);
    EXPECT_EQ(Run({"--send", Project()}), 0);
    EXPECT_EQ(Run({"--send", Project()}), 0);
    EXPECT_EQ(Out(), std::string(Txt(txCliNothingWaiting)) + "\n");
}

// Each contact's line reaches standard output (a pipe here) the moment the
// run knows its outcome: the server holds its answer to the second message
// until the test has read the first contact's line. The summary at the end
// writes no line a second time.
TEST_F(CommandLineTest, EachContactsLineIsWrittenTheMomentItsOutcomeIsKnown) {
    MakeProject(3);
    FakeSmtpServer server(true);
    settings.ServerPort = server.Port();
    ASSERT_TRUE(SaveSettings(&settings, tmp.File("test.cfg")));
    auto go = std::make_shared<zarvo::test::Gate>();
    struct TOpenAtEnd {
        std::shared_ptr<zarvo::test::Gate> gate;
        ~TOpenAtEnd() { gate->Open(); }
    } openAtEnd{go};
    server.SetHandler([go, ends = std::make_shared<int>(0)](const std::string& l) {
        if (l == ".\r\n" && ++*ends == 2) go->Wait();
        return FakeSmtpServer::StandardReply(l);
    });
    OutPipe out(tmp.File("out.fifo"));
    pid_t pid = zarvo::test::StartProgram({Program(), "--settings", tmp.File("test.cfg"), "--send", Project()},
                                          out.Path(), tmp.File("err.txt"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(out.WaitFor(ContactLine("reached", 0) + "\n")) << out.Text();
    EXPECT_EQ(out.Text().find("c1@example.org"), std::string::npos) << out.Text();
    go->Open();
    const std::string all = out.ReadToEnd();
    EXPECT_EQ(Finish(pid), 0) << Err();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Occurrences(all, Fmt("c%d@example.org", i)), 1u) << all;
    EXPECT_LT(all.find(ContactLine("reached", 2)), all.find(Txt(txRunCompleted))) << all;
    EXPECT_EQ(Err(), "");
}

// The waits are said as they begin: before a retry round, and before a new
// connection after a lost one; a deferred contact that a later round tries
// again says so, and gets its line again when that round reaches it.
TEST_F(CommandLineTest, RetryRoundsAndReconnectionsAreSaidAsTheyBegin) {
    const std::string deferred = ContactLine("deferred", 1) + " | 451 4.7.1 try later";
    const std::string lost = Fmt(Txt(txWaitReconnect), 0, Txt(txWhyConnectionLost));
    struct Case {
        const char* name;
        bool drop;  // the first RCPT for c1 loses the connection (else: 451)
        const char* retries;
        int connections;
        std::vector<std::string> lines;  // in this order in the output, each a line of its own
        int exit;
    } cases[] = {
        {"deferred, retried", false, "1", 1,
         {deferred + Txt(txCliWillRetry), Fmt(Txt(txWaitRetry), 0, 2), ContactLine("reached", 1)}, 0},
        {"deferred, no round left", false, "0", 1, {deferred, Txt(txRunCompleted)}, 1},
        {"connection lost", true, "0", 1, {lost, ContactLine("reached", 1), Txt(txRunCompleted)}, 0},
        {"connection lost, one of two", true, "0", 2, {lost, ContactLine("reached", 1), Txt(txRunCompleted)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeProject(4);
        settings.Connections = c.connections;
        FakeSmtpServer server(true);
        settings.ServerPort = server.Port();
        server.SetHandler([drop = c.drop, first = std::make_shared<bool>(true)](const std::string& l) {
            if (l == "RCPT TO:<c1@example.org>\r\n" && std::exchange(*first, false))
                return drop ? FakeSmtpServer::Action{"", false, false, true} : FakeSmtpServer::Action{"451 4.7.1 try later\r\n"};
            return FakeSmtpServer::StandardReply(l);
        });
        EXPECT_EQ(Run({"--send", Project(), "--retries", c.retries}), c.exit) << Out() << Err();
        const std::string out = "\n" + Out();  // each line after a line end, the first too
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            const std::size_t found = out.find("\n" + line + "\n", at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << out;
            at = found + line.size() + 1;  // its line end may begin the next
        }
        // Every contact reached has its line once; one still deferred has no "will retry".
        for (int i = 0; i < 4; ++i)
            if (i != 1 || c.exit == 0) EXPECT_EQ(Occurrences(out, ContactLine("reached", i) + "\n"), 1u) << out;
        EXPECT_EQ(Occurrences(out, Txt(txCliWillRetry)), std::string(c.retries) == "1" && !c.drop ? 1u : 0u) << out;
        EXPECT_EQ(Occurrences(out, "\nwaiting "), c.drop || std::string(c.retries) == "1" ? 1u : 0u) << out;
    }
}

// On a terminal the run keeps a progress line on standard error (counts,
// the command or reply of the moment, what it waits for) and clears it
// before its own lines; elsewhere standard error stays quiet (the other tests).
TEST_F(CommandLineTest, OnATerminalAProgressLineOnStandardError) {
    MakeProject(2);
    FakeSmtpServer server;
    settings.ServerPort = server.Port();
    ASSERT_TRUE(SaveSettings(&settings, tmp.File("test.cfg")));
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string shown;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<std::size_t>(n));
    });
    pid_t pid = zarvo::test::StartProgram({Program(), "--settings", tmp.File("test.cfg"), "--send", Project()},
                                          tmp.File("out.txt"), ttyname(slave));
    EXPECT_EQ(Finish(pid), 0);
    close(slave);  // the reader sees the end once nobody holds the terminal
    reader.join();
    close(master);
    EXPECT_NE(shown.find("\r\x1b[K"), std::string::npos) << shown;
    EXPECT_NE(shown.find(Txt(txNetReplyPrefix)), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K") << shown;  // cleared at the end
    EXPECT_NE(Out().find("reached  Editor 1 | Outlet 1 | c1@example.org\n"), std::string::npos) << Out();
}

// The day's quota used up: exit 75 and when to run again, the rest waiting;
// --wait-for-quota asks to wait instead.
TEST_F(CommandLineTest, AUsedUpQuotaIsExitSeventyFiveWithTheTimeToRunAgain) {
    zarvo::test::ScopedEnv stateHome{"XDG_STATE_HOME", tmp.File("state")};
    MakeProject(3);
    FakeSmtpServer server;
    settings.ServerPort = server.Port();
    settings.LimitRecipientsPerDay = 2;
    EXPECT_EQ(Run({"--send", Project()}), kExitQuota);
    EXPECT_EQ(SavedStates(), (std::vector<std::uint8_t>{rsSent, rsSent, rsSelected}));
    const std::string err = Err();
    EXPECT_NE(err.find("run again after"), std::string::npos) << err;
    // The second run of the day sends nothing and says the same.
    EXPECT_EQ(Run({"--send", Project()}), kExitQuota);
    EXPECT_EQ(SavedStates(), (std::vector<std::uint8_t>{rsSent, rsSent, rsSelected}));
    TSendOptions o;
    std::string why;
    ASSERT_TRUE(ParseSendOptions({"--send", "x.zpr", "--wait-for-quota"}, &o, &why)) << why;
    EXPECT_TRUE(o.waitForQuota);
}

namespace {

// Every file under folder with its bytes and its time of change.
std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> FilesUnder(const std::string& folder) {
    std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // The test's own: its settings (written for each start) and the program's output.
        if (name == "test.cfg" || name.rfind("out", 0) == 0 || name.rfind("err", 0) == 0) continue;
        files[e.path().string()] = {e.is_regular_file() ? zarvo::test::ReadFileBytes(e.path().string()) : "",
                                    e.last_write_time()};
    }
    return files;
}

// "HH:MM" of a moment, in the local time zone.
std::string ClockText(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm when{};
    localtime_r(&t, &when);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &when);
    return text;
}

}  // namespace

// A dry run prints the forecast and the contacts a run would mail, and
// nothing more: nothing sent, no file made or changed, and no wait for a run
// of the same project that is sending.
TEST_F(CommandLineTest, ADryRunPrintsTheForecastAndTheContactsAndChangesNothing) {
    zarvo::test::ScopedEnv stateHome{"XDG_STATE_HOME", tmp.File("state")};
    MakeProject(3);
    FakeSmtpServer server(true);
    settings.ServerPort = server.Port();
    settings.LimitMessagesPerMinute = 600;
    settings.LimitRecipientsPerDay = 10;
    const auto before = FilesUnder(tmp.Path());
    EXPECT_EQ(Run({"--send", Project(), "--dry-run"}), 0) << Err();
    EXPECT_EQ(Out(),
              "3 messages at 600 a minute: less than a minute\n"
              "It fits in the day's quota: 10 of 10 recipients left.\n"
              "c0@example.org\tEditor 0, Outlet 0\n"
              "c1@example.org\tEditor 1, Outlet 1\n"
              "c2@example.org\tEditor 2, Outlet 2\n");
    EXPECT_EQ(Err(), "");
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_TRUE(FilesUnder(tmp.Path()) == before) << "a dry run changed a file";
    // Test Mode's run stops at its ten.
    MakeProject(12);
    EXPECT_EQ(Run({"--send", Project(), "--dry-run", "--test-mode"}), 0) << Err();
    std::string out = Out();
    EXPECT_EQ(out.rfind("10 messages at 600 a minute: less than a minute\n", 0), 0u) << out;
    EXPECT_NE(out.find("c9@example.org\t"), std::string::npos) << out;
    EXPECT_EQ(out.find("c10@example.org"), std::string::npos) << out;

    // A run of the same project under way, held at its first message: the
    // dry run neither waits for it nor is refused.
    MakeProject(3);
    auto gate = std::make_shared<zarvo::test::Gate>();
    server.SetHandler([gate](const std::string& l) {
        if (l.rfind("MAIL FROM:", 0) == 0) gate->Wait();
        return FakeSmtpServer::StandardReply(l);
    });
    struct TOpenAtEnd {
        std::shared_ptr<zarvo::test::Gate> gate;
        ~TOpenAtEnd() { gate->Open(); }
    } openAtEnd{gate};
    pid_t sending = Start({"--send", Project()});
    ASSERT_TRUE(server.WaitForReceived("MAIL FROM:", 20000));
    pid_t dry = zarvo::test::StartProgram(
        {Program(), "--settings", tmp.File("test.cfg"), "--send", Project(), "--dry-run"}, tmp.File("out2.txt"),
        tmp.File("err2.txt"));
    const int dryExit = Finish(dry);
    gate->Open();
    EXPECT_EQ(dryExit, 0) << zarvo::test::ReadFileBytes(tmp.File("err2.txt"));
    EXPECT_NE(zarvo::test::ReadFileBytes(tmp.File("out2.txt")).find("c2@example.org\tEditor 2, Outlet 2\n"),
              std::string::npos);
    EXPECT_EQ(Finish(sending), 0) << Err();
    // The real run began with its forecast.
    EXPECT_EQ(Out().rfind("3 messages at 600 a minute: less than a minute\n"
                          "It fits in the day's quota: 10 of 10 recipients left.\n",
                          0),
              0u)
        << Out();
}

// A run beyond the day's quota says first how much goes today and when the
// rest can; the dry run after it says when the one left can go.
TEST_F(CommandLineTest, TheForecastSaysWhenTheRestGoesAfterTheQuota) {
    zarvo::test::ScopedEnv stateHome{"XDG_STATE_HOME", tmp.File("state")};
    MakeProject(3);
    FakeSmtpServer server;
    settings.ServerPort = server.Port();
    settings.LimitRecipientsPerDay = 2;
    const std::int64_t before = WallSeconds();
    EXPECT_EQ(Run({"--send", Project()}), kExitQuota);
    const std::int64_t after = WallSeconds();
    const std::string out = Out();
    const std::string first = "3 messages, as fast as the server takes them\n3 recipients: 2 today, the rest from ";
    ASSERT_EQ(out.rfind(first, 0), 0u) << out;
    const std::string at = out.substr(first.size(), out.find('\n', first.size()) - first.size());
    EXPECT_TRUE(at == ClockText(before) + " tomorrow" || at == ClockText(after) + " tomorrow") << at;
    // The history says when the first of today's two leaves the day.
    std::vector<std::int64_t> sent;
    ASSERT_TRUE(ReadQuotaHistory(QuotaHistoryPath(tmp.File("state") + "/zarvo-press-release", "127.0.0.1",
                                                  settings.ServerPort, ""),
                                 WallSeconds(), &sent));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Run({"--send", Project(), "--dry-run"}), 0) << Err();
    EXPECT_EQ(Out(), "1 message, as fast as the server takes it\n1 recipient: all from " +
                         ClockText(sent[0] + kQuotaSpan) + " tomorrow\nc2@example.org\tEditor 2, Outlet 2\n");
}

// A timer's run that finds the quota used up sets the timer for the rest.
TEST_F(CommandLineTest, AScheduledRunSetsItsNextTimerForTheQuota) {
    zarvo::test::ScopedEnv stateHome{"XDG_STATE_HOME", tmp.File("state")};
    zarvo::test::StandInSystemd systemd;
    MakeProject(3);
    FakeSmtpServer server;
    settings.ServerPort = server.Port();
    settings.LimitRecipientsPerDay = 2;
    const std::int64_t before = WallSeconds();
    EXPECT_EQ(Run({"--send", Project(), "--scheduled"}), kExitQuota);
    const auto runs = systemd.CallsOf("systemd-run");
    ASSERT_EQ(runs.size(), 1u) << Err();
    const std::vector<std::string> command = zarvo::test::AsTheManagerRunsIt(runs[0]);
    ASSERT_GE(command.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(command.begin() + 1, command.end()),
              (std::vector<std::string>{"--send", Project(), "--scheduled"}));
    // At the first recipient's time and a day: a calendar from before + 24 h on.
    std::string calendar;
    for (const std::string& w : runs[0])
        if (w.rfind("--on-calendar=", 0) == 0) calendar = w.substr(14);
    EXPECT_GE(calendar, ScheduleCalendar(before + kQuotaSpan)) << calendar;
    EXPECT_LE(calendar, ScheduleCalendar(WallSeconds() + kQuotaSpan)) << calendar;
    EXPECT_NE(Out().find(std::string(Txt(txCliQuotaTimerSet)).substr(0, 20)), std::string::npos) << Out();
    EXPECT_EQ(SavedStates(), (std::vector<std::uint8_t>{rsSent, rsSent, rsSelected}));
}

// Outside the sending hours, read in the sender's zone: exit 75 with the
// opening, nobody mailed; a timer's run sets its next timer for the opening.
TEST_F(CommandLineTest, OutsideTheSendingHoursIsExitSeventyFiveWithTheOpening) {
    struct ZoneBack {
        ~ZoneBack() { tzset(); }
    } zoneBack;
    zarvo::test::ScopedEnv zone{"TZ", zarvo::test::NoonZone()};
    tzset();
    const std::int64_t now = WallSeconds();
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm today{};
    localtime_r(&t, &today);
    ASSERT_GE(today.tm_hour, 10);
    ASSERT_LE(today.tm_hour, 14);
    std::tm midnight = today;
    midnight.tm_mday += 1;
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    const std::int64_t tomorrow = std::mktime(&midnight);
    zarvo::test::StandInSystemd systemd;
    MakeProject(2);
    FakeSmtpServer server;
    settings.ServerPort = server.Port();
    // Every day but today, the whole day.
    settings.WindowEnabled = 1;
    settings.WindowFrom = 0;
    settings.WindowUntil = 23 * 60 + 59;
    settings.WindowDays = static_cast<std::uint8_t>(0x7F & ~(1 << ((today.tm_wday + 6) % 7)));
    EXPECT_EQ(Run({"--send", Project()}), kExitQuota);
    EXPECT_NE(Err().find(Fmt(Txt(txCliHoursAgain), "00:00 tomorrow")), std::string::npos) << Err();
    // The forecast said so first.
    EXPECT_NE(Out().find("the run starts at 00:00 tomorrow."), std::string::npos) << Out();
    EXPECT_EQ(SavedStates(), (std::vector<std::uint8_t>{rsSelected, rsSelected}));
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_TRUE(systemd.CallsOf("systemd-run").empty());
    EXPECT_EQ(Run({"--send", Project(), "--scheduled"}), kExitQuota);
    const auto runs = systemd.CallsOf("systemd-run");
    ASSERT_EQ(runs.size(), 1u) << Err();
    std::string calendar;
    for (const std::string& w : runs[0])
        if (w.rfind("--on-calendar=", 0) == 0) calendar = w.substr(14);
    EXPECT_EQ(calendar, ScheduleCalendar(tomorrow));
    // The timer's run reads the hours in the same zone.
    bool zoneKept = false;
    for (const std::string& w : runs[0]) zoneKept |= w.find("TZ=" + std::string(std::getenv("TZ"))) != std::string::npos;
    EXPECT_TRUE(zoneKept);
    EXPECT_EQ(SavedStates(), (std::vector<std::uint8_t>{rsSelected, rsSelected}));
    TSendOptions o;
    std::string why;
    ASSERT_TRUE(ParseSendOptions({"--send", "x.zpr", "--wait"}, &o, &why)) << why;
    EXPECT_TRUE(o.waitForQuota);
}
