// The settings record and its file in the program's folder.
#pragma once

#include <cstdint>
#include <string>

#include "net/MailKind.h"

namespace zarvo {

struct TSettings {
    char SmtpServer[256];
    std::uint16_t ServerPort;
    std::int32_t GroupSize;
    std::uint8_t TestMode;
    char TestAddress[256];
    std::uint8_t MailKind;  // TMailKind: mkPlain or mkHtml
    std::uint16_t Reserved1, Reserved2, Reserved3, Reserved4;
    char LastProject[260];
    std::uint8_t ShowAbout;
    std::uint16_t Reserved5;
};

void SetDefaultSettings(TSettings* settings);

// Reads the file over what the record holds. True when the file was opened and
// carried the signature. A stored GroupSize below 1 is read as 1, a MailKind
// other than 0 as mkHtml.
bool LoadSettings(TSettings* settings, const std::string& path);

// True only when the whole file reached the disk; the old file is untouched
// otherwise.
bool SaveSettings(const TSettings* settings, const std::string& path);

}  // namespace zarvo
