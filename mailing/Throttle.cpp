// The table of throttling replies. A row matches a reply by its code (0: any),
// its enhanced status code (empty: any) and a word of its text (empty: any),
// all compared without regard to case.
#include "mailing/Throttle.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace zarvo {

namespace {

struct TThrottleRow {
    int code;
    const char* status;  // the enhanced status code, as the text begins
    const char* word;
    TThrottle kind;
};

// Daily quotas come first: their texts also speak of limits and rates.
const TThrottleRow kThrottleRows[] = {
    // source: https://support.google.com/a/answer/3726730 ("550 5.4.5 Daily user sending limit exceeded")
    {550, "5.4.5", "", thDaily},
    // source: https://support.google.com/a/answer/166852 ("550 5.7.1 Daily SMTP relay limit exceeded")
    {0, "5.7.1", "sending limit", thDaily},
    {0, "5.7.1", "daily", thDaily},
    // source: https://learn.microsoft.com/en-us/office365/servicedescriptions/exchange-online-service-description/exchange-online-limits#sending-limits
    // (recipient rate limit reached: "554 5.2.0 ... SubmissionQuotaExceededException")
    {0, "5.2.0", "quotaexceeded", thDaily},
    // source: https://learn.microsoft.com/en-us/office365/servicedescriptions/exchange-online-service-description/exchange-online-limits#sending-limits
    // (message rate limit: "4.5.127 Excessive message rate from sender", "432 4.3.2 ... sender thread limit exceeded")
    {0, "4.5.127", "", thRate},
    {432, "4.3.2", "", thRate},
    // source: https://learn.microsoft.com/en-us/exchange/mail-flow-best-practices/non-delivery-reports-in-exchange-online/non-delivery-reports-in-exchange-online
    // ("451 4.7.500 Server busy. Please try again later")
    {451, "4.7.500", "", thRate},
    // source: https://support.google.com/a/answer/3726730 ("421 4.7.0 Try again later, closing connection",
    // "450 4.2.1 ... receiving mail at a rate that prevents additional messages", "Peak SMTP relay limit exceeded")
    {421, "4.7.0", "try again later", thRate},
    {450, "4.2.1", "rate", thRate},
    {450, "4.2.1", "too quickly", thRate},
    {450, "4.2.1", "limit exceeded", thRate},
    // source: https://www.postfix.org/postconf.5.html#smtpd_client_message_rate_limit
    // (anvil: "450 4.7.1 Error: too much mail from ...", "too many recipients from ...", "too many connections")
    {0, "4.7.", "too much mail", thRate},
    {0, "4.7.", "too many recipients from", thRate},
    {0, "4.7.", "too many connections", thRate},
    // source: https://www.rfc-editor.org/rfc/rfc3463#section-3.8 (4.7.x: security or policy status; a rate
    // policy says so in its text)
    {421, "4.7.", "rate", thRate},
    {450, "4.7.", "rate", thRate},
    {451, "4.7.", "rate", thRate},
    {421, "4.7.", "slow down", thRate},
    {450, "4.7.", "slow down", thRate},
    {451, "4.7.", "slow down", thRate},
    {421, "4.7.", "throttl", thRate},
    {450, "4.7.", "throttl", thRate},
    {451, "4.7.", "throttl", thRate},
};

std::string Lower(std::string_view text) {
    std::string s(text);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

TThrottle ThrottleReply(int code, std::string_view text) {
    // "450-4.2.1 The user ..." and "450 4.2.1 ...": the enhanced code after the reply code.
    std::string lower = Lower(text);
    std::string_view rest = lower;
    if (rest.size() >= 4 && std::isdigit(static_cast<unsigned char>(rest[0])) && (rest[3] == ' ' || rest[3] == '-'))
        rest.remove_prefix(4);
    const std::string_view status = rest.substr(0, rest.find(' '));
    // Greylisting also says "later" in 4.7.x: it is about the pair of sender and contact, never the pace.
    if (lower.find("greylist") != std::string::npos || lower.find("graylist") != std::string::npos) return thNone;
    for (const TThrottleRow& row : kThrottleRows) {
        if (row.code != 0 && row.code != code) continue;
        const std::string_view want = row.status;
        // A row's status ending in '.' is a class ("4.7."); else the whole code.
        if (!want.empty() && (want.back() == '.' ? status.rfind(want, 0) != 0 : status != want)) continue;
        if (*row.word && lower.find(row.word) == std::string::npos) continue;
        return row.kind;
    }
    return thNone;
}

}  // namespace zarvo
