// Picking contacts in the real main window as a user does without the mouse:
// Down from a filter into its list, Enter and Space, Ctrl+A, the Alt keys of
// every button, the captions that count what a filter shows, and the states
// shown by icon, colour and word, found by their words.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <map>
#include <set>

#include "GuiTestSupport.h"
#include "media/Selection.h"

namespace zarvo::test {
namespace {

class Picking : public MainWindowTest {
protected:
    void SetUp() override {
        WriteDirectory(6);
        Start();
        ShowAndActivate();
        F()->PageControl1->setCurrentWidget(F()->TabSheet3);
        QApplication::processEvents();
    }
    TMediaContact& C(int i) { return *w->Directory->Items(i); }
    static QWidget* Focused() { return QApplication::focusWidget(); }
};

TEST_F(Picking, DownEnterAndSpaceMoveContactsWithoutTheMouse) {
    QLineEdit* find = F()->EdAEngFilter;
    find->setFocus();
    QTest::keyClicks(find, "desk");
    // Down goes from the filter into the list, onto its first line.
    QTest::keyClick(find, Qt::Key_Down);
    EXPECT_EQ(Focused(), F()->LBAEng);
    EXPECT_EQ(F()->LBAEng->currentIndex().row(), 0);
    QTest::keyClick(F()->LBAEng, Qt::Key_Down);
    QTest::keyClick(F()->LBAEng, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(F()->LBAEng, Qt::Key_Return);
    EXPECT_EQ(C(1).State, rsSelected);
    EXPECT_EQ(C(2).State, rsSelected);
    EXPECT_EQ(C(0).State, rsUnselected);
    // The line after those moved is the current one: Space picks it next.
    EXPECT_EQ(ContactOf(F()->LBAEng, F()->LBAEng->currentIndex().row()), 3);
    QTest::keyClick(F()->LBAEng, Qt::Key_Space);
    EXPECT_EQ(C(3).State, rsSelected);

    // Enter in a filter that shows one line takes that line.
    find->setFocus();
    find->clear();
    QTest::keyClicks(find, "contact 5");
    ASSERT_EQ(Rows(F()->LBAEng), 1);
    QTest::keyClick(find, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(C(5).State, rsSelected);

    // In the lower list Space gives a recipient back.
    F()->LBSEng->setFocus();
    F()->LBSEng->setCurrentIndex(RowAt(F()->LBSEng, 0));
    QTest::keyClick(F()->LBSEng, Qt::Key_Space);
    EXPECT_EQ(C(1).State, rsUnselected);
    EXPECT_TRUE(w->ProjectModified);
}

TEST_F(Picking, CtrlAInAListHighlightsItsLinesInsteadOfOpeningAbout) {
    F()->LBAEng->setFocus();
    QTest::keyClick(F()->LBAEng, Qt::Key_A, Qt::ControlModifier);
    ExpectNoModal();
    EXPECT_EQ(F()->LBAEng->selectionModel()->selectedRows().size(), 6);
}

TEST_F(Picking, CaptionsCountWhatTheFilterShows) {
    const std::string upper = Fmt(Txt(txUnselectedCaption), 6);
    EXPECT_EQ(F()->GBAEng->title().toStdString(), upper);
    F()->EdAEngFilter->setText("contact 1");
    EXPECT_EQ(F()->GBAEng->title().toStdString(), Fmt(Txt(txFilterShowsOf), 1, upper));
    // The list speaks its caption as well.
    EXPECT_EQ(F()->LBAEng->accessibleDescription(), F()->GBAEng->title());
    F()->EdAEngFilter->clear();
    EXPECT_EQ(F()->GBAEng->title().toStdString(), upper);
}

// A state is told by its word, an icon and a colour together, and the
// lower filter finds the contacts by the word.
TEST_F(Picking, StatesShowAndFilterByTheirWords) {
    const std::uint8_t states[] = {rsSelected, rsSent, rsRefused, rsSent, rsUnselected, rsRefused};
    for (int i = 0; i < 6; ++i) C(i).State = states[i];
    w->FillMediaLists();
    F()->EdSEngFilter->setText("REFUSED");
    EXPECT_EQ(ShownContacts(F()->LBSEng), (std::vector<int>{2, 5}));
    F()->EdSEngFilter->setText("sent contact 3");
    EXPECT_EQ(ShownContacts(F()->LBSEng), (std::vector<int>{3}));
    F()->EdSEngFilter->setText("waiting");
    EXPECT_EQ(ShownContacts(F()->LBSEng), (std::vector<int>{0}));
    // The upper list has no states: the word finds nobody there.
    F()->EdAEngFilter->setText("waiting");
    EXPECT_EQ(Rows(F()->LBAEng), 0);
    F()->EdSEngFilter->clear();

    std::map<std::uint8_t, qint64> icons;
    for (int row = 0; row < Rows(F()->LBSEng); ++row) {
        const QModelIndex at = RowAt(F()->LBSEng, row);
        const std::uint8_t state = C(ContactOf(F()->LBSEng, row)).State;
        const QIcon icon = at.data(Qt::DecorationRole).value<QIcon>();
        ASSERT_FALSE(icon.isNull()) << row;
        icons[state] = icon.cacheKey();
        EXPECT_EQ(at.data().toString().toStdString().rfind(StateMark(state), 0), 0u);
        if (state == rsRefused) {
            const QColor colour = at.data(Qt::ForegroundRole).value<QColor>();
            EXPECT_NE(colour, QApplication::palette().color(QPalette::Text));
        }
    }
    ASSERT_EQ(icons.size(), 3u);
    EXPECT_EQ(std::set<qint64>({icons[rsSelected], icons[rsSent], icons[rsRefused]}).size(), 3u);
}

// Every button of every page has its own Alt key, which no other control of
// that page and no menu of the menu bar uses, and every label names its field.
TEST_F(Picking, EveryButtonHasAnAltKeyOfItsOwnAndEveryLabelItsField) {
    std::set<QChar> menus;
    for (QAction* menu : F()->MainMenu1->actions()) {
        const int amp = menu->text().indexOf('&');
        if (amp >= 0) menus.insert(menu->text().at(amp + 1).toLower());
    }
    for (QWidget* page : {F()->TabSheet1, F()->TabSheet2, F()->TabSheet3}) {
        std::map<QChar, QString> used;
        auto take = [&](const QString& text, const QString& who) {
            const int amp = text.indexOf('&');
            ASSERT_GE(amp, 0) << who.toStdString() << " has no Alt key";
            const QChar key = text.at(amp + 1).toLower();
            EXPECT_FALSE(menus.count(key)) << who.toStdString() << " takes a menu's key";
            EXPECT_TRUE(used.emplace(key, who).second)
                << who.toStdString() << " and " << used[key].toStdString() << " share Alt+" << QString(key).toStdString();
        };
        for (QAbstractButton* b : page->findChildren<QAbstractButton*>())
            if (!b->text().isEmpty()) take(b->text(), b->objectName());
        for (QLabel* l : page->findChildren<QLabel*>()) {
            if (!l->buddy()) continue;
            take(l->text(), l->objectName());
        }
    }
    for (QLabel* l : F()->GroupBox1->findChildren<QLabel*>()) EXPECT_NE(l->buddy(), nullptr) << l->objectName().toStdString();
    for (QWidget* field : std::initializer_list<QWidget*>{F()->EdSubject, F()->EdTitle, F()->EdDecrip}) {
        bool named = false;
        for (QLabel* l : w->findChildren<QLabel*>()) named |= l->buddy() == field;
        EXPECT_TRUE(named) << field->objectName().toStdString();
    }
    // The File menu's own keys differ.
    std::set<QChar> file;
    for (QAction* a : F()->MainMenu1->actions().at(0)->menu()->actions()) {
        if (a->isSeparator()) continue;
        const int amp = a->text().indexOf('&');
        ASSERT_GE(amp, 0) << a->text().toStdString();
        EXPECT_TRUE(file.insert(a->text().at(amp + 1).toLower()).second) << a->text().toStdString();
    }
}

}  // namespace
}  // namespace zarvo::test
