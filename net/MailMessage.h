// Sending one message over an open SMTP connection (DATA, a single-part MIME
// header, the quoted-printable body, the end marker, the final reply), and the
// date and time texts that the header and the send report use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/MailKind.h"
#include "net/Socket.h"

namespace zarvo {

// A local date and time.
struct TDateStamp {
    std::uint8_t day = 1;     // 1-31
    std::uint8_t month = 1;   // 1-12
    std::int16_t year = 0;
    std::uint8_t hour = 0;    // 0-23
    std::uint8_t minute = 0;  // 0-59
    std::uint8_t second = 0;  // 0-59
};

// "Jan" ... "Dec", indexed by month - 1.
extern const char* const MonthNames[12];
// The name of month 1-12; an empty text for any other value.
const char* MonthName(int month);

constexpr std::size_t kDateTextSize = 80;
constexpr std::size_t kStageSize = 4096;
// Longest encoded body line, the soft break's '=' included.
constexpr int kMaxEncodedLine = 76;
// Longest RFC 2047 encoded word, and longest header line that holds one.
constexpr int kMaxEncodedWord = 75;
constexpr int kMaxHeaderWordLine = 76;

// 1 when DATA was answered 354 and the final reply is 250, else 0. status is
// required (its events are the progress the user sees).
int SmtpSendMessage(std::int32_t sock, const char* from, const char* to, const char* subject,
                    std::uint8_t kind, const char* body, TNetStatus* status);

// The header sent 7-bit, with a '.' at a line start doubled. 1 when every send
// succeeded, else 0.
int MailSendHeader(std::int32_t sock, const char* text, std::size_t length);
// The body quoted-printable: '=', 8-bit bytes and bare CRs as =XX, bare LFs as
// CR LF, soft breaks keeping lines within 76 characters, a '.' at a line start
// doubled. 1 when every send succeeded, else 0.
int MailSendBody(std::int32_t sock, const char* text, std::size_t length);

const char* MailContentType(std::uint8_t kind);
// The formatted header: line breaks in the fields made spaces, a subject with
// 8-bit bytes as encoded words, the charset as the body needs it.
std::string ComposeMailHeader(const char* from, const char* to, const char* date, const char* subject,
                              std::uint8_t kind, bool eightBitBody);
// RFC 2047 encoded words (UTF-8, Q encoding), each within kMaxEncodedWord
// characters and never splitting a character, folded onto continuation lines;
// lead is what precedes the first word on its line (the field name), so that
// no line passes kMaxHeaderWordLine.
std::string EncodeHeaderWords(std::string_view text, std::size_t lead = 0);

void GetDateStamp(TDateStamp* stamp);
void CopyDateStamp(TDateStamp* dest, const TDateStamp* source);
// "5 Mar 1999 14:03:07", cut to the buffer.
void FormatDateStamp(char* out, std::size_t outSize, const TDateStamp* stamp);
// "hh:mm:ss" of a count of milliseconds; 99:99:99 from 100 hours on.
void FormatElapsed(char* out, std::size_t outSize, std::int32_t ms);

}  // namespace zarvo
