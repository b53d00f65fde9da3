// The plan of a run, for its confirmation.
#include "mailing/SendPlan.h"

#include <algorithm>
#include <cstring>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailmodel/MailAddress.h"

namespace zarvo {

TSendPlan PlanSend(const TSettings& s, std::int32_t waiting, bool personal) {
    TSendPlan plan;
    // A negative count becomes zero, which the rounding below turns into zero messages.
    plan.waiting = std::max<std::int32_t>(waiting, 0);
    plan.recipients = s.TestMode ? std::min(plan.waiting, kTestModeLimit) : plan.waiting;
    // The run's own rule: a group size below 1 sends one recipient a message.
    const std::int32_t group = s.GroupSize < 1 || personal ? 1 : s.GroupSize;
    // Rounds up so that a last group that is only partly filled still counts as a message: 25
    // recipients in groups of 10 give (25 + 9) / 10 = 3, and none give 0.
    plan.messages = (plan.recipients + group - 1) / group;
    return plan;
}

std::string SendConfirmationText(const TSettings& s, std::int32_t waiting, bool personal) {
    const TSendPlan plan = PlanSend(s, waiting, personal);
    // The length is bounded by the array, so a name that fills it without a terminating zero is
    // not read past its end.
    const std::string server(s.SmtpServer, strnlen(s.SmtpServer, sizeof s.SmtpServer));
    const int port = s.ServerPort;
    std::string text = s.TestMode
                           ? Fmt(Txt(txTestModeQuestion), plan.recipients, plan.waiting, plan.messages, server, port)
                           : Fmt(Txt(txNormalQuestion), plan.recipients, plan.messages, server, port);
    if (!personal) return text;
    // Said just before the closing question.
    const std::string note =
        s.TestMode ? Fmt(Txt(txPersonalTestNote), plan.recipients) : std::string(Txt(txPersonalNote));
    // The closing question is taken to be whatever follows the last blank line. The note brings
    // its own blank line in front and uses the one found here to part it from the question; a text
    // without one gets the note at its end.
    const std::size_t last = text.rfind("\n\n");
    text.insert(last == std::string::npos ? text.size() : last, "\n\n" + note);
    return text;
}

std::string LoginSenderWarning(const TSettings& settings, std::string_view sender) {
    const std::string user(settings.SmtpUser, strnlen(settings.SmtpUser, sizeof settings.SmtpUser - 1));
    // A login name that is not itself a mail address cannot be compared with the sender, so it
    // gives no warning.
    if (!settings.UseAuth || !IsValidMailAddress(user.c_str()) || SameMailAddress(user, sender)) return {};
    return Fmt(Txt(txLoginNotSender), user, sender);
}

}  // namespace zarvo
