// Opening a session with port, security and login: the plain default byte for
// byte, the exact commands a scripted server gets when the opening must stop,
// and real logins over STARTTLS and TLS from the start against aiosmtpd.
#include "net/SmtpSecure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/BuiltinTexts.h"
#include "net/MailMessage.h"
#include "net/SmtpClient.h"
#include "support/FakeSmtpServer.h"
#include "support/NetTestSupport.h"
#include "support/SecureSmtpServer.h"

using namespace zarvo;
using zarvo::test::FakeSmtpServer;
using zarvo::test::SecureServerOptions;
using zarvo::test::SecureSmtpServer;
using zarvo::test::InfoField;
using Action = FakeSmtpServer::Action;

namespace {

const char kUser[] = "ann@interop.test";
// The two bytes of the accented letter make sure that the password goes through the login as
// UTF-8, unchanged.
const char kPassword[] = "s3cr\xC3\xA9t-pa55";

// There is no shared server here: the tests start their own, since the kind of server and its
// options differ from case to case.
class SmtpSecureTest : public zarvo::test::NetTest {
protected:
    void TearDown() override {
        // Some tests set the global port. Back at -1, it is looked up afresh by the next test that
        // needs it.
        SmtpPort = -1;
        NetTest::TearDown();
    }

    // A session whose password source counts how often it is asked.
    TSmtpSession Session(std::uint8_t security, bool authenticate, const std::string& password = kPassword) {
        TSmtpSession s;
        s.security = security;
        s.authenticate = authenticate;
        s.user = kUser;
        // The source is called when the opening needs the password, not when the session is made,
        // so the count tells whether an opening got as far as the login. It captures the fixture,
        // so the session must not outlive the test.
        s.password = [this, password](std::string* out) {
            ++passwordAsked;
            *out = password;
            // An empty password is reported as none at all, which the opening turns into
            // kSmtpNoPassword.
            return !password.empty();
        };
        return s;
    }

    // Every text of the command events: what the progress dialog would show.
    std::string CommandLog() const {
        // The bar closes each text, so a search for "|AUTH xxxx|" matches a whole event and not a
        // part of a longer one.
        std::string log;
        for (const std::string& t : EventTexts(neCommandSent)) log += t + "|";
        return log;
    }

    // Counts over the whole test unless it is reset. Openings that stop before the login must
    // leave it at 0.
    int passwordAsked = 0;
};

}  // namespace

TEST(SmtpExtensions, FromTheEhloReply) {
    // Keywords match in any case and as whole words, so AUTHX and XSTARTTLS do not count.
    // "AUTH=PLAIN" is taken like "AUTH PLAIN", and line feeds without CR and repeated blanks are
    // accepted. Pipelining and chunking default to false, so rows about other extensions leave
    // them out.
    struct Case { const char* reply; bool startTls, plain, login, pipelining = false, chunking = false; } cases[] = {
        {"250-mx.test greets you\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n", true, true, true},
        {"250-mx.test\r\n250-auth login cram-md5\r\n250 8BITMIME\r\n", false, false, true},
        {"250-mx.test\r\n250-AUTH=PLAIN\r\n250 starttls\r\n", true, true, false},
        {"250-mx.test\r\n250-AUTHX PLAIN\r\n250-XSTARTTLS\r\n250 SIZE 1000\r\n", false, false, false},
        {"250-STARTTLS AUTH PLAIN\r\n250 HELP\r\n", false, false, false},  // the first line names the server
        {"250 mx.test\r\n", false, false, false},
        {"250-mx.test\n250 AUTH  XOAUTH2   PLAIN\n", false, true, false},
        {"250-mx.test\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n250 CHUNKING\r\n", false, false, false, true, true},
        {"250-mx.test\r\n250-pipelining\r\n250 XCHUNKING\r\n", false, false, false, true, false},
        {"250-PIPELINING CHUNKING\r\n250 HELP\r\n", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        TSmtpExtensions e = SmtpParseExtensions(c.reply);
        EXPECT_EQ(e.startTls, c.startTls) << c.reply;
        EXPECT_EQ(e.authPlain, c.plain) << c.reply;
        EXPECT_EQ(e.authLogin, c.login) << c.reply;
        EXPECT_EQ(e.pipelining, c.pipelining) << c.reply;
        EXPECT_EQ(e.chunking, c.chunking) << c.reply;
    }
    const TSmtpExtensions intl = SmtpParseExtensions("250-mx.test\r\n250-8BITMIME\r\n250 smtputf8\r\n");
    EXPECT_TRUE(intl.smtpUtf8 && intl.eightBitMime);
    // The same rule for SMTPUTF8: a keyword with a prefix is a different one.
    const TSmtpExtensions plain = SmtpParseExtensions("250-mx.test\r\n250-XSMTPUTF8\r\n250 HELP\r\n");
    EXPECT_FALSE(plain.smtpUtf8 || plain.eightBitMime);
}

// The text is put together from the error alone, without a connection, so the reasons can be
// tested without a network that fails in these ways.
TEST(SmtpOpenFailure, TheConnectionFailureNamesHostPortReasonAndWhatToCheck) {
    struct Case {
        TNetConnectError why;
        TextId reason, hint;
    } cases[] = {
        {{ncNameNotFound, 0}, txConnectNameNotFound, txConnectNameNotFoundHint},
        {{ncRefused, ECONNREFUSED}, txConnectRefused, txConnectRefusedHint},
        {{ncNoRoute, EHOSTUNREACH}, txConnectNoRoute, txConnectNoRouteHint},
        {{ncTimedOut, ETIMEDOUT}, txConnectTimedOut, txConnectTimedOutHint},
        {{ncCancelled, 0}, txConnectCancelled, txConnectCancelledHint},
        {{ncOther, 0}, txConnectFailed, txConnectFailedHint},
    };
    for (const Case& c : cases) {
        TSmtpOpenError error;
        error.connect = c.why;
        // A port that is not the usual 25 shows that the number in the text comes from the error.
        error.port = 2525;
        // Reason and hint are compared through their text ids, so the test follows whatever
        // wording the texts hold.
        EXPECT_EQ(SmtpOpenFailureText(-2, "mail.example.net", error),
                  Fmt("Could not connect to the mail server mail.example.net on port 2525: %s.\n\n%s", Txt(c.reason),
                      Txt(c.hint)));
    }
    // Another system error is named by the system's own words.
    TSmtpOpenError other;
    // With code 0, ncOther gives the general text, as in the last case above. With a system error
    // it gives the text of strerror.
    other.connect = {ncOther, EACCES};
    other.port = 25;
    EXPECT_NE(SmtpOpenFailureText(-2, "h", other).find(std::strerror(EACCES)), std::string::npos);
}

TEST_F(SmtpSecureTest, ARefusedConnectionIsReportedWithItsPort) {
    zarvo::test::ClosedPort closed;
    // With TLS from the start the connection is refused before a handshake can begin, so both
    // rounds must report the same -2 and ncRefused, not a TLS failure.
    for (bool secure : {false, true}) {
        TSmtpSession session;
        session.port = closed.Port();
        session.security = secure ? ssTls : ssNone;
        TSmtpOpenError error;
        std::int32_t sock = -1;
        EXPECT_EQ(SmtpOpenSession(net, &sock, "127.0.0.1", session, nullptr, &error), -2);
        EXPECT_EQ(error.connect.reason, ncRefused) << secure;
        EXPECT_EQ(error.port, closed.Port());
        EXPECT_NE(SmtpOpenFailureText(-2, "127.0.0.1", error).find(Fmt("port %d: %s", closed.Port(),
                                                                       Txt(txConnectRefused))),
                  std::string::npos);
    }
}

TEST(SmtpBase64, Rfc4648Vectors) {
    // The inputs of one to six bytes cover all three padding lengths: "f" is 0x66, bits 011001 10,
    // giving Z and g and two signs of padding. The last string needs its length of 6 because a NUL
    // byte would end it at the start; it has the shape of a PLAIN login, with NUL before the user
    // and before the password.
    struct Case { std::string in, out; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0ann\0\xFF", 6), "AGFubgD/"},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
}

// SmtpOpen is the measure here: its bytes and events are recorded first, and SmtpOpenSession with
// an untouched session must repeat them.
TEST_F(SmtpSecureTest, NothingConfiguredIsThePlainSessionByteForByte) {
    FakeSmtpServer server;
    SmtpPort = server.Port();
    std::int32_t sock = -1;
    ASSERT_EQ(SmtpOpen(net, &sock, "127.0.0.1", &status), 1);
    SmtpQuit(net, sock, &status);
    ASSERT_TRUE(server.WaitUntilClosed(1));
    const std::string designedBytes = server.Received();
    const auto designedEvents = events;
    // Fixes the recorded bytes themselves. Otherwise two sessions that were wrong in the same way
    // would still agree.
    ASSERT_EQ(designedBytes, "EHLO client.example.test\r\nQUIT\r\n");

    events.clear();
    TSmtpSession plain;  // port 25, no security, no login: the service port
    ASSERT_EQ(SmtpOpenSession(net, &sock, "127.0.0.1", plain, &status, nullptr), 1);
    SmtpQuit(net, sock, &status);
    ASSERT_TRUE(server.WaitUntilClosed(2));
    // The server collects the bytes of all its sessions, so an equal second one doubles them.
    EXPECT_EQ(server.Received(), designedBytes + designedBytes);
    // Must stop on a difference, because the loop indexes both lists with the same number.
    ASSERT_EQ(events.size(), designedEvents.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event, designedEvents[i].event) << i;
        EXPECT_EQ(events[i].text, designedEvents[i].text) << i;
    }

    // Another port without security: the same plain session there.
    zarvo::test::ClosedPort closed;
    // The global port now leads nowhere, so the opening can succeed only through the port in the
    // session.
    SmtpPort = closed.Port();
    plain.port = server.Port();
    ASSERT_EQ(SmtpOpenSession(net, &sock, "127.0.0.1", plain, &status, nullptr), 1);
    SmtpQuit(net, sock, &status);
    ASSERT_TRUE(server.WaitUntilClosed(3));
    EXPECT_EQ(server.Received(), designedBytes + designedBytes + designedBytes);
}

TEST_F(SmtpSecureTest, OpeningsThatMustStopSendNothingFurther) {
    // The last two columns are the bytes the server must have received and the reply handed to the
    // caller. That reply is empty where the client stops by its own decision, such as a login over
    // a clear connection, and also for the refused greeting.
    struct Case {
        const char* what;
        std::uint8_t security;
        bool authenticate;
        std::string greeting, ehlo, startTls;
        int want;
        std::string sent, reply;
    } cases[] = {
        {"STARTTLS asked but not offered", ssStartTls, true, "220 ok\r\n", "250-fake\r\n250 AUTH PLAIN LOGIN\r\n", "",
         kSmtpNoStartTls, "EHLO client.example.test\r\n", ""},
        {"STARTTLS refused", ssStartTls, false, "220 ok\r\n", "250-fake\r\n250 STARTTLS\r\n", "454 4.7.0 not now\r\n",
         kSmtpStartTlsRefused, "EHLO client.example.test\r\nSTARTTLS\r\n", "454 4.7.0 not now\r\n"},
        {"EHLO refused where STARTTLS needs it", ssStartTls, false, "220 ok\r\n", "502 no\r\n", "", kSmtpEhloRefused,
         "EHLO client.example.test\r\n", "502 no\r\n"},
        {"EHLO refused where the login needs it", ssNone, true, "220 ok\r\n", "500 what\r\n", "", kSmtpEhloRefused,
         "EHLO client.example.test\r\n", "500 what\r\n"},
        {"a login over a clear connection", ssNone, true, "220 ok\r\n", "250-fake\r\n250 AUTH PLAIN LOGIN\r\n", "",
         kSmtpCleartextLogin, "EHLO client.example.test\r\n", ""},
        {"greeting refused", ssStartTls, true, "554 go away\r\n", "", "", -3, "", ""},
        {"a security value that is no choice asks for STARTTLS", 7, false, "220 ok\r\n", "250 fake\r\n", "",
         kSmtpNoStartTls, "EHLO client.example.test\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, so its received bytes start empty and can be compared whole.
        FakeSmtpServer server;
        server.SetGreeting({c.greeting});
        server.SetHandler([&c](const std::string& line) {
            if (line.rfind("EHLO", 0) == 0) return Action{c.ehlo};
            // The 454 leaves the connection in the clear. The opening has to give up there, and
            // the bytes show that not even QUIT follows.
            if (line.rfind("STARTTLS", 0) == 0) return Action{c.startTls};
            return FakeSmtpServer::StandardReply(line);
        });
        TSmtpSession session = Session(c.security, c.authenticate);
        session.port = server.Port();
        // Starts at a value other than -1, so the check below shows that a failed opening sets it.
        std::int32_t sock = 0;
        TSmtpOpenError err;
        EXPECT_EQ(SmtpOpenSession(net, &sock, "127.0.0.1", session, &status, &err), c.want);
        EXPECT_EQ(sock, -1);
        EXPECT_TRUE(server.WaitUntilClosed());
        EXPECT_EQ(server.Received(), c.sent);
        EXPECT_EQ(err.reply, c.reply);
        // Not reset between the cases: the sum over all of them must be 0, since none may get as
        // far as asking for the password.
        EXPECT_EQ(passwordAsked, 0);
    }
}

// After the 220 the client starts its handshake, but this server has no TLS and its answers are
// not TLS records. The opening must end there, without returning to the clear session that still
// works.
TEST_F(SmtpSecureTest, AFailedStartTlsHandshakeNeverFallsBackToPlain) {
    FakeSmtpServer server;  // says yes to STARTTLS, then goes on in the clear
    server.SetHandler([](const std::string& line) {
        if (line.rfind("EHLO", 0) == 0) return Action{"250-fake\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"};
        if (line.rfind("STARTTLS", 0) == 0) return Action{"220 go ahead\r\n"};
        return FakeSmtpServer::StandardReply(line);
    });
    TSmtpSession session = Session(ssStartTls, true);
    session.port = server.Port();
    std::int32_t sock = 0;
    TSmtpOpenError err;
    EXPECT_EQ(SmtpOpenSession(net, &sock, "127.0.0.1", session, &status, &err), kSmtpTlsFailed);
    // Tells a handshake that broke down from a certificate that was refused, which has values of
    // its own such as tfWrongName.
    EXPECT_EQ(err.tls.failure, tfHandshake);
    EXPECT_TRUE(server.WaitUntilClosed());
    std::string got = server.Received();
    // Only the beginning is compared, because the client's first handshake bytes follow the
    // STARTTLS line and differ from run to run.
    EXPECT_EQ(got.rfind("EHLO client.example.test\r\nSTARTTLS\r\n", 0), 0u);
    EXPECT_EQ(got.find("AUTH"), std::string::npos);
    // The search starts at 1 to pass over the first EHLO at position 0. A second one in the clear
    // would mean that the session went on without TLS.
    EXPECT_EQ(got.find("EHLO", 1), std::string::npos);
    EXPECT_EQ(passwordAsked, 0);
}

TEST_F(SmtpSecureTest, LoginAndSendOverStartTlsAndTlsFromTheStart) {
    // The mechanism column is what the server must have seen. PLAIN is preferred where it is
    // offered, and LOGIN is used where it is not.
    struct Case { const char* what; std::string mode; bool noPlain; std::string inject; const char* mechanism; } cases[] = {
        {"STARTTLS, AUTH PLAIN", "starttls", false, "", "PLAIN"},
        {"STARTTLS, AUTH LOGIN where PLAIN is not offered", "starttls", true, "", "LOGIN"},
        {"TLS from the start", "tls", false, "", "PLAIN"},
        // Injected clear text would be read as TLS records if it were kept.
        {"clear text behind the STARTTLS reply", "starttls", false, "250-AUTH PLAIN\r\n250 injected", "PLAIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        passwordAsked = 0;
        SecureServerOptions o;
        o.mode = c.mode;
        o.user = kUser;
        o.password = kPassword;
        o.noPlain = c.noPlain;
        o.inject = c.inject;
        SecureSmtpServer server(o);
        ASSERT_NE(server.Port(), 0);
        TSmtpSession session = Session(c.mode == "tls" ? ssTls : ssStartTls, true);
        session.port = server.Port();
        std::int32_t sock = -1;
        TSmtpOpenError err;
        // The certificate is checked against the host name given here, so it is "localhost" and
        // not the address used with the scripted server.
        ASSERT_EQ(SmtpOpenSession(net, &sock, "localhost", session, &status, &err), 1)
            << err.reply << TlsFailureText(err.tls);
        // Once is enough for LOGIN too, although that mechanism sends user name and password in
        // separate steps.
        EXPECT_EQ(passwordAsked, 1);
        ASSERT_EQ(SmtpReset(net, sock, &status), 1);
        ASSERT_EQ(SmtpMailFrom(net, sock, kUser, &status), 1);
        ASSERT_EQ(SmtpRcptTo(net, sock, "desk@interop.test", &status), 1);
        EXPECT_EQ(SmtpSendMessage(net, sock, kUser, "desk@interop.test", "Secure news", mkPlain, "Sent safely.", &status), 1);
        SmtpQuit(net, sock, &status);
        // Stopped first, so that the logins and messages read below are final.
        EXPECT_TRUE(server.Stop());

        // Comparing the whole list also proves that there was a single login. Its last field says
        // that the login came over TLS.
        EXPECT_EQ(server.Logins(), std::vector<std::string>{std::string(c.mechanism) + "\t" + kUser + "\tok\ttls"});
        ASSERT_EQ(server.MessageCount(), 1);
        EXPECT_EQ(InfoField(server.Info(0), "Subject"), "Secure news");
        // The body was sent without a line end. The CR LF comes from the end marker of the
        // message.
        EXPECT_EQ(server.Body(0), "Sent safely.\r\n");
        // The credentials are in no event text, only "AUTH xxxx".
        std::string log = CommandLog();
        EXPECT_NE(log.find("|AUTH xxxx|"), std::string::npos) << log;
        EXPECT_EQ(log.find("AUTH PLAIN"), std::string::npos) << log;
        // LOGIN sends the user name and the password as Base64 strings of their own, so an
        // unmasked line would be found in this form.
        EXPECT_EQ(log.find(Base64Encode(kUser)), std::string::npos) << log;
        EXPECT_EQ(log.find(Base64Encode(kPassword)), std::string::npos) << log;
        EXPECT_EQ(log.find("pa55"), std::string::npos) << log;
        // With TLS from the start there is a single EHLO. After STARTTLS the extensions must be
        // asked for again, because what was said before the upgrade came over the clear
        // connection.
        if (c.mode == "starttls") {
            // EHLO again after the upgrade.
            EXPECT_NE(log.find("EHLO client.example.test\r\n|STARTTLS\r\n|EHLO client.example.test\r\n|AUTH xxxx|"), std::string::npos) << log;
        }
    }
}

TEST_F(SmtpSecureTest, RefusedLoginsAndCertificatesEndTheSession) {
    // Server and program get their passwords separately: the server expects kPassword, and the
    // case decides what the program gives. The last column counts the logins the server saw: one
    // for the wrong password and none where the opening ends earlier.
    struct Case {
        const char* what;
        std::string mode;
        std::vector<std::string> certNames;
        std::string password;  // the one the program gives
        int want;
        TTlsFailure tls;
        std::size_t logins;
    } cases[] = {
        {"wrong password", "starttls", {"localhost"}, "wrong", kSmtpLoginRefused, tfNone, 1},
        {"certificate for another name", "starttls", {"mx.elsewhere.example"}, kPassword, kSmtpTlsFailed, tfWrongName, 0},
        {"certificate for another name, TLS from the start", "tls", {"mx.elsewhere.example"}, kPassword,
         kSmtpTlsFailed, tfWrongName, 0},
        {"STARTTLS not offered by the server", "plain", {"localhost"}, kPassword, kSmtpNoStartTls, tfNone, 0},
        {"no password given", "starttls", {"localhost"}, "", kSmtpNoPassword, tfNone, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        SecureServerOptions o;
        o.mode = c.mode;
        o.certNames = c.certNames;
        o.user = kUser;
        o.password = kPassword;
        SecureSmtpServer server(o);
        ASSERT_NE(server.Port(), 0);
        // The "plain" server is opened with STARTTLS as well. That is how the case gets
        // kSmtpNoStartTls.
        TSmtpSession session = Session(c.mode == "tls" ? ssTls : ssStartTls, true, c.password);
        session.port = server.Port();
        std::int32_t sock = 0;
        TSmtpOpenError err;
        EXPECT_EQ(SmtpOpenSession(net, &sock, "localhost", session, &status, &err), c.want);
        EXPECT_EQ(sock, -1);
        // tfNone is expected where TLS was not the cause, so a refused login is not reported as a
        // TLS problem.
        EXPECT_EQ(err.tls.failure, c.tls);
        if (c.want == kSmtpLoginRefused) {
            // The server's own reply must reach the caller, since the text for a refused login is
            // made from it.
            EXPECT_EQ(err.reply.rfind("535 ", 0), 0u) << err.reply;
        }
        EXPECT_TRUE(server.Stop());
        // Zero for a wrong certificate name shows that the credentials were not sent to a server
        // that failed the check.
        EXPECT_EQ(server.Logins().size(), c.logins);
        EXPECT_EQ(server.MessageCount(), 0);
        std::vector<std::string> sent = EventTexts(neCommandSent);
        // The events were cleared for this case, so no MAIL among the commands means that nothing
        // of a message was begun.
        EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const std::string& s) { return s.rfind("MAIL", 0) == 0; }));
    }
}

// HELO announces no extensions, so the fallback is allowed just where none is needed. Here TLS is
// already up before the first command and no login is wanted. With STARTTLS or a login the same
// refusal gives kSmtpEhloRefused.
TEST_F(SmtpSecureTest, EhloRefusedFallsBackToHeloWhenNothingNeedsIt) {
    SecureServerOptions o;
    o.mode = "tls";
    o.refuseEhlo = true;
    SecureSmtpServer server(o);
    ASSERT_NE(server.Port(), 0);
    TSmtpSession session = Session(ssTls, false);
    session.port = server.Port();
    std::int32_t sock = -1;
    ASSERT_EQ(SmtpOpenSession(net, &sock, "localhost", session, &status, nullptr), 1);
    // Asked before SmtpQuit, while the socket still belongs to an open session.
    EXPECT_TRUE(TlsActive(net, sock));
    SmtpQuit(net, sock, &status);
    EXPECT_EQ(CommandLog(), "EHLO client.example.test\r\n|HELO client.example.test\r\n|QUIT\r\n|");
    EXPECT_EQ(passwordAsked, 0);
}

// A password refused by a provider that wants its sign-in says so; any other
// server's "wrong password" stays that.
TEST(LoginRefusal, TheProvidersThatWantASignInAreNamed) {
    // The searches below are for the built-in wording, so texts that another test may have
    // replaced are restored first.
    zarvo::RestoreBuiltinTexts();
    // The enhanced code alone does not decide: 5.7.8 gets a hint in the reply from smtp.gmail.com
    // and none from mail.example.org. Two of the replies have two lines, and the hint must be
    // found in them as well.
    struct Case { const char* server; const char* reply; zarvo::TOAuthHint hint; } cases[] = {
        {"smtp.office365.com", "535 5.7.139 Authentication unsuccessful, basic authentication is disabled.", zarvo::ohMicrosoft},
        {"smtp.office365.com", "550 5.7.30 Basic authentication is not supported for Client Submission.", zarvo::ohMicrosoft},
        {"smtp.gmail.com", "534-5.7.9 Application-specific password required. Learn more at\r\n534 5.7.9  https://support.google.com/mail/?p=InvalidSecondFactor", zarvo::ohGoogle},
        {"smtp.gmail.com", "535-5.7.8 Username and Password not accepted.\r\n535 5.7.8  https://support.google.com/mail/?p=BadCredentials", zarvo::ohGoogle},
        {"mail.example.org", "535 5.7.8 Error: authentication failed: authentication failure", zarvo::ohNone},
        {"mail.example.org", "535 5.7.0 Invalid login", zarvo::ohNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(zarvo::LoginRefusalHint(c.server, c.reply), c.hint);
        zarvo::TSmtpOpenError e;
        e.reply = c.reply;
        // The mechanism that was tried and the ones offered go into the text when no provider is
        // recognised.
        e.mechanism = "PLAIN";
        e.offered = "PLAIN LOGIN";
        const std::string text = zarvo::SmtpOpenFailureText(zarvo::kSmtpLoginRefused, c.server, e);
        EXPECT_NE(text.find(c.server), std::string::npos) << text;
        // Picks the advice that belongs to the hint. A sign-in is suggested for the two providers,
        // and checking the name and password for any other server.
        const char* says = c.hint == zarvo::ohMicrosoft ? "Sign in with Microsoft"
                           : c.hint == zarvo::ohGoogle  ? "Sign in with Google"
                                                        : "Check the user name and the password";
        EXPECT_NE(text.find(says), std::string::npos) << text;
        if (c.hint == zarvo::ohNone) {
            // Naming the mechanism used beside those offered lets the user see whether another one
            // could be tried.
            EXPECT_NE(text.find("PLAIN; it offers PLAIN LOGIN"), std::string::npos) << text;
        }
    }
}
