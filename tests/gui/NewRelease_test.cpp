// A new release in the real main window: it keeps the recipients but has been
// sent to nobody, and it starts from the sender identity of the settings.
#include <QLineEdit>
#include <QListView>

#include "GuiTestSupport.h"
#include "media/Selection.h"
#include "settings/OptionsDialog.h"
#include "ui_OptionsDialog.h"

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
    ASSERT_EQ(Rows(F()->LBSEng), 5);
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(LineAt(F()->LBSEng, row).toStdString().rfind(Txt(txMarkWaiting), 0), 0u) << row;
    EXPECT_EQ(w->StatusText().toStdString(), Fmt(Txt(txNewReleaseMarksReset), 5));

    // Nothing was marked: the status bar says only that the recipients stay.
    ASSERT_TRUE(w->NewProject());
    EXPECT_EQ(w->StatusText().toStdString(), Fmt(Txt(txNewReleaseKept), 5));
}

// The identity typed once in the Preferences is where every new release starts.
TEST_F(NewRelease, StartsFromTheSenderIdentityOfThePreferences) {
    WriteDirectory(1);
    WriteSettings([](TSettings& s) {
        s.ShowAbout = 0;
        std::strcpy(s.SenderName, "Morwenna Pascoe");
    });
    Start();
    EXPECT_EQ(F()->EdName->text(), "Morwenna Pascoe");
    EXPECT_FALSE(w->AnyFieldModified());  // nothing to save yet

    WhenModal([](QWidget* modal) {
        auto* dialog = qobject_cast<TFOptions*>(modal);
        ASSERT_NE(dialog, nullptr);
        Ui::TFOptions& f = *dialog->Form();
        EXPECT_EQ(f.EdSenderName->text(), "Morwenna Pascoe");
        f.EdSenderCompany->setText("Kernow Ferries");
        f.EdSenderEmail->setText(" press@kernow.example ");
        f.EdSenderPhone->setText("+44 1872 000000");
        f.EdSenderWeb->setText("kernow.example");
        f.BOk->click();
    });
    w->Preferences1Click();
    TSettings stored{};
    SetDefaultSettings(&stored);
    ASSERT_TRUE(LoadSettings(&stored, SettingsPath()));
    EXPECT_STREQ(stored.SenderCompany, "Kernow Ferries");
    EXPECT_STREQ(stored.SenderEmail, "press@kernow.example");

    F()->EdName->setText("Someone Else");
    F()->EdName->setModified(true);
    F()->EdCity->setText("Truro");
    dialogs.answers = {kIdNo};  // the changes are not saved
    ASSERT_TRUE(w->NewProject());
    EXPECT_EQ(F()->EdName->text(), "Morwenna Pascoe");
    EXPECT_EQ(F()->EdCompany->text(), "Kernow Ferries");
    EXPECT_EQ(F()->EdEmail->text(), "press@kernow.example");
    EXPECT_EQ(F()->EdPhone->text(), "+44 1872 000000");
    EXPECT_EQ(F()->EdURL->text(), "kernow.example");
    EXPECT_TRUE(F()->EdCity->text().isEmpty());
    EXPECT_FALSE(w->AnyFieldModified());
}

}  // namespace
}  // namespace zarvo::test
