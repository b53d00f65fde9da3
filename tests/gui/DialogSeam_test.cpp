// The real message boxes behind the seam: icon, buttons and answer of each
// style, plain text, and the 3999-byte limit of a box's text.
#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include "GuiTestSupport.h"

namespace zarvo::test {
namespace {

// Drives real message boxes: a callback is handed to WhenModal first, then the blocking call opens
// the box, and the callback inspects it and closes it so that the call can return its answer. The
// constructor calls GuiApp() because Qt widgets need an application object. The last test swaps
// the real boxes for ScriptedDialogs, which records the text that would have been shown.
struct Seam : ::testing::Test {
    Seam() { GuiApp(); }
};

TEST_F(Seam, EachStyleHasItsIconButtonsAndAnswers) {
    // One row for each style and pressed button; the Yes/No/Cancel style has two rows, to show
    // that the answer follows the button and not just the style.
    struct Case {
        int style;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton press;
        int answer;
    } cases[] = {
        {kMbStop, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok, kIdOk},
        {kMbQuestionYesNoCancel, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
         QMessageBox::Cancel, kIdCancel},
        {kMbQuestionYesNoCancel, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
         QMessageBox::Yes, kIdYes},
        {kMbQuestionYesNo, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No, kIdNo},
        {kMbWarning, QMessageBox::Warning, QMessageBox::Ok, QMessageBox::Ok, kIdOk},
        {kMbInformation, QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok, kIdOk},
        {kMbInformationYesNo, QMessageBox::Information, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, kIdYes},
    };
    for (const Case& c : cases) {
        WhenModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->icon(), c.icon) << c.style;
            EXPECT_EQ(box->standardButtons(), c.buttons) << c.style;
            // Caption and text both carry markup characters, which must come through as typed. Qt
            // would otherwise guess the format from the text, hence the check for PlainText.
            EXPECT_EQ(box->windowTitle(), "Caption <b>");
            EXPECT_EQ(box->text(), "Text <b>not bold</b>");
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            box->button(c.press)->click();
        });
        EXPECT_EQ(MessageBoxFmt(c.style, "Caption <b>", "Text %s", "<b>not bold</b>"), c.answer) << c.style;
    }
}

TEST_F(Seam, AShortQuestionKeepsItsWholeCaption) {
    // The program's captions end in a blank; a box shows the caption without it.
    const QString caption = QString::fromUtf8(Txt(txStdCaption)).trimmed();
    int width = 0;
    WhenModal([&](QWidget* modal) {
        EXPECT_EQ(modal->windowTitle(), caption);
        // The width is taken while the box is still open, for the comparison after ShowMessageBox
        // has returned.
        width = modal->width();
        modal->close();
    });
    ShowMessageBox(kMbQuestionYesNo, Txt(txStdCaption), "Stop?", false);
    QFont title = QApplication::font("QMdiSubWindowTitleBar");
    title.setBold(true);
    // Room for the caption and the title bar's buttons.
    EXPECT_GT(width, QFontMetrics(title).horizontalAdvance(caption) + 4 * QFontMetrics(title).height());
}

TEST_F(Seam, EscAnswersLikeTheBoxsOwnWayOut) {
    struct Case {
        int style, answer;
    } cases[] = {{kMbQuestionYesNoCancel, kIdCancel}, {kMbQuestionYesNo, kIdNo}, {kMbWarning, kIdOk}};
    for (const Case& c : cases) {
        // Qt picks the button for Esc: Cancel where there is one, the sole No of a Yes/No box, or
        // the only button, so a warning answers kIdOk.
        WhenModal([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
        EXPECT_EQ(ShowMessageBox(c.style, "c", "t", false), c.answer) << c.style;
    }
}

TEST_F(Seam, TextIsCutToTheBoxOnACharacterBoundary) {
    ScriptedDialogs dialogs;
    dialogs.answers = {kIdOk, kIdOk};
    std::string two(5000, 'x');
    // Fills the 5000 bytes with 2500 two-byte characters. The limit of 3999 is odd and would split
    // the 2000th character, so the cut falls back to 3998 bytes, which is 1999 whole characters.
    for (std::size_t i = 0; i < two.size(); i += 2) two.replace(i, 2, "\xC3\xA9");
    MessageBoxFmt(kMbWarning, "c", "%s", two);
    // Here 10 + 3995 = 4005 single-byte characters are cut to exactly 3999. The percent sign
    // arrives in an argument, so it must not be read as a format.
    InfoBoxFmt("c", "%s%s", "100% sure ", std::string(3995, 'y'));
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[0].text.size(), 3998u);
    EXPECT_EQ(dialogs.boxes[0].text, two.substr(0, 3998));
    EXPECT_EQ(dialogs.boxes[1].text.size(), 3999u);
    EXPECT_EQ(dialogs.boxes[1].text.substr(0, 10), "100% sure ");
    EXPECT_EQ(dialogs.boxes[1].style, kMbInformation);
}

}  // namespace
}  // namespace zarvo::test
