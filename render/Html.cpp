// HTML rendering of a release record and its two text converters.
#include "Html.h"

#include <array>
#include <cstdint>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/PressKit.h"
#include "mailmodel/MailAddress.h"
#include "render/Newsroom.h"
#include "render/PlainText.h"

namespace zarvo {

namespace {

// Characters that end a blank stretch between paragraphs, by their first byte.
// Every character from 0x80 up counts (a multi-byte UTF-8 character, or a
// byte of an older 8-bit text), so accented letters are letters here.
constexpr std::array<bool, 256> MakeParagraphText() {
    std::array<bool, 256> t{};
    for (int b = '0'; b <= '9'; ++b) t[b] = true;
    for (int b = 'A'; b <= 'Z'; ++b) t[b] = true;
    for (int b = 'a'; b <= 'z'; ++b) t[b] = true;
    for (int b = 0x80; b <= 0xFF; ++b) t[b] = true;
    t['.'] = t[','] = t[';'] = true;
    return t;
}
constexpr auto kParagraphText = MakeParagraphText();

// Walks text by character (see Utf8CharLength), calling put(character) for
// each until put returns false, which a converter does at the first piece of
// output that does not fit: its output is then a prefix of what it would be
// with room to spare, never a text with a piece missing in its middle.
template <class Put>
void ForEachCharacter(std::string_view text, Put put) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t k = Utf8CharLength(text, i);
        if (!put(text.substr(i, k))) return;
        i += k;
    }
}

// A line feed's markup needs its own length and a margin of room: it goes in
// only while the output is more than 10 bytes short of the capacity.
bool RoomForMarkup(const std::string& out, std::size_t capacity) {
    return out.size() + 10 < capacity;
}

bool RoomFor(const std::string& out, std::string_view ch, std::size_t capacity) {
    return out.size() + ch.size() <= capacity;
}

// One character of the user's text into the markup, escaped; false (nothing
// added) when its whole reference does not fit.
bool AppendHtmlText(std::string& out, std::string_view ch, std::size_t capacity) {
    const std::string piece = EscapeHtml(ch);
    if (!RoomFor(out, piece, capacity)) return false;
    out += piece;
    return true;
}

// The capacity of each converter's result within the page.
constexpr std::size_t kPieceCapacity = 10000;

std::string HtmlContactPiece(std::string_view text, TContactPiece piece) {
    std::string shown = TextToHtmlLines(text, kPieceCapacity);
    std::string target;
    if (piece == cpEmail && IsValidMailAddress(std::string(text).c_str())) target = MailtoUri(text);
    if (piece == cpWeb) target = WebLinkTarget(text);
    if (target.empty()) return shown;
    return Fmt(Txt(txHtmlLink), EscapeHtml(target, true), shown);
}

std::string SenderBlockHtml(const TPressRelease& r) {
    std::string block = RenderSenderBlockAs(r, HtmlContactPiece);
    // Fields filled to the brim with characters that need references: the
    // block without links, cut by whole characters, keeps the page whole.
    if (block.size() > kPieceCapacity) block = TextToHtmlLines(RenderSenderBlock(r), kPieceCapacity);
    return block;
}

std::string RenderPage(const TPressRelease& r, const THtmlPageParts& parts, std::size_t capacity) {
    std::string line = r.ReleaseOnDate == 0 ? std::string(Txt(txHtmlImmediateRelease))
                                            : Fmt(Txt(txHtmlReleaseOnFormat), r.ReleaseDate);
    std::string doc = parts.opening.empty() ? Fmt(Txt(txHtmlOpening), EscapeHtml(r.Headline), EscapeHtml(line))
                                            : parts.opening;
    auto append = [&](const std::string& piece) {
        if (doc.size() < capacity) doc += piece;
    };
    // The embargo first, above the release line that ends the opening:
    // whoever reads a line of the release reads that.
    if (parts.embargo && r.EmbargoAt != 0) {
        const std::size_t releaseLine = doc.rfind("<p><b>");
        doc.insert(releaseLine == std::string::npos ? doc.size() : releaseLine,
                   Fmt(Txt(txEmbargoHtmlLines), EscapeHtml(EmbargoTimeText(r))));
    }
    if (parts.links && !parts.links->pageUrl.empty()) {
        const std::string url = EscapeHtml(parts.links->pageUrl, true);
        append(Fmt(Txt(txOnlineHtmlLine), url, EscapeHtml(parts.links->pageUrl)));
    }
    append(Fmt(Txt(txHtmlSender), SenderBlockHtml(r)));
    append(Fmt(Txt(txHtmlHeadline), EscapeHtml(r.Headline)));
    append(TextToHtmlParagraphs(r.ReleaseText, kPieceCapacity));
    if (parts.links && !parts.links->kit.empty()) {
        std::string items;
        for (const TKitLink& k : parts.links->kit)
            items += Fmt(Txt(txKitLinkHtmlLine), EscapeHtml(k.href, true), EscapeHtml(k.name),
                         EscapeHtml(ByteSizeText(k.size)), EscapeHtml(k.type));
        append(Fmt(Txt(txKitLinksHtml), items));
    } else if (const std::string names = AttachmentNames(r); !names.empty()) {
        append(Fmt(Txt(txHtmlAttachments), TextToHtmlLines(names, kPieceCapacity)));
    }
    append(Txt(txHtmlEnding));
    if (!parts.closingExtra.empty()) append(parts.closingExtra);
    if (!parts.unsubscribe.empty()) {
        std::string link = Fmt(Txt(txHtmlLink), EscapeHtml(MailtoUri(parts.unsubscribe, Txt(txUnsubscribeQuery)), true),
                               EscapeHtml(parts.unsubscribe));
        append(Fmt(Txt(txHtmlUnsubscribe), Fmt(EscapeHtml(Txt(txUnsubscribeNote)), link)));
    }
    append(Txt(txHtmlClosing));
    doc.resize(Utf8PrefixLength(doc, capacity));
    return doc;
}

}  // namespace

std::string EscapeHtml(std::string_view text, bool attribute) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += attribute ? "&quot;" : "\""; break;
            case '\'': out += attribute ? "&#39;" : "'"; break;
            default: out += c; break;
        }
    }
    return out;
}

std::string WebLinkTarget(std::string_view address) {
    if (address.empty()) return {};
    for (char c : address) {
        auto b = static_cast<unsigned char>(c);
        if (b <= ' ' || b >= 0x7F) return {};
    }
    auto startsWith = [&](std::string_view prefix) {
        if (address.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = address[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    if (startsWith("http://") || startsWith("https://")) return std::string(address);
    // A scheme of another kind (javascript:, file:, ...) is never made a link.
    std::size_t colon = address.find(':'), slash = address.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return {};
    if (address.front() == '/') return {};
    return "https://" + std::string(address);
}

std::string TextToHtmlLines(std::string_view text, std::size_t capacity) {
    std::string out;
    ForEachCharacter(text, [&](std::string_view ch) {
        if (ch[0] == '\r') return true;
        if (ch[0] == '\n') {
            if (!RoomForMarkup(out, capacity)) return false;
            out += "<BR>\n";
            return true;
        }
        return AppendHtmlText(out, ch, capacity);
    });
    return out;
}

std::string TextToHtmlParagraphs(std::string_view text, std::size_t capacity) {
    std::string out = "<P>";
    int c = 0;
    // After a line feed, what follows it up to the next character that ends a
    // blank stretch waits here: only then is it known whether the line feed
    // was a line break of its own (it gets "<BR>") or the first of a
    // paragraph break.
    std::string pending;
    bool stopped = false;
    auto put = [&](std::string_view piece) {
        if (stopped || !RoomFor(out, piece, capacity)) return !(stopped = true);
        out += piece;
        return true;
    };
    auto putMarkup = [&](std::string_view markup) {
        if (stopped || !RoomForMarkup(out, capacity)) return !(stopped = true);
        out += markup;
        return true;
    };
    ForEachCharacter(text, [&](std::string_view ch) {
        auto b = static_cast<unsigned char>(ch[0]);
        if (b == '\r') return true;
        const std::string piece = EscapeHtml(ch);
        if (b == '\n') {
            if (++c == 1) {
                pending = "\n";
                return true;
            }
            // The second line feed: a paragraph break.
            if (!put(pending) || !put(piece) || !putMarkup("<P>")) return false;
            pending.clear();
            c = 0;
            return true;
        }
        if (kParagraphText[b]) {
            if (c == 1) {
                // A single line break inside a paragraph: a browser would show a blank.
                if (!putMarkup("<BR>") || !put(pending)) return false;
                pending.clear();
            }
            c = 0;
        }
        if (c == 1) {
            pending += piece;
            return true;
        }
        return put(piece);
    });
    // A line break at the very end breaks no line.
    put(pending);
    return out;
}

std::string RenderHtml(const TPressRelease& r, std::size_t capacity) {
    return RenderPage(r, THtmlPageParts{}, capacity);
}

std::string RenderHtmlMail(const TPressRelease& r, std::string_view unsubscribe, std::size_t capacity,
                           const TNewsroomLinks* links) {
    THtmlPageParts parts;
    parts.unsubscribe = unsubscribe;
    parts.links = links;
    return RenderPage(r, parts, capacity);
}

std::string RenderHtmlPage(const TPressRelease& r, const THtmlPageParts& parts, std::size_t capacity) {
    return RenderPage(r, parts, capacity);
}

}  // namespace zarvo
