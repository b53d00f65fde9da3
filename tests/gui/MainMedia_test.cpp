// The media lists of the main window: the five commands and the double clicks,
// the marks and captions, and the project's modified flag.
#include <QLineEdit>
#include <QListView>

#include "GuiTestSupport.h"
#include "media/Selection.h"

namespace zarvo::test {
namespace {

class Media : public MainWindowTest {
protected:
    void SetUp() override {
        WriteDirectory(6);
        Start();
    }
    std::vector<int> Indices(QListView* list) const {
        std::vector<int> out;
        for (int i = 0; i < Rows(list); ++i) out.push_back(ContactOf(list, i));
        return out;
    }
    std::string Line(QListView* list, int row) const { return LineAt(list, row).toStdString(); }
    void ExpectCaptions(int unselected, int selected, int waiting, int sent, int refused = 0) {
        EXPECT_EQ(F()->GBAEng->title().toStdString(), Fmt(Txt(txUnselectedCaption), unselected));
        EXPECT_EQ(F()->GBSEng->title().toStdString(), Fmt(Txt(txSelectedCaption), selected, waiting, sent, refused));
    }
    void SetStates(std::initializer_list<std::pair<int, std::uint8_t>> states) {
        for (auto [i, s] : states) w->Directory->Items(i)->State = s;
        w->FillMediaLists();
    }
    TMediaContact& C(int i) { return *w->Directory->Items(i); }
    // A double click as the mouse gives it: the first click, then the second.
    static void DoubleClick(QListView* list, int row) {
        QPoint at = list->visualRect(RowAt(list, row)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    }
};

// The moved line shows its mark at once (it used to wait for the next rebuild).
TEST_F(Media, DoubleClickMovesALineToTheEndWithItsMark) {
    SetStates({{1, rsSelected}});
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    F()->PageControl1->setCurrentWidget(F()->TabSheet3);
    QApplication::processEvents();
    QListView* upper = F()->LBAEng;
    DoubleClick(upper, 2);  // contact 3
    EXPECT_EQ(C(3).State, rsSelected);
    EXPECT_EQ(Indices(upper), (std::vector<int>{0, 2, 4, 5}));
    ASSERT_EQ(Indices(F()->LBSEng), (std::vector<int>{1, 3}));
    EXPECT_EQ(Line(F()->LBSEng, 1), SelectedContactLine(C(3)));
    EXPECT_TRUE(w->ProjectModified);
    ExpectCaptions(4, 2, 2, 0);

    // The next rebuild shows directory order and the marks.
    F()->BSelectAll->click();
    ASSERT_EQ(Indices(F()->LBSEng), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(Line(F()->LBSEng, 3), SelectedContactLine(C(3)));
    EXPECT_EQ(Line(F()->LBSEng, 3).rfind(Txt(txMarkWaiting), 0), 0u);
    ExpectCaptions(0, 6, 6, 0);

    QListView* lower = F()->LBSEng;
    DoubleClick(lower, 4);
    EXPECT_EQ(C(4).State, rsUnselected);
    EXPECT_EQ(Indices(F()->LBAEng), (std::vector<int>{4}));
    ExpectCaptions(1, 5, 5, 0);
}


TEST_F(Media, UnselectingASentContactMakesItWaitWhenSelectedAgain) {
    SetStates({{0, rsSent}, {2, rsRefused}});
    EXPECT_EQ(Line(F()->LBSEng, 0), SelectedContactLine(C(0)));
    EXPECT_EQ(Line(F()->LBSEng, 0).rfind(Txt(txMarkSent), 0), 0u);
    EXPECT_EQ(Line(F()->LBSEng, 1).rfind(Txt(txMarkRefused), 0), 0u);
    ExpectCaptions(4, 2, 0, 1, 1);
    Pick(F()->LBSEng, 0);
    F()->BUnselect->click();
    EXPECT_EQ(C(0).State, rsUnselected);
    EXPECT_EQ(Indices(F()->LBAEng).back(), 0);
    Pick(F()->LBAEng, Rows(F()->LBAEng) - 1);
    F()->BSelect->click();
    EXPECT_EQ(C(0).State, rsSelected);
    ExpectCaptions(4, 2, 1, 0, 1);
}

TEST_F(Media, CommandsWithNothingToDoChangeNothing) {
    // No highlighted line.
    F()->BSelect->click();
    F()->BUnselect->click();
    F()->BUnselectAll->click();  // the lower list is empty
    EXPECT_FALSE(w->ProjectModified);
    F()->BSelectAll->click();
    EXPECT_TRUE(w->ProjectModified);
    w->ProjectModified = false;
    F()->BSelectAll->click();  // the upper list is empty now
    EXPECT_FALSE(w->ProjectModified);
    EXPECT_EQ(Rows(F()->LBAEng), 0);

    F()->BUnselectAll->click();
    EXPECT_TRUE(w->ProjectModified);
    EXPECT_EQ(Rows(F()->LBAEng), 6);
    EXPECT_EQ(Rows(F()->LBSEng), 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(C(i).State, rsUnselected);
    ExpectCaptions(6, 0, 0, 0);
}

// Covers three outcomes: no sent contact gives a notice, No leaves everything alone, and Yes puts
// sent and refused contacts alike back to waiting. A refused contact alone is not enough to get
// the question.
TEST_F(Media, ResetAll) {
    // Nothing sent yet: a notice and no change.
    SetStates({{0, rsSelected}, {1, rsRefused}});
    // The answer is set before the click, since the box is answered while the click is still being
    // handled. The boxes pile up over the test, so the second one is at index 1.
    dialogs.answers = {kIdOk};
    F()->BResetAll->click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].style, kMbWarning);
    EXPECT_EQ(dialogs.boxes[0].caption, TxtS(txStdCaption));
    EXPECT_EQ(dialogs.boxes[0].text, TxtS(txNothingToReset));
    EXPECT_EQ(C(1).State, rsRefused);
    EXPECT_FALSE(w->ProjectModified);

    SetStates({{0, rsSent}, {1, rsSent}, {2, rsSent}, {3, rsRefused}, {4, rsRefused}});
    dialogs.answers = {kIdNo};
    F()->BResetAll->click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[1].style, kMbQuestionYesNo);
    // The question counts the three sent contacts only, not the two refused ones that Yes resets
    // as well.
    EXPECT_EQ(dialogs.boxes[1].text, Fmt(Txt(txResetQuestion), 3));
    EXPECT_EQ(C(0).State, rsSent);
    EXPECT_FALSE(w->ProjectModified);

    dialogs.answers = {kIdYes};
    F()->BResetAll->click();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(C(i).State, rsSelected) << i;
    EXPECT_EQ(C(5).State, rsUnselected);
    EXPECT_TRUE(w->ProjectModified);
    for (int row = 0; row < 5; ++row) EXPECT_EQ(Line(F()->LBSEng, row).rfind(Txt(txMarkWaiting), 0), 0u);
    ExpectCaptions(1, 5, 5, 0);
}

// One click sends again to those the last run did not reach: the refused wait
// again, the reached keep their mark.
TEST_F(Media, RetryRefusedPutsOnlyTheRefusedBackToWaiting) {
    SetStates({{0, rsSent}, {1, rsSent}, {2, rsSelected}});
    dialogs.answers = {kIdOk};
    F()->BRetryRefused->click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, TxtS(txNothingRefused));
    EXPECT_FALSE(w->ProjectModified);

    SetStates({{0, rsSent}, {1, rsRefused}, {2, rsSelected}, {3, rsRefused}});
    // Contact 2 waits, contact 0 is sent, 1 and 3 are refused. The retry turns 1 waiting and 2
    // refused into 3 waiting and 0 refused.
    ExpectCaptions(2, 4, 1, 1, 2);
    F()->BRetryRefused->click();
    EXPECT_EQ(dialogs.boxes.size(), 1u);  // no question: one click
    EXPECT_EQ(C(0).State, rsSent);
    for (int i : {1, 2, 3}) EXPECT_EQ(C(i).State, rsSelected) << i;
    EXPECT_TRUE(w->ProjectModified);
    ExpectCaptions(2, 4, 3, 1, 0);
}

// Finding and picking: the filter fields, several lines at a time, the
// address in the tooltip.
class Finding : public Media {
protected:
    void SetUp() override {
        const char* contacts[][4] = {
            {"Caldrith Courier", "Culture", "Ines Okonkwo, Editor", "ines@courier.example.net"},
            {"Caldrith Courier", "Business desk", "Bo Li, Reporter", "bo@courier.example.net"},
            {"Radio North", "News", "Zo\u00eb M\u00fcller, Producer", "zoe@radio.example.org"},
            {"Weekly Tribune", "Culture and arts", "R\u00e9my Caron", "remy@tribune.example.com"},
            {"Daily Star", "Sport", "Anna Berg, Sports Editor", "anna@star.example.com"},
        };
        TMediaDirectory dir;
        std::int32_t id = 1;
        for (auto& c : contacts) {
            TMediaContact* m = NewMediaContact();
            m->Category = static_cast<std::uint8_t>(id % 3);
            m->Id = id++;
            CopyToSlot(m->Name, kContactTextSlot, c[0]);
            CopyToSlot(m->Detail1, kContactTextSlot, c[1]);
            CopyToSlot(m->Detail2, kContactTextSlot, c[2]);
            CopyToSlot(m->EMail, kContactTextSlot, c[3]);
            dir.Add(m);
        }
        ASSERT_TRUE(WriteDirectoryFile(dir, folder.File(Txt(txDirectoryFileName))));
        Start();
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        F()->PageControl1->setCurrentWidget(F()->TabSheet3);
        QApplication::processEvents();
    }
    // The directory indices of the lines a list shows.
    static std::vector<int> Shown(QListView* list) { return ShownContacts(list); }
    void Type(QLineEdit* edit, const QString& text) {
        edit->clear();
        edit->setFocus();
        QTest::keyClicks(edit, text);
    }
    // The row of a contact shown; -1 when the list does not show it.
    static int Row(QListView* list, int index) {
        for (int i = 0; i < Rows(list); ++i)
            if (ContactOf(list, i) == index) return i;
        return -1;
    }
};

TEST_F(Finding, EveryWordMustMatchWithCaseAndAccentsIgnored) {
    struct Case {
        QString typed;
        std::vector<int> shown;
    } cases[] = {
        {"", {0, 1, 2, 3, 4}},
        {"culture", {0, 3}},                        // a desk, twice
        {"CULTURE caldrith", {0}},                  // both words
        {"remy", {3}},                              // R\u00e9my without its accent
        {"M\u00dcLLER", {2}},                       // accents and case on both sides
        {"muller zoe", {2}},
        {"tribune.example", {3}},                   // the address
        {QString::fromUtf8(Txt(txCategory1)).trimmed().mid(1, 4), {0, 3}},  // the category label
        {"editor sport", {4}},
        {"culture sport", {}},
        {"  courier   bo ", {1}},
    };
    for (const Case& c : cases) {
        Type(F()->EdAEngFilter, c.typed);
        EXPECT_EQ(Shown(F()->LBAEng), c.shown) << c.typed.toStdString();
    }
    // The lower list has its own filter.
    Type(F()->EdAEngFilter, "");
    F()->BSelectAll->click();
    Type(F()->EdSEngFilter, "courier");
    EXPECT_EQ(Shown(F()->LBSEng), (std::vector<int>{0, 1}));
    EXPECT_EQ(Row(F()->LBSEng, 2), -1);  // a line the filter leaves out is not in the list at all
    Type(F()->EdSEngFilter, "");
    EXPECT_EQ(TipAt(F()->LBSEng, Row(F()->LBSEng, 2)).toStdString(), "zoe@radio.example.org");
}

TEST_F(Finding, SelectMovesEveryHighlightedLineAndSelectAllTheShownOnes) {
    QListView* upper = F()->LBAEng;
    auto click = [&](int index, Qt::KeyboardModifiers mods) {
        QTest::mouseClick(upper->viewport(), Qt::LeftButton, mods, upper->visualRect(RowAt(upper, Row(upper, index))).center());
    };
    click(0, {});
    click(2, Qt::ControlModifier);
    click(4, Qt::ControlModifier);
    F()->BSelect->click();
    EXPECT_EQ(Indices(F()->LBSEng), (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(Indices(upper), (std::vector<int>{1, 3}));
    EXPECT_TRUE(w->ProjectModified);
    ExpectCaptions(2, 3, 3, 0);

    // Shift picks a range; the filter of the lower list hides one that is moved there.
    Type(F()->EdSEngFilter, "courier");
    click(1, {});
    click(3, Qt::ShiftModifier);
    F()->BSelect->click();
    EXPECT_EQ(C(1).State, rsSelected);
    EXPECT_EQ(C(3).State, rsSelected);
    EXPECT_EQ(Shown(F()->LBSEng), (std::vector<int>{0, 1}));

    // Unselect All takes only what the filter shows.
    F()->BUnselectAll->click();
    EXPECT_EQ(Indices(upper), (std::vector<int>{0, 1}));
    EXPECT_EQ(C(2).State, rsSelected);

    // A highlighted line that the filter then hides is not moved.
    Type(F()->EdSEngFilter, "");
    Pick(F()->LBSEng, 0);  // contact 2
    Type(F()->EdSEngFilter, "sport");
    F()->BUnselect->click();
    EXPECT_EQ(C(2).State, rsSelected);

    // Select All with a filter selects only the lines shown.
    Type(F()->EdAEngFilter, "bo");
    F()->BSelectAll->click();
    EXPECT_EQ(C(1).State, rsSelected);
    EXPECT_EQ(C(0).State, rsUnselected);
    EXPECT_EQ(Shown(upper), (std::vector<int>{}));
    Type(F()->EdAEngFilter, "");
    EXPECT_EQ(Shown(upper), (std::vector<int>{0}));
}

}  // namespace
}  // namespace zarvo::test
