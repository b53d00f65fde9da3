// The Release page's attachment list.
#include "app/AttachmentList.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMimeDatabase>
#include <QPushButton>
#include <QTreeWidget>

#include "app/DialogSeam.h"
#include "app/WindowShell.h"
#include "base/BuiltinTexts.h"
#include "mailing/PressKit.h"
#include "net/MailAttachment.h"

namespace zarvo {

namespace {

// Keeps a release's attachments in the tree widget itself: every row carries its full path under
// this role, while the columns show just a name and a size. Paths() reads the rows back, and the
// total, the duplicate check and ToRecord() all work from it. FromRecord() and Clear() replace the
// rows silently; AddFiles() and RemoveSelected() emit Changed() once the rows really differ.
constexpr int kPathRole = Qt::UserRole;

}  // namespace

std::string DesktopContentType(const std::string& path) {
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QStr(path));
    return type.isValid() && !type.isDefault() ? StdStr(type.name()) : std::string();
}

TAttachmentList::TAttachmentList(QTreeWidget* list, QPushButton* add, QPushButton* remove, QLabel* total,
                                 QWidget* dialogParent)
    : QObject(list), list_(list), remove_(remove), total_(total), dialogParent_(dialogParent) {
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    connect(add, &QPushButton::clicked, this, &TAttachmentList::ChooseFiles);
    connect(remove, &QPushButton::clicked, this, &TAttachmentList::RemoveSelected);
    connect(list_, &QTreeWidget::itemSelectionChanged, this,
            [this] { remove_->setEnabled(!list_->selectedItems().isEmpty()); });
    ShowTotal();
}

void TAttachmentList::Append(const QString& path) {
    auto* item = new QTreeWidgetItem(list_);
    const std::string p = StdStr(path);
    item->setText(0, QStr(AttachmentName(p)));
    item->setToolTip(0, path);
    item->setData(0, kPathRole, path);
    const QFileInfo info(path);
    item->setText(1, info.isFile() ? QStr(ByteSizeText(static_cast<std::uint64_t>(info.size()))) : QStr(Txt(txAttachmentMissing)));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
}

void TAttachmentList::ShowTotal() {
    // Sizes are read from disk again on each call, so the total can differ from the row texts,
    // which date from when the row was added. Missing files count as zero.
    std::uint64_t total = 0;
    for (const QString& p : Paths()) {
        const QFileInfo info(p);
        if (info.isFile()) total += static_cast<std::uint64_t>(info.size());
    }
    total_->setText(Paths().isEmpty() ? QString() : QStr(Fmt(Txt(txAttachmentsTotal), ByteSizeText(total))));
    remove_->setEnabled(!list_->selectedItems().isEmpty());
}

QStringList TAttachmentList::Paths() const {
    QStringList paths;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) paths << list_->topLevelItem(i)->data(0, kPathRole).toString();
    return paths;
}

void TAttachmentList::FromRecord(const TPressRelease& r) {
    list_->clear();
    // The count comes from the record, so it is also held to kMaxAttachments before it is used as
    // an index.
    for (std::int32_t i = 0; i < r.AttachmentCount && i < kMaxAttachments; ++i)
        Append(SlotQStr(r.Attachments[i], kAttachmentPathSlot));
    ShowTotal();
}

void TAttachmentList::ToRecord(TPressRelease* r) const {
    r->AttachmentCount = 0;
    for (const QString& p : Paths()) AddAttachment(r, StdStr(p));
}

void TAttachmentList::Clear() {
    list_->clear();
    ShowTotal();
}

void TAttachmentList::AddFiles(const QStringList& paths) {
    // Taken before the loop; a path already in the list is passed over without a message.
    const QStringList have = Paths();
    int count = static_cast<int>(have.size());
    bool added = false;
    for (const QString& p : paths) {
        if (p.isEmpty() || have.contains(p)) continue;
        const std::string bytes = StdStr(p);
        // The length is that of the converted bytes, not of QString characters. A path exactly as
        // long as the slot is refused, which leaves a byte for the end mark.
        if (count >= kMaxAttachments || bytes.size() >= static_cast<std::size_t>(kAttachmentPathSlot)) {
            MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txAttachmentNotAdded), bytes, kMaxAttachments);
            continue;
        }
        Append(p);
        ++count;
        added = true;
    }
    ShowTotal();
    // One signal for the whole batch, and none if every path was skipped.
    if (added) emit Changed();
}

void TAttachmentList::RemoveSelected() {
    const QList<QTreeWidgetItem*> chosen = list_->selectedItems();
    if (chosen.isEmpty()) return;
    // Deleting a tree item also takes it out of the widget. The list in hand is a copy, so it
    // stays valid meanwhile.
    qDeleteAll(chosen);
    ShowTotal();
    emit Changed();
}

void TAttachmentList::ChooseFiles() {
    TFileDialogRequest request;
    request.title = Txt(txAttachTitle);
    request.filter = Txt(txAttachFilter);
    QStringList paths;
    for (const std::string& p : Dialogs().FilesDialog(dialogParent_, request)) paths << QStr(p);
    // A cancelled dialog gives no paths; the call then just refreshes the total.
    AddFiles(paths);
}

}  // namespace zarvo
