// A new release in the real main window: it keeps the recipients but has been
// sent to nobody, and it starts from the sender identity of the settings.
#include <QLineEdit>
#include <QListWidget>

#include "GuiTestSupport.h"
#include "media/Selection.h"

namespace zarvo::test {
namespace {

using NewRelease = MainWindowTest;

TEST_F(NewRelease, KeepsTheRecipientsAndPutsEveryMarkBackToWaiting) {
    WriteDirectory(6);
    Start();
    const std::uint8_t states[] = {rsSent, rsRefused, rsSelected, rsUnselected, rsSent, 9};
    for (int i = 0; i < 6; ++i) w->Directory->Items(i)->State = states[i];
    w->FillMediaLists();

    ASSERT_TRUE(w->NewProject());
    const std::uint8_t after[] = {rsSelected, rsSelected, rsSelected, rsUnselected, rsSelected, 9};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(w->Directory->Items(i)->State, after[i]) << i;
    // The lower list shows the marks the contacts now have.
    ASSERT_EQ(F()->LBSEng->count(), 5);
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(F()->LBSEng->item(row)->text().toStdString().rfind(Txt(txMarkWaiting), 0), 0u) << row;
    EXPECT_EQ(w->StatusText().toStdString(), Fmt(Txt(txNewReleaseMarksReset), 5));

    // Nothing was marked: the status bar says only that the recipients stay.
    ASSERT_TRUE(w->NewProject());
    EXPECT_EQ(w->StatusText().toStdString(), Fmt(Txt(txNewReleaseKept), 5));
}

}  // namespace
}  // namespace zarvo::test
