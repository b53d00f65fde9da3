// The IMAP client: responses with their literals, the opening and login, and
// the few commands the returns check and the Sent copy need.
#include "net/ImapClient.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/TextFormat.h"
#include "net/SmtpSecure.h"

namespace zarvo {

namespace {

// A response line of more than this without its end is no IMAP server's.
constexpr std::size_t kMaxLine = 64 * 1024;
// A literal (a whole message) may be large; beyond this it is not ours to read.
constexpr std::size_t kMaxLiteral = 256u * 1024 * 1024;

// The result counts from the start of text, not from "from". Adding on the left instead of
// subtracting on the right keeps a what longer than text from wrapping the unsigned size; the loop
// then does not run and the result is npos.
std::size_t FindNoCase(std::string_view text, std::string_view what, std::size_t from = 0) {
    for (std::size_t i = from; i + what.size() <= text.size(); ++i)
        if (StartsWithNoCase(text.substr(i), what)) return i;
    return std::string_view::npos;
}

// The literal's length when the line ends with {n} or {n+}, else -1.
long long LiteralAtEnd(std::string_view line) {
    if (line.empty() || line.back() != '}') return -1;
    std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) return -1;
    // Takes what stands between the braces: "a {310}" has 7 characters with open at 2, so
    // substr(3, 3) gives "310". "{}" gives an empty text and is rejected below.
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    // At most twelve digits keep n below 10^12, so the sum below cannot overflow. Whether the size
    // is acceptable is for the reader to decide.
    if (digits.empty() || digits.size() > 12) return -1;
    long long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The number after "KEY " in a line ("UIDVALIDITY 3"), or 0.
std::uint32_t NumberAfter(std::string_view line, std::string_view key) {
    // The key must bring its own trailing space, since the digits have to start right behind it.
    // Only its first occurrence counts, and a missing key, missing digits and a number beyond 32
    // bits all read as 0.
    std::size_t at = FindNoCase(line, key);
    if (at == std::string_view::npos) return 0;
    at += key.size();
    std::uint64_t n = 0;
    bool any = false;
    // The loop stops as soon as n passes 32 bits, so the 64-bit sum cannot overflow however many
    // digits follow: 4294967296 ends it and the result is 0.
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' && n <= 0xFFFFFFFFull) {
        n = n * 10 + static_cast<std::uint64_t>(line[at++] - '0');
        any = true;
    }
    return any && n <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(n) : 0;
}

// The word at *at (an atom, or a quoted string unquoted); moves *at past it.
std::string Word(std::string_view line, std::size_t* at) {
    // At a parenthesis or the end of the line the result is empty and *at does not move past that
    // place. A caller that loops must stop on an empty word or step over the character itself, or
    // it would loop forever.
    std::size_t i = *at;
    while (i < line.size() && line[i] == ' ') ++i;
    std::string w;
    if (i < line.size() && line[i] == '"') {
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            // A backslash makes the next character plain text, so "a\"b" in quotes reads as a"b
            // and the inner quote does not end the word.
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            w += line[i];
        }
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '(' && line[i] != ')') w += line[i++];
    }
    *at = i;
    return w;
}

// True for control characters, DEL and everything outside ASCII. PasswordLogin asks this before it
// builds a LOGIN, because a line break inside a quoted string would end the command early.
bool NeedsLiteral(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c >= 0x7F) return true;
    return false;
}

}  // namespace

// Encodes a folder name in IMAP's modified UTF-7. Printable ASCII is copied, with "&" written as
// "&-"; everything else collects in units as UTF-16 and leaves as one run between "&" and "-".
// U+00E9 becomes the bytes 00 E9, whose bits cut into sixes give 0, 14 and 36, so the result is
// "&AOk-".
std::string ImapUtf7Encode(std::string_view utf8) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    std::string out;
    std::string units;  // UTF-16, big-endian, waiting for their Base64 run
    auto flush = [&] {
        if (units.empty()) return;
        out += '&';
        std::uint32_t bits = 0;
        int held = 0;
        for (unsigned char u : units) {
            // Bits already written simply move up and out of the top; the mask below picks the six
            // that are wanted, so bits needs no clearing.
            bits = (bits << 8) | u;
            held += 8;
            while (held >= 6) {
                held -= 6;
                out += kDigits[(bits >> held) & 0x3F];
            }
        }
        // Two or four bits may be left over. They are filled up with zeros on the right, and this
        // form of Base64 has no "=" padding.
        if (held > 0) out += kDigits[(bits << (6 - held)) & 0x3F];
        out += '-';
        units.clear();
    };
    for (std::size_t at = 0; at < utf8.size();) {
        std::uint32_t cp = 0;
        const std::size_t n = Utf8Decode(utf8, at, cp);
        // An undecodable byte becomes U+FFFD and counts as one byte, so the loop moves on even
        // through broken UTF-8.
        if (n == 0) cp = 0xFFFD;
        at += n == 0 ? 1 : n;
        if (cp >= 0x20 && cp <= 0x7E) {
            // The waiting run has to be closed before a plain character is written, or the
            // characters would change places.
            flush();
            out += static_cast<char>(cp);
            if (cp == '&') out += '-';
            continue;
        }
        auto unit = [&](std::uint32_t u) {
            units += static_cast<char>(u >> 8);
            units += static_cast<char>(u & 0xFF);
        };
        if (cp >= 0x10000) {
            // Above U+FFFF a character takes a surrogate pair: U+1F600 leaves 0xF600, whose upper
            // part 0x3D gives D83D and whose lower ten bits 0x200 give DE00.
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    // A name that ends in non-ASCII characters still has its last run waiting here.
    flush();
    return out;
}

// Joins runs of consecutive UIDs: 4, 5, 6, 9 becomes "4:6,9". The list should be ascending without
// duplicates, as NewUids returns it; another order still names the same messages, only at greater
// length. An empty list gives an empty text, which no command can use.
std::string ImapUidSet(const std::vector<std::uint32_t>& uids) {
    std::string set;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
        if (!set.empty()) set += ',';
        set += std::to_string(uids[i]);
        if (j > i) set += ":" + std::to_string(uids[j]);
        i = j + 1;
    }
    return set;
}

// A quote or backslash gets a backslash in front, so a"b is sent as "a\"b" and Word reads it back
// unchanged.
std::string ImapQuoted(std::string_view text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

std::string ImapXOAuth2(std::string_view user, std::string_view token) {
    std::string s = "user=";
    s += user;
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, "\x01a" would be the single character 0x1A and the "a" of "auth" would be lost.
    s += "\x01" "auth=Bearer ";
    s += token;
    s += "\x01\x01";
    return s;
}

std::string ImapOAuthBearer(std::string_view user, std::string_view host, std::uint32_t port, std::string_view token) {
    // The user in the GS2 header with ',' and '=' escaped (RFC 5801).
    std::string s = "n,a=";
    // A comma would end the name's field in the header, so "a,b=c" goes out as "a=2Cb=3Dc".
    for (char c : user) s += c == ',' ? "=2C" : c == '=' ? "=3D" : std::string(1, c);
    s += ",\x01" "host=";
    s += host;
    s += "\x01" "port=" + std::to_string(port);
    s += "\x01" "auth=Bearer ";
    s += token;
    s += "\x01\x01";
    return s;
}

// ------------------------------------------------------------------ reader

int TImapReader::Next(TImapResponse* out) {
    // The response is built in r, and start_ moves only once it is complete. A return of 0
    // therefore changes nothing, and the next call after more bytes were fed parses the same
    // response again from its beginning.
    TImapResponse r;
    std::size_t at = start_;
    for (;;) {
        const std::size_t end = held_.find("\r\n", at);
        if (end == std::string::npos) {
            if (held_.size() - at > kMaxLine) return -1;
            return 0;
        }
        if (end - at > kMaxLine) return -1;
        const std::string_view piece(held_.data() + at, end - at);
        // The line keeps its {n} markers while the literals' bytes go to their own list, in the
        // same order. Fetch relies on this to match a marker with its literal.
        r.line += piece;
        const long long n = LiteralAtEnd(piece);
        if (n < 0) {
            start_ = end + 2;
            break;
        }
        if (static_cast<unsigned long long>(n) > kMaxLiteral) return -1;
        const std::size_t bytes = end + 2;
        // The whole literal must have arrived before it is copied out; until then the caller is
        // asked for more bytes.
        if (held_.size() - bytes < static_cast<std::size_t>(n)) return 0;
        r.literals.emplace_back(held_, bytes, static_cast<std::size_t>(n));
        // The response goes on behind the literal: "* 1 FETCH (BODY[] {3}", a line break, "abc)"
        // and a line break give the line "* 1 FETCH (BODY[] {3})" and the literal "abc".
        at = bytes + static_cast<std::size_t>(n);
    }
    // Keep the buffer from growing with what has been taken.
    if (start_ > 64 * 1024 && start_ * 2 > held_.size()) {
        // Erasing moves the remaining bytes down, so it waits until the taken part is large and
        // more than half of the buffer. start_ must go back to 0 with it.
        held_.erase(0, start_);
        start_ = 0;
    }
    *out = std::move(r);
    return 1;
}

// ------------------------------------------------------------------ session

TImapSession::~TImapSession() {
    // Drops the connection without a LOGOUT. After Close sock_ is -1, so the socket is not closed
    // a second time.
    if (sock_ >= 0) NetAbortClose(net_, sock_);
}

// Returns false so that a caller can record the failure and leave in one statement. The connect
// and tls details are left as the caller set them.
bool TImapSession::Fail(TImapFailure failure, std::string text) {
    error_.failure = failure;
    error_.text = std::move(text);
    return false;
}

bool TImapSession::Read(TImapResponse* r) {
    char chunk[16384];
    for (;;) {
        // The reader is asked before the socket, since one chunk may have brought several
        // responses; waiting first could block while an answer is already held.
        const int got = reader_.Next(r);
        if (got > 0) return true;
        if (got < 0) return Fail(ifProtocol, "a response without an end");
        const long n = NetWaitRecv(net_, sock_, chunk, sizeof chunk, 0);
        if (n <= 0) return Fail(ifLost, "");
        reader_.Feed(chunk, static_cast<std::size_t>(n));
    }
}

bool TImapSession::Send(std::string_view bytes, std::string_view logText) {
    if (status_) {
        // The status receives logText and not the bytes sent, which may hold a password. The copy
        // gives the text its closing zero and lives through the notification.
        const std::string log(logText);
        status_->text = log.c_str();
        NetNotify(status_, neCommandSent);
    }
    if (NetSendAll(net_, sock_, bytes.data(), bytes.size(), 0) < 0) return Fail(ifLost, "");
    return true;
}

// Sends one command and reads until its tagged reply. True means a tagged OK; any other tagged
// reply is ifRefused with the text behind the tag. Untagged responses go to the caller's list, or
// are dropped when it is null.
bool TImapSession::Command(const std::string& command, std::vector<TImapResponse>* untagged,
                           std::string_view logText, std::string_view lastAnswer) {
    NetBeginWait(net_, nwCommand);
    const std::string tag = Fmt("Z%d", static_cast<int>(++tag_));
    // What follows the command's first line (a literal's bytes, a SASL
    // response) waits for the server's go-ahead ("+").
    const std::size_t cr = command.find("\r\n");
    // Only the first line goes out now. For "APPEND ... {5}", a line break and "hello", rest
    // becomes "hello" plus the line break that ends the command.
    std::string line = tag + " " + command.substr(0, cr) + "\r\n";
    std::string rest = cr == std::string::npos ? std::string() : command.substr(cr + 2) + "\r\n";
    const std::string log = tag + " " + (logText.empty() ? command.substr(0, cr) : std::string(logText));
    bool ok = Send(line, log);
    // The line may carry a password or token, so it is wiped whether or not the sending worked.
    WipeSecret(line);
    if (!ok) {
        WipeSecret(rest);
        return false;
    }
    TImapResponse r;
    for (;;) {
        if (!Read(&r)) {
            WipeSecret(rest);
            return false;
        }
        if (r.line.starts_with("+")) {
            if (rest.empty()) {
                // A challenge we have nothing more for (a refused token's
                // reasons come so): the answer that ends the exchange, an
                // empty line where none is given.
                if (!Send(std::string(lastAnswer) + "\r\n", "")) return false;
            } else {
                ok = Send(rest, "");
                // The wipe must also leave rest empty, because the next "+" is answered according
                // to rest.empty().
                WipeSecret(rest);
                if (!ok) return false;
            }
            continue;
        }
        // The space belongs to the comparison: without it the tag Z1 would also match a reply to
        // Z12.
        if (r.line.starts_with(tag + " ")) break;
        if (StartsWithNoCase(r.line, "* BYE")) {
            // The server ends the session; its tagged reply may still follow.
            error_.text = r.line;
        }
        if (StartsWithNoCase(r.line, "* CAPABILITY ")) {
            caps_.clear();
            // 13 is the length of "* CAPABILITY ". The list is replaced, not extended, and
            // stepping over a character that gives no word keeps the loop from standing still at a
            // parenthesis.
            std::size_t at = 13;
            while (at < r.line.size()) {
                std::string w = Word(r.line, &at);
                if (!w.empty()) caps_.push_back(w);
                else ++at;
            }
        }
        if (untagged) untagged->push_back(std::move(r));
        r = {};
    }
    if (status_) {
        status_->text = r.line.c_str();
        NetNotify(status_, neReplyReceived);
    }
    NetEndWait(net_);
    std::string_view result = std::string_view(r.line).substr(tag.size() + 1);
    // The capabilities may come inside the tagged reply too.
    if (StartsWithNoCase(result, "OK [CAPABILITY ")) {
        caps_.clear();
        std::size_t at = 15;
        // The list ends at the bracket, so the words of the human-readable text behind it do not
        // become capabilities.
        const std::size_t close = result.find(']');
        const std::string_view list = result.substr(0, close);
        while (at < list.size()) {
            std::string w = Word(list, &at);
            if (!w.empty()) caps_.push_back(w);
            else ++at;
        }
    }
    if (StartsWithNoCase(result, "OK")) return true;
    return Fail(ifRefused, std::string(result));
}

bool TImapSession::Capability() {
    // Cleared first, so that a reply without a capability line leaves an empty list and not the
    // one from before.
    caps_.clear();
    return Command("CAPABILITY", nullptr);
}

bool TImapSession::Has(std::string_view cap) const {
    return std::any_of(caps_.begin(), caps_.end(), [&](const std::string& c) {
        return SameWordNoCase(c, cap);
    });
}

void TImapSession::RunOnOwnThread(const std::atomic<bool>* stop) {
    net_.idle = nullptr;
    NetHoldCancel(net_, true);
    NetSetSessionStop(net_, stop);
}

// Connects, secures the connection, and logs in. With isTls the handshake comes before the
// greeting; otherwise the greeting and STARTTLS come first in the clear. A failure after
// connecting leaves the socket open until Close or the destructor.
bool TImapSession::Open(const TImapAccount& account) {
    error_ = {};
    NetSetTimeLimits(net_, account.limits);
    NetBeginWait(net_, nwGreeting);
    sock_ = NetConnect(net_, account.server.c_str(), account.port, status_);
    if (sock_ < 0) {
        error_.connect = NetLastConnectError(net_);
        return Fail(ifConnect, account.server);
    }
    if (account.security == isTls) {
        NetBeginWait(net_, nwHandshake);
        if (!TlsStart(net_, sock_, account.server.c_str(), &error_.tls)) return Fail(ifTls, "");
        NetBeginWait(net_, nwGreeting);
    }
    TImapResponse greeting;
    if (!Read(&greeting)) return false;
    // Only an OK greeting is accepted; a PREAUTH greeting fails here just like a BYE.
    if (!StartsWithNoCase(greeting.line, "* OK")) return Fail(ifGreeting, greeting.line);
    if (account.security != isTls) {
        // Whatever the server says before TLS is not trusted: capabilities
        // are asked for again once the connection is secure.
        if (!Capability()) return false;
        // Without STARTTLS the opening ends here; there is no login over a plain connection.
        if (!Has("STARTTLS")) return Fail(ifNoStartTls, "");
        if (!Command("STARTTLS", nullptr)) return false;
        TlsDiscardReceived(net_, sock_);
        // Bytes that came in the clear behind the STARTTLS reply may already be in the reader. A
        // fresh one keeps them from being read as answers from the protected connection.
        reader_ = TImapReader{};
        NetBeginWait(net_, nwHandshake);
        if (!TlsStart(net_, sock_, account.server.c_str(), &error_.tls)) return Fail(ifTls, "");
    }
    if (!Capability()) return false;

    // A token source takes precedence; the password is then not asked for, even when the token is
    // refused.
    if (account.token) {
        if (!TokenLogin(account)) return false;
    } else if (!PasswordLogin(account)) {
        return false;
    }
    // Capabilities may differ once logged in; the tagged OK often names them.
    if (!Has("IMAP4rev1") && !Has("IMAP4rev2") && !Capability()) return false;
    return true;
}

// XOAUTH2 (the form the large providers document) where offered, else
// OAUTHBEARER. A refused token is renewed once and tried again.
bool TImapSession::TokenLogin(const TImapAccount& account) {
    const bool xoauth2 = Has("AUTH=XOAUTH2");
    if (!xoauth2 && !Has("AUTH=OAUTHBEARER")) return Fail(ifLoginDisabled, "XOAUTH2, OAUTHBEARER");
    mechanism_ = xoauth2 ? "XOAUTH2" : "OAUTHBEARER";
    for (int attempt = 0; attempt < 2; ++attempt) {
        TSecret token, sasl, command;
        std::string why;
        // The first argument is false on the first attempt and true on the second, which asks for
        // a renewed token. An empty token counts as none.
        if (!account.token(attempt > 0, &token.text, &why) || token.text.empty()) return Fail(ifNoToken, why);
        sasl.text = xoauth2 ? ImapXOAuth2(account.user, token.text)
                            : ImapOAuthBearer(account.user, account.server, account.port, token.text);
        // With SASL-IR the response goes with the command; without, after
        // the server's "+". A refused token comes as a challenge with the
        // server's reasons: a ^A answers it for OAUTHBEARER (RFC 7628), an
        // empty line for XOAUTH2.
        command.text = "AUTHENTICATE " + mechanism_ + (Has("SASL-IR") ? " " : "\r\n") + Base64Encode(sasl.text);
        // "AQ==" is the Base64 form of the single byte 1: its bits give the sixes 0 and 16, hence
        // "A" and "Q", and two padding signs.
        if (Command(command.text, nullptr, "AUTHENTICATE xxxx", xoauth2 ? "" : "AQ==")) return true;
        // Only a refusal of the token is worth a renewed one.
        if (error_.failure != ifRefused) return false;
    }
    // Only the kind of failure is changed; the text still holds the server's answer to the second
    // attempt.
    error_.failure = ifTokenRefused;
    return false;
}

bool TImapSession::PasswordLogin(const TImapAccount& account) {
    TSecret secret, sasl, response;
    std::string mechanism;
    if (!account.password || !account.password(&secret.text) || secret.text.empty()) return Fail(ifNoPassword, "");
    if (Has("AUTH=PLAIN")) {
        mechanism = "PLAIN";
        // The exact size is reserved so that the string does not grow while the password is added,
        // which would leave a copy in released memory. For "joe" and "pw" it is 3 + 2 + 2 zero
        // bytes, 7 in all.
        sasl.text.reserve(account.user.size() + secret.text.size() + 2);
        sasl.text += '\0';
        sasl.text += account.user;
        sasl.text += '\0';
        sasl.text += secret.text;
    } else if (Has("LOGINDISABLED") || NeedsLiteral(account.user) || NeedsLiteral(secret.text)) {
        // LOGIN takes quoted strings only; anything else needs PLAIN.
        return Fail(ifLoginDisabled, "");
    }
    mechanism_ = mechanism;
    bool loggedIn;
    if (mechanism.empty()) {
        response.text = "LOGIN " + ImapQuoted(account.user) + " " + ImapQuoted(secret.text);
        loggedIn = Command(response.text, nullptr, "LOGIN xxxx");
    } else {
        response.text = Base64Encode(sasl.text);
        // With SASL-IR the response goes with the command; without, after
        // the server's "+" (Command answers it with what follows the line).
        const std::string sep = Has("SASL-IR") ? " " : "\r\n";
        std::string command = "AUTHENTICATE " + mechanism + sep + response.text;
        loggedIn = Command(command, nullptr, "AUTHENTICATE xxxx");
        // This command is a plain string holding the encoded password, so it is wiped by hand.
        WipeSecret(command);
    }
    // Only a server's refusal means wrong credentials; a lost connection or a protocol error keeps
    // its own failure.
    if (!loggedIn && error_.failure == ifRefused) error_.failure = ifLoginRefused;
    return loggedIn;
}

// The folder is sent as given, only quoted, so a name outside ASCII has to go through
// ImapUtf7Encode first. On failure *state is left untouched.
bool TImapSession::Select(std::string_view folder, bool readOnly, TImapFolder* state) {
    std::vector<TImapResponse> untagged;
    if (!Command(std::string(readOnly ? "EXAMINE " : "SELECT ") + ImapQuoted(folder), &untagged)) return false;
    TImapFolder f;
    for (const TImapResponse& r : untagged) {
        const std::string_view l = r.line;
        if (FindNoCase(l, "[UIDVALIDITY ") != std::string_view::npos) f.uidValidity = NumberAfter(l, "[UIDVALIDITY ");
        if (FindNoCase(l, "[UIDNEXT ") != std::string_view::npos) f.uidNext = NumberAfter(l, "[UIDNEXT ");
        // In "* 23 EXISTS" the number follows the first "* ", which gives 23. The size test
        // demands at least one character between the two fixed parts.
        if (l.size() > 9 && l.ends_with(" EXISTS")) f.exists = NumberAfter(l, "* ");
    }
    if (state) *state = f;
    return true;
}

bool TImapSession::NewUids(std::uint32_t afterUid, std::vector<std::uint32_t>* uids) {
    uids->clear();
    std::vector<TImapResponse> untagged;
    // No UID can follow the highest one, and adding 1 would wrap to 0.
    if (afterUid == 0xFFFFFFFFu) return true;
    if (!Command(Fmt("UID SEARCH UID %u:*", afterUid + 1), &untagged)) return false;
    for (const TImapResponse& r : untagged) {
        if (!StartsWithNoCase(r.line, "* SEARCH")) continue;
        std::size_t at = 8;
        for (;;) {
            std::string w = Word(r.line, &at);
            if (w.empty()) break;
            // The added space serves as the key for NumberAfter. A word that is no number reads as
            // 0 and is dropped by the test below, as is the 40 a server returns for "41:*" when 40
            // is its highest UID.
            std::uint32_t uid = NumberAfter(" " + w, " ");
            // n:* names the highest message even below n.
            if (uid > afterUid) uids->push_back(uid);
        }
    }
    std::sort(uids->begin(), uids->end());
    // unique removes only neighbours that are equal, so the sort has to come first.
    uids->erase(std::unique(uids->begin(), uids->end()), uids->end());
    return true;
}

bool TImapSession::Fetch(std::uint32_t uid, TImapMessage* message) {
    std::vector<TImapResponse> untagged;
    // PEEK reads the message without setting its \Seen flag, so looking at it does not change what
    // the user sees as unread.
    if (!Command(Fmt("UID FETCH %u (UID FLAGS BODY.PEEK[])", uid), &untagged)) return false;
    for (TImapResponse& r : untagged) {
        if (FindNoCase(r.line, " FETCH (") == std::string_view::npos) continue;
        // A server may report other messages in between. The number at the start of the line is a
        // sequence number, so the message is recognised by its UID item.
        if (NumberAfter(r.line, "UID ") != uid) continue;
        // The request says BODY.PEEK[], but the answer names the item BODY[].
        const std::size_t body = FindNoCase(r.line, "BODY[] ");
        if (body == std::string_view::npos || r.literals.empty()) continue;
        message->uid = uid;
        const std::size_t flags = FindNoCase(r.line, "FLAGS (");
        message->seen = flags != std::string_view::npos &&
                        FindNoCase(std::string_view(r.line).substr(flags, r.line.find(')', flags) - flags), "\\Seen") !=
                            std::string_view::npos;
        // The body is the literal that stands after "BODY[] ".
        std::size_t index = 0;
        // Each marker before the body that LiteralAtEnd accepts took one place in r.literals. With
        // one such marker in front, index is 1 and the body is the second literal.
        for (std::size_t at = r.line.find('{'); at != std::string::npos && at < body; at = r.line.find('{', at + 1))
            if (LiteralAtEnd(std::string_view(r.line).substr(0, r.line.find('}', at) + 1)) >= 0) ++index;
        if (index >= r.literals.size()) continue;
        message->bytes = std::move(r.literals[index]);
        return true;
    }
    return Fail(ifProtocol, Fmt("no message with UID %u", uid));
}

// The flag goes in as given, so a system flag needs its backslash. SILENT asks the server not to
// send the changed flags back.
bool TImapSession::AddFlag(std::uint32_t uid, std::string_view flag) {
    return Command(Fmt("UID STORE %u +FLAGS.SILENT (%s)", uid, std::string(flag)), nullptr);
}

// An empty folder with a true result means that no folder carries the attribute; false means that
// the command itself failed. The first match wins.
bool TImapSession::SpecialUseFolder(std::string_view attribute, std::string* folder) {
    folder->clear();
    std::vector<TImapResponse> untagged;
    const bool special = Has("SPECIAL-USE");
    if (!Command(special ? "LIST \"\" \"*\" RETURN (SPECIAL-USE)" : "LIST \"\" \"*\"", &untagged)) return false;
    for (const TImapResponse& r : untagged) {
        if (!StartsWithNoCase(r.line, "* LIST (")) continue;
        const std::size_t close = r.line.find(')');
        if (close == std::string::npos) continue;
        const std::string_view attrs = std::string_view(r.line).substr(8, close - 8);
        std::size_t at = 0;
        bool match = false;
        while (at < attrs.size()) {
            std::string w = Word(attrs, &at);
            if (w.empty()) break;
            if (SameWordNoCase(w, attribute)) match = true;
        }
        if (!match) continue;
        at = close + 1;
        // Read only to move at past it: in * LIST (\Sent) "/" "Sent Items" the name is the word
        // after the "/".
        Word(r.line, &at);  // the hierarchy delimiter
        while (at < r.line.size() && r.line[at] == ' ') ++at;
        if (r.line.compare(at, 1, "{") == 0 && !r.literals.empty())
            *folder = r.literals.back();
        else
            *folder = Word(r.line, &at);
        return true;
    }
    return true;
}

bool TImapSession::Append(std::string_view folder, std::string_view message) {
    // The message as a literal: it goes after the server's "+".
    std::string command = "APPEND " + ImapQuoted(folder) + " (\\Seen) " + Fmt("{%d}", static_cast<int>(message.size())) + "\r\n";
    // Command splits at the first line break, which is the one behind the {n}, so the message's
    // own line breaks stay within the literal.
    command += message;
    return Command(command, nullptr, "APPEND " + std::string(folder));
}

bool TImapSession::HierarchyDelimiter(char* delimiter) {
    *delimiter = '\0';
    std::vector<TImapResponse> untagged;
    // With an empty pattern LIST returns just the delimiter and the root name, not the folders.
    if (!Command("LIST \"\" \"\"", &untagged)) return false;
    for (const TImapResponse& r : untagged) {
        if (!StartsWithNoCase(r.line, "* LIST (")) continue;
        const std::size_t close = r.line.find(')');
        if (close == std::string::npos) continue;
        std::size_t at = close + 1;
        while (at < r.line.size() && r.line[at] == ' ') ++at;
        // NIL: a flat name space; else a quoted character.
        if (r.line.compare(at, 1, "\"") != 0) return true;
        const std::string d = Word(r.line, &at);
        // Word has already removed the escape, so a backslash delimiter, sent as two characters,
        // arrives here as one. NIL leaves the zero set at the start, still with a true result.
        if (d.size() == 1) *delimiter = d[0];
        return true;
    }
    return true;
}

// Runs a command that ends in a folder name and creates the folder when the server asks for it
// with [TRYCREATE]. Any other failure is returned as it is, without a second try. A true result
// may leave an earlier refusal in error_, so that is worth reading only after false.
bool TImapSession::ToFolder(const std::string& command, std::string_view folder) {
    if (Command(command + " " + ImapQuoted(folder), nullptr)) return true;
    if (error_.failure != ifRefused || FindNoCase(error_.text, "[TRYCREATE]") == std::string_view::npos) return false;
    if (!Command("CREATE " + ImapQuoted(folder), nullptr)) return false;
    // So that the user's mail program shows it; a refusal changes nothing here.
    Command("SUBSCRIBE " + ImapQuoted(folder), nullptr);
    return Command(command + " " + ImapQuoted(folder), nullptr);
}

bool TImapSession::MoveMessages(const std::vector<std::uint32_t>& uids, std::string_view folder, TImapMoveWay* way) {
    *way = Has("MOVE") ? imMoved : Has("UIDPLUS") ? imExpunged : imMarkedDeleted;
    // A few hundred at a time keep each command line short.
    constexpr std::size_t kPerCommand = 200;
    // 450 UIDs go as 200, 200 and 50. A failure in a later part leaves the earlier ones moved, so
    // false does not mean that nothing happened.
    for (std::size_t from = 0; from < uids.size(); from += kPerCommand) {
        const std::vector<std::uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(from),
                                              uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), from + kPerCommand)));
        const std::string set = ImapUidSet(part);
        if (*way == imMoved) {
            if (!ToFolder("UID MOVE " + set, folder)) return false;
            continue;
        }
        // The copy must succeed before the originals are marked; the other way round a failed copy
        // would leave messages deleted that exist nowhere else.
        if (!ToFolder("UID COPY " + set, folder)) return false;
        if (!Command("UID STORE " + set + " +FLAGS.SILENT (\\Deleted)", nullptr)) return false;
        // UID EXPUNGE removes only the messages named, while a plain EXPUNGE would also remove
        // others the user had marked. Without UIDPLUS the originals therefore stay in the folder,
        // marked as deleted, and *way tells the caller so.
        if (*way == imExpunged && !Command("UID EXPUNGE " + set, nullptr)) return false;
    }
    return true;
}

void TImapSession::Close() {
    if (sock_ < 0) return;
    // A server that never answers LOGOUT keeps nobody waiting.
    NetLimitWaits(net_, 5000);
    // The result is ignored, since the connection is closed either way.
    Command("LOGOUT", nullptr);
    NetLimitWaits(net_, 0);
    NetAbortClose(net_, sock_);
    // Makes a second Close return at once and keeps the destructor from closing the same socket
    // number again.
    sock_ = -1;
}

}  // namespace zarvo
