// Plain-text rendering of a release record.
#include "PlainText.h"

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"

namespace zarvo {

// Builds the plain text of a release. One layout of the contact block takes a converter and runs
// each label, field and line end through it; the plain block passes the pieces on unchanged. The
// full text puts the release line, contact block, headline, body and ending in order, and the
// mailed form appends the unsubscribe line when it is given an address.
std::string RenderSenderBlockAs(const TPressRelease& r, const TContactConverter& convert) {
    std::string out;
    auto own = [&](std::string_view text) { return convert(text, cpText); };
    auto field = [&](std::string_view format, const char* value, TContactPiece piece = cpText) {
        // The format is converted before Fmt fills it in, so convert must leave its %s standing.
        if (*value) out += Fmt(own(format), convert(value, piece));
    };
    field("%s\n", r.ContactName);
    field("%s\n", r.ContactCompany);
    field("%s\n", r.ContactAddress);
    // These four share one line; with only city and zip filled it reads "city zip ", and with none
    // there is no line.
    if (*r.ContactCity || *r.ContactState || *r.ContactZip || *r.ContactCountry) {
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

std::string RenderPlainText(const TPressRelease& r) {
    std::string out = r.ReleaseOnDate == 0 ? std::string(Txt(txImmediateRelease)) : Fmt(Txt(txReleaseOnFormat), r.ReleaseDate);
    out += Txt(txContactHeading);
    out += RenderSenderBlock(r);
    out += Fmt("%s\n\n", r.Headline);
    out += r.ReleaseText;
    if (out.empty() || out.back() != '\n') out += '\n';
    out += Txt(txEndingText);
    return out;
}

std::string RenderPlainMail(const TPressRelease& r, std::string_view unsubscribe) {
    std::string out = RenderPlainText(r);
    if (!unsubscribe.empty()) out += Fmt(Txt(txPlainUnsubscribe), Fmt(Txt(txUnsubscribeNote), unsubscribe));
    return out;
}

}  // namespace zarvo
