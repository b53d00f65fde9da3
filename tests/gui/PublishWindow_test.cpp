// "Publish" in the real main window (offscreen): an embargo set on the Release
// page has the user timer (the recording systemd stand-ins) publish at its
// time and labels the project; without one the release goes up on the
// newsroom folder at once and the project records it; with the note asked
// for, the window's publication at the embargo tells the contacts the release
// reached, through a real SMTP server, once.
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <cstring>

#include "GuiTestSupport.h"
#include "mailing/ScheduledSend.h"
#include "project/ProjectFile.h"
#include "base/TextFormat.h"
#include "render/Newsroom.h"
#include "support/InteropServer.h"
#include "support/StandInSystemd.h"
#include "ui_MainWindow.h"

using namespace zarvo;
using namespace zarvo::test;

namespace {

class PublishWindowTest : public MainWindowTest {
protected:
    void SetUp() override {
        WriteSettings([this](TSettings& s) {
            s.ShowAbout = 0;
            CopyToSlot(s.NewsroomTarget, sizeof s.NewsroomTarget, site.Path());
            CopyToSlot(s.NewsroomUrl, sizeof s.NewsroomUrl, "https://news.example.test/");
        });
        WriteDirectory(1);
        Start();
        ShowAndActivate();
        F()->EdName->setText("Ann Sender");
        F()->EdCompany->setText("Zarvo");
        F()->EdEmail->setText("ann@example.com");
        F()->EdTitle->setText("Big news");
        F()->EdDecrip->setPlainText("The text.");
        w->ProjectFileName = folder.File("spring.zpr");
        ASSERT_TRUE(w->SaveProject());
    }

    Record Saved() const {
        Record r = NewRecord();
        EXPECT_TRUE(ReadProjectFile(folder.File("spring.zpr"), r.get(), nullptr));
        return r;
    }

    TempDir site;
    StandInSystemd systemd;
};

}  // namespace

TEST_F(PublishWindowTest, AnEmbargoSchedulesThePublicationAndNoneGoesUpAtOnce) {
    F()->CBEmbargo->click();
    ASSERT_TRUE(F()->EdEmbargo->isEnabled());
    const QDateTime at(QDate::currentDate().addDays(2), QTime(10, 0));
    F()->EdEmbargo->setDateTime(at);
    dialogs.answers = {kIdYes, kIdOk};  // save first, then the notice
    w->Publish1Click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[0].text, TxtS(txNewsroomSaveFirst));
    const auto runs = systemd.CallsOf("systemd-run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(AsTheManagerRunsIt(runs[0]),
              (std::vector<std::string>{ExecutablePath(), "--publish", folder.File("spring.zpr")}));
    EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), "--on-calendar=" + ScheduleCalendar(at.toSecsSinceEpoch())),
              runs[0].end());
    EXPECT_TRUE(site.List().empty());
    Record saved = Saved();
    EXPECT_EQ(saved->EmbargoAt, at.toSecsSinceEpoch());
    EXPECT_EQ(saved->EmbargoOffsetMinutes * 60, at.offsetFromUtc());
    EXPECT_EQ(saved->PublishScheduledAt, at.toSecsSinceEpoch());
    EXPECT_EQ(saved->PublishedAt, 0);
    EXPECT_EQ(std::string(saved->PublishedUrl).rfind("https://news.example.test/", 0), 0u);
    EXPECT_EQ(F()->LbPublished->text().toStdString().rfind("Publication at ", 0), 0u);
    // Opened again, the page shows the embargo as it was set.
    w->RecordToForm(saved.get());
    EXPECT_TRUE(F()->CBEmbargo->isChecked());
    EXPECT_EQ(F()->EdEmbargo->dateTime(), at);
}

TEST_F(PublishWindowTest, WithoutAnEmbargoTheReleaseGoesUpAndTheProjectRecordsIt) {
    dialogs.answers = {kIdOk};
    w->Publish1Click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbInformation);
    EXPECT_TRUE(systemd.Calls().empty());
    Record saved = Saved();
    ASSERT_NE(saved->PublishedAt, 0);
    const std::string page = std::string(saved->PublishedSlug) + ".html";
    EXPECT_STREQ(saved->PublishedUrl, ("https://news.example.test/" + page).c_str());
    EXPECT_NE(ReadFileBytes(site.File(page)).find("Big news"), std::string::npos);
    EXPECT_NE(ReadFileBytes(site.File(std::string(kIndexName))).find(page), std::string::npos);
    EXPECT_EQ(F()->LbPublished->text().toStdString().rfind("Published ", 0), 0u);
}

TEST_F(PublishWindowTest, WithoutAUserInstanceTheWindowPublishesAtTheEmbargo) {
    systemd.WithoutUserManager();
    F()->CBEmbargo->click();
    const QDateTime at(QDate::currentDate().addDays(2), QTime(10, 0));
    F()->EdEmbargo->setDateTime(at);
    dialogs.answers = {kIdYes, kIdNo};  // save first; the window's offer declined
    w->Publish1Click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[1].text.rfind("No systemd user instance could take the publication", 0), 0u)
        << dialogs.boxes[1].text;
    EXPECT_EQ(w->WindowPublishAt(), 0);

    dialogs.answers = {kIdYes};
    w->Publish1Click();
    EXPECT_EQ(w->WindowPublishAt(), at.toSecsSinceEpoch());
    EXPECT_EQ(Saved()->PublishScheduledAt, at.toSecsSinceEpoch());
    EXPECT_TRUE(site.List().empty());
    // Closing would drop it: the window asks.
    dialogs.answers = {kIdNo};
    EXPECT_FALSE(w->FormCloseQuery());
    EXPECT_EQ(dialogs.boxes.back().text, TxtS(txNewsroomCloseQuestion));

    // The timer's moment before the embargo has passed publishes nothing.
    dialogs.answers = {kIdOk};
    w->PublishScheduledNow();
    EXPECT_TRUE(site.List().empty());
    EXPECT_EQ(dialogs.boxes.back().text, Fmt(Txt(txNewsroomEmbargoed), EmbargoTimeText(*w->Release)));

    // Scheduled again, and at the time (the clock cannot be moved here: the
    // embargo is moved to the moment just passed), it goes up from the window.
    dialogs.answers = {kIdYes};
    w->Publish1Click();
    ASSERT_EQ(w->WindowPublishAt(), at.toSecsSinceEpoch());
    w->Release->EmbargoAt = QDateTime::currentSecsSinceEpoch() - 1;
    const std::size_t boxes = dialogs.boxes.size();
    w->PublishScheduledNow();
    EXPECT_EQ(dialogs.boxes.size(), boxes);  // nobody need be at the screen
    EXPECT_EQ(w->WindowPublishAt(), 0);
    Record saved = Saved();
    EXPECT_NE(saved->PublishedAt, 0);
    EXPECT_EQ(saved->PublishScheduledAt, 0);
    EXPECT_TRUE(FileExists(site.File(std::string(saved->PublishedSlug) + ".html")));
}

TEST_F(PublishWindowTest, APublicationTheClosedWindowOwedIsTakenUpWhenTheProjectOpensAgain) {
    systemd.WithoutUserManager();
    F()->CBEmbargo->click();
    const QDateTime at(QDate::currentDate().addDays(2), QTime(10, 0));
    F()->EdEmbargo->setDateTime(at);
    dialogs.answers = {kIdYes, kIdYes};  // save first; publish from the window
    w->Publish1Click();
    ASSERT_EQ(w->WindowPublishAt(), at.toSecsSinceEpoch());

    // Closed before the embargo and opened again before it: the new window
    // takes the publication up, asking nothing.
    CloseWindow();
    const std::size_t boxes = dialogs.boxes.size();
    Start();
    ShowAndActivate();
    ASSERT_EQ(w->ProjectFileName, folder.File("spring.zpr"));
    EXPECT_EQ(w->WindowPublishAt(), at.toSecsSinceEpoch());
    EXPECT_EQ(dialogs.boxes.size(), boxes);
    EXPECT_TRUE(site.List().empty());

    // Closed over the embargo time (the clock cannot be moved here: the
    // project's times are moved to a moment just passed): opened again, the
    // publication nothing made is offered, and made.
    CloseWindow();
    Record r = Saved();
    r->EmbargoAt = r->PublishScheduledAt = QDateTime::currentSecsSinceEpoch() - 60;
    ASSERT_TRUE(WriteProjectFile(folder.File("spring.zpr"), r.get(), nullptr));
    dialogs.answers = {kIdYes, kIdOk};
    Start();
    ShowAndActivate();
    ASSERT_EQ(dialogs.boxes.size(), boxes + 2);
    EXPECT_EQ(dialogs.boxes[boxes].text.rfind("The release was to go up on the newsroom at its embargo time", 0), 0u)
        << dialogs.boxes[boxes].text;
    Record saved = Saved();
    EXPECT_NE(saved->PublishedAt, 0);
    EXPECT_EQ(saved->PublishScheduledAt, 0);
    EXPECT_TRUE(FileExists(site.File(std::string(saved->PublishedSlug) + ".html")));
    EXPECT_EQ(w->WindowPublishAt(), 0);
}

namespace {

// The note that the release is public, from the window: a real SMTP server
// (aiosmtpd) takes what goes out.
class PublicNoteWindowTest : public MainWindowTest {
protected:
    void SetUp() override {
        ASSERT_NE(smtp.Port(), 0) << "aiosmtpd did not start";
        WriteSettings([this](TSettings& s) {
            s.ShowAbout = 0;
            std::strcpy(s.SmtpServer, "127.0.0.1");
            s.ServerPort = smtp.Port();
            CopyToSlot(s.NewsroomTarget, sizeof s.NewsroomTarget, site.Path());
            CopyToSlot(s.NewsroomUrl, sizeof s.NewsroomUrl, "https://news.example.test/");
        });
        WriteDirectory(2);
        Start();
        ShowAndActivate();
        F()->EdName->setText("Ann Sender");
        F()->EdEmail->setText("ann@example.com");
        F()->EdTitle->setText("Big news");
        F()->EdDecrip->setPlainText("The text.");
        w->ProjectFileName = folder.File("spring.zpr");
        ASSERT_TRUE(w->SaveProject());
    }

    Record Saved() const {
        Record r = NewRecord();
        EXPECT_TRUE(ReadProjectFile(folder.File("spring.zpr"), r.get(), nullptr));
        return r;
    }

    // The first recipient and subject of each message the server took, in order.
    std::vector<std::string> Taken() const {
        std::vector<std::string> taken;
        for (int n = 0; FileExists(out.File(std::to_string(n) + ".info")); ++n) {
            const std::string info = ReadFileBytes(out.File(std::to_string(n) + ".info"));
            const auto field = [&](const std::string& name) {
                const std::size_t at = info.find("\n" + name + "\t") + name.size() + 2;
                return info.substr(at, info.find('\n', at) - at);
            };
            taken.push_back(field("rcpt_to") + " " + field("Subject"));
        }
        return taken;
    }

    TempDir site, out;
    InteropServer smtp{"tests/interop/smtp_sink.py", {out.Path()}};
    StandInSystemd systemd;
};

}  // namespace

TEST_F(PublicNoteWindowTest, TheWindowsPublicationAtTheEmbargoTellsWhomTheReleaseReached) {
    // The setting goes with the embargo: off, and not to be set, without one.
    EXPECT_FALSE(F()->CBTellOnLift->isEnabled());
    F()->CBEmbargo->click();
    ASSERT_TRUE(F()->CBTellOnLift->isEnabled());
    EXPECT_FALSE(F()->CBTellOnLift->isChecked());
    F()->CBTellOnLift->click();
    F()->EdEmbargo->setDateTime(QDateTime(QDate::currentDate().addDays(2), QTime(10, 0)));
    systemd.WithoutUserManager();
    dialogs.answers = {kIdYes, kIdYes};  // save first; publish from the window
    w->Publish1Click();
    ASSERT_NE(w->WindowPublishAt(), 0);
    EXPECT_EQ(Saved()->TellOnLift, 1);
    // The release reached the first contact; the second still waits.
    w->Directory->Items(0)->State = rsSent;
    w->Directory->Items(1)->State = rsSelected;
    ASSERT_TRUE(w->SaveProject());

    // At the time (the embargo moved to the moment just passed), nobody at the
    // screen: the page goes up and the note goes to the first contact alone.
    w->Release->EmbargoAt = QDateTime::currentSecsSinceEpoch() - 1;
    dialogs.answers = {kIdOk};  // the run's summary
    w->PublishScheduledNow();
    const std::string page(w->Release->PublishedUrl);
    EXPECT_TRUE(FileExists(site.File(page.substr(std::strlen("https://news.example.test/")))));
    EXPECT_EQ(Taken(), std::vector<std::string>{"c0@example.net Now public: Big news"});
    EXPECT_NE(ReadFileBytes(out.File("0.part0")).find("Read it online: " + page), std::string::npos);
    Record saved = Saved();
    EXPECT_EQ(std::vector<std::int32_t>(saved->PublicNoteIds, saved->PublicNoteIds + saved->PublicNoteCount),
              std::vector<std::int32_t>{101});

    // Published again: nobody is told twice.
    dialogs.answers = {kIdOk};  // published
    w->Publish1Click();
    EXPECT_EQ(Taken().size(), 1u);

    // Without the embargo the project holds no wish for the note.
    F()->CBEmbargo->click();
    EXPECT_FALSE(F()->CBTellOnLift->isEnabled());
    ASSERT_TRUE(w->SaveProject());
    EXPECT_EQ(Saved()->TellOnLift, 0);
}
