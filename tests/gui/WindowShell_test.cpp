// The window layer's shell helpers: the message pump behind ProcessOneMessage
// and the help contexts of a menu.
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include "GuiTestSupport.h"
#include "base/Shell.h"
#include "app/WindowShell.h"

namespace zarvo::test {
namespace {

// Exercises the window layer's helpers against real Qt objects: queued calls are taken from the
// event queue through ProcessOneMessage, and help contexts set on a menu or a menu bar are read
// back from the items below.
struct Shell : ::testing::Test {
    Shell() { GuiApp(); }
};

TEST_F(Shell, ProcessOneMessageDispatchesWhatIsPending) {
    InstallQtMessagePump();
    // Events left over from earlier are drained first; otherwise the single call below could
    // handle one of those, and the final check for an empty queue could fail.
    while (ProcessOneMessage()) {
    }
    int ran = 0;
    QObject target;
    QMetaObject::invokeMethod(&target, [&] { ++ran; }, Qt::QueuedConnection);
    EXPECT_TRUE(ProcessOneMessage());
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(ProcessOneMessage());
    QWidget dialog;
    QMetaObject::invokeMethod(&target, [&] { ++ran; }, Qt::QueuedConnection);
    EXPECT_TRUE(ProcessOneMessage(&dialog));
    EXPECT_EQ(ran, 2);
}

TEST_F(Shell, MenuHelpContextReachesEveryItemBelow) {
    QMenuBar bar;
    QMenu* file = bar.addMenu("&File");
    QAction* open = file->addAction("&Open");
    QMenu* sub = file->addMenu("&Export");
    QAction* html = sub->addAction("&HTML");
    QMenu* help = bar.addMenu("&Help");
    SetMenuHelpContext(file->menuAction(), 10);
    EXPECT_EQ(HelpContext(file->menuAction()), 10);
    EXPECT_EQ(HelpContext(open), 10);
    EXPECT_EQ(HelpContext(html), 10);
    EXPECT_EQ(HelpContext(help->menuAction()), 0);
    // Setting the bar reaches all its menus and replaces the 10 given to the File menu before.
    SetMenuHelpContext(&bar, 20);
    EXPECT_EQ(HelpContext(help->menuAction()), 20);
    EXPECT_EQ(HelpContext(html), 20);
}

}  // namespace
}  // namespace zarvo::test
