// The one send of a release, whoever asks for it: the window's Send command,
// its scheduled send and the command line. It builds the run's context,
// has the caller run it (inside a progress dialog, or as it is), and saves
// the contacts' new marks through the caller when the run changed any.
#pragma once

#include <functional>
#include <string>

#include "mailing/MailingRun.h"

namespace zarvo {

struct TSendRequest {
    TPressRelease* release = nullptr;
    const TSettings* settings = nullptr;
    TMediaDirectory* directory = nullptr;
    std::string projectFileName;
    // Asked for the login's password when the settings ask for a login.
    std::function<bool(std::string* password)> password;
    // Asked for an access token when the settings log in with OAuth.
    std::function<bool(bool refused, std::string* token, std::string* why)> token;
    // The user agreed beforehand to attachments over the size limit.
    bool kitSizeAccepted = false;
    // Those of the waiting contacts the run may mail; empty: all of them.
    std::vector<std::int32_t> only;
    // Where each mark goes the moment it is known (none in Test Mode).
    TMarkJournal* journal = nullptr;
    // Sent in place of the release (TMailingContext::content); null: the release.
    const TRunContent* content = nullptr;
};

// How the caller runs the mailing of ctx (ctx.host unset: the runner gives
// its own) and presents it; the run's result. A runner that does not run
// (the user declined) returns an empty result.
using TMailingRunner = std::function<TMailingRun(const TMailingContext& ctx)>;
// How the caller saves the project with the contacts' new marks: true when
// they were saved.
using TMarksSaver = std::function<bool()>;

struct TSendResult {
    TMailingRun run;
    // The run changed contacts' marks (never in Test Mode): without them
    // saved the next run would mail the same contacts again.
    bool marksChanged = false;
    bool marksSaved = false;  // when marksChanged: the saver said so
    // The Message-ID of each contact reached is kept beside the project for
    // the returns check; false when it could not be.
    bool messageIdsKept = true;
};

// Whether a run's marks need saving.
bool MarksChanged(const TMailingRun& run);

TSendResult SendMailing(const TSendRequest& request, const TMailingRunner& run, const TMarksSaver& saveMarks);

}  // namespace zarvo
