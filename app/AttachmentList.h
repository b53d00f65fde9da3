// The Release page's attachment list: the files with their sizes, the total,
// and Add and Remove. It holds the paths as the user chose them; the record
// takes them on FormToRecord like every other control's value.
#pragma once

#include <QObject>
#include <QStringList>

#include "project/ReleaseRecord.h"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace zarvo {

// The desktop's MIME database on the file at path (its content, then its
// name); empty when it knows no more than "some bytes".
std::string DesktopContentType(const std::string& path);

class TAttachmentList : public QObject {
    Q_OBJECT
public:
    TAttachmentList(QTreeWidget* list, QPushButton* add, QPushButton* remove, QLabel* total, QWidget* dialogParent);

    void FromRecord(const TPressRelease& release);
    void ToRecord(TPressRelease* release) const;
    void Clear();

    // Adds the files not yet in the list; the ones that would not fit the
    // record are left out and named in a box.
    void AddFiles(const QStringList& paths);
    void RemoveSelected();
    QStringList Paths() const;

signals:
    // The user added or removed a file.
    void Changed();

private:
    void Append(const QString& path);
    void ShowTotal();
    void ChooseFiles();

    QTreeWidget* list_;
    QPushButton* remove_;
    QLabel* total_;
    QWidget* dialogParent_;
};

}  // namespace zarvo
