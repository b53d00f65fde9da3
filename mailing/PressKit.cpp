// The press kit's checks before a run.
#include "mailing/PressKit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/Greeting.h"
#include "mailing/MailingRun.h"
#include "mailing/ReleaseMail.h"
#include "media/MediaDirectory.h"
#include "mailmodel/MailAddress.h"
#include "net/MailMessage.h"

namespace zarvo {

std::vector<TKitFile> KitFiles(const TPressRelease& r) {
    std::vector<TKitFile> files;
    for (std::int32_t i = 0; i < r.AttachmentCount && i < kMaxAttachments; ++i) {
        TKitFile f;
        f.path.assign(r.Attachments[i], strnlen(r.Attachments[i], kAttachmentPathSlot - 1));
        // Opened, not only looked at: a file the run cannot read is found now.
        const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st{};
        char probe;
        if (fd < 0) f.error = errno;
        else if (fstat(fd, &st) != 0) f.error = errno;
        else if (!S_ISREG(st.st_mode)) f.error = EISDIR;
        else if (read(fd, &probe, 1) < 0) f.error = errno;
        else f.size = static_cast<std::uint64_t>(st.st_size);
        if (fd >= 0) close(fd);
        files.push_back(f);
    }
    return files;
}

std::uint64_t KitTotal(const std::vector<TKitFile>& files) {
    std::uint64_t total = 0;
    for (const TKitFile& f : files) total += f.size;
    return total;
}

std::string ByteSizeText(std::uint64_t bytes) {
    if (bytes < 1024) return Fmt(Txt(txSizeBytes), static_cast<long>(bytes));
    if (bytes < 1024 * 1024) return Fmt(Txt(txSizeKb), static_cast<long>((bytes + 512) / 1024));
    // One decimal, rounded, in whole numbers so no locale sets the point.
    const std::uint64_t tenths = (bytes * 10 + 512 * 1024) / (1024 * 1024);
    return Fmt(Txt(txSizeMb), static_cast<long>(tenths / 10), static_cast<long>(tenths % 10));
}

bool ConfirmKit(const TMailingContext& ctx) {
    const std::vector<TKitFile> files = KitFiles(*ctx.release);
    for (const TKitFile& f : files) {
        if (f.error == 0) continue;
        ctx.host->MessageBox(kMbWarning, Txt(txStdCaption), Fmt(Txt(txAttachmentUnreadable), f.path, std::strerror(f.error)));
        return false;
    }
    const std::uint64_t total = KitTotal(files), limit = ctx.settings->AttachmentLimit;
    if (limit == 0 || total <= limit || ctx.kitSizeAccepted) return true;
    std::string totalText = ByteSizeText(total), limitText = ByteSizeText(limit);
    // Just over the limit both may round alike: then the bytes say it.
    if (totalText == limitText) {
        totalText = Fmt(Txt(txSizeBytes), static_cast<long>(total));
        limitText = Fmt(Txt(txSizeBytes), static_cast<long>(limit));
    }
    return ctx.host->MessageBox(kMbQuestionYesNo, Txt(txStdCaption), Fmt(Txt(txAttachmentsLarge), totalText, limitText)) ==
           kIdYes;
}

namespace {

// What the Date and Message-ID made as each message goes out may take beyond
// those of now: more digits of the message counter, a day of two digits.
constexpr std::uint64_t kSendTimeFieldsRoom = 24;

}  // namespace

std::uint64_t LargestKitMessage(const TMailingContext& ctx) {
    const TPressRelease& r = *ctx.release;
    const TSettings& s = *ctx.settings;
    const std::string sender(r.ContactEmail, strnlen(r.ContactEmail, kTextSlot - 1));
    const std::string senderName(r.ContactName, strnlen(r.ContactName, kTextSlot - 1));
    const bool grouped = RunGroupSize(s, r) > 1;
    // Where each message goes, as the run addresses it: a group to the sender,
    // Test Mode alone to the test address, else each to its contact.
    auto addressee = [&](const TMediaContact& c) -> std::pair<std::string, std::string> {
        if (grouped) return {sender, senderName};
        if (s.TestMode)
            return IsValidMailAddress(s.TestAddress) ? std::pair<std::string, std::string>{s.TestAddress, ""}
                                                     : std::pair{sender, senderName};
        return {c.EMail, c.Name};
    };
    std::vector<const TMediaContact*> waiting;
    for (std::int32_t i = 0; ctx.directory && i < ctx.directory->Count(); ++i)
        if (ctx.directory->Items(i)->State == rsSelected) waiting.push_back(ctx.directory->Items(i));

    const TMailContent toSender = ReleaseMail(r, s, sender, senderName, ctx.attachments);
    std::uint64_t largest = MailMessageSize(toSender);
    if (HasPlaceholders(r)) {
        // Each contact's own release: its body differs with its name too.
        for (const TMediaContact* c : waiting) {
            const TPersonalRelease own(r, c);
            const auto [to, name] = addressee(*c);
            largest = std::max(largest, MailMessageSize(ReleaseMail(own.Release(), s, to, name, ctx.attachments)));
        }
    } else {
        // The same release to everyone: messages differ only in their To line.
        const std::uint64_t senderHeader = ComposeMailHeader(toSender, "", "", "").size();
        const std::uint64_t base = largest;
        TMailContent one = toSender;
        for (const TMediaContact* c : waiting) {
            std::tie(one.to, one.toName) = addressee(*c);
            const std::uint64_t header = ComposeMailHeader(one, "", "", "").size();
            if (header > senderHeader) largest = std::max(largest, base + (header - senderHeader));
        }
    }
    return largest + kSendTimeFieldsRoom;
}

std::string KitServerLimitProblem(const TMailingContext& ctx, const TSmtpExtensions& offered) {
    if (ctx.release->AttachmentCount <= 0 || offered.maxSize == 0) return {};
    const std::uint64_t size = LargestKitMessage(ctx);
    if (size <= offered.maxSize) return {};
    return Fmt(Txt(txServerSizeLimit), ctx.settings->SmtpServer, ByteSizeText(offered.maxSize), ByteSizeText(size));
}

}  // namespace zarvo
