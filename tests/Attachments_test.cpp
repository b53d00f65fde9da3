// Press-kit attachments: the content-type rule, the name parameters, and
// releases with files sent to aiosmtpd and read back part by part with
// Python's email package (policy=default).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mailing/ReleaseMail.h"
#include "net/AttachmentStore.h"
#include "net/MailAttachment.h"
#include "net/MailMessage.h"
#include "net/SmtpClient.h"
#include "net/SmtpSecure.h"
#include "support/NetTestSupport.h"
#include "support/SecureSmtpServer.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::InfoField;
using zarvo::test::ReadFileBytes;
using zarvo::test::SecureServerOptions;
using zarvo::test::SecureSmtpServer;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;

namespace {

// Fills n bytes from a fixed seed, so each run sends the same content and a failure can be
// repeated. The cast keeps the low byte of each number drawn, so a result can hold NULs, line ends
// and bytes above 0x7F.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

}  // namespace

TEST(AttachmentType, CoreRuleByMagicBytesAndName) {
    // The explicit length keeps the three NULs at the end; built from the bare literal, the string
    // would stop after five bytes.
    const std::string zip("PK\x03\x04\x14\0\0\0", 8);
    // A head written as a bare literal ends at its first NUL, so the first JPEG row passes four
    // bytes. The RIFF rows and the NUL row give their length, because what lies behind the NUL
    // decides their type.
    struct Case { std::string head, name, type; } cases[] = {
        {"\xFF\xD8\xFF\xE0\0\x10JFIF", "photo.JPG", "image/jpeg"},
        {"\xFF\xD8\xFF\xE1", "no-extension", "image/jpeg"},
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR", "logo.png", "image/png"},
        {"GIF89a\x01\0", "a.gif", "image/gif"},
        {std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "a.webp", "image/webp"},
        {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "a.wav", "application/octet-stream"},
        {"%PDF-1.7\n%\xE2\xE3\xCF\xD3", "facts.pdf", "application/pdf"},
        {"%PDF-1.7", "facts.txt", "application/pdf"},  // the content decides, not the name
        {zip, "kit.zip", "application/zip"},
        {zip, "Letter.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {zip, "sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {zip, "deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {zip, "text.odt", "application/vnd.oasis.opendocument.text"},
        {"<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "logo.svg", "image/svg+xml"},
        {"<svg/>", "logo.txt", "text/plain"},
        {"Facts\r\nand figures\tin columns\n", "facts.txt", "text/plain"},
        {"Caf\xC3\xA9 \xE2\x80\x93 facts", "facts.txt", "text/plain; charset=utf-8"},
        {"Caf\xE9 in Latin-1", "facts.txt", "application/octet-stream"},
        {std::string("text\0with a NUL", 15), "a.txt", "application/octet-stream"},
        {"", "empty.txt", "text/plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(SniffContentType(c.head, c.name), c.type) << c.name;
    // A character cut by the sniffed bytes' end is still text.
    std::string cut(kContentSniffBytes - 1, 'a');
    // 0xC3 opens a two-byte UTF-8 character. As the last of exactly kContentSniffBytes bytes, its
    // second half may lie beyond what was sniffed, so the head still counts as UTF-8.
    cut += "\xC3";
    EXPECT_EQ(SniffContentType(cut, "long.txt"), "text/plain; charset=utf-8");
    // The same lone byte in a head of seven bytes was not cut by the limit. The text is then not
    // valid UTF-8 and falls back to plain bytes.
    EXPECT_EQ(SniffContentType("short \xC3", "short.txt"), "application/octet-stream");
    // A file that cannot be opened gives the fallback type.
    EXPECT_EQ(FileContentType("/nonexistent/file.pdf"), "application/octet-stream");
}

namespace {

std::string gRefined;  // what the stand-in for the desktop's database answers
// Ignores its argument, so the answer depends on gRefined alone, which must be set before
// FileContentType is called.
std::string Refine(const std::string&) {
    return gRefined;
}

}  // namespace

// The desktop's database is asked only where the rule says "some bytes", and
// only a plain type/subtype from it is taken.
TEST(AttachmentType, ADesktopRefinerOnlyNamesWhatTheRuleCannot) {
    TempDir dir;
    WriteFileBytes(dir.File("clip.mp3"), std::string("ID3\x03\0\0\0\0\x0F\x76\xFF\xFB", 13));
    WriteFileBytes(dir.File("facts.pdf"), "%PDF-1.7\n");
    // The refiner outlives this statement and serves each later FileContentType call until it is
    // replaced. The checks in the loop are EXPECT, which carries on after a failure, so the reset
    // behind the loop is still reached.
    SetContentTypeRefiner(Refine);
    struct Case { const char* file; std::string refined, type; } cases[] = {
        {"clip.mp3", "audio/mpeg", "audio/mpeg"},
        {"clip.mp3", "", "application/octet-stream"},
        {"clip.mp3", "audio/mpeg\r\nBcc: x@example.com", "application/octet-stream"},
        {"clip.mp3", "audio/mpeg; charset=x", "application/octet-stream"},
        {"clip.mp3", "audio", "application/octet-stream"},
        {"facts.pdf", "text/plain", "application/pdf"},  // a type the rule knows stays
    };
    for (const Case& c : cases) {
        gRefined = c.refined;
        EXPECT_EQ(FileContentType(dir.File(c.file)), c.type) << c.file << " " << c.refined;
    }
    SetContentTypeRefiner(nullptr);
    // A usable answer is put in place after the refiner is removed. An empty one would give the
    // fallback type anyway and could not show that Refine is no longer asked.
    gRefined = "audio/mpeg";
    EXPECT_EQ(FileContentType(dir.File("clip.mp3")), "application/octet-stream");
}

TEST(AttachmentType, NameParametersAreSevenBitAndShortLined) {
    const std::string plain = ComposeAttachmentHeader("image/png", "logo.png");
    EXPECT_NE(plain.find(" name=\"logo.png\"\r\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find(" filename=\"logo.png\"\r\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("filename*"), std::string::npos);
    const std::string name = "Pressemappe \xE2\x80\x93 Gr\xC3\xBC\xC3\x9F" "e \"2027\" " + std::string(120, 'x') + ".pdf";
    const std::string h = ComposeAttachmentHeader("application/pdf", name);
    // name= for readers without RFC 2231: the true name in encoded words, folded.
    EXPECT_NE(h.find(" name=\"=?utf-8?Q?Pressemappe_=E2=80=93_Gr=C3=BC=C3=9Fe_=222027=22_x"), std::string::npos) << h;
    EXPECT_NE(h.find("x?=\r\n =?utf-8?Q?xx"), std::string::npos) << h;
    const std::string faehre = ComposeAttachmentHeader("application/pdf", "Fakten \xC3\xBC" "ber die F\xC3\xA4hre.pdf");
    EXPECT_NE(faehre.find(" name=\"=?utf-8?Q?Fakten_=C3=BCber_die_F=C3=A4hre=2Epdf?=\"\r\n"), std::string::npos) << faehre;
    // Continuations that never split an escape.
    EXPECT_NE(h.find(";\r\n filename*0*=utf-8''Pressemappe%20%E2%80%93%20Gr%C3%BC%C3%9Fe%20%222027;\r\n"
                     " filename*1*=%22%20xxx"),
              std::string::npos) << h;
    EXPECT_EQ(h.find(" filename=\""), std::string::npos) << "the true name only in RFC 2231 form";
    for (std::size_t start = 0, nl; (nl = h.find("\r\n", start)) != std::string::npos; start = nl + 2) {
        const std::string line = h.substr(start, nl - start);
        if (line.rfind(" filename*", 0) == 0 || line.rfind(" name=", 0) == 0 || line.rfind(" =?", 0) == 0)
            EXPECT_LE(line.size(), 78u) << line;
        for (unsigned char c : line) EXPECT_LT(c, 0x80) << line;
    }
}

// What a mail library that reads only name= makes of it: Python's own
// decoder of encoded words gives the true name back.
TEST(AttachmentType, TheNameFallbackDecodesToTheTrueName) {
    TempDir tmp;
    const std::string names[] = {"Fakten \xC3\xBC" "ber die F\xC3\xA4hre.pdf",
                                 "Pressemappe \xE2\x80\x93 \"2027\" " + std::string(90, 'x') + " \xE6\x97\xA5.pdf"};
    for (const std::string& name : names) {
        WriteFileBytes(tmp.File("part.txt"), "MIME-Version: 1.0\r\n" + ComposeAttachmentHeader("application/pdf", name) +
                                                 "\r\nAAAA\r\n");
        const auto run = zarvo::test::RunProgram(
            tmp, {"python3", "-c",
                  "import sys, email, email.header\n"
                  "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                  "v = m.get_param('name')\n"
                  "sys.stdout.buffer.write(str(email.header.make_header(email.header.decode_header(v))).encode())\n",
                  tmp.File("part.txt")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, name);
    }
}

TEST(AttachmentType, EncodedSizeCountsLinesOf76) {
    // No bytes give no line at all, not even an empty one.
    EXPECT_EQ(Base64BodySize(0), 0u);
    // One byte becomes four characters with padding, plus CR LF: 6.
    EXPECT_EQ(Base64BodySize(1), 6u);
    // 57 bytes are 19 groups of three, so 76 characters, plus CR LF: 78. One byte more opens a
    // second line of 6.
    EXPECT_EQ(Base64BodySize(57), 78u);
    EXPECT_EQ(Base64BodySize(58), 78u + 6u);
    EXPECT_EQ(Base64BodySize(57 * 1000), 78000u);
}

class AttachmentsTest : public zarvo::test::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        // The settings member has no initializer, so it must be filled here before a test changes
        // a field or builds a mail from it.
        SetDefaultSettings(&settings);
        // strcpy checks no length: a text put here must fit its field together with the closing
        // NUL.
        std::strcpy(release->ContactName, "Ann Smith");
        std::strcpy(release->ContactEmail, "ann@northwind.example.com");
        std::strcpy(release->Subject, "Northwind Books opens its reading room");
        std::strcpy(release->Headline, "A reading room for the city");
        std::strcpy(release->ReleaseText, "The room seats forty readers.\r\n\r\nEntry is free.");
    }

    // Writes a file into the kit and adds it to the release.
    std::string AddFile(const std::string& name, const std::string& bytes) {
        const std::string path = dir.File(name);
        WriteFileBytes(path, bytes);
        // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this
        // function returns a string. The file must be written before it is attached.
        EXPECT_TRUE(AddAttachment(release.get(), path));
        files.push_back(bytes);
        return path;
    }

    bool Send(std::uint16_t port, const TMailContent& m) {
        TSmtpSession s;
        s.port = port;
        std::int32_t sock = -1;
        if (SmtpOpenSession(net, &sock, "localhost", s, &status, nullptr) != 1) return false;
        const bool ok = SmtpMailFrom(net, sock, m.from.c_str(), &status) == 1 && SmtpRcptTo(net, sock, m.to.c_str(), &status) == 1 &&
                        SmtpSendMail(net, sock, m, &status) == 1;
        SmtpQuit(net, sock, &status);
        return ok;
    }

    TempDir dir;
    zarvo::test::Record release = zarvo::test::NewRecord();
    TSettings settings;
    // The bytes of each file in the order added, so files[i] belongs to the i-th attachment.
    std::vector<std::string> files;
};

TEST_F(AttachmentsTest, EachPartReadsBackAsItsFile) {
    std::string jpeg = "\xFF\xD8\xFF\xE0" + RandomBytes(150000, 1);
    // The contents differ in how their Base64 ends: these 30010 bytes are one over a multiple of
    // three and need padding, while the 5004 of kit.docx divide evenly.
    std::string pdf = "%PDF-1.4\n" + RandomBytes(30001, 2);
    // Lines that start with '.' and the boundary's own "=_" inside a file.
    std::string text = "Fakten \xE2\x80\x93 \xC3\x9C" "berblick\r\n.\r\n..dot line\r\n=_ no boundary\r\n";
    AddFile("photo.jpg", jpeg);
    AddFile("facts.pdf", pdf);
    AddFile("Fakten und Zahlen \xE2\x80\x93 \xC3\x9C" "berblick \xC3\xBC" "ber den Lesesaal 2027.txt", text);
    AddFile("kit.docx", std::string("PK\x03\x04", 4) + RandomBytes(5000, 3));
    AddFile("empty.bin", "");
    // Both arrays follow the order of the AddFile calls above; a file added there needs its entry
    // in each. The empty file counts as text in spite of its name, and the UTF-8 text is listed
    // without its charset.
    const char* types[] = {"image/jpeg", "application/pdf", "text/plain",
                           "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                           "text/plain"};
    const char* names[] = {"photo.jpg", "facts.pdf", "Fakten und Zahlen \xE2\x80\x93 \xC3\x9C" "berblick \xC3\xBC" "ber den Lesesaal 2027.txt", "kit.docx",
                           "empty.bin"};

    for (std::uint8_t kind : {mkPlain, mkHtml}) {
        SCOPED_TRACE(kind == mkHtml ? "html" : "plain");
        settings.MailKind = kind;
        TMailContent mail = ReleaseMail(*release, settings, "desk@paper.example.org", "News Desk");
        SecureServerOptions plain;
        plain.mode = "plain";
        // Each round has a server of its own, so message 0 is the one this round sent.
        SecureSmtpServer server(plain);
        ASSERT_NE(server.Port(), 0) << "aiosmtpd did not start";
        ASSERT_TRUE(Send(server.Port(), mail));
        const std::uint64_t predicted = MailMessageSize(mail);
        ASSERT_TRUE(server.Stop());
        ASSERT_EQ(server.MessageCount(), 1);
        const auto info = server.Info(0);
        EXPECT_EQ(InfoField(info, "type"), "multipart/mixed");
        EXPECT_EQ(InfoField(info, "header_defects"), "0");
        // The text parts come first: one for plain, two for HTML. With five files that makes 6 or
        // 7 parts, and file i is part body + i.
        const int body = kind == mkHtml ? 2 : 1;
        ASSERT_EQ(InfoField(info, "parts"), std::to_string(body + 5));
        EXPECT_EQ(InfoField(info, "part0_type"), "text/plain");
        EXPECT_EQ(InfoField(info, "part0_disposition"), "");
        if (kind == mkHtml) EXPECT_EQ(InfoField(info, "part1_type"), "text/html");
        for (int i = 0; i < 5; ++i) {
            const std::string p = "part" + std::to_string(body + i);
            SCOPED_TRACE(names[i]);
            EXPECT_EQ(InfoField(info, p + "_type"), types[i]);
            EXPECT_EQ(InfoField(info, p + "_encoding"), "base64");
            EXPECT_EQ(InfoField(info, p + "_disposition"), "attachment");
            EXPECT_EQ(InfoField(info, p + "_filename"), names[i]);
            EXPECT_EQ(ReadFileBytes(server.File(0, p.substr(0, 4) + std::to_string(body + i))), files[i]);
        }
        // Base64 in lines of 76 (the last may be shorter), and the size
        // foretold within the date's and the Message-ID's play.
        const std::string raw = ReadFileBytes(server.File(0, "raw"));
        int fullLines = 0;
        for (std::size_t start = 0, nl; (nl = raw.find("\r\n", start)) != std::string::npos; start = nl + 2) {
            const std::string line = raw.substr(start, nl - start);
            // 998 characters is the mail standard's limit for a line without its CR LF.
            EXPECT_LE(line.size(), 998u);
            // Picks out Base64 lines by their characters. A header line has a colon or a space and
            // so is passed over.
            if (!line.empty() && line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
                                     std::string::npos) {
                EXPECT_LE(line.size(), 76u) << line;
                fullLines += line.size() == 76;
            }
        }
        // The photo has 150004 bytes, which fill 2631 lines of 57 and leave 37 over; the integer
        // division gives the same 2631. Full lines from the other files only add to the count.
        EXPECT_GE(fullLines, 150000 / 57);
        EXPECT_NEAR(static_cast<double>(predicted), static_cast<double>(raw.size()), 16.0);
    }
}

TEST_F(AttachmentsTest, FileGoneWhileSendingDeliversNothing) {
    AddFile("photo.jpg", "\xFF\xD8\xFF" + RandomBytes(1000, 4));
    TMailContent mail = ReleaseMail(*release, settings, "desk@paper.example.org", "");
    // The path is changed after the mail was built from a file that existed, so the loss first
    // shows when the content is read for sending.
    mail.attachments[0].path = dir.File("gone.jpg");
    SecureServerOptions plain;
        plain.mode = "plain";
        SecureSmtpServer server(plain);
    ASSERT_NE(server.Port(), 0);
    EXPECT_FALSE(Send(server.Port(), mail));
    ASSERT_TRUE(server.Stop());
    // The failed result tells only what the client saw. The count shows that the server did not
    // accept a message with the attachment missing or cut short.
    EXPECT_EQ(server.MessageCount(), 0);
}

namespace {

// A file's base64 as a message carries it, line by line as the encoder of a
// single message writes it.
std::string Base64Lines(const std::string& bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 57) {
        if (at > 0) out += "\r\n";
        out += Base64Encode(std::string_view(bytes).substr(at, 57));
    }
    return out;
}

}  // namespace

// A run's store encodes each file once, in memory or, past its bound, in a
// temporary file, and hands out the same bytes every time; a file it could
// not read is tried again.
TEST(AttachmentStore, EachFileEncodedOnceInMemoryOrSpilled) {
    TempDir dir;
    const std::size_t sizes[] = {0, 1, 2, 56, 57, 58, 57 * 4096, 57 * 4096 + 1, 700001};
    for (std::uint64_t bound : {kEncodedInMemory, std::uint64_t{0}}) {
        SCOPED_TRACE(bound);
        TAttachmentStore store(bound);
        std::vector<std::shared_ptr<const TEncodedFile>> first;
        for (std::size_t size : sizes) {
            const std::string path = dir.File("f" + std::to_string(size) + ".bin");
            WriteFileBytes(path, RandomBytes(size, static_cast<unsigned>(size)));
            first.push_back(store.File(path));
            ASSERT_TRUE(first.back());
        }
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            SCOPED_TRACE(sizes[i]);
            const std::string path = dir.File("f" + std::to_string(sizes[i]) + ".bin");
            const auto again = store.File(path);
            EXPECT_EQ(again, first[i]);
            EXPECT_EQ(again->Spilled(), bound == 0 && sizes[i] > 0);
            std::string streamed;
            EXPECT_TRUE(again->Stream([&](const char* b, std::size_t n) {
                streamed.append(b, n);
                return true;
            }));
            EXPECT_EQ(streamed, Base64Lines(ReadFileBytes(path)));
            EXPECT_EQ(again->Size(), streamed.size());
            EXPECT_EQ(again->ContentType(), FileContentType(path));
        }
        EXPECT_EQ(store.DiskReads(), std::size(sizes));

        const std::string late = dir.File("late" + std::to_string(bound) + ".pdf");
        EXPECT_FALSE(store.File(late));
        WriteFileBytes(late, "%PDF-1.7\n");
        ASSERT_TRUE(store.File(late));
        EXPECT_EQ(store.File(late)->ContentType(), "application/pdf");
        EXPECT_EQ(store.DiskReads(), std::size(sizes) + 1);
        // A receiver that stops the stream stops it.
        int blocks = 0;
        EXPECT_FALSE(first.back()->Stream([&](const char*, std::size_t) { return ++blocks < 0; }));
        EXPECT_EQ(blocks, 1);
    }
}
