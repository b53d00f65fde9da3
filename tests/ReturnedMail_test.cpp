// Reading returned mail (the forms in tests/returns, see SOURCES.md there)
// and matching it to the project's contacts.
#include "mailing/ReturnedMail.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mailing/ReturnsCheck.h"
#include "support/TestSupport.h"

namespace zarvo {
namespace {

std::string Fixture(const std::string& name) {
    const std::string bytes = test::ReadFileBytes(std::string(ZARVO_SOURCE_DIR) + "/tests/returns/" + name);
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

const TReturnContext kContext{"dana@press.test", ""};

struct BounceCase {
    const char* file;
    // address:status:p|t for each recipient, in order
    std::vector<std::string> recipients;
    const char* diagnosticHas;  // words of the first recipient's diagnostic
    const char* originalId;     // a Message-ID the report names, or ""
};

TEST(ReturnedMail, DeliveryReportsInEveryCommonForm) {
    const BounceCase cases[] = {
        {"postfix-multi.eml",
         {"c.weber@courier.example:5.1.1:p", "news@daily.example:5.2.2:p", "desk@weekly.example:4.4.1:t"},
         "User unknown", "20270102091402.a1b2c3d4e5f60718.1@press.test"},
        {"postfix-delayed.eml", {"desk@weekly.example:4.4.1:t"}, "Connection timed out", ""},
        {"gmail-notfound.eml", {"j.ostergaard.old@gmail.com:5.1.1:p"}, "does not exist",
         "20270102091402.b2c3d4e5f6071829.2@press.test"},
        {"m365-undeliverable.eml", {"m.holm@contoso-news.example:5.1.10:p"}, "RecipientNotFound",
         "20270102091402.c3d4e5f607182930.3@press.test"},
        {"yahoo-failure.eml", {"p.lund@yahoo.com::p"}, "Not a valid recipient",
         "20270102091402.d4e5f60718293a4b.4@press.test"},
        {"exim-failed.eml", {"redaktion@tidende.example::p"}, "mailbox is full",
         "20270102091402.e5f60718293a4b5c.5@press.test"},
        {"idn-global-dsn.eml", {"jørn@xn--stby-fra.example:5.1.1:p"}, "no such mailbox",
         "20270102091402.f60718293a4b5c6d.6@press.test"},
        {"headers-only-forwarded.eml", {"anna.berg@private-mail.example:5.7.1:p"}, "recipient policy",
         "20270102091402.0718293a4b5c6d7e.7@press.test"},
    };
    for (const BounceCase& c : cases) {
        SCOPED_TRACE(c.file);
        const TReturnedMail m = ReadReturnedMail(Fixture(c.file), kContext);
        ASSERT_EQ(m.kind, rkBounce);
        ASSERT_EQ(m.recipients.size(), c.recipients.size());
        for (std::size_t i = 0; i < c.recipients.size(); ++i) {
            const TBouncedRecipient& r = m.recipients[i];
            const std::string got = r.address + ":" + r.status + ":" + (r.permanent ? "p" : "t");
            EXPECT_EQ(got, c.recipients[i]);
        }
        EXPECT_NE(m.recipients[0].diagnostic.find(c.diagnosticHas), std::string::npos) << m.recipients[0].diagnostic;
        if (*c.originalId) {
            EXPECT_NE(std::find(m.originalIds.begin(), m.originalIds.end(), c.originalId), m.originalIds.end());
        }
    }
}

TEST(ReturnedMail, AutoRepliesUnsubscribeRequestsAndReplies) {
    struct Case {
        const char* file;
        TReturnKind kind;
        const char* from;
        const char* newAddress;
        bool hasLeft;
    };
    const Case cases[] = {
        // "contact the news desk at ..." for urgent matters is no new address.
        {"exchange-ooo.eml", rkAutoReply, "l.nyberg@radio-nord.example", "", false},
        {"has-left.eml", rkAutoReply, "j.ostergaard@courier.example", "k.lind@courier.example", true},
        {"unsubscribe.eml", rkUnsubscribe, "m.holm@contoso-news.example", "", false},
        {"reply.eml", rkReply, "per.lund@tidende.example", "", false},
        {"not-ours.eml", rkReply, "news@shop.example", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const TReturnedMail m = ReadReturnedMail(Fixture(c.file), kContext);
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.from, c.from);
        EXPECT_EQ(m.newAddress, c.newAddress);
        EXPECT_EQ(m.hasLeft, c.hasLeft);
        EXPECT_TRUE(m.recipients.empty());
    }
    // The auto-reply's own words, without the quoted release below them.
    const TReturnedMail left = ReadReturnedMail(Fixture("has-left.eml"), kContext);
    EXPECT_NE(left.text.find("I have left the Courier"), std::string::npos);
    EXPECT_EQ(left.text.find("> The new ferry"), std::string::npos);
    // An unsubscribe request to another address than the List-Unsubscribe one is none.
    const TReturnedMail other = ReadReturnedMail(Fixture("unsubscribe.eml"), {"dana@press.test", "stop@press.test"});
    EXPECT_NE(other.kind, rkUnsubscribe);
}

// ---- matching to the project's contacts

struct Directory {
    TMediaDirectory dir;
    void Add(std::int32_t id, const char* name, const char* email, std::uint8_t state) {
        TMediaContact* c = NewMediaContact();
        c->Id = id;
        std::strcpy(c->Name, name);
        std::strcpy(c->EMail, email);
        c->State = state;
        dir.Add(c);
    }
};

class Matching : public ::testing::Test {
protected:
    void SetUp() override {
        d.Add(1, "Courier", "c.weber@courier.example", rsSent);
        d.Add(2, "Daily", "news@daily.example", rsSent);
        d.Add(3, "Weekly", "desk@weekly.example", rsSent);
        d.Add(4, "Herald", "a.berg@herald.example", rsSent);
        d.Add(5, "Contoso", "m.holm@contoso-news.example", rsUnselected);  // not in this project
        d.Add(6, "Courier culture", "j.ostergaard@courier.example", rsSent);
        d.Add(7, "Tidende", "per.lund@tidende.example", rsSent);
        in.directory = &d.dir;
        in.marks = &marks;
        in.mail = kContext;
        in.state = &state;
        in.now = 1767345600;
    }
    std::vector<TReturnFinding> Handle(const std::string& file, bool* handled) {
        return HandleReturnedMail(Fixture(file), in, handled);
    }

    Directory d;
    TContactMarks marks;
    TReturnsState state;
    TReturnsInput in;
};

TEST_F(Matching, APermanentBounceRefusesWithTheReasonAndADelayOnlyNotes) {
    bool handled = false;
    const auto found = Handle("postfix-multi.eml", &handled);
    EXPECT_TRUE(handled);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].kind, fkBounced);
    EXPECT_EQ(found[0].contact, 0);
    EXPECT_EQ(found[2].kind, fkDelayed);
    EXPECT_EQ(d.dir.Items(0)->State, rsRefused);
    EXPECT_EQ(d.dir.Items(1)->State, rsRefused);
    EXPECT_EQ(d.dir.Items(2)->State, rsSent);  // delayed: not marked
    EXPECT_EQ(ReturnsReason(state, 1).rfind("bounced: 550 5.1.1", 0), 0u) << ReturnsReason(state, 1);
    EXPECT_EQ(ReturnsReason(state, 3), "");
}

TEST_F(Matching, TheReturnedHeadersOrTheRecordedMessageIdFindTheContactAForwardHid) {
    // The final recipient is a forwarding target no contact has; the returned To names the contact.
    bool handled = false;
    auto found = Handle("headers-only-forwarded.eml", &handled);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].contact, 3);
    EXPECT_EQ(d.dir.Items(3)->State, rsRefused);

    // The Gmail bounce names an address no contact has, and its returned
    // headers name it too; only the Message-ID the run recorded finds the contact.
    found = Handle("gmail-notfound.eml", &handled);
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(handled);
    state.messageIds.emplace_back(6, "20270102091402.b2c3d4e5f6071829.2@press.test");
    found = Handle("gmail-notfound.eml", &handled);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].contact, 5);
    EXPECT_TRUE(handled);
}

TEST_F(Matching, AnInternationalAddressMatchesInEitherSpelling) {
    d.Add(9, "Østby Posten", "jørn@xn--stby-fra.example", rsSent);
    bool handled = false;
    const auto found = Handle("idn-global-dsn.eml", &handled);  // the report spells the domain in U-labels
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].contact, 7);
    EXPECT_EQ(d.dir.Items(7)->State, rsRefused);
}

TEST_F(Matching, WhatAnswersNothingOfTheProjectIsLeftAlone) {
    for (const char* file : {"m365-undeliverable.eml", "not-ours.eml", "yahoo-failure.eml"}) {
        bool handled = true;
        EXPECT_TRUE(Handle(file, &handled).empty()) << file;
        EXPECT_FALSE(handled) << file;
    }
    EXPECT_EQ(d.dir.Items(4)->State, rsUnselected);
}

TEST_F(Matching, UnsubscribesInTheDirectoryWhicheverProjectMailedTheAddress) {
    bool handled = false;
    const auto found = Handle("unsubscribe.eml", &handled);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, fkUnsubscribed);
    EXPECT_TRUE(handled);
    // Contact 5 is not in this project; the mark is on its address all the same.
    EXPECT_EQ(ContactMark(marks, *d.dir.Items(4)), cmUnsubscribed);
    EXPECT_EQ(marks.MarkOf("M.HOLM@contoso-news.example"), cmUnsubscribed);
}

TEST_F(Matching, AnAutoReplyProposesAndOnlyTheUsersYesChangesTheDirectory) {
    bool handled = false;
    auto found = Handle("has-left.eml", &handled);
    ASSERT_EQ(found.size(), 1u);
    const TReturnFinding f = found[0];
    EXPECT_EQ(f.kind, fkAutoReply);
    EXPECT_EQ(f.contact, 5);
    EXPECT_EQ(f.newAddress, "k.lind@courier.example");
    EXPECT_TRUE(f.hasLeft);
    EXPECT_TRUE(handled);
    EXPECT_STREQ(d.dir.Items(5)->EMail, "j.ostergaard@courier.example");  // nothing changed yet

    EXPECT_FALSE(ApplyProposal(&d.dir, &marks, f, pcIgnore, in.now));
    EXPECT_STREQ(d.dir.Items(5)->EMail, "j.ostergaard@courier.example");
    EXPECT_TRUE(marks.Empty());
    EXPECT_TRUE(ApplyProposal(&d.dir, &marks, f, pcUpdate, in.now));
    EXPECT_STREQ(d.dir.Items(5)->EMail, "k.lind@courier.example");

    // Mark as left: the address is skipped from now on.
    TReturnFinding other = f;
    other.contact = 0;
    EXPECT_TRUE(ApplyProposal(&d.dir, &marks, other, pcLeft, in.now));
    EXPECT_EQ(ContactMark(marks, *d.dir.Items(0)), cmLeft);
}

TEST_F(Matching, ARealReplyIsCountedAndLeftUnread) {
    bool handled = true;
    const auto found = Handle("reply.eml", &handled);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, fkReply);
    EXPECT_EQ(found[0].contact, 6);
    EXPECT_NE(found[0].text.find("pictures"), std::string::npos);
    EXPECT_FALSE(handled);
    // The out-of-office reply: listed, no proposal.
    d.Add(8, "Radio Nord", "l.nyberg@radio-nord.example", rsSent);
    const auto ooo = Handle("exchange-ooo.eml", &handled);
    ASSERT_EQ(ooo.size(), 1u);
    EXPECT_EQ(ooo[0].newAddress, "");
    EXPECT_FALSE(ooo[0].hasLeft);
}

TEST(ReturnsState, KeptBesideTheProjectAndReadBack) {
    test::TempDir tmp;
    const std::string project = tmp.File("ferry.zpr");
    TReturnsState s;
    ASSERT_TRUE(LoadReturnsState(project, &s));  // none yet
    EXPECT_EQ(s.lastUid, 0u);
    s.mailbox = "dana@imap.press.test";
    s.uidValidity = 1767000000;
    s.lastUid = 42;
    s.reasons.emplace_back(7, "bounced: 550 5.1.1 user unknown");
    s.messageIds.emplace_back(7, "abc@press.test");
    ASSERT_TRUE(SaveReturnsState(project, s));
    TReturnsState back;
    ASSERT_TRUE(LoadReturnsState(project, &back));
    EXPECT_EQ(back.mailbox, s.mailbox);
    EXPECT_EQ(back.uidValidity, s.uidValidity);
    EXPECT_EQ(back.lastUid, 42u);
    EXPECT_EQ(ReturnsReason(back, 7), "bounced: 550 5.1.1 user unknown");
    EXPECT_EQ(back.messageIds, s.messageIds);
    test::WriteFileBytes(ReturnsStatePath(project), "something else");
    EXPECT_FALSE(LoadReturnsState(project, &back));
}

// A contact keeps the Message-IDs of its last few messages, each once and
// without angle brackets, across saving and reading back.
TEST(ReturnsState, KeepsTheLastMessageIdsOfEachContact) {
    TReturnsState s;
    for (int run = 1; run <= 6; ++run) {
        NoteMessageId(&s, 7, "<run" + std::to_string(run) + "@press.test>");
        NoteMessageId(&s, 8, "other" + std::to_string(run) + "@press.test");
    }
    NoteMessageId(&s, 7, "<run5@press.test>");  // the same again: once, as the newest
    NoteMessageId(&s, 9, "<>");                 // nothing to keep
    std::vector<std::string> seven;
    for (const auto& [id, messageId] : s.messageIds)
        if (id == 7) seven.push_back(messageId);
    ASSERT_EQ(kMessageIdsPerContact, 4u);
    EXPECT_EQ(seven, (std::vector<std::string>{"run3@press.test", "run4@press.test", "run6@press.test",
                                               "run5@press.test"}));
    EXPECT_EQ(s.messageIds.size(), 8u);

    test::TempDir tmp;
    const std::string project = tmp.File("ferry.zpr");
    ASSERT_TRUE(SaveReturnsState(project, s));
    TReturnsState back;
    ASSERT_TRUE(LoadReturnsState(project, &back));
    EXPECT_EQ(back.messageIds, s.messageIds);
}

// After a run: the IDs of the contacts it reached join the state beside the
// project, which keeps its mailbox and UIDs; one that cannot be read stays.
TEST(ReturnsState, ARunKeepsTheMessageIdsOfTheContactsItReached) {
    test::TempDir tmp;
    const std::string project = tmp.File("ferry.zpr");
    TMediaDirectory dir;
    for (std::int32_t id : {31, 32, 33}) {
        TMediaContact* c = NewMediaContact();
        c->Id = id;
        dir.Add(c);
    }
    TReturnsState s;
    s.mailbox = "dana@imap.press.test";
    s.lastUid = 17;
    ASSERT_TRUE(SaveReturnsState(project, s));
    const std::vector<TContactOutcome> outcomes = {
        {0, crReached, "250 ok", "<a1@press.test>"},
        {1, crRefused, "550 no such user", ""},
        {2, crReached, "250 ok", "<a1@press.test>"},
    };
    ASSERT_TRUE(KeepRunMessageIds(project, outcomes, dir, 1767300000));
    TReturnsState back;
    ASSERT_TRUE(LoadReturnsState(project, &back));
    EXPECT_EQ(back.mailbox, "dana@imap.press.test");
    EXPECT_EQ(back.lastUid, 17u);
    EXPECT_EQ(back.lastSent, 1767300000);
    EXPECT_EQ(back.lastChecked, 0);
    EXPECT_EQ(back.messageIds, (std::vector<std::pair<std::int32_t, std::string>>{{31, "a1@press.test"},
                                                                                  {33, "a1@press.test"}}));

    // Nothing reached: no file is made.
    const std::string other = tmp.File("harbour.zpr");
    EXPECT_TRUE(KeepRunMessageIds(other, {outcomes[1]}, dir, 1767400000));
    EXPECT_FALSE(test::FileExists(ReturnsStatePath(other)));
    // ... nor is the last send's time moved.
    ASSERT_TRUE(KeepRunMessageIds(project, {outcomes[1]}, dir, 1767400000));
    ASSERT_TRUE(LoadReturnsState(project, &back));
    EXPECT_EQ(back.lastSent, 1767300000);
    // A state that is not one is not written over.
    test::WriteFileBytes(ReturnsStatePath(project), "something else");
    EXPECT_FALSE(KeepRunMessageIds(project, outcomes, dir, 1767400000));
    EXPECT_EQ(test::ReadFileBytes(ReturnsStatePath(project)), "something else");
}

// The times of the last send and check are kept only once there are any: a
// state without them has the bytes it had before they existed.
TEST(ReturnsState, TheTimesAreKeptOnlyOnceThereAreAny) {
    test::TempDir tmp;
    const std::string project = tmp.File("ferry.zpr");
    TReturnsState s;
    s.mailbox = "a@b";
    s.uidValidity = 1;
    s.lastUid = 2;
    ASSERT_TRUE(SaveReturnsState(project, s));
    EXPECT_EQ(test::ReadFileBytes(ReturnsStatePath(project)),
              std::string("Zarvo returns 1\n\x10\x09\x0b\x00\x01\x00\x00\x00\x02\x00\x00\x00" "a@b", 31));
    s.lastSent = 1767300000;
    s.lastChecked = 0x123456789;
    ASSERT_TRUE(SaveReturnsState(project, s));
    TReturnsState back;
    ASSERT_TRUE(LoadReturnsState(project, &back));
    EXPECT_EQ(back.lastSent, 1767300000);
    EXPECT_EQ(back.lastChecked, 0x123456789);
    EXPECT_EQ(back.lastUid, 2u);
}

// The check at start: only with the setting on and a mailbox set, after a
// run that reached someone in the last week, unless a check read the
// mailbox after that run and within the last hours.
TEST(ReturnsState, TheCheckAtStartIsDueAfterARecentSend) {
    const std::int64_t now = 1767300000;
    const std::int64_t hour = 3600, day = 86400;
    struct Case {
        bool on, mailbox;
        std::int64_t sent, checked;
        TStartCheck due;
    } cases[] = {
        {true, true, now - hour, 0, scDue},
        {true, true, now - 7 * day, 0, scDue},
        {true, true, now - 7 * day - 1, 0, scNotSentRecently},
        {true, true, 0, 0, scNotSentRecently},
        {false, true, now - hour, 0, scOff},
        {true, false, now - hour, 0, scNoMailbox},
        {true, true, now - 2 * hour, now - hour, scCheckedSince},     // checked after the send, lately
        {true, true, now - hour, now - 2 * hour, scDue},              // sent again since the check
        {true, true, now - 2 * day, now - 7 * hour, scDue},           // checked after it, but hours ago
        {true, true, now - 2 * day, now - 5 * hour, scCheckedSince},
    };
    for (const Case& c : cases) {
        TSettings settings;
        SetDefaultSettings(&settings);
        settings.CheckOnStart = c.on;
        if (c.mailbox) std::strcpy(settings.ImapServer, "imap.press.test");
        TReturnsState state;
        state.lastSent = c.sent;
        state.lastChecked = c.checked;
        EXPECT_EQ(StartCheckDue(settings, state, now), c.due) << (now - c.sent) << " " << (now - c.checked);
    }
}

}  // namespace
}  // namespace zarvo
