// Publishing on the newsroom: the targets' names, the folder, the order of
// the uploads, and what the messages link.
#include "mailing/Publish.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/BuiltinTexts.h"
#include "base/SafeSave.h"
#include "base/TextFormat.h"
#include "mailing/PressKit.h"
#include "net/MailAttachment.h"

namespace zarvo {

namespace {

// A folder of the target: absolute, no "." or ".." step, no control byte.
bool CleanFolder(std::string_view folder, std::string* out) {
    // On success out gets the folder with empty steps dropped and no slash at its end, except for
    // the root itself: "/a//b/" becomes "/a/b", and "//" becomes "/". On failure out is left as it
    // was.
    if (folder.empty() || folder.front() != '/') return false;
    for (char c : folder)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    std::string clean;
    // The end is included on purpose: with a slash as the last character, at equals the size, the
    // step is empty and adds nothing. substr still accepts that position.
    for (std::size_t at = 1; at <= folder.size();) {
        std::size_t slash = folder.find('/', at);
        if (slash == std::string_view::npos) slash = folder.size();
        const std::string_view step = folder.substr(at, slash - at);
        if (step == "." || step == "..") return false;
        if (!step.empty()) clean += "/" + std::string(step);
        at = slash + 1;
    }
    *out = clean.empty() ? "/" : clean;
    return true;
}

// Splits "user@host:port", where user and port are optional. Without a port t->port keeps its
// default, which NewsroomPasswordKey reads as the scheme's usual port when it is 0. The fields are
// filled while parsing, so after a false return t may be half written; ParseNewsroomTarget
// therefore passes a local one.
bool ParseHostPart(std::string_view part, TNewsroomTarget* t) {
    // The last "@" divides, so a user name that itself holds an "@" stays whole: "ann@desk@host"
    // gives user "ann@desk" and host "host".
    const std::size_t at = part.rfind('@');
    if (at != std::string_view::npos) {
        t->user = part.substr(0, at);
        part = part.substr(at + 1);
        if (t->user.empty()) return false;
    }
    std::string_view portText;
    // A host with colons of its own, as an IPv6 address has, must stand in brackets: "[::1]:2222"
    // gives host "::1" and port 2222. Without brackets the first colon would start the port, and
    // "fe80::1" fails because ":1" is not a number.
    if (!part.empty() && part.front() == '[') {
        const std::size_t close = part.find(']');
        if (close == std::string_view::npos) return false;
        t->host = part.substr(1, close - 1);
        const std::string_view rest = part.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            portText = rest.substr(1);
            if (portText.empty()) return false;
        }
    } else {
        const std::size_t colon = part.find(':');
        t->host = part.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = part.substr(colon + 1);
            if (portText.empty()) return false;
        }
    }
    if (t->host.empty()) return false;
    // User and host are checked together for blanks, control bytes and slashes. Bytes from 0x80 up
    // pass, which is why the comparison is made unsigned.
    for (char c : t->host + t->user) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= ' ' || b == 0x7F || c == '/') return false;
    }
    if (!portText.empty()) {
        // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the
        // range check. Leading zeros count as digits: "00022" is port 22, "000022" is refused.
        if (portText.size() > 5) return false;
        unsigned port = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return false;
        t->port = static_cast<std::uint16_t>(port);
    }
    return true;
}

// The folder: written through the program's safe save, which puts the new
// bytes in a file of their own in the same folder and renames it into place
// only once all of them are on disk.
class TFolderNewsroom final : public TNewsroomConnection {
public:
    explicit TFolderNewsroom(std::string folder) : folder_(std::move(folder)) {}

    // An empty source.path means that the content is in source.bytes; otherwise the file is copied
    // from disk. When the source cannot be opened or read, the save is abandoned instead of
    // committed, so a partial copy does not take the place of what stood under this name.
    bool Put(const std::string& name, const TPublishSource& source, std::string* why) override {
        TSafeSave* save = BeginSafeSave(Path(name));
        if (!save) {
            *why = Path(name) + ": " + SaveFaultText(LastSaveFault());
            return false;
        }
        bool ok = true;
        if (source.path.empty()) {
            ok = SafeSaveWrite(save, source.bytes.data(), source.bytes.size());
        } else {
            std::FILE* in = std::fopen(source.path.c_str(), "rb");
            if (!in) {
                *why = source.path + ": " + std::strerror(errno);
                AbandonSafeSave(save);
                return false;
            }
            // Copied in blocks, so that a large attachment need not fit in memory.
            char block[65536];
            std::size_t n;
            while (ok && (n = std::fread(block, 1, sizeof block, in)) > 0) ok = SafeSaveWrite(save, block, n);
            // fread gives 0 both at the end of the file and on an error, and only ferror tells
            // them apart. It has to be asked before the stream is closed.
            const bool readFailed = std::ferror(in) != 0;
            std::fclose(in);
            if (readFailed) {
                *why = source.path + ": " + std::strerror(EIO);
                AbandonSafeSave(save);
                return false;
            }
        }
        if (!CommitSafeSave(save) || !ok) {
            *why = Path(name) + ": " + SaveFaultText(LastSaveFault());
            return false;
        }
        return true;
    }

    // A file that is not there is an answer, not a failure: it returns true with *found false, and
    // PublishRelease then starts an empty list. Any other error in opening returns false with the
    // reason in why.
    bool Fetch(const std::string& name, std::string* bytes, bool* found, std::string* why) override {
        bytes->clear();
        std::FILE* in = std::fopen(Path(name).c_str(), "rb");
        if (!in) {
            *found = false;
            if (errno == ENOENT) return true;
            *why = Path(name) + ": " + std::strerror(errno);
            return false;
        }
        *found = true;
        char block[65536];
        std::size_t n;
        while ((n = std::fread(block, 1, sizeof block, in)) > 0) bytes->append(block, n);
        const bool failed = std::ferror(in) != 0;
        std::fclose(in);
        if (failed) *why = Path(name) + ": " + std::strerror(EIO);
        return !failed;
    }

private:
    // The root needs its own case, since CleanFolder leaves its slash in place and joining as
    // usual would give "//name".
    std::string Path(const std::string& name) const { return folder_ == "/" ? "/" + name : folder_ + "/" + name; }
    std::string folder_;
};

// Two lists in step: files[i] on disk goes up under the name remote[i].
struct TKitPlan {
    std::vector<TKitFile> files;
    std::vector<std::string> remote;
};

}  // namespace

// Starts by resetting t, and fills it only once the whole text has parsed, so a refused text
// leaves the default target. Empty text is no error: it returns true with that default, and the
// callers tell "not set" from "wrong" this way.
bool ParseNewsroomTarget(std::string_view text, TNewsroomTarget* t) {
    *t = TNewsroomTarget{};
    if (text.empty()) return true;
    for (const auto& [scheme, kind] : {std::pair{std::string_view("sftp://"), TNewsroomKind::kSftp},
                                       std::pair{std::string_view("ftps://"), TNewsroomKind::kFtps}}) {
        // The scheme is matched exactly, in lower case. Text with some other scheme falls through
        // to the folder case below and is refused there, because it does not begin with a slash.
        if (text.substr(0, scheme.size()) != scheme) continue;
        const std::string_view rest = text.substr(scheme.size());
        const std::size_t slash = rest.find('/');
        TNewsroomTarget parsed;
        parsed.kind = kind;
        if (!ParseHostPart(rest.substr(0, slash), &parsed)) return false;
        if (!CleanFolder(slash == std::string_view::npos ? "/" : rest.substr(slash), &parsed.folder)) return false;
        *t = parsed;
        return true;
    }
    TNewsroomTarget folder;
    folder.kind = TNewsroomKind::kFolder;
    if (!CleanFolder(text, &folder.folder)) return false;
    *t = folder;
    return true;
}

// The folder must exist already; it is not created here. stat follows symbolic links, so a link to
// a folder will do.
std::unique_ptr<TNewsroomConnection> OpenFolderNewsroom(const std::string& folder, std::string* why) {
    struct stat st{};
    if (folder.empty() || folder.front() != '/' || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = folder + ": " + std::strerror(folder.empty() || folder.front() != '/' ? ENOENT : errno ? errno : ENOTDIR);
        return nullptr;
    }
    return std::make_unique<TFolderNewsroom>(folder);
}

std::string NewsroomPasswordKey(const TSettings& s) {
    TNewsroomTarget t;
    if (!ParseNewsroomTarget(SlotView(s.NewsroomTarget, sizeof s.NewsroomTarget), &t)) return {};
    if (t.kind != TNewsroomKind::kSftp && t.kind != TNewsroomKind::kFtps) return {};
    const bool sftp = t.kind == TNewsroomKind::kSftp;
    const unsigned port = t.port ? t.port : sftp ? 22 : 21;
    // ParseHostPart took the brackets off; they go back on so that the colons of the host and that
    // of the port stay apart.
    const bool bracket = t.host.find(':') != std::string::npos;
    return std::string("newsroom ") + (sftp ? "sftp://" : "ftps://") + t.user + "@" + (bracket ? "[" : "") + t.host +
           (bracket ? "]" : "") + ":" + std::to_string(port);
}

std::string NewsroomPassphraseKey(const TSettings& s) {
    const std::string_view file = SlotView(s.NewsroomKey, sizeof s.NewsroomKey);
    return file.empty() ? std::string() : "newsroom key " + std::string(file);
}

// The returned function holds its own copies of the key and of the reader, so it may be called
// after store is gone. An empty key, no reader, a failed read and an empty secret all give false;
// the error text is dropped.
std::function<bool(std::string*)> StoredSecret(const std::string& key, const TSecretAccess& store) {
    return [key, read = store.read](std::string* secret) {
        std::string error;
        return !key.empty() && read && read(key, secret, &error) && !secret->empty();
    };
}

std::function<bool(std::string*)> StoredNewsroomPassword(const TSettings& s, const TSecretAccess& store) {
    return StoredSecret(NewsroomPasswordKey(s), store);
}

bool NewsroomConfigured(const TSettings& s) {
    return s.NewsroomTarget[0] != '\0' && s.NewsroomUrl[0] != '\0';
}

std::unique_ptr<TNewsroomConnection> OpenNewsroom(const TSettings& s, const std::function<bool(std::string*)>& password,
                                                  std::string* why,
                                                  const std::function<bool(std::string*)>& passphrase) {
    const std::string text(SlotView(s.NewsroomTarget, sizeof s.NewsroomTarget));
    TNewsroomTarget target;
    // Parsed before the check for a configured newsroom, so that a mistyped target is named as
    // such even while the public address is still empty. An empty target passes here and is
    // reported as not set by the next check.
    if (!ParseNewsroomTarget(text, &target)) {
        *why = Fmt(Txt(txNewsroomBadTarget), text);
        return nullptr;
    }
    if (!NewsroomConfigured(s)) {
        *why = Txt(txNewsroomNoTarget);
        return nullptr;
    }
    if (NewsroomBase(SlotView(s.NewsroomUrl, sizeof s.NewsroomUrl)).empty()) {
        *why = Fmt(Txt(txNewsroomBadUrl), SlotView(s.NewsroomUrl, sizeof s.NewsroomUrl));
        return nullptr;
    }
    switch (target.kind) {
        case TNewsroomKind::kFolder: return OpenFolderNewsroom(target.folder, why);
        case TNewsroomKind::kSftp: {
            TSftpLogin login;
            login.keyFile = SlotView(s.NewsroomKey, sizeof s.NewsroomKey);
            login.knownHosts = SlotView(s.NewsroomKnownHosts, sizeof s.NewsroomKnownHosts);
            login.password = password;
            login.passphrase = passphrase;
            return OpenSftpNewsroom(target, login, why);
        }
        case TNewsroomKind::kFtps: {
            TFtpsLogin login;
            login.password = password;
            return OpenFtpsNewsroom(target, login, why);
        }
        case TNewsroomKind::kNone: break;
    }
    *why = Txt(txNewsroomNoTarget);
    return nullptr;
}

// A recorded name comes first, so a later publication replaces the same page instead of making a
// second one. Without it the name is built from the headline and a time: the embargo's with its
// own offset, else at with offset 0. For an embargoed release the result thus does not depend on
// when it is asked for.
std::string PublicationSlug(const TPressRelease& r, std::int64_t at) {
    // The recorded name names files on the server: only one of ours, never
    // one a damaged or crafted project could point elsewhere with.
    const std::string recorded(SlotView(r.PublishedSlug, kTextSlot));
    if (!recorded.empty() && recorded.front() != '-' && RemoteFileName(recorded) == recorded) return recorded;
    if (r.EmbargoAt != 0) return ReleaseSlug(SlotView(r.Headline, kTextSlot), r.EmbargoAt, r.EmbargoOffsetMinutes);
    return ReleaseSlug(SlotView(r.Headline, kTextSlot), at, 0);
}

// Fixes the name and address before the page exists, so that messages sent earlier can link it.
// PublishedAt stays untouched: it is what tells a page that is up from one merely promised.
// Returns false, with nothing changed, when no newsroom is set or its address is not usable.
bool ReservePublication(TPressRelease* r, const TSettings& s, std::int64_t at) {
    const std::string base = NewsroomBase(SlotView(s.NewsroomUrl, sizeof s.NewsroomUrl));
    if (!NewsroomConfigured(s) || base.empty()) return false;
    const std::string slug = PublicationSlug(*r, at);
    CopyToSlot(r->PublishedSlug, kTextSlot, slug);
    CopyToSlot(r->PublishedUrl, kWebSlot, NewsroomUrl(base, PageFileName(slug)));
    return true;
}

// Uploads in the order of dependence: the kit files, the page that links them, then the index,
// feed and manifest that list the page. The release is changed only after the last upload
// succeeded, so a failure on the way leaves its record as it was, though files already put stay on
// the newsroom. The changes are made in memory; saving the project is left to the caller.
TPublishResult PublishRelease(TPressRelease* r, const TSettings& s, TNewsroomConnection& newsroom, std::int64_t now,
                              std::string* why) {
    if (EmbargoPending(*r, now)) {
        *why = Fmt(Txt(txNewsroomEmbargoed), EmbargoTimeText(*r));
        return TPublishResult::kEmbargoed;
    }
    const std::string base = NewsroomBase(SlotView(s.NewsroomUrl, sizeof s.NewsroomUrl));
    if (base.empty()) {
        *why = Fmt(Txt(txNewsroomBadUrl), SlotView(s.NewsroomUrl, sizeof s.NewsroomUrl));
        return TPublishResult::kFailed;
    }
    const std::string slug = PublicationSlug(*r, now);
    const std::string page = PageFileName(slug);
    const std::string pageUrl = NewsroomUrl(base, page);

    // Every file is checked before the first byte goes up.
    TKitPlan kit{KitFiles(*r), KitRemoteNames(slug, *r)};
    for (const TKitFile& f : kit.files) {
        if (f.error != 0) {
            *why = Fmt(Txt(txNewsroomKitUnreadable), f.path, std::strerror(f.error));
            return TPublishResult::kFailed;
        }
    }
    // The list of releases as the newsroom holds it: a newsroom shared by
    // several machines lists what each of them published.
    std::string manifest;
    bool found = false;
    std::vector<TNewsroomEntry> entries;
    if (!newsroom.Fetch(std::string(kManifestName), &manifest, &found, why)) return TPublishResult::kFailed;
    if (found && !ReadNewsroomManifest(manifest, &entries)) entries.clear();

    std::vector<TKitLink> links;
    // Relies on KitRemoteNames giving one name for each file of KitFiles, in the same order.
    for (std::size_t i = 0; i < kit.files.size(); ++i) {
        if (!newsroom.Put(kit.remote[i], TPublishSource{{}, kit.files[i].path}, why)) return TPublishResult::kFailed;
        links.push_back({AttachmentName(kit.files[i].path), kit.remote[i], FileContentType(kit.files[i].path),
                         kit.files[i].size});
    }
    const std::string site = NewsroomSiteName(*r);
    if (!newsroom.Put(page, TPublishSource{RenderPublishedPage(*r, links, pageUrl, site), {}}, why))
        return TPublishResult::kFailed;

    TNewsroomEntry entry;
    entry.slug = slug;
    entry.headline = SlotView(r->Headline, kTextSlot);
    entry.summary = ReleaseSummary(*r);
    // Publishing again keeps the first date and moves only the updated one.
    entry.published = r->PublishedAt != 0 ? r->PublishedAt : now;
    entry.updated = now;
    UpdateNewsroomEntry(&entries, entry);
    // The manifest goes last, and the chain stops at the first failure: if the index or the feed
    // fails, the stored manifest is still the former one, and the next attempt starts from it.
    if (!newsroom.Put(std::string(kIndexName), TPublishSource{RenderNewsroomIndex(entries, site), {}}, why) ||
        !newsroom.Put(std::string(kFeedName), TPublishSource{RenderAtomFeed(entries, base, site), {}}, why) ||
        !newsroom.Put(std::string(kManifestName), TPublishSource{WriteNewsroomManifest(entries), {}}, why))
        return TPublishResult::kFailed;

    CopyToSlot(r->PublishedSlug, kTextSlot, slug);
    CopyToSlot(r->PublishedUrl, kWebSlot, pageUrl);
    if (r->PublishedAt == 0) r->PublishedAt = now;
    r->PublishedFileCount = static_cast<std::int32_t>(kit.files.size());
    // Name and size of each file as it went up; NewsroomMailLinks compares the kit with these
    // before it links anything.
    for (std::size_t i = 0; i < kit.files.size(); ++i) {
        r->PublishedFiles[i].size = kit.files[i].size;
        CopyToSlot(r->PublishedFiles[i].name, kTextSlot, kit.remote[i]);
    }
    // The timer's work is done.
    r->PublishScheduledAt = 0;
    r->PublishUnit[0] = '\0';
    return TPublishResult::kPublished;
}

// Arranges for the page to go up when the embargo ends. The time and the publish flag in request
// are set here, whatever the caller put in them. acceptSize is cleared too.
TScheduleResult SchedulePublication(TPressRelease* r, const TSettings& s, TScheduleRequest request,
                                    std::string* why) {
    if (!ReservePublication(r, s, r->EmbargoAt)) {
        *why = Txt(txNewsroomNoTarget);
        return TScheduleResult::kRefused;
    }
    request.at = r->EmbargoAt;
    request.publish = true;
    request.acceptSize = false;
    std::string unit;
    const TScheduleResult result = ScheduleSend(request, &unit, why);
    // The address reserved above stays in the release when scheduling fails, but without
    // PublishScheduledAt it does not count as reserved for NewsroomMailLinks.
    if (result != TScheduleResult::kScheduled) return result;
    r->PublishScheduledAt = r->EmbargoAt;
    CopyToSlot(r->PublishUnit, kTextSlot, unit);
    return result;
}

// True with empty links means that no newsroom is set and the messages carry their kit as usual.
// False means that the links would lead nowhere or to other files, with the reason in why. A page
// that is only scheduled is accepted, since its address is already fixed.
bool NewsroomMailLinks(const TPressRelease& r, const TSettings& s, TNewsroomLinks* links, std::string* why) {
    *links = TNewsroomLinks{};
    if (!NewsroomConfigured(s)) return true;
    const bool published = r.PublishedAt != 0 && r.PublishedUrl[0];
    const bool reserved = !published && r.PublishScheduledAt != 0 && r.PublishedUrl[0];
    if (!published && !reserved) {
        *why = Txt(txNewsroomNotPublished);
        return false;
    }
    const std::string url(SlotView(r.PublishedUrl, kWebSlot));
    links->pageUrl = url;
    // With kit links turned off only the page's address is given, and the files are not looked at.
    if (!s.NewsroomLinks) return true;
    const std::string slug(SlotView(r.PublishedSlug, kTextSlot));
    const std::vector<std::string> remote = KitRemoteNames(slug, r);
    const std::vector<TKitFile> files = KitFiles(r);
    // The page's folder: the kit lies beside it.
    const std::string folder = url.substr(0, url.rfind('/') + 1);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string name = AttachmentName(files[i].path);
        if (files[i].error != 0) {
            *why = Fmt(Txt(txNewsroomKitUnreadable), files[i].path, std::strerror(files[i].error));
            return false;
        }
        // A published kit must match what was uploaded, by remote name and size: a file added
        // since, or one grown from 1000 to 1200 bytes, stops here. For a scheduled page nothing is
        // up yet, so there is nothing to compare.
        if (published) {
            bool there = false;
            for (std::int32_t k = 0; k < r.PublishedFileCount && k < kMaxAttachments; ++k)
                there = there || (SlotView(r.PublishedFiles[k].name, kTextSlot) == remote[i] &&
                                  r.PublishedFiles[k].size == files[i].size);
            if (!there) {
                *why = Fmt(Txt(txNewsroomKitChanged), name);
                return false;
            }
        }
        links->kit.push_back({name, folder + remote[i], FileContentType(files[i].path), files[i].size});
    }
    return true;
}

}  // namespace zarvo
