// HTML rendering of a release record and its two text converters.
#include "Html.h"

#include <array>
#include <cstdint>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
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

}  // namespace

std::string TextToHtmlLines(std::string_view text, std::size_t capacity) {
    std::string out;
    ForEachCharacter(text, [&](std::string_view ch) {
        if (ch[0] == '\r') return true;
        if (ch[0] == '\n') {
            if (!RoomForMarkup(out, capacity)) return false;
            out += "<BR>\n";
            return true;
        }
        if (!RoomFor(out, ch, capacity)) return false;
        out += ch;
        return true;
    });
    return out;
}

std::string TextToHtmlParagraphs(std::string_view text, std::size_t capacity) {
    std::string out = "<P>";
    int c = 0;
    ForEachCharacter(text, [&](std::string_view ch) {
        auto b = static_cast<unsigned char>(ch[0]);
        if (b == '\r') return true;
        if (b == '\n') ++c;
        if (kParagraphText[b]) c = 0;
        if (!RoomFor(out, ch, capacity)) return false;
        out += ch;
        if (c == 2) {
            if (!RoomForMarkup(out, capacity)) return false;
            out += "<P>";
            c = 0;
        }
        return true;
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
