// One-click unsubscribe: the organisation's address filled in per contact,
// the headers RFC 8058 asks for, and a forwarded request the check believes
// only with the right token.
#include "mailing/OneClick.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mailing/ReleaseMail.h"
#include "mailing/ReturnsCheck.h"
#include "settings/SettingKeys.h"
#include "support/TestSupport.h"

namespace zarvo {
namespace {

// The URL expected below is spelled out from this host and parameter order, and the forging step
// searches for "&t=", so a change here has to be carried through both.
constexpr const char* kTemplate = "https://press.example.org/unsubscribe?a={address}&t={token}";
// 64 characters, the length of the key the settings make for themselves in the next test.
const std::string kKey(64, 'a');

TEST(OneClick, TemplatesAddressesAndTokens) {
    // An empty template passes too, so the setting can be left blank.
    for (const char* good : {"", kTemplate, "https://x.example/u/{token}/{address}"}) EXPECT_TRUE(IsOneClickTemplate(good)) << good;
    // Each of these breaks one rule: plain http, no {token}, no {address}, a space inside the URL.
    for (const char* bad : {"http://x.example/?a={address}&t={token}", "https://x.example/?a={address}",
                            "https://x.example/?t={token}", "https://x.example/ {address}{token}"})
        EXPECT_FALSE(IsOneClickTemplate(bad)) << bad;
    const std::string url = OneClickUrl(kTemplate, kKey, "J.Berg+press@Herald.example");
    const std::string token = OneClickToken(kKey, "j.berg+press@herald.example");
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(url, "https://press.example.org/unsubscribe?a=j.berg%2Bpress%40herald.example&t=" + token);
    EXPECT_NE(OneClickToken(std::string(64, 'b'), "j.berg+press@herald.example"), token);
    EXPECT_EQ(OneClickUrl(kTemplate, "", "a@b.example"), "");  // no key, no address

    // A request forwarded by the web server: believed with its token only.
    const std::string forwarded = "POST " + url + "\nList-Unsubscribe=One-Click\n";
    // The address comes back decoded, with %2B read as "+" again.
    EXPECT_EQ(FindOneClickRequest(forwarded, kTemplate, kKey), "j.berg+press@herald.example");
    std::string forged = forwarded;
    // Flipping the lowest bit of the token's first character is sure to change it and keeps the
    // length at 32, so the refusal can't come from a short token.
    forged[forged.find("&t=") + 3] ^= 1;
    EXPECT_EQ(FindOneClickRequest(forged, kTemplate, kKey), "");
    std::string otherAddress = forwarded;
    // Now the token stays whole and the address changes: a token made for one contact must not
    // unsubscribe another.
    otherAddress.replace(otherAddress.find("j.berg"), 6, "k.lind");
    EXPECT_EQ(FindOneClickRequest(otherAddress, kTemplate, kKey), "");
}

TEST(OneClick, TheHeadersOfAMessageToOneContactAndOfAGroup) {
    TSettings s;
    SetDefaultSettings(&s);
    std::string error;
    ASSERT_TRUE(SetSettingKey(&s, "unsubscribe-url", kTemplate, &error)) << error;
    EXPECT_EQ(std::strlen(s.UnsubscribeKey), 64u);  // made with the address
    // A copy, so that the comparison after the second call would notice a new key in s.
    const std::string key = s.UnsubscribeKey;
    // Tokens depend on the key, so a new one here would invalidate the links in messages already
    // sent.
    ASSERT_TRUE(SetSettingKey(&s, "unsubscribe-url", kTemplate, &error));
    EXPECT_EQ(key, s.UnsubscribeKey);  // and kept after
    EXPECT_FALSE(SetSettingKey(&s, "unsubscribe-url", "mailto:x@y.example", &error));
    EXPECT_NE(error.find("https://"), std::string::npos);

    test::Record r = test::NewRecord();
    std::strcpy(r->ContactName, "Dana Press");
    std::strcpy(r->ContactEmail, "dana@press.test");
    std::strcpy(r->Headline, "News");
    std::strcpy(r->ReleaseText, "Text.");
    const std::string one = test::LfLines(MailMessageText(ReleaseMail(*r, s, "j.berg@herald.example", "J. Berg")));
    const std::string url = OneClickUrl(kTemplate, key, "j.berg@herald.example");
    // The header is folded: the https address comes first, the mailto on a continuation line that
    // starts with a space.
    EXPECT_NE(one.find("List-Unsubscribe: <" + url + ">,\n <mailto:dana@press.test?subject=unsubscribe>\n"),
              std::string::npos)
        << one.substr(0, 800);
    EXPECT_NE(one.find("\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\n"), std::string::npos);
    // A group's message goes to the sender: no contact's address in it.
    const std::string group = test::LfLines(MailMessageText(ReleaseMail(*r, s, "dana@press.test", "Dana Press")));
    // The recipient equals the record's ContactEmail here, and only the mailto form remains.
    EXPECT_NE(group.find("List-Unsubscribe: <mailto:dana@press.test?subject=unsubscribe>\n"), std::string::npos);
    EXPECT_EQ(group.find("List-Unsubscribe-Post"), std::string::npos);
    EXPECT_EQ(group.find("https://"), std::string::npos);

    // The check marks the address of a forwarded request with its token.
    TMediaDirectory dir;
    TMediaContact* c = NewMediaContact();
    c->Id = 1;
    std::strcpy(c->EMail, "j.berg@herald.example");
    dir.Add(c);
    TContactMarks marks;
    TReturnsState state;
    TReturnsInput in;
    in.directory = &dir;
    in.marks = &marks;
    // The template and key must be those that built url, or the token in the mail would not match.
    in.mail = {"dana@press.test", "", kTemplate, key};
    in.state = &state;
    bool handled = false;
    // The sender is the web server's account, so only the URL in the body tells which contact is
    // meant.
    const std::string mail = "From: www-data@press.example.org\r\nTo: dana@press.test\r\nSubject: one-click request\r\n\r\n"
                             "POST " + url + "\r\nBody: List-Unsubscribe=One-Click\r\n";
    const auto found = HandleReturnedMail(mail, in, &handled);
    // Stops the test here when nothing was found, since found[0] is read next.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, fkUnsubscribed);
    EXPECT_TRUE(handled);
    EXPECT_EQ(marks.MarkOf("j.berg@herald.example"), cmUnsubscribed);
}

}  // namespace
}  // namespace zarvo
