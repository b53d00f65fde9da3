// The note that an embargoed release is public, sent through the mailing run.
#include "mailing/PublicNote.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/ReleaseMail.h"
#include "project/MarkJournal.h"
#include "render/Newsroom.h"

namespace zarvo {

namespace {

// Reads at most size - 1 bytes, so a slot without a terminator still gives a bounded string.
std::string Slot(const char* slot, std::size_t size) {
    return std::string(slot, strnlen(slot, size - 1));
}

std::string Headline(const TPressRelease& r) {
    const std::string headline = Slot(r.Headline, kTextSlot);
    return headline.empty() ? Slot(r.Subject, kTextSlot) : headline;
}

// The owed contacts, each a copy waiting in a directory of its own: the run
// marks the copies, never the release's contacts.
std::shared_ptr<TMediaDirectory> OwedDirectory(const TPublicNoteRequest& q) {
    auto dir = std::make_shared<TMediaDirectory>();
    // These indices belong to q.directory. The copies are numbered anew from 0, which is why
    // RecordReached goes by Id and not by index.
    for (std::int32_t i : PublicNoteOwed(*q.release, *q.directory, *q.marks)) {
        TMediaContact* c = NewMediaContact();
        *c = *q.directory->Items(i);
        // An owed contact stands at rsSent from the release's own run. The copy has to wait again,
        // and RecordReached later reads the state that the note's run left on it.
        c->State = rsSelected;
        if (dir->Add(c) < 0) {
            // A copy the directory refuses is freed here, and the contacts after it stay out of
            // this run. They remain owed, because their Ids are not recorded.
            FreeBlock(c);
            break;
        }
    }
    return dir;
}

// Records in the release the copies the note reached, or may have reached:
// one whose message went whole but was never confirmed is not mailed twice.
std::int32_t RecordReached(const TMediaDirectory& dir, TPressRelease* r) {
    std::int32_t n = 0;
    for (std::int32_t i = 0; i < dir.Count() && r->PublicNoteCount < kMaxSelection; ++i) {
        const TMediaContact& c = *dir.Items(i);
        if (c.State != rsSent && c.State != rsUnconfirmed) continue;
        r->PublicNoteIds[r->PublicNoteCount++] = c.Id;
        ++n;
    }
    return n;
}

}  // namespace

// ReservePublication fills PublishedUrl before the page exists, so the address alone proves
// nothing: PublishedAt must be set as well.
bool PublicNoteDue(const TPressRelease& r, std::int64_t now) {
    return r.TellOnLift != 0 && r.EmbargoAt != 0 && !EmbargoPending(r, now) && r.PublishedAt != 0 &&
           r.PublishedUrl[0] != '\0';
}

std::vector<std::int32_t> PublicNoteOwed(const TPressRelease& r, const TMediaDirectory& dir,
                                         const TContactMarks& marks) {
    // The count comes from the project's record. Clamped, a negative or oversized one cannot take
    // the range outside the array.
    const std::unordered_set<std::int32_t> told(r.PublicNoteIds,
                                                r.PublicNoteIds + std::clamp(r.PublicNoteCount, 0, kMaxSelection));
    std::vector<std::int32_t> owed;
    for (std::int32_t i = 0; i < dir.Count(); ++i) {
        const TMediaContact& c = *dir.Items(i);
        if (c.State == rsSent && ContactMark(marks, c) == cmNone && !told.count(c.Id)) owed.push_back(i);
    }
    return owed;
}

TMailContent PublicNoteMail(const TPressRelease& r, const TSettings& s, std::string_view to, std::string_view toName) {
    TMailContent mail = ReleaseMailHeader(r, s, to, toName);
    const std::string headline = Headline(r);
    mail.subject = Fmt(Txt(txPublicNoteSubject), headline);
    std::string text = Fmt(Txt(txPublicNotePlain), headline, Slot(r.PublishedUrl, kWebSlot));
    if (!mail.unsubscribe.empty()) text += Fmt(Txt(txPlainUnsubscribe), Fmt(Txt(txUnsubscribeNote), mail.unsubscribe));
    mail.parts.push_back({mkPlain, text});
    return mail;
}

TRunContent PublicNoteContent(const TPressRelease& r, const TSettings& s) {
    TRunContent content;
    content.subject = Fmt(Txt(txPublicNoteSubject), Headline(r));
    content.mode = Txt(txPublicNoteMode);
    // The function keeps both references, so the settings as well as the release must outlive the
    // returned content.
    content.message = [&r, &s](std::string_view to, std::string_view toName) {
        return PublicNoteMail(r, s, to, toName);
    };
    return content;
}

TPublicNoteResult SendPublicNote(const TPublicNoteRequest& q, std::int64_t now, const TMailingRunner& runner,
                                 const std::function<bool()>& save) {
    TPublicNoteResult result;
    TPressRelease& r = *q.release;
    if (!PublicNoteDue(r, now)) return result;
    // A note run that was killed: what its journal says it reached counts first.
    const std::string journalPath = MarkJournalPath(q.projectFileName, kPublicNoteJournal);
    if (struct stat st {}; !journalPath.empty() && ::lstat(journalPath.c_str(), &st) == 0) {
        // The journal's marks land on fresh copies of the contacts still owed. RecordReached turns
        // them into Ids in the release, and save runs before the journal is unlinked. If save
        // fails, the journal stays and the next call reads it again.
        const std::shared_ptr<TMediaDirectory> left = OwedDirectory(q);
        if (ApplyMarkJournal(q.projectFileName, left.get(), kPublicNoteJournal) > 0) {
            result.told += RecordReached(*left, &r);
            if (result.told > 0 && !save()) {
                result.saved = false;
                result.left = static_cast<std::int32_t>(PublicNoteOwed(r, *q.directory, *q.marks).size());
                return result;
            }
        }
        ::unlink(journalPath.c_str());
    }
    // Built anew, because the Ids just recorded from the journal drop out of PublicNoteOwed: with
    // 10 owed and 4 reached by the killed run, 6 are left to mail.
    result.contacts = OwedDirectory(q);
    if (result.contacts->Count() == 0) return result;
    const TSettings& s = *q.settings;
    TMarkJournal journal;
    // Test Mode runs without a journal. Otherwise a journal that cannot be opened stops the note
    // before any message goes, since a killed run would leave no trace of whom it had reached.
    if (!s.TestMode && !journal.Open(q.projectFileName, kPublicNoteJournal)) {
        result.journalFailed = true;
        result.left = result.contacts->Count();
        return result;
    }
    const TRunContent content = PublicNoteContent(r, s);
    TSendRequest send;
    send.release = &r;
    send.settings = &s;
    send.directory = result.contacts.get();
    send.projectFileName = q.projectFileName;
    send.password = q.password;
    send.token = q.token;
    send.content = &content;
    if (journal.IsOpen()) send.journal = &journal;
    result.ran = true;
    // The Ids go into the release before save is called, so that what save writes can include
    // them.
    result.sent = SendMailing(send, runner, [&] {
        const std::int32_t reached = RecordReached(*result.contacts, &r);
        result.told += reached;
        return save();
    });
    // A run that changed no marks has nothing to save and counts as saved.
    result.saved = !result.sent.marksChanged || result.sent.marksSaved;
    // Unsaved, the journal keeps whom it reached for the next publication.
    journal.Close(result.saved);
    result.left = static_cast<std::int32_t>(PublicNoteOwed(r, *q.directory, *q.marks).size());
    return result;
}

std::string PublicNoteSummary(const TPublicNoteResult& result) {
    if (result.left > 0) return Fmt(Txt(txPublicNoteLeft), result.told, result.left);
    return Fmt(Txt(txPublicNoteDone), result.told);
}

}  // namespace zarvo
