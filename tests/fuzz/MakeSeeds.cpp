// Writes the seed corpus of the file-reading fuzz targets with the program's
// own writers: fuzz_seeds OUTPUT_FOLDER (one sub-folder per target).
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "project/ProjectFile.h"
#include "settings/Settings.h"

using namespace zarvo;

namespace {

void Text(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string out = argv[1];
    for (const char* d : {"project_fuzz", "settings_fuzz", "html_fuzz", "address_fuzz", "browser_fuzz"})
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
    FreeReleaseRecord(r);

    TSettings s;
    SetDefaultSettings(&s);
    SaveSettings(&s, out + "/settings_fuzz/default.cfg");
    std::strcpy(s.SmtpServer, "mail.example.com");
    s.GroupSize = 50;
    s.TestMode = 1;
    std::strcpy(s.TestAddress, "test@example.org");
    std::strcpy(s.LastProject, "/home/user/spring.zpr");
    SaveSettings(&s, out + "/settings_fuzz/filled.cfg");

    Text(out + "/html_fuzz/paragraphs", std::string("\x10\x27", 2) + "One.\r\n\r\nTwo\r\nthree\n - \n!\n\xC3\xA9\n");
    Text(out + "/html_fuzz/small", std::string("\x08\x00", 2) + "abc\ndef\xE2\x82\xAC");
    Text(out + "/address_fuzz/good", "first.last+tag@mail.example.com");
    Text(out + "/address_fuzz/bad", "a..b@-x.example..com");
    Text(out + "/browser_fuzz/quoted", "\"/opt/b/run\" -nohome \"%1\" tail\n/tmp/a b.htm");
    Text(out + "/browser_fuzz/plain", "xdg-open %1\nhttps://example.com/");
    return 0;
}
