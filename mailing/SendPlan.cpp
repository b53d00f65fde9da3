// The plan of a run, for its confirmation.
#include "mailing/SendPlan.h"

#include <algorithm>
#include <cstring>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"

namespace zarvo {

TSendPlan PlanSend(const TSettings& s, std::int32_t waiting) {
    TSendPlan plan;
    plan.waiting = std::max<std::int32_t>(waiting, 0);
    plan.recipients = s.TestMode ? std::min(plan.waiting, kTestModeLimit) : plan.waiting;
    // The run's own rule: a group size below 1 sends one recipient a message.
    const std::int32_t group = s.GroupSize < 1 ? 1 : s.GroupSize;
    plan.messages = (plan.recipients + group - 1) / group;
    return plan;
}

std::string SendConfirmationText(const TSettings& s, std::int32_t waiting) {
    const TSendPlan plan = PlanSend(s, waiting);
    const std::string server(s.SmtpServer, strnlen(s.SmtpServer, sizeof s.SmtpServer));
    const int port = s.ServerPort;
    if (s.TestMode)
        return Fmt(Txt(txTestModeQuestion), plan.recipients, plan.waiting, plan.messages, server, port);
    return Fmt(Txt(txNormalQuestion), plan.recipients, plan.messages, server, port);
}

}  // namespace zarvo
