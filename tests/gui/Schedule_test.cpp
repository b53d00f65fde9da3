// Send At: the real main window (offscreen) schedules the saved project's
// command-line send through recording stand-ins for systemd-run and
// systemctl, shows and cancels it, and without a systemd user instance keeps
// the send in the window and makes it through the progress dialog.
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <filesystem>

#include "GuiTestSupport.h"
#include "app/SendAtDialog.h"
#include "mailing/ScheduledSend.h"
#include "media/Selection.h"
#include "net/SmtpClient.h"
#include "project/ProjectFile.h"
#include "mailing/SendReport.h"
#include "support/ChildProgram.h"
#include "support/FakeSmtpServer.h"
#include "support/InteropServer.h"
#include "support/NetTestSupport.h"
#include "support/StandInSystemd.h"
#include "ui_MainWindow.h"
#include "ui_SendAtDialog.h"

using namespace zarvo;
using namespace zarvo::test;

namespace {

class ScheduleTest : public MainWindowTest {
protected:
    void SetUp() override {
        SendThrough(server.Port());
        WriteDirectory(2);
        Start();
        ShowAndActivate();
        F()->EdName->setText("Ann Sender");
        F()->EdEmail->setText("ann@example.com");
        F()->EdTitle->setText("Big news");
        F()->EdSubject->setText("Our news");
        F()->EdDecrip->setPlainText("The text.");
        for (int i = 0; i < w->Directory->Count(); ++i) w->Directory->Items(i)->State = rsSelected;
        w->FillMediaLists();
        // A folder whose name the manager or a shell would read as more than a name.
        std::filesystem::create_directory(folder.File("Press $HOME 100% 'kit'"));
        projectPath = folder.File("Press $HOME 100% 'kit'/-spring release.zpr");
        w->ProjectFileName = projectPath;
        ASSERT_TRUE(w->SaveProject());
    }
    void TearDown() override {
        SmtpSetHostNameSource(nullptr);
        MainWindowTest::TearDown();
    }

    // Send At with the dialog answered: this time, and the release line or not.
    void SendAt(const QDateTime& at, bool releaseLine) {
        WhenModalOf<TSendAtDialog>([at, releaseLine](TSendAtDialog* d) {
            d->Form()->EdSendAt->setDateTime(at);
            d->Form()->CbReleaseLine->setChecked(releaseLine);
            d->accept();
        });
        w->SendAt1Click();
    }

    Record Saved() const {
        Record r = NewRecord();
        EXPECT_TRUE(ReadProjectFile(projectPath, r.get(), nullptr));
        return r;
    }

    std::string Shown() const { return F()->GroupBoxSchedule->title().toStdString(); }

    const QDateTime at{QDate::currentDate().addDays(2), QTime(7, 0)};
    StandInSystemd systemd;
    FakeSmtpServer server;
    std::string projectPath;
};

}  // namespace

TEST_F(ScheduleTest, ScheduledShownReopenedAndCancelled) {
    // Unsaved changes: the scheduled run reads the file, so it asks first.
    F()->EdTitle->setText("Bigger news");
    F()->EdTitle->setModified(true);  // as typing leaves it
    dialogs.answers = {kIdNo};
    w->SendAt1Click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, TxtS(txScheduleSaveFirst));
    EXPECT_TRUE(systemd.Calls().empty());

    dialogs.answers = {kIdYes, kIdOk};  // save, then the notice
    SendAt(at, true);
    const auto runs = systemd.CallsOf("systemd-run");
    ASSERT_EQ(runs.size(), 1u);
    const std::vector<std::string>& argv = runs[0];
    ASSERT_GE(argv.size(), 5u);
    // The saved project, absolute, every "$" doubled for the manager; the run knows it is a timer's.
    EXPECT_EQ(std::vector<std::string>(argv.end() - 5, argv.end()),
              (std::vector<std::string>{"--", ExecutablePath(), "--send",
                                        folder.File("Press $$HOME 100% 'kit'/-spring release.zpr"), "--scheduled"}));
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--on-calendar=" + ScheduleCalendar(at.toSecsSinceEpoch())),
              argv.end());
    EXPECT_EQ(dialogs.boxes.back().style, kMbInformation);
    EXPECT_EQ(dialogs.boxes.back().text.rfind("The release will be sent at ", 0), 0u) << dialogs.boxes.back().text;

    // The release line took the time; the file keeps the schedule and the edit.
    EXPECT_TRUE(F()->RBOnDate->isChecked());
    EXPECT_EQ(F()->EdReleaseOn->text(), ReleaseLineText(at));
    Record saved = Saved();
    EXPECT_EQ(saved->ScheduledAt, at.toSecsSinceEpoch());
    const std::string unit = saved->ScheduleUnit;
    EXPECT_TRUE(IsScheduleUnitName(unit)) << unit;
    EXPECT_STREQ(saved->Headline, "Bigger news");
    EXPECT_STREQ(saved->ReleaseDate, ReleaseLineText(at).toStdString().c_str());
    EXPECT_EQ(saved->ReleaseOnDate, 1);
    EXPECT_FALSE(w->ProjectModified);
    EXPECT_NE(Shown().find(", waiting"), std::string::npos) << Shown();
    EXPECT_TRUE(F()->BScheduleCancel->isEnabled());

    // Opened again, the page asks systemd whether the timer is still there.
    ASSERT_TRUE(w->LoadProject());
    w->RecordToForm(w->Release);
    EXPECT_NE(Shown().find(", waiting"), std::string::npos) << Shown();
    EXPECT_EQ(systemd.Calls().back(), (std::vector<std::string>{"systemctl", "--user", "show", "--property=SubState", "--value", "--",
                                        unit + ".timer"}));

    dialogs.answers = {kIdYes};
    F()->BScheduleCancel->click();
    EXPECT_NE(std::find(systemd.Calls().begin(), systemd.Calls().end(),
                        std::vector<std::string>{"systemctl", "--user", "stop", "--", unit + ".timer"}),
              systemd.Calls().end());
    EXPECT_EQ(Shown(), TxtS(txScheduleNone));
    EXPECT_FALSE(F()->BScheduleCancel->isEnabled());
    EXPECT_EQ(Saved()->ScheduledAt, 0);

    // Scheduled again; once the timer has gone (it ran), the page says so.
    dialogs.answers = {kIdOk};
    SendAt(at, false);
    systemd.ElapseTimers();
    w->ShowSchedule(*w->Release);
    EXPECT_NE(Shown().find(", done or stopped"), std::string::npos) << Shown();
    EXPECT_EQ(F()->GroupBoxSchedule->toolTip().toStdString(), TxtS(txScheduleGoneHint));
    EXPECT_FALSE(F()->BScheduleCancel->isEnabled());
}

// Contacts that have had the release already are named in the Send At dialog
// itself: the only box is the notice that the send is scheduled.
TEST_F(ScheduleTest, AlreadySentContactsAreNamedInTheDialogNotInABoxOfTheirOwn) {
    w->Directory->Items(0)->State = rsSent;
    ASSERT_TRUE(w->SaveProject());
    std::string note;
    bool noteShown = false;
    WhenModalOf<TSendAtDialog>([&](TSendAtDialog* d) {
        note = d->Form()->LbSendAtNote->text().toStdString();
        noteShown = d->Form()->LbSendAtNote->isVisibleTo(d);
        d->Form()->EdSendAt->setDateTime(at);
        d->accept();
    });
    dialogs.answers = {kIdOk};
    w->SendAt1Click();
    EXPECT_TRUE(noteShown);
    EXPECT_EQ(note, Fmt(Txt(txSentSkippedNote), 1));
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbInformation);
    EXPECT_EQ(dialogs.boxes[0].text.rfind("The release will be sent at ", 0), 0u) << dialogs.boxes[0].text;
    EXPECT_EQ(systemd.CallsOf("systemd-run").size(), 1u);

    // With nobody sent, the dialog has no such line.
    w->Directory->Items(0)->State = rsSelected;
    ASSERT_TRUE(w->SaveProject());
    WhenModalOf<TSendAtDialog>([&](TSendAtDialog* d) {
        noteShown = d->Form()->LbSendAtNote->isVisibleTo(d);
        d->reject();
    });
    w->SendAt1Click();
    EXPECT_FALSE(noteShown);
}

TEST_F(ScheduleTest, TheSizeQuestionIsAskedNowAndCarriedToTheCommand) {
    w->Settings.AttachmentLimit = 10;
    const std::string photo = folder.File("photo.jpg");
    WriteFileBytes(photo, std::string(100, 'j'));
    dialogs.files = {photo};
    F()->BAttachAdd->click();
    ASSERT_TRUE(w->SaveProject());
    for (int answer : {kIdNo, kIdYes}) {
        SCOPED_TRACE(answer == kIdYes ? "yes" : "no");
        const std::size_t before = systemd.CallsOf("systemd-run").size();
        dialogs.answers = {answer};
        if (answer == kIdYes) {
            dialogs.answers.push_back(kIdOk);
            SendAt(at, false);
        } else {
            w->SendAt1Click();  // declined: no dialog, nothing scheduled
        }
        const auto runs = systemd.CallsOf("systemd-run");
        ASSERT_EQ(runs.size(), before + (answer == kIdYes ? 1 : 0));
        if (answer == kIdYes) EXPECT_EQ(*(runs.back().end() - 2), "--accept-size");
    }
    // A missing attachment stops it before the time is even asked.
    std::filesystem::remove(photo);
    dialogs.answers = {kIdOk};
    w->SendAt1Click();
    EXPECT_NE(dialogs.boxes.back().text.find("photo.jpg"), std::string::npos) << dialogs.boxes.back().text;
    EXPECT_EQ(systemd.CallsOf("systemd-run").size(), 1u);
}

TEST_F(ScheduleTest, WithoutAUserInstanceTheWindowSendsAtTheTime) {
    systemd.WithoutUserManager();
    dialogs.answers = {kIdNo};  // the offer declined
    SendAt(at, false);
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbQuestionYesNo);
    // What it means for the user, not what systemctl said.
    const std::string offer = TxtS(txScheduleNoManager);
    EXPECT_EQ(dialogs.boxes[0].text.rfind(offer.substr(0, offer.find('\n')), 0), 0u) << dialogs.boxes[0].text;
    EXPECT_EQ(dialogs.boxes[0].text.find("Failed to connect to bus"), std::string::npos) << dialogs.boxes[0].text;
    EXPECT_EQ(w->WindowSendAt(), 0);
    EXPECT_TRUE(systemd.CallsOf("systemd-run").empty());

    dialogs.answers = {kIdYes};
    SendAt(at, false);
    EXPECT_EQ(w->WindowSendAt(), at.toSecsSinceEpoch());
    EXPECT_NE(Shown().find(", in this window"), std::string::npos) << Shown();
    EXPECT_TRUE(F()->BScheduleCancel->isEnabled());
    EXPECT_EQ(Saved()->ScheduledAt, 0);  // nothing of it in the file
    // Closing the window would take the send with it: it asks.
    dialogs.answers = {kIdNo};
    EXPECT_FALSE(w->FormCloseQuery());
    EXPECT_EQ(dialogs.boxes.back().text, TxtS(txScheduleCloseQuestion));

    dialogs.answers = {kIdYes};
    F()->BScheduleCancel->click();
    EXPECT_EQ(w->WindowSendAt(), 0);
    EXPECT_EQ(Shown(), TxtS(txScheduleNone));

    // At the time: the usual run in the progress dialog, without the
    // confirmation asked when it was scheduled; only the summary is shown.
    dialogs.answers = {kIdYes};
    SendAt(at, false);
    const std::size_t boxes = dialogs.boxes.size();
    dialogs.answers = {kIdOk};
    w->SendScheduledNow();
    ASSERT_EQ(dialogs.boxes.size(), boxes + 1);
    EXPECT_EQ(dialogs.boxes.back().text.rfind(TxtS(txRunCompleted), 0), 0u) << dialogs.boxes.back().text;
    EXPECT_EQ(server.Messages().size(), 2u);
    EXPECT_EQ(w->WindowSendAt(), 0);
    TMediaDirectory dir;
    ASSERT_TRUE(LoadDirectoryFile(&dir, UserDirectoryPath()));
    Record r = NewRecord();
    ASSERT_TRUE(ReadProjectFile(projectPath, r.get(), &dir));
    for (int i = 0; i < dir.Count(); ++i) EXPECT_EQ(dir.Items(i)->State, rsSent) << i;
}

// When the timer elapses, the manager runs the command it was given: here the
// recorded words, with a copy of the program in the window's folder in place of
// this test, through a real SMTP server. It saves its marks and report as any
// run; the window, still open, must not save its older marks over them.
// The whole kit, as a user sends it at seven tomorrow morning: a photo and a
// fact sheet, each journalist greeted by name, through the command the timer
// runs; read back by Python's email package.
TEST_F(ScheduleTest, TheTimersRunSendsTheKitAndItsMarksAreNotLostToTheOpenWindow) {
    std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);
    for (int i = 0; i < 6000; ++i) jpeg += static_cast<char>(i * 7 % 256);
    jpeg += "\xFF\xD9";
    const std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n" + std::string(3000, 'x') + "\n%%EOF\n";
    WriteFileBytes(folder.File("photo.jpg"), jpeg);
    WriteFileBytes(folder.File("facts.pdf"), pdf);
    dialogs.files = {folder.File("photo.jpg") + "\n" + folder.File("facts.pdf")};
    F()->BAttachAdd->click();
    F()->EdSubject->setText("Our news for {outlet}");
    F()->EdDecrip->setPlainText("Dear {name|Editor},\n\nthe text.");
    ASSERT_TRUE(w->SaveProject());
    const QDateTime seven(QDate::currentDate().addDays(1), QTime(7, 0));
    dialogs.answers = {kIdOk};
    SendAt(seven, false);
    const auto runs = systemd.CallsOf("systemd-run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), "--on-calendar=" + ScheduleCalendar(seven.toSecsSinceEpoch())),
              runs[0].end());
    std::vector<std::string> command = AsTheManagerRunsIt(runs[0]);
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(command[0], ExecutablePath());
    command[0] = folder.File("zarvo-press-release");
    std::filesystem::copy_file(ZARVO_BIN_DIR "/zarvo-press-release", command[0]);
    WriteFileBytes(folder.File(kBuildFolderMarker), "");
    TempDir out;
    InteropServer real("tests/interop/smtp_sink.py", {out.Path()});
    ASSERT_NE(real.Port(), 0);
    WriteSettings([&real](TSettings& s) {
        std::strcpy(s.SmtpServer, "127.0.0.1");
        s.ServerPort = real.Port();
    });
    const int code = RunProgram(command, folder.File("out.txt"), folder.File("err.txt"));
    ASSERT_EQ(code, 0) << ReadFileBytes(folder.File("out.txt")) << ReadFileBytes(folder.File("err.txt"));
    ASSERT_TRUE(real.Stop());
    int messages = 0;
    for (int n = 0; FileExists(out.File(std::to_string(n) + ".info")); ++n, ++messages) {
        const std::string base = out.File(std::to_string(n));
        const std::string info = ReadFileBytes(base + ".info");
        auto field = [&info](const std::string& name) {
            const std::size_t at = info.find(name + "\t");
            return at == std::string::npos ? std::string("(missing)")
                                           : info.substr(at + name.size() + 1, info.find('\n', at) - at - name.size() - 1);
        };
        const std::string who = "Contact " + std::to_string(n), desk = "Editor " + std::to_string(n);
        SCOPED_TRACE(who);
        EXPECT_EQ(field("To_name"), who);
        EXPECT_EQ(field("subject_text"), "Our news for " + who);
        EXPECT_EQ(field("header_defects"), "0");
        ASSERT_EQ(field("parts"), "4");  // the text, its HTML twin, the photo, the fact sheet
        EXPECT_NE(ReadFileBytes(base + ".part0").find("Dear " + desk + ","), std::string::npos);
        EXPECT_NE(ReadFileBytes(base + ".part1").find("Dear " + desk + ","), std::string::npos);
        EXPECT_EQ(field("part2_type"), "image/jpeg");
        EXPECT_EQ(field("part2_filename"), "photo.jpg");
        EXPECT_EQ(ReadFileBytes(base + ".part2"), jpeg);
        EXPECT_EQ(field("part3_type"), "application/pdf");
        EXPECT_EQ(field("part3_filename"), "facts.pdf");
        EXPECT_EQ(ReadFileBytes(base + ".part3"), pdf);
    }
    EXPECT_EQ(messages, 2);
    // Its report is the one of any run, beside the project.
    EXPECT_NE(ReadFileBytes(ReportPath(projectPath)).find("c1@example.net"), std::string::npos);
    auto savedStates = [this] {
        TMediaDirectory dir;
        EXPECT_TRUE(LoadDirectoryFile(&dir, UserDirectoryPath()));
        Record r = NewRecord();
        EXPECT_TRUE(ReadProjectFile(projectPath, r.get(), &dir));
        std::vector<std::uint8_t> states;
        for (int i = 0; i < dir.Count(); ++i) states.push_back(dir.Items(i)->State);
        return states;
    };
    ASSERT_EQ(savedStates(), std::vector<std::uint8_t>(2, rsSent));

    F()->EdSubject->setText("Our news, again");
    F()->EdSubject->setModified(true);
    dialogs.answers = {kIdNo};
    const std::size_t boxes = dialogs.boxes.size();
    EXPECT_FALSE(w->SaveProject());
    ASSERT_EQ(dialogs.boxes.size(), boxes + 1);
    EXPECT_EQ(dialogs.boxes.back().text, Fmt(Txt(txProjectChangedOutside), projectPath));
    EXPECT_EQ(savedStates(), std::vector<std::uint8_t>(2, rsSent));
    EXPECT_TRUE(w->isWindowModified());
    // Asked once: the user's Yes replaces it, and the next save asks no more.
    dialogs.answers = {kIdYes};
    EXPECT_TRUE(w->SaveProject());
    EXPECT_EQ(savedStates(), std::vector<std::uint8_t>(2, rsSelected));
    EXPECT_TRUE(w->SaveProject());
    EXPECT_EQ(dialogs.boxes.size(), boxes + 2);
}

TEST(SendAtTime, TheReleaseLineAndTheProposedTime) {
    GuiApp();
    const QDateTime now(QDate(2026, 12, 20), QTime(22, 15));
    const QDateTime tomorrowMorning(QDate(2026, 12, 21), QTime(7, 0));
    const QDateTime christmas(QDate(2026, 12, 25), QTime(8, 30));
    struct Case {
        QString line;
        QDateTime named;     // invalid: names no time
        QDateTime proposed;  // what Send At offers
    } cases[] = {
        {ReleaseLineText(christmas), christmas, christmas},
        {"2026-12-25 08:30", christmas, christmas},
        {"  2026-12-25  ", QDateTime(QDate(2026, 12, 25), QTime(7, 0)), QDateTime(QDate(2026, 12, 25), QTime(7, 0))},
        {"2026-12-01 09:00", QDateTime(QDate(2026, 12, 1), QTime(9, 0)), tomorrowMorning},  // passed
        {"after the trade fair", QDateTime(), tomorrowMorning},
        {"", QDateTime(), tomorrowMorning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(ReleaseLineTime(c.line), c.named);
        EXPECT_EQ(ProposedSendTime(c.line, now), c.proposed);
    }
}
