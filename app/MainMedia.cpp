// The main window's media lists: the upper list holds the contacts that are not
// recipients, the lower one the recipients with their marks. A line's data is
// its contact's index in the directory.
#include <QListWidget>
#include <vector>

#include "base/BuiltinTexts.h"
#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "base/TextFormat.h"
#include "app/WindowShell.h"
#include "media/Selection.h"
#include "ui_MainWindow.h"

namespace zarvo {

namespace {

void AddLine(QListWidget* list, const std::string& text, std::int32_t index) {
    auto* line = new QListWidgetItem(QStr(text));
    line->setData(Qt::UserRole, index);
    list->addItem(line);
}

}  // namespace

void TFMain::FillList(QListWidget* list, bool selected) {
    list->setUpdatesEnabled(false);
    list->clear();
    for (std::int32_t i = 0; i < Directory->Count(); ++i) {
        const TMediaContact* c = Directory->Items(i);
        if ((c->State != rsUnselected) == selected) AddLine(list, selected ? SelectedContactLine(*c) : ContactLine(*c), i);
    }
    list->setUpdatesEnabled(true);
}

void TFMain::FillMediaLists() {
    TWaitCursor wait;
    FillList(ui->LBAEng, false);
    FillList(ui->LBSEng, true);
    UpdateMediaCaptions();
}

void TFMain::FillSelectedList() {
    TWaitCursor wait;
    FillList(ui->LBSEng, true);
    UpdateMediaCaptions();
}

void TFMain::UpdateMediaCaptions() {
    std::int32_t selected = 0, sent = 0;
    std::int32_t unselected = CountStates(*Directory, &selected, &sent);
    ui->GBAEng->setTitle(QStr(Fmt(Txt(txUnselectedCaption), unselected)));
    std::string lower = Fmt(Txt(txSelectedCaption), Directory->Count() - unselected, selected, sent);
    if (SelectionRoom(*Directory, Release->Selection) == 0) lower += Fmt(Txt(txSelectionLimitCaption), kMaxSelection);
    ui->GBSEng->setTitle(QStr(lower));

    // What the lists cannot show: marks of contacts this directory lacks, and
    // states the program does not know.
    std::int32_t absent = 0;
    AbsentEntries(*Directory, Release->Selection, &absent);
    const std::int32_t unknown = CountUnknownStates(*Directory);
    std::string kept;
    if (absent > 0) kept = Fmt(Txt(txAbsentMarks), absent);
    if (unknown > 0) kept += (kept.empty() ? "" : "\n") + Fmt(Txt(txUnknownStates), unknown);
    ui->LBKeptMarks->setText(QStr(kept));
    ui->LBKeptMarks->setVisible(!kept.empty());
}

void TFMain::ReportSelectionLimit(std::int32_t taken, std::int32_t wanted) {
    MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txSelectionLimitReached), taken, wanted, kMaxSelection);
}

// Moves the highlighted lines of from to the end of to, without a mark.
std::int32_t TFMain::MoveHighlightedLine(QListWidget* from, QListWidget* to, bool onlyUnselected, std::uint8_t newState,
                                         std::int32_t limit, std::int32_t* wanted) {
    // Taken first: removing a highlighted line makes the list highlight the next one.
    std::vector<QListWidgetItem*> highlighted;
    for (int row = 0; row < from->count(); ++row)
        if (from->item(row)->isSelected()) highlighted.push_back(from->item(row));
    std::int32_t moved = 0, asked = 0;
    for (QListWidgetItem* line : highlighted) {
        std::int32_t index = line->data(Qt::UserRole).toInt();
        if (index < 0 || index >= Directory->Count()) continue;
        TMediaContact* c = Directory->Items(index);
        if (onlyUnselected && c->State != rsUnselected) continue;
        ++asked;
        if (moved >= limit) continue;
        c->State = newState;
        delete from->takeItem(from->row(line));
        AddLine(to, ContactLine(*c), index);
        MarkModified();
        ++moved;
    }
    if (moved > 0) from->clearSelection();
    if (wanted) *wanted = asked;
    return moved;
}

// Gives contacts of list in the named kind of state the new state, from the top.
std::int32_t TFMain::SetListStates(QListWidget* list, bool unselected, std::uint8_t newState, std::int32_t limit,
                                   std::int32_t* wanted) {
    std::int32_t changed = 0, asked = 0;
    for (int row = 0; row < list->count(); ++row) {
        std::int32_t index = list->item(row)->data(Qt::UserRole).toInt();
        if (index < 0 || index >= Directory->Count()) continue;
        TMediaContact* c = Directory->Items(index);
        if ((c->State == rsUnselected) != unselected) continue;
        ++asked;
        if (changed >= limit) continue;
        c->State = newState;
        MarkModified();
        ++changed;
    }
    if (wanted) *wanted = asked;
    return changed;
}

void TFMain::BSelectClick() {
    std::int32_t wanted = 0;
    const std::int32_t moved = MoveHighlightedLine(ui->LBAEng, ui->LBSEng, true, rsSelected,
                                                   SelectionRoom(*Directory, Release->Selection), &wanted);
    if (moved > 0) UpdateMediaCaptions();
    if (moved < wanted) ReportSelectionLimit(moved, wanted);
}

void TFMain::BUnselectClick() {
    if (MoveHighlightedLine(ui->LBSEng, ui->LBAEng, false, rsUnselected, kMaxListEntries)) UpdateMediaCaptions();
}

void TFMain::LBAEngDblClick() {
    BSelectClick();
}

void TFMain::LBSEngDblClick() {
    BUnselectClick();
}

void TFMain::BSelectAllClick() {
    std::int32_t wanted = 0;
    const std::int32_t changed =
        SetListStates(ui->LBAEng, true, rsSelected, SelectionRoom(*Directory, Release->Selection), &wanted);
    if (changed > 0) FillMediaLists();
    if (changed < wanted) ReportSelectionLimit(changed, wanted);
}

void TFMain::BUnselectAllClick() {
    if (SetListStates(ui->LBSEng, false, rsUnselected, kMaxListEntries)) FillMediaLists();
}

void TFMain::BResetAllClick() {
    std::int32_t sent = 0;
    CountStates(*Directory, nullptr, &sent);
    if (sent == 0) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", Txt(txNothingToReset));
        return;
    }
    if (MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption), Txt(txResetQuestion), sent) != kIdYes) return;
    ResetSelectedStates(Directory);
    FillSelectedList();
    MarkModified();
}

}  // namespace zarvo
