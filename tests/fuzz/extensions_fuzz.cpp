// The EHLO reply reader on any reply: it never reads past the text, and it
// finds an extension only where the reply names it after its first line.
#include <string>

#include "FuzzCheck.h"
#include "net/SmtpSecure.h"

using namespace zarvo;

namespace {

// text in upper case, so that the search ignores case as SMTP keywords do.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);  // cut at a NUL, as a C text is
    const TSmtpExtensions ext = SmtpParseExtensions(reply.c_str());
    const std::string text = reply.substr(0, reply.find('\0'));
    const std::size_t nl = text.find('\n');
    const std::string rest = Upper(nl == std::string::npos ? std::string() : text.substr(nl + 1));
    if (ext.startTls) FUZZ_CHECK(rest.find("STARTTLS") != std::string::npos);
    if (ext.authPlain) FUZZ_CHECK(rest.find("AUTH") != std::string::npos && rest.find("PLAIN") != std::string::npos);
    if (ext.authLogin) FUZZ_CHECK(rest.find("AUTH") != std::string::npos && rest.find("LOGIN") != std::string::npos);
    return 0;
}
