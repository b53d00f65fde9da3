// Recipient states in the directory: counts, reset, saving and list lines.
#include "media/ContactFilter.h"
#include "media/Selection.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/BuiltinTexts.h"

using namespace zarvo;

namespace {

TMediaContact* Contact(std::int32_t id, std::uint8_t state, const char* name = "N", std::uint8_t category = 0) {
    auto* c = NewMediaContact();
    c->Id = id;
    c->State = state;
    c->Category = category;
    std::strcpy(c->Name, name);
    std::strcpy(c->Detail1, "D1");
    std::strcpy(c->Detail2, "D2");
    return c;
}

struct SelectionBuffers {
    std::int32_t ids[kMaxSelection];
    std::uint8_t states[kMaxSelection];
    TRecipientSelection sel{0, ids, states};
};

}  // namespace

TEST(Selection, CountAndReset) {
    TMediaDirectory dir;
    const std::uint8_t states[] = {rsUnselected, rsSelected, rsSent, rsSent, rsSent, rsRefused, rsRefused, 2, 200};
    for (int i = 0; i < 9; ++i) dir.Add(Contact(i, states[i]));
    std::int32_t selected = -1, sent = -1;
    EXPECT_EQ(CountStates(dir, &selected, &sent), 1);
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(CountUnknownStates(dir), 2);
    // Sent and refused contacts wait again; a state the program does not know
    // might mean anything, so it stays as it is and is never mailed.
    EXPECT_EQ(ResetSelectedStates(&dir), 5);
    EXPECT_EQ(CountStates(dir, &selected, &sent), 1);
    EXPECT_EQ(selected, 6);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(dir.Items(0)->State, rsUnselected);
    EXPECT_EQ(dir.Items(7)->State, 2);
    EXPECT_EQ(dir.Items(8)->State, 200);
    EXPECT_EQ(CountUnknownStates(dir), 2);
}

TEST(Selection, TakeAndApply) {
    TMediaDirectory dir;
    dir.Add(Contact(10, rsSelected));
    dir.Add(Contact(11, rsUnselected));
    dir.Add(Contact(12, rsSent));
    dir.Add(Contact(12, rsUnselected));  // the same Id twice
    dir.Add(Contact(13, 5));             // an unknown state is kept as it is
    SelectionBuffers b;
    TakeFromDirectory(dir, &b.sel);
    ASSERT_EQ(b.sel.Count, 3);
    EXPECT_EQ(b.ids[0], 10);
    EXPECT_EQ(b.ids[1], 12);
    EXPECT_EQ(b.ids[2], 13);
    EXPECT_EQ(b.states[2], 5);

    b.ids[3] = 12;  // a later duplicate in the saved set: the first match wins
    b.states[3] = rsRefused;
    b.ids[4] = 999;  // an Id no contact has is ignored
    b.states[4] = rsSelected;
    b.sel.Count = 5;
    for (int i = 0; i < dir.Count(); ++i) dir.Items(i)->State = rsRefused;
    ApplyToDirectory(&dir, b.sel);
    const std::uint8_t want[] = {rsSelected, rsUnselected, rsSent, rsSent, 5};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(dir.Items(i)->State, want[i]) << i;
}

// Marks of Ids the directory lacks travel through every take unchanged, fill
// the room of the selection, and come back with a directory that has them.
TEST(Selection, MarksOfAbsentContactsAreKept) {
    TMediaDirectory dir;
    dir.Add(Contact(10, rsSelected));
    dir.Add(Contact(11, rsUnselected));
    SelectionBuffers b;
    const std::int32_t saved[][2] = {{10, rsSent}, {500, rsSent}, {11, rsSelected}, {501, 9}, {500, rsRefused}};
    for (const auto& e : saved) {
        b.ids[b.sel.Count] = e[0];
        b.states[b.sel.Count++] = static_cast<std::uint8_t>(e[1]);
    }
    std::int32_t distinct = 0;
    EXPECT_EQ(AbsentEntries(dir, b.sel, &distinct), 3);
    EXPECT_EQ(distinct, 2);
    // Contact 10 is a recipient in the directory: one place, plus the three absent ones.
    EXPECT_EQ(SelectionRoom(dir, b.sel), kMaxSelection - 4);
    TakeFromDirectory(dir, &b.sel);
    TakeFromDirectory(dir, &b.sel);  // a second save keeps them as the first did
    ASSERT_EQ(b.sel.Count, 4);
    const std::int32_t want[][2] = {{10, rsSelected}, {500, rsSent}, {501, 9}, {500, rsRefused}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(b.ids[i], want[i][0]) << i;
        EXPECT_EQ(b.states[i], want[i][1]) << i;
    }
    TMediaDirectory full;
    full.Add(Contact(501, rsUnselected));
    full.Add(Contact(500, rsUnselected));
    full.Add(Contact(10, rsUnselected));
    ApplyToDirectory(&full, b.sel);
    EXPECT_EQ(full.Items(0)->State, 9);
    EXPECT_EQ(full.Items(1)->State, rsSent);  // the first entry of an Id
    EXPECT_EQ(full.Items(2)->State, rsSelected);
    EXPECT_EQ(AbsentEntries(full, b.sel), 0);

    // A full selection of absent marks leaves no room, and the take keeps them all.
    for (std::int32_t i = 0; i < kMaxSelection; ++i) {
        b.ids[i] = 100000 + i;
        b.states[i] = rsSent;
    }
    b.sel.Count = static_cast<std::int16_t>(kMaxSelection);
    EXPECT_EQ(SelectionRoom(dir, b.sel), 0);
    TakeFromDirectory(dir, &b.sel);
    EXPECT_EQ(b.sel.Count, kMaxSelection);
    EXPECT_EQ(b.ids[kMaxSelection - 1], 100000 + kMaxSelection - 1);
}

TEST(Selection, ListLines) {
    TMediaDirectory dir;
    dir.Add(Contact(1, rsSelected, "Harbor Gazette", 0));
    TMediaContact* c = dir.Items(0);
    EXPECT_EQ(ContactLine(*c), std::string(Txt(txCategory0)) + "Harbor Gazette - D1 - D2");
    EXPECT_EQ(SelectedContactLine(*c), std::string(Txt(txMarkWaiting)) + Txt(txCategory0) + "Harbor Gazette - D1 - D2");
    c->State = rsSent;
    EXPECT_EQ(SelectedContactLine(*c).rfind(Txt(txMarkSent), 0), 0u);
    c->State = rsRefused;
    EXPECT_EQ(SelectedContactLine(*c).rfind(Txt(txMarkRefused), 0), 0u);
    c->State = 7;
    EXPECT_EQ(SelectedContactLine(*c).rfind(Txt(txMarkUnknown), 0), 0u);
    c->Category = 5;
    EXPECT_EQ(ContactLine(*c), "Harbor Gazette - D1 - D2");
}

TEST(Selection, LongPiecesAreLeftOutWhole) {
    TMediaDirectory dir;
    dir.Add(Contact(1, rsSelected, "", 9));
    TMediaContact* c = dir.Items(0);
    std::memset(c->Name, 'n', 100);
    c->Name[100] = '\0';
    std::memset(c->Detail1, 'a', 120);  // 100 + 3 + 120 passes 198: left out
    c->Detail1[120] = '\0';
    std::strcpy(c->Detail2, "short");
    std::string line = ContactLine(*c);
    EXPECT_EQ(line, std::string(100, 'n') + " - short");
    EXPECT_LE(line.size(), kListLineMax);
}

// A piece that is empty takes its separator with it.
TEST(Selection, EmptyPiecesLeaveNoDoubleSeparator) {
    TMediaDirectory dir;
    dir.Add(Contact(1, rsSelected, "Bay Evening Post", 9));
    TMediaContact* c = dir.Items(0);
    struct Case { const char *d1, *d2, *line; } cases[] = {
        {"", "J\xC3\xB8rn \xC3\x98stergaard", "Bay Evening Post - J\xC3\xB8rn \xC3\x98stergaard"},
        {"Desk", "", "Bay Evening Post - Desk"},
        {"", "", "Bay Evening Post"},
    };
    for (const Case& k : cases) {
        std::strcpy(c->Detail1, k.d1);
        std::strcpy(c->Detail2, k.d2);
        EXPECT_EQ(ContactLine(*c), k.line);
    }
    c->Name[0] = '\0';
    EXPECT_EQ(ContactLine(*c), "");
}

TEST(Selection, StateWordsAreTheMarksFolded) {
    EXPECT_EQ(StateWord(rsSelected), FoldForSearch("Waiting"));
    EXPECT_EQ(StateWord(rsSent), "sent");
    EXPECT_EQ(StateWord(rsRefused), "refused");
    EXPECT_EQ(StateWord(77), "unknown");
}
