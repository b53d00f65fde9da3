// The import dialog as a keyboard and screen reader user meets it: the
// contacts shown as they will be (a vCard's category from its words), Tab
// through every control once and round again with no trap, and each control
// named, with its label's Alt key where it has one.
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include "GuiTestSupport.h"
#include "media/ContactImportDialog.h"
#include "media/Selection.h"
#include "ui_ContactImport.h"

namespace zarvo::test {
namespace {

std::vector<std::string> Row(QTableWidget* t, int row) {
    std::vector<std::string> cells;
    for (int c = 0; c < t->columnCount(); ++c) cells.push_back(t->item(row, c) ? t->item(row, c)->text().toStdString() : "");
    return cells;
}

TEST(ImportDialog, AVCardsContactsAreShownAsTheyWillBe) {
    GuiApp();
    TMediaDirectory dir;
    TMediaContact* old = NewMediaContact();
    CopyToSlot(old->EMail, sizeof old->EMail, "desk@bay.example");
    CopyToSlot(old->Name, sizeof old->Name, "Bay Post");
    old->Id = 7;
    dir.Add(old);
    const std::string cards =
        "BEGIN:VCARD\nVERSION:4.0\nKIND:org\nFN:Kestrel FM\nORG:Kestrel FM;News\nEMAIL:news@kestrel.example\n"
        "CATEGORIES:Local Radio Station\nEND:VCARD\n"
        "BEGIN:VCARD\nVERSION:3.0\nFN:J\xC3\xB8rn \xC3\x98stergaard\nORG:Bay Evening Post\nROLE:TV critic\n"
        "EMAIL:desk@bay.example\nEND:VCARD\n"
        "BEGIN:VCARD\nVERSION:3.0\nFN:Nobody\nEND:VCARD\n";
    TFImport d(nullptr, cards, cfVCard, dir, 7);
    QTableWidget* t = d.Form()->TBContacts;
    ASSERT_EQ(t->rowCount(), 2);
    EXPECT_EQ(Row(t, 0), (std::vector<std::string>{TxtS(txImportDoesAdd), "Kestrel FM", "News", "",
                                                   "news@kestrel.example", CategoryWord(2)}));
    EXPECT_EQ(Row(t, 1), (std::vector<std::string>{TxtS(txImportDoesUpdate), "Bay Evening Post", "",
                                                   "J\xC3\xB8rn \xC3\x98stergaard, TV critic", "desk@bay.example",
                                                   CategoryWord(3)}));
    // The category chosen for contacts without one shows at once.
    d.Form()->CBImportCategory->setCurrentIndex(4);
    EXPECT_EQ(Row(t, 0).back(), CategoryWord(2));
    EXPECT_FALSE(d.Form()->TBColumns->isVisibleTo(&d));
}

TEST(ImportDialog, TabGoesThroughEveryControlOnceAndRoundAgain) {
    GuiApp();
    TMediaDirectory dir;
    TFImport d(nullptr, "Full Name;Company;E-Mail\r\nAnna Berg;Daily Star;anna@example.org\r\n", cfCsv, dir, 0);
    d.show();
    MakeActive(&d);
    Ui::TFImport* f = d.Form();
    f->CBEncoding->setFocus();
    std::vector<QWidget*> seen;
    for (int i = 0; i < 30 && (seen.empty() || QApplication::focusWidget() != seen.front()); ++i) {
        seen.push_back(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), f->CBEncoding) << "Tab never came back to the first control";
    std::vector<QWidget*> want = {f->CBEncoding,  f->CBDelimiter,    f->CBImportCategory,
                                  f->TBColumns,   f->TBContacts,     f->EdPreview,
                                  d.ImportButton(), f->ButtonBox->button(QDialogButtonBox::Cancel)};
    ASSERT_EQ(seen.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(seen[i], want[i]) << i << ": " << seen[i]->objectName().toStdString();

    // Every control says what it is; the labels lead to their fields by their Alt keys.
    for (QWidget* w : want) {
        const QString name = w->accessibleName();
        bool labelled = false;
        for (QLabel* l : d.findChildren<QLabel*>()) labelled = labelled || l->buddy() == w;
        EXPECT_TRUE(!name.isEmpty() || labelled || qobject_cast<QAbstractButton*>(w))
            << w->objectName().toStdString();
    }
    EXPECT_EQ(f->TBColumns->item(2, 1)->toolTip().toStdString(), Fmt(Txt(txImportColumnHolds), "E-Mail"));
    for (QLabel* l : {f->LEncoding, f->LDelimiter, f->LImportCategory, f->LColumns, f->LContacts, f->LPreview})
        EXPECT_NE(l->buddy(), nullptr) << l->objectName().toStdString();
    for (QComboBox* box : d.findChildren<QComboBox*>())
        EXPECT_FALSE(box->accessibleName().isEmpty()) << box->objectName().toStdString();
    std::set<QChar> keys;
    for (QLabel* l : {f->LEncoding, f->LDelimiter, f->LImportCategory, f->LColumns, f->LContacts, f->LPreview}) {
        const qsizetype amp = l->text().indexOf('&');
        ASSERT_GE(amp, 0) << l->objectName().toStdString();
        EXPECT_TRUE(keys.insert(l->text()[amp + 1].toLower()).second) << l->text().toStdString();
    }
    for (QAbstractButton* b : f->ButtonBox->buttons()) {
        const qsizetype amp = b->text().indexOf('&');
        if (amp >= 0) EXPECT_TRUE(keys.insert(b->text()[amp + 1].toLower()).second) << b->text().toStdString();
    }
}

// What a column holds is chosen in its cell by the keyboard: F2 opens the
// choice, Home takes the first (ignore), Enter takes it and the plan follows.
TEST(ImportDialog, AColumnsRoleIsChosenInItsCellByKeyboard) {
    GuiApp();
    TMediaDirectory dir;
    TFImport d(nullptr, "Full Name;Company;E-Mail\r\nAnna Berg;Daily Star;anna@example.org\r\n", cfCsv, dir, 0);
    d.show();
    MakeActive(&d);
    Ui::TFImport* f = d.Form();
    ASSERT_EQ(d.RoleOf(1), crOrganization);
    EXPECT_EQ(f->TBContacts->item(0, 1)->text().toStdString(), "Daily Star");
    f->TBColumns->setFocus();
    f->TBColumns->setCurrentCell(1, 1);
    QTest::keyClick(f->TBColumns, Qt::Key_F2);
    auto* editor = qobject_cast<QComboBox*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->accessibleName().toStdString(), Fmt(Txt(txImportColumnHolds), "Company"));
    QTest::keyClick(editor, Qt::Key_Home);
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();  // the view takes the choice in a posted call
    EXPECT_EQ(d.RoleOf(1), crIgnore);
    EXPECT_EQ(f->TBColumns->item(1, 1)->text().toStdString(), ColumnRoleName(crIgnore));
    // Without the company the outlet is the person.
    EXPECT_EQ(f->TBContacts->item(0, 1)->text().toStdString(), "Anna Berg");
    EXPECT_EQ(QApplication::focusWidget(), f->TBColumns);
}

}  // namespace
}  // namespace zarvo::test
