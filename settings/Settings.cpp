// Settings defaults and the settings file format.
#include "Settings.h"

#include <cstring>

#include "base/BuiltinTexts.h"
#include "project/RecordStream.h"

namespace zarvo {

namespace {

// Numbers are stored little-endian whatever the host.
template <class T>
void WriteNumber(TRecordStream* s, T v) {
    unsigned char b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i));
    WriteBytes(s, b, sizeof(T));
}

// A number is taken only when all of its bytes are there.
template <class T>
void ReadNumber(TRecordStream* s, T* v) {
    unsigned char b[sizeof(T)];
    if (ReadBytes(s, b, sizeof(T)) != static_cast<std::int32_t>(sizeof(T))) return;
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    *v = static_cast<T>(u);
}

void WriteSlot(TRecordStream* s, const char* slot, std::size_t size) {
    WriteText(s, std::string_view(slot, strnlen(slot, size - 1)));
}

}  // namespace

void SetDefaultSettings(TSettings* s) {
    std::memset(s, 0, sizeof *s);
    s->ServerPort = 25;
    s->GroupSize = 1;
    s->MailKind = mkHtml;
    s->ShowAbout = 1;
    s->Reserved5 = 60;
}

bool LoadSettings(TSettings* s, const std::string& path) {
    TRecordStream* st = OpenRecordStream(path, false);
    if (!st) return false;
    if (!CheckSignature(st, Txt(txSettingsSignature))) {
        CloseRecordStream(st);
        return false;
    }
    // A file that ends early leaves the fields wholly behind its end as they were.
    auto text = [&](char* slot, std::int32_t size) {
        if (!AtEndOfStream(st)) ReadText(st, slot, size);
    };
    text(s->SmtpServer, sizeof s->SmtpServer);
    ReadNumber(st, &s->ServerPort);
    ReadNumber(st, &s->GroupSize);
    ReadNumber(st, &s->TestMode);
    text(s->TestAddress, sizeof s->TestAddress);
    ReadNumber(st, &s->MailKind);
    ReadNumber(st, &s->Security);
    ReadNumber(st, &s->UseAuth);
    ReadNumber(st, &s->Reserved3);
    ReadNumber(st, &s->Reserved4);
    text(s->LastProject, sizeof s->LastProject);
    ReadNumber(st, &s->ShowAbout);
    ReadNumber(st, &s->Reserved5);
    text(s->SmtpUser, sizeof s->SmtpUser);
    CloseRecordStream(st);
    if (s->MailKind != mkPlain) s->MailKind = mkHtml;
    // A value no choice has (a damaged file) asks for encryption rather than none.
    if (s->Security > ssTls) s->Security = ssStartTls;
    if (s->GroupSize < 1) s->GroupSize = 1;  // a run needs room for at least one recipient
    return true;
}

bool SaveSettings(const TSettings* s, const std::string& path) {
    TRecordStream* st = OpenRecordStream(path, true);
    if (!st) return false;
    WriteSignature(st, Txt(txSettingsSignature));
    WriteSlot(st, s->SmtpServer, sizeof s->SmtpServer);
    WriteNumber(st, s->ServerPort);
    WriteNumber(st, s->GroupSize);
    WriteNumber(st, s->TestMode);
    WriteSlot(st, s->TestAddress, sizeof s->TestAddress);
    WriteNumber(st, s->MailKind);
    WriteNumber(st, s->Security);
    WriteNumber(st, s->UseAuth);
    WriteNumber(st, s->Reserved3);
    WriteNumber(st, s->Reserved4);
    WriteSlot(st, s->LastProject, sizeof s->LastProject);
    WriteNumber(st, s->ShowAbout);
    WriteNumber(st, s->Reserved5);
    if (s->SmtpUser[0]) WriteSlot(st, s->SmtpUser, sizeof s->SmtpUser);
    return CloseRecordStream(st);
}

}  // namespace zarvo
