// The About box form.
#include "AboutBox.h"

#include <QBoxLayout>
#include <QLabel>

#include "app/ToolbarIcons.h"
#include "app/WindowShell.h"
#include "ui_AboutBox.h"

namespace zarvo {

// Builds the dialog from its form and sets the icon above the panel's contents. The OK button and
// reject() both end in accept(), so closing the box by either gives the same result.
TAboutB1::TAboutB1(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TAboutB1>()) {
    ui->setupUi(this);
    // The program's own icon above its name.
    auto* picture = new QLabel(ui->Panel1);
    picture->setObjectName(QStringLiteral("ProgramIcon1"));
    picture->setAlignment(Qt::AlignCenter);
    picture->setPixmap(ProgramIcon().pixmap(QSize(64, 64)));
    // Only a box layout can take the icon at position 0, ahead of what the form put there.
    if (auto* column = qobject_cast<QBoxLayout*>(ui->Panel1->layout())) column->insertWidget(0, picture);
    setWindowIcon(ProgramIcon());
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
