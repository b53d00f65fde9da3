// Personal greetings: placeholders in the subject, the headline and the text
// that each contact's message fills with that contact's own details.
//
//   {name}          the person: the contact's second detail up to its first
//                   comma (where "Full Name, Title" is kept); the directory
//                   name where that detail is empty
//   {outlet}        the directory name
//   {first}         the first word of {name}
//   {key|fallback}  the fallback stands in where the contact's field is empty
//                   ({first|Editor} for a contact without a person)
//   {{ and }}       a brace itself
//
// A placeholder lies on one line. A text without braces is its own expansion,
// so a release without placeholders goes out exactly as before. Every problem
// (an unknown placeholder, a brace never closed, a "}" without "{") is found
// by the one check below before any message is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "media/MediaDirectory.h"
#include "project/ReleaseRecord.h"
#include "settings/Settings.h"

namespace zarvo {

enum TGreetingField : std::uint8_t { gfSubject, gfHeadline, gfText };
enum TGreetingFault : std::uint8_t { gpUnknown, gpUnclosed, gpStrayClose };

struct TGreetingProblem {
    std::uint8_t field = gfText;
    std::uint8_t fault = gpUnknown;
    std::int32_t line = 1;    // 1-based
    std::int32_t column = 1;  // 1-based, in characters
    std::string piece;        // the text at fault, as typed (a part of it for an unclosed brace)
};

// What one contact's placeholders are filled with: the fields cleaned of
// control characters and runs of white space, so that a value never breaks
// a header line or a line of the text.
struct TGreetingValues {
    std::string person;  // the second detail up to its first comma
    std::string outlet;  // the directory name
};
TGreetingValues GreetingValues(const TMediaContact& contact);

// Every problem of one text, in text order.
std::vector<TGreetingProblem> TextProblems(std::string_view text, std::uint8_t field);
// The problems of the subject, the headline and the text, in that order.
std::vector<TGreetingProblem> GreetingProblems(const TPressRelease& release);

// The text with its placeholders filled and its doubled braces made single;
// without values the placeholders stay as typed. A faulty piece stays as
// typed (never sent: the check stops the run first).
std::string ExpandGreeting(std::string_view text, const TGreetingValues* values);

// True when the subject, the headline or the text holds a placeholder: each
// contact then gets a message of its own.
bool HasPlaceholders(const TPressRelease& release);

// The group size a run uses: 1 for a personal release, else the settings' (at least 1).
std::int32_t RunGroupSize(const TSettings& settings, const TPressRelease& release);

// The release as one contact receives it. It holds a copy only where the
// release has braces at all; otherwise Release() is the release itself. With
// no contact the placeholders stay as typed (only doubled braces change).
class TPersonalRelease {
public:
    TPersonalRelease(const TPressRelease& release, const TMediaContact* contact);
    const TPressRelease& Release() const { return copy_ ? *copy_ : release_; }
    // False when a filled-in text was longer than its slot and had to be cut.
    bool Fits() const { return fits_; }

private:
    const TPressRelease& release_;
    std::unique_ptr<TPressRelease> copy_;
    bool fits_ = true;
};

// The notice that lists the problems and where each is ("Text, line 3, column
// 7: ..."), at most a screenful of them.
std::string GreetingProblemsText(const std::vector<TGreetingProblem>& problems);

// Everything that stops a run of this release to the waiting contacts of dir
// before it begins: the placeholder problems, else the first contact for whom
// a filled-in text would not fit. Empty when the run may go.
std::string GreetingCheck(const TPressRelease& release, const TMediaDirectory& dir);

// Who a contact is, as the progress and the preview name it: "person,
// outlet", or the outlet alone for a contact without a person.
std::string ContactWho(const TMediaContact& contact);

// "Contact 2 of 12: person, outlet <address>": what the preview shows of step
// i over the waiting contacts.
std::string PreviewLabel(const TMediaDirectory& dir, const std::vector<std::int32_t>& waiting, std::size_t i);

// The waiting contacts (rsSelected) in directory order: the ones a run mails
// and the preview steps through.
std::vector<std::int32_t> WaitingContacts(const TMediaDirectory& dir);

}  // namespace zarvo
