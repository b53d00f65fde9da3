// The note that an embargoed release is public: when its page goes up at (or
// after) the embargo time and the project asks for it, the contacts who got
// the embargoed release get a short message with the page's address. It goes
// through the mailing run (pace, quota, retries, journal and report as for
// the release), once to each: the project keeps whom it reached, and one it
// could not reach gets it at the next publication.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mailing/SendMailing.h"
#include "media/ContactMarks.h"

namespace zarvo {

// The journal kind of the note's runs (MarkJournalPath).
inline constexpr std::string_view kPublicNoteJournal = "note";

// True when the note is due: the project asks for it, the release has an
// embargo that has passed at now, and its page is up.
bool PublicNoteDue(const TPressRelease& release, std::int64_t now);

// The contacts owed the note, as directory indices: marked sent by the
// release's runs (not refused, waiting, unconfirmed or unselected), their
// address without a mark (unsubscribed, has left), not reached by it yet.
std::vector<std::int32_t> PublicNoteOwed(const TPressRelease& release, const TMediaDirectory& dir,
                                         const TContactMarks& marks);

// The note to one address (a group's goes to the sender): the release's
// sender and routes to unsubscribe, "Now public: <headline>", a plain text
// of two lines with the page's address, no attachments.
TMailContent PublicNoteMail(const TPressRelease& release, const TSettings& settings, std::string_view to,
                            std::string_view toName);

// The run's content for the note of release (which must outlive it).
TRunContent PublicNoteContent(const TPressRelease& release, const TSettings& settings);

struct TPublicNoteRequest {
    TPressRelease* release = nullptr;
    const TSettings* settings = nullptr;
    // The project's directory, with the release's marks applied (and the
    // journal of a killed release run settled). The caller holds the lock.
    const TMediaDirectory* directory = nullptr;
    const TContactMarks* marks = nullptr;
    std::string projectFileName;
    std::function<bool(std::string* password)> password;
    std::function<bool(bool refused, std::string* token, std::string* why)> token;
};

struct TPublicNoteResult {
    bool ran = false;        // a run was made (nothing owed: none)
    TSendResult sent;        // the run (its directory is the note's own, see contacts)
    std::int32_t told = 0;   // contacts reached now (a killed run's journal included)
    std::int32_t left = 0;   // still owed after it
    bool saved = true;       // what it reached is in the project
    // The note's journal could not be made (errno): nothing was sent.
    bool journalFailed = false;
    // The contacts of the run, the Items of its outcomes' indices.
    std::shared_ptr<TMediaDirectory> contacts;
};

// Sends the note to the contacts owed it: first what the journal of a
// killed note run says it reached is taken, then a run through runner (as
// for the release: it runs ctx, in a progress dialog or as it is) to a
// directory of the owed contacts alone, whose reached (and unconfirmed)
// contacts are recorded in the release and saved by save (the project file
// with the release's own marks unchanged). Nothing when the note is not due.
TPublicNoteResult SendPublicNote(const TPublicNoteRequest& request, std::int64_t now, const TMailingRunner& runner,
                                 const std::function<bool()>& save);

// One line for the user: how many it reached, how many are left.
std::string PublicNoteSummary(const TPublicNoteResult& result);

}  // namespace zarvo
