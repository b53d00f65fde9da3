// Signing in and sending from the window, offscreen, through real components
// the test starts on loopback: the Preferences' "Sign in..." opens the
// provider's page (npm's oidc-provider; the browser step a script), the
// sign-in lands in the desktop's secret store (gnome-keyring on a private
// D-Bus) and nowhere on disk, and Send logs in to a Postfix submission whose
// Dovecot checks the token with the provider, renewing it once when the
// provider has let it expire since the sign-in.
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>

#include <filesystem>

#include "GuiTestSupport.h"
#include "mailing/SignIn.h"
#include "settings/OptionsDialog.h"
#include "settings/PasswordStore.h"
#include "support/DovecotAuth.h"
#include "support/OidcServer.h"
#include "support/PostfixServer.h"
#include "support/PrivateSecretService.h"
#include "ui_OptionsDialog.h"

namespace zarvo::test {
namespace {

class SignInWindow : public MainWindowTest {
protected:
    void SetUp() override {
        for (const std::string& why : {OidcServer::Unavailable(), DovecotAuth::Unavailable(), PostfixServer::Unavailable()})
            if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(PrivateSecretService::Shared().Running()) << PrivateSecretService::Shared().Problem();
        ForgetTokens();
        oidc = std::make_unique<OidcServer>();
        ASSERT_TRUE(oidc->Started());
        dovecot = std::make_unique<DovecotAuth>(oidc->IntrospectionUrl(), "xoauth2 oauthbearer");
        ASSERT_TRUE(dovecot->Started()) << dovecot->Log();
        PostfixOptions o;
        o.domain = "example.net";
        o.mailboxes = {"c0", "c1", "c2"};
        o.saslPath = dovecot->SaslPath();
        o.tlsCert = oidc->SmtpCert();
        o.tlsKey = oidc->SmtpKey();
        postfix = std::make_unique<PostfixServer>(o);
        ASSERT_TRUE(postfix->Started()) << postfix->Log();
        WriteDirectory(3);
        WriteSettings([](TSettings& s) { s.ShowAbout = 0; });
        Start();
        ShowAndActivate();
    }
    void TearDown() override {
        ForgetTokens();
        MainWindowTest::TearDown();
    }
    std::unique_ptr<OidcServer> oidc;
    std::unique_ptr<DovecotAuth> dovecot;
    std::unique_ptr<PostfixServer> postfix;
};

TEST_F(SignInWindow, SignInInThePreferencesThenSend) {
    pid_t browser = -1;
    dialogs.onBox = nullptr;
    std::string browsed;
    // The desktop's "open this address": here the browser script.
    struct TBrowserSeam final : public TDialogSeam {
        ScriptedDialogs* inner;
        std::function<void(const std::string&)> open;
        int MessageBox(QWidget* o, const std::string& c, const std::string& t, int s) override {
            return inner->MessageBox(o, c, t, s);
        }
        std::string FileDialog(QWidget* o, const TFileDialogRequest& r) override { return inner->FileDialog(o, r); }
        std::vector<std::string> FilesDialog(QWidget* o, const TFileDialogRequest& r) override {
            return inner->FilesDialog(o, r);
        }
        bool OpenDocument(const std::string& url) override {
            open(url);
            return true;
        }
    } seam;
    seam.inner = &dialogs;
    seam.open = [&](const std::string& url) { browser = oidc->StartBrowser(url, "ann@press.test"); };
    struct TRestore {
        TDialogSeam* previous;
        ~TRestore() { SetDialogSeam(previous); }
    } restore{SetDialogSeam(&seam)};

    dialogs.answers = {kIdOk};  // "Signed in as ..."
    bool seen = false;
    WhenModal([&](QWidget* modal) {
        auto* d = qobject_cast<TFOptions*>(modal);
        ASSERT_NE(d, nullptr);
        seen = true;
        Ui::TFOptions& f = *d->Form();
        f.CBPreset->setCurrentIndex(f.CBPreset->findText("Other server"));
        f.EdServer->setText("localhost");
        f.EdPort->setText(QString::number(postfix->Port()));
        f.CBSecurity->setCurrentIndex(ssStartTls);
        f.CBAuth->click();
        f.CBAuthMethod->setCurrentIndex(amOAuth);
        emit f.CBAuthMethod->activated(amOAuth);
        EXPECT_TRUE(f.BSignIn->isEnabled());
        f.EdUser->setText("ann@press.test");
        f.EdClientId->setText(OidcServer::ClientId());
        f.EdIssuer->setText(QString::fromStdString(oidc->Issuer()));
        f.BSignIn->click();
        f.BOk->click();
    });
    w->Preferences1Click();
    ASSERT_TRUE(seen);
    ASSERT_GT(browser, 0);
    ASSERT_TRUE(oidc->FinishBrowser(browser, &browsed)) << browsed;
    EXPECT_NE(browsed.find("Signed in"), std::string::npos) << browsed;
    ASSERT_FALSE(dialogs.boxes.empty());
    EXPECT_EQ(dialogs.boxes.back().text, Fmt(Txt(txSignInDone), "ann@press.test")) << dialogs.boxes.back().text;

    // The refresh token is in the secret store, under its own key, and in no file.
    const TSettings& s = w->Settings;
    EXPECT_EQ(s.AuthMethod, amOAuth);
    EXPECT_EQ(s.OAuthProvider, opOidc);
    std::string token, error;
    ASSERT_EQ(PasswordStore().Read(RefreshTokenKey(s), &token, &error), TPasswordStore::psFound) << error;
    ASSERT_GT(token.size(), 10u);
    EXPECT_NE(RefreshTokenKey(s), PasswordKey(s));

    // The provider lets the access token expire before the send: refused,
    // renewed once, and every contact reached.
    ASSERT_TRUE(oidc->ExpireAccessTokens());
    F()->EdName->setText("Ann Sender");
    F()->EdEmail->setText("ann@press.test");
    F()->EdTitle->setText("Big news");
    F()->EdSubject->setText("Our news");
    if (auto* memo = qobject_cast<QPlainTextEdit*>(F()->EdDecrip)) memo->setPlainText("Text.");
    else if (auto* rich = qobject_cast<QTextEdit*>(F()->EdDecrip)) rich->setPlainText("Text.");
    w->ProjectFileName = folder.File("spring.zpr");
    ASSERT_TRUE(w->SaveProject());
    for (int i = 0; i < w->Directory->Count(); ++i) w->Directory->Items(i)->State = rsSelected;
    w->FillMediaLists();
    dialogs.answers = {kIdYes, kIdOk};
    w->Promote1Click();
    EXPECT_NE(dialogs.boxes.back().text.find(Fmt(Txt(txRunCounts), 3, 0, 0, 0)), std::string::npos)
        << dialogs.boxes.back().text << dovecot->Log();
    ASSERT_TRUE(postfix->WaitUntilDelivered()) << postfix->Log();
    for (const char* box : {"c0", "c1", "c2"}) EXPECT_EQ(postfix->Delivered(box).size(), 1u) << box;
    EXPECT_EQ(oidc->Refreshes(), 1);

    // Nothing on disk holds a token: not the settings, the project, the report.
    std::string stored;
    ASSERT_EQ(PasswordStore().Read(RefreshTokenKey(s), &stored, &error), TPasswordStore::psFound);
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder.Path())) {
        if (!e.is_regular_file()) continue;
        const std::string bytes = ReadFileBytes(e.path().string());
        EXPECT_EQ(bytes.find(token), std::string::npos) << e.path();
        EXPECT_EQ(bytes.find(stored), std::string::npos) << e.path();
    }
    // Sign out: gone from the store.
    ASSERT_TRUE(SignOut(s, &error)) << error;
    EXPECT_EQ(PasswordStore().Read(RefreshTokenKey(s), &stored, &error), TPasswordStore::psMissing);
}

}  // namespace
}  // namespace zarvo::test
