// The main window's media lists: the upper list holds the contacts that are not
// recipients, the lower one the recipients with their marks. Each list is a
// view over a model of the lines its filter field lets through (every word
// typed, or a state's word in the lower list); the commands act on those.
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <unordered_set>
#include <vector>

#include "base/BuiltinTexts.h"
#include "app/ContactListModel.h"
#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "base/TextFormat.h"
#include "app/WindowShell.h"
#include "mailing/MailingRun.h"
#include "media/ContactFilter.h"
#include "media/Selection.h"
#include "ui_MainWindow.h"

namespace zarvo {

QLineEdit* TFMain::FilterOf(QListView* list) const {
    return list == ui->LBAEng ? ui->EdAEngFilter : ui->EdSEngFilter;
}

TContactListModel* TFMain::ModelOf(QListView* list) const {
    return list == ui->LBAEng ? modelA_ : modelS_;
}

namespace {

// Selects the rows of the contacts named, and makes the first of them (or
// keepRow when none) the current line.
void SelectContacts(QListView* list, TContactListModel* model, const std::unordered_set<std::int32_t>& picked,
                    std::int32_t currentContact) {
    QItemSelection selection;
    const std::vector<std::int32_t>& rows = model->Rows();
    for (std::size_t row = 0; row < rows.size();) {
        if (!picked.count(rows[row])) {
            ++row;
            continue;
        }
        std::size_t end = row;
        while (end + 1 < rows.size() && picked.count(rows[end + 1])) ++end;
        selection.select(model->index(static_cast<int>(row)), model->index(static_cast<int>(end)));
        row = end + 1;
    }
    QItemSelectionModel* s = list->selectionModel();
    const int current = currentContact >= 0 ? model->RowOf(currentContact) : -1;
    if (current >= 0) s->setCurrentIndex(model->index(current), QItemSelectionModel::NoUpdate);
    if (!selection.isEmpty()) s->select(selection, QItemSelectionModel::ClearAndSelect);
}

}  // namespace

void TFMain::ApplyFilter(QListView* list) {
    TContactListModel* model = ModelOf(list);
    // What stays in sight stays highlighted; a line out of sight is not acted on.
    const std::vector<std::int32_t> before = HighlightedContacts(list);
    const std::int32_t current = model->ContactAt(list->currentIndex().row());
    // A filter that only grew at its end can only hide lines.
    const std::string text = FoldForSearch(FilterOf(list)->text().toStdString());
    std::string& last = list == ui->LBAEng ? filterTextA_ : filterTextS_;
    const bool narrower = !last.empty() && text.starts_with(last);
    last = text;
    model->SetFilter(FilterWords(text), narrower);
    SelectContacts(list, model, {before.begin(), before.end()}, current);
    ShowListCaptions();
}

void TFMain::RebuildSearchTexts() {
    searchTexts_.clear();
    searchTexts_.reserve(static_cast<std::size_t>(Directory->Count()));
    for (std::int32_t i = 0; i < Directory->Count(); ++i) searchTexts_.push_back(ContactSearchText(*Directory->Items(i)));
}

void TFMain::FillList(QListView* list, bool) {
    if (searchTexts_.size() != static_cast<std::size_t>(Directory->Count())) RebuildSearchTexts();
    TContactListModel* model = ModelOf(list);
    model->SetSources(Directory, &searchTexts_, &lastReplies_);
    model->SetMarks(&Marks);
    model->Fill();
    (list == ui->LBAEng ? filterTextA_ : filterTextS_).clear();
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
    captionA_ = Fmt(Txt(txUnselectedCaption), unselected);
    captionS_ = Fmt(Txt(txSelectedCaption), Directory->Count() - unselected, selected, sent, CountRefused(*Directory));
    if (SelectionRoom(*Directory, Release->Selection) == 0)
        captionS_ += Fmt(Txt(txSelectionLimitCaption), kMaxSelection);
    ShowListCaptions();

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

// With a filter typed, a caption says how many of its contacts the list shows.
void TFMain::ShowListCaptions() {
    auto shown = [this](QListView* list, const std::string& caption) {
        const TContactListModel* model = ModelOf(list);
        if (model->rowCount() == model->MemberCount()) return caption;
        return Fmt(Txt(txFilterShowsOf), model->rowCount(), caption);
    };
    ui->GBAEng->setTitle(QStr(shown(ui->LBAEng, captionA_)));
    ui->GBSEng->setTitle(QStr(shown(ui->LBSEng, captionS_)));
    // The list speaks what its caption shows.
    ui->LBAEng->setAccessibleDescription(ui->GBAEng->title());
    ui->LBSEng->setAccessibleDescription(ui->GBSEng->title());
}

void TFMain::ReportSelectionLimit(std::int32_t taken, std::int32_t wanted) {
    MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txSelectionLimitReached), taken, wanted, kMaxSelection);
}

// Moves the highlighted lines of from (only lines its filter shows are
// highlighted) to the end of to.
std::int32_t TFMain::MoveHighlightedLine(QListView* from, QListView* to, bool onlyUnselected, std::uint8_t newState,
                                         std::int32_t limit, std::int32_t* wanted) {
    const std::vector<std::int32_t> highlighted = HighlightedContacts(from);
    TContactListModel *source = ModelOf(from), *target = ModelOf(to);
    // The line after the last one moved becomes the current line, so that
    // picking by keyboard goes on from there.
    int nextRow = -1;
    std::vector<std::int32_t> moved;
    std::int32_t asked = 0;
    for (std::int32_t index : highlighted) {
        TMediaContact* c = Directory->Items(index);
        if (onlyUnselected && c->State != rsUnselected) continue;
        if (newState == rsSelected && ContactMark(Marks, *c) != cmNone) {
            ++markedSkipped_;  // asked for no more releases, or left
            continue;
        }
        ++asked;
        if (static_cast<std::int32_t>(moved.size()) >= limit) continue;
        c->State = newState;
        nextRow = std::max(nextRow, source->RowOf(index));
        moved.push_back(index);
        target->Append(index);
    }
    if (!moved.empty()) {
        nextRow -= static_cast<int>(moved.size()) - 1;
        source->Remove(moved);
        if (source->rowCount() > 0) {
            const int row = std::clamp(nextRow, 0, source->rowCount() - 1);
            from->selectionModel()->setCurrentIndex(source->index(row), QItemSelectionModel::NoUpdate);
        }
        MarkModified();
    }
    if (wanted) *wanted = asked;
    return static_cast<std::int32_t>(moved.size());
}

// Gives contacts of list in the named kind of state the new state, from the
// top; of a filtered list, only the lines it shows.
std::int32_t TFMain::SetListStates(QListView* list, bool unselected, std::uint8_t newState, std::int32_t limit,
                                   std::int32_t* wanted) {
    std::int32_t changed = 0, asked = 0;
    for (std::int32_t index : ModelOf(list)->Rows()) {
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

// The user's word that the contacts whose message may have arrived get it
// again: they wait for the next run.
void TFMain::BResendUnconfirmedClick() {
    if (ResendUnconfirmedStates(Directory) == 0) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", Txt(txNothingUnconfirmed));
        return;
    }
    FillSelectedList();
    ProjectModified = true;
}

// What the server last said of each contact the run handled, for the lines' tooltips.
void TFMain::KeepLastReplies(const TMailingRun& run) {
    for (const TContactOutcome& o : run.Outcomes)
        if (o.index >= 0 && o.index < Directory->Count()) lastReplies_[Directory->Items(o.index)->Id] = o.reply;
}

}  // namespace zarvo
