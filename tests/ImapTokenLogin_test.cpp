// The mailbox logs in with the sign-in's token, through real components
// started by the test: an OpenID Connect provider (npm's oidc-provider) that
// issues the tokens, and a Dovecot IMAP server whose oauth2 passdb asks that
// provider about each token (introspection). A token the provider did not
// issue, or no longer stands by, is refused for real.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "base/BuiltinTexts.h"
#include "base/ProgramFiles.h"
#include "mailing/ReturnsCheck.h"
#include "mailing/SignIn.h"
#include "media/MediaDirectory.h"
#include "net/ImapClient.h"
#include "net/OAuth.h"
#include "project/ProjectFile.h"
#include "support/ChildProgram.h"
#include "support/DovecotServer.h"
#include "support/OidcServer.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace zarvo {
namespace {

using TTokenFunction = std::function<bool(bool, std::string*, std::string*)>;

class ImapTokenLogin : public ::testing::Test {
protected:
    void SetUp() override {
        RestoreBuiltinTexts();
        for (const std::string& why : {test::OidcServer::Unavailable(), test::DovecotServer::Unavailable()})
            if (!why.empty()) GTEST_SKIP() << why;
        oidc = std::make_unique<test::OidcServer>();
        ASSERT_TRUE(oidc->Started());
    }
    // A Dovecot that takes tokens by these mechanisms, its certificate from
    // the provider's authority (the one the client trusts).
    void StartImap(const std::string& mechanisms) {
        test::DovecotOptions o;
        o.oauthIntrospectionUrl = oidc->IntrospectionUrl();
        o.oauthMechanisms = mechanisms;
        o.tlsCert = oidc->SmtpCert();
        o.tlsKey = oidc->SmtpKey();
        o.tlsAuthority = oidc->Authority();
        dovecot = std::make_unique<test::DovecotServer>(o);
        ASSERT_TRUE(dovecot->Started()) << dovecot->Log();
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
    // Logs in with the token and selects the inbox; the error when it fails.
    bool Open(const TTokenFunction& token, TImapError* error, std::string* mechanism = nullptr,
              const std::string& user = "ann@press.test") {
        TImapAccount a;
        a.server = "localhost";
        a.port = dovecot->TlsPort();
        a.security = isTls;
        a.user = user;
        a.token = token;
        TImapSession imap;
        TImapFolder inbox;
        const bool ok = imap.Open(a) && imap.Select("INBOX", true, &inbox);
        *error = imap.Error();
        if (mechanism) *mechanism = imap.Mechanism();
        imap.Close();
        return ok;
    }

    std::unique_ptr<test::OidcServer> oidc;
    std::unique_ptr<test::DovecotServer> dovecot;
};

TEST_F(ImapTokenLogin, AnIssuedTokenLogsInAnExpiredOneIsRenewedAForeignOneIsRefused) {
    StartImap("xoauth2 oauthbearer");
    const TOAuthClient client = Client();
    auto source = std::make_shared<TOAuthTokenSource>(client, nullptr, nullptr);
    source->Seed(SignIn(client));
    TImapError error;
    std::string mechanism;
    ASSERT_TRUE(Open(TokenFunction(source), &error, &mechanism)) << ImapFailureText(error) << dovecot->Log();
    EXPECT_EQ(mechanism, "XOAUTH2");  // what the providers document, where offered
    EXPECT_EQ(oidc->Refreshes(), 0);

    // Expired between two logins: refused, renewed once, logged in.
    ASSERT_TRUE(oidc->ExpireAccessTokens());
    ASSERT_TRUE(Open(TokenFunction(source), &error)) << ImapFailureText(error) << dovecot->Log();
    EXPECT_EQ(oidc->Refreshes(), 1);

    // A token the provider never issued: refused, renewed, refused again.
    int asked = 0;
    EXPECT_FALSE(Open(
        [&](bool, std::string* t, std::string*) {
            ++asked;
            *t = "not-a-token-of-this-issuer";
            return true;
        },
        &error));
    EXPECT_EQ(error.failure, ifTokenRefused);
    EXPECT_EQ(asked, 2);
    EXPECT_NE(ImapFailureText(error).find("sign in again"), std::string::npos) << ImapFailureText(error);
    // Someone else's token for this mailbox: Dovecot compares the user.
    EXPECT_FALSE(Open(TokenFunction(source), &error, nullptr, "bob@press.test"));
    EXPECT_EQ(error.failure, ifTokenRefused);

    // The grant revoked: no token can be had, and the source says why.
    ASSERT_TRUE(oidc->RevokeGrants());
    ASSERT_TRUE(oidc->ExpireAccessTokens());
    EXPECT_FALSE(Open(TokenFunction(source), &error));
    EXPECT_EQ(error.failure, ifNoToken);
    EXPECT_FALSE(error.text.empty());
}

TEST_F(ImapTokenLogin, AServerOfferingOnlyOauthbearer) {
    StartImap("oauthbearer");
    const TOAuthClient client = Client();
    auto source = std::make_shared<TOAuthTokenSource>(client, nullptr, nullptr);
    source->Seed(SignIn(client));
    TImapError error;
    std::string mechanism;
    ASSERT_TRUE(Open(TokenFunction(source), &error, &mechanism)) << ImapFailureText(error) << dovecot->Log();
    EXPECT_EQ(mechanism, "OAUTHBEARER");
    // A refused OAUTHBEARER ends its exchange (the server's challenge
    // answered) and is tried once more with a renewed token.
    int asked = 0;
    EXPECT_FALSE(Open(
        [&](bool, std::string* t, std::string*) {
            ++asked;
            *t = "not-a-token-of-this-issuer";
            return true;
        },
        &error));
    EXPECT_EQ(error.failure, ifTokenRefused) << ImapFailureText(error);
    EXPECT_EQ(asked, 2);
}

// --check-returns with the token file --sign-in wrote: the mailbox is read
// with the token, and no password is asked for anywhere.
TEST_F(ImapTokenLogin, TheCommandLineChecksTheMailboxWithTheTokenFile) {
    StartImap("xoauth2 oauthbearer");
    test::TempDir tmp;
    const std::string program = tmp.File("zarvo-press-release");
    std::filesystem::copy_file(std::string(ZARVO_BIN_DIR) + "/zarvo-press-release", program);
    test::WriteFileBytes(tmp.File(kBuildFolderMarker), "");
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + tmp.File("data"), "XDG_CONFIG_HOME=" + tmp.File("config")};
    const std::string cfg = tmp.File("server.cfg");
    std::vector<std::string> set = {program, "--settings", cfg};
    for (const std::string& a :
         {std::string("preset=other"), std::string("server=localhost"), std::string("auth=oauth"),
          std::string("user=ann@press.test"), std::string("oauth.provider=oidc"), "oauth.issuer=" + oidc->Issuer(),
          std::string("oauth.client-id=") + test::OidcServer::ClientId(), std::string("imap.server=localhost"),
          "imap.port=" + std::to_string(dovecot->TlsPort()), std::string("imap.security=tls")})
        set.insert(set.end(), {"--set", a});
    const auto wrote = test::RunProgram(tmp, set, "", env);
    ASSERT_EQ(wrote.status, 0) << wrote.err;

    // The sign-in's refresh token in the file, as --sign-in leaves it.
    const std::string tokenFile = tmp.File("token");
    std::string why;
    ASSERT_TRUE(WriteTokenFile(tokenFile, SignIn(Client()).refresh, &why)) << why;

    TMediaDirectory dir;
    TMediaContact* c = NewMediaContact();
    c->Id = 41;
    std::strcpy(c->Name, "Harbour Times");
    std::strcpy(c->EMail, "holm@press.test");
    c->State = rsSelected;
    dir.Add(c);
    ASSERT_TRUE(WriteDirectoryFile(dir, tmp.File("ZVR.DAT")));
    test::Record r = test::NewRecord();
    std::strcpy(r->ContactName, "Ann Sender");
    std::strcpy(r->ContactEmail, "ann@press.test");
    std::strcpy(r->Subject, "Our news");
    ASSERT_TRUE(WriteProjectFile(tmp.File("p.zpr"), r.get(), &dir));
    dovecot->Deliver("From: holm@press.test\r\nTo: ann@press.test\r\nSubject: unsubscribe\r\n\r\n\r\n");

    const auto checked =
        test::RunProgram(tmp, {program, "--settings", cfg, "--check-returns", tmp.File("p.zpr"), "--oauth-token-file",
                               tokenFile},
                         "", env);
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err << dovecot->Log();
    EXPECT_NE(checked.out.find("Unsubscribed (no project mails them again): 1"), std::string::npos) << checked.out;
    EXPECT_EQ(oidc->Refreshes(), 1);  // the access token came from the file's refresh token

    // Without the file the store is asked, which holds nothing: the check says so.
    const auto unsigned_ = test::RunProgram(tmp, {program, "--settings", cfg, "--check-returns", tmp.File("p.zpr")}, "", env);
    EXPECT_EQ(unsigned_.status, 2) << unsigned_.out;
    EXPECT_NE(unsigned_.err.find("no sign-in token"), std::string::npos) << unsigned_.err;
}

}  // namespace
}  // namespace zarvo
