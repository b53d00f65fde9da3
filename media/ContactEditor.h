// The contacts editor: one contact's category, name, two details and address,
// the address checked as it is typed.
#pragma once

#include <QDialog>
#include <memory>

#include "media/ContactImport.h"

class QPushButton;

namespace Ui {
class TFContact;
}

namespace zarvo {

class TFContact : public QDialog {
    Q_OBJECT

public:
    explicit TFContact(QWidget* parent);
    ~TFContact() override;

    void SetFields(const TContactFields& fields);
    // The fields as typed, without spaces around them (the Id is not touched).
    void GetFields(TContactFields* fields) const;

    Ui::TFContact* Form() const { return ui.get(); }
    QPushButton* OkButton() const;

    // Empty when the fields may be stored, else what is wrong with them.
    QString Problem() const;

private:
    void CheckFields();

    std::unique_ptr<Ui::TFContact> ui;
};

}  // namespace zarvo
