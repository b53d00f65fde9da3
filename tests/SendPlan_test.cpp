// The question before a run: the mode, the contacts, the messages and the server.
#include "mailing/SendPlan.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"

using namespace zarvo;

namespace {

// Starts from the defaults so a case differs only in mode and group size; the server and port are
// set because the default server is empty and the question quotes both.
TSettings With(bool testMode, std::int32_t groupSize) {
    TSettings s{};
    SetDefaultSettings(&s);
    s.TestMode = testMode ? 1 : 0;
    s.GroupSize = groupSize;
    std::strcpy(s.SmtpServer, "mail.example.net");
    s.ServerPort = 587;
    return s;
}

TEST(SendPlan, ContactsAndMessages) {
    struct Case {
        bool testMode;
        // The first two go in, the last two are expected. Messages are recipients divided by
        // group, rounded up: 25 in tens give 3. Test mode caps recipients at 10 before the
        // division, so 25 waiting in threes give 4 messages, not 9.
        std::int32_t group, waiting, recipients, messages;
    } cases[] = {
        {false, 1, 25, 25, 25}, {false, 10, 25, 25, 3}, {false, 10, 30, 30, 3}, {false, 50, 1, 1, 1},
        {false, 0, 4, 4, 4},  // a group size below 1 is read as 1, as the run does
        {false, 5, 0, 0, 0},  {true, 1, 25, 10, 10},  {true, 3, 25, 10, 4},   {true, 50, 7, 7, 1},
    };
    for (const Case& c : cases) {
        TSendPlan plan = PlanSend(With(c.testMode, c.group), c.waiting);
        // The waiting count stays uncapped in test mode, since the question names it beside the
        // capped one.
        EXPECT_EQ(plan.waiting, c.waiting);
        EXPECT_EQ(plan.recipients, c.recipients) << c.testMode << " " << c.group << " " << c.waiting;
        EXPECT_EQ(plan.messages, c.messages) << c.testMode << " " << c.group << " " << c.waiting;
    }
}

TEST(SendPlan, TheQuestionNamesModeContactsMessagesAndServer) {
    EXPECT_EQ(SendConfirmationText(With(false, 10), 25),
              "Normal mode: the release goes by e-mail to the 25 selected media contact(s) still waiting, in 3 "
              "message(s), through the mail server mail.example.net on port 587.\n\nSend the press release now?");
    std::string test = SendConfirmationText(With(true, 1), 12);
    // Searching backwards from position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(test.rfind("Test Mode is on.", 0), 0u) << test;
    EXPECT_NE(test.find("the first 10 of the 12 contact(s) waiting, in 10 message(s), through the mail server "
                        "mail.example.net on port 587."),
              std::string::npos)
        << test;
}

}  // namespace

// A login that is an e-mail address other than the sender's is warned about
// before the run; a login that is no address, or the same one, is not.
TEST(LoginSenderWarning, OnlyALoginAddressOtherThanTheSenders) {
    const struct {
        bool auth;
        const char* user;
        const char* sender;
        bool warns;
    } cases[] = {
        {true, "dana@mail.example", "dana@press.example", true},
        {true, "dana@mail.example", "Dana@MAIL.example", false},  // the domain is not case-sensitive
        {true, "dana@mail.example", "dana@mail.example", false},
        {true, "AKIAEXAMPLEKEY", "dana@press.example", false},     // a key, not an address
        {false, "dana@mail.example", "dana@press.example", false},  // no login at all
    };
    for (const auto& c : cases) {
        TSettings s;
        SetDefaultSettings(&s);
        s.UseAuth = c.auth;
        std::strcpy(s.SmtpUser, c.user);
        const std::string warning = LoginSenderWarning(s, c.sender);
        EXPECT_EQ(!warning.empty(), c.warns) << c.user << " " << c.sender;
        if (c.warns) EXPECT_EQ(warning, Fmt(Txt(txLoginNotSender), c.user, c.sender));
    }
}
