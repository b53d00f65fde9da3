// The progress dialog on its own: the work runs once inside it, Cancel only
// asks, and the dialog closes when the work returns.
#include <QPushButton>

#include "GuiTestSupport.h"
#include "mailing/ProgressDialog.h"

using namespace zarvo;
using namespace zarvo::test;

namespace {

struct Probe {
    int works = 0;
    int cancels = 0;
    std::int32_t cancelAnswer = 0;
    bool busyAfterClick = true;
    bool visibleAfterClick = false;
    QString line1, line3;
    int bar = -1, barMax = -1;
};

std::int32_t Work(void* data) {
    auto* p = static_cast<Probe*>(data);
    ++p->works;
    TTFPro* d = RunningProgressDialog();
    SetProgressStatus(std::string(300, 'x'));
    SetProgressCount("Processed 3/10\r\n");
    SetProgressBar(3, 10);
    p->line1 = d->LineText(1);
    p->line3 = d->LineText(3);
    p->bar = d->BarValue();
    p->barMax = d->BarMaximum();
    d->findChild<QPushButton*>("BCancel")->click();
    QApplication::processEvents();
    d->repaint();  // a paint while the work runs must not close it
    QApplication::processEvents();
    p->busyAfterClick = ProgressBusy();
    p->visibleAfterClick = d->isVisible();
    return 42;
}

std::int32_t Cancel(void* data) {
    auto* p = static_cast<Probe*>(data);
    ++p->cancels;
    return p->cancelAnswer;
}

}  // namespace

TEST(ProgressDialog, CancelAnsweredNoLetsTheWorkGoOn) {
    GuiApp();
    Probe p;
    EXPECT_EQ(RunProgressDialog(Work, Cancel, &p), 42);
    EXPECT_EQ(p.works, 1);
    EXPECT_EQ(p.cancels, 1);
    EXPECT_TRUE(p.busyAfterClick);
    EXPECT_TRUE(p.visibleAfterClick);
    EXPECT_EQ(p.line1.size(), 255);
    EXPECT_EQ(p.line3, "Processed 3/10");
    EXPECT_EQ(p.bar, 3);
    EXPECT_EQ(p.barMax, 10);
    EXPECT_EQ(RunningProgressDialog(), nullptr);
}

TEST(ProgressDialog, ConfirmedCancelClearsBusyButTheDialogStays) {
    GuiApp();
    Probe p;
    p.cancelAnswer = 1;
    EXPECT_EQ(RunProgressDialog(Work, Cancel, &p), 42);
    EXPECT_FALSE(p.busyAfterClick);
    EXPECT_TRUE(p.visibleAfterClick);
}

TEST(ProgressDialog, WithoutWorkItClosesAtOnce) {
    GuiApp();
    EXPECT_EQ(RunProgressDialog(nullptr, nullptr, nullptr), 0);
}

namespace {

// Cancels (confirmed), then clicks Cancel again and hides the dialog, as the
// run's last boxes do.
std::int32_t CancelTwiceThenHide(void* data) {
    auto* p = static_cast<Probe*>(data);
    ++p->works;
    TTFPro* d = RunningProgressDialog();
    auto* cancel = d->findChild<QPushButton*>("BCancel");
    cancel->click();
    cancel->click();  // the dialog is about to close: no second question
    d->hide();
    return 7;
}

}  // namespace

TEST(ProgressDialog, NothingMoreIsAskedOfADialogAboutToCloseAndAHiddenOneStillCloses) {
    GuiApp();
    Probe p;
    p.cancelAnswer = 1;
    EXPECT_EQ(RunProgressDialog(CancelTwiceThenHide, Cancel, &p), 7);
    EXPECT_EQ(p.cancels, 1);
    EXPECT_EQ(RunningProgressDialog(), nullptr);
}
