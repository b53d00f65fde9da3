// The journal of a run's marks: what a run notes, what a later run reads back.
#include "project/MarkJournal.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

using namespace zarvo;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;

namespace {

void Contacts(TMediaDirectory& dir, std::initializer_list<std::pair<std::int32_t, std::uint8_t>> contacts) {
    while (dir.Count() > 0) dir.Remove(0);
    for (auto [id, state] : contacts) {
        TMediaContact* c = NewMediaContact();
        c->Id = id;
        c->State = state;
        dir.Add(c);
    }
}

std::vector<std::uint8_t> States(const TMediaDirectory& dir) {
    std::vector<std::uint8_t> s;
    for (int i = 0; i < dir.Count(); ++i) s.push_back(dir.Items(i)->State);
    return s;
}

}  // namespace

TEST(MarkJournal, WhatARunNotesALaterRunReadsBack) {
    TempDir tmp;
    const std::string project = tmp.File("spring.zpr");
    WriteFileBytes(project, "project");
    {
        TMarkJournal journal;
        ASSERT_TRUE(journal.Open(project));
        journal.Note(7, rsSent);
        journal.Note(-2147483647 - 1, rsRefused);
        journal.Note(9, rsSelected);  // not a mark: never kept
        journal.Note(11, rsUnconfirmed);
        EXPECT_TRUE(journal.Sync());
        EXPECT_TRUE(journal.Intact());
    }
    EXPECT_EQ(ReadFileBytes(MarkJournalPath(project)), "ZARVO MARKS 1\nS 7\nR -2147483648\nU 11\n");
    // Appended to by the next run that opens it.
    {
        TMarkJournal journal;
        ASSERT_TRUE(journal.Open(project));
        journal.Note(8, rsSent);
    }
    TMediaDirectory dir;
    Contacts(dir, {{7, rsSelected}, {8, rsSelected}, {-2147483647 - 1, rsSelected}, {9, rsSelected}, {10, rsUnselected},
                   {11, rsSelected}});
    EXPECT_EQ(ApplyMarkJournal(project, &dir), 4);
    EXPECT_EQ(States(dir),
              (std::vector<std::uint8_t>{rsSent, rsSent, rsRefused, rsSelected, rsUnselected, rsUnconfirmed}));

    // Only a waiting contact takes a mark; lines that are not marks count for nothing.
    WriteFileBytes(MarkJournalPath(project), "ZARVO MARKS 1\nS 10\nX 7\nS 7x\nS 99999999999\nS\nR 7\nS 8");
    Contacts(dir, {{7, rsSelected}, {8, rsSelected}, {10, rsUnselected}});
    EXPECT_EQ(ApplyMarkJournal(project, &dir), 1);
    EXPECT_EQ(States(dir), (std::vector<std::uint8_t>{rsRefused, rsSelected, rsUnselected}));
    // Not a journal of ours: nothing.
    WriteFileBytes(MarkJournalPath(project), "S 7\n");
    Contacts(dir, {{7, rsSelected}});
    EXPECT_EQ(ApplyMarkJournal(project, &dir), 0);
    EXPECT_EQ(States(dir), std::vector<std::uint8_t>{rsSelected});
}
