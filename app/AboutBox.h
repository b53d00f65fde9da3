// The About box: the program's name, version and purpose.
#pragma once

#include <QDialog>
#include <memory>

class QLabel;

namespace Ui {
class TAboutB1;
}

namespace zarvo {

class TAboutB1 : public QDialog {
    Q_OBJECT

public:
    explicit TAboutB1(QWidget* parent);
    ~TAboutB1() override;

    QLabel* Id1() const;

    // The OK button is the cancel button too: Esc closes the box with OK.
    void reject() override;

private:
    std::unique_ptr<Ui::TAboutB1> ui;
};

}  // namespace zarvo
