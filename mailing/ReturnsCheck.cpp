// Check Returns: matching returned mail to the project's contacts, and the
// state its checks keep.
#include "mailing/ReturnsCheck.h"

#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/BuiltinTexts.h"
#include "base/ByteOrder.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "media/ContactImport.h"

namespace zarvo {

namespace {

// The state file is this 16-byte signature followed by records: a 2-byte tag, a 2-byte length and
// the value, with numbers in little-endian order. The time 0 is not stored, and a time record
// takes 2 + 2 + 8 = 12 bytes. The tags are on disk in users' projects, so a changed number makes
// LoadReturnsState step over the records already written.
constexpr std::string_view kStateSignature = "Zarvo returns 1\n";
constexpr std::uint16_t kTagMailbox = 0x0910;
constexpr std::uint16_t kTagReason = 0x0911;
constexpr std::uint16_t kTagMessageId = 0x0912;
constexpr std::uint16_t kTagLastSent = 0x0913;
constexpr std::uint16_t kTagLastChecked = 0x0914;
// The first check of a project reads no further back than this.
constexpr int kFirstCheckDays = 30;

// The value is cut to 0xFFFF bytes so that its size fits the two length bytes. A longer one would
// store a wrong length, and the reader would lose its place for the rest of the file.
void PutRecord(std::string& out, std::uint16_t tag, std::string_view value) {
    value = value.substr(0, 0xFFFF);
    PutLe(out, tag, 2);
    PutLe(out, value.size(), 2);
    out += value;
}

// The id goes through an unsigned cast and comes back through a signed one in LoadReturnsState, so
// a negative Id survives. With the text cut to 4000 bytes the value is at most 4004 bytes, far
// below PutRecord's limit.
std::string IdRecord(std::int32_t id, std::string_view text) {
    std::string v;
    PutLe(v, static_cast<std::uint32_t>(id), 4);
    v += text.substr(0, 4000);
    return v;
}

// Keeps one entry per id: a later text replaces the earlier one in its place, and a new id goes to
// the end.
void SetPair(std::vector<std::pair<std::int32_t, std::string>>& list, std::int32_t id, std::string text) {
    for (auto& [k, v] : list)
        if (k == id) {
            v = std::move(text);
            return;
        }
    list.emplace_back(id, std::move(text));
}

// Just the contact's side is put in comparable form here; the other string is compared as it
// comes. An empty string matches nobody, else a message without a sender would match every contact
// that has no address.
bool SameAddress(const TMediaContact& c, std::string_view comparable) {
    return !comparable.empty() && ComparableAddress(SlotText(c.EMail)) == comparable;
}

// The project's contacts (any state but rsUnselected) with the address.
std::vector<std::int32_t> ProjectContactsAt(const TMediaDirectory& dir, std::string_view address) {
    // Holds directory indices, not contact Ids, in rising order, so a caller that takes front()
    // gets the first such contact of the directory.
    std::vector<std::int32_t> r;
    for (std::int32_t i = 0; i < dir.Count(); ++i)
        if (dir.Items(i)->State != rsUnselected && SameAddress(*dir.Items(i), address)) r.push_back(i);
    return r;
}

// The project's contacts whose message went out with one of the ids.
std::vector<std::int32_t> ContactsOfIds(const TMediaDirectory& dir, const TReturnsState& state,
                                        const std::vector<std::string>& ids) {
    // The state knows contacts by Id and the result by index, hence the inner scan. A contact can
    // have several Message-IDs in the state and a message can refer to more than one of them, so
    // an index already in r is not added again: callers read size() == 1 as "one contact", not
    // "one id".
    std::vector<std::int32_t> r;
    for (const auto& [contactId, messageId] : state.messageIds) {
        // The comparison is exact. NoteMessageId stores ids without angle brackets, so the ids
        // given here must lack them too.
        if (std::find(ids.begin(), ids.end(), messageId) == ids.end()) continue;
        for (std::int32_t i = 0; i < dir.Count(); ++i)
            if (dir.Items(i)->Id == contactId && dir.Items(i)->State != rsUnselected &&
                std::find(r.begin(), r.end(), i) == r.end())
                r.push_back(i);
    }
    return r;
}

// The contact a message from someone answers: by its Message-ID references
// when they name one contact, else by the sender's address.
std::int32_t ContactOfSender(const TMediaDirectory& dir, const TReturnsState& state, const TReturnedMail& mail) {
    // When the ids name several contacts, the one with the sender's address is taken. Failing
    // that, a single contact is accepted though the address differs, as when a colleague answers.
    // Several contacts with no matching address decide nothing, and the search goes on by address
    // alone.
    const std::vector<std::int32_t> byId = ContactsOfIds(dir, state, mail.originalIds);
    for (std::int32_t i : byId)
        if (SameAddress(*dir.Items(i), mail.from)) return i;
    if (byId.size() == 1) return byId.front();
    const std::vector<std::int32_t> byAddress = ProjectContactsAt(dir, mail.from);
    if (!byAddress.empty()) return byAddress.front();
    // An auto-reply from another address than the one mailed (a forward):
    // the returned To, when it names one of the project's contacts.
    for (const std::string& to : mail.originalTo) {
        const std::vector<std::int32_t> at = ProjectContactsAt(dir, to);
        if (!at.empty()) return at.front();
    }
    return -1;
}

// A returned message's text on one line, shown safely and in at most n
// bytes, never cutting a character or an escape: whoever sent it chose its
// bytes, and it goes to a terminal, the report and the lists (an escape
// sequence there would act).
std::string Cut(std::string_view text, std::size_t n) {
    // Each character is escaped on its own and measured after that, since an escape can be longer
    // than what it stands for. The loop ends at the first piece that does not fit, so the result
    // is an unbroken beginning of the text.
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // The loop moves on by this length alone, so it relies on the length being at least 1,
        // also for bytes that are not valid UTF-8.
        const std::size_t length = Utf8CharLength(text, i);
        std::string piece(text.substr(i, length));
        // Line breaks and tabs become spaces before EscapedText sees them, so a folded header or a
        // reply of several lines reads as one line of words.
        for (char& c : piece)
            if (c == '\r' || c == '\n' || c == '\t') c = ' ';
        const std::string shown = EscapedText(piece);
        if (out.size() + shown.size() > n) break;
        out += shown;
        i += length;
    }
    return out;
}

}  // namespace

// ------------------------------------------------------------------ state

std::string ReturnsStatePath(const std::string& projectFileName) {
    // "spring.prj" gives "spring.prj.returns". A project without a file name gives an empty path,
    // which LoadReturnsState takes as a fresh state and SaveReturnsState as a failure.
    return projectFileName.empty() ? std::string() : projectFileName + ".returns";
}

// Records are applied as they are read, so after false the state may be partly filled. A caller
// must not save it then, or the rest of the file would be lost.
bool LoadReturnsState(const std::string& projectFileName, TReturnsState* state) {
    *state = TReturnsState{};
    const std::string path = ReturnsStatePath(projectFileName);
    // Just ENOENT counts as "no file yet". With any other error the file may exist, so the code
    // goes on to read it and reports false if that fails, rather than start afresh over a state
    // that is there.
    if (path.empty() || (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)) return true;
    std::string bytes, error;
    if (!ReadWholeFile(path, bytes, error) || !std::string_view(bytes).starts_with(kStateSignature)) return false;
    std::size_t at = kStateSignature.size();
    // Four bytes are the least a record can have, its tag and length. The test further down then
    // makes sure the value lies wholly within the file.
    while (at + 4 <= bytes.size()) {
        const auto tag = static_cast<std::uint16_t>(GetLe(bytes, at, 2));
        const auto n = static_cast<std::size_t>(GetLe(bytes, at + 2, 2));
        if (at + 4 + n > bytes.size()) return false;
        const std::string_view v(bytes.data() + at + 4, n);
        if (tag == kTagMailbox && n >= 8) {
            state->uidValidity = static_cast<std::uint32_t>(GetLe(v, 0, 4));
            state->lastUid = static_cast<std::uint32_t>(GetLe(v, 4, 4));
            state->mailbox = std::string(v.substr(8));
        } else if (tag == kTagReason && n >= 4) {
            // Through SetPair, so if the file holds two reasons for one contact, the later one
            // counts.
            SetPair(state->reasons, static_cast<std::int32_t>(GetLe(v, 0, 4)), std::string(v.substr(4)));
        } else if (tag == kTagMessageId && n >= 4) {
            // Through NoteMessageId, so the limit per contact and the rule against duplicates hold
            // for a loaded state too. The file lists the ids oldest first, and adding them in that
            // order keeps it.
            NoteMessageId(state, static_cast<std::int32_t>(GetLe(v, 0, 4)), v.substr(4));
        } else if (tag == kTagLastSent && n == 8) {
            state->lastSent = static_cast<std::int64_t>(GetLe(v, 0, 8));
        } else if (tag == kTagLastChecked && n == 8) {
            state->lastChecked = static_cast<std::int64_t>(GetLe(v, 0, 8));
        }
        // A record with an unknown tag or an unexpected length is stepped over, not refused.
        // TReturnsState has no place for it, so the next save leaves it out.
        at += 4 + n;
    }
    // One to three bytes left over mean a damaged file. A file of 16 bytes, the signature alone,
    // is a valid empty state; one of 18 bytes is refused.
    return at == bytes.size();
}

// Writes the whole state anew each time, so it must be given one that was loaded in full or
// started fresh.
bool SaveReturnsState(const std::string& projectFileName, const TReturnsState& state) {
    const std::string path = ReturnsStatePath(projectFileName);
    if (path.empty()) return false;
    std::string out(kStateSignature), mailbox;
    // The two numbers of fixed size come first, so the reader can take all from byte 8 on as the
    // mailbox name.
    PutLe(mailbox, state.uidValidity, 4);
    PutLe(mailbox, state.lastUid, 4);
    mailbox += std::string_view(state.mailbox).substr(0, 1000);
    PutRecord(out, kTagMailbox, mailbox);
    for (const auto& [id, text] : state.reasons) PutRecord(out, kTagReason, IdRecord(id, text));
    for (const auto& [id, text] : state.messageIds) PutRecord(out, kTagMessageId, IdRecord(id, text));
    // The times only once there are any: a state from before has the same bytes.
    for (const auto& [tag, time] : {std::pair{kTagLastSent, state.lastSent}, std::pair{kTagLastChecked, state.lastChecked}}) {
        // The loader starts from a state with both times 0, so a time left out here reads back as
        // 0.
        if (time == 0) continue;
        std::string v;
        PutLe(v, static_cast<std::uint64_t>(time), 8);
        PutRecord(out, tag, v);
    }
    return WriteWholeFile(path, out);
}

void NoteMessageId(TReturnsState* state, std::int32_t contactId, std::string_view messageId) {
    // The size is tested first because front() and back() need a character. "<>" becomes empty and
    // is dropped below, like a missing id.
    if (messageId.size() >= 2 && messageId.front() == '<' && messageId.back() == '>')
        messageId = messageId.substr(1, messageId.size() - 2);
    if (messageId.empty()) return;
    auto& ids = state->messageIds;
    std::size_t kept = 0;
    // Goes from the newest entry to the oldest, removes the same id and keeps at most three others
    // of this contact, which leaves room for the new one. With a, b, c, d kept, noting e gives b,
    // c, d, e; noting b again instead gives a, c, d, b.
    for (auto it = ids.end(); it != ids.begin();) {
        --it;
        if (it->first != contactId) continue;
        // erase returns the entry after the removed one, and the --it at the top of the loop then
        // steps to the one before it. So no entry is passed over, and removing the first one ends
        // the loop.
        if (it->second == messageId || kept + 1 >= kMessageIdsPerContact) it = ids.erase(it);
        else ++kept;
    }
    ids.emplace_back(contactId, std::string(messageId));
}

bool KeepRunMessageIds(const std::string& projectFileName, const std::vector<TContactOutcome>& outcomes,
                       const TMediaDirectory& dir, std::int64_t sentAt) {
    // When no contact was reached the file is not touched at all, so lastSent keeps naming the
    // last run that did reach someone.
    bool any = false;
    for (const TContactOutcome& o : outcomes) any = any || o.result == crReached;
    if (!any || projectFileName.empty()) return true;
    TReturnsState state;
    // A state that cannot be read is not written over: its UIDs would be lost.
    if (!LoadReturnsState(projectFileName, &state)) return false;
    for (const TContactOutcome& o : outcomes)
        if (o.result == crReached && o.index >= 0 && o.index < dir.Count())
            NoteMessageId(&state, dir.Items(o.index)->Id, o.messageId);
    // The later time wins, so noting an older run afterwards cannot move the last send back.
    state.lastSent = std::max(state.lastSent, sentAt);
    return SaveReturnsState(projectFileName, state);
}

std::string ReturnsReason(const TReturnsState& state, std::int32_t contactId) {
    for (const auto& [id, text] : state.reasons)
        if (id == contactId) return text;
    return {};
}

// ------------------------------------------------------------------ one message

std::vector<TReturnFinding> HandleReturnedMail(std::string_view message, const TReturnsInput& in, bool* handled) {
    *handled = false;
    std::vector<TReturnFinding> found;
    // The input is const but its pointers are not: this function changes contact states, reasons
    // and marks through them as it goes. The reasons reach the disk when a caller runs
    // SaveReturnsState.
    TMediaDirectory& dir = *in.directory;
    const TReturnedMail mail = ReadReturnedMail(message, in.mail);
    switch (mail.kind) {
        case rkBounce: {
            // Each recipient is looked up in steps, from the strongest sign to the weakest: a
            // contact of the returned ids with the same address, the one contact of the ids, any
            // project contact with the address, and last the returned To.
            const std::vector<std::int32_t> byId = ContactsOfIds(dir, *in.state, mail.originalIds);
            for (const TBouncedRecipient& r : mail.recipients) {
                std::int32_t contact = -1;
                for (std::int32_t i : byId)
                    if (SameAddress(*dir.Items(i), r.address)) contact = i;
                // Both counts must be 1. With two recipients in the report, a single contact found
                // by id would not say which of the two outcomes is his.
                if (contact < 0 && byId.size() == 1 && mail.recipients.size() == 1) contact = byId.front();
                if (contact < 0) {
                    const std::vector<std::int32_t> at = ProjectContactsAt(dir, r.address);
                    if (!at.empty()) contact = at.front();
                }
                // A report of one recipient whose final address is not the
                // one mailed (a forward): the returned headers' To.
                if (contact < 0 && mail.recipients.size() == 1 && mail.originalTo.size() == 1) {
                    const std::vector<std::int32_t> at = ProjectContactsAt(dir, mail.originalTo.front());
                    if (!at.empty()) contact = at.front();
                }
                // A recipient who is no contact of the project gives no finding. When that holds
                // for all of them, found stays empty and the message is left alone.
                if (contact < 0) continue;
                TReturnFinding f;
                f.kind = r.permanent ? fkBounced : fkDelayed;
                f.contact = contact;
                // The status code first, where the server's words lack it.
                f.text = Cut(r.status.empty() || r.diagnostic.find(r.status) != std::string::npos
                                 ? r.diagnostic
                                 : r.status + " " + r.diagnostic,
                             300);
                // A delay is just reported; a permanent failure also changes the contact. The
                // reason is kept under the contact's Id, where ReturnsReason looks for it, and a
                // later bounce replaces it.
                if (r.permanent) {
                    TMediaContact* c = dir.Items(contact);
                    c->State = rsRefused;
                    SetPair(in.state->reasons, c->Id, Fmt(Txt(txBouncedReason), f.text));
                }
                found.push_back(std::move(f));
            }
            break;
        }
        case rkUnsubscribe: {
            // Any contact of the directory with the address, whichever project
            // mailed it: no later release goes there.
            std::string address = mail.oneClickAddress.empty() ? mail.from : mail.oneClickAddress;
            bool known = false;
            for (std::int32_t i = 0; i < dir.Count(); ++i)
                if (SameAddress(*dir.Items(i), address)) known = true;
            if (!known) {
                // The request came from an address the directory does not have. If the ids lead to
                // exactly one contact, his own address is marked instead of the sender's, since
                // that is where the releases go. With several contacts nobody is marked.
                const std::vector<std::int32_t> byId = ContactsOfIds(dir, *in.state, mail.originalIds);
                if (byId.size() == 1) {
                    address = ComparableAddress(SlotText(dir.Items(byId.front())->EMail));
                    known = true;
                }
            }
            if (!known) break;
            in.marks->Set(address, cmUnsubscribed, in.now, Cut(mail.subject, 200));
            // Stops at the first contact with the address, so one request counts as one finding
            // even when several contacts share it.
            for (std::int32_t i = 0; i < dir.Count(); ++i) {
                if (!SameAddress(*dir.Items(i), address)) continue;
                TReturnFinding f;
                f.kind = fkUnsubscribed;
                f.contact = i;
                f.text = Cut(mail.subject, 200);
                found.push_back(std::move(f));
                break;
            }
            break;
        }
        case rkAutoReply:
        case rkReply: {
            const std::int32_t contact = ContactOfSender(dir, *in.state, mail);
            if (contact < 0) break;
            TReturnFinding f;
            f.kind = mail.kind == rkAutoReply ? fkAutoReply : fkReply;
            f.contact = contact;
            // A message with no usable text is shown by its subject, so that the line in the
            // summary still says something.
            f.text = Cut(mail.text.empty() ? mail.subject : mail.text, 300);
            if (mail.kind == rkAutoReply) {
                // An auto-reply that names the address already on file proposes nothing, so it is
                // not offered as a change.
                if (!mail.newAddress.empty() && !SameAddress(*dir.Items(contact), mail.newAddress))
                    f.newAddress = mail.newAddress;
                f.hasLeft = mail.hasLeft;
            }
            found.push_back(std::move(f));
            break;
        }
        default:
            break;
    }
    // A reply is the user's to read; everything else the check took in.
    *handled = !found.empty() && mail.kind != rkReply;
    return found;
}

// ------------------------------------------------------------------ the check

TImapAccount MailboxAccount(const TSettings& s) {
    TImapAccount a;
    // The settings are fixed-size fields, and strnlen stops at their end even when a text fills
    // the field and leaves no terminator.
    a.server = std::string(s.ImapServer, strnlen(s.ImapServer, sizeof s.ImapServer));
    // Port 0 stands for the usual one: 143 with STARTTLS, 993 otherwise. On the next line any
    // stored value other than isStartTls becomes isTls.
    a.port = s.ImapPort ? s.ImapPort : (s.ImapSecurity == isStartTls ? 143 : 993);
    a.security = s.ImapSecurity == isStartTls ? isStartTls : isTls;
    a.user = std::string(s.ImapUser, strnlen(s.ImapUser, sizeof s.ImapUser));
    if (a.user.empty()) a.user = std::string(s.SmtpUser, strnlen(s.SmtpUser, sizeof s.SmtpUser));
    a.limits = SettingsTimeLimits(s);
    return a;
}

bool MailboxSignsIn(const TSettings& s) {
    // Both are tested because the method can still say OAuth while authentication is switched off.
    return s.UseAuth != 0 && s.AuthMethod == amOAuth;
}

// Words that came from the other side pass through Cut, since they are shown to the user. A
// failure not listed gives an empty text.
std::string ImapFailureText(const TImapError& e) {
    switch (e.failure) {
        case ifConnect: return Txt(txImapNoConnection);
        case ifGreeting: return Fmt(Txt(txImapNoGreeting), Cut(e.text, 200));
        case ifNoStartTls: return Txt(txImapNoStartTls);
        case ifTls: return TlsFailureText(e.tls);
        case ifNoPassword: return Txt(txImapNoPassword);
        case ifNoToken: return Fmt(Txt(txImapNoToken), Cut(e.text, 300));
        case ifTokenRefused: return Fmt(Txt(txImapTokenRefused), Cut(e.text, 200));
        case ifLoginRefused: return Fmt(Txt(txImapLoginRefused), Cut(e.text, 200));
        case ifLoginDisabled: return Txt(txImapLoginDisabled);
        case ifRefused: return Fmt(Txt(txImapRefused), Cut(e.text, 200));
        case ifLost: return Txt(txImapLost);
        case ifProtocol: return Fmt(Txt(txImapProtocol), Cut(e.text, 200));
        default: return {};
    }
}

TReturnsCheck CheckReturns(const TImapAccount& account, const TReturnsInput& in, TNetStatus* status,
                           const std::atomic<bool>* stop) {
    TReturnsCheck check;
    if (account.server.empty()) {
        check.error = Txt(txCheckNoServer);
        return check;
    }
    TImapSession imap(status);
    if (stop) imap.RunOnOwnThread(stop);
    TImapFolder inbox;
    // The || stops at the first step that fails, so imap.Error() tells of that step.
    if (!imap.Open(account) || !imap.Select("INBOX", false, &inbox)) {
        check.error = ImapFailureText(imap.Error());
        return check;
    }
    TReturnsState& state = *in.state;
    const std::string mailbox = account.user + "@" + account.server;
    // Another mailbox, or one whose UIDs were given out anew: from the start.
    if (state.mailbox != mailbox || state.uidValidity != inbox.uidValidity) {
        state.mailbox = mailbox;
        state.uidValidity = inbox.uidValidity;
        state.lastUid = 0;
    }
    std::vector<std::uint32_t> uids, handledUids;
    if (!imap.NewUids(state.lastUid, &uids)) {
        check.error = ImapFailureText(imap.Error());
        return check;
    }
    (void)kFirstCheckDays;
    // lastUid moves on after each finished message, so a broken connection costs little: with 11,
    // 12 and 13 waiting and the fetch of 12 failing, the next check starts again at 12. This
    // relies on the UIDs coming in rising order.
    for (std::uint32_t uid : uids) {
        TImapMessage m;
        if (!imap.Fetch(uid, &m)) {
            check.error = ImapFailureText(imap.Error());
            break;
        }
        ++check.read;
        bool handled = false;
        std::vector<TReturnFinding> found = HandleReturnedMail(m.bytes, in, &handled);
        if (found.empty()) ++check.leftAlone;
        else ++check.answering;
        for (TReturnFinding& f : found) {
            f.uid = uid;
            check.findings.push_back(std::move(f));
        }
        // Flagging comes before lastUid moves on. If it fails, the message's findings are already
        // applied and listed, and the next check handles it again, so handling a message must bear
        // being repeated.
        if (handled && !m.seen && !imap.AddFlag(uid, "\\Seen")) {
            check.error = ImapFailureText(imap.Error());
            break;
        }
        if (handled) handledUids.push_back(uid);
        state.lastUid = uid;
    }
    // The handled ones to the user's folder, once all were read.
    if (check.error.empty() && !in.moveTo.empty() && !handledUids.empty()) {
        char delimiter = '\0';
        TImapMoveWay way = imMoved;
        const auto n = static_cast<std::int32_t>(handledUids.size());
        if (imap.HierarchyDelimiter(&delimiter) &&
            imap.MoveMessages(handledUids, ServerFolderName(in.moveTo, delimiter), &way)) {
            check.moved = n;
            check.moveNote = Fmt(Txt(way == imMarkedDeleted ? txCheckCopiedMarkedDeleted : txCheckMoved), n, in.moveTo);
        } else {
            check.moveNote = Fmt(Txt(txCheckNotMoved), n, in.moveTo, ImapFailureText(imap.Error()));
        }
    }
    imap.Close();
    check.ok = check.error.empty();
    // A check that broke off leaves lastChecked alone, though lastUid may have advanced. The
    // caller has to save the state in either case to keep that progress.
    if (check.ok) state.lastChecked = in.now;
    return check;
}

std::string ServerFolderName(std::string_view folder, char delimiter) {
    // Without a delimiter the server has no levels, so the whole name is encoded as one, with its
    // '/' in it.
    if (delimiter == '\0') return ImapUtf7Encode(folder);
    std::string name;
    for (std::size_t at = 0;;) {
        // find gives npos, the largest size_t, when no '/' is left, and min turns that into the
        // end of the name. "Mail/Returns" with '.' becomes "Mail.Returns". The delimiter is added
        // outside the encoding, so the server sees it as it is.
        const std::size_t end = std::min(folder.find('/', at), folder.size());
        if (at > 0) name += delimiter;
        name += ImapUtf7Encode(folder.substr(at, end - at));
        if (end == folder.size()) break;
        at = end + 1;
    }
    return name;
}

// The tests run in this order, and the first that applies is the reason given. The state passed in
// must be the project's loaded one, as a fresh state has lastSent 0 and gives scNotSentRecently.
TStartCheck StartCheckDue(const TSettings& settings, const TReturnsState& state, std::int64_t now) {
    if (!settings.CheckOnStart) return scOff;
    if (!settings.ImapServer[0]) return scNoMailbox;
    if (state.lastSent == 0 || now - state.lastSent > kStartCheckSentWithin) return scNotSentRecently;
    // Both must hold to skip the check. With the last send at 1000 and a check at 5000, a start at
    // 20000 is 15000 s later, under the 21600 s limit, and is skipped; a start at 27000 is 22000 s
    // later and is due. A check from before the last send does not count, however recent.
    if (state.lastChecked >= state.lastSent && now - state.lastChecked < kStartCheckEvery) return scCheckedSince;
    return scDue;
}

std::string ReturnsSummary(const TReturnsCheck& check, const TMediaDirectory& dir) {
    // The counts and both text tables are indexed by TFindingKind, so their order must follow the
    // enum. A new kind needs a sixth place in all three and in the loop, or ++n[f.kind] writes
    // past the end.
    std::int32_t n[5] = {};
    for (const TReturnFinding& f : check.findings) ++n[f.kind];
    std::string s = Fmt(Txt(txCheckSummaryHead), check.read, check.answering) + "\n";
    const TextId heads[5] = {txCheckSummaryBounced, txCheckSummaryDelayed, txCheckSummaryUnsubscribed,
                             txCheckSummaryAutoReplies, txCheckSummaryReplies};
    const TextId lines[5] = {txCheckLineBounced, txCheckLineDelayed, txCheckLineUnsubscribed, txCheckLineAutoReply,
                             txCheckLineReply};
    for (int k = 0; k < 5; ++k) {
        if (n[k] == 0) continue;
        s += Fmt(Txt(heads[k]), n[k]) + "\n";
        for (const TReturnFinding& f : check.findings) {
            // A finding whose index is outside the directory is still in the count above, but gets
            // no line of its own.
            if (f.kind != k || f.contact < 0 || f.contact >= dir.Count()) continue;
            const TMediaContact& c = *dir.Items(f.contact);
            s += Fmt(Txt(lines[k]), SlotText(c.Name), SlotText(c.EMail), f.text) + "\n";
            // A new address is the more useful proposal, so an auto-reply that also says the
            // person has left shows just the address.
            if (!f.newAddress.empty()) s += Fmt(Txt(txCheckProposalNote), SlotText(c.EMail), f.newAddress) + "\n";
            else if (f.hasLeft) s += Fmt(Txt(txCheckProposalLeftNote), SlotText(c.EMail)) + "\n";
        }
    }
    if (check.leftAlone > 0) s += Fmt(Txt(txCheckSummaryLeftAlone), check.leftAlone) + "\n";
    if (!check.moveNote.empty()) s += check.moveNote + "\n";
    if (!check.ok) s += check.error + "\n";
    return s;
}

bool ApplyProposal(TMediaDirectory* dir, TContactMarks* marks, const TReturnFinding& f, TProposalChoice choice,
                   std::int64_t now) {
    // The finding holds an index, not an Id, so it has to be applied to the directory in the same
    // order as when the check ran. The test catches an index out of range, not one that now points
    // to another contact.
    if (f.contact < 0 || f.contact >= dir->Count()) return false;
    TMediaContact* c = dir->Items(f.contact);
    if (choice == pcUpdate && !f.newAddress.empty()) {
        // One byte of the field is kept for the terminator, which goes right after the copied
        // bytes and therefore still lies within the field.
        const std::string_view a = Utf8Cut(f.newAddress, kContactTextSlot - 1);
        std::memcpy(c->EMail, a.data(), a.size());
        c->EMail[a.size()] = '\0';
        return true;
    }
    if (choice == pcLeft) {
        // The mark goes on the address the contact has now, with the auto-reply's words as its
        // note; the contact itself is not changed.
        marks->Set(SlotText(c->EMail), cmLeft, now, f.text);
        return true;
    }
    // Reached by pcIgnore, and by pcUpdate when the finding names no new address. Nothing changed,
    // so the caller has nothing to save.
    return false;
}

}  // namespace zarvo
