// A message read back from the text a run sends. GMime parses it: the same
// parser the returned mail goes through, so the preview shows what a mail
// program makes of the message rather than what the program meant to write.
#include "mailing/MessagePreview.h"

#include <strings.h>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/Greeting.h"
#include "mailing/MimeRead.h"
#include "mailmodel/MailAddress.h"
#include "net/MailMessage.h"

namespace zarvo {

TMailContent ContactMessage(const TMailingContext& ctx, const TMediaContact* contact) {
    const TPressRelease& rel = *ctx.release;
    // A message of its own where the run gives each contact one; else the
    // group's, which carries no contact's details.
    if (contact && RunGroupSize(*ctx.settings, rel) == 1) return GroupMessage(contact->EMail, contact->Name, ctx, contact);
    return GroupMessage(rel.ContactEmail, rel.ContactName, ctx, nullptr);
}

namespace {

bool StructureField(const char* name) {
    return strcasecmp(name, "MIME-Version") == 0 || strncasecmp(name, "Content-", 8) == 0;
}

struct TWalk {
    TMessagePreview& out;
    bool plainSeen = false, htmlSeen = false;
};

void Walk(GMimeObject* object, TWalk& walk) {
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* mp = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) Walk(g_mime_multipart_get_part(mp, i), walk);
        return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    if (!g_mime_part_is_attachment(part)) {
        // The first of each kind: a message carries one of each.
        if (IsType(object, "text", "plain") && !walk.plainSeen) {
            walk.out.plain = PartText(object);
            walk.plainSeen = true;
            return;
        }
        if (IsType(object, "text", "html") && !walk.htmlSeen) {
            walk.out.html = PartText(object);
            walk.htmlSeen = true;
            return;
        }
    }
    TPreviewFile file;
    if (const char* name = g_mime_part_get_filename(part)) file.name = name;
    if (GMimeContentType* ct = g_mime_object_get_content_type(object)) {
        char* type = g_mime_content_type_get_mime_type(ct);
        file.contentType = type ? type : "";
        g_free(type);
    }
    file.size = PartBytes(part).size();
    walk.out.files.push_back(std::move(file));
}

void Read(std::string_view text, TMessagePreview& out) {
    TRef<GMimeMessage> m = ParseMessage(text);
    if (!m) return;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(m.get()));
    for (int i = 0; headers && i < g_mime_header_list_get_count(headers); ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
        const char* name = g_mime_header_get_name(h);
        if (!name || StructureField(name)) continue;
        const char* value = g_mime_header_get_value(h);
        out.fields.push_back({name, value ? value : ""});
    }
    TWalk walk{out};
    if (GMimeObject* body = g_mime_message_get_mime_part(m.get())) Walk(body, walk);
}

}  // namespace

TMessagePreview PreviewMail(const TMailContent& mail) {
    TMessagePreview out;
    out.source = MailMessageText(mail);
    if (out.source.empty() && !mail.attachments.empty()) {
        // Which file stops it, and the message as far as it can be made.
        TMailContent bare = mail;
        bare.attachments.clear();
        for (const TMailAttachment& a : mail.attachments) {
            TMailContent one = bare;
            one.attachments.push_back(a);
            if (MailMessageText(one).empty()) {
                if (out.problem.empty()) out.problem = Fmt(Txt(txPreviewFileUnreadable), a.path);
                out.files.push_back({a.name, a.contentType, 0});
            } else {
                bare.attachments.push_back(a);
            }
        }
        out.source = MailMessageText(bare);
        std::vector<TPreviewFile> unreadable = std::move(out.files);
        out.files.clear();
        Read(out.source, out);
        for (TPreviewFile& f : unreadable) out.files.push_back(std::move(f));
        return out;
    }
    Read(out.source, out);
    return out;
}

TMessagePreview PreviewContact(const TMailingContext& ctx, const TMediaContact* contact) {
    TMailContent mail = ContactMessage(ctx, contact);
    mail.utf8Header = NeedsSmtpUtf8(mail.from) || NeedsSmtpUtf8(mail.to);
    return PreviewMail(mail);
}

std::string PreviewField(const TMessagePreview& preview, std::string_view name) {
    for (const TPreviewField& f : preview.fields)
        if (f.name.size() == name.size() && strncasecmp(f.name.c_str(), name.data(), name.size()) == 0) return f.value;
    return {};
}

}  // namespace zarvo
