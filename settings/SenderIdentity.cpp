/*
 * Copies five sender fields of the settings into a release's contact block; Take deduces both
 * array sizes, so reading stops at the source's end and CopyToSlot learns the target's size.
 */
#include "settings/SenderIdentity.h"

#include <cstring>
#include <string_view>

#include "base/TextFormat.h"

namespace zarvo {

namespace {

template <std::size_t From, std::size_t To>
void Take(const char (&from)[From], char (&to)[To]) {
    CopyToSlot(to, To, std::string_view(from, strnlen(from, From)));
}

}  // namespace

void StartFromSenderIdentity(const TSettings& s, TPressRelease* r) {
    Take(s.SenderName, r->ContactName);
    Take(s.SenderCompany, r->ContactCompany);
    Take(s.SenderEmail, r->ContactEmail);
    Take(s.SenderPhone, r->ContactPhone);
    Take(s.SenderWeb, r->ContactWeb);
}

}  // namespace zarvo
