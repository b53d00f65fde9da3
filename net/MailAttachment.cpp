// Content types, file names and sizes of a message's attachments.
#include "net/MailAttachment.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "net/MailMessage.h"

namespace zarvo {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::string LowerExtension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// Text by the program's UTF-8 rule; a sequence cut at the end of head counts.
bool LooksLikeText(std::string_view head, bool* eightBit) {
    *eightBit = false;
    for (std::size_t i = 0; i < head.size();) {
        const unsigned char b = static_cast<unsigned char>(head[i]);
        if (b < 0x20 && b != '\t' && b != '\r' && b != '\n' && b != '\f') return false;
        if (b == 0x7F) return false;
        if (b < 0x80) {
            ++i;
            continue;
        }
        *eightBit = true;
        std::uint32_t cp = 0;
        const std::size_t n = Utf8Decode(head, i, cp);
        // A character cut by the end of the sniffed bytes is no fault of the file.
        if (n == 0) return head.size() >= kContentSniffBytes && head.size() - i < 4 && (b & 0xC0) == 0xC0;
        i += n;
    }
    return true;
}

}  // namespace

std::string SniffContentType(std::string_view head, std::string_view name) {
    const std::string ext = LowerExtension(name);
    if (StartsWith(head, "\xFF\xD8\xFF")) return Txt(txTypeJpeg);
    if (StartsWith(head, "\x89PNG\r\n\x1A\n")) return Txt(txTypePng);
    if (StartsWith(head, "GIF87a") || StartsWith(head, "GIF89a")) return Txt(txTypeGif);
    if (StartsWith(head, "RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return Txt(txTypeWebp);
    if (StartsWith(head, "%PDF-")) return Txt(txTypePdf);
    if (StartsWith(head, std::string_view("PK\x03\x04", 4))) {
        struct { const char* ext; TextId type; } office[] = {
            {"docx", txTypeDocx}, {"xlsx", txTypeXlsx}, {"pptx", txTypePptx},
            {"odt", txTypeOdt},   {"ods", txTypeOds},   {"odp", txTypeOdp},
        };
        for (const auto& o : office)
            if (ext == o.ext) return Txt(o.type);
        return Txt(txTypeZip);
    }
    bool eightBit = false;
    if (!LooksLikeText(head, &eightBit)) return Txt(txTypeOctetStream);
    if (ext == "svg" && head.find("<svg") != std::string_view::npos) return Txt(txTypeSvg);
    return eightBit ? Fmt(Txt(txTypeTextCharset), Txt(txTypePlain), Txt(txCharsetUtf8)) : std::string(Txt(txTypePlain));
}

namespace {

TContentTypeRefiner gRefiner = nullptr;

// The rule's own answer, before any refiner.
std::string RuleContentType(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Txt(txTypeOctetStream);
    char head[kContentSniffBytes];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = read(fd, head + got, sizeof head - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    return SniffContentType(std::string_view(head, got), AttachmentName(path));
}

}  // namespace

void SetContentTypeRefiner(TContentTypeRefiner refiner) {
    gRefiner = refiner;
}

bool IsPlainContentType(std::string_view type) {
    // RFC 2045 token characters: printable ASCII but space and tspecials.
    auto token = [](std::string_view t) {
        if (t.empty() || t.size() > 127) return false;
        for (char c : t)
            if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos)
                return false;
        return true;
    };
    const std::size_t slash = type.find('/');
    return slash != std::string_view::npos && token(type.substr(0, slash)) && token(type.substr(slash + 1));
}

std::string FileContentType(const std::string& path) {
    return RefinedContentType(RuleContentType(path), path);
}

std::string HeadContentType(std::string_view head, const std::string& path) {
    return RefinedContentType(SniffContentType(head.substr(0, kContentSniffBytes), AttachmentName(path)), path);
}

std::string RefinedContentType(std::string type, const std::string& path) {
    // Only what the rule cannot tell is asked of the desktop, so the types
    // it knows go out alike from the window and the command line.
    if (gRefiner && type == Txt(txTypeOctetStream)) {
        const std::string refined = gRefiner(path);
        if (IsPlainContentType(refined)) type = refined;
    }
    return type;
}

std::string AttachmentName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ComposeAttachmentHeader(std::string_view contentType, std::string_view name) {
    // The ASCII name: every character a header parameter cannot carry as it
    // is (8-bit, control, quote, backslash) made '_', a whole UTF-8 character at a time.
    std::string ascii;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = Utf8CharLength(name, i);
        const unsigned char b = static_cast<unsigned char>(name[i]);
        ascii += n == 1 && b >= 0x20 && b < 0x7F && b != '"' && b != '\\' ? static_cast<char>(b) : '_';
        i += n;
    }
    if (ascii.empty()) ascii = Txt(txAttachmentNoName);
    std::string extended;
    if (ascii != name) {
        // RFC 2231: utf-8'' and the name percent-encoded, in continuations of
        // at most kParamSection characters that never split an escape.
        constexpr std::size_t kParamSection = 60;
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string encoded = "utf-8''", section;
        std::vector<std::string> sections;
        for (unsigned char b : name) {
            const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                               std::strchr("!#$&+-.^_`|~", b) != nullptr;
            std::string piece = plain && b ? std::string(1, static_cast<char>(b))
                                           : std::string{'%', kHex[b >> 4], kHex[b & 0x0F]};
            if (encoded.size() + piece.size() > kParamSection) {
                sections.push_back(encoded);
                encoded.clear();
            }
            encoded += piece;
        }
        sections.push_back(encoded);
        for (std::size_t k = 0; k < sections.size(); ++k)
            extended += Fmt(Txt(txAttachmentNameSection), static_cast<int>(k), sections[k]);
    } else {
        extended = Fmt(Txt(txAttachmentPlainName), ascii);
    }
    // Readers that take only name= (no RFC 2231) get the true name as RFC 2047
    // encoded words inside the quotes, as the common mail libraries write it.
    constexpr std::size_t kNameLead = 7;  // ' name="'
    const std::string shown = ascii == name ? ascii : EncodeHeaderWords(name, kNameLead);
    return Fmt(Txt(txAttachmentPartHeader), contentType, shown, extended);
}

std::uint64_t Base64BodySize(std::uint64_t n) {
    const std::uint64_t chars = (n + 2) / 3 * 4;
    const std::uint64_t lines = (chars + 75) / 76;
    return chars + 2 * lines;
}

}  // namespace zarvo
