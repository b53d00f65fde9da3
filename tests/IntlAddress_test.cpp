// International addresses through whole runs: what the envelope and the
// headers carry, and what a server that cannot take an address is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "media/MediaDirectory.h"
#include "net/SmtpClient.h"
#include "support/FakeSmtpServer.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::FakeSmtpServer;
using zarvo::test::TempDir;

namespace {

// Every box answered OK; nothing else kept.
class QuietHost : public TMailingHost {
public:
    void SetProgressCaption(std::string_view) override {}
    void SetProgressStatus(std::string_view) override {}
    void SetProgressContact(std::string_view) override {}
    void SetProgressCount(std::string_view) override {}
    void SetProgressBar(std::int32_t, std::int32_t) override {}
    int MessageBox(int, std::string_view, std::string_view text) override {
        boxes.emplace_back(text);
        return kIdOk;
    }
    void ProcessMessages() override {}
    std::vector<std::string> boxes;
};

class IntlRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        zarvo::test::PrepareMailing(server.Port(), &settings, release.get());
        ctx = zarvo::test::MailingContextOf(release.get(), &settings, &dir, &host, tmp.File("spring.zpr"));
        status.callback = MailingStatusHandler;
        settings.RetryWaitMs = 0;
    }
    void TearDown() override { SmtpSetHostNameSource(nullptr); }

    // The contacts as a directory file that another program wrote, read back
    // as the program reads its own.
    void LoadContacts(const std::vector<std::string>& addresses) {
        TMediaDirectory written;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            TMediaContact* c = NewMediaContact();
            c->Id = static_cast<std::int32_t>(100 + i);
            std::snprintf(c->Name, sizeof c->Name, "Outlet %d", static_cast<int>(i));
            CopyToSlot(c->EMail, sizeof c->EMail, addresses[i]);
            written.Add(c);
        }
        const std::string path = tmp.File("ZVR.DAT");
        ASSERT_TRUE(WriteDirectoryFile(written, path));
        ASSERT_TRUE(LoadDirectoryFile(&dir, path));
        for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsSelected;
    }
    std::vector<std::uint8_t> States() const {
        std::vector<std::uint8_t> s;
        for (int i = 0; i < dir.Count(); ++i) s.push_back(dir.Items(i)->State);
        return s;
    }
    const TContactOutcome* OutcomeOf(std::int32_t index) const {
        for (const TContactOutcome& o : MailingRun().Outcomes)
            if (o.index == index) return &o;
        return nullptr;
    }

    FakeSmtpServer server;
    TempDir tmp;
    zarvo::test::Record release = zarvo::test::NewRecord();
    TSettings settings;
    TMediaDirectory dir;
    QuietHost host;
    TMailingContext ctx;
    TNetStatus status;
};

}  // namespace

// A hand-made directory whose address would add parameters of its own to the
// envelope: the contact is refused, and no command carries more than the
// address check takes.
TEST_F(IntlRunTest, AnAddressTheCheckRefusesNeverReachesTheEnvelope) {
    for (std::uint8_t group : {1, 10}) {
        SCOPED_TRACE(static_cast<int>(group));
        while (dir.Count() > 0) dir.Remove(0);
        LoadContacts({"c0@example.org", "c1@example.org> SIZE=1 NOTIFY=NEVER", "c2@example.org NOTIFY=NEVER",
                      "c3@example.org"});
        settings.GroupSize = group;
        RunMailing(ctx, &status);
        for (const std::string& line : server.Commands()) EXPECT_EQ(line.find("NOTIFY"), std::string::npos) << line;
        EXPECT_EQ(States(), (std::vector<std::uint8_t>{rsSent, rsRefused, rsRefused, rsSent}));
        ASSERT_NE(OutcomeOf(1), nullptr);
        EXPECT_EQ(OutcomeOf(1)->reply.rfind("the address cannot be sent: the domain is not a valid domain name", 0), 0u)
            << OutcomeOf(1)->reply;
    }
}
