// What preview and export need without a window: the completeness check, the
// HTML export file, and starting the browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "project/ReleaseRecord.h"

namespace zarvo {

// Sender name and address, headline and text filled, and the address well-formed.
bool IsReleaseComplete(const TPressRelease& release);

// Writes RenderHtml of the release with CR LF line ends. False when the file
// cannot be written; an existing file is replaced only by a complete new one.
bool ExportHtml(const std::string& path, const TPressRelease& release);

// The command line of a browser template: the first "%" or "-" followed by "h"
// or "1" is replaced by the target and the rest dropped; any other "%" or "-"
// is dropped with the character after it.
std::string ExpandBrowserCommand(std::string_view templ, std::string_view target);

// The same expansion as words to start without a shell: the template's text is
// split at blanks outside double quotes (the quotes removed), and the target
// always goes into one word, whatever it holds.
std::vector<std::string> BrowserArguments(std::string_view templ, std::string_view target);

// The template in force: $BROWSER (its "%s" read as the placeholder; without
// one the target is appended) or the built-in one.
std::string BrowserTemplate();

// Starts the browser on target (a file or a web address) without waiting for
// it. True when the program could be started.
bool OpenInBrowser(std::string_view target);

}  // namespace zarvo
