// "Check Returns": the new messages of the sender's mailbox since the last
// check, each matched to the project's contact it answers, and what follows
// from it: a bounce marks the contact refused with the reason, an unsubscribe
// request marks the address in the directory's marks, an auto-reply is listed
// with what it proposes, a reply is counted. Only a message the check handled
// is flagged \Seen, and only those are moved, to the user's folder when the
// settings name one; nothing else is moved or deleted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mailing/MailingRun.h"
#include "mailing/ReturnedMail.h"
#include "media/ContactMarks.h"
#include "media/MediaDirectory.h"
#include "net/ImapClient.h"
#include "settings/Settings.h"

namespace zarvo {

// What a project's checks keep between them (a file beside the project, so
// that the project file stays as it was): the mailbox and the last UID read,
// the reason of each contact a bounce refused, the Message-IDs each
// contact's messages went out with (the last few runs that reached it), and
// when a run last reached anyone and when the mailbox was last read whole.
struct TReturnsState {
    std::string mailbox;  // user@server: another mailbox starts again from its first message
    std::uint32_t uidValidity = 0;
    std::uint32_t lastUid = 0;
    std::vector<std::pair<std::int32_t, std::string>> reasons;     // contact Id, "bounced: ..."
    std::vector<std::pair<std::int32_t, std::string>> messageIds;  // contact Id, Message-ID without <>, oldest first
    std::int64_t lastSent = 0;     // seconds since 1970; 0: no run has reached anyone since this was kept
    std::int64_t lastChecked = 0;  // the last check that read every new message; 0: none
};

// How many Message-IDs a contact keeps: a bounce or reply seldom answers a
// message older than the last few that reached it.
constexpr std::size_t kMessageIdsPerContact = 4;
// Notes that the contact's message went out with the Message-ID (with or
// without angle brackets), dropping its oldest beyond kMessageIdsPerContact.
void NoteMessageId(TReturnsState* state, std::int32_t contactId, std::string_view messageId);
// After a real run: the Message-ID of each contact it reached goes into the
// project's returns state, and sentAt as the time of the last send when it
// reached anyone. True when there was nothing to keep or it was kept; false
// when the state could not be read or written.
bool KeepRunMessageIds(const std::string& projectFileName, const std::vector<TContactOutcome>& outcomes,
                       const TMediaDirectory& dir, std::int64_t sentAt);

std::string ReturnsStatePath(const std::string& projectFileName);
// No file is a fresh state, and true; false for a file that is not one.
bool LoadReturnsState(const std::string& projectFileName, TReturnsState* state);
bool SaveReturnsState(const std::string& projectFileName, const TReturnsState& state);
// The reason kept for a contact, or empty.
std::string ReturnsReason(const TReturnsState& state, std::int32_t contactId);

enum TFindingKind : std::uint8_t {
    fkBounced = 0,
    fkDelayed,
    fkUnsubscribed,
    fkAutoReply,
    fkReply,
};

struct TReturnFinding {
    std::uint8_t kind = fkReply;
    std::int32_t contact = -1;  // directory index
    std::string text;           // the diagnostic, or the reply's words
    std::string newAddress;     // an auto-reply's proposal
    bool hasLeft = false;       // ... or that the person has left
    std::uint32_t uid = 0;
};

// What one check works on.
struct TReturnsInput {
    TMediaDirectory* directory = nullptr;  // with the project's states applied
    TContactMarks* marks = nullptr;
    TReturnContext mail;
    TReturnsState* state = nullptr;
    std::int64_t now = 0;
    // The folder the handled messages go to after the check, its levels
    // parted by '/' (the settings' imap.move-to); empty: they stay.
    std::string moveTo;
};

// What one message says about the project: its findings (none: it answers
// nothing here and is left alone), applied to the directory's states, the
// reasons and the marks. handled: the check may flag it \Seen (a reply is
// counted but left for the user to read).
std::vector<TReturnFinding> HandleReturnedMail(std::string_view message, const TReturnsInput& in, bool* handled);

struct TReturnsCheck {
    bool ok = false;
    std::string error;  // why the mailbox could not be read
    std::int32_t read = 0;
    std::int32_t answering = 0;  // messages that answer this project
    std::int32_t leftAlone = 0;
    std::vector<TReturnFinding> findings;
    std::int32_t moved = 0;  // handled messages taken to the move folder
    std::string moveNote;    // what became of them, when there is a move folder
};

// The move folder's name as the server knows it: each level in modified
// UTF-7, joined by the server's delimiter ('\0': a flat name space, where
// the name stays one level).
std::string ServerFolderName(std::string_view folder, char delimiter);

// The account that the settings name for the mailbox (without its password
// or token, which the caller gives).
TImapAccount MailboxAccount(const TSettings& settings);
// The mailbox logs in as the sending login does: with the sign-in's token
// where that signs in with OAuth (the providers' tokens serve both), else
// with a password.
bool MailboxSignsIn(const TSettings& settings);

// Reads the new messages of the account's INBOX and handles each one. With
// stop, the check runs on a thread of its own: its waits run no idle
// procedure, pass over the process-wide cancel flag and end when *stop is set.
// A check that read every new message notes in.now as the last check.
TReturnsCheck CheckReturns(const TImapAccount& account, const TReturnsInput& in, TNetStatus* status,
                           const std::atomic<bool>* stop = nullptr);

// Whether the window checks the mailbox by itself when it opens the project
// at start: the setting is on, a mailbox is set, a run reached someone in the
// last kStartCheckSentWithin seconds, and no check has read the mailbox since
// that run or in the last kStartCheckEvery seconds.
constexpr std::int64_t kStartCheckSentWithin = 7 * 86400;
constexpr std::int64_t kStartCheckEvery = 6 * 3600;
enum TStartCheck : std::uint8_t {
    scDue = 0,
    scOff,              // the setting is off
    scNoMailbox,        // no IMAP server is set
    scNotSentRecently,  // no run reached anyone in the last days
    scCheckedSince,     // a check read the mailbox after the last run, and recently
    // The window's own reasons, after a check was due:
    scNoPassword,   // no password is kept for the mailbox (the user's check asks for one)
    scProjectBusy,  // a run of the project goes on elsewhere
    scNotDecided = 0xFF,  // no project was opened at start
};
TStartCheck StartCheckDue(const TSettings& settings, const TReturnsState& state, std::int64_t now);

// The summary of a check: the counts, a line for each finding and the proposals.
std::string ReturnsSummary(const TReturnsCheck& check, const TMediaDirectory& dir);

// The user's answer to a proposal of an auto-reply.
enum TProposalChoice : std::uint8_t { pcUpdate, pcLeft, pcIgnore };
// Applies it: Update gives the contact the new address; Left marks the
// address as left the outlet. True when the directory or the marks changed.
bool ApplyProposal(TMediaDirectory* dir, TContactMarks* marks, const TReturnFinding& finding, TProposalChoice choice,
                   std::int64_t now);

// The words the user sees for an IMAP failure.
std::string ImapFailureText(const TImapError& error);

}  // namespace zarvo
