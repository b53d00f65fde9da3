// The mailbox's settings: by name (--set's keys), from the presets, and in
// the settings file.
#include <gtest/gtest.h>

#include <cstring>

#include "mailing/ReturnsCheck.h"
#include "mailing/SentCopy.h"
#include "settings/Presets.h"
#include "settings/SettingKeys.h"
#include "support/TestSupport.h"

namespace zarvo {
namespace {

TEST(ReturnsSettings, KeysPresetsAndTheFile) {
    TSettings s;
    SetDefaultSettings(&s);
    std::string error;
    ASSERT_TRUE(SetSettingKey(&s, "imap.server", "imap.press.test", &error)) << error;
    ASSERT_TRUE(SetSettingKey(&s, "imap.security", "starttls", &error)) << error;
    ASSERT_TRUE(SetSettingKey(&s, "imap.port", "143", &error)) << error;
    EXPECT_FALSE(SetSettingKey(&s, "imap.security", "none", &error));  // never a login in the clear
    EXPECT_FALSE(SetSettingKey(&s, "imap.port", "0", &error));
    std::strcpy(s.SmtpUser, "dana@press.test");
    TImapAccount a = MailboxAccount(s);
    EXPECT_EQ(a.server, "imap.press.test");
    EXPECT_EQ(a.port, 143u);
    EXPECT_EQ(a.security, isStartTls);
    EXPECT_EQ(a.user, "dana@press.test");  // the sending login's, when none of its own

    // A provider that files submitted mail itself gets no second copy.
    TMailingRun run;
    run.SentCount = 3;
    EXPECT_TRUE(WantsSentCopy(s, run));
    ASSERT_TRUE(ApplyPreset(&s, "gmail", &error)) << error;
    EXPECT_STREQ(s.ImapServer, "imap.gmail.com");
    EXPECT_EQ(MailboxAccount(s).security, isTls);
    EXPECT_FALSE(WantsSentCopy(s, run));
    ASSERT_TRUE(ApplyPreset(&s, "icloud", &error)) << error;
    EXPECT_STREQ(s.ImapServer, "imap.mail.me.com");
    run.TestMode = true;
    s.SentCopy = 1;
    EXPECT_FALSE(WantsSentCopy(s, run));  // Test Mode files nothing

    // Saved and read back.
    test::TempDir tmp;
    ASSERT_TRUE(SaveSettings(&s, tmp.File("a.cfg")));
    TSettings back;
    SetDefaultSettings(&back);
    ASSERT_TRUE(LoadSettings(&back, tmp.File("a.cfg")));
    EXPECT_STREQ(back.ImapServer, "imap.mail.me.com");
    EXPECT_EQ(back.ImapPort, 993);
}

}  // namespace
}  // namespace zarvo
