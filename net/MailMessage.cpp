// One message over an open SMTP connection, and the date and time texts.
#include "net/MailMessage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "net/SmtpClient.h"

namespace zarvo {

const char* const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* MonthName(int month) {
    return month >= 1 && month <= 12 ? MonthNames[month - 1] : "";
}

namespace {

// Byte classes of the body encoder and of header encoded words. Tables, so
// that no locale can change what goes on the wire.
enum TBodyClass : std::uint8_t { bcLiteral, bcEncoded, bcCarriageReturn, bcLineFeed };
enum TWordClass : std::uint8_t { wcLiteral, wcEncoded, wcSpace };

constexpr std::array<std::uint8_t, 256> kBodyClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = b >= 0x80 || b == '=' ? bcEncoded : bcLiteral;
    t['\r'] = bcCarriageReturn;
    t['\n'] = bcLineFeed;
    return t;
}();

// RFC 2047's safe set for encoded words in any header position.
constexpr std::array<std::uint8_t, 256> kWordClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        bool alnum = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
        bool mark = b == '!' || b == '*' || b == '+' || b == '-' || b == '/';
        t[b] = alnum || mark ? wcLiteral : wcEncoded;
    }
    t[' '] = wcSpace;
    return t;
}();

constexpr char kHexDigits[] = "0123456789ABCDEF";

// What precedes the subject's first encoded word on its line: "Subject: ".
constexpr std::size_t kSubjectLead = 9;

void AppendHex(std::string& out, unsigned char b) {
    out += '=';
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
}

bool HasEightBit(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
    return false;
}

// A header field's text with every byte that would reach the wire as CR or LF
// made a space; sevenBit when the top bit is cleared on the way out.
std::string HeaderFieldText(const char* text, bool sevenBit) {
    std::string out(text ? text : "");
    for (char& c : out) {
        unsigned char b = static_cast<unsigned char>(c);
        if (sevenBit) b &= 0x7F;
        if (b == '\r' || b == '\n') c = ' ';
    }
    return out;
}

// From or To as the header carries it: 7-bit, and every byte that would reach
// the wire as a control character made a space (cleared of the top bit, 0x80
// reads as NUL, 0x89 as TAB, 0x9B as ESC).
std::string AddressFieldText(const char* text) {
    std::string out(text ? text : "");
    for (char& c : out) {
        unsigned char b = static_cast<unsigned char>(c) & 0x7F;
        if (b < 0x20 || b == 0x7F) c = ' ';
    }
    return out;
}

// The staging buffer through which the header, the body and the end marker go
// out in as few writes as it allows.
class TStage {
public:
    explicit TStage(std::int32_t sock) : sock_(sock), buffer_(kStageSize) {}

    bool Ok() const { return ok_; }
    bool lineStart = true;

    void Put(const char* bytes, std::size_t n) {
        if (used_ + n > kStageSize) Flush();
        if (!ok_) return;
        std::memcpy(buffer_.Data() + used_, bytes, n);
        used_ += n;
    }

    // A byte at a line start that is '.' goes twice, so no line reads as the end marker.
    void PutLineByte(char c) {
        if (lineStart && c == '.') Put("..", 2);
        else Put(&c, 1);
    }

    void Flush() {
        if (ok_ && used_ > 0 && NetSendAll(sock_, buffer_.Data(), used_, static_cast<std::int32_t>(kStageSize)) < 0)
            ok_ = false;
        used_ = 0;
    }

private:
    std::int32_t sock_;
    TNetBuffer buffer_;
    std::size_t used_ = 0;
    bool ok_ = true;
};

void StageHeader(TStage& stage, const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length && stage.Ok(); ++i) {
        char c = static_cast<char>(text[i] & 0x7F);
        stage.PutLineByte(c);
        stage.lineStart = c == '\n';
    }
}

// True when a line of the body ends at byte i: a line feed, CR LF, or the end.
bool LineEndsAt(const unsigned char* t, std::size_t i, std::size_t length) {
    return i == length || t[i] == '\n' || (t[i] == '\r' && i + 1 < length && t[i + 1] == '\n');
}

void StageBody(TStage& stage, const char* text, std::size_t length) {
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    int lineLength = 0;
    for (std::size_t i = 0; i < length && stage.Ok(); ++i) {
        unsigned char b = t[i];
        std::uint8_t cls = kBodyClass[b];
        if (cls == bcCarriageReturn && i + 1 < length && t[i + 1] == '\n') {
            ++i;
            cls = bcLineFeed;
        }
        if (cls == bcLineFeed) {
            stage.Put("\r\n", 2);
            stage.lineStart = true;
            lineLength = 0;
            continue;
        }
        // A bare CR is encoded: none may reach the wire. So is white space
        // that would end a line, which decoders delete as transport padding.
        if ((b == ' ' || b == '\t') && LineEndsAt(t, i + 1, length)) cls = bcEncoded;
        int width = cls == bcLiteral ? 1 : 3;
        if (lineLength + width > kMaxEncodedLine - 1) {
            stage.Put("=\r\n", 3);
            stage.lineStart = true;
            lineLength = 0;
        }
        if (width == 1) {
            stage.PutLineByte(static_cast<char>(b));
        } else {
            const char hex[3] = {'=', kHexDigits[b >> 4], kHexDigits[b & 0x0F]};
            stage.Put(hex, 3);
        }
        stage.lineStart = false;
        lineLength += width;
    }
}

}  // namespace

const char* MailContentType(std::uint8_t kind) {
    if (kind == mkRichText) return Txt(txTypeRichText);
    if (kind == mkHtml) return Txt(txTypeHtml);
    return Txt(txTypePlain);
}

std::string EncodeHeaderWords(std::string_view text, std::size_t lead) {
    const std::string_view start = Txt(txEncodedWordStart), end = Txt(txEncodedWordEnd);
    const std::size_t frame = start.size() + end.size();
    // A continuation line is one space and one word; the first line also holds the lead.
    const std::size_t fullRoom = kMaxEncodedWord - frame;
    const std::size_t firstLine = kMaxHeaderWordLine - std::min<std::size_t>(lead, kMaxHeaderWordLine);
    const std::size_t firstWord = std::min<std::size_t>(kMaxEncodedWord, firstLine);
    std::size_t room = firstWord > frame ? firstWord - frame : 0;
    std::string out(start), word;
    auto closeWord = [&] {
        out += word;
        out += end;
        word.clear();
    };
    std::size_t i = 0;
    while (i < text.size()) {
        // One whole character, never split between two words.
        const std::size_t n = Utf8CharLength(text, i);
        std::string encoded;
        for (std::size_t k = i; k < i + n; ++k) {
            unsigned char b = static_cast<unsigned char>(text[k]);
            switch (kWordClass[b]) {
                case wcLiteral: encoded += static_cast<char>(b); break;
                case wcSpace: encoded += '_'; break;
                default: AppendHex(encoded, b); break;
            }
        }
        if (!word.empty() && word.size() + encoded.size() > room) {
            closeWord();
            out += Txt(txHeaderFold);
            out += start;
            room = fullRoom;
        }
        word += encoded;
        i += n;
    }
    closeWord();
    return out;
}

std::string ComposeMailHeader(const char* from, const char* to, const char* date, const char* subject,
                              std::uint8_t kind, bool eightBitBody) {
    std::string subjectText = subject ? subject : "";
    bool encodeSubject = HasEightBit(subjectText.data(), subjectText.size());
    subjectText = HeaderFieldText(subjectText.c_str(), !encodeSubject);
    if (encodeSubject) subjectText = EncodeHeaderWords(subjectText, kSubjectLead);
    return Fmt(Txt(txMailHeader), AddressFieldText(from), AddressFieldText(to), date, subjectText,
               MailContentType(kind), Txt(eightBitBody ? txCharsetUtf8 : txCharsetAscii));
}

int MailSendHeader(std::int32_t sock, const char* text, std::size_t length) {
    TStage stage(sock);
    StageHeader(stage, text, length);
    stage.Flush();
    return stage.Ok() ? 1 : 0;
}

int MailSendBody(std::int32_t sock, const char* text, std::size_t length) {
    TStage stage(sock);
    StageBody(stage, text, length);
    stage.Flush();
    return stage.Ok() ? 1 : 0;
}

int SmtpSendMessage(std::int32_t sock, const char* from, const char* to, const char* subject,
                    std::uint8_t kind, const char* body, TNetStatus* status) {
    if (SmtpCommand(sock, status, Txt(txCmdData)) != 354) return 0;
    TDateStamp now;
    GetDateStamp(&now);
    char date[kDateTextSize];
    FormatDateStamp(date, sizeof date, &now);
    if (!body) body = "";
    const std::size_t bodyLength = std::strlen(body);
    std::string header = ComposeMailHeader(from, to, date, subject, kind, HasEightBit(body, bodyLength));
    if (status) status->text = nullptr;
    NetNotify(status, neSessionReady);
    {
        // One staging buffer for header, body and end marker: the message goes
        // out in a few full writes instead of many small ones.
        TStage stage(sock);
        if (!NetCancelled()) StageHeader(stage, header.data(), header.size());
        if (!NetCancelled()) StageBody(stage, body, bodyLength);
        if (!NetCancelled()) {
            const char* marker = Txt(txMailEndMarker);
            stage.Put(marker, std::strlen(marker));
        }
        stage.Flush();
    }
    return ReadReplyNotify(sock, status) == 250 ? 1 : 0;
}

void GetDateStamp(TDateStamp* stamp) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    stamp->day = static_cast<std::uint8_t>(local.tm_mday);
    stamp->month = static_cast<std::uint8_t>(local.tm_mon + 1);
    stamp->year = static_cast<std::int16_t>(local.tm_year + 1900);
    stamp->hour = static_cast<std::uint8_t>(local.tm_hour);
    stamp->minute = static_cast<std::uint8_t>(local.tm_min);
    stamp->second = static_cast<std::uint8_t>(local.tm_sec);
}

void CopyDateStamp(TDateStamp* dest, const TDateStamp* source) {
    *dest = *source;
}

void FormatDateStamp(char* out, std::size_t outSize, const TDateStamp* s) {
    CopyToSlot(out, outSize,
               Fmt(Txt(txDateFormat), s->day, MonthName(s->month), s->year, s->hour, s->minute, s->second));
}

void FormatElapsed(char* out, std::size_t outSize, std::int32_t ms) {
    std::int32_t hours = ms / 3600000;
    if (hours > 99) {
        CopyToSlot(out, outSize, Txt(txElapsedOverflow));
        return;
    }
    std::int32_t minutes = (ms - hours * 3600000) / 60000;
    std::int32_t seconds = (ms - hours * 3600000 - minutes * 60000) / 1000;
    CopyToSlot(out, outSize, Fmt(Txt(txElapsedFormat), hours, minutes, seconds));
}

}  // namespace zarvo
