// The preferences dialog form and its take-over of the settings.
#include "OptionsDialog.h"

#include <QLineEdit>

#include "app/BuiltinTexts.h"
#include "app/DialogSeam.h"
#include "app/TextFormat.h"
#include "app/WindowShell.h"
#include "ui_OptionsDialog.h"

namespace zarvo {

TFOptions::TFOptions(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TFOptions>()) {
    ui->setupUi(this);
    // The check box sits on the group box's top edge; give it the width its
    // caption needs in this font.
    ui->CBTest->adjustSize();
    connect(ui->CBTest, &QCheckBox::clicked, this, &TFOptions::CBTestClick);
    connect(ui->BOk, &QPushButton::clicked, this, &TFOptions::accept);
    connect(ui->BCancel, &QPushButton::clicked, this, &TFOptions::reject);
    InstallHelpKey(this);
    FitOnShow(this, QSize(288, 310));
}

TFOptions::~TFOptions() = default;

void TFOptions::CBTestClick() {
    ui->EdTestAdd->setEnabled(ui->CBTest->isChecked());
}

void TFOptions::accept() {
    bool isInteger = false;
    int groupSize = ui->CBGroups->currentText().toInt(&isInteger);
    if (isInteger && groupSize < 1) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", Txt(txGroupSizeTooSmall));
        ui->CBGroups->setFocus();
        if (ui->CBGroups->lineEdit()) ui->CBGroups->lineEdit()->selectAll();
        return;
    }
    QDialog::accept();
}

bool TFOptions::EditSettings(TSettings* s) {
    SetHelpContext(this, 1300);
    ui->CBAbout->setChecked(s->ShowAbout != 0);
    ui->EdServer->setText(SlotQStr(s->SmtpServer, sizeof s->SmtpServer));
    ui->CBGroups->setCurrentText(QString::number(s->GroupSize));
    ui->CBTest->setChecked(s->TestMode != 0);
    ui->EdTestAdd->setText(SlotQStr(s->TestAddress, sizeof s->TestAddress));
    ui->CBMimeType->setChecked(s->MailKind == mkHtml);
    ui->EdTestAdd->setEnabled(ui->CBTest->isChecked());

    if (exec() != QDialog::Accepted) return false;

    CopyToSlot(s->SmtpServer, sizeof s->SmtpServer, StdStr(ui->EdServer->text()));
    s->ServerPort = 25;
    QString groupText = ui->CBGroups->currentText();
    bool isInteger = false;
    int groupSize = groupText.toInt(&isInteger);
    if (!isInteger) {
        // The framework's conversion error, shown as its standard error box.
        MessageBoxFmt(kMbStop, Txt(txApplicationTitle), Txt(txNotAnInteger), StdStr(groupText));
        return false;
    }
    s->GroupSize = groupSize;
    s->TestMode = ui->CBTest->isChecked() ? 1 : 0;
    CopyToSlot(s->TestAddress, sizeof s->TestAddress, StdStr(ui->EdTestAdd->text()));
    s->ShowAbout = ui->CBAbout->isChecked() ? 1 : 0;
    s->MailKind = ui->CBMimeType->isChecked() ? mkHtml : mkPlain;
    return true;
}

}  // namespace zarvo
