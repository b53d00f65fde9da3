// Sending one message over an open SMTP connection (DATA, the MIME header, the
// quoted-printable body of one part or of alternative parts, the end marker,
// the final reply), and the date and time texts that the header and the send
// report use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "net/MailKind.h"
#include "net/Socket.h"

namespace zarvo {

class TAttachmentStore;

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

// Header lines are folded to this length where a blank allows it (RFC 5322
// section 2.1.1); with fields of the program's slots (255 bytes at most) none
// comes near the limit of 998.
constexpr std::size_t kFoldHeaderLine = 78;

// One part of a message: its kind (the Content-Type) and its text.
struct TMailPart {
    std::uint8_t kind = mkPlain;
    std::string text;
};

// A file sent with a message, read from path as the message goes out.
struct TMailAttachment {
    std::string path;
    std::string name;         // the file name the recipient sees
    std::string contentType;  // the MIME type, with any parameters
};

// What a message carries besides its envelope.
struct TMailContent {
    std::string fromName, from;  // the sender's name (may be empty) and address
    std::string toName, to;      // the recipient's name (may be empty) and address
    std::string replyTo;         // empty: no Reply-To
    std::string unsubscribe;     // the List-Unsubscribe mailbox; empty: none
    // One-click unsubscribe (RFC 8058): the contact's HTTPS address, given
    // first in List-Unsubscribe with List-Unsubscribe-Post; empty: none.
    std::string unsubscribeUrl;
    std::string subject;
    // One part gives a single-part message; more give multipart/alternative,
    // in the order given (the plainest first).
    std::vector<TMailPart> parts;
    // With attachments the message is multipart/mixed: the parts above (one,
    // or their multipart/alternative) first, then each file base64-encoded.
    std::vector<TMailAttachment> attachments;
    // Where a mailing run keeps its files read and encoded once for all its
    // messages; null: the message reads and encodes each file itself.
    TAttachmentStore* store = nullptr;
    // The message goes with SMTPUTF8: an address with a UTF-8 local part is
    // written as UTF-8 (RFC 6532). Without it every address is ASCII, a
    // domain in its own script in A-labels.
    bool utf8Header = false;
    // The Message-ID it goes out with, in angle brackets; empty: a new one
    // each time it is written. A run sets it to know later which contact a
    // returned message answers.
    std::string messageId;
};

// 1 when DATA was answered 354 and the final reply is 250, else 0. status is
// required (its events are the progress the user sees). Attachments are read
// as they are sent, never held whole; one that cannot be read to its end
// shuts the connection down before the end marker, so that no server delivers
// the message cut short.
int SmtpSendMail(TNetSession& net, std::int32_t sock, const TMailContent& mail, TNetStatus* status);
// Queues the message on the session's wire: after DATA's 354 the text, dot-
// stuffed, with the end marker (1 reply owed, tagged tag); chunked, in BDAT
// chunks without stuffing, the last one "BDAT <size> LAST" (one reply owed for
// each, all tagged tag). The number of replies owed; 0 when the message could
// not be staged whole (cancelled, or an attachment that could not be read to
// its end or changed its size: the connection is then shut down, so that no
// server delivers it cut short).
class TSmtpPipe;
int SmtpStageMail(TSmtpPipe& pipe, const TMailContent& mail, bool chunked, std::uint64_t tag);
// SmtpSendMail of a single part, without names.
int SmtpSendMessage(TNetSession& net, std::int32_t sock, const char* from, const char* to, const char* subject,
                    std::uint8_t kind, const char* body, TNetStatus* status);

// The header sent 7-bit, with a '.' at a line start doubled. 1 when every send
// succeeded, else 0.
int MailSendHeader(TNetSession& net, std::int32_t sock, const char* text, std::size_t length);
// The body quoted-printable: '=', 8-bit bytes and bare CRs as =XX, bare LFs as
// CR LF, soft breaks keeping lines within 76 characters, a '.' at a line start
// doubled. 1 when every send succeeded, else 0.
int MailSendBody(TNetSession& net, std::int32_t sock, const char* text, std::size_t length);

// The bytes that SmtpSendMail sends after DATA's 354 (the end marker
// included), from the files' sizes as they are now; the date and the
// Message-ID may make the message a few bytes longer or shorter.
std::uint64_t MailMessageSize(const TMailContent& mail);

// The whole message as a mail program stores it (CR LF lines, no dot
// stuffing, no end marker), with a new Date and Message-ID (the latter given
// back); empty when an attachment could not be read.
std::string MailMessageText(const TMailContent& mail, std::string* messageId = nullptr);

const char* MailContentType(std::uint8_t kind);
// The formatted header, 7-bit and folded: line breaks in the fields made
// spaces, names and a subject with 8-bit bytes (or "=?") as encoded words,
// other names with specials quoted, addresses in angle brackets, each part's
// charset as its text needs it. boundary is used when there are several parts
// or attachments (the outer one of multipart/mixed).
std::string ComposeMailHeader(const TMailContent& mail, std::string_view date, std::string_view messageId,
                              std::string_view boundary);
// The header lines of one part (its type and encoding) as a part of several carries them.
std::string ComposePartHeader(const TMailPart& part);
// "Name: value" with CR LF, folded at blanks (a fold already in the value kept)
// so that no line passes kFoldHeaderLine where a blank allows it.
std::string HeaderField(std::string_view name, std::string_view value);
// A mailbox as a header carries it: "<address>", or the name (as it is, quoted,
// or as encoded words) before it; lead is what precedes it on its line; utf8
// when the message goes with SMTPUTF8 (see TMailContent::utf8Header).
std::string MailboxText(std::string_view name, std::string_view address, std::size_t lead, bool utf8 = false);
// "Sun, 20 Dec 2026 23:03:32 +0100": the local time of t with its true offset
// from UTC (RFC 5322 section 3.3).
std::string MailDate(std::time_t t);
// "<20261220220332.9F3A...C1.7@example.com>": the UTC time, 8 random bytes in
// hex and the process's count of messages, on the right the domain of sender
// (or "localhost" when it has none).
std::string NewMessageId(std::string_view sender);
// The message's own Message-ID where it has one, else a new one.
std::string MessageIdOf(const TMailContent& mail);
// A multipart boundary: it begins "=_", which quoted-printable text never holds.
std::string NewBoundary();
// RFC 2047 encoded words (UTF-8, Q encoding), each within kMaxEncodedWord
// characters and never splitting a character, folded onto continuation lines;
// lead is what precedes the first word on its line (the field name), so that
// no line passes kMaxHeaderWordLine.
std::string EncodeHeaderWords(std::string_view text, std::size_t lead = 0);

void GetDateStamp(TDateStamp* stamp);
void CopyDateStamp(TDateStamp* dest, const TDateStamp* source);
// "5 Mar 1999 14:03:07", cut to the buffer: the send report's form.
void FormatDateStamp(char* out, std::size_t outSize, const TDateStamp* stamp);
// "hh:mm:ss" of a count of milliseconds; 99:99:99 from 100 hours on.
void FormatElapsed(char* out, std::size_t outSize, std::int32_t ms);

}  // namespace zarvo
