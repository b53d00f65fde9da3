// The Send command end to end: the real main window (offscreen), the progress
// dialog, a scripted SMTP server on loopback, and every box answered by script.
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "GuiTestSupport.h"
#include "mailing/Forecast.h"
#include "mailing/MailingRun.h"
#include "mailing/QuotaHistory.h"
#include "base/UserFolders.h"
#include "mailing/SendPlan.h"
#include "mailing/ProgressDialog.h"
#include "mailing/SendReport.h"
#include "media/ContactEditor.h"
#include "media/ContactImportDialog.h"
#include "media/Selection.h"
#include "net/SmtpClient.h"
#include "project/MarkJournal.h"
#include "project/ProjectFile.h"
#include "project/ProjectLock.h"
#include "render/Html.h"
#include "render/PlainText.h"
#include "support/FakeSmtpServer.h"
#include "support/NetTestSupport.h"
#include "support/InteropServer.h"
#include "support/NetTestSupport.h"
#include "support/PrivateSecretService.h"
#include "support/SecureSmtpServer.h"
#include "settings/OptionsDialog.h"
#include "settings/PasswordStore.h"
#include "ui_ContactEditor.h"
#include "ui_OptionsDialog.h"

using namespace zarvo;
using namespace zarvo::test;

namespace {

// Runs action from the event loop once the server has received text; never
// blocks, since the run that must send it works on this same thread.
void WhenServerGot(const FakeSmtpServer& server, std::string text, std::function<void()> action) {
    auto* timer = new QTimer;
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, clock, &server, text, action] {
        if (server.Received().find(text) != std::string::npos) {
            timer->stop();
            timer->deleteLater();
            action();
        } else if (clock->elapsed() > 10000) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "the server never got " << text;
            NetSetCancel(1);
        }
    });
    timer->start();
}

// The summary of a completed run.
std::string Completed(int reached, int refused) {
    return TxtS(txRunCompleted) + "\n\n" + Fmt(Txt(txRunCounts), reached, refused, 0, 0);
}

class SendTest : public MainWindowTest {
protected:
    void SetUp() override { SendThrough(server.Port()); }
    void TearDown() override {
        SmtpSetHostNameSource(nullptr);
        MainWindowTest::TearDown();
    }

    // Starts the window with n contacts and a complete, saved release.
    void StartWith(int n, int groupSize = 1) {
        WriteDirectory(n);
        Start();
        ShowAndActivate();
        w->Settings.GroupSize = groupSize;
        CompleteAndSave();
    }
    // A complete release, saved as the project spring.zpr.
    void CompleteAndSave() {
        F()->EdName->setText("Ann Sender");
        F()->EdEmail->setText("ann@example.com");
        F()->EdTitle->setText("Big news");
        F()->EdSubject->setText("Our news");
        SetReleaseText("First paragraph.\n\nSecond one.");
        projectPath = folder.File("spring.zpr");
        w->ProjectFileName = projectPath;
        ASSERT_TRUE(w->SaveProject());
    }

    // Sends through the real server, to the sample directory.
    void UseRealServerAndSample(const InteropServer& real) {
        ASSERT_NE(real.Port(), 0);
        SmtpPort = real.Port();
        std::filesystem::copy_file(ZARVO_BIN_DIR "/ZVR.DAT", folder.File("ZVR.DAT"));
    }

    void SetReleaseText(const QString& text) {
        if (auto* memo = qobject_cast<QPlainTextEdit*>(F()->EdDecrip)) memo->setPlainText(text);
        else if (auto* rich = qobject_cast<QTextEdit*>(F()->EdDecrip)) rich->setPlainText(text);
    }

    void SetStates(std::initializer_list<std::pair<int, std::uint8_t>> states) {
        for (auto [i, s] : states) w->Directory->Items(i)->State = s;
        w->FillMediaLists();
    }
    void SelectAll() {
        for (int i = 0; i < w->Directory->Count(); ++i) w->Directory->Items(i)->State = rsSelected;
        w->FillMediaLists();
    }
    std::vector<std::uint8_t> States() const {
        std::vector<std::uint8_t> s;
        for (int i = 0; i < w->Directory->Count(); ++i) s.push_back(w->Directory->Items(i)->State);
        return s;
    }
    // The states saved in the project file, by directory order.
    std::vector<std::uint8_t> SavedStates() const {
        TMediaDirectory dir;
        EXPECT_TRUE(LoadDirectoryFile(&dir, folder.File(Txt(txDirectoryFileName))));
        Record r = NewRecord();
        EXPECT_TRUE(ReadProjectFile(projectPath, r.get(), &dir));
        std::vector<std::uint8_t> s;
        for (int i = 0; i < dir.Count(); ++i) s.push_back(dir.Items(i)->State);
        return s;
    }
    int RcptCount() const {
        int n = 0;
        for (const std::string& c : server.Commands()) n += c.rfind("RCPT TO:", 0) == 0;
        return n;
    }

    FakeSmtpServer server;
    std::string projectPath;
};

}  // namespace

TEST_F(SendTest, GroupsAreSentMarkedAndSaved) {
    StartWith(25, 10);
    SelectAll();
    dialogs.answers = {kIdYes, kIdOk};  // the confirmation, the summary
    w->Promote1Click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    // The summary comes once the progress dialog has gone.
    EXPECT_EQ(dialogs.boxes[1].over, "");
    // The mode, 25 contacts in groups of 10, the server and its port.
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txNormalQuestion), 25, 3, "127.0.0.1", w->Settings.ServerPort));
    EXPECT_EQ(dialogs.boxes[0].style, kMbQuestionYesNo);
    EXPECT_EQ(dialogs.boxes[0].caption, TxtS(txAltCaption));
    EXPECT_EQ(dialogs.boxes[1].text, Completed(25, 0));
    EXPECT_EQ(server.Messages().size(), 3u);
    EXPECT_EQ(States(), std::vector<std::uint8_t>(25, rsSent));
    EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(25, rsSent));
    EXPECT_FALSE(w->ProjectModified);
    // The lower list shows the new marks.
    ASSERT_EQ(Rows(F()->LBSEng), 25);
    EXPECT_TRUE(LineAt(F()->LBSEng, 0).startsWith(QString::fromUtf8(Txt(txMarkSent))));
    // The report lies beside the project, with CR LF line ends.
    std::string report = ReadFileBytes(folder.File("spring.txt"));
    EXPECT_NE(report.find("| Contact 24 | c24@example.net\r\n"), std::string::npos) << report;
    EXPECT_EQ(RunningProgressDialog(), nullptr);
}

TEST_F(SendTest, ReportOfThreeReachedAndOneRefused) {
    StartWith(4);
    SelectAll();
    server.SetHandler([](const std::string& line) {
        if (line == "RCPT TO:<c1@example.net>\r\n") return FakeSmtpServer::Action{"550 unknown\r\n"};
        return FakeSmtpServer::StandardReply(line);
    });
    dialogs.answers = {kIdYes, kIdOk};
    w->Promote1Click();
    EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsRefused, rsSent, rsSent}));
    std::string report = ReadFileBytes(folder.File("spring.txt"));
    // Every contact handled, in the order handled, each on a CR LF line.
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        std::string address = "c" + std::to_string(i) + "@example.net";
        std::size_t line = report.find(address, at);
        ASSERT_NE(line, std::string::npos) << address << "\n" << report;
        std::size_t start = report.rfind("\r\n", line) + 2;
        std::string text = report.substr(start, report.find("\r\n", line) - start);
        EXPECT_EQ(text.rfind(i == 1 ? TxtS(txCliRefused) : TxtS(txCliReached), 0), 0u) << text;
        if (i == 1) EXPECT_NE(text.find("| 550 unknown"), std::string::npos) << text;
        at = line;
    }
    // The refused line says why where the user looks: its tooltip.
    ASSERT_EQ(ContactOf(F()->LBSEng, 1), 1);
    EXPECT_EQ(TipAt(F()->LBSEng, 1).toStdString(), "c1@example.net\n" + Fmt(Txt(txLastReplyTip), "550 unknown"));
}

// A message whose end went but whose answer never came: the summary says so,
// the run asks whether to mail those contacts again, and No keeps them apart
// (marked, saved, left out of the next run) until "Resend Unconfirmed" on
// the Media Selection page lets them wait again.
TEST_F(SendTest, UnconfirmedContactsAreAskedAboutAndKeptApart) {
    StartWith(3);
    SelectAll();
    w->Settings.Reconnects = 0;
    server.SetHandler([ends = std::make_shared<int>(0)](const std::string& line) {
        if (line == ".\r\n" && ++*ends == 2) return FakeSmtpServer::Action{"", false, false, true};
        return FakeSmtpServer::StandardReply(line);
    });
    dialogs.answers = {kIdYes, kIdOk, kIdNo};
    w->Promote1Click();
    ASSERT_EQ(dialogs.boxes.size(), 3u);
    EXPECT_NE(dialogs.boxes[1].text.find(Fmt(Txt(txRunUnconfirmed), 1)), std::string::npos) << dialogs.boxes[1].text;
    EXPECT_EQ(dialogs.boxes[2].text, Fmt(Txt(txUnconfirmedQuestion), 1));
    EXPECT_EQ(dialogs.boxes[2].style, kMbQuestionYesNo);
    EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsUnconfirmed, rsSelected}));
    EXPECT_EQ(SavedStates(), States());
    EXPECT_TRUE(LineAt(F()->LBSEng, 1).startsWith(QString::fromUtf8(Txt(txMarkUnconfirmed))));
    EXPECT_NE(ReadFileBytes(folder.File("spring.txt")).find(Fmt(Txt(txRunUnconfirmed), 1)), std::string::npos);

    // The next run leaves it out.
    server.SetHandler(FakeSmtpServer::StandardReply);
    dialogs.boxes.clear();
    dialogs.answers = {kIdYes, kIdOk};
    w->Promote1Click();
    EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsUnconfirmed, rsSent}));
    EXPECT_EQ(server.Messages().size(), 3u);

    // On the user's word it waits again, and the run after mails it.
    F()->BResendUnconfirmed->click();
    EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsSelected, rsSent}));
    dialogs.boxes.clear();
    dialogs.answers = {kIdYes, kIdOk};
    w->Promote1Click();
    EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(3, rsSent));
    EXPECT_EQ(server.Messages().size(), 4u);
    // With none left the button says so.
    dialogs.boxes.clear();
    dialogs.answers = {kIdOk};
    F()->BResendUnconfirmed->click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, TxtS(txNothingUnconfirmed));
}

// Yes to the question sends at once, to those contacts only: c2, still
// waiting because the run stopped before it, is not mailed by it.
TEST_F(SendTest, YesToTheUnconfirmedQuestionSendsToThemAtOnceAndNoOtherContact) {
    StartWith(3);
    SelectAll();
    w->Settings.Reconnects = 0;
    server.SetHandler([ends = std::make_shared<int>(0)](const std::string& line) {
        if (line == ".\r\n" && ++*ends == 2) return FakeSmtpServer::Action{"", false, false, true};
        return FakeSmtpServer::StandardReply(line);
    });
    // The confirmation, the summary, the question, the summary of the resend.
    dialogs.answers = {kIdYes, kIdOk, kIdYes, kIdOk};
    w->Promote1Click();
    ASSERT_EQ(dialogs.boxes.size(), 4u);
    EXPECT_EQ(dialogs.boxes[2].text, Fmt(Txt(txUnconfirmedQuestion), 1));
    EXPECT_EQ(dialogs.boxes[3].text, Completed(1, 0));
    std::vector<std::string> rcpts;
    for (const std::string& c : server.Commands())
        if (c.rfind("RCPT TO:", 0) == 0) rcpts.push_back(c);
    EXPECT_EQ(rcpts, (std::vector<std::string>{"RCPT TO:<c0@example.net>\r\n", "RCPT TO:<c1@example.net>\r\n",
                                               "RCPT TO:<c1@example.net>\r\n"}));
    EXPECT_EQ(server.Messages().size(), 3u);
    EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsSent, rsSelected}));
    EXPECT_EQ(SavedStates(), States());
    EXPECT_FALSE(FileExists(MarkJournalPath(projectPath)));
}

TEST_F(SendTest, NoToTheConfirmationDoesNothing) {
    StartWith(3);
    SelectAll();
    dialogs.answers = {kIdNo};
    w->Promote1Click();
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_FALSE(FileExists(folder.File("spring.txt")));
    EXPECT_EQ(States(), std::vector<std::uint8_t>(3, rsSelected));
}

TEST_F(SendTest, ChecksBeforeTheRun) {
    StartWith(5);
    struct Case {
        std::function<void()> prepare;
        TextId notice;
        TextId caption;
    } cases[] = {
        {[&] { F()->EdEmail->setText("ann@localhost"); }, txReleaseIncomplete, txStdCaption},
        {[&] { F()->EdTitle->clear(); }, txReleaseIncomplete, txStdCaption},
        {[&] { w->ProjectFileName.clear(); }, txSaveProjectFirst, txStdCaption},
        {[&] { SetStates({{0, rsUnselected}}); }, txNoRecipients, txAltCaption},
        {[&] { SetStates({{0, rsSent}, {1, rsSent}, {2, rsRefused}}); }, txAllAlreadySent, txAltCaption},
    };
    for (const auto& c : cases) {
        F()->EdEmail->setText("ann@example.com");
        F()->EdTitle->setText("Big news");
        w->ProjectFileName = projectPath;
        for (int i = 0; i < w->Directory->Count(); ++i) w->Directory->Items(i)->State = rsUnselected;
        SetStates({{0, rsSelected}});
        c.prepare();
        dialogs.boxes.clear();
        dialogs.answers = {kIdOk};
        w->Promote1Click();
        ASSERT_EQ(dialogs.boxes.size(), 1u) << TxtS(c.notice);
        EXPECT_EQ(dialogs.boxes[0].text, TxtS(c.notice));
        EXPECT_EQ(dialogs.boxes[0].caption, TxtS(c.caption));
        EXPECT_EQ(dialogs.boxes[0].style, kMbWarning);
    }
    EXPECT_EQ(server.Connections(), 0);
}

// Those already sent are skipped, and the one confirmation says so: no
// separate notice before it.
TEST_F(SendTest, ContactsAlreadySentAreSkippedAndTheOneQuestionSaysSo) {
    StartWith(8);
    SetStates({{0, rsSent}, {1, rsSelected}, {2, rsSent}, {3, rsSelected}, {4, rsSelected}, {5, rsSent},
               {6, rsSelected}, {7, rsSelected}});
    dialogs.answers = {kIdNo};
    w->Promote1Click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbQuestionYesNo);
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txSentSkippedNote), 3) + "\n\n" + SendConfirmationText(w->Settings, 5, false));
    EXPECT_EQ(RcptCount(), 0);

    dialogs.boxes.clear();
    dialogs.answers = {kIdYes, kIdOk};
    w->Promote1Click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(RcptCount(), 5);
    EXPECT_EQ(States(), std::vector<std::uint8_t>(8, rsSent));
}

TEST_F(SendTest, TheRunsLastBoxesDoNotSitOnTheProgressDialog) {
    StartWith(3);
    SelectAll();
    std::vector<bool> progressShown;
    dialogs.onBox = [&](const TAskedBox&) {
        TTFPro* progress = RunningProgressDialog();
        progressShown.push_back(progress && progress->isVisible());
    };
    dialogs.answers = {kIdYes, kIdOk};
    w->Promote1Click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[1].text, Completed(3, 0));
    EXPECT_EQ(progressShown, (std::vector<bool>{false, false}));  // the question before, the summary after it
    EXPECT_EQ(RunningProgressDialog(), nullptr);
}

TEST_F(SendTest, TestModeAsksItsOwnQuestion) {
    StartWith(12, 50);
    SelectAll();
    w->Settings.TestMode = 1;
    std::strcpy(w->Settings.TestAddress, "test@example.org");
    dialogs.answers = {kIdYes, kIdOk};
    w->Promote1Click();
    // Test Mode stops at 10 of the 12, one message for groups of 50.
    EXPECT_EQ(dialogs.boxes[0].text,
              Fmt(Txt(txTestModeQuestion), 10, 12, 1, "127.0.0.1", w->Settings.ServerPort));
    EXPECT_EQ(RcptCount(), 10);
    EXPECT_EQ(dialogs.boxes[1].text, TxtS(txRunCompleted) + "\n\n" + Fmt(Txt(txTestRunNote), "test@example.org") +
                                         "\n\n" + Fmt(Txt(txTestRunCounts), 10, 0, 0, 10, 2));
    // Nothing was marked, so there is nothing to save.
    EXPECT_EQ(States(), std::vector<std::uint8_t>(12, rsSelected));
    EXPECT_FALSE(w->ProjectModified);
}

TEST_F(SendTest, PersonalReleaseProblemsComeBeforeTheQuestion) {
    StartWith(3, 10);
    SelectAll();
    F()->EdTitle->setText("News for {outlet");
    SetReleaseText("Dear {frist},\n\ntext.");
    dialogs.answers = {kIdOk};
    w->Promote1Click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbWarning);
    const std::string list = Fmt("%s: %s\n%s: %s\n", Fmt(Txt(txGreetingInHeadline), 10),
                                 Fmt(Txt(txGreetingUnclosed), "{outlet"), Fmt(Txt(txGreetingInText), 1, 6),
                                 Fmt(Txt(txGreetingUnknown), "{frist}"));
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txGreetingProblems), list));
    EXPECT_EQ(server.Connections(), 0);

    // Mended: the question says each contact gets a message of their own, and each does.
    F()->EdTitle->setText("News for {outlet}");
    SetReleaseText("Dear {name|Colleague},\n\ntext.");
    dialogs.boxes.clear();
    dialogs.answers = {kIdYes, kIdOk};
    w->Promote1Click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[0].text, SendConfirmationText(w->Settings, 3, true));
    EXPECT_NE(dialogs.boxes[0].text.find(TxtS(txPersonalNote)), std::string::npos);
    ASSERT_EQ(server.Messages().size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(server.Messages()[i].find("Dear Editor " + std::to_string(i) + ",\r\n\r\ntext."), std::string::npos)
            << server.Messages()[i];
    EXPECT_EQ(States(), std::vector<std::uint8_t>(3, rsSent));
}

TEST_F(SendTest, CancelWhileTheServerIsSilent) {
    StartWith(5, 2);
    SelectAll();
    server.SetHandler([](const std::string& line) {
        if (line == "RCPT TO:<c2@example.net>\r\n") return FakeSmtpServer::Action{"", false, true};
        return FakeSmtpServer::StandardReply(line);
    });
    // Once the server has gone quiet: Cancel on the progress dialog; the first
    // answer "No" lets the run go on, the second confirms. The test's own timer
    // is served by the run's waits, like a click of the user.
    std::function<void(int)> clickCancel = [&](int round) {
        WhenServerGot(server, "RCPT TO:<c2@example.net>\r\n", [&, round] {
            TTFPro* progress = RunningProgressDialog();
            ASSERT_NE(progress, nullptr);
            progress->findChild<QPushButton*>("BCancel")->click();
            EXPECT_TRUE(progress->isVisible());  // Cancel never closes the dialog itself
            EXPECT_EQ(progress->Busy, round == 0);
            if (round == 0) clickCancel(1);
        });
    };
    clickCancel(0);
    dialogs.answers = {kIdYes, kIdNo, kIdYes, kIdOk};
    // After the cancel the reply owed to c2's RCPT is awaited within its
    // limit, which the silent server lets run out; the connection then
    // closes without QUIT.
    w->Settings.CommandLimitMs = 300;
    w->Promote1Click();
    ASSERT_EQ(dialogs.boxes.size(), 4u);
    EXPECT_EQ(dialogs.boxes[1].text, TxtS(txCancelQuestion));
    EXPECT_EQ(dialogs.boxes[1].style, kMbQuestionYesNo);
    EXPECT_EQ(dialogs.boxes[3].text, TxtS(txRunCancelled) + "\n\n" + Fmt(Txt(txRunCounts), 2, 0, 0, 3));
    EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsSent, rsSelected, rsSelected, rsSelected}));
    EXPECT_EQ(SavedStates(), States());
}

// While the server keeps the run waiting, the network line says for how long,
// with one connection or several (each session waits on a thread of its own:
// the line is that of the session whose event it shows); Cancel then ends the
// wait.
TEST_F(SendTest, TheProgressDialogShowsHowLongTheWaitHasLasted) {
  for (std::uint8_t connections : {1, 2}) {
    SCOPED_TRACE(connections);
    StartWith(2);
    SelectAll();
    w->Settings.Connections = connections;
    dialogs.boxes.clear();
    server.SetGreeting({"", false, true});
    const QString waited = QString::fromStdString(Fmt(Txt(txWaitedSeconds), Txt(txNetAwaitGreeting), 1));
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, waited] {
        TTFPro* progress = RunningProgressDialog();
        if (!progress || progress->LineText(1) != waited) return;
        timer->stop();
        timer->deleteLater();
        progress->findChild<QPushButton*>("BCancel")->click();
    });
    timer->start();
    dialogs.answers = {kIdYes, kIdYes, kIdOk};
    w->Promote1Click();
    ASSERT_EQ(dialogs.boxes.size(), 3u);
    EXPECT_EQ(dialogs.boxes[1].text, TxtS(txCancelQuestion));
    EXPECT_EQ(dialogs.boxes[2].text, TxtS(txRunCancelled) + "\n\n" + Fmt(Txt(txRunCounts), 0, 0, 0, 2));
    EXPECT_EQ(States(), std::vector<std::uint8_t>(2, rsSelected));
  }
}

// Outside the sending hours the question says when the run starts, the
// progress dialog counts down to it with no connection made, and Cancel ends
// the wait with everyone still waiting.
TEST_F(SendTest, OutsideTheSendingHoursTheDialogCountsDownAndCancelEndsIt) {
    struct ZoneBack {
        ~ZoneBack() { tzset(); }
    } zoneBack;
    ScopedEnv zone{"TZ", NoonZone()};
    tzset();
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    StartWith(2);
    SelectAll();
    // Every day but today, the whole day: the run goes on at midnight.
    w->Settings.WindowEnabled = 1;
    w->Settings.WindowFrom = 0;
    w->Settings.WindowUntil = 23 * 60 + 59;
    w->Settings.WindowDays = static_cast<std::uint8_t>(0x7F & ~(1 << ((today.tm_wday + 6) % 7)));
    dialogs.boxes.clear();
    const std::string countdown = Fmt(Txt(txHoursCountdown), "00:00 tomorrow", "");
    const QString shownPrefix = QString::fromStdString(countdown.substr(0, countdown.size() - 4));
    int connections = -1;
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
        TTFPro* progress = RunningProgressDialog();
        if (!progress || !progress->LineText(1).startsWith(shownPrefix)) return;
        timer->stop();
        timer->deleteLater();
        connections = server.Connections();
        progress->findChild<QPushButton*>("BCancel")->click();
    });
    timer->start();
    dialogs.answers = {kIdYes, kIdYes, kIdOk};
    w->Promote1Click();
    EXPECT_EQ(connections, 0) << "the countdown never showed, or a connection opened outside the hours";
    ASSERT_EQ(dialogs.boxes.size(), 3u);
    EXPECT_NE(dialogs.boxes[0].text.find("the run starts at 00:00 tomorrow."), std::string::npos) << dialogs.boxes[0].text;
    EXPECT_EQ(dialogs.boxes[1].text, TxtS(txCancelQuestion));
    EXPECT_EQ(dialogs.boxes[2].text, TxtS(txRunCancelled) + "\n\n" + Fmt(Txt(txRunCounts), 0, 0, 0, 2));
    EXPECT_EQ(States(), std::vector<std::uint8_t>(2, rsSelected));
}

TEST_F(SendTest, MarksThatCannotBeSavedAreReported) {
    StartWith(2);
    SelectAll();
    // The project's folder goes away while the run is on, so the follow-up save fails.
    std::string sub = folder.File("gone");
    std::filesystem::create_directory(sub);
    projectPath = sub + "/spring.zpr";
    w->ProjectFileName = projectPath;
    ASSERT_TRUE(w->SaveProject());
    server.SetHandler([sub](const std::string& line) {
        if (line == "QUIT\r\n") std::filesystem::remove_all(sub);
        return FakeSmtpServer::StandardReply(line);
    });
    dialogs.answers = {kIdYes, kIdOk, kIdOk, kIdOk};
    w->Promote1Click();
    ASSERT_EQ(dialogs.boxes.size(), 4u);
    // Why the save failed, then what that means for the marks.
    EXPECT_EQ(dialogs.boxes[2].text, Fmt(Txt(txFileNotSaved), projectPath, Txt(txSaveFaultNoFolder)));
    EXPECT_EQ(dialogs.boxes[2].style, kMbStop);
    EXPECT_EQ(dialogs.boxes[3].text, Fmt(Txt(txMarksNotSaved), projectPath));
    EXPECT_EQ(dialogs.boxes[3].style, kMbWarning);
    EXPECT_TRUE(w->ProjectModified);  // closing will still ask to save the marks
}

TEST_F(SendTest, ProgressDialogShowsTheRun) {
    StartWith(3, 1);
    SelectAll();
    // The server takes its time over the second recipient, so the dialog can be looked at meanwhile.
    server.SetHandler([](const std::string& line) {
        if (line == "RCPT TO:<c1@example.net>\r\n") QTest::qSleep(300);
        return FakeSmtpServer::StandardReply(line);
    });
    QString caption, status, contact, count;
    int bar = -1, barMax = -1;
    WhenServerGot(server, "RCPT TO:<c1@example.net>\r\n", [&] {
        TTFPro* p = RunningProgressDialog();
        ASSERT_NE(p, nullptr);
        caption = p->windowTitle();
        status = p->LineText(1);
        contact = p->LineText(2);
        count = p->LineText(3);
        bar = p->BarValue();
        barMax = p->BarMaximum();
    });
    dialogs.answers = {kIdYes, kIdOk};
    w->Promote1Click();
    EXPECT_EQ(caption.toStdString(), TxtS(txAltCaption));
    EXPECT_EQ(status.toStdString(), Fmt("%s: %s", Txt(txNetCommandPrefix), "RCPT TO:<c1@example.net>"));
    EXPECT_EQ(contact.toStdString(), Fmt(Txt(txProgressContact), "Editor 1, Contact 1", 1, 3));
    EXPECT_EQ(count.toStdString(), Fmt(Txt(txProgressCount), 1, 3));
    EXPECT_EQ(bar, 1);
    EXPECT_EQ(barMax, 3);
}

// With a pace and a day's limit the confirmation says how long the run
// takes and what the quota leaves (read from the account's history), and the
// progress dialog the time left as it goes.
TEST_F(SendTest, TheForecastBeforeAndTheTimeLeftDuringTheRun) {
    TempDir state;
    ScopedEnv stateHome{"XDG_STATE_HOME", state.Path()};
    StartWith(3);
    SelectAll();
    w->Settings.LimitMessagesPerMinute = 600;  // a message every 100 ms
    w->Settings.LimitRecipientsPerDay = 10;
    {
        // An earlier run through the same account an hour ago.
        const std::int64_t hourAgo = WallSeconds() - 3600;
        TQuotaHistory earlier(AccountQuotaPath(w->Settings, UserStateFolder()), [&] { return hourAgo; });
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(earlier.Take(10));
    }
    // The server holds its answer to the second recipient until the dialog has been read.
    std::mutex lock;
    std::condition_variable read;
    bool done = false;
    server.SetHandler([&](const std::string& line) {
        if (line == "RCPT TO:<c1@example.net>\r\n") {
            std::unique_lock<std::mutex> hold(lock);
            read.wait(hold, [&] { return done; });
        }
        return FakeSmtpServer::StandardReply(line);
    });
    QString count;
    WhenServerGot(server, "RCPT TO:<c1@example.net>\r\n", [&] {
        TTFPro* p = RunningProgressDialog();
        if (p) count = p->LineText(3);
        std::lock_guard<std::mutex> release(lock);
        done = true;
        read.notify_all();
    });
    dialogs.answers = {kIdYes, kIdOk};
    w->Promote1Click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    const std::string question = dialogs.boxes[0].text;
    const std::string forecast =
        "3 messages at 600 a minute: less than a minute\nIt fits in the day's quota: 6 of 10 recipients left.";
    // Before the closing question, after what the run is.
    const std::size_t at = question.find(forecast);
    ASSERT_NE(at, std::string::npos) << question;
    EXPECT_EQ(question.rfind(Fmt(Txt(txNormalQuestion), 3, 3, "127.0.0.1", w->Settings.ServerPort).substr(0, 20), 0),
              0u);
    EXPECT_EQ(question.find("\n\n", at + forecast.size()), at + forecast.size()) << question;
    EXPECT_EQ(count.toStdString(), Fmt(Txt(txProgressCountLeft), Fmt(Txt(txProgressCount), 1, 3), "less than a minute left"));
    EXPECT_EQ(dialogs.boxes[1].text, Completed(3, 0));
    // Without a pace or a limit the question is as it always was.
    SelectAll();
    w->Settings.LimitMessagesPerMinute = 0;
    w->Settings.LimitRecipientsPerDay = 0;
    dialogs.boxes.clear();
    dialogs.answers = {kIdNo};
    w->Promote1Click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txNormalQuestion), 3, 3, "127.0.0.1", w->Settings.ServerPort));
}

// The sample directory through a real SMTP server, read back with Python's
// email package: every message carries the rendered release.
TEST_F(SendTest, SampleDirectoryThroughARealServer) {
    TempDir out;
    InteropServer real("tests/interop/smtp_sink.py", {out.Path()});
    ASSERT_NO_FATAL_FAILURE(UseRealServerAndSample(real));
    for (std::uint8_t kind : {std::uint8_t(mkHtml), std::uint8_t(mkPlain)}) {
        w.reset();
        Start();
        ShowAndActivate();
        w->Settings.GroupSize = 50;
        w->Settings.MailKind = kind;
        F()->EdName->setText("Ann Sender");
        F()->EdEmail->setText("ann@example.com");
        F()->EdTitle->setText(QString::fromUtf8("Caf\xC3\xA9 opens"));
        SetReleaseText(QString::fromUtf8("First paragraph = 100%.\n.leading dot\n\nSecond one: na\xC3\xAFve."));
        projectPath = folder.File(kind == mkHtml ? "html.zpr" : "plain.zpr");
        w->ProjectFileName = projectPath;
        SelectAll();
        ASSERT_TRUE(w->SaveProject());
        dialogs.answers = {kIdYes, kIdOk};
        w->Promote1Click();
        EXPECT_EQ(dialogs.boxes.back().text, Completed(w->Directory->Count(), 0));
        dialogs.boxes.clear();
    }
    ASSERT_TRUE(real.Stop());
    int n = 0;
    std::size_t recipients = 0;
    auto lf = zarvo::test::LfLines;
    for (; FileExists(out.File(std::to_string(n) + ".info")); ++n) {
        std::string info = ReadFileBytes(out.File(std::to_string(n) + ".info"));
        for (std::size_t at = 0; (at = info.find("rcpt_to\t", at)) != std::string::npos; ++at) ++recipients;
        EXPECT_NE(info.find("mail_from\tann@example.com\n"), std::string::npos);
        EXPECT_NE(info.find("From_name\tAnn Sender\n"), std::string::npos);
        bool html = info.find("Content-Type\tmultipart/alternative\n") != std::string::npos;
        w->FormToRecord(w->Release);
        // Both projects hold the same release; only the kind differs. An HTML
        // release carries its plain text first. A single part's last line is
        // closed by the end marker's line end.
        std::string plain = ReadFileBytes(out.File(std::to_string(n) + ".part0"));
        EXPECT_EQ(lf(plain), lf(RenderPlainMail(*w->Release, "ann@example.com")) + (html ? "" : "\n")) << n;
        EXPECT_NE(info.find("part0_charset\tutf-8\n"), std::string::npos);
        if (!html) continue;
        std::string page = ReadFileBytes(out.File(std::to_string(n) + ".part1"));
        EXPECT_EQ(lf(page), lf(RenderHtmlMail(*w->Release, "ann@example.com", kHtmlMailCapacity))) << n;
        EXPECT_NE(info.find("part1_type\ttext/html\n"), std::string::npos);
    }
    const int contacts = w->Directory->Count();
    EXPECT_EQ(n, 2 * ((contacts + 49) / 50));
    EXPECT_EQ(recipients, static_cast<std::size_t>(2 * contacts));
}

// The sample directory over four connections through aiosmtpd, from the
// window: each contact gets exactly one copy, and the marks shown and saved
// are those of one connection.
TEST_F(SendTest, FourConnectionsThroughARealServer) {
    TempDir out;
    InteropServer real("tests/interop/smtp_sink.py", {out.Path()});
    ASSERT_NO_FATAL_FAILURE(UseRealServerAndSample(real));
    w.reset();
    Start();
    ShowAndActivate();
    w->Settings.GroupSize = 1;
    w->Settings.Connections = 4;
    ASSERT_NO_FATAL_FAILURE(CompleteAndSave());
    SelectAll();
    dialogs.answers = {kIdYes, kIdOk};
    w->Promote1Click();
    const int contacts = w->Directory->Count();
    ASSERT_GT(contacts, 8);
    EXPECT_EQ(dialogs.boxes.back().text, Completed(contacts, 0));
    EXPECT_EQ(States(), std::vector<std::uint8_t>(static_cast<std::size_t>(contacts), rsSent));
    EXPECT_EQ(SavedStates(), States());
    ASSERT_TRUE(real.Stop());
    std::map<std::string, int> copies;
    int n = 0;
    for (; FileExists(out.File(std::to_string(n) + ".info")); ++n) {
        std::string info = ReadFileBytes(out.File(std::to_string(n) + ".info"));
        for (std::size_t at = 0; (at = info.find("rcpt_to\t", at)) != std::string::npos; ++at)
            ++copies[info.substr(at + 8, info.find('\n', at) - at - 8)];
    }
    EXPECT_EQ(n, contacts);
    for (int i = 0; i < contacts; ++i) ASSERT_EQ(copies[w->Directory->Items(i)->EMail], 1) << i;
}

// The whole path of a new user, without a shell: the address book's export
// imported, two contacts corrected in the editor, forty journalists found by
// typing and selected, and the release sent through aiosmtpd.
TEST_F(SendTest, FromAnAddressBookToASentRelease) {
    TempDir out;
    InteropServer real("tests/interop/smtp_sink.py", {out.Path()});
    ASSERT_NO_FATAL_FAILURE(UseRealServerAndSample(real));
    std::string book = "First Name,Last Name,Display Name,Nickname,Primary Email,Secondary Email,Job Title,"
                       "Department,Organization\r\n";
    for (int i = 0; i < 45; ++i)
        book += Fmt("Jo%d,Reporter%d,,,jo%d@gazette.example.org,,Reporter,%s,Quillmere Gazette\r\n", i, i, i,
                    i < 40 ? "Politics" : "Sport");
    WriteFileBytes(folder.File("export.csv"), book);

    Start();
    ShowAndActivate();
    w->Settings.GroupSize = 10;
    F()->EdName->setText("Ann Sender");
    F()->EdEmail->setText("ann@example.com");
    F()->EdTitle->setText("Harbour news");
    SetReleaseText("The harbour opens.");
    const int sample = w->Directory->Count();

    dialogs.files = {folder.File("export.csv")};
    WhenModalOf<TFImport>([](TFImport* d) { d->ImportButton()->click(); });
    F()->ImportContacts1->trigger();
    ASSERT_EQ(w->Directory->Count(), sample + 45);

    // Two corrections: an address, and a desk that moves one out of politics.
    auto edit = [&](const QString& find, const std::function<void(TFContact*)>& change) {
        F()->EdAEngFilter->setText(find);
        QListView* upper = F()->LBAEng;
        if (Rows(upper) > 0) Pick(upper, 0);
        WhenModalOf<TFContact>([change](TFContact* d) {
            change(d);
            d->OkButton()->click();
        });
        F()->EditContact1->trigger();
    };
    edit("jo3@gazette", [](TFContact* d) { d->Form()->EdContactEMail->setText("joanna3@gazette.example.org"); });
    edit("jo7@gazette", [](TFContact* d) { d->Form()->EdDetail1->setText("Sport"); });
    // Jo40, who covered sport, now covers politics too.
    edit("jo40@gazette", [](TFContact* d) { d->Form()->EdDetail1->setText("Politics and sport"); });

    F()->EdAEngFilter->setText("quillmere POLITICS");
    F()->BSelectAll->click();
    F()->EdAEngFilter->clear();
    std::int32_t selected = 0;
    CountStates(*w->Directory, &selected, nullptr);
    ASSERT_EQ(selected, 40);

    projectPath = folder.File("harbour.zpr");
    w->ProjectFileName = projectPath;
    ASSERT_TRUE(w->SaveProject());
    dialogs.answers = {kIdYes, kIdOk};
    w->Promote1Click();
    EXPECT_EQ(dialogs.boxes.back().text, Completed(40, 0));
    ASSERT_TRUE(real.Stop());

    std::set<std::string> reached;
    int messages = 0;
    for (; FileExists(out.File(std::to_string(messages) + ".info")); ++messages) {
        const std::string info = ReadFileBytes(out.File(std::to_string(messages) + ".info"));
        for (std::size_t at = 0; (at = info.find("rcpt_to\t", at)) != std::string::npos;) {
            at += 8;
            reached.insert(info.substr(at, info.find('\n', at) - at));
        }
    }
    EXPECT_EQ(messages, 4);
    std::set<std::string> want;
    for (int i = 0; i <= 40; ++i)
        if (i != 7) want.insert(i == 3 ? "joanna3@gazette.example.org" : Fmt("jo%d@gazette.example.org", i));
    EXPECT_EQ(reached, want);
}

namespace {

// A provider's server that takes mail only over STARTTLS on its port, or over
// TLS from the start, and only after a login: set up in the preferences as a
// user does it, the password asked once at the first sending and then taken
// from the desktop's keyring.
TEST_F(SendTest, ThroughAProviderFromThePreferencesAlone) {
    ASSERT_TRUE(PrivateSecretService::Shared().Running()) << PrivateSecretService::Shared().Problem();
    StartWith(3, 2);
    const char kUser[] = "ann@provider.example";
    int asked = 0;
    struct Case { const char* mode; const char* security; } cases[] = {{"starttls", "STARTTLS"}, {"tls", "TLS from the start"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SecureServerOptions o;
        o.mode = c.mode;
        o.user = kUser;
        o.password = "pr0vider pass";
        SecureSmtpServer real(o);
        ASSERT_NE(real.Port(), 0);
        WhenModalOf<TFOptions>([&](TFOptions* d) {
            Ui::TFOptions& f = *d->Form();
            f.EdServer->setText("localhost");
            f.PageControl1->setCurrentWidget(f.TabSheet2);
            f.CBSecurity->setCurrentIndex(f.CBSecurity->findText(c.security));
            f.EdPort->setText(QString::number(real.Port()));
            if (!f.CBAuth->isChecked()) f.CBAuth->click();
            f.EdUser->setText(kUser);
            f.BOk->click();
        });
        w->Preferences1Click();
        SelectAll();
        if (asked == 0) {
            WhenModalOf<QInputDialog>([&](QInputDialog* ask) {
                ++asked;
                EXPECT_EQ(ask->textEchoMode(), QLineEdit::Password);
                QTest::keyClicks(ask->findChild<QLineEdit*>(), "pr0vider pass");
                ask->accept();
            });
        }
        // The login is not the sender's address (ann@example.com): warned before the question.
        dialogs.answers = {kIdOk, kIdYes, kIdOk};
        w->Promote1Click();
        ASSERT_EQ(dialogs.boxes.size(), 3u);
        EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txLoginNotSender), kUser, "ann@example.com"));
        EXPECT_EQ(dialogs.boxes.back().text, Completed(3, 0));
        dialogs.boxes.clear();
        EXPECT_TRUE(real.Stop());
        EXPECT_EQ(real.Logins(), std::vector<std::string>{std::string("PLAIN\t") + kUser + "\tok\ttls"});
        ASSERT_EQ(real.MessageCount(), 2);
        EXPECT_EQ(InfoField(real.Info(0), "Subject"), "Our news");
        EXPECT_NE(ReadFileBytes(real.File(0, "part0")).find("Second one."), std::string::npos);
        EXPECT_EQ(States(), std::vector<std::uint8_t>(3, rsSent));
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(ReadFileBytes(SettingsPath()).find("pr0vider"), std::string::npos);
}

// A server that no longer takes a password, as Microsoft's says it: the run
// stops with the reply, and the window offers the provider's sign-in: the
// Preferences open on it, the preset chosen and "Sign in..." focused. A
// password merely wrong offers nothing.
TEST_F(SendTest, APasswordTheProviderNoLongerTakesOffersItsSignIn) {
    ASSERT_TRUE(PrivateSecretService::Shared().Running()) << PrivateSecretService::Shared().Problem();
    StartWith(2, 2);
    struct Case { const char* refusal; bool offered; } cases[] = {
        {"535 5.7.139 Authentication unsuccessful, basic authentication is disabled.", true},
        {"", false},  // aiosmtpd's own 535 5.7.8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        SecureServerOptions o;
        o.user = "ann@example.com";
        o.password = "the right one";
        o.refusal = c.refusal;
        SecureSmtpServer real(o);
        ASSERT_NE(real.Port(), 0);
        std::strcpy(w->Settings.SmtpServer, "localhost");
        w->Settings.ServerPort = real.Port();
        w->Settings.Security = ssStartTls;
        w->Settings.UseAuth = 1;
        w->Settings.AuthMethod = amPassword;
        std::strcpy(w->Settings.SmtpUser, "ann@example.com");
        KeepPassword(w->Settings, "a wrong one");
        SelectAll();
        bool opened = false;
        if (c.offered) {
            WhenModalOf<TFOptions>([&](TFOptions* d) {
                opened = true;
                Ui::TFOptions& f = *d->Form();
                EXPECT_EQ(f.CBPreset->currentData().toString().toStdString(), "microsoft365");
                EXPECT_EQ(f.PageControl1->currentWidget(), f.TabSheet2);
                EXPECT_EQ(d->focusWidget(), f.BSignIn);
                EXPECT_EQ(f.CBAuthMethod->currentIndex(), amOAuth);
                EXPECT_TRUE(f.BSignIn->isEnabled());
                EXPECT_EQ(f.EdUser->text(), "ann@example.com");
                f.BCancel->click();
            });
        }
        dialogs.answers = {kIdYes, kIdOk};
        if (c.offered) dialogs.answers.push_back(kIdYes);
        w->Promote1Click();
        ASSERT_EQ(dialogs.boxes.size(), c.offered ? 3u : 2u);
        if (c.offered) {
            EXPECT_NE(dialogs.boxes[1].text.find("Microsoft wants its sign-in"), std::string::npos) << dialogs.boxes[1].text;
            EXPECT_EQ(dialogs.boxes[2].text, Fmt(Txt(txOfferSignIn), Txt(txSignInMicrosoft), "Microsoft 365"));
        }
        EXPECT_EQ(opened, c.offered);
        dialogs.boxes.clear();
        EXPECT_EQ(w->Settings.AuthMethod, amPassword);  // Cancel: nothing taken over
        EXPECT_TRUE(real.Stop());
        EXPECT_EQ(real.MessageCount(), 0);
        EXPECT_EQ(States(), std::vector<std::uint8_t>(2, rsSelected));
    }
}

}  // namespace

// One run of a project at a time: while another run holds the project, the
// window neither sends nor saves over the marks that run will save.
TEST_F(SendTest, AProjectAnotherRunHoldsIsNeitherSentNorSaved) {
    StartWith(3);
    SelectAll();
    TProjectLock other;
    ASSERT_EQ(other.Take(projectPath), TProjectLock::TResult::Taken);
    dialogs.answers = {kIdOk, kIdOk};
    w->Promote1Click();
    EXPECT_FALSE(w->SaveProject());
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txProjectBusyRun), projectPath));
    EXPECT_EQ(dialogs.boxes[1].text, Fmt(Txt(txProjectBusySave), projectPath));
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(3, rsUnselected));

    other.Release();
    dialogs.boxes.clear();
    dialogs.answers = {kIdYes, kIdOk};
    w->Promote1Click();
    EXPECT_EQ(RcptCount(), 3);
    EXPECT_EQ(SavedStates(), std::vector<std::uint8_t>(3, rsSent));
}

// Another program's run (a scheduled send) saved its marks after this window
// read the project: the window's run mails only those still waiting.
TEST_F(SendTest, MarksAnotherRunSavedAreNotMailedAgain) {
    StartWith(4);
    SelectAll();
    ASSERT_TRUE(w->SaveProject());
    {
        TMediaDirectory dir;
        ASSERT_TRUE(LoadDirectoryFile(&dir, folder.File(Txt(txDirectoryFileName))));
        Record r = NewRecord();
        ASSERT_TRUE(ReadProjectFile(projectPath, r.get(), &dir));
        dir.Items(0)->State = rsSent;
        dir.Items(2)->State = rsRefused;
        ASSERT_TRUE(WriteProjectFile(projectPath, r.get(), &dir));
    }
    dialogs.answers = {kIdYes, kIdOk};
    w->Promote1Click();
    EXPECT_EQ(dialogs.boxes[0].text, Fmt(Txt(txSentSkippedNote), 1) + "\n\n" +
                                         Fmt(Txt(txNormalQuestion), 2, 2, "127.0.0.1", w->Settings.ServerPort));
    std::vector<std::string> rcpts;
    for (const std::string& c : server.Commands())
        if (c.rfind("RCPT TO:", 0) == 0) rcpts.push_back(c);
    EXPECT_EQ(rcpts, (std::vector<std::string>{"RCPT TO:<c1@example.net>\r\n", "RCPT TO:<c3@example.net>\r\n"}));
    EXPECT_EQ(SavedStates(), (std::vector<std::uint8_t>{rsSent, rsSent, rsRefused, rsSent}));
}
