// Completeness check, HTML export and the browser launch.
#include "Preview.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/BuiltinTexts.h"
#include "mailmodel/MailAddress.h"
#include "project/RecordStream.h"
#include "render/Html.h"

extern char** environ;

namespace zarvo {

bool IsReleaseComplete(const TPressRelease& r) {
    if (!*r.ContactName || !*r.ContactEmail || !*r.Headline || !*r.ReleaseText) return false;
    return IsValidMailAddress(r.ContactEmail) == 1;
}

bool ExportHtml(const std::string& path, const TPressRelease& release) {
    return WriteTextFile(path, RenderHtml(release, kHtmlExportCapacity));
}

namespace {

// Walks the template as ExpandBrowserCommand does; onText gets each kept
// character, onTarget is called once where the target goes.
template <class OnText, class OnTarget>
void WalkTemplate(std::string_view t, OnText onText, OnTarget onTarget) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c != '%' && c != '-') {
            onText(c);
            continue;
        }
        if (i + 1 >= t.size()) return;
        char next = t[i + 1];
        if (next == 'h' || next == '1') {
            onTarget();
            return;
        }
        ++i;
    }
}

}  // namespace

std::string ExpandBrowserCommand(std::string_view templ, std::string_view target) {
    std::string line;
    WalkTemplate(templ, [&](char c) { line += c; }, [&] { line += target; });
    return line;
}

std::vector<std::string> BrowserArguments(std::string_view templ, std::string_view target) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    auto onText = [&](char c) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    };
    // The program itself is taken as written: names such as xdg-open hold a
    // '-' that the placeholder rule would otherwise eat.
    std::size_t rest = 0;
    while (rest < templ.size() && (templ[rest] == ' ' || templ[rest] == '\t')) ++rest;
    bool q = false;
    std::size_t progStart = rest;
    for (; rest < templ.size() && (q || (templ[rest] != ' ' && templ[rest] != '\t')); ++rest)
        if (templ[rest] == '"') q = !q;
    std::string_view program = templ.substr(progStart, rest - progStart);
    if (program.find('%') == std::string_view::npos) {
        for (char c : program) onText(c);
        templ.remove_prefix(rest);
    }
    WalkTemplate(templ, onText, [&] {
        word += target;
        inWord = true;
    });
    if (inWord) words.push_back(word);
    return words;
}

std::string BrowserTemplate() {
    const char* env = std::getenv("BROWSER");
    if (!env || !*env) return Txt(txBrowserTemplate);
    std::string t = env;
    // $BROWSER may list several commands separated by ':'; the first is used.
    t = t.substr(0, t.find(':'));
    std::size_t s = t.find("%s");
    if (s == std::string::npos) return t + " %1";
    t.replace(s, 2, "%1");
    return t;
}

bool OpenInBrowser(std::string_view target) {
    std::vector<std::string> words = BrowserArguments(BrowserTemplate(), target);
    if (words.empty()) return false;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // An intermediate child starts the browser and exits at once, so the browser
    // is never left as our zombie and we learn whether it could be started.
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::setsid();
        pid_t browser;
        int rc = ::posix_spawnp(&browser, argv[0], nullptr, nullptr, argv.data(), environ);
        ::_exit(rc == 0 ? 0 : 127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zarvo
