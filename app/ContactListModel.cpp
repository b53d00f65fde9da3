/*
 * Feeds a list view from directory indices instead of copied contacts: members_ holds the contacts
 * belonging to the list, rows_ those of them that pass the filter words. Fill picks the members by
 * recipient state and Rebuild derives the rows; SetFilter, Append and Remove then adjust both
 * between Qt's begin and end calls, so that attached views stay in step. data() reads the contact
 * from the directory at each request, so a changed state shows once Refresh announces it. The
 * indices are positions: after an entry is deleted from the directory they are stale until Fill
 * runs again.
 */
#include "app/ContactListModel.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <algorithm>
#include <unordered_set>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "app/WindowShell.h"
#include "mailmodel/MailAddress.h"
#include "media/ContactFilter.h"
#include "media/Selection.h"

namespace zarvo {

TContactListModel::TContactListModel(bool recipients, QObject* parent)
    : QAbstractListModel(parent), recipients_(recipients) {}

// Keeps bare pointers and signals nothing: the objects must outlive their use here, and the rows
// stay as they were until Fill.
void TContactListModel::SetSources(const TMediaDirectory* directory, const std::vector<std::string>* searchTexts,
                                   const std::unordered_map<std::int32_t, std::string>* replies) {
    directory_ = directory;
    searchTexts_ = searchTexts;
    replies_ = replies;
}

bool TContactListModel::Matches(std::int32_t index) const {
    if (words_.empty()) return true;
    // With words set, an index beyond the search texts is no match, so cleared texts hide contacts
    // instead of being read out of bounds.
    if (!directory_ || !searchTexts_ || index < 0 || static_cast<std::size_t>(index) >= searchTexts_->size())
        return false;
    const std::string& text = (*searchTexts_)[static_cast<std::size_t>(index)];
    static const std::string none;
    const std::string& state = recipients_ ? StateWordOf(directory_->Items(index)->State) : none;
    // The words may be found in different places, one in the search text and another in the state
    // word, but a single word found in neither hides the contact.
    for (const std::string& w : words_)
        if (text.find(w) == std::string::npos && (state.empty() || state.find(w) == std::string::npos)) return false;
    return true;
}

const std::string& TContactListModel::StateWordOf(std::uint8_t state) const {
    // The flag is kept apart from the string so that an empty word counts as known too. With 256
    // slots every uint8_t state has its own.
    if (!stateWordKnown_[state]) {
        stateWords_[state] = StateWord(state);
        stateWordKnown_[state] = true;
    }
    return stateWords_[state];
}

void TContactListModel::Rebuild() {
    rows_.clear();
    rows_.reserve(members_.size());
    for (std::int32_t i : members_)
        if (Matches(i)) rows_.push_back(i);
}

void TContactListModel::Fill() {
    beginResetModel();
    members_.clear();
    // One comparison serves both lists: rsUnselected makes the left side false, which equals
    // recipients_ only in the upper list; every other state goes to the lower one.
    if (directory_)
        for (std::int32_t i = 0; i < directory_->Count(); ++i)
            if ((directory_->Items(i)->State != rsUnselected) == recipients_) members_.push_back(i);
    Rebuild();
    endResetModel();
}

void TContactListModel::SetFilter(const std::vector<std::string>& words, bool narrower) {
    beginResetModel();
    words_ = words;
    // A text without "ca" has no "cal" either, so growing the filter can only drop rows. After a
    // shortened filter narrower must be false, or lines that match again stay hidden.
    if (narrower)
        std::erase_if(rows_, [this](std::int32_t i) { return !Matches(i); });
    else
        Rebuild();
    endResetModel();
}

void TContactListModel::Append(std::int32_t index) {
    members_.push_back(index);
    if (!Matches(index)) return;
    const int row = static_cast<int>(rows_.size());
    // The new row is announced before rows_ grows: with 4 rows shown, row 4 is inserted.
    beginInsertRows({}, row, row);
    rows_.push_back(index);
    endInsertRows();
}

void TContactListModel::Remove(const std::vector<std::int32_t>& indices) {
    if (indices.empty()) return;
    const std::unordered_set<std::int32_t> gone(indices.begin(), indices.end());
    beginResetModel();
    // The indices that stay are not renumbered, so this suits contacts that change lists, not
    // entries deleted from the directory.
    std::erase_if(members_, [&](std::int32_t i) { return gone.count(i) != 0; });
    std::erase_if(rows_, [&](std::int32_t i) { return gone.count(i) != 0; });
    endResetModel();
}

// Redraws the rows without filtering them again; a contact whose new state word no longer matches
// stays until SetFilter or Fill.
void TContactListModel::Refresh() {
    if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
}

std::int32_t TContactListModel::ContactAt(int row) const {
    return row >= 0 && static_cast<std::size_t>(row) < rows_.size() ? rows_[static_cast<std::size_t>(row)] : -1;
}

int TContactListModel::RowOf(std::int32_t index) const {
    auto at = std::find(rows_.begin(), rows_.end(), index);
    return at == rows_.end() ? -1 : static_cast<int>(at - rows_.begin());
}

int TContactListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TContactListModel::data(const QModelIndex& at, int role) const {
    const std::int32_t i = ContactAt(at.row());
    // The check against Count() covers rows left from a directory that has shrunk since Fill.
    if (!at.isValid() || !directory_ || i < 0 || i >= directory_->Count()) return {};
    const TMediaContact& c = *directory_->Items(i);
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: {
            std::string line = recipients_ ? SelectedContactLine(c) : ContactLine(c);
            // Why Select and the runs pass over it.
            if (const std::uint8_t mark = marks_ ? ContactMark(*marks_, c) : cmNone; mark != cmNone)
                line = Fmt(Txt(txMarkedLine), line, MarkWord(mark));
            return QStr(line);
        }
        case Qt::ToolTipRole:
        case Qt::AccessibleDescriptionRole: {
            // The address, which the line leaves out, and what the server last said of it.
            std::string tip = ShownMailAddress(SlotText(c.EMail));
            if (replies_ && recipients_)
                if (auto r = replies_->find(c.Id); r != replies_->end() && !r->second.empty())
                    tip += "\n" + Fmt(Txt(txLastReplyTip), r->second);
            return QStr(tip);
        }
        case Qt::DecorationRole:
            return recipients_ ? QVariant(StateIcon(c.State)) : QVariant();
        case Qt::ForegroundRole: {
            if (!recipients_) return {};
            const QColor colour = StateColour(c.State, QApplication::palette());
            return colour.isValid() ? QVariant(colour) : QVariant();
        }
        case Qt::UserRole:
            return i;
        default:
            return {};
    }
}

QIcon StateIcon(std::uint8_t state) {
    QStyle* style = QApplication::style();
    auto themed = [style](const char* name, QStyle::StandardPixmap fallback) {
        return QIcon::fromTheme(QString::fromLatin1(name), style->standardIcon(fallback));
    };
    switch (state) {
        case rsSelected: return themed("mail-unread", QStyle::SP_ArrowRight);
        case rsSent: return themed("mail-sent", QStyle::SP_DialogApplyButton);
        case rsRefused: return themed("dialog-error", QStyle::SP_MessageBoxCritical);
        // May have arrived: neither done nor waiting.
        case rsUnconfirmed: return themed("dialog-warning", QStyle::SP_MessageBoxWarning);
        default: return themed("dialog-question", QStyle::SP_MessageBoxQuestion);
    }
}

QColor StateColour(std::uint8_t state, const QPalette& palette) {
    const QColor text = palette.color(QPalette::Text);
    switch (state) {
        case rsSent:
            // Done: quieter than what still waits.
            return palette.color(QPalette::PlaceholderText);
        // Black text gives (127, 0, 0), white text (255, 127, 127).
        case rsRefused: {
            // The theme's text colour drawn towards red: readable on a light and a dark base alike.
            return QColor((text.red() + 255) / 2, text.green() / 2, text.blue() / 2);
        }
        // An invalid colour, which data() turns into an empty value so that the view keeps its
        // own.
        default:
            return {};
    }
}

}  // namespace zarvo
