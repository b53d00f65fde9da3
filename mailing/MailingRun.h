// The mailing run: one SMTP session that walks the media directory in order,
// gives each waiting contact as an envelope recipient, sends one message per
// full group and one for the rest, and marks each contact sent or refused.
//
// The run needs no window of its own: what it shows and asks goes through a
// TMailingHost, which the progress dialog provides.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media/MediaDirectory.h"
#include "net/SmtpSecure.h"
#include "net/Socket.h"
#include "project/ReleaseRecord.h"
#include "settings/Settings.h"

namespace zarvo {

// The counters and lists of the current run, read by the send report.
struct TMailingRun {
    std::uint32_t StartTicks = 0;  // after the session: its elapsed milliseconds
    std::vector<std::int32_t> SentList;     // directory indices, in the order accepted
    std::int32_t SentCount = 0;
    std::vector<std::int32_t> RefusedList;  // directory indices, in the order refused
    std::int32_t RefusedCount = 0;
    std::int32_t Processed = 0;  // SentCount + RefusedCount
    std::int32_t Total = 0;      // contacts in rsSelected when the session began
    std::int32_t Accepted = 0;   // RCPT answered 250 or 251 in this run
};

// The one run of the program.
TMailingRun& MailingRun();

// What a run shows and asks through the windows around it.
class TMailingHost {
public:
    virtual ~TMailingHost() = default;
    virtual void SetProgressCaption(std::string_view text) = 0;
    virtual void SetProgressStatus(std::string_view text) = 0;
    virtual void SetProgressContact(std::string_view text) = 0;
    virtual void SetProgressCount(std::string_view text) = 0;
    virtual void SetProgressBar(std::int32_t position, std::int32_t total) = 0;
    // A message box of the given style (kMb... of base/Shell.h); the answer (kId...).
    virtual int MessageBox(int style, std::string_view caption, std::string_view text) = 0;
    // Lets the windows handle everything that is pending.
    virtual void ProcessMessages() = 0;
};

// Everything a run works on.
struct TMailingContext {
    TPressRelease* release = nullptr;
    const TSettings* settings = nullptr;
    TMediaDirectory* directory = nullptr;
    std::string projectFileName;
    TMailingHost* host = nullptr;
    // Asked for the login's password when the settings ask for a login; false
    // when there is none. The window layer keeps it in the desktop's secret store.
    std::function<bool(std::string* password)> password;
};

// The session that the settings ask for: port, security and login.
TSmtpSession SessionSettings(const TSettings& settings, std::function<bool(std::string*)> password);

// The session, the report and the summary.
void RunMailing(const TMailingContext& ctx, TNetStatus* status);

// The send loop over an open connection; the go-on flag at its end.
bool SendToRecipients(std::int32_t sock, const TMailingContext& ctx, TNetStatus* status);

// 1 added, -4 refused, 0 failed. recipients is the current message's count.
int AddRecipient(std::int32_t sock, const TMailingContext& ctx, const char* address, std::int32_t* recipients,
                 TNetStatus* status);

// True when the server accepted the message. toName is the name that goes with
// to (the contact's, or the sender's for a group).
bool SendGroupMessage(std::int32_t sock, const char* to, const char* toName, const TMailingContext& ctx,
                      TNetStatus* status);

// The status callback of a run: shows each network event on the progress
// dialog's first line. Always 1.
int MailingStatusHandler(TNetStatus* status);

// The network line for an event, or nothing for an event that leaves it as it is.
bool NetworkLine(const TNetStatus& status, std::string* line);

}  // namespace zarvo
