// The real message boxes and file dialogs behind the seam, over QMessageBox and
// QFileDialog.
#include "DialogSeam.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace zarvo {

namespace {

QString FromUtf8(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A box is as wide as its text; a short question under a long caption would
// have its title bar cut ("Zarvo Pr...Release"). The caption's width, with
// room for the title bar's buttons, becomes the box's least width.
void KeepCaptionWhole(QMessageBox& box, const QString& title) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const int needed = QFontMetrics(font).horizontalAdvance(title) + 8 * QFontMetrics(font).height();
    grid->addItem(new QSpacerItem(needed, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

class TQtDialogs final : public TDialogSeam {
public:
    int MessageBox(QWidget* owner, const std::string& caption, const std::string& text, int style) override {
        QMessageBox box(owner);
        // The captions end in a blank for "caption - file name": not in a box.
        const QString title = FromUtf8(caption).trimmed();
        box.setWindowTitle(title);
        // Texts name files and contacts: never let them turn into markup.
        box.setTextFormat(Qt::PlainText);
        box.setText(FromUtf8(text));
        if (!owner) box.setWindowModality(Qt::ApplicationModal);
        QMessageBox::StandardButtons buttons = QMessageBox::Ok;
        switch (style) {
            case kMbStop: box.setIcon(QMessageBox::Critical); break;
            case kMbQuestionYesNoCancel:
                box.setIcon(QMessageBox::Question);
                buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
                break;
            case kMbQuestionYesNo:
                box.setIcon(QMessageBox::Question);
                buttons = QMessageBox::Yes | QMessageBox::No;
                break;
            case kMbWarning: box.setIcon(QMessageBox::Warning); break;
            case kMbInformationYesNo:
                box.setIcon(QMessageBox::Information);
                buttons = QMessageBox::Yes | QMessageBox::No;
                break;
            default: box.setIcon(QMessageBox::Information); break;
        }
        box.setStandardButtons(buttons);
        KeepCaptionWhole(box, title);
        box.exec();
        switch (box.standardButton(box.clickedButton())) {
            case QMessageBox::Yes: return kIdYes;
            case QMessageBox::No: return kIdNo;
            case QMessageBox::Cancel: return kIdCancel;
            case QMessageBox::Ok: return kIdOk;
            default:
                // Closed by Esc or the close box: what that key would have chosen.
                return (buttons & QMessageBox::Cancel) ? kIdCancel : (buttons & QMessageBox::No) ? kIdNo : kIdOk;
        }
    }

    std::string FileDialog(QWidget* owner, const TFileDialogRequest& r) override {
        QFileDialog dialog(owner, FromUtf8(r.title));
        dialog.setAcceptMode(r.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        dialog.setFileMode(r.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
        // The program asks about replacing a file itself, with its own words.
        if (r.save) dialog.setOption(QFileDialog::DontConfirmOverwrite);
        dialog.setDefaultSuffix(FromUtf8(r.defaultExt));
        QStringList filters = FromUtf8(r.filter).split(QStringLiteral(";;"), Qt::SkipEmptyParts);
        dialog.setNameFilters(filters);
        if (!filters.isEmpty()) dialog.selectNameFilter(filters.first());
        if (!r.fileName.empty()) dialog.selectFile(FromUtf8(r.fileName));
        else if (!r.folder.empty()) dialog.setDirectory(FromUtf8(r.folder));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
        return dialog.selectedFiles().first().toStdString();
    }

    std::vector<std::string> FilesDialog(QWidget* owner, const TFileDialogRequest& r) override {
        QFileDialog dialog(owner, FromUtf8(r.title));
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFiles);
        dialog.setNameFilters(FromUtf8(r.filter).split(QStringLiteral(";;"), Qt::SkipEmptyParts));
        if (!r.folder.empty()) dialog.setDirectory(FromUtf8(r.folder));
        std::vector<std::string> paths;
        if (dialog.exec() != QDialog::Accepted) return paths;
        for (const QString& p : dialog.selectedFiles()) paths.push_back(p.toStdString());
        return paths;
    }

    bool OpenDocument(const std::string& path) override {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(FromUtf8(path)));
    }
};

TQtDialogs gQtDialogs;
TDialogSeam* gSeam = &gQtDialogs;

}  // namespace

TDialogSeam& Dialogs() {
    return *gSeam;
}

TDialogSeam* SetDialogSeam(TDialogSeam* seam) {
    TDialogSeam* previous = gSeam;
    gSeam = seam ? seam : &gQtDialogs;
    return previous;
}

int ShowMessageBox(int style, std::string_view caption, std::string_view text, bool owned) {
    QWidget* owner = nullptr;
    if (owned) {
        owner = QApplication::activeModalWidget();
        if (!owner) owner = QApplication::activeWindow();
    }
    return Dialogs().MessageBox(owner, std::string(caption), std::string(Utf8Cut(text, kMessageBoxText - 1)), style);
}

}  // namespace zarvo
