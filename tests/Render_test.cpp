// Plain-text and HTML rendering of a release.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "render/Html.h"
#include "render/PlainText.h"
#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::NewRecord;
using zarvo::test::Record;

namespace {

// A record with no text in it: the expectations below rely on NewRecord leaving the other text
// fields empty, so only Subject has to be cleared here.
Record Empty() {
    Record r = NewRecord();
    r->Subject[0] = '\0';
    return r;
}

// Returns a std::string so that expected texts can be joined with + and measured with size().
std::string T(TextId id) { return Txt(id); }

}  // namespace

// City, state and zip each bring a space after them when filled in; the country ends the line
// without one. So "Lyon" and "69001" give "Lyon 69001 " with the space kept. With all four empty
// the place line drops out, and only the line end that closes the block is left.
TEST(RenderSenderBlock, PlaceLineAndEmptyFields) {
    struct Case { const char *city, *state, *zip, *country; std::string want; } cases[] = {
        {"", "", "", "", "\n"},
        {"", "", "", "Spain", "Spain\n\n"},
        {"Lyon", "", "69001", "", "Lyon 69001 \n\n"},
        {"Oslo", "Viken", "0150", "Norway", "Oslo Viken 0150 Norway\n\n"},
    };
    for (const auto& c : cases) {
        Record r = Empty();
        std::strcpy(r->ContactCity, c.city);
        std::strcpy(r->ContactState, c.state);
        std::strcpy(r->ContactZip, c.zip);
        std::strcpy(r->ContactCountry, c.country);
        EXPECT_EQ(RenderSenderBlock(*r), c.want);
    }
}

// An empty field leaves no blank line behind: state, zip and country are unset here, so the place
// line is just "Town ". The percent sign in the company name has to come out as typed, which it
// would not if a field were used as a format.
TEST(RenderSenderBlock, AllFieldsInOrder) {
    Record r = Empty();
    std::strcpy(r->ContactName, "Ann");
    std::strcpy(r->ContactCompany, "Acme 100%");
    std::strcpy(r->ContactAddress, "1 Road");
    std::strcpy(r->ContactCity, "Town");
    std::strcpy(r->ContactPhone, "555");
    std::strcpy(r->ContactFax, "556");
    std::strcpy(r->ContactEmail, "ann@example.com");
    std::strcpy(r->ContactWeb, "www.example.com");
    EXPECT_EQ(RenderSenderBlock(*r), "Ann\nAcme 100%\n1 Road\nTown \n" + Fmt(T(txPhoneFormat), "555") +
                                         Fmt(T(txFaxFormat), "556") + Fmt(T(txEmailFormat), "ann@example.com") +
                                         Fmt(T(txWebFormat), "www.example.com") + "\n");
}

TEST(RenderPlainText, Layout) {
    Record r = Empty();
    // An empty headline still brings its two line ends, while an empty release text adds none
    // before the ending.
    EXPECT_EQ(RenderPlainText(*r), T(txImmediateRelease) + T(txContactHeading) + "\n" + "\n\n" + T(txEndingText));

    // ReleaseOnDate switches the first line from the immediate-release text to the dated format.
    // The date and headline hold %s and %d to show that typed text is inserted and not formatted a
    // second time.
    r->ReleaseOnDate = 1;
    std::strcpy(r->ReleaseDate, "May 5 %s");
    std::strcpy(r->Headline, "Big %d news");
    std::strcpy(r->ReleaseText, "Line one.\r\nLine two");
    EXPECT_EQ(RenderPlainText(*r), Fmt(T(txReleaseOnFormat), "May 5 %s") + T(txContactHeading) + "\n" +
                                       "Big %d news\n\n" + "Line one.\r\nLine two\n" + T(txEndingText));

    std::strcpy(r->ReleaseText, "Ends with a break\r\n");
    std::string out = RenderPlainText(*r);
    // A release text that ends in a line break gets no further one. Had a "\n" been added, the two
    // characters before the ending would be "\n\n" and not the text's own "\r\n".
    EXPECT_EQ(out.substr(out.size() - T(txEndingText).size() - 2), "\r\n" + T(txEndingText));
}

// A line end turns into a BR mark when text follows on the next line, and stays a bare "\n" before
// a blank line or the end of the text. The line end that closes a blank line is followed by a new
// P. In "a\n\n\nb" the first two line ends are bare, P follows, and the third counts afresh and
// becomes BR. Spaces and punctuation alone make a line blank; the "\r" is dropped.
TEST(TextToHtmlParagraphs, Table) {
    struct Case { std::string in, want; } cases[] = {
        {"", "<P>"},
        {"One.\r\n\r\nThree\r\nFour", "<P>One.\n\n<P>Three<BR>\nFour"},
        {"a\n\n\nb", "<P>a\n\n<P><BR>\nb"},
        // Lines typed one by one (a closing, an address block) stay lines.
        {"Best regards,\nMorwenna Pascoe\n", "<P>Best regards,<BR>\nMorwenna Pascoe\n"},
        {"Acme\n  12 Quay St\n\nNext", "<P>Acme<BR>\n  12 Quay St\n\n<P>Next"},
        {"- one\n- two", "<P>- one<BR>\n- two"},
        {"words\n - \nmore", "<P>words\n - \n<P>more"},
        {"words\n!\nmore", "<P>words\n!\n<P>more"},
        {"x\n\xC3\xA9\nmore", "<P>x<BR>\n\xC3\xA9<BR>\nmore"},  // an accented letter ends the blank stretch
        {"<b>bold</b>\n\n", "<P>&lt;b&gt;bold&lt;/b&gt;\n\n<P>"},  // typed markup is text
        {"AT&T\n&\nmore", "<P>AT&amp;T\n&amp;\n<P>more"},  // a line of '&' alone is still blank
    };
    for (const auto& c : cases) EXPECT_EQ(TextToHtmlParagraphs(c.in, 10000), c.want) << c.in;
}

TEST(TextToHtmlLines, TableAndCapacity) {
    // Unlike the paragraph converter, this one marks the last line end and blank lines with BR
    // too.
    EXPECT_EQ(TextToHtmlLines("Ann\r\nAcme\r\n\r\n", 10000), "Ann<BR>\nAcme<BR>\n<BR>\n");
    EXPECT_EQ(TextToHtmlLines("abcdef", 4), "abcd");
    EXPECT_EQ(TextToHtmlLines("ab\xC3\xA9", 3), "ab");  // never half a character
    // The break would bring the output to only 6 bytes, yet 10 are not enough: a mark asks for
    // more free room than its own length. Plain characters, as in "abcd" above, may fill the
    // capacity exactly.
    EXPECT_EQ(TextToHtmlLines("a\nb", 10), "a");         // no room for the break: the output ends there
    EXPECT_EQ(TextToHtmlLines("a<b>&\"c\"", 10000), "a&lt;b&gt;&amp;\"c\"");
    // The reference for '&' takes five bytes, so 2 + 5 = 7 is over the limit of 6.
    EXPECT_EQ(TextToHtmlLines("ab&", 6), "ab");  // never half a reference
}

// Quotes are left alone by default, which suits text between tags. A value placed inside an
// attribute needs the second argument true, or a quote in it would end the attribute early.
TEST(EscapeHtml, TextAndAttributes) {
    EXPECT_EQ(EscapeHtml("a < b && c > \"d\" 'e'"), "a &lt; b &amp;&amp; c &gt; \"d\" 'e'");
    EXPECT_EQ(EscapeHtml("x\" onclick='y' &", true), "x&quot; onclick=&#39;y&#39; &amp;");
}

// An empty result means that no link is to be made. An address typed without a scheme gets https,
// while http and https are recognised in either case and kept as typed. The '&' is returned
// unescaped, so whoever writes the target into a page has to escape it.
TEST(WebLinkTarget, SchemesAndTypedAddresses) {
    struct Case { const char *typed, *target; } cases[] = {
        {"www.example.com", "https://www.example.com"},
        {"example.com/press?a=1&b=2", "https://example.com/press?a=1&b=2"},
        {"http://example.com", "http://example.com"},
        {"HTTPS://Example.com/x", "HTTPS://Example.com/x"},
        {"javascript:alert(1)", ""},
        {"file:///etc/passwd", ""},
        {"//evil.example", ""},
        {"two words.com", ""},
        {"caf\xC3\xA9.example", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(WebLinkTarget(c.typed), c.target) << c.typed;
}

TEST(RenderHtml, ContactAddressesAsLinksAndFieldsEscaped) {
    Record r = Empty();
    std::strcpy(r->ContactName, "Ann & <Bob>");
    std::strcpy(r->ContactEmail, "ann@example.com");
    std::strcpy(r->ContactWeb, "example.com/?a=1&b=\"2\"");
    std::string html = RenderHtml(*r, kHtmlExportCapacity);
    EXPECT_NE(html.find("Ann &amp; &lt;Bob&gt;<BR>\n"), std::string::npos) << html;
    const std::string link = "<a href=\"mailto:ann@example.com\">ann@example.com</a>";
    // The expected line is built with "@@" in place of the address and the link is swapped in
    // after the conversion, since converting the link itself would escape its tags.
    std::string line = TextToHtmlLines(Fmt(T(txEmailFormat), "@@"), 10000);
    line.replace(line.find("@@"), 2, link);
    EXPECT_NE(html.find(line), std::string::npos) << html;
    // In the attribute the quotes become references; shown, the text is escaped as text.
    EXPECT_NE(html.find("<a href=\"https://example.com/?a=1&amp;b=&quot;2&quot;\">example.com/?a=1&amp;b=\"2\"</a>"),
              std::string::npos)
        << html;
    // An address the check rejects and a scheme of another kind stay text.
    std::strcpy(r->ContactEmail, "not an address");
    std::strcpy(r->ContactWeb, "javascript:alert(1)");
    html = RenderHtml(*r, kHtmlExportCapacity);
    // One search covers both addresses, as each link would start with the same characters.
    EXPECT_EQ(html.find("<a "), std::string::npos) << html;
    // Fields full of characters that need references keep the page whole.
    for (char* field : {r->ContactName, r->ContactCompany, r->ContactAddress, r->ContactCity, r->ContactState,
                        r->ContactZip, r->ContactCountry, r->ContactPhone, r->ContactFax}) {
        // Fills each slot to its last usable byte. Each '&' grows to five bytes in the page, which
        // makes these fields as long as escaping '&' can make them.
        std::memset(field, '&', kTextSlot - 1);
        field[kTextSlot - 1] = '\0';
    }
    html = RenderHtml(*r, kHtmlExportCapacity);
    // The closing text is the last thing written, so finding it at the very end shows that the
    // capacity did not cut the page.
    EXPECT_EQ(html.substr(html.size() - T(txHtmlClosing).size()), T(txHtmlClosing));
}

TEST(RenderMail, UnsubscribeLineInBothParts) {
    Record r = Empty();
    std::strcpy(r->ContactEmail, "ann@example.com");
    // The '&' in the address tells three treatments apart: as typed in the plain mail, %26 in the
    // mailto link, where a bare '&' separates header fields, and an HTML reference in the text
    // shown.
    const std::string note = Fmt(T(txUnsubscribeNote), "stop&go@example.com");
    EXPECT_EQ(RenderPlainMail(*r, "stop&go@example.com"), RenderPlainText(*r) + "\n" + note + "\n");
    EXPECT_EQ(RenderPlainMail(*r, ""), RenderPlainText(*r));
    std::string html = RenderHtmlMail(*r, "stop&go@example.com", kHtmlMailCapacity);
    EXPECT_NE(html.find("<a href=\"mailto:stop%26go@example.com?subject=unsubscribe\">stop&amp;go@example.com</a>"),
              std::string::npos)
        << html;
    // With no unsubscribe address the mail equals the ordinary rendering. Both calls need the same
    // capacity for the comparison to be fair.
    EXPECT_EQ(RenderHtmlMail(*r, "", kHtmlMailCapacity), RenderHtml(*r, kHtmlMailCapacity));
    // An international address: its UTF-8 percent-encoded in the link (RFC
    // 6068), shown as it is; the sender's own address likewise.
    std::strcpy(r->ContactEmail, "j\xC3\xB8rn@\xC3\xB8stby.no");
    html = RenderHtmlMail(*r, "abmelden@zeitung-m\xC3\xBCnchen.de", kHtmlMailCapacity);
    EXPECT_NE(html.find("<a href=\"mailto:abmelden@zeitung-m%C3%BCnchen.de?subject=unsubscribe\">"
                        "abmelden@zeitung-m\xC3\xBCnchen.de</a>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<a href=\"mailto:j%C3%B8rn@%C3%B8stby.no\">j\xC3\xB8rn@\xC3\xB8stby.no</a>"),
              std::string::npos)
        << html;
}

// Bytes of an older 8-bit text are characters of their own: none takes the
// line end after it into a sequence.
TEST(TextToHtml, InvalidUtf8KeepsItsLineEnds) {
    // In UTF-8 the byte E9 opens a three-byte sequence, so a converter that went by the lead byte
    // alone would swallow the "\r\n" behind it.
    EXPECT_EQ(TextToHtmlLines("caf\xE9\r\nbar\n", 10000), "caf\xE9<BR>\nbar<BR>\n");
    // F0 announces four bytes and exactly three line ends follow it, yet each of them still
    // becomes a break. The C3 at the end, with nothing after it, is copied as it is.
    EXPECT_EQ(TextToHtmlLines("\xF0\n\n\n\xC3", 10000), "\xF0<BR>\n<BR>\n<BR>\n\xC3");
    EXPECT_EQ(TextToHtmlLines("\xE0\x80\r\n\xA9", 10000), "\xE0\x80<BR>\n\xA9");  // overlong: three bytes apart
    EXPECT_EQ(TextToHtmlParagraphs("caf\xE9\r\n\r\nbar", 10000), "<P>caf\xE9\n\n<P>bar");
    // The stray byte counts as text: its line is not blank, so the line end before it becomes BR.
    EXPECT_EQ(TextToHtmlParagraphs("One.\n\xE9\r\n\nTwo", 10000), "<P>One.<BR>\n\xE9\n\n<P>Two");
}

// At its capacity a converter stops at the first character (or mark) that does
// not fit; nothing after it is copied, so the output is always a prefix of
// the whole conversion.
TEST(TextToHtml, CapacityCutsAPrefix) {
    // The four-byte character would need 6 bytes. The "c" behind it would still fit, but copying
    // it would leave a gap in the middle of the text.
    EXPECT_EQ(TextToHtmlLines("ab\xF0\x9F\x98\x80" "c", 4), "ab");
    EXPECT_EQ(TextToHtmlParagraphs("ab\xE2\x82\xAC" "c", 7), "<P>ab");
    // P would end at byte 10 of 12 and is still held back, by the same wider margin that breaks
    // need.
    EXPECT_EQ(TextToHtmlParagraphs("a.\n\nb", 12), "<P>a.\n\n");  // no room for the mark
    const std::string texts[] = {
        "Ann Example\r\nAcme \xC3\xA9" "dition\r\n\r\n",
        "One.\r\n\r\nTwo \xF0\x9F\x98\x80 three\n - \nfour\n\n\nfive",
        "caf\xE9\r\nbar\n\xE2\x82\n\x80\x80\n\nend",
    };
    for (const std::string& text : texts) {
        const std::string lines = TextToHtmlLines(text, 10000), paragraphs = TextToHtmlParagraphs(text, 10000);
        // Steps through each capacity from zero to past the full length, so the cut falls inside
        // characters, references and marks alike.
        for (std::size_t capacity = 0; capacity <= paragraphs.size() + 12; ++capacity) {
            const std::string l = TextToHtmlLines(text, capacity), p = TextToHtmlParagraphs(text, capacity);
            EXPECT_LE(l.size(), capacity);
            EXPECT_EQ(lines.compare(0, l.size(), l), 0) << testing::PrintToString(text) << " " << capacity;
            // The opening P is written even when the capacity is below its three bytes, hence the
            // floor of 3.
            EXPECT_LE(p.size(), std::max<std::size_t>(capacity, 3));
            EXPECT_EQ(paragraphs.compare(0, p.size(), p), 0) << testing::PrintToString(text) << " " << capacity;
        }
    }
}

TEST(RenderHtml, Document) {
    Record r = Empty();
    std::strcpy(r->ContactName, "Ann");
    std::strcpy(r->Headline, "<i>Head</i> 50%");
    std::strcpy(r->ReleaseText, "Text %s");
    std::string html = RenderHtml(*r, kHtmlExportCapacity);
    const std::string head = "&lt;i&gt;Head&lt;/i&gt; 50%";
    // The escaped headline is used twice, in the opening and as the headline itself. The sender
    // block "Ann\n\n" goes through the line converter, which gives the two breaks.
    std::string want = Fmt(T(txHtmlOpening), head, T(txHtmlImmediateRelease)) + Fmt(T(txHtmlSender), "Ann<BR>\n<BR>\n") +
                       Fmt(T(txHtmlHeadline), head) + "<P>Text %s" + T(txHtmlEnding) + T(txHtmlClosing);
    EXPECT_EQ(html, want);
    r->ReleaseOnDate = 1;
    std::strcpy(r->ReleaseDate, "1 June");
    EXPECT_NE(RenderHtml(*r, kHtmlExportCapacity).find(Fmt(T(txHtmlReleaseOnFormat), "1 June")), std::string::npos);
}

TEST(RenderAttachments, ViewAndExportedPageNameTheFiles) {
    zarvo::test::Record r = zarvo::test::NewRecord();
    std::strcpy(r->ContactName, "Ann");
    std::strcpy(r->Headline, "News");
    std::strcpy(r->ReleaseText, "Text.");
    // Taken before any file is attached, to compare with at the end of the test.
    const std::string plainBefore = RenderPlainText(*r), htmlBefore = RenderHtml(*r, kHtmlExportCapacity);
    ASSERT_TRUE(AddAttachment(r.get(), "/home/ann/kit/photo.jpg"));
    ASSERT_TRUE(AddAttachment(r.get(), "R&D <b>\xC3\x9C" "bersicht.pdf"));
    const std::string plain = RenderPlainText(*r), html = RenderHtml(*r, kHtmlExportCapacity);
    // The list stands between the release text and the ending, and the plain view shows the second
    // name with its markup characters untouched.
    EXPECT_NE(plain.find("Text.\n\nAttachments:\nphoto.jpg\nR&D <b>\xC3\x9C" "bersicht.pdf\n\n###\n"), std::string::npos)
        << plain;
    EXPECT_EQ(plain.find("/home/ann"), std::string::npos) << "names, not paths";
    EXPECT_NE(html.find("<p>Attachments:<br>\nphoto.jpg<BR>\nR&amp;D &lt;b&gt;\xC3\x9C" "bersicht.pdf<BR>\n</p>\n"),
              std::string::npos)
        << html;
    // Without attachments, the renderings of version 1.
    r->AttachmentCount = 0;
    // Resetting the count is enough to drop the list, although the two entries were not cleared:
    // the renderers go by the count.
    EXPECT_EQ(RenderPlainText(*r), plainBefore);
    EXPECT_EQ(RenderHtml(*r, kHtmlExportCapacity), htmlBefore);
}
