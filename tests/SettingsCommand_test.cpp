// Settings from the command line, with the program itself started as a
// script would start it: --set writes all or nothing, --show-settings lists
// every key and never a secret, a file of another kind is never replaced,
// and a computer without a display is set up with --set and then sends
// through a real TLS server that asks for a login.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/ProgramFiles.h"
#include "mailing/CommandLine.h"
#include "media/MediaDirectory.h"
#include "project/ProjectFile.h"
#include "settings/SettingKeys.h"
#include "settings/Settings.h"
#include "support/ChildProgram.h"
#include "support/SecureSmtpServer.h"
#include "support/TestSupport.h"

namespace zarvo {
namespace {

class SettingsCommand : public ::testing::Test {
protected:
    void SetUp() override {
        RestoreBuiltinTexts();
        std::filesystem::copy_file(std::string(ZARVO_BIN_DIR) + "/zarvo-press-release", Program());
        test::WriteFileBytes(tmp.File(kBuildFolderMarker), "");
    }
    std::string Program() const { return tmp.File("zarvo-press-release"); }
    std::string Config() const { return tmp.File("server.cfg"); }
    int Run(std::vector<std::string> args) {
        args.insert(args.begin(), Program());
        return test::RunProgram(std::move(args), tmp.File("out.txt"), tmp.File("err.txt"));
    }
    int Set(std::vector<std::string> assignments) {
        std::vector<std::string> args = {"--settings", Config()};
        for (const std::string& a : assignments) args.insert(args.end(), {"--set", a});
        return Run(args);
    }
    std::string Out() const { return test::ReadFileBytes(tmp.File("out.txt")); }
    std::string Err() const { return test::ReadFileBytes(tmp.File("err.txt")); }
    TSettings FromFile() const {
        TSettings s;
        SetDefaultSettings(&s);
        EXPECT_TRUE(LoadSettings(&s, Config()));
        return s;
    }

    test::TempDir tmp;
    test::ScopedEnv dataHome{"XDG_DATA_HOME", tmp.File("data")};
    test::ScopedEnv configHome{"XDG_CONFIG_HOME", tmp.File("config")};
};

TEST_F(SettingsCommand, SetWritesAllOrNothingAndShowNeverShowsASecret) {
    // A file that does not exist yet is made.
    ASSERT_EQ(Set({"preset=microsoft365", "user=ann@example.org", "oauth.client-id=0f1e-app",
                   "oauth.client-secret=do-not-print-me", "group-size=20"}),
              kExitAllReached)
        << Err();
    EXPECT_NE(Out().find("settings written to " + Config()), std::string::npos) << Out();
    TSettings s = FromFile();
    EXPECT_STREQ(s.SmtpServer, "smtp.office365.com");
    EXPECT_EQ(s.ServerPort, 587);
    EXPECT_EQ(s.UseAuth, 1);
    EXPECT_EQ(s.AuthMethod, amOAuth);
    EXPECT_EQ(s.GroupSize, 20);
    const std::string before = test::ReadFileBytes(Config());

    // One bad value among good ones: the dialog's words, exit 64, nothing written.
    EXPECT_EQ(Set({"port=2525", "port=0", "group-size=50"}), kExitUsage);
    EXPECT_NE(Err().find(Txt(txPortOutOfRange)), std::string::npos) << Err();
    EXPECT_EQ(Set({"port=2525", "reply-to=desk@"}), kExitUsage);
    EXPECT_NE(Err().find("is not a valid e-mail address for replies"), std::string::npos) << Err();
    EXPECT_EQ(Set({"colour=blue"}), kExitUsage);
    EXPECT_NE(Err().find("there is no setting \"colour\""), std::string::npos) << Err();
    EXPECT_EQ(Set({"port"}), kExitUsage);
    EXPECT_NE(Err().find("--set needs KEY=VALUE"), std::string::npos) << Err();
    EXPECT_EQ(test::ReadFileBytes(Config()), before);

    ASSERT_EQ(Run({"--settings", Config(), "--show-settings"}), kExitAllReached) << Err();
    const std::string shown = Out();
    for (const TSettingKey& k : SettingKeys())
        EXPECT_NE(shown.find(std::string(k.name) + " = "), std::string::npos) << k.name;
    for (const char* line : {"preset = microsoft365\n", "server = smtp.office365.com\n", "auth = oauth\n",
                             "oauth.provider = microsoft\n", "oauth.client-id = 0f1e-app\n", "group-size = 20\n"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
    EXPECT_EQ(shown.find("do-not-print-me"), std::string::npos) << shown;

    // Setting and sending are separate calls.
    EXPECT_EQ(Run({"--settings", Config(), "--set", "port=25", "--send", "x.zpr"}), kExitUsage);
    EXPECT_NE(Err().find("--set writes the settings and exits"), std::string::npos) << Err();
    // --help lists the keys and the presets.
    ASSERT_EQ(Run({"--help"}), kExitAllReached);
    for (const char* what : {"--set KEY=VALUE", "--show-settings", "  oauth.client-id ", "  timeout.data-end ",
                             "  ses-eu-west-1 ", "Amazon SES (Europe, Ireland)"})
        EXPECT_NE(Out().find(what), std::string::npos) << what;
}

TEST_F(SettingsCommand, AFileOfAnotherKindIsNeverReplaced) {
    test::WriteFileBytes(Config(), "my notes, not settings\n");
    EXPECT_EQ(Set({"port=587"}), kExitNotSent);
    EXPECT_NE(Err().find("is no settings file of this program"), std::string::npos) << Err();
    EXPECT_EQ(test::ReadFileBytes(Config()), "my notes, not settings\n");
    // Shown from a named file that is not there: said, not made.
    EXPECT_EQ(Run({"--settings", tmp.File("none.cfg"), "--show-settings"}), kExitNotSent);
    EXPECT_NE(Err().find("cannot read the settings file"), std::string::npos) << Err();
    EXPECT_FALSE(std::filesystem::exists(tmp.File("none.cfg")));
}

// Without a window from start to end: the settings by --set, then a send
// over STARTTLS with a login, through a real server that checks both.
TEST_F(SettingsCommand, AComputerWithoutADisplayIsSetUpAndSends) {
    test::SecureServerOptions o;
    o.user = "ann@example.com";
    o.password = "long and secret";
    test::SecureSmtpServer server(o);
    ASSERT_NE(server.Port(), 0);
    TMediaDirectory dir;
    TMediaContact* c = NewMediaContact();
    c->Id = 7;
    std::strcpy(c->Name, "Daily Example");
    std::strcpy(c->EMail, "desk@example.org");
    c->State = rsSelected;
    dir.Add(c);
    ASSERT_TRUE(WriteDirectoryFile(dir, tmp.File("ZVR.DAT")));
    test::Record r = test::NewRecord();
    std::strcpy(r->ContactName, "Ann Sender");
    std::strcpy(r->ContactEmail, "ann@example.com");
    std::strcpy(r->Headline, "News");
    std::strcpy(r->ReleaseText, "Text of the release.");
    std::strcpy(r->Subject, "Our news");
    ASSERT_TRUE(WriteProjectFile(tmp.File("p.zpr"), r.get(), &dir));

    ASSERT_EQ(Set({"preset=other", "server=localhost", "port=" + std::to_string(server.Port()), "security=starttls",
                   "auth=password", "user=ann@example.com", "retries=0"}),
              kExitAllReached)
        << Err();
    test::WriteFileBytes(tmp.File("password"), "long and secret\n");
    EXPECT_EQ(Run({"--settings", Config(), "--send", tmp.File("p.zpr"), "--password-file", tmp.File("password")}),
              kExitAllReached)
        << Out() << Err();
    EXPECT_TRUE(server.Stop());
    ASSERT_EQ(server.MessageCount(), 1);
    EXPECT_EQ(test::InfoField(server.Info(0), "rcpt_to"), "desk@example.org");
    ASSERT_EQ(server.Logins().size(), 1u);
    EXPECT_NE(server.Logins()[0].find("ok"), std::string::npos) << server.Logins()[0];
    EXPECT_NE(server.Logins()[0].find("tls"), std::string::npos) << server.Logins()[0];
}

}  // namespace
}  // namespace zarvo
