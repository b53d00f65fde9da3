// The help file and its viewer: every topic the program opens is in the file,
// an unknown topic shows the contents, and the file's links work.
#include <QTextBrowser>

#include "GuiTestSupport.h"
#include "app/HelpViewer.h"

namespace zarvo::test {
namespace {

// Checks the help viewer against the help file in the source tree. The fixture creates the
// application object before a test builds any widget, and holds the file's path. Two tests drive a
// viewer through ShowTopic, its link signal and its buttons and read Topic() back; the third scans
// the raw HTML without a viewer.
struct Help : ::testing::Test {
    Help() { GuiApp(); }
    QString file = QString::fromUtf8(ZARVO_SOURCE_DIR "/app/help/ZVR.HTM");
};

TEST_F(Help, EveryTopicOfTheProgramIsInTheFile) {
    THelpViewer viewer(nullptr);
    QTextBrowser* text = viewer.findChild<QTextBrowser*>("HelpText");
    for (int command : {int(kHelpContents), int(kHelpOnHelp), 10, 106, 1300, 1401}) {
        viewer.ShowTopic(file, command);
        EXPECT_EQ(viewer.Topic(), HelpTopicAnchor(command)) << command;
    }
    EXPECT_EQ(HelpTopicAnchor(1), "contents");
    EXPECT_EQ(HelpTopicAnchor(2), "using-help");
    EXPECT_EQ(HelpTopicAnchor(1300), "context-1300");
    EXPECT_TRUE(text->document()->toPlainText().contains("Preferences"));

    // No topic has the number 4711, so the viewer must fall back to the contents and not stay on
    // 1401, the loop's last topic.
    viewer.ShowTopic(file, 4711);
    EXPECT_EQ(viewer.Topic(), "contents");
}

TEST_F(Help, LinksLeadToTheirTopicAndBackWorks) {
    THelpViewer viewer(nullptr);
    QTextBrowser* text = viewer.findChild<QTextBrowser*>("HelpText");
    viewer.ShowTopic(file, kHelpContents);
    EXPECT_FALSE(text->isBackwardAvailable());
    emit text->anchorClicked(QUrl("#context-1300"));
    EXPECT_EQ(viewer.Topic(), "context-1300");
    EXPECT_TRUE(text->isBackwardAvailable());
    viewer.findChild<QPushButton*>("BBack")->click();
    EXPECT_EQ(viewer.Topic(), "contents");
    viewer.findChild<QPushButton*>("BForward")->click();
    EXPECT_EQ(viewer.Topic(), "context-1300");
    viewer.findChild<QPushButton*>("BContents")->click();
    EXPECT_EQ(viewer.Topic(), "contents");
}

TEST_F(Help, EveryLinkInTheFileNamesATopicOfIt) {
    std::string html = ReadFileBytes(ZARVO_SOURCE_DIR "/app/help/ZVR.HTM");
    std::size_t links = 0;
    for (std::size_t at = html.find("href=\"#"); at != std::string::npos; at = html.find("href=\"#", at + 1)) {
        // The search text is 7 characters long, so start is the first letter of the name and end
        // its closing quote.
        std::size_t start = at + 7, end = html.find('"', start);
        std::string name = html.substr(start, end - start);
        EXPECT_NE(html.find("<a name=\"" + name + "\">"), std::string::npos) << name;
        ++links;
    }
    // Without a lower bound, a search that matched nothing would pass with no link checked.
    EXPECT_GT(links, 20u);
}

}  // namespace
}  // namespace zarvo::test
