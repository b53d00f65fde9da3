// Signing in with OAuth 2.0 against a real OpenID Connect provider (npm's
// oidc-provider, started by the test on loopback with its own configuration
// and certificate), the browser step driven by a script: discovery, the code
// flow with PKCE and the loopback redirect, the refresh and its turned-over
// refresh token, a revoked grant, a forged state, a code meant for another
// port, and an issuer that is not the one asked for.
#include "net/OAuth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "support/OidcServer.h"

namespace zarvo {
namespace {

class OAuthSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        RestoreBuiltinTexts();
        if (std::string why = test::OidcServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        server = std::make_unique<test::OidcServer>();
        ASSERT_TRUE(server->Started());
        TOAuthError e;
        ASSERT_TRUE(OAuthDiscover(server->Issuer(), &client, &e)) << OAuthErrorText(e);
        client.clientId = test::OidcServer::ClientId();
        client.scope = "openid offline_access";
        client.loginHint = "ann@press.test";
    }
    // Signs in; the browser's output and whether it ran to its end go to browser.
    bool SignIn(TOAuthTokens* tokens, std::string* error, std::vector<std::string> changes = {},
                std::function<std::string(const std::string&)> rewrite = nullptr) {
        pid_t pid = -1;
        const bool ok = zarvo::OAuthSignIn(
            client,
            [&](const std::string& url) {
                opened = url;
                const std::string sent = rewrite ? rewrite(url) : url;
                changes.insert(changes.end(), extra.begin(), extra.end());
                pid = server->StartBrowser(sent, "ann@press.test", changes);
            },
            [] { return false; }, tokens, error);
        browserRanToEnd = pid > 0 && server->FinishBrowser(pid, &browser);
        return ok;
    }
    std::unique_ptr<test::OidcServer> server;
    TOAuthClient client;
    std::string opened, browser;
    std::vector<std::string> extra;  // changes a rewrite adds to the browser's
    bool browserRanToEnd = false;
};

TEST_F(OAuthSignIn, SignsInRefreshesAndTurnsTheRefreshTokenOver) {
    TOAuthTokens tokens;
    std::string error;
    ASSERT_TRUE(SignIn(&tokens, &error)) << error << "\n" << browser;
    EXPECT_TRUE(browserRanToEnd) << browser;
    EXPECT_NE(browser.find("200\n"), std::string::npos) << browser;
    EXPECT_NE(browser.find("Signed in"), std::string::npos) << browser;
    // What the browser was sent to: the discovered endpoint, PKCE S256, a
    // loopback redirect on the port this sign-in picked.
    for (const char* part : {"code_challenge_method=S256", "redirect_uri=http%3A%2F%2F127.0.0.1%3A", "&state=",
                             "prompt=consent", "login_hint=ann%40press.test"})
        EXPECT_NE(opened.find(part), std::string::npos) << part << "\n" << opened;
    EXPECT_EQ(opened.rfind(server->Issuer() + "/auth?", 0), 0u) << opened;
    ASSERT_FALSE(tokens.access.empty());
    ASSERT_FALSE(tokens.refresh.empty());
    EXPECT_GT(tokens.expiresAt, 0);

    std::string stored = tokens.refresh;
    int saves = 0;
    TOAuthTokenSource source(
        client, [&](std::string* t, std::string*) { *t = stored; return true; },
        [&](const std::string& t, std::string*) { stored = t; ++saves; return true; });
    source.Seed(tokens);
    std::string token;
    ASSERT_TRUE(source.Token(false, &token, &error)) << error;
    EXPECT_EQ(token, tokens.access);  // still valid: no request
    EXPECT_EQ(server->Refreshes(), 0);
    // Refused by a mail server: a fresh one, and the spent refresh token replaced.
    ASSERT_TRUE(source.Token(true, &token, &error)) << error;
    EXPECT_NE(token, tokens.access);
    EXPECT_EQ(server->Refreshes(), 1);
    EXPECT_EQ(saves, 1);
    EXPECT_NE(stored, tokens.refresh);
    // A run of the program later: the stored refresh token gives a token.
    TOAuthTokenSource later(client, [&](std::string* t, std::string*) { *t = stored; return true; },
                            [&](const std::string& t, std::string*) { stored = t; return true; });
    ASSERT_TRUE(later.Token(false, &token, &error)) << error;
    EXPECT_EQ(server->Refreshes(), 2);
    // The first refresh token was spent: the server takes it no more.
    TOAuthTokens again;
    TOAuthError e;
    EXPECT_FALSE(OAuthRefresh(client, tokens.refresh, &again, &e));
    EXPECT_EQ(e.error, "invalid_grant");

    // The grant revoked (the user removed the app, an administrator did):
    // what to do, not just that it failed.
    ASSERT_TRUE(server->RevokeGrants());
    EXPECT_FALSE(later.Token(true, &token, &error));
    EXPECT_NE(error.find("sign in again"), std::string::npos) << error;
    EXPECT_NE(error.find("invalid_grant"), std::string::npos) << error;
}

TEST_F(OAuthSignIn, AForgedStateOrACodeForAnotherPortIsRefused) {
    TOAuthTokens tokens;
    std::string error;
    // An answer with another state: not this sign-in's, nothing taken.
    EXPECT_FALSE(SignIn(&tokens, &error, {"state=forged"}));
    EXPECT_EQ(error, Txt(txOAuthWrongState));
    EXPECT_NE(browser.find("400\n"), std::string::npos) << browser;
    EXPECT_TRUE(tokens.access.empty());

    // A code the provider gave for another port's redirect, brought to ours:
    // the provider refuses to exchange it for this redirect.
    TLoopbackRedirect other;
    std::string why;
    ASSERT_TRUE(other.Open(&why)) << why;
    std::string ours;
    EXPECT_FALSE(SignIn(&tokens, &error, {}, [&](const std::string& url) {
        const std::string mark = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
        const std::size_t at = url.find(mark) + mark.size();
        const std::size_t end = url.find("%2F", at);
        ours = url.substr(at, end - at);
        extra = {"port=" + ours};
        return url.substr(0, at) + std::to_string(other.Port()) + url.substr(end);
    }));
    // The provider sent the browser to the other port; the test carried it to ours.
    EXPECT_FALSE(ours.empty());
    EXPECT_NE(error.find(Fmt(Txt(txOAuthExchangeFailed), "")), std::string::npos) << error << "\n" << browser;
    EXPECT_NE(error.find("invalid_grant"), std::string::npos) << error;
}

TEST_F(OAuthSignIn, OnlyTheIssuerAskedForAndOnlyOverHttps) {
    TOAuthClient c;
    TOAuthError e;
    // The same server under another name: its document speaks for localhost.
    const std::string byAddress = "https://127.0.0.1:" + server->Issuer().substr(server->Issuer().rfind(':') + 1);
    EXPECT_FALSE(OAuthDiscover(byAddress, &c, &e));
    EXPECT_NE(e.description.find("speaks for another issuer"), std::string::npos) << e.description;
    EXPECT_FALSE(OAuthDiscover("http://localhost:" + std::to_string(server->HttpPort()), &c, &e));
    EXPECT_NE(e.description.find("is not an https:// address"), std::string::npos) << e.description;
    // PKCE's S256 as RFC 7636 computes it (its appendix B).
    EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(OAuthRandom(32).size(), 43u);
    EXPECT_NE(OAuthRandom(16), OAuthRandom(16));
}

}  // namespace
}  // namespace zarvo
