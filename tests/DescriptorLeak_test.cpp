// No descriptor leaks in the socket layer and the SMTP client: after a
// thousand failed and a thousand successful connections in one process, the
// process has exactly the descriptors it had before.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "net/SmtpClient.h"
#include "support/HostileSmtpServer.h"
#include "support/NetTestSupport.h"

using namespace zarvo;
using zarvo::test::ClosedPort;
using zarvo::test::HostileSmtpServer;
using Fault = HostileSmtpServer::Fault;

namespace {

// The open descriptors of this process, the listing's own left out.
int OpenDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.' && std::stoi(e->d_name) != dirfd(d)) ++n;
    closedir(d);
    return n;
}

class DescriptorLeakTest : public zarvo::test::NetTest {
protected:
    void TearDown() override {
        SmtpPort = -1;
        NetTest::TearDown();
    }
};

}  // namespace

TEST_F(DescriptorLeakTest, ThousandFailedAndThousandGoodConnections) {
    ClosedPort refusing;
    HostileSmtpServer good, refusingGreeting;
    refusingGreeting.Plan({"greeting", 0}, Fault::kHalfThenReset);
    const std::string unresolvable = std::string(70, 'q') + ".invalid";  // no query can leave the machine

    // Whatever the first use of each path opens for good (the services
    // database, the resolver) is open before counting.
    std::int32_t sock = -1;
    SmtpPort = good.Port();
    ASSERT_EQ(SmtpOpen(&sock, "127.0.0.1", &status), 1);
    SmtpQuit(sock, &status);
    EXPECT_EQ(NetConnect(unresolvable.c_str(), 25, &status), -1);
    ASSERT_TRUE(good.WaitUntilClosed());

    const int before = OpenDescriptors();
    ASSERT_GT(before, 0);
    int failed = 0, succeeded = 0;
    for (int i = 0; i < 400; ++i) failed += NetConnect("127.0.0.1", refusing.Port(), &status) == -1;
    for (int i = 0; i < 100; ++i) failed += NetConnect(unresolvable.c_str(), 25, &status) == -1;
    NetSetCancel(1);
    for (int i = 0; i < 200; ++i) failed += NetConnect("127.0.0.1", good.Port(), &status) == -1;
    NetSetCancel(0);
    SmtpPort = refusingGreeting.Port();
    for (int i = 0; i < 300; ++i) {
        // -3, or -2 when the reset is already pending as the connect completes.
        int r = SmtpOpen(&sock, "127.0.0.1", &status);
        failed += r == -3 || r == -2;
        EXPECT_EQ(sock, -1);
    }
    SmtpPort = good.Port();
    for (int i = 0; i < 1000; ++i) {
        if (SmtpOpen(&sock, "127.0.0.1", &status) != 1) continue;
        ++succeeded;
        SmtpQuit(sock, &status);
    }
    EXPECT_EQ(failed, 1000);
    EXPECT_EQ(succeeded, 1000);
    // The servers' ends of the connections live in this process too.
    ASSERT_TRUE(good.WaitUntilClosed());
    ASSERT_TRUE(refusingGreeting.WaitUntilClosed());
    EXPECT_EQ(OpenDescriptors(), before);
}
