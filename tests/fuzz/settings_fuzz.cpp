// LoadSettings on any bytes.
#include <cstring>

#include "FuzzSupport.h"
#include "settings/Settings.h"

using namespace zarvo;

// Loads the input as a settings file over a record already holding the defaults, then traps if one
// of the four text slots checked lacks a terminator or if the group size, mail kind or security
// choice is out of range.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::MemFile file(data, size);
    TSettings s;
    SetDefaultSettings(&s);
    LoadSettings(&s, file.Path());
    if (strnlen(s.SmtpServer, sizeof s.SmtpServer) == sizeof s.SmtpServer ||
        strnlen(s.TestAddress, sizeof s.TestAddress) == sizeof s.TestAddress ||
        strnlen(s.LastProject, sizeof s.LastProject) == sizeof s.LastProject ||
        strnlen(s.SmtpUser, sizeof s.SmtpUser) == sizeof s.SmtpUser || s.GroupSize < 1 ||
        (s.MailKind != mkPlain && s.MailKind != mkHtml) || SecurityChoice(s.Security) > ssTls)
        __builtin_trap();
    return 0;
}
