// Reading a MIME message through GMime.
#include "mailing/MimeRead.h"

#include <mutex>

namespace zarvo {

void InitGMime() {
    static std::once_flag once;
    // A thread that arrives while another is still inside g_mime_init waits here until it has
    // returned, so no parse begins on half-built tables.
    std::call_once(once, [] { g_mime_init(); });
}

TRef<GMimeMessage> ParseMessage(std::string_view bytes) {
    InitGMime();
    TRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    TRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    // The caller owns the returned message; the stream and the parser lose this function's
    // references on return.
    return TRef<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

std::string PartBytes(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    TRef<GMimeStream> mem(g_mime_stream_mem_new());
    // Writing through the wrapper undoes the transfer encoding; its underlying stream would give
    // the encoded bytes.
    g_mime_data_wrapper_write_to_stream(content, mem.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    // The array belongs to mem, so it is copied before mem goes; copying by length keeps zero
    // bytes inside an attachment.
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

std::string PartText(GMimeObject* object) {
    if (GMIME_IS_TEXT_PART(object)) {
        char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(object));
        std::string r = text ? text : "";
        g_free(text);
        return r;
    }
    // A multipart has no content of its own and gives an empty string.
    return GMIME_IS_PART(object) ? PartBytes(GMIME_PART(object)) : std::string();
}

bool IsType(GMimeObject* object, const char* type, const char* subtype) {
    GMimeContentType* ct = g_mime_object_get_content_type(object);
    return ct && g_mime_content_type_is_type(ct, type, subtype);
}

}  // namespace zarvo
