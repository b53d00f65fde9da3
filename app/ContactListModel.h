// The contacts of one media list as a model: the upper list's contacts that
// are no recipients, or the lower list's recipients with their marks. The
// model holds only the lines the list's filter lets through, so a view (and a
// screen reader walking it) never meets a line the user cannot see, and a
// keystroke in the filter costs one pass over the contacts, not a change to
// every line of the view.
#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QIcon>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "media/ContactMarks.h"
#include "media/MediaDirectory.h"

namespace zarvo {

class TContactListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    // recipients: the lower list (every state but rsUnselected), with marks.
    TContactListModel(bool recipients, QObject* parent);

    // What the lines are made of. searchTexts: each contact's folded search
    // text by directory index; replies: the server's last reply by contact Id.
    void SetSources(const TMediaDirectory* directory, const std::vector<std::string>* searchTexts,
                    const std::unordered_map<std::int32_t, std::string>* replies);

    // The marks of the directory's addresses (unsubscribed, has left): a
    // marked contact's line ends with the mark's word. None: no words.
    void SetMarks(const TContactMarks* marks) { marks_ = marks; }

    // Takes the list's contacts afresh, in directory order.
    void Fill();
    // Shows only the contacts that have every word (folded) in their search
    // text or, in the lower list, their state's word.
    // narrower: the words only narrow the last filter (its text grew at its
    // end), so only the lines shown now need a look.
    void SetFilter(const std::vector<std::string>& words, bool narrower = false);
    // Puts contact index at the end of the list (shown if the filter lets it).
    void Append(std::int32_t index);
    // Takes the contacts out of the list.
    void Remove(const std::vector<std::int32_t>& indices);
    // The lines' texts, marks or tooltips may have changed.
    void Refresh();

    bool Matches(std::int32_t index) const;
    // The directory index of a row; -1 outside.
    std::int32_t ContactAt(int row) const;
    // The row of a contact shown; -1 when it is not.
    int RowOf(std::int32_t index) const;
    // The contacts of the list, shown or not.
    std::int32_t MemberCount() const { return static_cast<std::int32_t>(members_.size()); }
    const std::vector<std::int32_t>& Rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    void Rebuild();
    const std::string& StateWordOf(std::uint8_t state) const;

    bool recipients_;
    const TMediaDirectory* directory_ = nullptr;
    const std::vector<std::string>* searchTexts_ = nullptr;
    const std::unordered_map<std::int32_t, std::string>* replies_ = nullptr;
    const TContactMarks* marks_ = nullptr;
    std::vector<std::string> words_;
    std::vector<std::int32_t> members_;  // directory indices of the list's contacts, in order
    std::vector<std::int32_t> rows_;     // those of them shown
    mutable std::array<std::string, 256> stateWords_;  // folded once, as first asked
    mutable std::array<bool, 256> stateWordKnown_{};
};

// The icon and the text colour that show a recipient state; from the desktop's
// icon theme and the palette, so that they follow a dark theme. The mark word
// stays in the line: no state is told by colour alone.
QIcon StateIcon(std::uint8_t state);
QColor StateColour(std::uint8_t state, const QPalette& palette);

}  // namespace zarvo
