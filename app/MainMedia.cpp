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
    ui->GBSEng->setTitle(QStr(Fmt(Txt(txSelectedCaption), Directory->Count() - unselected, selected, sent,
                                  CountRefused(*Directory))));
}

// Moves the highlighted line of from to the end of to, without a mark.
bool TFMain::MoveHighlightedLine(QListWidget* from, QListWidget* to, bool onlyUnselected, std::uint8_t newState) {
    // Taken first: removing a highlighted line makes the list highlight the next one.
    std::vector<QListWidgetItem*> highlighted;
    for (int row = 0; row < from->count(); ++row)
        if (from->item(row)->isSelected()) highlighted.push_back(from->item(row));
    bool moved = false;
    for (QListWidgetItem* line : highlighted) {
        std::int32_t index = line->data(Qt::UserRole).toInt();
        if (index < 0 || index >= Directory->Count()) continue;
        TMediaContact* c = Directory->Items(index);
        if (onlyUnselected && c->State != rsUnselected) continue;
        c->State = newState;
        delete from->takeItem(from->row(line));
        AddLine(to, ContactLine(*c), index);
        ProjectModified = true;
        moved = true;
    }
    if (moved) from->clearSelection();
    return moved;
}

// Gives every contact of list in the named kind of state the new state.
bool TFMain::SetListStates(QListWidget* list, bool unselected, std::uint8_t newState) {
    bool changed = false;
    for (int row = 0; row < list->count(); ++row) {
        std::int32_t index = list->item(row)->data(Qt::UserRole).toInt();
        if (index < 0 || index >= Directory->Count()) continue;
        TMediaContact* c = Directory->Items(index);
        if ((c->State == rsUnselected) != unselected) continue;
        c->State = newState;
        ProjectModified = true;
        changed = true;
    }
    return changed;
}

void TFMain::BSelectClick() {
    if (MoveHighlightedLine(ui->LBAEng, ui->LBSEng, true, rsSelected)) UpdateMediaCaptions();
}

void TFMain::BUnselectClick() {
    if (MoveHighlightedLine(ui->LBSEng, ui->LBAEng, false, rsUnselected)) UpdateMediaCaptions();
}

void TFMain::LBAEngDblClick() {
    BSelectClick();
}

void TFMain::LBSEngDblClick() {
    BUnselectClick();
}

void TFMain::BSelectAllClick() {
    if (SetListStates(ui->LBAEng, true, rsSelected)) FillMediaLists();
}

void TFMain::BUnselectAllClick() {
    if (SetListStates(ui->LBSEng, false, rsUnselected)) FillMediaLists();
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
    ProjectModified = true;
}

// "Send again to those it did not reach": the refused wait again; the
// deferred are still waiting; the reached keep their mark.
void TFMain::BRetryRefusedClick() {
    if (RetryRefusedStates(Directory) == 0) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", Txt(txNothingRefused));
        return;
    }
    FillSelectedList();
    ProjectModified = true;
}

}  // namespace zarvo
