// The table of settings keys and the generic reading and writing of its rows.
#include "settings/SettingKeys.h"

#include "mailing/OneClick.h"
#include "mailing/Publish.h"
#include "mailing/SendingHours.h"

#include <algorithm>
#include <cstring>

#include "base/TextFormat.h"
#include "mailmodel/MailAddress.h"
#include "net/SmtpClient.h"
#include "settings/Presets.h"

namespace zarvo {

namespace {

// Rows describe a field by its byte offset in TSettings. Custom rows are given none, so they must
// go through their take and show functions and not through this.
unsigned char* Field(TSettings* s, const TSettingKey& k) {
    return reinterpret_cast<unsigned char*>(s) + k.offset;
}
const unsigned char* Field(const TSettings* s, const TSettingKey& k) {
    return reinterpret_cast<const unsigned char*>(s) + k.offset;
}

// Widens a field of up to eight bytes to 64 bits. It copies with memcpy because the row knows only
// an offset and a size, not the field's type, and a cast pointer could break alignment or aliasing
// rules.
std::uint64_t GetNumber(const TSettings& s, const TSettingKey& k) {
    const unsigned char* b = Field(&s, k);
    std::uint8_t u8; std::uint16_t u16; std::uint32_t u32; std::uint64_t u64 = 0;
    switch (k.size) {
        case 1: std::memcpy(&u8, b, 1); return u8;
        case 2: std::memcpy(&u16, b, 2); return u16;
        case 4: std::memcpy(&u32, b, 4); return u32;
        default: std::memcpy(&u64, b, std::min<std::size_t>(k.size, 8)); return u64;
    }
}

// Cuts the value to the field's width without a check, so the range must be checked first, as Take
// does: in a two-byte field 65536 would become 0.
void PutNumber(TSettings* s, const TSettingKey& k, std::uint64_t v) {
    unsigned char* b = Field(s, k);
    const auto u8 = static_cast<std::uint8_t>(v);
    const auto u16 = static_cast<std::uint16_t>(v);
    const auto u32 = static_cast<std::uint32_t>(v);
    switch (k.size) {
        case 1: std::memcpy(b, &u8, 1); break;
        case 2: std::memcpy(b, &u16, 2); break;
        case 4: std::memcpy(b, &u32, 4); break;
        default: std::memcpy(b, &v, std::min<std::size_t>(k.size, 8)); break;
    }
}

std::string GetText(const TSettings& s, const TSettingKey& k) {
    const char* b = reinterpret_cast<const char*>(Field(&s, k));
    // The last byte is reserved for the terminating zero, so reading stops there even when the
    // slot holds no zero at all.
    return std::string(b, strnlen(b, k.size - 1));
}

// Digits only and no more than a 64-bit count holds.
bool ParseCount(const std::string& text, std::uint64_t* n) {
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64 (about 1.8e19), so
    // the loop cannot overflow. Leading zeros count towards the length, and an empty text is no
    // number.
    if (text.empty() || text.size() > 19) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *n = v;
    return true;
}

// Changes ASCII letters only, whatever the locale; the bytes of a multi-byte UTF-8 character pass
// through unchanged.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Splits at the bars and keeps empty names, because a name's position is the number stored in the
// field: "plain||html" gives "plain", "" and "html", so html is 2. An empty name after a final bar
// would not be added.
std::vector<std::string> Choices(const char* list) {
    std::vector<std::string> out;
    std::string_view rest(list ? list : "");
    while (!rest.empty()) {
        const std::size_t bar = rest.find('|');
        out.emplace_back(rest.substr(0, bar));
        rest = bar == rest.npos ? std::string_view() : rest.substr(bar + 1);
    }
    return out;
}

// Control characters never belong in a setting's text: they would reach a
// command line of the mail dialogue or a header.
bool HasControl(const std::string& text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 there and
    // count as a control character.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool IsMailAddress(const std::string& t) {
    return IsValidMailAddress(t.c_str()) == 1;
}

bool IsGreeting(const std::string& t) {
    return IsGreetingName(t);
}

// An issuer is reached over HTTPS only: its answers decide where the
// sign-in goes and who hands out the tokens.
bool IsIssuer(const std::string& t) {
    return t.rfind("https://", 0) == 0 && t.size() > 8;
}

// The move folder: UTF-8 levels parted by '/', none empty, no control
// character, and not the inbox that the check reads (its messages would come
// back as new ones at every check).
bool IsMoveFolder(const std::string& t) {
    // front() and back() need a non-empty text; Take meets this by calling a row's check only for
    // a value that is not empty.
    if (HasControl(t) || t.front() == '/' || t.back() == '/' || t.find("//") != std::string::npos) return false;
    // Compared without regard to case, as IMAP treats that name, and only as a whole: "Inbox/Done"
    // passes.
    if (Lower(t) == "inbox") return false;
    // Steps from character to character; ASCII bytes need no decoding, and any other sequence that
    // Utf8Decode rejects refuses the folder.
    for (std::size_t at = 0; at < t.size(); at += Utf8CharLength(t, at)) {
        std::uint32_t cp = 0;
        if (static_cast<unsigned char>(t[at]) >= 0x80 && Utf8Decode(t, at, cp) == 0) return false;
    }
    return true;
}

// "auth": none, password or oauth; the login switch and the method together.
bool TakeAuth(TSettings* s, const std::string& value, std::string* error) {
    const std::string v = Lower(value);
    if (v == "none") {
        // Only the switch is cleared. The method keeps its last value, so code that reads
        // AuthMethod has to look at UseAuth first.
        s->UseAuth = 0;
    } else if (v == "password" || v == "oauth") {
        s->UseAuth = 1;
        s->AuthMethod = v == "oauth" ? amOAuth : amPassword;
    } else {
        *error = Fmt(Txt(txSettingBadChoice), "auth", value, "none, password, oauth");
        return false;
    }
    return true;
}

std::string ShowAuth(const TSettings& s) {
    // The switch decides before the method, which may be left over from an earlier login.
    if (!s.UseAuth) return "none";
    return s.AuthMethod == amOAuth ? "oauth" : "password";
}

bool TakePreset(TSettings* s, const std::string& value, std::string* error) {
    // The name is lowered first, so the user may type it in any case.
    return ApplyPreset(s, Lower(value), error);
}

std::string ShowPreset(const TSettings& s) {
    return std::string(s.Preset, strnlen(s.Preset, sizeof s.Preset - 1));
}

// One-click unsubscribe: the organisation's HTTPS address; setting it makes
// the tokens' key when there is none yet.
bool TakeUnsubscribeUrl(TSettings* s, const std::string& value, std::string* error) {
    // A text as long as the slot is refused too, since one byte is needed for the terminating
    // zero.
    if (!IsOneClickTemplate(value) || value.size() >= sizeof s->UnsubscribeUrl) {
        *error = Fmt(Txt(txUnsubscribeUrlInvalid), value);
        return false;
    }
    // An existing key stays when the address changes, because tokens made with it depend on it. A
    // new one is made before anything is written, so a failure here leaves both fields as they
    // were.
    if (!value.empty() && !s->UnsubscribeKey[0]) {
        const std::string key = NewOneClickKey();
        if (key.empty()) {
            *error = Fmt(Txt(txUnsubscribeUrlInvalid), value);
            return false;
        }
        CopyToSlot(s->UnsubscribeKey, sizeof s->UnsubscribeKey, key);
    }
    CopyToSlot(s->UnsubscribeUrl, sizeof s->UnsubscribeUrl, value);
    return true;
}

std::string ShowUnsubscribeUrl(const TSettings& s) {
    return std::string(s.UnsubscribeUrl, strnlen(s.UnsubscribeUrl, sizeof s.UnsubscribeUrl));
}

// The newsroom's target and address: forms Publish can use.
bool IsNewsroomTarget(const std::string& value) {
    // The parsed target is thrown away; only whether it can be parsed counts.
    TNewsroomTarget target;
    return ParseNewsroomTarget(value, &target);
}

bool IsNewsroomUrl(const std::string& value) {
    return !NewsroomBase(value).empty();
}

// The sending hours in one key, so that the start and the end are checked
// together: a stretch of no length is refused, one past midnight taken.
bool TakeWindowHours(TSettings* s, const std::string& value, std::string* error) {
    std::uint16_t from = 0, until = 0;
    if (!ParseHoursRange(value, &from, &until)) {
        *error = Fmt(Txt(txSettingBadHours), "window.hours", value);
        return false;
    }
    // Starts from the current settings and replaces just what is being checked. With all days set,
    // a problem in the stored days cannot make good hours fail.
    TSendingHours h = SendingHours(*s);
    h.from = from;
    h.until = until;
    h.days = kAllDays;  // the days are window.days' to check
    if (std::string problem = SendingHoursProblem(h); !problem.empty()) {
        *error = problem;
        return false;
    }
    // Both ends are written only after the whole range has passed, so a refused value never leaves
    // a new start beside an old end.
    s->WindowFrom = from;
    s->WindowUntil = until;
    return true;
}

std::string ShowWindowHours(const TSettings& s) {
    return HoursRangeText(s.WindowFrom, s.WindowUntil);
}

bool TakeWindowDays(TSettings* s, const std::string& value, std::string* error) {
    std::uint8_t days = 0;
    if (!ParseDays(value, &days)) {
        *error = Fmt(Txt(txSettingBadDays), "window.days", value);
        return false;
    }
    // Written only after the parse succeeded; the hours have their own key and are not looked at
    // here.
    s->WindowDays = days;
    return true;
}

std::string ShowWindowDays(const TSettings& s) {
    return DaysText(s.WindowDays);
}

// Expands to two arguments, the offset and the size, so a row cannot pair the offset of one field
// with the size of another.
#define ZARVO_FIELD(member) offsetof(TSettings, member), sizeof(TSettings::member)

}  // namespace

// The table is built at the first call and not changed afterwards, so pointers to its rows stay
// valid for the rest of the run. Take, ShowSettingKey and the help text all work from these rows;
// a new setting of an existing kind needs only a row here. The order of the rows is the order in
// which ShowSettings and SettingKeysHelp print them.
const std::vector<TSettingKey>& SettingKeys() {
    static const std::vector<TSettingKey> keys = [] {
        std::vector<TSettingKey> k;
        // Beyond 128 rows push_back would move the table and leave earlier pointers dangling.
        // Finish a row through its pointer before adding the next, as the blocks below do, or
        // raise the number.
        k.reserve(128);  // the helpers hand out pointers to the row just added
        // The size is that of the whole slot, so the longest text that Take accepts is one byte
        // shorter.
        auto text = [&](const char* name, std::size_t offset, std::size_t size, TextId help) {
            TSettingKey key{name, kkText, offset, size};
            key.help = help;
            k.push_back(key);
            return &k.back();
        };
        // Both bounds are allowed values, given in the unit the user types: for kkSeconds that is
        // seconds, although the field holds milliseconds.
        auto number = [&](const char* name, TKeyKind kind, std::size_t offset, std::size_t size, std::uint64_t low,
                          std::uint64_t high, TextId help) {
            TSettingKey key{name, kind, offset, size, low, high};
            key.help = help;
            k.push_back(key);
            return &k.back();
        };
        // The field receives the position of the name in the list, so reordering a list or
        // removing a name changes what numbers already stored mean.
        auto choice = [&](const char* name, std::size_t offset, std::size_t size, const char* choices, TextId help) {
            TSettingKey key{name, kkChoice, offset, size};
            key.choices = choices;
            key.help = help;
            k.push_back(key);
        };
        // Such a row names no field and no range; its two functions do the checking, the writing
        // and the showing.
        auto custom = [&](const char* name, TextId help, bool (*take)(TSettings*, const std::string&, std::string*),
                          std::string (*show)(const TSettings&)) {
            TSettingKey key{name, kkCustom};
            key.help = help;
            key.take = take;
            key.show = show;
            k.push_back(key);
        };
        // The mail server and the login. The preset comes first: it fills in
        // the fields below it, which may then be set one by one.
        custom("preset", txKeyPreset, TakePreset, ShowPreset);
        text("server", ZARVO_FIELD(SmtpServer), txKeyServer);
        // The row's own words are used both for a port that is no number and for one outside the
        // range.
        number("port", kkNumber, ZARVO_FIELD(ServerPort), 1, 65535, txKeyPort)->outOfRange = txPortOutOfRange;
        choice("security", ZARVO_FIELD(Security), "none|starttls|tls", txKeySecurity);
        custom("auth", txKeyAuth, TakeAuth, ShowAuth);
        text("user", ZARVO_FIELD(SmtpUser), txKeyUser);
        // Signing in with OAuth 2.0.
        choice("oauth.provider", ZARVO_FIELD(OAuthProvider), "microsoft|google|oidc", txKeyOAuthProvider);
        {
            TSettingKey* issuer = text("oauth.issuer", ZARVO_FIELD(OAuthIssuer), txKeyOAuthIssuer);
            // The check is skipped for an empty value, so the issuer can be cleared; the same
            // holds for the other rows with a check.
            issuer->valid = IsIssuer;
            issuer->invalid = txIssuerInvalid;
        }
        text("oauth.client-id", ZARVO_FIELD(OAuthClientId), txKeyOAuthClientId);
        // Marked secret, so ShowSettingKey tells only whether it is set and never prints the text.
        text("oauth.client-secret", ZARVO_FIELD(OAuthClientSecret), txKeyOAuthClientSecret)->secret = true;
        text("oauth.scope", ZARVO_FIELD(OAuthScope), txKeyOAuthScope);
        // Sending.
        number("group-size", kkNumber, ZARVO_FIELD(GroupSize), 1, 0x7fffffff, txKeyGroupSize)->outOfRange =
            txGroupSizeTooSmall;
        number("connections", kkNumber, ZARVO_FIELD(Connections), 1, kMaxConnections, txKeyConnections);
        // The empty middle name keeps position 1 out of the user's reach: plain is stored as 0 and
        // html as 2.
        choice("format", ZARVO_FIELD(MailKind), "plain||html", txKeyFormat);
        // For switches the bounds are not consulted; Take accepts its on and off words and stores
        // 1 or 0.
        number("test-mode", kkSwitch, ZARVO_FIELD(TestMode), 0, 1, txKeyTestMode);
        text("test-address", ZARVO_FIELD(TestAddress), txKeyTestAddress);
        number("show-about", kkSwitch, ZARVO_FIELD(ShowAbout), 0, 1, txKeyShowAbout);
        // The messages.
        {
            TSettingKey* g = text("greeting-name", ZARVO_FIELD(GreetingName), txKeyGreetingName);
            g->valid = IsGreeting;
            g->invalid = txGreetingNameInvalid;
            TSettingKey* r = text("reply-to", ZARVO_FIELD(ReplyTo), txKeyReplyTo);
            r->valid = IsMailAddress;
            r->invalid = txReplyToInvalid;
        }
        number("unsubscribe", kkSwitch, ZARVO_FIELD(Unsubscribe), 0, 1, txKeyUnsubscribe);
        {
            TSettingKey* u = text("unsubscribe-address", ZARVO_FIELD(UnsubscribeAddress), txKeyUnsubscribeAddress);
            u->valid = IsMailAddress;
            u->invalid = txUnsubscribeInvalid;
        }
        // The upper bound is 2^63 - 1, or 9223372036854775807: nineteen digits, so ParseCount can
        // still read it.
        number("attachment-limit", kkNumber, ZARVO_FIELD(AttachmentLimit), 0, 0x7fffffffffffffffull,
               txKeyAttachmentLimit);
        // Outcomes: retries and time limits.
        number("retries", kkNumber, ZARVO_FIELD(Retries), 0, 100, txKeyRetries);
        // The longest wait, 86400 seconds, is stored as 86400000 milliseconds. Zero is allowed
        // here, while the time limits below start at 1.
        number("retry-wait", kkSeconds, ZARVO_FIELD(RetryWaitMs), 0, 86400, txKeyRetryWait);
        number("reconnects", kkNumber, ZARVO_FIELD(Reconnects), 0, 100, txKeyReconnects);
        number("timeout.greeting", kkSeconds, ZARVO_FIELD(GreetingLimitMs), 1, 3600, txKeyTimeoutGreeting);
        number("timeout.handshake", kkSeconds, ZARVO_FIELD(HandshakeLimitMs), 1, 3600, txKeyTimeoutHandshake);
        number("timeout.command", kkSeconds, ZARVO_FIELD(CommandLimitMs), 1, 3600, txKeyTimeoutCommand);
        number("timeout.data-start", kkSeconds, ZARVO_FIELD(DataStartLimitMs), 1, 3600, txKeyTimeoutDataStart);
        number("timeout.data-block", kkSeconds, ZARVO_FIELD(DataBlockLimitMs), 1, 3600, txKeyTimeoutDataBlock);
        number("timeout.data-end", kkSeconds, ZARVO_FIELD(DataEndLimitMs), 1, 3600, txKeyTimeoutDataEnd);
        // Speed.
        number("pipelining", kkSwitch, ZARVO_FIELD(Pipelining), 0, 1, txKeyPipelining);
        number("chunking", kkSwitch, ZARVO_FIELD(Chunking), 0, 1, txKeyChunking);
        number("pipeline-window", kkNumber, ZARVO_FIELD(PipelineWindow), 1, 1000, txKeyPipelineWindow);
        number("pipeline-bytes", kkNumber, ZARVO_FIELD(PipelineBytes), 1024, 0xffffffffu, txKeyPipelineBytes);
        // What comes back: the mailbox that Check Returns reads, and the Sent copy.
        text("imap.server", ZARVO_FIELD(ImapServer), txKeyImapServer);
        number("imap.port", kkNumber, ZARVO_FIELD(ImapPort), 1, 65535, txKeyImapPort)->outOfRange = txPortOutOfRange;
        // The leading bar reserves 0 for a field without a choice. That leaves starttls as 1 and
        // tls as 2, the same numbers as in "security".
        choice("imap.security", ZARVO_FIELD(ImapSecurity), "|starttls|tls", txKeyImapSecurity);
        text("imap.user", ZARVO_FIELD(ImapUser), txKeyImapUser);
        number("imap.sent-copy", kkSwitch, ZARVO_FIELD(SentCopy), 0, 1, txKeyImapSentCopy);
        number("imap.check-on-start", kkSwitch, ZARVO_FIELD(CheckOnStart), 0, 1, txKeyImapCheckOnStart);
        {
            TSettingKey* m = text("imap.move-to", ZARVO_FIELD(MoveTo), txKeyImapMoveTo);
            m->valid = IsMoveFolder;
            m->invalid = txMoveToInvalid;
        }
        // A custom row because setting the address may also create the key held by the next row.
        custom("unsubscribe-url", txKeyUnsubscribeUrl, TakeUnsubscribeUrl, ShowUnsubscribeUrl);
        text("unsubscribe-key", ZARVO_FIELD(UnsubscribeKey), txKeyUnsubscribeKey)->secret = true;
        // The newsroom: where Publish puts the release, and the links in the mail.
        {
            TSettingKey* target = text("newsroom.target", ZARVO_FIELD(NewsroomTarget), txKeyNewsroomTarget);
            target->valid = IsNewsroomTarget;
            target->invalid = txNewsroomBadTarget;
            TSettingKey* url = text("newsroom.url", ZARVO_FIELD(NewsroomUrl), txKeyNewsroomUrl);
            url->valid = IsNewsroomUrl;
            url->invalid = txNewsroomBadUrl;
        }
        number("newsroom.links-instead-of-attachments", kkSwitch, ZARVO_FIELD(NewsroomLinks), 0, 1,
               txKeyNewsroomLinks);
        text("newsroom.key", ZARVO_FIELD(NewsroomKey), txKeyNewsroomKey);
        text("newsroom.known-hosts", ZARVO_FIELD(NewsroomKnownHosts), txKeyNewsroomKnownHosts);
        // The sender identity a new release starts from.
        text("sender.name", ZARVO_FIELD(SenderName), txKeySenderName);
        text("sender.organisation", ZARVO_FIELD(SenderCompany), txKeySenderCompany);
        {
            TSettingKey* e = text("sender.email", ZARVO_FIELD(SenderEmail), txKeySenderEmail);
            e->valid = IsMailAddress;
            e->invalid = txSenderEmailInvalid;
        }
        text("sender.phone", ZARVO_FIELD(SenderPhone), txKeySenderPhone);
        text("sender.web", ZARVO_FIELD(SenderWeb), txKeySenderWeb);
        // The provider's sending limits (0: none); a preset sets them.
        number("limit.messages-per-second", kkNumber, ZARVO_FIELD(LimitMessagesPerSecond), 0, 100000,
               txKeyLimitMessagesPerSecond);
        number("limit.messages-per-minute", kkNumber, ZARVO_FIELD(LimitMessagesPerMinute), 0, 1000000,
               txKeyLimitMessagesPerMinute);
        number("limit.messages-per-day", kkNumber, ZARVO_FIELD(LimitMessagesPerDay), 0, 100000000,
               txKeyLimitMessagesPerDay);
        number("limit.recipients-per-day", kkNumber, ZARVO_FIELD(LimitRecipientsPerDay), 0, 100000000,
               txKeyLimitRecipientsPerDay);
        number("limit.recipients-per-message", kkNumber, ZARVO_FIELD(LimitRecipientsPerMessage), 0, 100000,
               txKeyLimitRecipientsPerMessage);
        // Shares its upper bound with "connections" but also takes 0, which stands for no limit.
        number("limit.connections", kkNumber, ZARVO_FIELD(LimitConnections), 0, kMaxConnections,
               txKeyLimitConnections);
        // The sending hours, in the sender's local time.
        number("window.enabled", kkSwitch, ZARVO_FIELD(WindowEnabled), 0, 1, txKeyWindowEnabled);
        custom("window.hours", txKeyWindowHours, TakeWindowHours, ShowWindowHours);
        custom("window.days", txKeyWindowDays, TakeWindowDays, ShowWindowDays);
        // Later features add their rows here, each in its own block under its
        // own prefix.
        return k;
    }();
    return keys;
}

#undef ZARVO_FIELD

// Only the wanted name is lowered, so the names in the table must be written in lower case to be
// found. Null when no row matches.
const TSettingKey* FindSettingKey(std::string_view name) {
    const std::string wanted = Lower(std::string(name));
    for (const TSettingKey& k : SettingKeys())
        if (wanted == k.name) return &k;
    return nullptr;
}

namespace {

// Checks the value for the key; when settings is given, takes it there too.
bool Take(const TSettingKey& k, const std::string& value, TSettings* s, std::string* error) {
    // Every kind of value arrives as text. A field is written only after its last check, so with s
    // null the same checks run and nothing is stored.
    switch (k.kind) {
        case kkText: {
            const std::string& text = value;
            // A row's own check first: its words are the dialog's.
            if (!text.empty() && k.valid && !k.valid(text)) {
                *error = Fmt(Txt(k.invalid), text);
                return false;
            }
            if (HasControl(text)) {
                *error = Fmt(Txt(txSettingControlCharacter), k.name);
                return false;
            }
            // Counted in bytes, with one kept for the terminating zero: a 64-byte slot takes 63,
            // and a letter such as "é" uses two of them in UTF-8.
            if (text.size() > k.size - 1) {
                *error = Fmt(Txt(txSettingTooLong), k.name, static_cast<int>(k.size - 1));
                return false;
            }
            if (s) CopyToSlot(reinterpret_cast<char*>(Field(s, k)), k.size, text);
            return true;
        }
        case kkNumber:
        case kkSeconds: {
            std::uint64_t n = 0;
            if (!ParseCount(value, &n)) {
                // The dialog's own words for a group size that is no number.
                if (k.outOfRange == txGroupSizeTooSmall) *error = Fmt(Txt(txNotAnInteger), value);
                else if (k.outOfRange != txSettingKeyNoHelp) *error = Txt(k.outOfRange);
                else *error = Fmt(Txt(txSettingNotANumber), k.name, value);
                return false;
            }
            // Checked in the typed unit, before seconds are turned into milliseconds. This is also
            // what keeps PutNumber from cutting a value to the field's width.
            if (n < k.low || n > k.high) {
                // Here txSettingKeyNoHelp marks a row without words of its own, which gets the
                // general message with both bounds.
                if (k.outOfRange != txSettingKeyNoHelp) *error = Txt(k.outOfRange);
                else *error = Fmt(Txt(txSettingOutOfRange), k.name, std::to_string(k.low), std::to_string(k.high));
                return false;
            }
            // A typed "30" for a kkSeconds row is stored as 30000. The highest such bound in the
            // table is 86400, so the product cannot overflow.
            if (s) PutNumber(s, k, k.kind == kkSeconds ? n * 1000u : n);
            return true;
        }
        case kkSwitch: {
            const std::string v = Lower(value);
            // Only "1" and "0" are taken as digits; "2" is refused like any other unknown word.
            const bool on = v == "on" || v == "yes" || v == "true" || v == "1";
            const bool off = v == "off" || v == "no" || v == "false" || v == "0";
            if (!on && !off) {
                *error = Fmt(Txt(txSettingBadChoice), k.name, value, "on, off");
                return false;
            }
            if (s) PutNumber(s, k, on ? 1 : 0);
            return true;
        }
        case kkChoice: {
            const std::vector<std::string> names = Choices(k.choices);
            const std::string v = Lower(value);
            std::string listed;
            for (std::size_t i = 0; i < names.size(); ++i) {
                // An empty name holds a position that cannot be chosen: it matches no value, not
                // even an empty one, and stays out of the list in the error message.
                if (names[i].empty()) continue;
                if (names[i] == v) {
                    // The position is the stored value: "html" in "plain||html" stores 2.
                    if (s) PutNumber(s, k, i);
                    return true;
                }
                // Collects the names for the message, here "plain, html" for the format.
                listed += (listed.empty() ? "" : ", ") + names[i];
            }
            *error = Fmt(Txt(txSettingBadChoice), k.name, value, listed);
            return false;
        }
        case kkCustom: {
            TSettings scratch;
            if (!s) {
                // A take function needs settings to write to, so a mere check gets defaults that
                // are thrown away afterwards. The value is therefore checked against the defaults,
                // not against the settings in use.
                SetDefaultSettings(&scratch);
                s = &scratch;
            }
            return k.take(s, value, error);
        }
    }
    // Each case above returns, so this is reached only by a kind that has no case.
    return false;
}

}  // namespace

// Runs the same checks as SetSettingKey but passes no settings, so a value can be tested before
// there is anything to change.
bool CheckSettingValue(std::string_view name, const std::string& value, std::string* error) {
    const TSettingKey* k = FindSettingKey(name);
    if (!k) {
        *error = Fmt(Txt(txSettingUnknownKey), name);
        return false;
    }
    return Take(*k, value, nullptr, error);
}

bool SetSettingKey(TSettings* s, std::string_view name, const std::string& value, std::string* error) {
    const TSettingKey* k = FindSettingKey(name);
    if (!k) {
        *error = Fmt(Txt(txSettingUnknownKey), name);
        return false;
    }
    // A custom row may change several fields and fail half-way: it works on a copy.
    TSettings copy = *s;
    // On failure the copy is dropped, and with it whatever a custom row had already changed; the
    // caller's settings stay as they were.
    if (!Take(*k, value, &copy, error)) return false;
    *s = copy;
    return true;
}

std::string ShowSettingKey(const TSettings& s, const TSettingKey& k) {
    // Comes before the switch so that no branch can print a secret value.
    if (k.secret) {
        // Both secret rows in the table are texts. A custom row must not be marked secret as
        // things stand, since GetNumber would read a field that such a row does not name.
        const bool set = k.kind == kkText ? !GetText(s, k).empty() : GetNumber(s, k) != 0;
        return Txt(set ? txSettingSecretSet : txSettingSecretNotSet);
    }
    switch (k.kind) {
        case kkText: return GetText(s, k);
        case kkNumber: return std::to_string(GetNumber(s, k));
        // Rounds up, so a wait that is not zero never shows as 0: 1500 ms gives 2, 1 ms gives 1
        // and 30000 ms stays 30.
        case kkSeconds: return std::to_string((GetNumber(s, k) + 999) / 1000);
        case kkSwitch: return GetNumber(s, k) ? "on" : "off";
        case kkChoice: {
            const std::vector<std::string> names = Choices(k.choices);
            // A number past the list or on an empty name is shown in digits: 1 in the format field
            // prints "1", which Take would not accept back.
            const std::uint64_t i = GetNumber(s, k);
            // A later version's choice, shown as what it is.
            return i < names.size() && !names[i].empty() ? names[i] : std::to_string(i);
        }
        case kkCustom: return k.show(s);
    }
    return {};
}

// Secrets appear here only as set or not set, because each value goes through ShowSettingKey.
std::string ShowSettings(const TSettings& s) {
    std::string out;
    for (const TSettingKey& k : SettingKeys()) out += Fmt(Txt(txSettingShowLine), k.name, ShowSettingKey(s, k));
    return out;
}

std::string SettingKeysHelp() {
    std::string out;
    for (const TSettingKey& k : SettingKeys()) out += Fmt(Txt(txSettingHelpLine), k.name, Txt(k.help));
    return out;
}

bool SplitSetting(std::string_view assignment, std::string* key, std::string* value) {
    // Splits at the first equals sign, so the value may contain more of them: "oauth.scope=a=b"
    // gives the key "oauth.scope" and the value "a=b".
    const std::size_t eq = assignment.find('=');
    // A text without an equals sign or with nothing before it is refused, and both outputs stay
    // untouched. "user=" is accepted with an empty value. Nothing is trimmed, and whether the key
    // exists is left to SetSettingKey.
    if (eq == assignment.npos || eq == 0) return false;
    *key = std::string(assignment.substr(0, eq));
    *value = std::string(assignment.substr(eq + 1));
    return true;
}

}  // namespace zarvo
