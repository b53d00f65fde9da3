// Logging in with a token through real components started by the test: an
// OpenID Connect provider (npm's oidc-provider) that signs the user in and
// issues the tokens, Dovecot's auth service whose oauth2 passdb asks that
// provider about each token (introspection), and a Postfix submission that
// takes a login only through Dovecot and only over TLS. So a token the
// provider did not issue, or no longer stands by, is refused for real.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/BuiltinTexts.h"
#include "base/ProgramFiles.h"
#include "base/TextFormat.h"
#include "mailing/CommandLine.h"
#include "mailing/SignIn.h"
#include "media/MediaDirectory.h"
#include "net/OAuth.h"
#include "net/SmtpClient.h"
#include "net/SmtpSecure.h"
#include "project/ProjectFile.h"
#include "settings/Settings.h"
#include "support/ChildProgram.h"
#include "support/DovecotAuth.h"
#include "support/OidcServer.h"
#include "support/PostfixServer.h"
#include "support/TestSupport.h"

namespace zarvo {
namespace {

class TokenLogin : public ::testing::Test {
protected:
    void SetUp() override {
        RestoreBuiltinTexts();
        for (const std::string& why : {test::OidcServer::Unavailable(), test::DovecotAuth::Unavailable(),
                                       test::PostfixServer::Unavailable()})
            if (!why.empty()) GTEST_SKIP() << why;
        oidc = std::make_unique<test::OidcServer>();
        ASSERT_TRUE(oidc->Started());
    }
    // Dovecot with these mechanisms and a Postfix submission behind it.
    void StartMail(const std::string& mechanisms) {
        dovecot = std::make_unique<test::DovecotAuth>(oidc->IntrospectionUrl(), mechanisms);
        ASSERT_TRUE(dovecot->Started()) << dovecot->Log();
        test::PostfixOptions o;
        o.mailboxes = {"c0", "c1", "c2"};
        o.saslPath = dovecot->SaslPath();
        o.tlsCert = oidc->SmtpCert();
        o.tlsKey = oidc->SmtpKey();
        postfix = std::make_unique<test::PostfixServer>(o);
        ASSERT_TRUE(postfix->Started()) << postfix->Log();
    }
    TOAuthClient Client() {
        TOAuthClient c;
        std::string why;
        EXPECT_TRUE(oidc->DiscoverClient(&c, &why)) << why;
        return c;
    }
    TOAuthTokens SignIn(const TOAuthClient& c) {
        TOAuthTokens t;
        std::string why;
        EXPECT_TRUE(oidc->SignIn(c, "ann@press.test", &t, &why)) << why;
        return t;
    }
    // Opens a session that logs in with the source's token; the result.
    int Open(const std::function<bool(bool, std::string*, std::string*)>& token, TSmtpOpenError* error,
             const std::string& user = "ann@press.test") {
        TSmtpSession s;
        s.port = postfix->Port();
        s.security = ssStartTls;
        s.authenticate = true;
        s.oauth = true;
        s.user = user;
        s.token = token;
        std::int32_t sock = -1;
        TNetStatus status{};
        TNetSession net;
        const int r = SmtpOpenSession(net, &sock, "localhost", s, &status, error);
        if (r == 1) SmtpQuit(net, sock, &status);
        return r;
    }

    std::unique_ptr<test::OidcServer> oidc;
    std::unique_ptr<test::DovecotAuth> dovecot;
    std::unique_ptr<test::PostfixServer> postfix;
};

TEST_F(TokenLogin, AnIssuedTokenLogsInAnExpiredOneIsRenewedAForeignOneIsRefused) {
    StartMail("xoauth2 oauthbearer");
    const TOAuthClient client = Client();
    const TOAuthTokens tokens = SignIn(client);
    std::string stored = tokens.refresh;
    auto source = std::make_shared<TOAuthTokenSource>(
        client, [&](std::string* t, std::string*) { *t = stored; return true; },
        [&](const std::string& t, std::string*) { stored = t; return true; });
    source->Seed(tokens);
    TSmtpOpenError error;
    ASSERT_EQ(Open(TokenFunction(source), &error), 1) << SmtpOpenFailureText(-1, "localhost", error) << error.reply
                                                      << dovecot->Log();
    EXPECT_EQ(error.mechanism, "XOAUTH2");  // what the providers document, where offered
    EXPECT_EQ(oidc->Refreshes(), 0);

    // The access token expires between two logins of a run: the server
    // refuses it, the program renews it once and logs in.
    ASSERT_TRUE(oidc->ExpireAccessTokens());
    ASSERT_EQ(Open(TokenFunction(source), &error), 1) << error.reply << dovecot->Log();
    EXPECT_EQ(oidc->Refreshes(), 1);
    EXPECT_EQ(source->Refreshes(), 1);

    // A token the provider never issued: refused, renewed, refused again.
    int asked = 0;
    const int r = Open(
        [&](bool, std::string* t, std::string*) {
            ++asked;
            *t = "not-a-token-of-this-issuer";
            return true;
        },
        &error);
    EXPECT_EQ(r, kSmtpTokenRefused);
    EXPECT_EQ(asked, 2);
    const std::string text = SmtpOpenFailureText(r, "localhost", error);
    for (const char* what : {"localhost", "XOAUTH2", "Sign in again"})
        EXPECT_NE(text.find(what), std::string::npos) << what << "\n" << text;
    // Someone else's token for this mailbox: Dovecot compares the user.
    EXPECT_EQ(Open(TokenFunction(source), &error, "bob@press.test"), kSmtpTokenRefused) << dovecot->Log();

    // The grant revoked: the renewal fails, and says what to do.
    ASSERT_TRUE(oidc->RevokeGrants());
    const int revoked = Open(TokenFunction(source), &error);
    EXPECT_EQ(revoked, kSmtpNoToken);
    EXPECT_NE(SmtpOpenFailureText(revoked, "localhost", error).find("sign in again"), std::string::npos)
        << SmtpOpenFailureText(revoked, "localhost", error);
}

TEST_F(TokenLogin, AServerOfferingOnlyOauthbearer) {
    StartMail("oauthbearer");
    const TOAuthClient client = Client();
    auto source = std::make_shared<TOAuthTokenSource>(client, nullptr, nullptr);
    source->Seed(SignIn(client));
    TSmtpOpenError error;
    ASSERT_EQ(Open(TokenFunction(source), &error), 1) << error.reply << dovecot->Log() << postfix->Log();
    EXPECT_EQ(error.mechanism, "OAUTHBEARER");
    EXPECT_EQ(error.offered, "OAUTHBEARER");
    // A password login there: no method for it, and the message names what is offered.
    TSmtpSession s;
    s.port = postfix->Port();
    s.security = ssStartTls;
    s.authenticate = true;
    s.user = "ann@press.test";
    s.password = [](std::string* p) { *p = "secret"; return true; };
    std::int32_t sock = -1;
    TNetStatus status{};
    TNetSession net;
    EXPECT_EQ(SmtpOpenSession(net, &sock, "localhost", s, &status, &error), kSmtpNoLoginMethod);
}

// The command line from start to end: --sign-in into a token file, then
// --send with it through the submission; the file's token is turned over,
// and no token is written anywhere else.
TEST_F(TokenLogin, TheCommandLineSignsInAndSends) {
    StartMail("xoauth2 oauthbearer");
    test::TempDir tmp;
    test::ScopedEnv dataHome{"XDG_DATA_HOME", tmp.File("data")};
    test::ScopedEnv configHome{"XDG_CONFIG_HOME", tmp.File("config")};
    const std::string program = tmp.File("zarvo-press-release");
    std::filesystem::copy_file(std::string(ZARVO_BIN_DIR) + "/zarvo-press-release", program);
    test::WriteFileBytes(tmp.File(kBuildFolderMarker), "");
    const std::string cfg = tmp.File("server.cfg");
    std::vector<std::string> set = {program, "--settings", cfg};
    for (const std::string& a : std::vector<std::string>{"preset=other", "server=localhost",
                                 "port=" + std::to_string(postfix->Port()), std::string("security=starttls"),
                                 std::string("auth=oauth"), std::string("user=ann@press.test"),
                                 std::string("oauth.provider=oidc"), "oauth.issuer=" + oidc->Issuer(),
                                 std::string("oauth.client-id=") + test::OidcServer::ClientId(),
                                 std::string("retries=0")})
        set.insert(set.end(), {"--set", a});
    ASSERT_EQ(test::RunProgram(set, tmp.File("out.txt"), tmp.File("err.txt")), 0)
        << test::ReadFileBytes(tmp.File("err.txt"));

    // --sign-in prints the address; the browser script takes it from there.
    const std::string tokenFile = tmp.File("token");
    const pid_t signIn = test::StartProgram({program, "--settings", cfg, "--sign-in", "--oauth-token-file", tokenFile},
                                            tmp.File("signin.out"), tmp.File("signin.err"));
    std::string url;
    for (int i = 0; i < 3000 && url.empty(); ++i) {
        const std::string out = test::ReadFileBytes(tmp.File("signin.out"));
        const std::size_t at = out.find("https://");
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) url = out.substr(at, out.find('\n', at) - at);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(url.empty()) << test::ReadFileBytes(tmp.File("signin.err"));
    std::string printed;
    ASSERT_TRUE(oidc->FinishBrowser(oidc->StartBrowser(url, "ann@press.test"), &printed)) << printed;
    ASSERT_EQ(test::FinishProgram(signIn), 0) << test::ReadFileBytes(tmp.File("signin.err"));
    const std::string first = test::ReadFileBytes(tokenFile);
    ASSERT_GT(first.size(), 10u);
    EXPECT_EQ(std::filesystem::status(tokenFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    TMediaDirectory dir;
    for (int i = 0; i < 3; ++i) {
        TMediaContact* c = NewMediaContact();
        c->Id = 100 + i;
        std::snprintf(c->Name, sizeof c->Name, "Outlet %d", i);
        std::snprintf(c->EMail, sizeof c->EMail, "c%d@press.test", i);
        c->State = rsSelected;
        dir.Add(c);
    }
    ASSERT_TRUE(WriteDirectoryFile(dir, tmp.File("ZVR.DAT")));
    test::Record r = test::NewRecord();
    std::strcpy(r->ContactName, "Ann Sender");
    std::strcpy(r->ContactEmail, "ann@press.test");
    std::strcpy(r->Headline, "News");
    std::strcpy(r->ReleaseText, "Text of the release.");
    std::strcpy(r->Subject, "Our news");
    ASSERT_TRUE(WriteProjectFile(tmp.File("p.zpr"), r.get(), &dir));
    ASSERT_EQ(test::RunProgram({program, "--settings", cfg, "--send", tmp.File("p.zpr"), "--oauth-token-file", tokenFile},
                               tmp.File("send.out"), tmp.File("send.err")),
              0)
        << test::ReadFileBytes(tmp.File("send.out")) << test::ReadFileBytes(tmp.File("send.err")) << dovecot->Log();
    ASSERT_TRUE(postfix->WaitUntilDelivered()) << postfix->Log();
    for (const char* box : {"c0", "c1", "c2"}) EXPECT_EQ(postfix->Delivered(box).size(), 1u) << box;
    // The provider turned the refresh token over; the file holds the new one.
    const std::string second = test::ReadFileBytes(tokenFile);
    EXPECT_NE(second, first);
    // Neither token is anywhere else: not the settings, output, report or project.
    const std::string token = first.substr(0, first.find('\n'));
    const std::string renewed = second.substr(0, second.find('\n'));
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.Path())) {
        if (!e.is_regular_file() || e.path() == tokenFile) continue;
        const std::string bytes = test::ReadFileBytes(e.path().string());
        EXPECT_EQ(bytes.find(token), std::string::npos) << e.path();
        EXPECT_EQ(bytes.find(renewed), std::string::npos) << e.path();
    }
    EXPECT_EQ(test::ReadFileBytes(tmp.File("send.err")).find("token file"), std::string::npos);
    // A revoked sign-in: exit 2 and what to do; a token file others may read
    // is warned of, as ssh does for keys.
    ASSERT_TRUE(oidc->RevokeGrants());
    ASSERT_TRUE(WriteProjectFile(tmp.File("p.zpr"), r.get(), &dir));  // everyone waiting again
    ASSERT_EQ(::chmod(tokenFile.c_str(), 0644), 0);
    EXPECT_EQ(test::RunProgram({program, "--settings", cfg, "--send", tmp.File("p.zpr"), "--oauth-token-file", tokenFile},
                               tmp.File("send.out"), tmp.File("send.err")),
              kExitNotSent);
    const std::string said = test::ReadFileBytes(tmp.File("send.out")) + test::ReadFileBytes(tmp.File("send.err"));
    EXPECT_NE(said.find("sign in again"), std::string::npos) << said;
    EXPECT_NE(said.find(Fmt(Txt(txCliTokenFileOpen), tokenFile, "0644")), std::string::npos) << said;
}

}  // namespace
}  // namespace zarvo
