// The Sent copy.
#include "mailing/SentCopy.h"

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/ReturnsCheck.h"

namespace zarvo {

namespace {

// The header's To field (with its folded lines) in place of the given one.
std::string ReplaceTo(const std::string& message, const std::string& to) {
    const std::size_t end = message.find("\r\n\r\n");
    // Searching backwards from the blank line that ends the header keeps a line of the body that
    // starts with "To: " from being taken for the field.
    std::size_t at = message.rfind("\r\nTo: ", end);
    if (end == std::string::npos) return message;
    // A To field on the very first line has no line break before it and is tested on its own;
    // elsewhere the 2 skips that break, so that at stands on the "T".
    at = message.compare(0, 4, "To: ") == 0 ? 0 : (at == std::string::npos ? std::string::npos : at + 2);
    if (at == std::string::npos) return message;
    std::size_t next = message.find("\r\n", at);
    // A line that starts with a space or tab continues the field. The loop leaves next on the line
    // break after the last of them, which the result keeps.
    while (next != std::string::npos && next < end && (message[next + 2] == ' ' || message[next + 2] == '\t'))
        next = message.find("\r\n", next + 2);
    return message.substr(0, at) + "To: " + to + message.substr(next);
}

}  // namespace

bool WantsSentCopy(const TSettings& s, const TMailingRun& run) {
    return !run.TestMode && run.SentCount > 0 && s.SentCopy && s.ImapServer[0];
}

std::string SentCopyText(const TMailingContext& ctx, const TMailingRun& run) {
    if (run.SentList.empty() || !ctx.directory) return {};
    const std::int32_t first = run.SentList.front();
    // SentList holds positions in the directory, so one outside its present range gives no copy.
    if (first < 0 || first >= ctx.directory->Count()) return {};
    const TMediaContact* c = ctx.directory->Items(first);
    const TMailContent mail = GroupMessage(c->EMail, c->Name, ctx, c);
    const std::string text = MailMessageText(mail);
    if (text.empty()) return {};
    // An empty group (RFC 5322): mail programs show its name, no address.
    return ReplaceTo(text, Fmt(Txt(txSentCopyTo), run.SentCount));
}

bool FileSentCopy(const TImapAccount& account, const std::string& message, std::string* error, TNetStatus* status) {
    TImapSession imap(status);
    std::string folder;
    // The folder is asked for only once the session is open; either failure leaves its reason in
    // imap.Error().
    if (!imap.Open(account) || !imap.SpecialUseFolder("\\Sent", &folder)) {
        *error = ImapFailureText(imap.Error());
        return false;
    }
    // The lookup succeeded but named no folder, so this reason is worded here and not taken from
    // the session.
    if (folder.empty()) {
        *error = Txt(txSentNoFolder);
        imap.Close();
        return false;
    }
    const bool ok = imap.Append(folder, message);
    // The reason is read before Close, so that it is the append's own.
    if (!ok) *error = ImapFailureText(imap.Error());
    imap.Close();
    return ok;
}

}  // namespace zarvo
