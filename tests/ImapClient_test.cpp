// The IMAP client: its response reader, and sessions with a real Dovecot
// started by the test (implicit TLS and STARTTLS, the login, reading without
// marking, flags, the \Sent folder and APPEND).
#include "net/ImapClient.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/DovecotServer.h"
#include "support/TestCertificates.h"

namespace zarvo {
namespace {

using test::DovecotServer;

// Each response tests another part of the reader: a literal with a line end inside it, a literal
// that closes its response, and a plain tagged line.
TEST(ImapReader, LiteralsInAnyPiecesAndLinesAfterThem) {
    const std::string wire =
        "* 1 FETCH (UID 7 FLAGS (\\Seen) BODY[] {12}\r\nHello\r\nWorld)\r\n"
        "* LIST (\\Sent) \"/\" {4}\r\nSent\r\n"
        "Z1 OK done\r\n";
    // Byte by byte and whole: the same three responses.
    for (std::size_t step : {std::size_t{1}, wire.size()}) {
        TImapReader reader;
        std::vector<TImapResponse> got;
        for (std::size_t at = 0; at < wire.size(); at += step) {
            // The byte-by-byte pass cuts the wire at every possible place, such as between CR and
            // LF or inside "{12}". The whole pass leaves all three responses in the buffer after
            // one Feed, which is why Next is called until it no longer returns 1.
            reader.Feed(wire.data() + at, std::min(step, wire.size() - at));
            TImapResponse r;
            while (reader.Next(&r) == 1) got.push_back(r);
        }
        ASSERT_EQ(got.size(), 3u) << "step " << step;
        // The line keeps the "{12}" mark and goes on with what follows the literal, here the
        // closing bracket. The 12 bytes are 5 for Hello, 2 for CR LF and 5 for World, so the CR LF
        // inside them must not end the line.
        EXPECT_EQ(got[0].line, "* 1 FETCH (UID 7 FLAGS (\\Seen) BODY[] {12})");
        ASSERT_EQ(got[0].literals.size(), 1u);
        EXPECT_EQ(got[0].literals[0], "Hello\r\nWorld");
        EXPECT_EQ(got[1].literals.at(0), "Sent");
        EXPECT_EQ(got[2].line, "Z1 OK done");
    }
}

// Tells two kinds of unfinished input apart: 71680 bytes with no line end are an error (-1), while
// 12 bytes of a line that may still be completed only mean that more is needed (0).
TEST(ImapReader, ALineWithoutEndIsNoResponse) {
    TImapReader reader;
    const std::string junk(70 * 1024, 'x');
    reader.Feed(junk.data(), junk.size());
    TImapResponse r;
    EXPECT_EQ(reader.Next(&r), -1);
    TImapReader waiting;
    waiting.Feed("* OK partial", 12);
    EXPECT_EQ(waiting.Next(&r), 0);
}

// Folder names in modified UTF-7 (RFC 3501 section 5.1.3; the first case is
// its own example), and UID sets.
TEST(ImapNames, ModifiedUtf7AndUidSets) {
    // The surrogate case worked through: U+1F600 becomes the UTF-16 units D83D DE00, whose 32 bits
    // in groups of six, padded with zeros, give 2D3eAA. Modified UTF-7 writes a comma where Base64
    // has a slash, so U+FFFD comes out as ",,0".
    const struct {
        const char* utf8;
        const char* imap;
    } names[] = {
        {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"Sent", "Sent"},
        {"A&B", "A&-B"},
        {"\xf0\x9f\x98\x80", "&2D3eAA-"},  // beyond the BMP: a surrogate pair
        {"a\nb", "a&AAo-b"},                 // a control character never goes as itself
        {"x\xffy", "x&,,0-y"},               // no UTF-8: U+FFFD
    };
    for (const auto& n : names) EXPECT_EQ(ImapUtf7Encode(n.utf8), n.imap) << n.imap;
    // Neighbouring UIDs join into a range and a gap starts a new item: 1, 2, 3 become 1:3, 5
    // stands alone, and 7, 8 become 7:8. An empty list gives an empty string.
    EXPECT_EQ(ImapUidSet({1, 2, 3, 5, 7, 8}), "1:3,5,7:8");
    EXPECT_EQ(ImapUidSet({42}), "42");
    EXPECT_EQ(ImapUidSet({}), "");
}

// Gives each test a Dovecot of its own and trusts only that server's authority, so the certificate
// checks run for real. Where Dovecot cannot be used the test is skipped, not failed.
class ImapDovecot : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = DovecotServer::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        server_ = std::make_unique<DovecotServer>();
        ASSERT_TRUE(server_->Started()) << server_->Log();
        test::TrustOnlyAuthority(server_->AuthorityFile());
    }
    // Runs after a skip as well, when server_ is still null, so it must not touch the server.
    void TearDown() override { test::TrustOnlyAuthority(""); }

    TImapAccount Account(std::uint8_t security = isTls, std::string password = "secret-imap-1") {
        TImapAccount a;
        a.server = "127.0.0.1";
        a.security = security;
        // The port has to match the security: one listener expects TLS from the first byte, the
        // other starts in the clear.
        a.port = security == isTls ? server_->TlsPort() : server_->StartTlsPort();
        a.user = "dana";
        // The password is captured by value because the callback outlives this function's
        // parameter.
        a.password = [password](std::string* p) {
            *p = password;
            return true;
        };
        return a;
    }

    // The subject also goes into the Message-ID and the body, so a test can recognise a message by
    // any of them. It should be one plain word, since a space would spoil the Message-ID.
    static std::string Mail(const std::string& subject) {
        return "From: someone@example.org\r\nTo: dana@press.test\r\nSubject: " + subject +
               "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nBody of " + subject + "\r\n";
    }

    std::unique_ptr<DovecotServer> server_;
};

// Both kinds of security read the same two messages in turn, so the second pass would also notice
// if the first had marked anything.
TEST_F(ImapDovecot, ReadsNewMessagesByUidWithoutMarkingThem) {
    server_->Deliver(Mail("first"));
    server_->Deliver(Mail("second"));
    for (std::uint8_t security : {std::uint8_t{isTls}, std::uint8_t{isStartTls}}) {
        TImapSession imap;
        ASSERT_TRUE(imap.Open(Account(security))) << int(security) << " " << imap.Error().text << server_->Log();
        TImapFolder inbox;
        ASSERT_TRUE(imap.Select("INBOX", false, &inbox)) << imap.Error().text << server_->Log();
        EXPECT_NE(inbox.uidValidity, 0u);
        EXPECT_EQ(inbox.exists, 2u);
        std::vector<std::uint32_t> uids;
        // UIDs begin at 1, so asking for those above 0 gives every message in the folder.
        ASSERT_TRUE(imap.NewUids(0, &uids));
        ASSERT_EQ(uids.size(), 2u);
        TImapMessage m;
        ASSERT_TRUE(imap.Fetch(uids[1], &m));
        EXPECT_NE(m.bytes.find("Body of second"), std::string::npos);
        EXPECT_FALSE(m.seen);
        // Above the highest UID: nothing (n:* alone would name the last one).
        ASSERT_TRUE(imap.NewUids(uids[1], &uids));
        // The list still held two UIDs when it was passed in, so finding it empty shows that
        // NewUids replaces its contents and does not add to them.
        EXPECT_TRUE(uids.empty());
        imap.Close();
    }
    // Reading set no flag: both messages are still unread.
    for (const auto& m : server_->Messages()) EXPECT_EQ(m.flags.find('S'), std::string::npos) << m.flags;
}

TEST_F(ImapDovecot, FlagsOnlyWhatItIsToldAndAppendsToTheSentFolder) {
    server_->Deliver(Mail("handled"));
    server_->Deliver(Mail("other"));
    TImapSession imap;
    ASSERT_TRUE(imap.Open(Account())) << imap.Error().text;
    ASSERT_TRUE(imap.Select("INBOX", false, nullptr));
    std::vector<std::uint32_t> uids;
    ASSERT_TRUE(imap.NewUids(0, &uids));
    ASSERT_EQ(uids.size(), 2u);
    TImapMessage first;
    ASSERT_TRUE(imap.Fetch(uids[0], &first));
    // Does not rely on the order of delivery: if the first UID turns out to be the other message,
    // the flag goes to the second.
    const bool firstIsHandled = first.bytes.find("handled") != std::string::npos;
    ASSERT_TRUE(imap.AddFlag(uids[firstIsHandled ? 0 : 1], "\\Seen"));
    std::string sent;
    ASSERT_TRUE(imap.SpecialUseFolder("\\Sent", &sent));
    EXPECT_EQ(sent, "Sent");
    ASSERT_TRUE(imap.Append(sent, Mail("release")));
    imap.Close();

    int seen = 0;
    for (const auto& m : server_->Messages()) {
        const bool isSeen = m.flags.find('S') != std::string::npos;
        seen += isSeen;
        // Checks both directions at once: the handled message must be seen and the other one must
        // not.
        EXPECT_EQ(isSeen, m.bytes.find("Subject: handled") != std::string::npos);
        EXPECT_EQ(m.flags.find('T'), std::string::npos);  // nothing deleted
    }
    // Without this count the loop above would also pass on an empty mailbox.
    EXPECT_EQ(seen, 1);
    const auto inSent = server_->Messages("Sent");
    ASSERT_EQ(inSent.size(), 1u);
    EXPECT_NE(inSent[0].bytes.find("Body of release"), std::string::npos);
    // No AddFlag was called for this copy, so Append itself stores it as seen.
    EXPECT_NE(inSent[0].flags.find('S'), std::string::npos);
}

TEST_F(ImapDovecot, RefusalsSayWhy) {
    {
        TImapSession imap;
        EXPECT_FALSE(imap.Open(Account(isTls, "wrong")));
        EXPECT_EQ(imap.Error().failure, ifLoginRefused);
    }
    {
        TImapSession imap;
        TImapAccount a = Account();
        // Returning false means that there is no password to give, which is reported differently
        // from a password that the server refuses.
        a.password = [](std::string*) { return false; };
        EXPECT_FALSE(imap.Open(a));
        EXPECT_EQ(imap.Error().failure, ifNoPassword);
    }
    {
        // A certificate that no trusted authority issued: no login is sent.
        test::TestAuthority other("Another authority");
        // Declared before the session, so the certificate file is still there while Open runs.
        // This block comes last because it replaces the trust that SetUp arranged.
        test::TempDir tmp;
        ASSERT_TRUE(other.WriteCertificate(tmp.File("other.pem")));
        test::TrustOnlyAuthority(tmp.File("other.pem"));
        TImapSession imap;
        EXPECT_FALSE(imap.Open(Account()));
        EXPECT_EQ(imap.Error().failure, ifTls);
        // The session's error names the stage that failed, and the TLS error inside it gives the
        // cause.
        EXPECT_EQ(imap.Error().tls.failure, tfUnknownAuthority);
    }
}

}  // namespace
}  // namespace zarvo
