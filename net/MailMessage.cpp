// One message over an open SMTP connection, and the date and time texts.
#include "net/MailMessage.h"
#include "net/Reply.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailmodel/MailAddress.h"
#include "net/AttachmentStore.h"
#include "net/MailAttachment.h"
#include "net/SmtpSecure.h"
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

constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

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

// A field's text as it goes out without encoded words: 7-bit, and every byte
// that would reach the wire as a control character made a space (cleared of
// the top bit, 0x80 reads as NUL, 0x89 as TAB, 0x9B as ESC), CR and LF among
// them, so that nothing in a field can start a line of its own. Made 7-bit
// here already, not only on the wire, so that folding sees the blanks the
// wire will carry.
std::string PlainFieldText(const char* text) {
    std::string out(text ? text : "");
    for (char& c : out) {
        unsigned char b = static_cast<unsigned char>(c) & 0x7F;
        c = b < 0x20 || b == 0x7F ? ' ' : static_cast<char>(b);
    }
    return out;
}

// A field's text on its way into encoded words: its 8-bit bytes kept whole
// (they are parts of characters), every control character a space as above.
std::string WordFieldText(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return out;
}

// The staging through which the header, the body and the end marker go out in
// as few writes as the session's wire allows. For DATA a '.' at a line start
// is doubled; for BDAT nothing is, and the text goes in chunks, each announced
// with its size: what is staged in memory, and each file as it is read, in a
// chunk of the size its length on disk gives.
class TStage {
public:
    TStage(TSmtpPipe& pipe, bool chunked, std::uint64_t tag) : pipe_(&pipe), chunked_(chunked), tag_(tag) {}
    // A stage that sends nothing and only counts the bytes it is given.
    struct Counting {};
    explicit TStage(Counting) {}
    // A stage that keeps the message as it is, unstuffed, as a chunked send
    // holds it (for a copy filed elsewhere).
    struct Collecting {};
    explicit TStage(Collecting) : chunked_(true), collecting_(true) {}
    std::string& Collected() { return held_; }

    std::uint64_t Counted() const { return counted_; }
    void Count(std::uint64_t n) { counted_ += n; }
    // The BDAT commands sent, each owing a reply.
    int Chunks() const { return chunks_; }

    bool Ok() const { return ok_; }
    bool lineStart = true;

    void Put(const char* bytes, std::size_t n) {
        if (!pipe_ && !collecting_) {
            counted_ += n;
            return;
        }
        if (!ok_) return;
        if (chunked_ && !inFile_) {
            held_.append(bytes, n);
            return;
        }
        if (chunked_ && n > fileLeft_) {
            Fail();  // the file grew since its chunk was announced
            return;
        }
        if (chunked_) fileLeft_ -= n;
        // Bytes come a few at a time: a block of them goes to the wire's queue at once.
        if (used_ + n > sizeof block_) Drain();
        if (n > sizeof block_) {
            pipe_->Text(bytes, n);
            return;
        }
        std::memcpy(block_ + used_, bytes, n);
        used_ += n;
    }

    // A run's encoded file, sent from its file as a whole. It holds no line
    // that starts with '.', so DATA needs no stuffing of it.
    void PutFile(const TEncodedFile& file) {
        if (!pipe_) {
            counted_ += file.Size();
            return;
        }
        if (!ok_) return;
        if (chunked_ && file.Size() > fileLeft_) {
            Fail();
            return;
        }
        if (chunked_) fileLeft_ -= file.Size();
        Drain();
        if (!pipe_->FileText(file.Fd(), file.Size())) Fail();
    }

    // What is staged goes to the wire's queue: before a command, and at the end.
    void Drain() {
        if (pipe_ && used_ > 0) pipe_->Text(block_, used_);
        used_ = 0;
    }

    // A byte at a line start that is '.' goes twice, so no line reads as the end marker.
    void PutLineByte(char c) {
        if (lineStart && c == '.' && !chunked_) Put("..", 2);
        else Put(&c, 1);
    }

    // Ends the stage for good: nothing more is sent.
    void Fail() { ok_ = false; }

    // A file of the given encoded size follows: in chunks, what is held goes
    // first, then the file's own chunk is announced.
    void BeginFile(std::uint64_t bytes) {
        if (!chunked_ || !pipe_ || !ok_) return;
        Chunk(false);
        pipe_->Command(Fmt(Txt(txCmdBdat), std::to_string(bytes)), nwDataEnd, tag_);
        ++chunks_;
        inFile_ = true;
        fileLeft_ = bytes;
    }
    void EndFile() {
        if (!inFile_) return;
        Drain();
        if (fileLeft_ != 0) Fail();  // the file shrank
        inFile_ = false;
    }
    // The last chunk, with what is held.
    void Finish() {
        if (chunked_ && pipe_ && ok_) Chunk(true);
    }

private:
    void Chunk(bool last) {
        Drain();
        if (held_.empty() && !last) return;
        pipe_->Command(Fmt(Txt(last ? txCmdBdatLast : txCmdBdat), std::to_string(held_.size())), nwDataEnd, tag_);
        ++chunks_;
        pipe_->Text(held_.data(), held_.size());
        held_.clear();
    }

    TSmtpPipe* pipe_ = nullptr;
    bool chunked_ = false;
    bool collecting_ = false;
    std::uint64_t tag_ = 0;
    std::string held_;
    char block_[kStageSize];
    std::size_t used_ = 0;
    bool inFile_ = false;
    std::uint64_t fileLeft_ = 0;
    int chunks_ = 0;
    bool ok_ = true;
    std::uint64_t counted_ = 0;
};

// eightBit: the header of a message that goes with SMTPUTF8, whose addresses
// may be UTF-8 (RFC 6532); every other byte of it is 7-bit already.
void StageHeader(TStage& stage, const char* text, std::size_t length, bool eightBit = false) {
    for (std::size_t i = 0; i < length && stage.Ok(); ++i) {
        char c = eightBit ? text[i] : static_cast<char>(text[i] & 0x7F);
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

namespace {

// Text a reader would take for encoded words of its own unless it is encoded.
bool NeedsEncodedWords(std::string_view text) {
    return HasEightBit(text.data(), text.size()) || text.find("=?") != std::string_view::npos;
}

std::string Trimmed(std::string text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string Hex(const unsigned char* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kHexDigits[bytes[i] >> 4];
        out += kHexDigits[bytes[i] & 0x0F];
    }
    return out;
}

// Random bytes in hex; should the generator fail, the time and a count keep
// the text unique within the process all the same.
std::string RandomHex(std::size_t n) {
    static std::atomic<unsigned> fallback{0};
    std::vector<unsigned char> bytes(n);
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
        unsigned long long seed = static_cast<unsigned long long>(std::time(nullptr)) * 1000003u + ++fallback;
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(seed >> (8 * (i % 8)));
    }
    return Hex(bytes.data(), n);
}

}  // namespace

std::string HeaderField(std::string_view name, std::string_view value) {
    std::string text = std::string(name) + ": " + std::string(value);
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
        std::size_t end = text.find("\r\n", start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        // A fold needs text before it on its line and after it (a line of
        // blanks alone is none), and none comes before the value's first word.
        auto foldable = [&](std::size_t i) {
            std::size_t word = line.find_first_not_of(" \t", first ? name.size() + 2 : 0);
            return (line[i] == ' ' || line[i] == '\t') && word != std::string_view::npos && i > word &&
                   line.find_first_not_of(" \t", i) != std::string_view::npos;
        };
        while (line.size() > kFoldHeaderLine) {
            std::size_t at = std::string_view::npos;
            for (std::size_t i = kFoldHeaderLine; i > 0 && at == std::string_view::npos; --i)
                if (foldable(i)) at = i;
            // No blank early enough: the next one, however late.
            for (std::size_t i = kFoldHeaderLine + 1; i < line.size() && at == std::string_view::npos; ++i)
                if (foldable(i)) at = i;
            if (at == std::string_view::npos) break;
            out.append(line.substr(0, at));
            out += "\r\n";
            line.remove_prefix(at);
            first = false;
        }
        out.append(line);
        out += "\r\n";
        first = false;
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return out;
}

// The address as the header carries it: a valid one in its wire form (A-labels
// for an ASCII local part; UTF-8 only in a message that goes with SMTPUTF8),
// anything else cleared to 7 bits as always.
std::string HeaderAddress(std::string_view address, bool utf8) {
    const TMailAddress a = ParseMailAddress(address);
    if (a.Valid() && (!a.utf8Local || utf8)) return WireMailAddress(address);
    return PlainFieldText(std::string(address).c_str());
}

std::string MailboxText(std::string_view name, std::string_view address, std::size_t lead, bool utf8) {
    const std::string bracketed = "<" + HeaderAddress(address, utf8) + ">";
    std::string phrase = Trimmed(PlainFieldText(std::string(name).c_str()));
    if (NeedsEncodedWords(name)) {
        // The 8-bit bytes, which PlainFieldText clears, go into encoded words whole.
        phrase = Trimmed(WordFieldText(name));
        if (phrase.empty()) return bracketed;
        std::string words = EncodeHeaderWords(phrase, lead);
        // A line that holds an encoded word stays within kMaxHeaderWordLine
        // (RFC 2047): the address goes on a line of its own where the last
        // word's line has no room for it.
        const std::size_t fold = words.rfind(Txt(txHeaderFold));
        const std::size_t lastLine = fold == std::string::npos ? lead + words.size() : words.size() - fold - 2;
        if (lastLine + 1 + bracketed.size() > kMaxHeaderWordLine) return words + Txt(txHeaderFold) + bracketed;
        return words + " " + bracketed;
    }
    if (phrase.empty()) return bracketed;
    bool atoms = std::all_of(phrase.begin(), phrase.end(),
                             [](char c) { return c == ' ' || IsAtomChar(static_cast<unsigned char>(c)); });
    if (!atoms) {
        std::string quoted = "\"";
        for (char c : phrase) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        phrase = quoted + "\"";
    }
    return phrase + " " + bracketed;
}

std::string MailDate(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    const long offset = local.tm_gmtoff / 60;
    const long magnitude = offset < 0 ? -offset : offset;
    return Fmt(Txt(txMailDateFormat), kDayNames[local.tm_wday % 7], local.tm_mday, MonthName(local.tm_mon + 1),
               local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? "-" : "+",
               magnitude / 60, magnitude % 60);
}

std::string NewMessageId(std::string_view sender) {
    static std::atomic<unsigned long long> count{0};
    std::size_t at = sender.rfind('@');
    std::string domain = at == std::string_view::npos ? std::string() : std::string(sender.substr(at + 1));
    // A domain in its own script goes as its A-labels: a Message-ID is ASCII.
    if (const TMailAddress a = ParseMailAddress(sender); a.Valid()) domain = a.asciiDomain;
    if (!IsGreetingName(domain)) domain = Txt(txMessageIdDomain);
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const std::string stamp = Fmt("%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return Fmt(Txt(txMessageIdFormat), stamp, RandomHex(8), ++count, domain);
}

std::string MessageIdOf(const TMailContent& mail) {
    return mail.messageId.empty() ? NewMessageId(mail.from) : mail.messageId;
}

std::string NewBoundary() {
    return Fmt(Txt(txBoundaryFormat), RandomHex(16));
}

std::string ComposePartHeader(const TMailPart& part) {
    const bool eightBit = HasEightBit(part.text.data(), part.text.size());
    return Fmt(Txt(txPartHeader), MailContentType(part.kind), Txt(eightBit ? txCharsetUtf8 : txCharsetAscii));
}

std::string ComposeMailHeader(const TMailContent& mail, std::string_view date, std::string_view messageId,
                              std::string_view boundary) {
    auto lead = [](TextId name) { return TxtLen(name) + 2; };
    std::string subject = mail.subject;
    // Control characters become spaces, as in the names: a subject is one line of text.
    if (NeedsEncodedWords(subject)) subject = EncodeHeaderWords(WordFieldText(subject), lead(txHdrSubject));
    else subject = PlainFieldText(subject.c_str());
    std::string h;
    h += HeaderField(Txt(txHdrDate), date);
    h += HeaderField(Txt(txHdrFrom), MailboxText(mail.fromName, mail.from, lead(txHdrFrom), mail.utf8Header));
    h += HeaderField(Txt(txHdrTo), MailboxText(mail.toName, mail.to, lead(txHdrTo), mail.utf8Header));
    if (!mail.replyTo.empty())
        h += HeaderField(Txt(txHdrReplyTo), MailboxText({}, mail.replyTo, 0, mail.utf8Header));
    h += HeaderField(Txt(txHdrSubject), subject);
    h += HeaderField(Txt(txHdrMessageId), messageId);
    if (!mail.unsubscribe.empty()) {
        const std::string mailto =
            "<" + PlainFieldText(MailtoUri(mail.unsubscribe, Txt(txUnsubscribeQuery)).c_str()) + ">";
        const bool oneClick = !mail.unsubscribeUrl.empty() && !HasControlChar(mail.unsubscribeUrl.c_str()) &&
                              mail.unsubscribeUrl.find_first_of(" <>") == std::string::npos;
        h += HeaderField(Txt(txHdrListUnsubscribe), oneClick ? "<" + mail.unsubscribeUrl + ">, " + mailto : mailto);
        if (oneClick) h += HeaderField(Txt(txHdrListUnsubscribePost), Txt(txOneClickPost));
    }
    h += Txt(txMimeVersion);
    if (!mail.attachments.empty()) h += Fmt(Txt(txMixedHeader), boundary);
    else if (mail.parts.size() > 1) h += Fmt(Txt(txMultipartHeader), boundary);
    else h += ComposePartHeader(mail.parts.empty() ? TMailPart{} : mail.parts.front());
    h += "\r\n";
    return h;
}

int MailSendHeader(TNetSession& net, std::int32_t sock, const char* text, std::size_t length) {
    TSmtpPipe pipe(net, sock, nullptr, false);
    TStage stage(pipe, false, 0);
    StageHeader(stage, text, length);
    stage.Drain();
    return pipe.Flush() && stage.Ok() ? 1 : 0;
}

int MailSendBody(TNetSession& net, std::int32_t sock, const char* text, std::size_t length) {
    TSmtpPipe pipe(net, sock, nullptr, false);
    TStage stage(pipe, false, 0);
    StageBody(stage, text, length);
    stage.Drain();
    return pipe.Flush() && stage.Ok() ? 1 : 0;
}

namespace {

// The boundaries of one message: the outer one (multipart/mixed, or the
// alternatives of a message without attachments) and, for alternatives inside
// mixed, the inner one.
struct TBoundaries {
    std::string outer, inner;
};

// The header lines of every attachment part, in order.
std::vector<std::string> AttachmentHeaders(const TMailContent& mail) {
    std::vector<std::string> headers;
    for (const TMailAttachment& a : mail.attachments) headers.push_back(ComposeAttachmentHeader(a.contentType, a.name));
    return headers;
}

// Boundaries that occur in no part. The bodies cannot hold one (quoted-printable
// never writes "=_", base64 never writes '_'); an attachment's name can.
TBoundaries ChooseBoundaries(const TMailContent& mail, const std::vector<std::string>& headers) {
    const bool mixed = !mail.attachments.empty(), several = mail.parts.size() > 1;
    auto clear = [&](const std::string& b) {
        return std::none_of(headers.begin(), headers.end(),
                            [&](const std::string& h) { return h.find(b) != std::string::npos; });
    };
    auto fresh = [&] {
        std::string b;
        do b = NewBoundary();
        while (!clear(b));
        return b;
    };
    TBoundaries b;
    if (mixed || several) b.outer = fresh();
    if (mixed && several) {
        do b.inner = fresh();
        while (b.inner == b.outer);
    }
    return b;
}

// Stages a file as base64 in lines of 76 characters (no line end after the
// last), a chunk at a time. False when the file could not be read to its end.
bool StageFile(TStage& stage, const TMailAttachment& a) {
    const int fd = open(a.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr std::size_t kLineBytes = 57;  // 76 characters of base64
    std::vector<char> chunk(kLineBytes * 64);
    bool first = true, ok = true;
    std::size_t held = 0;
    for (;;) {
        const ssize_t n = read(fd, chunk.data() + held, chunk.size() - held);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        held += static_cast<std::size_t>(n);
        const bool end = n == 0;
        // Whole lines while the file goes on; the rest at its end.
        std::size_t done = 0;
        while (stage.Ok() && !NetCancelled() && (held - done >= kLineBytes || (end && held > done))) {
            const std::size_t take = std::min(kLineBytes, held - done);
            if (!first) stage.Put("\r\n", 2);
            const std::string line = Base64Encode(std::string_view(chunk.data() + done, take));
            stage.Put(line.data(), line.size());
            first = false;
            done += take;
        }
        std::memmove(chunk.data(), chunk.data() + done, held - done);
        held -= done;
        if (end || !stage.Ok() || NetCancelled()) break;
    }
    close(fd);
    return ok;
}

// A file's base64 as StageFile sends it, from its size on disk now.
std::uint64_t EncodedFileSize(const TMailAttachment& a) {
    struct stat st{};
    const std::uint64_t bytes = stat(a.path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::uint64_t encoded = Base64BodySize(bytes);
    return encoded >= 2 ? encoded - 2 : 0;  // no line end after the last line
}

// The message after DATA, end marker included; or, chunked, the message in
// BDAT chunks. A counting stage takes each file's encoded size from its size
// on disk instead of reading it. False when the message could not be staged
// whole: an attachment could not be read (or changed its size), or a cancel.
bool StageMessage(TStage& stage, const TMailContent& mail, const std::string& header, const TBoundaries& b,
                  const std::vector<std::string>& attachmentHeaders, bool counting, bool chunked = false) {
    auto header7 = [&](const std::string& text) {
        if (!NetCancelled()) StageHeader(stage, text.data(), text.size());
    };
    const bool mixed = !mail.attachments.empty(), several = mail.parts.size() > 1;
    if (!NetCancelled()) StageHeader(stage, header.data(), header.size(), mail.utf8Header);
    if (mixed) header7(Fmt(Txt(txPartDelimiter), b.outer));
    const std::string& alternatives = mixed ? b.inner : b.outer;
    if (mixed && several) header7(Fmt(Txt(txMultipartHeader), alternatives) + "\r\n");
    for (const TMailPart& part : mail.parts) {
        if (several) header7(Fmt(Txt(txPartDelimiter), alternatives) + ComposePartHeader(part) + "\r\n");
        else if (mixed) header7(ComposePartHeader(part) + "\r\n");
        if (!NetCancelled()) StageBody(stage, part.text.data(), part.text.size());
    }
    if (several) header7(Fmt(Txt(txPartsClose), alternatives));
    for (std::size_t i = 0; i < mail.attachments.size() && stage.Ok() && !NetCancelled(); ++i) {
        header7(Fmt(Txt(txPartDelimiter), b.outer) + attachmentHeaders[i] + "\r\n");
        if (mail.store) {
            // The run's copy, encoded once: its size is exact.
            const auto file = mail.store->File(mail.attachments[i].path);
            if (!file && !counting) return false;
            if (!file) {
                stage.Count(EncodedFileSize(mail.attachments[i]));
                continue;
            }
            if (counting) {
                stage.Count(file->Size());
                continue;
            }
            stage.BeginFile(file->Size());
            stage.PutFile(*file);
            stage.EndFile();
            if (!stage.Ok()) return false;
            continue;
        }
        const std::uint64_t encoded = EncodedFileSize(mail.attachments[i]);
        if (counting) {
            stage.Count(encoded);
            continue;
        }
        stage.BeginFile(encoded);
        if (!StageFile(stage, mail.attachments[i])) return false;
        stage.EndFile();
        if (!stage.Ok()) return false;
    }
    if (mixed) header7(Fmt(Txt(txPartsClose), b.outer));
    if (NetCancelled()) return false;
    if (chunked) {
        // The line end that the end marker would give the last line.
        stage.Put("\r\n", 2);
        stage.Finish();
    } else {
        const char* marker = Txt(txMailEndMarker);
        stage.Put(marker, std::strlen(marker));
    }
    return stage.Ok();
}

}  // namespace

std::uint64_t MailMessageSize(const TMailContent& mail) {
    const std::vector<std::string> headers = AttachmentHeaders(mail);
    const TBoundaries b = ChooseBoundaries(mail, headers);
    const std::string header = ComposeMailHeader(mail, MailDate(std::time(nullptr)), MessageIdOf(mail), b.outer);
    TStage stage{TStage::Counting{}};
    StageMessage(stage, mail, header, b, headers, true);
    return stage.Counted();
}

std::string MailMessageText(const TMailContent& mail, std::string* messageId) {
    const std::vector<std::string> headers = AttachmentHeaders(mail);
    const TBoundaries b = ChooseBoundaries(mail, headers);
    const std::string id = MessageIdOf(mail);
    if (messageId) *messageId = id;
    TStage stage{TStage::Collecting{}};
    if (!StageMessage(stage, mail, ComposeMailHeader(mail, MailDate(std::time(nullptr)), id, b.outer), b, headers,
                      false, true))
        return {};
    return std::move(stage.Collected());
}

int SmtpStageMail(TSmtpPipe& pipe, const TMailContent& mail, bool chunked, std::uint64_t tag) {
    const std::vector<std::string> attachmentHeaders = AttachmentHeaders(mail);
    const TBoundaries boundaries = ChooseBoundaries(mail, attachmentHeaders);
    const std::string header =
        ComposeMailHeader(mail, MailDate(std::time(nullptr)), MessageIdOf(mail), boundaries.outer);
    TStage stage(pipe, chunked, tag);
    const bool whole = StageMessage(stage, mail, header, boundaries, attachmentHeaders, false, chunked);
    if (!whole && NetCancelled()) return 0;
    stage.Drain();
    if (!whole) {
        // Mid-message: the server must see the connection drop, not an end
        // marker or a last chunk, so the cut message is never delivered.
        pipe.Flush();
        shutdown(pipe.Sock(), SHUT_RDWR);
        return 0;
    }
    if (chunked) return stage.Chunks();
    pipe.Owe(nwDataEnd, tag);  // the reply to the end marker
    return 1;
}

int SmtpSendMail(TNetSession& net, std::int32_t sock, const TMailContent& mail, TNetStatus* status) {
    TSmtpPipe pipe(net, sock, status, false);
    pipe.Command(Txt(txCmdData), nwDataStart);
    if (pipe.Reply() != 354) return 0;
    if (status) status->text = nullptr;
    NetNotify(status, neSessionReady);
    if (SmtpStageMail(pipe, mail, false, 0) != 1) return 0;
    return pipe.Reply() == 250 ? 1 : 0;
}

int SmtpSendMessage(TNetSession& net, std::int32_t sock, const char* from, const char* to, const char* subject,
                    std::uint8_t kind, const char* body, TNetStatus* status) {
    TMailContent mail;
    mail.from = from ? from : "";
    mail.to = to ? to : "";
    mail.subject = subject ? subject : "";
    mail.parts.push_back({kind, body ? body : ""});
    return SmtpSendMail(net, sock, mail, status);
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
