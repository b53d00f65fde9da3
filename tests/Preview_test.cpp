// Completeness check, HTML export and the browser command line.
#include "render/Preview.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "render/Html.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::NewRecord;
using zarvo::test::Record;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;

namespace {

// Holds just enough to count as complete. Each check takes a fresh copy and spoils one thing, so a
// failure points at one field.
Record Complete() {
    Record r = NewRecord();
    std::strcpy(r->ContactName, "Ann");
    std::strcpy(r->ContactEmail, "ann@example.com");
    std::strcpy(r->Headline, "Head");
    std::strcpy(r->ReleaseText, "Line\r\nNext");
    return r;
}
}  // namespace

TEST(IsReleaseComplete, EachRequiredField) {
    EXPECT_TRUE(IsReleaseComplete(*Complete()));
    // The braced list deduces a single pointer-to-member type, so it takes only slots of equal
    // size. ReleaseText is a larger array and gets its own check below.
    for (auto field : {&TPressRelease::ContactName, &TPressRelease::ContactEmail, &TPressRelease::Headline}) {
        Record r = Complete();
        ((*r).*field)[0] = '\0';
        EXPECT_FALSE(IsReleaseComplete(*r));
    }
    Record r = Complete();
    r->ReleaseText[0] = '\0';
    EXPECT_FALSE(IsReleaseComplete(*r));
    r = Complete();
    // The address is filled in but its domain has no dot, so being non-empty is not enough.
    std::strcpy(r->ContactEmail, "ann@localhost");
    EXPECT_FALSE(IsReleaseComplete(*r));
}

TEST(ExportHtml, WritesCrLfAndReplaces) {
    TempDir dir;
    Record r = Complete();
    std::string path = dir.File("spring.htm");
    zarvo::test::WriteFileBytes(path, "old");
    ASSERT_TRUE(ExportHtml(path, *r));
    std::string want;
    // The expected file is the rendered text with a CR put before each LF, so "a\nb" is stored as
    // "a\r\nb".
    for (char c : RenderHtml(*r, kHtmlExportCapacity)) {
        if (c == '\n') want += '\r';
        want += c;
    }
    EXPECT_EQ(ReadFileBytes(path), want);
    EXPECT_FALSE(ExportHtml(dir.File("gone/x.htm"), *r));
}

TEST(ExpandBrowserCommand, TemplateCases) {
    struct Case { std::string templ, want; } cases[] = {
        {"browser %1", "browser /t/a b.htm"},
        {"\"C:\\b.exe\" \"%1\" rest", "\"C:\\b.exe\" \"/t/a b.htm"},
        {"b -nohome -h %1", "b ohome /t/a b.htm"},
        {"b %L", "b "},
        {"b %", "b "},
        {"plain", "plain"},
        {"b -", "b "},
    };
    // Text behind %1 is dropped, which is why the quoted case ends without its closing quote. A
    // dash takes the next character with it, so -nohome leaves ohome.
    for (const auto& c : cases) EXPECT_EQ(ExpandBrowserCommand(c.templ, "/t/a b.htm"), c.want) << c.templ;
}

TEST(BrowserArguments, TargetIsAlwaysOneWord) {
    using V = std::vector<std::string>;
    const std::string evil = "/tmp/x; rm -rf ~ \"$(id)\".htm";
    EXPECT_EQ(BrowserArguments("xdg-open %1", evil), (V{"xdg-open", evil}));
    // Quotes keep a program path with a space together, and the dash rule turns --new into new.
    EXPECT_EQ(BrowserArguments("\"/opt/my browser/run\" --new \"%1\" tail", "a b"),
              (V{"/opt/my browser/run", "new", "a b"}));
    EXPECT_EQ(BrowserArguments("firefox", "t"), (V{"firefox"}));
}

TEST(BrowserTemplate, FromTheEnvironment) {
    const char* old = std::getenv("BROWSER");
    // Copied because the setenv calls below may overwrite the storage that getenv's pointer refers
    // to.
    std::string saved = old ? old : "";
    setenv("BROWSER", "mybrowser --private %s", 1);
    EXPECT_EQ(BrowserTemplate(), "mybrowser --private %1");
    setenv("BROWSER", "links:lynx", 1);
    // Only the first entry of the colon-separated list is used, and %1 is appended when an entry
    // has no placeholder.
    EXPECT_EQ(BrowserTemplate(), "links %1");
    unsetenv("BROWSER");
    EXPECT_EQ(BrowserTemplate(), "xdg-open %1");
    setenv("BROWSER", "/bin/true", 1);
    EXPECT_TRUE(OpenInBrowser("file.htm"));
    setenv("BROWSER", "/no/such/browser", 1);
    EXPECT_FALSE(OpenInBrowser("file.htm"));
    if (old) setenv("BROWSER", saved.c_str(), 1);
    else unsetenv("BROWSER");
}
