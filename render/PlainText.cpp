// Plain-text rendering of a release record.
#include "PlainText.h"

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/PressKit.h"
#include "net/MailAttachment.h"
#include "render/Newsroom.h"

#include <cstring>

namespace zarvo {

// Builds the plain text of a release from top to bottom: embargo, page address, release line,
// contact block, headline, text, then the press kit or the attachments' names, and the end mark.
// The viewed text and the mailed one both come from RenderPlain, which differs only by the links
// it is given; the mail may add an unsubscribe line. The contact block is laid out once, with a
// converter applied to each piece, so that another format can reuse the layout.
std::string RenderSenderBlockAs(const TPressRelease& r, const TContactConverter& convert) {
    std::string out;
    auto own = [&](std::string_view text) { return convert(text, cpText); };
    auto field = [&](std::string_view format, const char* value, TContactPiece piece = cpText) {
        // Format and value are converted separately and joined afterwards, so no value is
        // converted twice. The converter must leave the "%s" in a format intact.
        if (*value) out += Fmt(own(format), convert(value, piece));
    };
    field("%s\n", r.ContactName);
    field("%s\n", r.ContactCompany);
    field("%s\n", r.ContactAddress);
    if (*r.ContactCity || *r.ContactState || *r.ContactZip || *r.ContactCountry) {
        // Empty parts leave no double blank: Lyon, no state, 69001 and France give "Lyon 69001
        // France".
        for (const char* part : {r.ContactCity, r.ContactState, r.ContactZip}) field("%s ", part);
        field("%s", r.ContactCountry);
        out += own("\n");
    }
    field(Txt(txPhoneFormat), r.ContactPhone);
    field(Txt(txFaxFormat), r.ContactFax);
    field(Txt(txEmailFormat), r.ContactEmail, cpEmail);
    field(Txt(txWebFormat), r.ContactWeb, cpWeb);
    out += own("\n");
    return out;
}

std::string RenderSenderBlock(const TPressRelease& r) {
    return RenderSenderBlockAs(r, [](std::string_view text, TContactPiece) { return std::string(text); });
}

std::string AttachmentNames(const TPressRelease& r) {
    std::string out;
    // Both limits guard the fixed arrays: the count stops at kMaxAttachments, and strnlen stops
    // within the slot even if no NUL ends the path.
    for (std::int32_t i = 0; i < r.AttachmentCount && i < kMaxAttachments; ++i)
        out += AttachmentName(std::string_view(r.Attachments[i], strnlen(r.Attachments[i], kAttachmentPathSlot - 1))) + "\n";
    return out;
}

namespace {

std::string RenderPlain(const TPressRelease& r, const TNewsroomLinks* links) {
    std::string out;
    // The embargo first: whoever reads a line of the release reads that.
    if (r.EmbargoAt != 0) out += Fmt(Txt(txEmbargoPlainLines), EmbargoTimeText(r));
    if (links && !links->pageUrl.empty()) out += Fmt(Txt(txOnlinePlainLine), links->pageUrl);
    out += r.ReleaseOnDate == 0 ? std::string(Txt(txImmediateRelease)) : Fmt(Txt(txReleaseOnFormat), r.ReleaseDate);
    out += Txt(txContactHeading);
    out += RenderSenderBlock(r);
    out += Fmt("%s\n\n", r.Headline);
    out += r.ReleaseText;
    // What follows must start on a line of its own, also when the release text does not end with a
    // line end.
    if (out.empty() || out.back() != '\n') out += '\n';
    if (links && !links->kit.empty()) {
        std::string lines;
        for (const TKitLink& k : links->kit) lines += Fmt(Txt(txKitLinkPlainLine), k.name, ByteSizeText(k.size), k.type, k.href);
        out += Fmt(Txt(txKitLinksPlain), lines);
    } else if (const std::string names = AttachmentNames(r); !names.empty()) {
        // Reached without links and also when links carry an empty kit, so a mail that gives the
        // page's address can still list its attachments.
        out += Fmt(Txt(txAttachmentsList), names);
    }
    out += Txt(txEndingText);
    return out;
}

}  // namespace

std::string RenderPlainText(const TPressRelease& r) {
    return RenderPlain(r, nullptr);
}

std::string RenderPlainMail(const TPressRelease& r, std::string_view unsubscribe, const TNewsroomLinks* links) {
    std::string out = RenderPlain(r, links);
    // Filled in two steps: the mailbox goes into the note, then the note into the plain-text
    // frame.
    if (!unsubscribe.empty()) out += Fmt(Txt(txPlainUnsubscribe), Fmt(Txt(txUnsubscribeNote), unsubscribe));
    return out;
}

}  // namespace zarvo
