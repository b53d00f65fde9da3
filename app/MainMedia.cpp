// The main window's media lists: the upper list holds the contacts that are not
// recipients, the lower one the recipients with their marks. A line's data is
// its contact's index in the directory. A filter field above each list shows
// only the lines whose contact has every word typed; the commands act on the
// lines shown.
#include <QLineEdit>
#include <QListWidget>
#include <vector>

#include "base/BuiltinTexts.h"
#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "base/TextFormat.h"
#include "app/WindowShell.h"
#include "mailmodel/MailAddress.h"
#include "media/ContactFilter.h"
#include "media/Selection.h"
#include "ui_MainWindow.h"

namespace zarvo {

namespace {

// A line of a contact; the tooltip shows the address, which the line leaves out.
QListWidgetItem* AddLine(QListWidget* list, const std::string& text, const TMediaContact& c, std::int32_t index) {
    auto* line = new QListWidgetItem(QStr(text));
    line->setData(Qt::UserRole, index);
    line->setToolTip(QStr(ShownMailAddress(SlotText(c.EMail))));
    list->addItem(line);
    return line;
}

}  // namespace

QLineEdit* TFMain::FilterOf(QListWidget* list) const {
    return list == ui->LBAEng ? ui->EdAEngFilter : ui->EdSEngFilter;
}

bool TFMain::LineMatches(const std::vector<std::string>& words, std::int32_t index) const {
    if (words.empty()) return true;
    if (index < 0 || static_cast<std::size_t>(index) >= searchTexts_.size()) return false;
    return MatchesFilter(searchTexts_[static_cast<std::size_t>(index)], words);
}

void TFMain::ApplyFilter(QListWidget* list) {
    const std::string text = FoldForSearch(FilterOf(list)->text().toStdString());
    const std::vector<std::string> words = FilterWords(text);
    // A filter that only grew at its end can hide lines but show none, and one
    // that only lost its end the other way round: the other lines stay as they are.
    std::string& before = list == ui->LBAEng ? filterShownA_ : filterShownS_;
    const bool narrower = text.starts_with(before), wider = before.starts_with(text);
    before = text;
    list->setUpdatesEnabled(false);
    // The list's own isRowHidden costs a look-up of a persistent index per
    // line; the window keeps each contact's flag itself.
    lineHidden_.resize(static_cast<std::size_t>(Directory->Count()), 0);
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* line = list->item(row);
        const std::int32_t index = line->data(Qt::UserRole).toInt();
        if (index < 0 || index >= Directory->Count()) continue;
        char& hidden = lineHidden_[static_cast<std::size_t>(index)];
        if ((narrower && hidden) || (wider && !hidden)) continue;
        const bool hide = !words.empty() && !LineMatches(words, index);
        if (hidden != hide) {
            list->setRowHidden(row, hide);
            hidden = hide;
            // A line out of sight is not acted on.
            if (hide && line->isSelected()) line->setSelected(false);
        }
    }
    list->setUpdatesEnabled(true);
}

void TFMain::RebuildSearchTexts() {
    searchTexts_.clear();
    searchTexts_.reserve(static_cast<std::size_t>(Directory->Count()));
    for (std::int32_t i = 0; i < Directory->Count(); ++i) searchTexts_.push_back(ContactSearchText(*Directory->Items(i)));
}

void TFMain::FillList(QListWidget* list, bool selected) {
    if (searchTexts_.size() != static_cast<std::size_t>(Directory->Count())) RebuildSearchTexts();
    list->setUpdatesEnabled(false);
    list->clear();
    lineHidden_.resize(static_cast<std::size_t>(Directory->Count()), 0);
    for (std::int32_t i = 0; i < Directory->Count(); ++i) {
        const TMediaContact* c = Directory->Items(i);
        if ((c->State != rsUnselected) == selected) {
            AddLine(list, selected ? SelectedContactLine(*c) : ContactLine(*c), *c, i);
            lineHidden_[static_cast<std::size_t>(i)] = 0;
        }
    }
    (list == ui->LBAEng ? filterShownA_ : filterShownS_).clear();  // every new line is shown
    ApplyFilter(list);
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
    std::string lower = Fmt(Txt(txSelectedCaption), Directory->Count() - unselected, selected, sent,
                            CountRefused(*Directory));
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

// Moves the highlighted lines of from that its filter shows to the end of to,
// without a mark.
std::int32_t TFMain::MoveHighlightedLine(QListWidget* from, QListWidget* to, bool onlyUnselected, std::uint8_t newState,
                                         std::int32_t limit, std::int32_t* wanted) {
    // Taken first: removing a highlighted line makes the list highlight the next one.
    std::vector<QListWidgetItem*> highlighted;
    for (int row = 0; row < from->count(); ++row)
        if (from->item(row)->isSelected() && !from->item(row)->isHidden()) highlighted.push_back(from->item(row));
    const std::vector<std::string> words = FilterWords(FilterOf(to)->text().toStdString());
    std::int32_t moved = 0, asked = 0;
    to->setUpdatesEnabled(false);
    for (QListWidgetItem* line : highlighted) {
        std::int32_t index = line->data(Qt::UserRole).toInt();
        if (index < 0 || index >= Directory->Count()) continue;
        TMediaContact* c = Directory->Items(index);
        if (onlyUnselected && c->State != rsUnselected) continue;
        if (newState == rsSelected && ContactMark(Marks, *c) != cmNone) {
            ++markedSkipped_;  // asked for no more releases, or left
            continue;
        }
        ++asked;
        if (moved >= limit) continue;
        c->State = newState;
        delete from->takeItem(from->row(line));
        const bool hide = !LineMatches(words, index);
        AddLine(to, ContactLine(*c), *c, index)->setHidden(hide);
        lineHidden_.resize(static_cast<std::size_t>(Directory->Count()), 0);
        lineHidden_[static_cast<std::size_t>(index)] = hide;
        MarkModified();
        ++moved;
    }
    to->setUpdatesEnabled(true);
    if (moved > 0) from->clearSelection();
    if (wanted) *wanted = asked;
    return moved;
}

// Gives contacts of list in the named kind of state the new state, from the
// top; of a filtered list, only the lines it shows.
std::int32_t TFMain::SetListStates(QListWidget* list, bool unselected, std::uint8_t newState, std::int32_t limit,
                                   std::int32_t* wanted) {
    std::int32_t changed = 0, asked = 0;
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->isHidden()) continue;
        std::int32_t index = list->item(row)->data(Qt::UserRole).toInt();
        if (index < 0 || index >= Directory->Count()) continue;
        TMediaContact* c = Directory->Items(index);
        if ((c->State == rsUnselected) != unselected) continue;
        if (newState == rsSelected && ContactMark(Marks, *c) != cmNone) {
            ++markedSkipped_;
            continue;
        }
        ++asked;
        if (changed >= limit) continue;
        c->State = newState;
        MarkModified();
        ++changed;
    }
    if (wanted) *wanted = asked;
    return changed;
}

void TFMain::SayMarkedSkipped() {
    if (markedSkipped_ > 0) MessageBoxFmt(kMbInformation, Txt(txStdCaption), Txt(txMarkedNotSelected), markedSkipped_);
    markedSkipped_ = 0;
}

void TFMain::BSelectClick() {
    markedSkipped_ = 0;
    std::int32_t wanted = 0;
    const std::int32_t moved = MoveHighlightedLine(ui->LBAEng, ui->LBSEng, true, rsSelected,
                                                   SelectionRoom(*Directory, Release->Selection), &wanted);
    if (moved > 0) UpdateMediaCaptions();
    if (moved < wanted) ReportSelectionLimit(moved, wanted);
    SayMarkedSkipped();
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
    markedSkipped_ = 0;
    std::int32_t wanted = 0;
    const std::int32_t changed =
        SetListStates(ui->LBAEng, true, rsSelected, SelectionRoom(*Directory, Release->Selection), &wanted);
    if (changed > 0) FillMediaLists();
    if (changed < wanted) ReportSelectionLimit(changed, wanted);
    SayMarkedSkipped();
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
