// Writes the seed corpus of the file-reading fuzz targets with the program's
// own writers: fuzz_seeds OUTPUT_FOLDER (one sub-folder per target).
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "media/ContactCsv.h"
#include "media/ContactImport.h"
#include "media/MediaDirectory.h"
#include "project/ProjectFile.h"
#include "render/PlainText.h"
#include "settings/Settings.h"

using namespace zarvo;

namespace {

// Main builds one release record, one contact directory and one settings record, and saves each at
// several stages of filling. A stage changes only some fields and keeps the rest, so the order of
// assignments and writes decides what each seed holds. Structured files go through the program's
// writers; hand-made inputs go out byte for byte through Text, laid out as their target splits its
// input.
void Text(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A literal with the NUL bytes inside it.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
    // N counts the terminator the compiler appends, so N - 1 drops that one and keeps each NUL
    // written in the literal: "a\0" has N = 3 and gives two bytes. Building the string from a
    // plain pointer would stop at the first NUL.
    return std::string(literal, N - 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string out = argv[1];
    // The folders must exist before the first write, because an ofstream creates a file but no
    // missing folder.
    for (const char* d : {"project_fuzz", "settings_fuzz", "html_fuzz", "address_fuzz", "browser_fuzz",
                          "directory_fuzz", "csv_fuzz", "vcard_fuzz", "import_fuzz", "reply_fuzz", "mail_fuzz", "extensions_fuzz"})
        std::filesystem::create_directories(out + "/" + d);

    TPressRelease* r = NewReleaseRecord();
    WriteProjectFile(out + "/project_fuzz/empty.zpr", r, nullptr);
    std::strcpy(r->ContactName, "Ann Example");
    std::strcpy(r->ContactEmail, "ann@example.com");
    std::strcpy(r->ContactWeb, "https://www.example.com/");
    r->ReleaseOnDate = 1;
    std::strcpy(r->ReleaseDate, "1 June 2027");
    std::strcpy(r->Headline, "Caf\xC3\xA9 opens");
    std::strcpy(r->ReleaseText, "First line.\r\n\r\nSecond paragraph.");
    r->Selection.Count = 3;
    for (int i = 0; i < 3; ++i) {
        r->Selection.Ids[i] = i * 10;
        r->Selection.States[i] = static_cast<std::uint8_t>(1 + i);
    }
    WriteProjectFile(out + "/project_fuzz/filled.zpr", r, nullptr);
    // The extension: an attachment, a schedule and a later version's record.
    AddAttachment(r, "/home/ann/kit/photo.jpg");
    r->ScheduledAt = 1798182000;
    std::strcpy(r->ScheduleUnit, "zarvo-release-1798182000-0badcafe");
    const unsigned char later[] = {0x99, 0x05, 0x03, 0x00, 'n', 'e', 'w'};
    // Copied by size, since a zero byte inside the array would end a string copy early.
    std::memcpy(r->LaterRecords, later, sizeof later);
    r->LaterRecordsSize = sizeof later;
    WriteProjectFile(out + "/project_fuzz/kit.zpr", r, nullptr);
    // kit.zpr is already on disk; the mail seed below renders the record without these extras, but
    // with the headline and text set earlier.
    r->AttachmentCount = 0;
    r->ScheduledAt = 0;
    r->LaterRecordsSize = 0;

    // The message encoders: kind, flags and a date stamp, then From, To and
    // Subject; the whole input is the body too, here with a rendered release.
    const std::string stamp = Bytes("\x02\x01\x05\x03\xCF\x07\x0E\x03\x07");
    Text(out + "/mail_fuzz/release", stamp + Bytes("ann@example.com\0c1@example.org\0Caf\xC3\xA9 opens\0") +
                                         RenderPlainText(*r));
    // The body gathers awkward line shapes: a lone dot, a line starting with two dots, bare LF,
    // CRLF and bare CR, 80 characters in one line, blanks before a line end, and a byte that is
    // not valid UTF-8.
    Text(out + "/mail_fuzz/lines", stamp + Bytes("a@b\0c@d\0Plain subject\0") + ".\n..x\r\n" +
                                       std::string(80, 'y') + " \n= \t\r\n\r.\xE9\n");
    FreeReleaseRecord(r);

    TMediaDirectory dir;
    WriteDirectoryFile(dir, out + "/directory_fuzz/empty.dat");
    // The values reach for the edges: 255 is the largest category a byte holds, 2147483647 the
    // largest Id, -7 a negative one, and the last name needs CSV quoting for its comma and quotes.
    const struct { std::uint8_t category; std::int32_t id; const char *name, *detail1, *detail2, *email; } people[] = {
        {0, 1, "Daily Example", "News desk", "Ann Editor", "news@daily.example.com"},
        {3, -7, "Caf\xC3\xA9 TV", "Culture", "", "tv@example.org"},
        {255, 2147483647, "Weekly, \"Quoted\"", "Arts", "Town", "w@example.net"},
    };
    for (const auto& p : people) {
        TMediaContact* c = NewMediaContact();
        c->Category = p.category;
        c->Id = p.id;
        std::strcpy(c->Name, p.name);
        std::strcpy(c->Detail1, p.detail1);
        std::strcpy(c->Detail2, p.detail2);
        std::strcpy(c->EMail, p.email);
        dir.Add(c);
    }
    WriteDirectoryFile(dir, out + "/directory_fuzz/three.dat");
    Text(out + "/csv_fuzz/three.csv", WriteContactCsv(dir));
    // The doubled backslashes leave escape sequences as text in the file: \\xE9 is written as four
    // characters, not one byte. Both rows start with 7,1 and the last has no valid address, which
    // csv_fuzz tolerates only behind the marker line.
    Text(out + "/csv_fuzz/exact.csv", std::string(kExactCsvMarker) + "\n" + std::string(kContactCsvHeader) +
                                          "\n7,1,caf\\xE9 \\\\,\"a, \\x0D\\x0A\",,\n7,1,,,,not an address\n");
    Text(out + "/vcard_fuzz/export.vcf", WriteVCards(dir, nullptr));
    Text(out + "/import_fuzz/own.csv", WriteContactCsv(dir));
    // Covers a byte order mark, CRLF, an empty line between records and a last record without a
    // line end. The first quoted field reads as a "b", c.
    Text(out + "/csv_fuzz/quoted.csv", "\xEF\xBB\xBF" + std::string(kContactCsvHeader) +
                                           "\r\n1,5,\"a \"\"b\"\", c\",\"\",d,x@y.example\r\n\r\n2,6,n,,,z@y.example");

    // Replies as a real server (aiosmtpd) gave them on loopback; the first byte
    // picks the reply buffer size.
    const char* replies[][2] = {
        {"greeting", "\x40" "220 localhost Python SMTP 1.4.3\r\n"},
        {"ehlo", "\x40" "250-localhost\r\n250-SIZE 33554432\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 HELP\r\n"},
        {"data", "\x40" "354 End data with <CR><LF>.<CR><LF>\r\n"},
        {"unknown", "\x40" "500 Error: command \"BOGUS\" not recognized\r\n"},
        {"two", "\x40" "250 Message accepted for delivery\r\n221 Bye\r\n"},
        {"bare", "\x01" "250\r\n250-a\n250 b\n"},
    };
    // In the table the size byte is a literal of its own, because a hex escape runs on through
    // following hex digits: "\x40220" would be a single escape.
    for (const auto& reply : replies) Text(out + "/reply_fuzz/" + reply[0], reply[1]);
    // EHLO replies: aiosmtpd's, and one that offers what a provider's does.
    Text(out + "/extensions_fuzz/aiosmtpd", replies[1][1] + 1);
    Text(out + "/extensions_fuzz/provider",
         "250-mail.example.com at your service\r\n250-SIZE 35882577\r\n250-STARTTLS\r\n"
         "250-AUTH LOGIN PLAIN XOAUTH2\r\n250-auth=login\r\n250 SMTPUTF8\r\n");

    TSettings s;
    SetDefaultSettings(&s);
    SaveSettings(&s, out + "/settings_fuzz/default.cfg");
    std::strcpy(s.SmtpServer, "mail.example.com");
    s.GroupSize = 50;
    s.TestMode = 1;
    std::strcpy(s.TestAddress, "test@example.org");
    std::strcpy(s.LastProject, "/home/user/spring.zpr");
    SaveSettings(&s, out + "/settings_fuzz/filled.cfg");
    s.Security = ssStartTls;
    s.UseAuth = 1;
    std::strcpy(s.SmtpUser, "ann@example.com");
    SaveSettings(&s, out + "/settings_fuzz/login.cfg");

    Text(out + "/html_fuzz/paragraphs", std::string("\x10\x27", 2) + "One.\r\n\r\nTwo\r\nthree\n - \n!\n\xC3\xA9\n");
    // html_fuzz reads the first two bytes as a capacity, low byte first: 8 here, less than the 10
    // bytes of text, so the output gets cut; 0x10 0x27 above gives 10000. The explicit length 2
    // keeps the zero byte.
    Text(out + "/html_fuzz/small", std::string("\x08\x00", 2) + "abc\ndef\xE2\x82\xAC");
    // An older 8-bit text: bytes that start no UTF-8 character, before line ends.
    Text(out + "/html_fuzz/latin1", std::string("\x00\x01", 2) + "caf\xE9\r\nbar\n\xF0\n\n\xE0\x80\r\n\x80\x80");
    // The server, login and test address set above are still in s.
    s.Security = 7;  // a choice of a later version
    SaveSettings(&s, out + "/settings_fuzz/later-security.cfg");
    Text(out + "/address_fuzz/good", "first.last+tag@mail.example.com");
    Text(out + "/address_fuzz/bad", "a..b@-x.example..com");
    // browser_fuzz splits at the first LF into template and target. Here the target contains a
    // space and the template has a word after %1, the two cases its checks are about.
    Text(out + "/browser_fuzz/quoted", "\"/opt/b/run\" -nohome \"%1\" tail\n/tmp/a b.htm");
    Text(out + "/browser_fuzz/plain", "xdg-open %1\nhttps://example.com/");
    return 0;
}
