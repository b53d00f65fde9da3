// Settings defaults and the settings file format.
#include "Settings.h"

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "project/RecordStream.h"

namespace zarvo {

namespace {

// Numbers are stored little-endian whatever the host.
template <class T>
void WriteNumber(TRecordStream* s, T v) {
    // Widening to 64 bits first keeps the shift defined for the one- and two-byte types, and a
    // negative value keeps its two's complement bytes. Port 587 is 0x024B and goes out as 4B 02.
    unsigned char b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i));
    WriteBytes(s, b, sizeof(T));
}

// A number is taken only when all of its bytes are there.
template <class T>
void ReadNumber(TRecordStream* s, T* v) {
    unsigned char b[sizeof(T)];
    // A short read leaves *v as it was, so a field missing from the file keeps whatever the
    // caller's record held, normally its default.
    if (ReadBytes(s, b, sizeof(T)) != static_cast<std::int32_t>(sizeof(T))) return;
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    *v = static_cast<T>(u);
}

// The length is searched for only up to size - 1, so a slot that lost its NUL still ends inside
// its own array.
void WriteSlot(TRecordStream* s, const char* slot, std::size_t size) {
    WriteText(s, std::string_view(slot, strnlen(slot, size - 1)));
}

// One field of the extension: where it lies in the record and how it is kept.
struct TExtensionField {
    std::uint16_t tag;
    std::size_t offset;
    // For a text this is the whole slot with its NUL, so a stored text has at most size - 1 bytes;
    // for a number it is also the exact length its record must have.
    std::size_t size;
    bool text;  // a NUL-terminated slot; else a little-endian number of size bytes
};

// Offset and size both come from the member itself, so the table follows the record's layout.
// Changing a number's type changes its stored length too, and TakeFieldValue then refuses the
// records that older files hold for it.
#define ZARVO_EXT_NUMBER(tag, member) TExtensionField{tag, offsetof(TSettings, member), sizeof(TSettings::member), false}
#define ZARVO_EXT_TEXT(tag, member) TExtensionField{tag, offsetof(TSettings, member), sizeof(TSettings::member), true}

// Every field of the extension, in the order they are written.
const std::vector<TExtensionField>& ExtensionFields() {
    // Built at the first call and not changed afterwards, so pointers to its elements stay valid;
    // ReadExtension and SaveSettings hold such pointers. Reading goes by tag, so the order here
    // matters only for the bytes written. A field behind SmtpUser that has no row here is neither
    // saved nor loaded.
    static const std::vector<TExtensionField> fields = {
        ZARVO_EXT_NUMBER(stGreetingLimit, GreetingLimitMs),
        ZARVO_EXT_NUMBER(stCommandLimit, CommandLimitMs),
        ZARVO_EXT_NUMBER(stDataStartLimit, DataStartLimitMs),
        ZARVO_EXT_NUMBER(stDataBlockLimit, DataBlockLimitMs),
        ZARVO_EXT_NUMBER(stDataEndLimit, DataEndLimitMs),
        ZARVO_EXT_NUMBER(stHandshakeLimit, HandshakeLimitMs),
        ZARVO_EXT_NUMBER(stRetries, Retries),
        ZARVO_EXT_NUMBER(stRetryWait, RetryWaitMs),
        ZARVO_EXT_NUMBER(stReconnects, Reconnects),
        ZARVO_EXT_TEXT(stGreetingName, GreetingName),
        ZARVO_EXT_TEXT(stReplyTo, ReplyTo),
        ZARVO_EXT_TEXT(stUnsubscribeAddress, UnsubscribeAddress),
        ZARVO_EXT_NUMBER(stUnsubscribe, Unsubscribe),
        ZARVO_EXT_NUMBER(stAttachmentLimit, AttachmentLimit),
        ZARVO_EXT_NUMBER(stPipelining, Pipelining),
        ZARVO_EXT_NUMBER(stChunking, Chunking),
        ZARVO_EXT_NUMBER(stPipelineWindow, PipelineWindow),
        ZARVO_EXT_NUMBER(stPipelineBytes, PipelineBytes),
        ZARVO_EXT_NUMBER(stConnections, Connections),
        ZARVO_EXT_TEXT(stNewsroomTarget, NewsroomTarget),
        ZARVO_EXT_TEXT(stNewsroomUrl, NewsroomUrl),
        ZARVO_EXT_NUMBER(stNewsroomLinks, NewsroomLinks),
        ZARVO_EXT_TEXT(stNewsroomKey, NewsroomKey),
        ZARVO_EXT_TEXT(stNewsroomKnownHosts, NewsroomKnownHosts),
        ZARVO_EXT_TEXT(stImapServer, ImapServer),
        ZARVO_EXT_NUMBER(stImapPort, ImapPort),
        ZARVO_EXT_NUMBER(stImapSecurity, ImapSecurity),
        ZARVO_EXT_TEXT(stImapUser, ImapUser),
        ZARVO_EXT_NUMBER(stSentCopy, SentCopy),
        ZARVO_EXT_TEXT(stUnsubscribeUrl, UnsubscribeUrl),
        ZARVO_EXT_TEXT(stUnsubscribeKey, UnsubscribeKey),
        ZARVO_EXT_NUMBER(stCheckOnStart, CheckOnStart),
        ZARVO_EXT_TEXT(stMoveTo, MoveTo),
        ZARVO_EXT_NUMBER(stAuthMethod, AuthMethod),
        ZARVO_EXT_TEXT(stPreset, Preset),
        ZARVO_EXT_NUMBER(stOAuthProvider, OAuthProvider),
        ZARVO_EXT_TEXT(stOAuthIssuer, OAuthIssuer),
        ZARVO_EXT_TEXT(stOAuthClientId, OAuthClientId),
        ZARVO_EXT_TEXT(stOAuthClientSecret, OAuthClientSecret),
        ZARVO_EXT_TEXT(stOAuthScope, OAuthScope),
        ZARVO_EXT_TEXT(stSenderName, SenderName),
        ZARVO_EXT_TEXT(stSenderCompany, SenderCompany),
        ZARVO_EXT_TEXT(stSenderEmail, SenderEmail),
        ZARVO_EXT_TEXT(stSenderPhone, SenderPhone),
        ZARVO_EXT_TEXT(stSenderWeb, SenderWeb),
        ZARVO_EXT_NUMBER(stLimitMessagesPerSecond, LimitMessagesPerSecond),
        ZARVO_EXT_NUMBER(stLimitMessagesPerMinute, LimitMessagesPerMinute),
        ZARVO_EXT_NUMBER(stLimitMessagesPerDay, LimitMessagesPerDay),
        ZARVO_EXT_NUMBER(stLimitRecipientsPerDay, LimitRecipientsPerDay),
        ZARVO_EXT_NUMBER(stLimitRecipientsPerMessage, LimitRecipientsPerMessage),
        ZARVO_EXT_NUMBER(stLimitConnections, LimitConnections),
        ZARVO_EXT_NUMBER(stWindowEnabled, WindowEnabled),
        ZARVO_EXT_NUMBER(stWindowFrom, WindowFrom),
        ZARVO_EXT_NUMBER(stWindowUntil, WindowUntil),
        ZARVO_EXT_NUMBER(stWindowDays, WindowDays),
        ZARVO_EXT_NUMBER(stMainLeft, MainLeft),
        ZARVO_EXT_NUMBER(stMainTop, MainTop),
        ZARVO_EXT_NUMBER(stMainWidth, MainWidth),
        ZARVO_EXT_NUMBER(stMainHeight, MainHeight),
        ZARVO_EXT_NUMBER(stMainMaximized, MainMaximized),
        ZARVO_EXT_NUMBER(stViewerLeft, ViewerLeft),
        ZARVO_EXT_NUMBER(stViewerTop, ViewerTop),
        ZARVO_EXT_NUMBER(stViewerWidth, ViewerWidth),
        ZARVO_EXT_NUMBER(stViewerHeight, ViewerHeight),
    };
    return fields;
}

#undef ZARVO_EXT_NUMBER
#undef ZARVO_EXT_TEXT

// The offset counts bytes, so the record must be addressed through a byte pointer before adding
// it.
unsigned char* FieldBytes(TSettings* s, const TExtensionField& f) {
    return reinterpret_cast<unsigned char*>(s) + f.offset;
}

const unsigned char* FieldBytes(const TSettings* s, const TExtensionField& f) {
    return reinterpret_cast<const unsigned char*>(s) + f.offset;
}

// A number field of 1, 2, 4 or 8 bytes in the host's order.
std::uint64_t HostNumber(const unsigned char* b, std::size_t size) {
    // Copying with memcpy avoids any demand on the alignment or the type of the field. Signed
    // fields come back without sign extension: a MainLeft of -1 gives 0xFFFFFFFF. That does no
    // harm, because FieldValue keeps only the field's own low bytes.
    std::uint8_t u8; std::uint16_t u16; std::uint32_t u32; std::uint64_t u64 = 0;
    switch (size) {
        case 1: std::memcpy(&u8, b, 1); return u8;
        case 2: std::memcpy(&u16, b, 2); return u16;
        case 4: std::memcpy(&u32, b, 4); return u32;
        // The cap at 8 keeps the copy inside u64 whatever size the table gives.
        default: std::memcpy(&u64, b, std::min<std::size_t>(size, 8)); return u64;
    }
}

void SetHostNumber(unsigned char* b, std::size_t size, std::uint64_t v) {
    // Narrowing first and then copying the narrow variable puts the right bytes in place on hosts
    // of either byte order; the first bytes of v itself would be the wrong ones on a big-endian
    // host.
    const auto u8 = static_cast<std::uint8_t>(v);
    const auto u16 = static_cast<std::uint16_t>(v);
    const auto u32 = static_cast<std::uint32_t>(v);
    switch (size) {
        case 1: std::memcpy(b, &u8, 1); break;
        case 2: std::memcpy(b, &u16, 2); break;
        case 4: std::memcpy(b, &u32, 4); break;
        default: std::memcpy(b, &v, std::min<std::size_t>(size, 8)); break;
    }
}

// The value as stored: a text without its NUL, a number little-endian.
std::vector<unsigned char> FieldValue(const TSettings* s, const TExtensionField& f) {
    const unsigned char* b = FieldBytes(s, f);
    // Bytes left behind the NUL by an earlier, longer text are not part of the value, so they
    // cannot make a field look changed. An empty text gives an empty vector.
    if (f.text) return {b, b + strnlen(reinterpret_cast<const char*>(b), f.size - 1)};
    const std::uint64_t v = HostNumber(b, f.size);
    std::vector<unsigned char> out(f.size);
    for (std::size_t i = 0; i < f.size; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
    return out;
}

// Takes a stored value into the field; false (the field unchanged) when it
// cannot be one: a number of another size, a text with a NUL.
bool TakeFieldValue(TSettings* s, const TExtensionField& f, const unsigned char* value, std::size_t n) {
    unsigned char* b = FieldBytes(s, f);
    if (f.text) {
        // A NUL inside would make the slot read back shorter than the record said. The test of n
        // comes first because an empty vector's data() may be null, which memchr must not be
        // given.
        if (n && std::memchr(value, 0, n)) return false;
        CopyToSlot(reinterpret_cast<char*>(b), f.size, std::string_view(reinterpret_cast<const char*>(value), n));
        return true;
    }
    // Exact size only: a two-byte record for a four-byte field is refused and not widened.
    if (n != f.size) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(value[i]) << (8 * i);
    SetHostNumber(b, f.size, v);
    return true;
}

// The type of each argument sets the width written, so the cast of n makes the length two bytes,
// and a value must stay below 65536 bytes. The largest slot in the table has 1024. Retries set to
// 5 becomes 07 01, 02 00, 05 00: tag 0x0107, length 2, value 5.
void WriteRecord(TRecordStream* st, std::uint16_t tag, const unsigned char* value, std::size_t n) {
    WriteNumber(st, tag);
    WriteNumber(st, static_cast<std::uint16_t>(n));
    WriteBytes(st, value, static_cast<std::int32_t>(n));
}

// Reads the extension's records to the end of the file; a record cut short
// ends it.
void ReadExtension(TRecordStream* st, TSettings* s) {
    // Without this reset, loading a second file into the same record would append its unknown
    // records to those of the first.
    s->UnknownExtensionLength = 0;
    std::vector<unsigned char> value;
    while (!AtEndOfStream(st)) {
        unsigned char head[4];
        if (ReadBytes(st, head, 4) != 4) return;
        // The shift binds tighter than the |, so the bytes 07 01 give 0x0107.
        const std::uint16_t tag = static_cast<std::uint16_t>(head[0] | head[1] << 8);
        const std::uint16_t n = static_cast<std::uint16_t>(head[2] | head[3] << 8);
        value.resize(n);
        // The value is read whole before anything is taken, so a cut record changes nothing, while
        // the records before it stay in force. The 16-bit length bounds the buffer at 65535 bytes.
        if (n && ReadBytes(st, value.data(), n) != n) return;
        const TExtensionField* known = nullptr;
        for (const TExtensionField& f : ExtensionFields())
            if (f.tag == tag) known = &f;
        if (known) {
            // A refused value leaves the field alone and reading goes on with the next record.
            // When a tag occurs twice, the later acceptable value stands.
            TakeFieldValue(s, *known, value.data(), n);
        } else if (s->UnknownExtensionLength + 4u + n <= sizeof s->UnknownExtension) {
            // A later version's setting: kept so that saving here does not lose it.
            std::memcpy(s->UnknownExtension + s->UnknownExtensionLength, head, 4);
            if (n) std::memcpy(s->UnknownExtension + s->UnknownExtensionLength + 4, value.data(), n);  // empty: no data()
            // The room test counts the four header bytes, so this sum never passes 4096 and fits
            // 16 bits. With 4090 bytes used, a record with a 2-byte value just fits; one with 3 is
            // dropped whole, and a shorter one after it can still be kept.
            s->UnknownExtensionLength = static_cast<std::uint16_t>(s->UnknownExtensionLength + 4 + n);
        }
    }
}

}  // namespace

void SetDefaultSettings(TSettings* s) {
    // Must come first, as it wipes the whole record. Fields not set below rely on the zero: empty
    // texts, no sending limits, windows never placed. SaveSettings leaves out extension fields
    // equal to their default, so changing a default here also changes it for users whose files
    // hold no record of that field.
    std::memset(s, 0, sizeof *s);
    s->ServerPort = 25;
    s->GroupSize = 1;
    s->MailKind = mkHtml;
    s->ShowAbout = 1;
    s->Reserved5 = 60;
    // A person watches the greeting and the handshake; the rest are RFC 5321's figures.
    s->GreetingLimitMs = 60000;
    s->CommandLimitMs = 300000;
    s->DataStartLimitMs = 120000;
    s->DataBlockLimitMs = 180000;
    s->DataEndLimitMs = 600000;
    s->HandshakeLimitMs = 60000;
    s->Retries = 3;
    s->RetryWaitMs = 60000;
    s->Reconnects = 3;
    s->Unsubscribe = 1;
    s->AttachmentLimit = kDefaultAttachmentLimit;
    s->Pipelining = 1;
    s->Chunking = 1;
    s->PipelineWindow = kDefaultPipelineWindow;
    s->PipelineBytes = kDefaultPipelineBytes;
    s->Connections = 1;
    s->ImapPort = 993;
    s->ImapSecurity = 2;  // isTls
    s->SentCopy = 1;
    s->CheckOnStart = 1;
    // Office hours, Monday to Friday, for whoever switches the sending hours on.
    s->WindowFrom = 9 * 60;
    s->WindowUntil = 17 * 60;
    // Binary 11111: bits 0 to 4, with bit 0 as Monday.
    s->WindowDays = 0x1F;
}

bool LoadSettings(TSettings* s, const std::string& path) {
    TRecordStream* st = OpenRecordStream(path, false);
    if (!st) return false;
    // Checked before any field is touched, so a foreign file leaves the record as the caller
    // passed it.
    if (!CheckSignature(st, Txt(txSettingsSignature))) {
        CloseRecordStream(st);
        return false;
    }
    // A file that ends early leaves the fields wholly behind its end as they were.
    auto text = [&](char* slot, std::int32_t size) {
        if (!AtEndOfStream(st)) ReadText(st, slot, size);
    };
    // The fields up to SmtpUser have no tags, only their position and width. The order and the
    // types must match SaveSettings exactly, or everything behind the first difference is misread.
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
    // The extension starts right behind the user name, which is why SaveSettings writes even an
    // empty name when records follow.
    text(s->SmtpUser, sizeof s->SmtpUser);
    // Reads to the end of the file, so nothing can be read after it.
    ReadExtension(st, s);
    CloseRecordStream(st);
    // These corrections come after all reading, so they also cover values the caller's record held
    // where the file ended early.
    if (s->MailKind != mkPlain) s->MailKind = mkHtml;
    if (s->GroupSize < 1) s->GroupSize = 1;  // a run needs room for at least one recipient
    return true;
}

TSmtpSecurity SecurityChoice(std::uint16_t stored) {
    // The bound is ssTls: a choice numbered above it would be taken as STARTTLS until the bound is
    // raised.
    return stored <= ssTls ? static_cast<TSmtpSecurity>(stored) : ssStartTls;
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
    TSettings defaults;
    SetDefaultSettings(&defaults);
    std::vector<const TExtensionField*> changed;
    // Compares values as they would be stored, against defaults made afresh, so a setting put back
    // to its default loses its record at the next save.
    for (const TExtensionField& f : ExtensionFields())
        if (FieldValue(s, f) != FieldValue(&defaults, f)) changed.push_back(&f);
    // Guards the copy below against a length field that claims more than the array holds.
    const std::size_t unknown = std::min<std::size_t>(s->UnknownExtensionLength, sizeof s->UnknownExtension);
    // The user name comes first whenever anything follows it, even empty.
    if (s->SmtpUser[0] || !changed.empty() || unknown) WriteSlot(st, s->SmtpUser, sizeof s->SmtpUser);
    for (const TExtensionField* f : changed) {
        std::vector<unsigned char> value = FieldValue(s, *f);
        WriteRecord(st, f->tag, value.data(), value.size());
    }
    // These bytes still carry their own tags and lengths, so they go out as they are and read back
    // like any other record.
    WriteBytes(st, s->UnknownExtension, static_cast<std::int32_t>(unknown));
    // The writes are not checked one by one; the result is what closing the stream reports.
    return CloseRecordStream(st);
}

}  // namespace zarvo
