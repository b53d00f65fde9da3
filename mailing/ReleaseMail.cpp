// The message of a release as a mailing sends it.
#include "mailing/ReleaseMail.h"

#include <cstring>

#include "base/BuiltinTexts.h"
#include "mailing/OneClick.h"
#include "mailmodel/MailAddress.h"
#include "net/MailAttachment.h"
#include "render/Html.h"
#include "render/PlainText.h"

namespace zarvo {

namespace {

std::string Slot(const char* slot, std::size_t size) {
    return std::string(slot, strnlen(slot, size - 1));
}

}  // namespace

std::string UnsubscribeMailbox(const TPressRelease& r, const TSettings& s) {
    if (!s.Unsubscribe) return {};
    std::string own = Slot(s.UnsubscribeAddress, sizeof s.UnsubscribeAddress);
    if (IsValidMailAddress(own.c_str())) return own;
    std::string sender = Slot(r.ContactEmail, sizeof r.ContactEmail);
    return IsValidMailAddress(sender.c_str()) ? sender : std::string();
}

TMailContent ReleaseMail(const TPressRelease& r, const TSettings& s, std::string_view to, std::string_view toName) {
    TMailContent mail;
    mail.fromName = Slot(r.ContactName, sizeof r.ContactName);
    mail.from = Slot(r.ContactEmail, sizeof r.ContactEmail);
    mail.to = to;
    mail.toName = toName;
    std::string replyTo = Slot(s.ReplyTo, sizeof s.ReplyTo);
    if (IsValidMailAddress(replyTo.c_str())) mail.replyTo = replyTo;
    mail.unsubscribe = UnsubscribeMailbox(r, s);
    // A per-contact address only where the message goes to one contact.
    if (!mail.unsubscribe.empty() && to != mail.from)
        mail.unsubscribeUrl = OneClickUrl(Slot(s.UnsubscribeUrl, sizeof s.UnsubscribeUrl),
                                          Slot(s.UnsubscribeKey, sizeof s.UnsubscribeKey), to);
    mail.subject = *r.Subject ? Slot(r.Subject, sizeof r.Subject) : std::string(Txt(txDefaultSubject));
    mail.parts.push_back({mkPlain, RenderPlainMail(r, mail.unsubscribe)});
    // An HTML release goes with its plain text, for readers that show no HTML.
    if (s.MailKind == mkHtml) mail.parts.push_back({mkHtml, RenderHtmlMail(r, mail.unsubscribe, kHtmlMailCapacity)});
    for (std::int32_t i = 0; i < r.AttachmentCount && i < kMaxAttachments; ++i) {
        const std::string path = Slot(r.Attachments[i], kAttachmentPathSlot);
        mail.attachments.push_back({path, AttachmentName(path), FileContentType(path)});
    }
    return mail;
}

}  // namespace zarvo
