// The About box form.
#include "AboutBox.h"

#include "app/WindowShell.h"
#include "ui_AboutBox.h"

namespace zarvo {

TAboutB1::TAboutB1(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TAboutB1>()) {
    ui->setupUi(this);
    connect(ui->OKButton, &QPushButton::clicked, this, &QDialog::accept);
    InstallHelpKey(this);
    FitOnShow(this, QSize(319, 256));
}

TAboutB1::~TAboutB1() = default;

QLabel* TAboutB1::Id1() const {
    return ui->Id1;
}

void TAboutB1::reject() {
    accept();
}

}  // namespace zarvo
