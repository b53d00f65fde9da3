// The message of a release as a mailing sends it.
#include "mailing/ReleaseMail.h"

#include <cstring>

#include "base/BuiltinTexts.h"
#include "mailing/OneClick.h"
#include "mailing/Publish.h"
#include "mailmodel/MailAddress.h"
#include "net/AttachmentStore.h"
#include "net/MailAttachment.h"
#include "render/Html.h"
#include "render/PlainText.h"

namespace zarvo {

namespace {

// Reads at most size - 1 bytes, so a slot with no terminating zero still ends inside its array:
// one of 8 bytes gives at most 7.
std::string Slot(const char* slot, std::size_t size) {
    return std::string(slot, strnlen(slot, size - 1));
}

}  // namespace

std::string UnsubscribeMailbox(const TPressRelease& r, const TSettings& s) {
    if (!s.Unsubscribe) return {};
    std::string own = Slot(s.UnsubscribeAddress, sizeof s.UnsubscribeAddress);
    // A filled-in but invalid address falls through to the sender's, just as an empty one does.
    if (IsValidMailAddress(own.c_str())) return own;
    std::string sender = Slot(r.ContactEmail, sizeof r.ContactEmail);
    return IsValidMailAddress(sender.c_str()) ? sender : std::string();
}

TMailContent ReleaseMailHeader(const TPressRelease& r, const TSettings& s, std::string_view to, std::string_view toName) {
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
    return mail;
}

TMailContent ReleaseMail(const TPressRelease& r, const TSettings& s, std::string_view to, std::string_view toName,
                         TAttachmentStore* store) {
    TMailContent mail = ReleaseMailHeader(r, s, to, toName);
    mail.subject = EmbargoSubject(r, *r.Subject ? Slot(r.Subject, sizeof r.Subject) : std::string(Txt(txDefaultSubject)));
    // A run checks the links before the first message; a release they do
    // not fit goes without them.
    TNewsroomLinks links;
    std::string why;
    if (!NewsroomMailLinks(r, s, &links, &why)) links = TNewsroomLinks{};
    const TNewsroomLinks* online = links.pageUrl.empty() ? nullptr : &links;
    mail.parts.push_back({mkPlain, RenderPlainMail(r, mail.unsubscribe, online)});
    // An HTML release goes with its plain text, for readers that show no HTML.
    if (s.MailKind == mkHtml)
        mail.parts.push_back({mkHtml, RenderHtmlMail(r, mail.unsubscribe, kHtmlMailCapacity, online)});
    // The press kit as links leaves the message light.
    if (!links.kit.empty()) return mail;
    for (std::int32_t i = 0; i < r.AttachmentCount && i < kMaxAttachments; ++i) {
        const std::string path = Slot(r.Attachments[i], kAttachmentPathSlot);
        const auto encoded = store ? store->File(path) : nullptr;
        mail.attachments.push_back({path, AttachmentName(path), encoded ? encoded->ContentType() : FileContentType(path)});
    }
    mail.store = store;
    return mail;
}

}  // namespace zarvo
