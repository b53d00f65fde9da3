// Reading returned mail. GMime parses the MIME structure, decodes the
// transfer encodings and charsets and reads addresses and message ids; the
// delivery-status fields (RFC 3464, RFC 6533) and the wording of the common
// non-standard reports and auto-replies are read here.
#include "mailing/ReturnedMail.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/TextFormat.h"
#include "mailing/MimeRead.h"
#include "mailing/OneClick.h"
#include "mailmodel/MailAddress.h"

namespace zarvo {

namespace {

// The limit handed to Utf8Cut for the text kept of a reply or an auto-reply.
constexpr std::size_t kTextKept = 600;

// Changes A to Z and leaves other bytes alone, so UTF-8 letters pass through and the length stays
// the same. BeforeQuoted and ReadPlainReport depend on that length: they search the lowered copy
// and use the offset in the original text.
std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// Ignores case for ASCII letters only; an accented letter must match byte for byte.
bool Contains(std::string_view hay, std::string_view needle) {
    return Lower(hay).find(Lower(needle)) != std::string::npos;
}

// The casts to unsigned char are needed because isspace is undefined for the negative values that
// UTF-8 bytes have as plain char. The result is a copy, so it outlives the view it came from.
std::string Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// An absent header and a blank one both come back empty, and callers treat the two alike.
std::string Header(GMimeObject* object, const char* name) {
    const char* v = g_mime_object_get_header(object, name);
    return v ? Trim(v) : std::string();
}

// Appends to what ids already holds and keeps duplicates. Each id is copied into a string before
// the parsed list is freed.
void AddIds(std::vector<std::string>& ids, const std::string& field) {
    if (field.empty()) return;
    GMimeReferences* refs = g_mime_references_parse(nullptr, field.c_str());
    if (!refs) return;
    for (int i = 0; i < g_mime_references_length(refs); ++i)
        if (const char* id = g_mime_references_get_message_id(refs, i)) ids.push_back(id);
    g_mime_references_free(refs);
}

// Flattens the list in order: a group is replaced by its members through recursion, and each
// mailbox is put in the form of ComparableAddress so that results can be compared with ==. A null
// list gives no addresses.
std::vector<std::string> Addresses(InternetAddressList* list) {
    std::vector<std::string> r;
    if (!list) return r;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
            if (const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)))
                r.push_back(ComparableAddress(addr));
        } else if (INTERNET_ADDRESS_IS_GROUP(a)) {
            for (std::string& m : Addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a))))
                r.push_back(std::move(m));
        }
    }
    return r;
}

// The Message-ID and To of the headers a report returns.
void ReadReturnedHeaders(GMimeMessage* original, TReturnedMail& out) {
    // Both callers may pass null: an attached message part can be without a message, and the parse
    // of returned headers can fail.
    if (!original) return;
    if (const char* id = g_mime_message_get_message_id(original)) out.originalIds.push_back(id);
    for (std::string& a : Addresses(g_mime_message_get_to(original))) out.originalTo.push_back(std::move(a));
}

// RFC 6533's utf-8-addr-xtext and -unitext: "\x{HHHH}" stands for a code point.
std::string DecodeUtf8Address(std::string_view s) {
    // Copies the text and replaces each well-formed escape by its UTF-8 bytes. For example \x{E9}
    // gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. An escape that is malformed or out of range
    // stays in the result as it was written.
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 3, "\\x{") == 0) {
            const std::size_t close = s.find('}', i);
            // One to six digits between the braces. The upper bound also keeps cp from
            // overflowing, as six hex digits reach 0xFFFFFF at most. The subtraction cannot wrap,
            // since the closing brace lies after the three characters just matched.
            if (close != std::string_view::npos && close - i - 3 >= 1 && close - i - 3 <= 6) {
                std::uint32_t cp = 0;
                bool ok = true;
                for (char c : s.substr(i + 3, close - i - 3)) {
                    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                              : -1;
                    // A bad digit spoils the whole escape; the loop still runs on, counting it as
                    // zero, and the value is then discarded.
                    if (d < 0) ok = false;
                    cp = cp * 16 + static_cast<std::uint32_t>(d < 0 ? 0 : d);
                }
                // Surrogates and values above 0x10FFFF have no valid UTF-8 form.
                if (ok && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
                    if (cp < 0x80) {
                        r += static_cast<char>(cp);
                    } else if (cp < 0x800) {
                        r += static_cast<char>(0xC0 | (cp >> 6));
                        r += static_cast<char>(0x80 | (cp & 0x3F));
                    } else if (cp < 0x10000) {
                        r += static_cast<char>(0xE0 | (cp >> 12));
                        r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                        r += static_cast<char>(0x80 | (cp & 0x3F));
                    } else {
                        r += static_cast<char>(0xF0 | (cp >> 18));
                        r += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                        r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                        r += static_cast<char>(0x80 | (cp & 0x3F));
                    }
                    // Moves to the closing brace, which the loop's own increment then steps over;
                    // continue skips the plain copy below.
                    i = close;
                    continue;
                }
            }
        }
        r += s[i];
    }
    return r;
}

// The value after an address or diagnostic type ("rfc822; a@b", "smtp; 550 ...").
std::string TypedValue(std::string_view value, bool address) {
    // Splits at the first semicolon, so later ones stay part of the value. Without a semicolon the
    // whole text is the value.
    const std::size_t semi = value.find(';');
    if (semi == std::string_view::npos) return Trim(value);
    const std::string type = Lower(Trim(value.substr(0, semi)));
    std::string rest = Trim(value.substr(semi + 1));
    if (address && type == "utf-8") rest = DecodeUtf8Address(rest);
    return rest;
}

// The "x.y.z" status code in a text, or empty.
std::string FindStatusCode(std::string_view text) {
    // Tries each position where the shortest form, five characters, still fits. In "550 5.1.1 User
    // unknown" the first two fives are not followed by a dot; the one at index 4 is, and "5.1.1"
    // is returned.
    for (std::size_t i = 0; i + 5 <= text.size(); ++i) {
        const char c = text[i];
        if ((c != '2' && c != '4' && c != '5') || text[i + 1] != '.') continue;
        // The code must begin a word, so the tail of a longer dotted number or of a name is not
        // taken for one.
        if (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '.')) continue;
        // Counts up to three digits for each of the last two numbers. A fourth digit then fails
        // the test that follows, so "5.1234.1" is refused.
        std::size_t j = i + 2, d1 = 0, d2 = 0;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && d1 < 3) ++j, ++d1;
        if (d1 == 0 || j >= text.size() || text[j] != '.') continue;
        ++j;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && d2 < 3) ++j, ++d2;
        if (d2 == 0 || (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) ||
                                            (text[j] == '.' && j + 1 < text.size() &&
                                             std::isdigit(static_cast<unsigned char>(text[j + 1]))))))
            continue;
        return std::string(text.substr(i, j - i));
    }
    return {};
}

// The first SMTP reply code (4xx or 5xx) standing as a word, or 0.
int FindReplyCode(std::string_view text) {
    // A hyphen may follow the digits, as in the "550-" of a multi-line reply.
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
        if ((text[i] != '4' && text[i] != '5') || !std::isdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isdigit(static_cast<unsigned char>(text[i + 2])))
            continue;
        if (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1]))) continue;
        // A dot after the digits is refused, so that the start of a dotted number does not count
        // as a reply code.
        if (i + 3 < text.size() && (std::isalnum(static_cast<unsigned char>(text[i + 3])) || text[i + 3] == '.'))
            continue;
        return (text[i] - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
    }
    return 0;
}

// The header blocks of a delivery-status body, unfolded.
std::vector<std::vector<std::pair<std::string, std::string>>> FieldBlocks(std::string_view body) {
    // Starts with one open block so that back() is valid throughout.
    std::vector<std::vector<std::pair<std::string, std::string>>> blocks(1);
    std::size_t at = 0;
    while (at <= body.size()) {
        std::size_t end = body.find('\n', at);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        at = end + 1;
        if (Trim(line).empty()) {
            // Opens a new block only when the current one has fields, so several blank lines in a
            // row separate two blocks just as one does.
            if (!blocks.back().empty()) blocks.emplace_back();
        } else if ((line[0] == ' ' || line[0] == '\t') && !blocks.back().empty()) {
            // A folded line joins the value of the field above it with a single space.
            blocks.back().back().second += " " + Trim(line);
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            // Splits at the first colon, so colons inside a diagnostic survive. Names are lowered
            // here, and ReadDeliveryStatus compares them in lower case. A line without a colon is
            // passed over.
            blocks.back().emplace_back(Lower(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
        }
        if (end == body.size()) break;
    }
    // Blank lines at the end, or an empty body, leave an open block with nothing in it.
    if (blocks.back().empty()) blocks.pop_back();
    return blocks;
}

void ReadDeliveryStatus(std::string_view body, TReturnedMail& out) {
    for (const auto& block : FieldBlocks(body)) {
        TBouncedRecipient r;
        std::string action, original;
        for (const auto& [name, value] : block) {
            if (name == "final-recipient") r.address = ComparableAddress(TypedValue(value, true));
            else if (name == "original-recipient") original = ComparableAddress(TypedValue(value, true));
            else if (name == "action") action = Lower(value);
            else if (name == "status") r.status = FindStatusCode(value);
            else if (name == "diagnostic-code") r.diagnostic = TypedValue(value, false);
        }
        // The final address is preferred; the original one serves when the report gives no final
        // address.
        if (r.address.empty()) r.address = original;
        if (r.address.empty()) continue;  // the per-message block
        // Delivered, relayed and expanded are no failures.
        if (action.starts_with("delivered") || action.starts_with("relayed") || action.starts_with("expanded"))
            continue;
        // The status outranks the action: "failed" with 4.4.1 is temporary. The action decides
        // when no status could be read.
        r.permanent = r.status.starts_with("5") || (r.status.empty() && action.starts_with("failed"));
        // A delay means the server is still trying, so it overrides even a 5.y.z status.
        if (action.starts_with("delayed")) r.permanent = false;
        // Leaves the user some reason to read when the server gave no diagnostic.
        if (r.diagnostic.empty()) r.diagnostic = r.status.empty() ? action : r.status;
        out.recipients.push_back(std::move(r));
    }
}

// What a walk through a report's parts found.
struct TWalk {
    // Set even when the status part lists no failure, as in a report of successful delivery.
    // ReadReturnedMail then still files the mail as a bounce and does not guess from its wording.
    bool deliveryStatus = false;
    std::string firstText;  // the first text/plain (or text/html) part
};

// Goes depth first through the parts in their order, filling out with recipients and returned
// headers and walk with what later decisions need. The flag top is true for the body of the mail
// itself and false for parts inside a multipart.
void Walk(GMimeObject* object, TReturnedMail& out, TWalk& walk, bool top) {
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* mp = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) Walk(g_mime_multipart_get_part(mp, i), out, walk, false);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        // An attached message gives its headers and is not walked into, so text or status parts
        // inside the returned original are not mistaken for the report's own.
        if (!top) ReadReturnedHeaders(g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)), out);
        return;
    }
    if (IsType(object, "message", "delivery-status") || IsType(object, "message", "global-delivery-status")) {
        walk.deliveryStatus = true;
        ReadDeliveryStatus(PartText(object), out);
        return;
    }
    if (IsType(object, "text", "rfc822-headers") || IsType(object, "message", "global-headers")) {
        std::string headers = PartText(object);
        // The part holds headers alone; the blank line ends the header block for the parser.
        headers += "\r\n\r\n";
        TRef<GMimeMessage> m = ParseMessage(headers);
        ReadReturnedHeaders(m.get(), out);
        return;
    }
    // The first non-empty text wins, in part order. An empty part leaves the place free for the
    // next one.
    if (walk.firstText.empty() && IsType(object, "text", "plain")) walk.firstText = PartText(object);
    if (walk.firstText.empty() && IsType(object, "text", "html")) {
        // The words only: tags dropped, which is all the reading below needs.
        std::string html = PartText(object), text;
        bool inTag = false;
        for (char c : html) {
            if (c == '<') inTag = true;
            else if (c == '>') {
                inTag = false;
                text += ' ';
            } else if (!inTag) text += c;
        }
        walk.firstText = text;
    }
}

// Every address-like word of a text, in order, lower case.
std::vector<std::string> AddressesIn(std::string_view text) {
    std::vector<std::string> r;
    // Bytes from 0x80 up count as address characters, so an internationalised address in UTF-8 is
    // not cut in the middle.
    auto isAddrChar = [](unsigned char c) {
        return c >= 0x80 || std::isalnum(c) || std::strchr("._%+-'=!#$&*/?^`{|}~", c) != nullptr;
    };
    for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        std::size_t b = at, e = at + 1;
        while (b > 0 && isAddrChar(static_cast<unsigned char>(text[b - 1]))) --b;
        while (e < text.size() && isAddrChar(static_cast<unsigned char>(text[e]))) ++e;
        std::string_view local = text.substr(b, at - b), domain = text.substr(at + 1, e - at - 1);
        while (!domain.empty() && (domain.back() == '.' || domain.back() == '-')) domain.remove_suffix(1);
        while (!local.empty() && local.front() == '.') local.remove_prefix(1);
        // The domain has already lost its trailing dots and hyphens here, so the full stop in
        // "a@host." does not pass for a domain with a dot.
        if (local.empty() || domain.find('.') == std::string_view::npos) continue;
        r.push_back(Lower(std::string(local) + "@" + std::string(domain)));
    }
    return r;
}

// The part of a text before the copy of the original that replies and
// reports put below it.
std::string_view BeforeQuoted(std::string_view text, std::string_view* quoted = nullptr) {
    // Compared without regard to ASCII case. The marks that begin with a newline match only at the
    // start of a line, so "From: " within a sentence does not cut the text.
    static constexpr std::string_view kMarks[] = {
        "------ This is a copy of the message",   // Exim
        "--- Below this line is a copy of the message",  // qmail, Yahoo
        "----- Original message -----",
        "-----Original Message-----",
        "----- Original Message -----",
        "------ Original message ------",
        "Original message follows",
        "The original message was received",
        "----- Transcript of session follows -----",
        "\n> ",
        "\nFrom: ",
    };
    // Without any mark the whole text is returned and quoted is empty.
    std::size_t cut = text.size();
    const std::string lower = Lower(text);
    for (std::string_view m : kMarks) {
        const std::size_t at = lower.find(Lower(m));
        // The earliest mark in the text wins, whatever its place in the list.
        if (at != std::string::npos && at < cut) cut = at;
    }
    // The mark itself goes with the quoted part. Both views point into the caller's text, which
    // must outlive them.
    if (quoted) *quoted = text.substr(cut);
    return text.substr(0, cut);
}

// Serves for the sender of a mail and for addresses found in its text. Prefixes are enough for
// "bounce", so tagged forms such as bounce+123@ count too.
bool IsDaemon(std::string_view from) {
    const std::string local = Lower(from.substr(0, from.find('@')));
    return local == "mailer-daemon" || local == "postmaster" || local.starts_with("mail-daemon") ||
           local == "mdaemon" || local == "mailerdaemon" || local.starts_with("bounce");
}

// Looks anywhere in the subject, so a prefix before the words does no harm. A match is a hint;
// ReadReturnedMail also wants recipients in the text before it calls the mail a bounce.
bool IsBounceSubject(std::string_view subject) {
    static constexpr std::string_view kWords[] = {
        "undeliverable", "undelivered mail", "delivery status notification", "returned mail", "failure notice",
        "mail delivery failed", "delivery failure", "delivery has failed", "non remis", "unzustellbar",
        "nicht zustellbar", "could not be delivered", "mail system error", "delayed mail", "delivery delayed",
        "warning: message",
    };
    for (std::string_view w : kWords)
        if (Contains(subject, w)) return true;
    return false;
}

// A report in a provider's own words: the addresses in its text, each with
// the nearest reply code or status after it.
void ReadPlainReport(std::string_view text, const std::string& daemon, const TReturnContext& c, TReturnedMail& out) {
    // Works in two halves: the copy of the original gives ids and To addresses, and the report
    // above it gives the failed recipients. Keeping them apart prevents addresses in the copied
    // message from being counted as failures.
    std::string_view original;
    const std::string_view report = BeforeQuoted(text, &original);
    // What the copy of the original says about it.
    for (std::string_view rest = original; !rest.empty();) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("> ")) line.remove_prefix(2);
        if (Lower(line.substr(0, 11)) == "message-id:") AddIds(out.originalIds, Trim(line.substr(11)));
        else if (Lower(line.substr(0, 3)) == "to:")
            for (std::string& a : AddressesIn(line)) out.originalTo.push_back(std::move(a));
    }
    // Judged once for the whole report and applied to each recipient in it that has no status
    // code.
    const bool temporary = Contains(report, "delayed") || Contains(report, "will retry") ||
                           Contains(report, "still trying") || Contains(report, "temporar") ||
                           Contains(report, "will keep trying") || Contains(report, "not yet been delivered");
    const std::string sender = ComparableAddress(c.sender);
    std::vector<std::string> seen;
    for (const std::string& a : AddressesIn(report)) {
        // The daemon and the sender are often named in a report without having failed, and an
        // address named twice should give one entry.
        if (a == daemon || a == sender || IsDaemon(a) || std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
        seen.push_back(a);
        TBouncedRecipient r;
        r.address = a;
        // The words after the address (the next few lines), where the forms
        // in use put the remote server's reply.
        const std::size_t at = Lower(report).find(a);
        std::string_view after = report.substr(at + a.size());
        std::size_t lines = 0, cut = 0;
        // Takes the rest of the address's own line and up to five more lines.
        while (cut < after.size() && lines < 6) {
            if (after[cut] == '\n') ++lines;
            ++cut;
        }
        after = after.substr(0, cut);
        r.status = FindStatusCode(after);
        int code = FindReplyCode(after);
        // With no code near the address, the first ones in the whole report stand in, as when a
        // report gives its reason before the list of recipients.
        if (r.status.empty() && code == 0) {
            r.status = FindStatusCode(report);
            code = FindReplyCode(report);
        }
        std::string diag;
        for (std::string_view rest = after; !rest.empty();) {
            std::size_t end = rest.find('\n');
            std::string line = Trim(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.empty() || line == ":" || line == ">:") continue;
            if (line.starts_with(":") || line.starts_with(">:")) line = Trim(line.substr(line.find(':') + 1));
            if (line.empty()) continue;
            diag = line;
            if (FindReplyCode(line) || !FindStatusCode(line).empty()) break;
            if (diag.size() > 20) break;
        }
        r.diagnostic = diag.empty() ? Trim(report.substr(0, 200)) : diag;
        // The status decides first, then the reply code, then the wording of the report.
        if (!r.status.empty()) r.permanent = r.status.starts_with("5");
        else if (code) r.permanent = code >= 500;
        else r.permanent = !temporary;
        // Words of delay outweigh a reply code: 550 beside "will retry" stays temporary unless a
        // status was found as well.
        if (temporary && r.status.empty()) r.permanent = false;
        out.recipients.push_back(std::move(r));
    }
}

// Trusts the headers before the subject. Any Auto-Submitted value other than "no" counts, while
// Precedence counts only as "auto_reply", since lists and bulk mail use the header too.
bool IsAutoReply(GMimeObject* m, std::string_view subject) {
    const std::string auto_ = Lower(Header(m, "Auto-Submitted"));
    if (!auto_.empty() && auto_ != "no") return true;
    for (const char* h : {"X-Autoreply", "X-Autorespond", "X-Autoresponder", "X-Autogenerated"})
        if (!Header(m, h).empty()) return true;
    const std::string precedence = Lower(Header(m, "Precedence"));
    if (precedence == "auto_reply") return true;
    static constexpr std::string_view kSubjects[] = {
        "auto:", "automatic reply", "autoreply", "auto-reply", "auto reply", "out of office", "out of the office",
        "abwesenheit", "automatische antwort", "réponse automatique", "autosvar", "fuera de la oficina",
        "respuesta automática", "absence", "fraværsmelding", "frånvaro",
    };
    // Lowers ASCII letters only, so the accented letters in the list must appear in the subject in
    // the same case.
    const std::string s = Lower(subject);
    for (std::string_view w : kSubjects)
        if (s.starts_with(w) || s.find(w) != std::string::npos) return true;
    return false;
}

// Reads the words above any quoted message, so phrases and addresses from the release being
// answered are not taken for the contact's own.
void ReadAutoReplyText(std::string_view text, const TReturnContext& c, TReturnedMail& out) {
    const std::string_view own = BeforeQuoted(text);
    out.text = std::string(Utf8Cut(Trim(own), kTextKept));
    static constexpr std::string_view kLeft[] = {
        "no longer with", "has left", "have left", "is no longer at", "no longer at", "no longer work",
        "no longer employed", "left the company", "left the newspaper", "left the magazine", "no longer part of",
        "ist nicht mehr", "nicht mehr bei", "hat das unternehmen verlassen", "n'est plus", "n'fait plus partie",
        "ikke lenger", "inte längre", "ikke længere",
    };
    static constexpr std::string_view kNew[] = {
        "new address", "new e-mail", "new email", "successor", "now at", "now reach", "moved to", "replaced by",
        "taken over", "takes over", "has taken", "write to", "please contact", "please write", "instead",
        "neue adresse", "nachfolger", "nouvelle adresse",
    };
    for (std::string_view w : kLeft)
        if (Contains(own, w)) out.hasLeft = true;
    // Someone who has left may name a successor in any words, so this alone is enough to look for
    // an address.
    bool namesNew = out.hasLeft;
    // The four excluded phrases are common in holiday notes that name a colleague for a few days.
    // Without a sign that the contact has left or moved, such an address must not become the new
    // one.
    for (std::string_view w : kNew)
        if (Contains(own, w) && (w != "write to" && w != "please contact" && w != "please write" && w != "instead"))
            namesNew = true;
    if (!namesNew) return;
    const std::string sender = ComparableAddress(c.sender), unsub = ComparableAddress(c.unsubscribe);
    for (const std::string& a : AddressesIn(own)) {
        // The contact's own address, often in the signature, and the mailing's addresses are
        // passed over; the first other address is taken.
        if (a == out.from || a == sender || a == unsub || IsDaemon(a)) continue;
        out.newAddress = a;
        break;
    }
}

}  // namespace

// Addresses from headers, reports and settings go through here before they are compared. The
// second Trim removes spaces that stood inside the angle brackets.
std::string ComparableAddress(std::string_view address) {
    std::string a = Trim(address);
    if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
    // One key for the spellings of a mailbox (a domain in U-labels or A-labels).
    return MailAddressKey(Trim(a));
}

// Sorts a mail by the first test that fits: bounce, unsubscribe request, one-click request,
// auto-reply, reply. The order matters, because delivery reports often carry Auto-Submitted too
// and would otherwise pass for auto-replies. Bytes that cannot be parsed give a default result.
TReturnedMail ReadReturnedMail(std::string_view bytes, const TReturnContext& c) {
    TReturnedMail out;
    TRef<GMimeMessage> m = ParseMessage(bytes);
    if (!m) return out;
    GMimeObject* mo = GMIME_OBJECT(m.get());
    const std::vector<std::string> from = Addresses(g_mime_message_get_from(m.get()));
    if (!from.empty()) out.from = from.front();
    if (const char* s = g_mime_message_get_subject(m.get())) out.subject = s;
    if (const char* id = g_mime_message_get_message_id(m.get())) out.messageId = id;
    // Held back so that ids from a returned original come first in originalIds, ahead of those the
    // mail's own headers refer to.
    std::vector<std::string> refs;
    AddIds(refs, Header(mo, "In-Reply-To"));
    AddIds(refs, Header(mo, "References"));

    TWalk walk;
    if (GMimeObject* body = g_mime_message_get_mime_part(m.get())) Walk(body, out, walk, true);

    // A delivery report: in the standard form, or one whose sender or
    // subject says it is one and whose text names the recipients.
    if (walk.deliveryStatus ||
        ((IsDaemon(out.from) || IsBounceSubject(out.subject)) && Header(mo, "In-Reply-To").empty())) {
        if (!walk.deliveryStatus) ReadPlainReport(walk.firstText, out.from, c, out);
        // A suspected report in plain words that names no recipient falls through to the tests
        // below.
        if (!out.recipients.empty() || walk.deliveryStatus) {
            out.kind = rkBounce;
            for (std::string& id : refs) out.originalIds.push_back(std::move(id));
            return out;
        }
    }
    for (std::string& id : refs) out.originalIds.push_back(std::move(id));
    out.recipients.clear();

    // An unsubscribe request goes to the List-Unsubscribe mailbox with the
    // word in its subject, as the link's mailto asks; a one-click request
    // forwarded by mail carries the one-click form's words.
    const std::string unsub = ComparableAddress(c.unsubscribe.empty() ? c.sender : c.unsubscribe);
    std::vector<std::string> to = Addresses(g_mime_message_get_to(m.get()));
    for (std::string& a : Addresses(g_mime_message_get_cc(m.get()))) to.push_back(std::move(a));
    const bool toUnsub = !unsub.empty() && std::find(to.begin(), to.end(), unsub) != to.end();
    // Both signs are required: the word alone may stand in an ordinary reply, and the mailbox may
    // be the sender's own.
    if (toUnsub && Contains(out.subject, "unsubscribe")) {
        out.kind = rkUnsubscribe;
        return out;
    }
    // A one-click request that the organisation's web server forwarded by
    // mail counts only with the token the program gave that address.
    out.oneClickAddress = FindOneClickRequest(walk.firstText, c.oneClickUrl, c.oneClickKey);
    if (!out.oneClickAddress.empty()) {
        out.kind = rkUnsubscribe;
        return out;
    }
    if (IsAutoReply(mo, out.subject)) {
        out.kind = rkAutoReply;
        ReadAutoReplyText(walk.firstText, c, out);
        return out;
    }
    // A mail without a readable sender keeps the default kind.
    if (!out.from.empty()) {
        out.kind = rkReply;
        out.text = std::string(Utf8Cut(Trim(BeforeQuoted(walk.firstText)), kTextKept));
    }
    return out;
}

}  // namespace zarvo
