// The table of throttling replies: what each reply means for the run's pace.
#include "mailing/Throttle.h"

#include <gtest/gtest.h>

using namespace zarvo;

// Pairs replies with the verdict that ThrottleReply must give, and sets look-alikes against each
// other so that no single part of a reply can decide. Code 450 with 4.7.1 is thRate for "too much
// mail" but thNone for a greylisted recipient, even though that text contains the word "rate".
TEST(ThrottleReply, TellsThePaceAndTheQuotaFromEverythingElse) {
    // The code is passed beside the text, which repeats it in every row but the last, where 421
    // comes with an empty text and must give thNone.
    struct TRow {
        int code;
        const char* text;
        TThrottle want;
    };
    // When adding a row, add its near miss too: "too many recipients" is thRate under 450 4.7.1
    // but thNone under 452 4.5.3, and 421 is thRate for too many connections but thNone for too
    // many errors.
    const TRow rows[] = {
        // Too fast.
        {450, "450 4.7.1 Error: too much mail from 127.0.0.1", thRate},
        {450, "450 4.7.1 Error: too many recipients from 127.0.0.1", thRate},
        {421, "421 4.7.0 mx.press.test Error: too many connections from 127.0.0.1", thRate},
        {421, "421-4.7.0 Try again later, closing connection. - gsmtp", thRate},
        {450, "450-4.2.1 The user you are trying to contact is receiving mail at a rate that", thRate},
        {450, "450 4.2.1 Peak SMTP relay limit exceeded for this customer.", thRate},
        {450, "450 4.5.127 Excessive message rate from sender", thRate},
        {432, "432 4.3.2 STOREDRV.ClientSubmit; sender thread limit exceeded", thRate},
        {451, "451 4.7.500 Server busy. Please try again later from [192.0.2.1]", thRate},
        {451, "451 4.7.1 RATE LIMIT exceeded", thRate},
        {421, "421 4.7.28 Our system has detected an unusual rate of unsolicited mail", thRate},
        // Too much today.
        {550, "550 5.4.5 Daily user sending limit exceeded. - gsmtp", thDaily},
        {550, "550-5.4.5 Daily user sending quota exceeded.", thDaily},
        {550, "550 5.7.1 Daily SMTP relay limit exceeded for customer", thDaily},
        {554, "554 5.7.1 Message rejected: sending limit reached", thDaily},
        {554, "554 5.2.0 STOREDRV.Submission.Exception:SubmissionQuotaExceededException", thDaily},
        // About the contact or the message: as any other reply.
        {450, "450 4.2.0 try again later", thNone},
        {451, "451 4.7.1 Greylisted, please try again later", thNone},
        {450, "450 4.7.1 <c1@example.org>: Recipient address rejected: greylisted, rate of retries", thNone},
        {452, "452 4.5.3 Error: too many recipients", thNone},
        {421, "421 4.7.0 mx.press.test Error: too many errors", thNone},
        {550, "550 5.7.1 Relaying denied", thNone},
        {550, "550 5.1.1 no such user", thNone},
        {450, "450 4.2.1 Mailbox busy", thNone},
        {250, "250 2.0.0 Ok: queued", thNone},
        {421, "", thNone},
    };
    // EXPECT lets the remaining rows run after a mismatch.
    for (const TRow& r : rows) EXPECT_EQ(ThrottleReply(r.code, r.text), r.want) << r.text;
}
