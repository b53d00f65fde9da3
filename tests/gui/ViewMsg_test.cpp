// The text viewer: lines ending at LF, CR or CR LF, the keys that close it, and
// a text file shown and emptied again.
#include <QPlainTextEdit>
#include <QPushButton>

#include "GuiTestSupport.h"
#include "app/WindowShell.h"
#include "render/ViewMsg.h"

namespace zarvo::test {
namespace {

// Checks the text viewer by running it as a modal window and looking at it from inside. Showing
// the text blocks until the viewer closes, so each test first registers a callback with WhenModal;
// the callback reads the text, closes the viewer with its button or a key, and leaves its findings
// in locals the test checks afterwards. Shown packs that sequence for tests that only vary the
// text and the way of closing.
struct ViewMsg : ::testing::Test {
    ViewMsg() { GuiApp(); }
    // Shows text and gives what the viewer held while open; close ends it.
    std::string Shown(TFViewMsg& viewer, std::string_view text, const std::function<void(TFViewMsg&)>& close) {
        std::string shown;
        WhenModal([&](QWidget*) {
            shown = viewer.MMsg()->toPlainText().toStdString();
            close(viewer);
        });
        viewer.ShowText("Caption", text, 106);
        return shown;
    }
};

TEST_F(ViewMsg, LinesEndAtLineFeedCarriageReturnOrBoth) {
    TFViewMsg viewer(nullptr);
    auto ok = [](TFViewMsg& v) { v.findChild<QPushButton*>("Button1")->click(); };
    // One viewer serves all the cases, so each text must also replace the one before. CR LF counts
    // as one line end, and the last line end adds no empty line: two CR LF pairs leave two empty
    // lines, read back as a single "\n".
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"one\ntwo\n", "one\ntwo"},
        {"one\r\ntwo\rthree\n\nfive", "one\ntwo\nthree\n\nfive"},
        {"\r\n\r\n", "\n"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Shown(viewer, c.text, ok), c.shown) << c.text;
    EXPECT_EQ(viewer.windowTitle(), "Caption");
    EXPECT_EQ(HelpContext(&viewer), 106);
    EXPECT_TRUE(viewer.MMsg()->isReadOnly());
}

TEST_F(ViewMsg, EnterAndEscCloseTheViewer) {
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        TFViewMsg viewer(nullptr);
        bool closed = false;
        WhenModal([&](QWidget*) {
            QTest::keyClick(viewer.MMsg(), Qt::Key_A);  // other keys leave it open
            EXPECT_TRUE(viewer.isVisible());
            QTest::keyClick(viewer.MMsg(), key);
            // Noted right after the key press, while ShowText is still running, so that the key
            // itself is seen to close the viewer.
            closed = !viewer.isVisible();
        });
        viewer.ShowText("c", "text", 10);
        EXPECT_TRUE(closed) << key;
    }
}

TEST_F(ViewMsg, ShowFileLoadsTheFileAndEmptiesAfterwards) {
    TempDir dir;
    std::string path = dir.File("report.txt");
    WriteFileBytes(path, "Reached:\r\nCaldrith Courier\r\n\r\nRefused:\r\n");
    TFViewMsg viewer(nullptr);
    std::string shown;
    // The text has to be copied while the viewer is open, because it is empty again once ShowFile
    // returns.
    WhenModal([&](QWidget*) {
        shown = viewer.MMsg()->toPlainText().toStdString();
        viewer.findChild<QPushButton*>("Button1")->click();
    });
    viewer.ShowFile(path);
    EXPECT_EQ(shown, "Reached:\nCaldrith Courier\n\nRefused:");
    EXPECT_EQ(viewer.windowTitle().toStdString(), TxtS(txReportViewerCaption));
    EXPECT_TRUE(viewer.MMsg()->toPlainText().isEmpty());
}

// A report holds its runs oldest first: it opens at the newest run's head,
// the last line that begins with it (not one that merely holds it).
TEST_F(ViewMsg, ShowFileOpensAtTheLastSection) {
    TempDir dir;
    std::string path = dir.File("report.txt");
    std::string text;
    for (int run = 1; run <= 3; ++run) {
        text += "==== Send run " + std::to_string(run) + " ====\r\n";
        for (int line = 0; line < 200; ++line) text += "reached  Outlet " + std::to_string(line) + "\r\n";
    }
    text += "a note quoting ==== Send run at its end\r\n";
    WriteFileBytes(path, text);
    TFViewMsg viewer(nullptr);
    int cursorLine = -1, firstVisible = -1;
    WhenModal([&](QWidget*) {
        cursorLine = viewer.MMsg()->textCursor().blockNumber();
        firstVisible = viewer.MMsg()->cursorForPosition(QPoint(0, 0)).blockNumber();
        viewer.findChild<QPushButton*>("Button1")->click();
    });
    viewer.ShowFile(path, "==== Send run ");
    EXPECT_EQ(cursorLine, 2 * 201);
    EXPECT_EQ(firstVisible, 2 * 201);
}

}  // namespace
}  // namespace zarvo::test
