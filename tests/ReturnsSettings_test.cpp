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

// The check on start and the move folder: by name, in the file only once
// they differ from their defaults, and the folder's name as a server knows it.
TEST(ReturnsSettings, TheCheckOnStartAndTheMoveFolder) {
    test::TempDir tmp;
    TSettings s;
    SetDefaultSettings(&s);
    EXPECT_EQ(s.CheckOnStart, 1);
    EXPECT_STREQ(s.MoveTo, "");
    ASSERT_TRUE(SaveSettings(&s, tmp.File("default.cfg")));
    const std::string designed = test::ReadFileBytes(tmp.File("default.cfg"));

    std::string error;
    ASSERT_TRUE(SetSettingKey(&s, "imap.check-on-start", "off", &error)) << error;
    ASSERT_TRUE(SetSettingKey(&s, "imap.move-to", "Erledigt/Rückläufer", &error)) << error;
    ASSERT_TRUE(SaveSettings(&s, tmp.File("a.cfg")));
    TSettings back;
    SetDefaultSettings(&back);
    ASSERT_TRUE(LoadSettings(&back, tmp.File("a.cfg")));
    EXPECT_EQ(back.CheckOnStart, 0);
    EXPECT_STREQ(back.MoveTo, "Erledigt/Rückläufer");
    // Back at the defaults: the file is the designed one again.
    ASSERT_TRUE(SetSettingKey(&back, "imap.check-on-start", "on", &error)) << error;
    ASSERT_TRUE(SetSettingKey(&back, "imap.move-to", "", &error)) << error;
    ASSERT_TRUE(SaveSettings(&back, tmp.File("b.cfg")));
    EXPECT_EQ(test::ReadFileBytes(tmp.File("b.cfg")), designed);

    const struct {
        const char* folder;
        bool valid;
    } folders[] = {
        {"Handled", true}, {"Erledigt/Rückläufer", true}, {"INBOX/Handled", true}, {"Tom & Jerry", true},
        {"inbox", false},  {"/Handled", false},           {"Handled/", false},     {"a//b", false},
        {"a\tb", false},   {"caf\xe9", false},
    };
    for (const auto& f : folders) EXPECT_EQ(CheckSettingValue("imap.move-to", f.folder, &error), f.valid) << f.folder;

    EXPECT_EQ(ServerFolderName("Erledigt/Rückläufer", '/'), "Erledigt/R&APw-ckl&AOQ-ufer");
    EXPECT_EQ(ServerFolderName("Erledigt/Rückläufer", '.'), "Erledigt.R&APw-ckl&AOQ-ufer");
    EXPECT_EQ(ServerFolderName("Press/Handled", '\0'), "Press/Handled");  // a flat name space: one level
    EXPECT_EQ(ServerFolderName("Tom & Jerry", '/'), "Tom &- Jerry");
}

}  // namespace
}  // namespace zarvo
