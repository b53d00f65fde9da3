// The message encoders as properties, on any input.
//
// Body: whatever the bytes, what MailSendBody writes is well-formed
// quoted-printable that a standard decoder (below, written from RFC 2045 and
// sharing nothing with the encoder) turns back into the body with its line
// ends made CR LF, once the dot transparency is undone; no encoded line passes
// 76 characters and no bare CR or LF reaches the wire.
//
// Header: whatever the fields, the header that ComposeMailHeader makes and
// MailSendHeader writes holds exactly its fields in their order, no bare CR
// or LF, no line over 998 characters nor over 78 where a blank allowed a fold,
// no line of blanks alone, an encoded subject only in encoded words within 75
// characters on lines within 76, the addresses in angle brackets at the end of
// From and To, and the texts given (7-bit, line breaks made spaces; in the
// addresses every control character).
//
// Input: byte 0 the mail kind, byte 1 flags (1: an 8-bit body, 2: two parts,
// 4: Reply-To, 8: List-Unsubscribe, each present when its address is not empty), bytes 2-8 unused, then From, To, Subject,
// the sender's and the recipient's names separated by NUL bytes (each cut to a
// 255-byte slot). The whole input is also the body.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzWire.h"
#include "mailmodel/MailAddress.h"
#include "net/MailMessage.h"

using namespace zarvo;

namespace {

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // RFC 2045 asks encoders for upper case only
}

bool IsWhite(char c) {
    return c == ' ' || c == '\t';
}

// The wire split at CR LF; a CR or LF anywhere else fails. The last piece is
// what follows the last CR LF (empty when the wire ends with one).
std::vector<std::string> WireLines(const std::string& wire) {
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < wire.size(); ++i) {
        char c = wire[i];
        if (c == '\r') {
            FUZZ_CHECK(i + 1 < wire.size() && wire[i + 1] == '\n');
            ++i;
            lines.emplace_back();
            continue;
        }
        FUZZ_CHECK(c != '\n');
        lines.back() += c;
    }
    return lines;
}

// SMTP transparency undone: the receiver drops the first '.' of a line. A line
// that begins with '.' must therefore begin with two, or a dot is lost.
std::string Unstuff(const std::string& line) {
    if (line.empty() || line[0] != '.') return line;
    FUZZ_CHECK(line.size() >= 2 && line[1] == '.');
    return line.substr(1);
}

// RFC 2045, 6.7: quoted-printable decoded line by line. Trailing white space
// of an encoded line is deleted (transports may add it), a final '=' is a soft
// line break, "=XY" an octet, everything else literal printable ASCII, space
// or tab.
std::string DecodeQuotedPrintable(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string line = Unstuff(lines[n]);
        FUZZ_CHECK(line.size() <= static_cast<std::size_t>(kMaxEncodedLine));
        while (!line.empty() && IsWhite(line.back())) line.pop_back();
        bool soft = !line.empty() && line.back() == '=';
        if (soft) line.pop_back();
        for (std::size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (c == '=') {
                FUZZ_CHECK(i + 2 < line.size() && Hex(line[i + 1]) >= 0 && Hex(line[i + 2]) >= 0);
                out += static_cast<char>(Hex(line[i + 1]) * 16 + Hex(line[i + 2]));
                i += 2;
                continue;
            }
            FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
            out += c;
        }
        // Every line but the last ended with CR LF on the wire.
        if (!soft && n + 1 < lines.size()) out += "\r\n";
    }
    return out;
}

std::string WithCrLf(std::string_view body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) out += '\r';
        out += body[i];
    }
    return out;
}

using Sender = int (*)(TNetSession&, std::int32_t, const char*, std::size_t);

std::string Send(Sender send, std::string_view text) {
    fuzz::WirePair pair;
    FUZZ_CHECK(pair.Ok());
    TNetSession net;
    FUZZ_CHECK(send(net, pair.Near(), text.data(), text.size()) == 1);
    return pair.Drain(pair.Near());
}

void CheckBody(std::string_view body) {
    std::string wire = Send(MailSendBody, body);
    FUZZ_CHECK(DecodeQuotedPrintable(WireLines(wire)) == WithCrLf(body));
}

// A field as the header must carry it without encoded words (From, To, a
// plain Subject): 7-bit, with every byte that would be a control character
// there made a space.
std::string PlainAddress(const std::string& field) {
    std::string out;
    for (char c : field) {
        char b = static_cast<char>(c & 0x7F);
        out += b < 0x20 || b == 0x7F ? ' ' : b;
    }
    return out;
}

// A valid address with an ASCII local part goes as its wire form (A-labels);
// anything else is cleared to 7 bits.
std::string HeaderForm(const std::string& field) {
    const TMailAddress a = ParseMailAddress(field);
    return a.Valid() && !a.utf8Local ? WireMailAddress(field) : PlainAddress(field);
}

bool HasEightBit(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// Q-encoded words decoded (RFC 2047, 4.2), each checked for its form and length.
std::string DecodeWords(const std::vector<std::string>& words) {
    const std::string start = "=?utf-8?Q?", end = "?=";
    std::string out;
    for (const std::string& w : words) {
        FUZZ_CHECK(w.size() <= static_cast<std::size_t>(kMaxEncodedWord));
        FUZZ_CHECK(w.size() >= start.size() + end.size() && w.compare(0, start.size(), start) == 0 &&
              w.compare(w.size() - end.size(), end.size(), end) == 0);
        std::string_view q(w.data() + start.size(), w.size() - start.size() - end.size());
        for (std::size_t i = 0; i < q.size(); ++i) {
            char c = q[i];
            bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            if (c == '=') {
                FUZZ_CHECK(i + 2 < q.size() && Hex(q[i + 1]) >= 0 && Hex(q[i + 2]) >= 0);
                out += static_cast<char>(Hex(q[i + 1]) * 16 + Hex(q[i + 2]));
                i += 2;
            } else if (c == '_') {
                out += ' ';
            } else {
                // RFC 2047, 5 (3): the characters allowed in any header position.
                FUZZ_CHECK(alnum || c == '!' || c == '*' || c == '+' || c == '-' || c == '/');
                out += c;
            }
        }
    }
    return out;
}

void CheckHeader(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return;
    const std::uint8_t kind = data[0];
    const std::uint8_t flags = data[1];
    std::string fields[5];
    std::size_t at = 9;
    for (std::string& f : fields) {
        while (at < size && data[at] != 0) {
            if (f.size() < 255) f += static_cast<char>(data[at]);
            ++at;
        }
        ++at;
    }
    TMailContent mail;
    mail.from = fields[0];
    mail.to = fields[1];
    mail.subject = fields[2];
    mail.fromName = fields[3];
    mail.toName = fields[4];
    if (flags & 4) mail.replyTo = fields[1];
    if (flags & 8) mail.unsubscribe = fields[0];
    mail.parts.push_back({kind, flags & 1 ? "\xC3\xA9" : "e"});
    if (flags & 2) mail.parts.push_back({mkHtml, "<p>"});
    const std::string& subject = mail.subject;
    const std::string date = "Sat, 1 Jan 2000 09:05:03 +0000";

    std::string header = ComposeMailHeader(mail, date, "<id@test>", "=_b");
    std::string wire = Send(MailSendHeader, header);
    FUZZ_CHECK(wire.size() >= 4 && wire.compare(wire.size() - 4, 4, "\r\n\r\n") == 0);
    std::vector<std::string> lines = WireLines(wire.substr(0, wire.size() - 2));
    FUZZ_CHECK(lines.back().empty());
    lines.pop_back();

    // Fields: a name, ": ", the value; a line that starts with white space continues one.
    struct Field {
        std::string name;
        std::vector<std::string> lines;
        std::string Unfolded() const {
            std::string v;
            for (const std::string& l : lines) v += l;
            return v;
        }
    };
    std::vector<Field> got;
    for (const std::string& raw : lines) {
        std::string line = Unstuff(raw);
        FUZZ_CHECK(line.size() <= 998);
        FUZZ_CHECK(line.find_first_not_of(" \t") != std::string::npos);
        // A longer line has no blank between its first word and its last
        // text where it could have been folded.
        const bool continues = !line.empty() && IsWhite(line[0]);
        std::size_t word = line.find_first_not_of(" \t", continues ? 0 : line.find(": ") + 2);
        std::size_t last = line.find_last_not_of(" \t");
        if (line.size() > 78 && word != std::string::npos) {
            std::size_t blank = line.find_first_of(" \t", word + 1);
            FUZZ_CHECK(blank > 78 || blank > last);
        }
        for (char c : line) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
        if (!line.empty() && IsWhite(line[0])) {
            FUZZ_CHECK(!got.empty());
            got.back().lines.push_back(line);
            continue;
        }
        std::size_t colon = line.find(": ");
        FUZZ_CHECK(colon != std::string::npos && colon > 0);
        got.push_back({line.substr(0, colon), {line.substr(colon + 2)}});
    }
    std::vector<std::string> names = {"Date", "From", "To"};
    if (!mail.replyTo.empty()) names.push_back("Reply-To");
    names.insert(names.end(), {"Subject", "Message-ID"});
    if (!mail.unsubscribe.empty()) names.push_back("List-Unsubscribe");
    names.insert(names.end(), {"MIME-Version", "Content-Type"});
    if (!(flags & 2)) names.push_back("Content-Transfer-Encoding");
    FUZZ_CHECK(got.size() == names.size());
    std::size_t subjectAt = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        FUZZ_CHECK(got[i].name == names[i]);
        if (names[i] == "Subject") subjectAt = i;
    }
    FUZZ_CHECK(got[0].Unfolded() == date);
    auto endsWith = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    FUZZ_CHECK(endsWith(got[1].Unfolded(), "<" + HeaderForm(mail.from) + ">"));
    FUZZ_CHECK(endsWith(got[2].Unfolded(), "<" + HeaderForm(mail.to) + ">"));
    // RFC 2047, 2: in From and To too, a line that holds an encoded word is at most 76 characters.
    // Only the name before the address holds encoded words: an invalid address
    // cleared to 7 bits may spell "=?utf-8?Q?" itself, and is no encoded word.
    for (int f : {1, 2}) {
        const std::size_t address = got[f].Unfolded().size() - HeaderForm(f == 1 ? mail.from : mail.to).size() - 2;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < got[f].lines.size(); offset += got[f].lines[i].size(), ++i)
            if (offset < address && got[f].lines[i].find_first_not_of(' ') == got[f].lines[i].find("=?utf-8?Q?"))
                FUZZ_CHECK((i == 0 ? got[f].name.size() + 2 : 0) + got[f].lines[i].size() <= 76);
    }
    if (!(flags & 2))
        FUZZ_CHECK(got[names.size() - 2].Unfolded() == std::string(MailContentType(kind)) + "; charset=" +
                                                          (flags & 1 ? "utf-8" : "us-ascii"));
    const Field& subj = got[subjectAt];
    if (!HasEightBit(subject) && subject.find("=?") == std::string::npos) {
        FUZZ_CHECK(subj.Unfolded() == PlainAddress(subject));
        return;
    }
    // RFC 2047, 2: a line that holds an encoded word is at most 76 characters.
    FUZZ_CHECK(std::strlen("Subject: ") + subj.lines[0].size() <= 76);
    std::vector<std::string> words;
    for (std::size_t i = 0; i < subj.lines.size(); ++i) {
        if (i > 0) FUZZ_CHECK(subj.lines[i].size() <= 76);
        words.push_back(i > 0 ? subj.lines[i].substr(1) : subj.lines[i]);
    }
    std::string text;
    for (char c : subject) text += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    FUZZ_CHECK(DecodeWords(words) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The wire pair holds the whole encoded message; the program's bodies are far smaller.
    if (size > 16384) return 0;
    fuzz::QuietNetwork();
    CheckBody(std::string_view(reinterpret_cast<const char*>(data), size));
    CheckHeader(data, size);
    return 0;
}
