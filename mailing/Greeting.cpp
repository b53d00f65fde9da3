// Personal greetings: the one reader of placeholders, for the check, the
// expansion, the run and the preview alike.
#include "mailing/Greeting.h"

#include <algorithm>
#include <cstring>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"

namespace zarvo {

namespace {

// Turns text typed with brace placeholders into the text one contact receives, and reports where
// the braces are wrong. One scanner, ScanGreeting, reads the text for the check, the expansion and
// the search for placeholders; these differ in the callbacks they hand it, so they agree on what a
// placeholder is. Contact fields are cleaned before they fill anything. The result goes to a
// string or, through TPersonalRelease, into the fixed slots of a copied release. GreetingCheck
// belongs before a run, since expansion itself leaves faulty braces as typed and a text too long
// for its slot is cut.
enum TGreetingKey : std::uint8_t { gkName, gkOutlet, gkFirst, gkUnknown };

// The match is exact and in lower case: {Name} is unknown and becomes a reported problem.
TGreetingKey KeyOf(std::string_view key) {
    if (key == "name") return gkName;
    if (key == "outlet") return gkOutlet;
    if (key == "first") return gkFirst;
    return gkUnknown;
}

// Makes { name } the same key as {name}. Only the key is trimmed; a fallback keeps its blanks.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An unclosed brace is shown with what follows it, up to this many bytes.
constexpr std::size_t kPieceBytes = 24;

// Walks a text once: onText gets the literal pieces (a doubled brace as one),
// onField each known placeholder, onProblem each fault with where it is. A
// faulty piece stays in the literal text, as typed.
template <class OnText, class OnField, class OnProblem>
void ScanGreeting(std::string_view t, OnText onText, OnField onField, OnProblem onProblem) {
    // line and column serve the problem reports, while i and literal are byte offsets. literal
    // marks where the text not yet handed to onText begins.
    std::int32_t line = 1, column = 1;
    std::size_t i = 0, literal = 0;
    auto flush = [&](std::size_t end) {
        if (end > literal) onText(t.substr(literal, end - literal));
    };
    while (i < t.size()) {
        const char c = t[i];
        const bool doubled = i + 1 < t.size() && t[i + 1] == c;
        // Pairs are taken from the left before single braces are looked at: {{name}} comes out as
        // the plain text {name}, and {{{name}}} as the person's name between braces.
        if ((c == '{' || c == '}') && doubled) {
            flush(i);
            onText(t.substr(i, 1));
            i += 2;
            column += 2;
            literal = i;
            continue;
        }
        if (c == '}') {
            // literal is not moved on a fault, so the brace leaves with the text around it at the
            // next flush.
            onProblem(gpStrayClose, line, column, t.substr(i, 1));
            ++i;
            ++column;
            continue;
        }
        if (c != '{') {
            if (c == '\n') {
                ++line;
                column = 1;
            } else if (c != '\r') {
                ++column;
            }
            // Steps over a whole character, so that column counts characters while i counts bytes.
            i += Utf8CharLength(t, i);
            continue;
        }
        // A placeholder ends at its "}" on the same line, with no "{" inside.
        std::size_t j = i + 1;
        while (j < t.size() && t[j] != '}' && t[j] != '{' && t[j] != '\r' && t[j] != '\n') ++j;
        // Only the brace is passed over and the rest is read again: in "{a {name}" the first brace
        // is reported at column 1 and {name} is still found at column 4.
        if (j >= t.size() || t[j] != '}') {
            onProblem(gpUnclosed, line, column, Utf8Cut(t.substr(i, j - i), kPieceBytes));
            ++i;
            ++column;
            continue;
        }
        const std::string_view body = t.substr(i + 1, j - i - 1);
        // The first bar splits key from fallback, so {name|a|b} has the fallback a|b. Without a
        // bar, npos makes substr take the whole body as the key.
        const std::size_t bar = body.find('|');
        const TGreetingKey key = KeyOf(TrimBlanks(body.substr(0, bar)));
        const std::string_view whole = t.substr(i, j + 1 - i);
        if (key == gkUnknown) {
            onProblem(gpUnknown, line, column, whole);
        } else {
            flush(i);
            // The flag keeps {first}, which has no fallback, apart from {first|}, whose fallback
            // is empty.
            if (bar == std::string_view::npos) onField(key, std::string_view(), false, whole);
            else onField(key, body.substr(bar + 1), true, whole);
            literal = j + 1;
        }
        // A placeholder holds no line end, so line stays as it is and only column moves.
        for (std::size_t k = 0; k < whole.size(); k += Utf8CharLength(whole, k)) ++column;
        i = j + 1;
    }
    flush(t.size());
}

// Control characters (C0, DEL, C1 and the Unicode line separators) become
// blanks, runs of white space one blank, and the ends are trimmed.
std::string CleanValue(std::string_view s) {
    std::string out;
    // A blank is remembered and written only before the next kept character, which drops it at
    // both ends: "  Ann   Lee " becomes "Ann Lee".
    bool blank = false;
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        std::size_t n = Utf8Decode(s, i, cp);
        bool control = false;
        if (n == 0) {
            n = 1;  // a stray byte is a character of its own, kept as it is
        } else {
            control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
        }
        if (control || cp == ' ') {
            blank = true;
        } else {
            if (blank && !out.empty()) out += ' ';
            blank = false;
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

// Relies on CleanValue: with a leading blank the result would be empty. A single word has no
// blank, and npos returns it whole.
std::string FirstWord(const std::string& s) {
    return s.substr(0, s.find(' '));
}

// The contact's own value wins, then the fallback, then the directory name. A fallback is used as
// typed, not cut to one word: {first|Dear Editor} gives "Dear Editor". For a contact without a
// person {first|} gives nothing, while {first} gives the first word of the outlet.
std::string FieldValue(TGreetingKey key, const TGreetingValues& v, std::string_view fallback, bool hasFallback) {
    const std::string& own = key == gkOutlet ? v.outlet : v.person;
    if (!own.empty()) return key == gkFirst ? FirstWord(own) : own;
    if (hasFallback) return std::string(fallback);
    if (key == gkOutlet) return {};
    // No person: the directory name stands in.
    return key == gkFirst ? FirstWord(v.outlet) : v.outlet;
}

// True for doubled braces too, which need expanding although they are no placeholder, so this
// cannot replace HasPlaceholders.
bool HasBraces(std::string_view s) {
    return s.find_first_of("{}") != std::string_view::npos;
}

// The text looks into the release's own slot, so the release must outlive it.
struct TGreetingText {
    std::uint8_t field;
    std::string_view text;
    std::size_t room;  // the most bytes its slot holds
};

// The order here is the order in which problems are listed. TPersonalRelease names the three slots
// itself, so a further field has to be added there as well. One byte of each slot is kept for the
// closing zero.
std::vector<TGreetingText> GreetingTexts(const TPressRelease& r) {
    return {{gfSubject, SlotView(r.Subject, sizeof r.Subject), sizeof r.Subject - 1},
            {gfHeadline, SlotView(r.Headline, sizeof r.Headline), sizeof r.Headline - 1},
            {gfText, SlotView(r.ReleaseText, sizeof r.ReleaseText), sizeof r.ReleaseText - 1}};
}

// Whether every text filled in for these values fits its slot, without a copy
// of the release: the check before a run asks it for every waiting contact.
bool FitsFor(const TPressRelease& r, const TGreetingValues& values) {
    // A text without braces is skipped: it expands to itself and already sits in its slot.
    for (const TGreetingText& t : GreetingTexts(r))
        if (HasBraces(t.text) && ExpandGreeting(t.text, &values).size() > t.room) return false;
    return true;
}

// Fills one slot of the copy; false when the filled-in text had to be cut.
bool ExpandSlot(char* slot, std::size_t size, const TGreetingValues* values) {
    const std::string_view typed = SlotView(slot, size);
    if (!HasBraces(typed)) return true;
    // typed looks into the slot about to be overwritten, so the expansion must be finished in a
    // string of its own before the copy.
    const std::string filled = ExpandGreeting(typed, values);
    CopyToSlot(slot, size, filled);
    // filled still has its full length here, which shows whether the copy was cut. Exactly size -
    // 1 bytes still fit.
    return filled.size() <= size - 1;
}

// For the subject and the headline only the column is given; the text needs its line too.
std::string Where(const TGreetingProblem& p) {
    if (p.field == gfSubject) return Fmt(Txt(txGreetingInSubject), p.column);
    if (p.field == gfHeadline) return Fmt(Txt(txGreetingInHeadline), p.column);
    return Fmt(Txt(txGreetingInText), p.line, p.column);
}

constexpr std::size_t kProblemsShown = 12;

}  // namespace

// The cut at the comma comes before the cleaning, so "Ann Lee , Editor" leaves "Ann Lee" with no
// blank at its end.
TGreetingValues GreetingValues(const TMediaContact& c) {
    const std::string_view detail = SlotText(c.Detail2);
    return {CleanValue(detail.substr(0, detail.find(','))), CleanValue(SlotText(c.Name))};
}

// Each piece is copied into its problem, so the list stays valid after the text is gone.
std::vector<TGreetingProblem> TextProblems(std::string_view text, std::uint8_t field) {
    std::vector<TGreetingProblem> problems;
    ScanGreeting(
        text, [](std::string_view) {}, [](TGreetingKey, std::string_view, bool, std::string_view) {},
        [&](TGreetingFault fault, std::int32_t line, std::int32_t column, std::string_view piece) {
            problems.push_back({field, fault, line, column, std::string(piece)});
        });
    return problems;
}

std::vector<TGreetingProblem> GreetingProblems(const TPressRelease& r) {
    std::vector<TGreetingProblem> all;
    for (const TGreetingText& t : GreetingTexts(r)) {
        std::vector<TGreetingProblem> some = TextProblems(t.text, t.field);
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

// Apply it once to a text: {{name}} becomes {name}, which a second pass would take for a
// placeholder and fill.
std::string ExpandGreeting(std::string_view text, const TGreetingValues* values) {
    if (!HasBraces(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    ScanGreeting(
        text, [&](std::string_view piece) { out += piece; },
        [&](TGreetingKey key, std::string_view fallback, bool hasFallback, std::string_view whole) {
            if (values) out += FieldValue(key, *values, fallback, hasFallback);
            else out += whole;
        },
        // A faulty piece is part of the literal text: it stays as typed.
        [](TGreetingFault, std::int32_t, std::int32_t, std::string_view) {});
    return out;
}

// Neither doubled braces nor faulty pieces count, because the scanner calls onField for known keys
// only.
bool HasPlaceholders(const TPressRelease& r) {
    bool found = false;
    for (const TGreetingText& t : GreetingTexts(r)) {
        if (found || !HasBraces(t.text)) continue;
        ScanGreeting(
            t.text, [](std::string_view) {},
            [&](TGreetingKey, std::string_view, bool, std::string_view) { found = true; },
            [](TGreetingFault, std::int32_t, std::int32_t, std::string_view) {});
    }
    return found;
}

// A filled-in message suits one contact only, hence 1 whatever the settings say. Otherwise a
// GroupSize of 50 with a limit of 20 gives 20, a GroupSize of 0 gives 1, and a limit of 0 cuts
// nothing.
std::int32_t RunGroupSize(const TSettings& s, const TPressRelease& r) {
    if (HasPlaceholders(r)) return 1;
    std::int32_t size = s.GroupSize < 1 ? 1 : s.GroupSize;
    // The provider's limit on recipients a message carries cuts the groups.
    if (s.LimitRecipientsPerMessage > 0 && static_cast<std::uint32_t>(size) > s.LimitRecipientsPerMessage)
        size = static_cast<std::int32_t>(s.LimitRecipientsPerMessage);
    return size;
}

// Keeps a reference to the release, which must outlive this object; the contact is read only
// during construction. Doubled braces alone already call for a copy, as they have to be made
// single.
TPersonalRelease::TPersonalRelease(const TPressRelease& release, const TMediaContact* contact) : release_(release) {
    bool braces = false;
    for (const TGreetingText& t : GreetingTexts(release)) braces = braces || HasBraces(t.text);
    if (!braces) return;
    copy_ = std::make_unique<TPressRelease>(release);
    // The copy shares nothing it could free.
    copy_->Selection = TRecipientSelection{};
    TGreetingValues values;
    if (contact) values = GreetingValues(*contact);
    const TGreetingValues* filled = contact ? &values : nullptr;
    fits_ = ExpandSlot(copy_->Subject, sizeof copy_->Subject, filled) &&
            ExpandSlot(copy_->Headline, sizeof copy_->Headline, filled) &&
            ExpandSlot(copy_->ReleaseText, sizeof copy_->ReleaseText, filled);
}

std::string GreetingProblemsText(const std::vector<TGreetingProblem>& problems) {
    std::string list;
    for (std::size_t k = 0; k < problems.size() && k < kProblemsShown; ++k) {
        const TGreetingProblem& p = problems[k];
        const char* what = p.fault == gpUnknown    ? Txt(txGreetingUnknown)
                           : p.fault == gpUnclosed ? Txt(txGreetingUnclosed)
                                                   : Txt(txGreetingStrayClose);
        list += Fmt("%s: %s\n", Where(p), Fmt(what, p.piece));
    }
    // With 15 problems, 12 are listed and this line counts the other 3.
    if (problems.size() > kProblemsShown)
        list += Fmt(Txt(txGreetingMoreProblems), static_cast<long>(problems.size() - kProblemsShown)) + "\n";
    return Fmt(Txt(txGreetingProblems), list);
}

std::string GreetingCheck(const TPressRelease& r, const TMediaDirectory& dir) {
    const std::vector<TGreetingProblem> problems = GreetingProblems(r);
    if (!problems.empty()) return GreetingProblemsText(problems);
    // Without placeholders only doubled braces can be left at this point, and expanding them
    // shortens a text, so no contact needs a length check.
    if (!HasPlaceholders(r)) return {};
    for (std::int32_t j : WaitingContacts(dir)) {
        const TMediaContact& c = *dir.Items(j);
        if (!FitsFor(r, GreetingValues(c))) return Fmt(Txt(txGreetingTooLong), SlotText(c.Name), SlotText(c.EMail));
    }
    return {};
}

std::string ContactWho(const TMediaContact& c) {
    const TGreetingValues v = GreetingValues(c);
    return v.person.empty() ? v.outlet : v.person + ", " + v.outlet;
}

// i is a 0-based step into waiting and must be below its size; waiting[i] is in turn a position in
// dir.
std::string PreviewLabel(const TMediaDirectory& dir, const std::vector<std::int32_t>& waiting, std::size_t i) {
    const TMediaContact& c = *dir.Items(waiting[i]);
    const std::string who = ContactWho(c) + " <" + CleanValue(SlotText(c.EMail)) + ">";
    return Fmt(Txt(txPreviewContact), static_cast<long>(i + 1), static_cast<long>(waiting.size()), who);
}

// Returns positions in dir, not contacts, so the list has to be made anew once entries move or
// their State changes.
std::vector<std::int32_t> WaitingContacts(const TMediaDirectory& dir) {
    std::vector<std::int32_t> waiting;
    for (std::int32_t j = 0; j < dir.Count(); ++j)
        if (dir.Items(j)->State == rsSelected) waiting.push_back(j);
    return waiting;
}

}  // namespace zarvo
