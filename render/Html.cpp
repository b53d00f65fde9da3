// HTML rendering of a release record and its two text converters.
#include "Html.h"

#include <array>
#include <cstdint>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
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

}  // namespace

std::string TextToHtmlLines(std::string_view text, std::size_t capacity) {
    std::string out;
    ForEachCharacter(text, [&](std::string_view ch) {
        if (ch[0] == '\r') return;
        if (ch[0] == '\n') {
            if (out.size() + 10 < capacity) out += "<BR>\n";
        } else if (out.size() + ch.size() <= capacity) {
            out += ch;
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
        if (out.size() + ch.size() <= capacity) out += ch;
        if (c == 2) {
            if (out.size() + 10 < capacity) out += "<P>";
            c = 0;
        }
    });
    return out;
}

std::string RenderHtml(const TPressRelease& r, std::size_t capacity) {
    std::string line = r.ReleaseOnDate == 0 ? std::string(Txt(txHtmlImmediateRelease))
                                            : Fmt(Txt(txHtmlReleaseOnFormat), r.ReleaseDate);
    std::string doc = Fmt(Txt(txHtmlOpening), r.Headline, line);
    auto append = [&](const std::string& piece) {
        if (doc.size() < capacity) doc += piece;
    };
    append(Fmt(Txt(txHtmlSender), TextToHtmlLines(RenderSenderBlock(r), 10000)));
    append(Fmt(Txt(txHtmlHeadline), r.Headline));
    append(TextToHtmlParagraphs(r.ReleaseText, 10000));
    append(Txt(txHtmlClosing));
    doc.resize(Utf8PrefixLength(doc, capacity));
    return doc;
}

}  // namespace zarvo
