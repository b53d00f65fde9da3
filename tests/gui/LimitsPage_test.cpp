// The Preferences' Limits page in the real dialog: the provider's limits and
// the sending hours, shown from the settings, checked and taken over at OK
// (with the words of --set), filled by a preset, reached by keyboard.
#include <QCheckBox>
#include <QLabel>
#include <QSpinBox>
#include <QTabWidget>
#include <QLineEdit>

#include <map>

#include "GuiTestSupport.h"
#include "base/BuiltinTexts.h"
#include "settings/OptionsDialog.h"
#include "settings/SettingKeys.h"
#include "ui_OptionsDialog.h"

namespace zarvo::test {
namespace {

using LimitsPage = MainWindowTest;

TSettings Stored(const std::string& path) {
    TSettings s{};
    SetDefaultSettings(&s);
    EXPECT_TRUE(LoadSettings(&s, path));
    return s;
}

std::uint8_t DaysShown(Ui::TFOptions& f) {
    std::uint8_t days = 0;
    const QCheckBox* boxes[] = {f.CBDay0, f.CBDay1, f.CBDay2, f.CBDay3, f.CBDay4, f.CBDay5, f.CBDay6};
    for (int d = 0; d < 7; ++d)
        if (boxes[d]->isChecked()) days = static_cast<std::uint8_t>(days | 1 << d);
    return days;
}

TEST_F(LimitsPage, ShowsTheLimitsAndHoursAndTakesThemOverAtOk) {
    WriteDirectory(1);
    WriteSettings([](TSettings& s) {
        s.ShowAbout = 0;
        s.LimitMessagesPerMinute = 30;
        s.LimitMessagesPerDay = 2000;
        s.LimitRecipientsPerMessage = 100;
        s.LimitRecipientsPerDay = 10000;
        s.LimitConnections = 2;
        s.WindowEnabled = 1;
        s.WindowFrom = 8 * 60 + 30;
        s.WindowUntil = 18 * 60;
    });
    Start();
    std::string refusal;
    WhenModalOf<TFOptions>([&](TFOptions* d) {
        Ui::TFOptions& f = *d->Form();
        EXPECT_EQ(f.EdLimitPerMinute->value(), 30);
        EXPECT_EQ(f.EdLimitPerDay->value(), 2000);
        EXPECT_EQ(f.EdLimitRcptPerMessage->value(), 100);
        EXPECT_EQ(f.EdLimitRcptPerDay->value(), 10000);
        EXPECT_EQ(f.EdLimitConnections->value(), 2);
        EXPECT_TRUE(f.CBWindow->isChecked());
        EXPECT_EQ(f.EdWindowFrom->text(), "08:30");
        EXPECT_EQ(f.EdWindowUntil->text(), "18:00");
        EXPECT_EQ(DaysShown(f), 0x1F);
        f.EdLimitPerMinute->setValue(20);
        f.EdLimitRcptPerDay->setValue(0);
        // A time that is none, then a stretch of no length: each keeps the
        // dialog open on the page, at the field.
        f.EdWindowFrom->setText("8:3O");
        f.PageControl1->setCurrentWidget(f.TabSheet1);
        f.BOk->click();
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(f.PageControl1->currentWidget(), f.TabSheetLimits);
        EXPECT_EQ(d->focusWidget(), f.EdWindowFrom);
        f.EdWindowFrom->setText("8:30");
        f.EdWindowUntil->setText("08:30");
        f.BOk->click();
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(d->focusWidget(), f.EdWindowUntil);
        // Past midnight is fine; Friday off, Saturday on.
        f.EdWindowUntil->setText("01:00");
        f.CBDay4->setChecked(false);
        f.CBDay5->setChecked(true);
        f.BOk->click();
    });
    dialogs.answers = {kIdOk, kIdOk};
    w->Preferences1Click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[0].text, Txt(txHoursBadTime));
    EXPECT_FALSE(CheckSettingValue("window.hours", "08:30-08:30", &refusal));
    EXPECT_EQ(dialogs.boxes[1].text, refusal);  // the words of --set
    const TSettings s = Stored(SettingsPath());
    EXPECT_EQ(s.LimitMessagesPerMinute, 20u);
    EXPECT_EQ(s.LimitMessagesPerDay, 2000u);
    EXPECT_EQ(s.LimitRecipientsPerMessage, 100u);
    EXPECT_EQ(s.LimitRecipientsPerDay, 0u);
    EXPECT_EQ(s.LimitConnections, 2);
    EXPECT_EQ(s.WindowEnabled, 1);
    EXPECT_EQ(s.WindowFrom, 8 * 60 + 30);
    EXPECT_EQ(s.WindowUntil, 60);
    EXPECT_EQ(s.WindowDays, 0x2F);
}

// Hours switched on without a day are refused; switched off, nothing about
// them is checked, and a limit beyond its field stays as stored.
TEST_F(LimitsPage, HoursWithoutADayAreRefusedOnlyWhenOn) {
    WriteDirectory(1);
    WriteSettings([](TSettings& s) {
        s.ShowAbout = 0;
        s.LimitConnections = 20;  // written elsewhere: more than the field goes to
    });
    Start();
    WhenModalOf<TFOptions>([](TFOptions* d) {
        Ui::TFOptions& f = *d->Form();
        EXPECT_FALSE(f.CBWindow->isChecked());
        EXPECT_EQ(f.EdLimitConnections->value(), 8);
        for (QCheckBox* day : {f.CBDay0, f.CBDay1, f.CBDay2, f.CBDay3, f.CBDay4}) day->setChecked(false);
        f.CBWindow->setChecked(true);
        f.BOk->click();
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(d->focusWidget(), f.CBDay0);
        f.CBWindow->setChecked(false);
        f.BOk->click();
    });
    dialogs.answers = {kIdOk};
    w->Preferences1Click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_NE(dialogs.boxes[0].text.find("no day"), std::string::npos) << dialogs.boxes[0].text;
    const TSettings s = Stored(SettingsPath());
    EXPECT_EQ(s.WindowEnabled, 0);
    EXPECT_EQ(s.WindowDays, 0);
    EXPECT_EQ(s.LimitConnections, 20);
}

// A provider's preset brings its limits along, and OK keeps them.
TEST_F(LimitsPage, APresetFillsTheLimits) {
    WriteDirectory(1);
    WriteSettings([](TSettings& s) {
        s.ShowAbout = 0;
        s.LimitMessagesPerMinute = 30;
    });
    Start();
    WhenModalOf<TFOptions>([](TFOptions* d) {
        Ui::TFOptions& f = *d->Form();
        const int workspace = f.CBPreset->findData(QStringLiteral("workspace"));
        ASSERT_GE(workspace, 0);
        f.CBPreset->setCurrentIndex(workspace);
        d->CBPresetChange(workspace);
        EXPECT_EQ(f.EdLimitPerDay->value(), 2000);
        EXPECT_EQ(f.EdLimitRcptPerDay->value(), 10000);
        EXPECT_EQ(f.EdLimitRcptPerMessage->value(), 100);
        f.EdLimitRcptPerMessage->setValue(50);  // the user's own figure, over the preset's
        f.BOk->click();
    });
    w->Preferences1Click();
    const TSettings s = Stored(SettingsPath());
    EXPECT_EQ(s.LimitMessagesPerDay, 2000u);
    EXPECT_EQ(s.LimitRecipientsPerDay, 10000u);
    EXPECT_EQ(s.LimitRecipientsPerMessage, 50u);
}

// Every label of the page has a field and an Alt key of its own (none the
// OK or Cancel button takes), and Tab walks the fields in order.
TEST_F(LimitsPage, EveryFieldIsReachedByKeyboard) {
    GuiApp();
    TFOptions options(nullptr);
    Ui::TFOptions& f = *options.Form();
    std::map<QChar, QString> used = {{'o', "BOk"}, {'c', "BCancel"}};
    for (QLabel* l : f.TabSheetLimits->findChildren<QLabel*>()) {
        if (l == f.LbLimitsNote) continue;
        ASSERT_NE(l->buddy(), nullptr) << l->objectName().toStdString();
        const int amp = l->text().indexOf('&');
        ASSERT_GE(amp, 0) << l->objectName().toStdString();
        EXPECT_TRUE(used.emplace(l->text().at(amp + 1).toLower(), l->objectName()).second) << l->objectName().toStdString();
    }
    const int amp = f.CBWindow->text().indexOf('&');
    ASSERT_GE(amp, 0);
    EXPECT_TRUE(used.emplace(f.CBWindow->text().at(amp + 1).toLower(), "CBWindow").second);
    const std::vector<QWidget*> order = {f.EdLimitPerMinute, f.EdLimitPerDay, f.EdLimitRcptPerMessage,
                                         f.EdLimitRcptPerDay, f.EdLimitConnections, f.CBWindow, f.EdWindowFrom,
                                         f.EdWindowUntil, f.CBDay0, f.CBDay1, f.CBDay2, f.CBDay3, f.CBDay4,
                                         f.CBDay5, f.CBDay6};
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        QWidget* next = order[i]->nextInFocusChain();
        // The editor inside a spin box is part of it.
        while (next && (!(next->focusPolicy() & Qt::TabFocus) || order[i]->isAncestorOf(next)))
            next = next->nextInFocusChain();
        EXPECT_EQ(next, order[i + 1]) << order[i]->objectName().toStdString();
    }
    for (QWidget* field : order) EXPECT_FALSE(field->accessibleName().isEmpty()) << field->objectName().toStdString();
}

}  // namespace
}  // namespace zarvo::test
