// Plain-text rendering of a release record.
#include "PlainText.h"

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"

namespace zarvo {

std::string RenderSenderBlock(const TPressRelease& r) {
    std::string out;
    auto line = [&](const char* field) {
        if (*field) out += Fmt("%s\n", field);
    };
    auto through = [&](TextId format, const char* field) {
        if (*field) out += Fmt(Txt(format), field);
    };
    line(r.ContactName);
    line(r.ContactCompany);
    line(r.ContactAddress);
    if (*r.ContactCity || *r.ContactState || *r.ContactZip || *r.ContactCountry) {
        for (const char* part : {r.ContactCity, r.ContactState, r.ContactZip})
            if (*part) out += Fmt("%s ", part);
        if (*r.ContactCountry) out += r.ContactCountry;
        out += '\n';
    }
    through(txPhoneFormat, r.ContactPhone);
    through(txFaxFormat, r.ContactFax);
    through(txEmailFormat, r.ContactEmail);
    through(txWebFormat, r.ContactWeb);
    out += '\n';
    return out;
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

}  // namespace zarvo
