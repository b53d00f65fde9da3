// The returns check on a thread of its own against a real Dovecot: it works
// on copies while the caller changes its own directory, hands its findings
// over by contact Id, and a Stop ends it at once while the server is held.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "mailing/BackgroundCheck.h"
#include "support/DovecotServer.h"
#include "support/HeldForwarder.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace zarvo {
namespace {

using test::DovecotServer;

std::string Fixture(const std::string& name) {
    return test::ReadFileBytes(std::string(ZARVO_SOURCE_DIR) + "/tests/returns/" + name);
}

void AddContact(TMediaDirectory* dir, std::int32_t id, const char* email) {
    TMediaContact* c = NewMediaContact();
    c->Id = id;
    std::strcpy(c->EMail, email);
    c->State = rsSent;
    dir->Add(c);
}

// Set by the check's thread as its last act, waited for by the test's.
struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::function<void()> Signal() {
        return [this] {
            std::lock_guard<std::mutex> hold(mutex);
            ended = true;
            changed.notify_all();
        };
    }
    bool Wait() {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(60), [this] { return ended; });
    }
};

class BackgroundCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = DovecotServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        server_ = std::make_unique<DovecotServer>();
        ASSERT_TRUE(server_->Started()) << server_->Log();
        test::TrustOnlyAuthority(server_->AuthorityFile());
        AddContact(&dir_, 501, "c.weber@courier.example");
        AddContact(&dir_, 502, "news@daily.example");
        AddContact(&dir_, 503, "m.holm@contoso-news.example");
        in_.directory = &dir_;
        in_.marks = &marks_;
        in_.mail.sender = "dana@press.test";
        in_.state = &state_;
        in_.now = 1767345600;
    }
    void TearDown() override { test::TrustOnlyAuthority(""); }
    TImapAccount Account(std::uint16_t port) const {
        TImapAccount a;
        a.server = "127.0.0.1";
        a.port = port;
        a.user = "dana";
        a.password = [](std::string* p) {
            *p = "secret-imap-1";
            return true;
        };
        return a;
    }

    std::unique_ptr<DovecotServer> server_;
    TMediaDirectory dir_;
    TContactMarks marks_;
    TReturnsState state_;
    TReturnsInput in_;
};

TEST_F(BackgroundCheck, WorksOnCopiesAndHandsItsFindingsOverById) {
    server_->Deliver(Fixture("postfix-multi.eml"));  // c.weber and news bounced
    server_->Deliver(Fixture("unsubscribe.eml"));    // m.holm
    test::HeldForwarder relay(server_->TlsPort());
    Ended ended;
    TBackgroundCheck check(Account(relay.Port()), in_, ended.Signal());
    ASSERT_TRUE(relay.WaitConnected());
    // Meanwhile the window's own directory changes: a contact comes first,
    // another goes. The check's copy is not touched by that.
    dir_.Remove(1);
    TMediaContact* first = NewMediaContact();
    first->Id = 599;
    std::strcpy(first->EMail, "c.weber@courier.example");  // the same address, another contact
    std::vector<TMediaContact*> kept;
    while (dir_.Count() > 0) {
        TMediaContact* c = NewMediaContact();
        *c = *dir_.Items(0);
        kept.push_back(c);
        dir_.Remove(0);
    }
    dir_.Add(first);
    for (TMediaContact* c : kept) dir_.Add(c);
    relay.Release();
    ASSERT_TRUE(ended.Wait());
    check.Wait();
    EXPECT_TRUE(check.Ended());
    ASSERT_TRUE(check.Result().ok) << check.Result().error;
    EXPECT_EQ(check.Result().read, 2);
    EXPECT_EQ(check.Directory().Items(1)->State, rsRefused);  // the copy, as it was
    EXPECT_EQ(dir_.Items(1)->State, rsSent);                  // the window's, not yet
    EXPECT_EQ(marks_.MarkOf("m.holm@contoso-news.example"), cmNone);
    EXPECT_EQ(check.State().lastChecked, in_.now);
    EXPECT_EQ(state_.lastChecked, 0);  // the caller's state is the caller's

    const std::vector<TReturnFinding> found = AdoptBackgroundCheck(check, &dir_, &marks_);
    // Contact 502 is gone: its finding with it. 501 is now at index 1, and
    // 599 at index 0 (same address, not in the check) stays as it was.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].kind, fkBounced);
    EXPECT_EQ(found[0].contact, 1);
    EXPECT_EQ(found[1].kind, fkUnsubscribed);
    EXPECT_EQ(found[1].contact, 2);
    EXPECT_EQ(dir_.Items(0)->State, rsUnselected);
    EXPECT_EQ(dir_.Items(1)->State, rsRefused);
    EXPECT_EQ(marks_.MarkOf("m.holm@contoso-news.example"), cmUnsubscribed);
}

TEST_F(BackgroundCheck, AStopEndsItWhileTheServerIsHeld) {
    server_->Deliver(Fixture("postfix-multi.eml"));
    test::HeldForwarder relay(server_->TlsPort());
    TImapAccount account = Account(relay.Port());
    // A check that did not stop would wait this long for the handshake.
    for (std::uint32_t& ms : account.limits.ms) ms = 3600 * 1000;
    Ended ended;
    TBackgroundCheck check(account, in_, ended.Signal());
    ASSERT_TRUE(relay.WaitConnected());
    EXPECT_FALSE(check.Ended());
    check.Stop();
    check.Wait();
    EXPECT_TRUE(check.Ended());
    EXPECT_TRUE(ended.ended);
    EXPECT_FALSE(check.Result().ok);
    EXPECT_EQ(check.Result().read, 0);
    EXPECT_EQ(check.State().lastChecked, 0);
    EXPECT_EQ(server_->Messages()[0].flags.find('S'), std::string::npos);
}

}  // namespace
}  // namespace zarvo
