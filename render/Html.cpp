// HTML rendering of a release record and its two text converters.
#include "Html.h"

#include <array>
#include <cstdint>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "net/MailAddress.h"
#include "render/PlainText.h"

namespace zarvo {

namespace {

// Characters that end a blank stretch between paragraphs. Every byte of a
// multi-byte UTF-8 character counts, so accented letters are letters here.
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

std::size_t SequenceLength(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// Walks text by character, calling emit(char text) for each; a character that
// would not fit whole within capacity is dropped, never split.
template <class Emit>
void ForEachCharacter(std::string_view text, Emit emit) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t k = std::min(SequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
        emit(text.substr(i, k));
        i += k;
    }
}

// One character of the user's text into the markup, escaped, and only whole:
// a reference is never cut at the capacity.
void AppendHtmlText(std::string& out, std::string_view ch, std::size_t capacity) {
    std::string piece = EscapeHtml(ch);
    if (out.size() + piece.size() <= capacity) out += piece;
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

std::string RenderPage(const TPressRelease& r, std::string_view unsubscribe, std::size_t capacity) {
    std::string line = r.ReleaseOnDate == 0 ? std::string(Txt(txHtmlImmediateRelease))
                                            : Fmt(Txt(txHtmlReleaseOnFormat), r.ReleaseDate);
    std::string doc = Fmt(Txt(txHtmlOpening), EscapeHtml(r.Headline), EscapeHtml(line));
    auto append = [&](const std::string& piece) {
        if (doc.size() < capacity) doc += piece;
    };
    append(Fmt(Txt(txHtmlSender), SenderBlockHtml(r)));
    append(Fmt(Txt(txHtmlHeadline), EscapeHtml(r.Headline)));
    append(TextToHtmlParagraphs(r.ReleaseText, kPieceCapacity));
    append(Txt(txHtmlEnding));
    if (!unsubscribe.empty()) {
        std::string link = Fmt(Txt(txHtmlLink), EscapeHtml(MailtoUri(unsubscribe, Txt(txUnsubscribeQuery)), true),
                               EscapeHtml(unsubscribe));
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
        if (ch[0] == '\r') return;
        if (ch[0] == '\n') {
            if (out.size() + 10 < capacity) out += "<BR>\n";
        } else {
            AppendHtmlText(out, ch, capacity);
        }
    });
    return out;
}

std::string TextToHtmlParagraphs(std::string_view text, std::size_t capacity) {
    std::string out = "<P>";
    int c = 0;
    ForEachCharacter(text, [&](std::string_view ch) {
        auto b = static_cast<unsigned char>(ch[0]);
        if (b == '\r') return;
        if (b == '\n') ++c;
        if (kParagraphText[b]) c = 0;
        AppendHtmlText(out, ch, capacity);
        if (c == 2) {
            if (out.size() + 10 < capacity) out += "<P>";
            c = 0;
        }
    });
    return out;
}

std::string RenderHtml(const TPressRelease& r, std::size_t capacity) {
    return RenderPage(r, {}, capacity);
}

std::string RenderHtmlMail(const TPressRelease& r, std::string_view unsubscribe, std::size_t capacity) {
    return RenderPage(r, unsubscribe, capacity);
}

}  // namespace zarvo
