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

    // The directory the contact goes into, and its own index there (-1 for a
    // new contact): another contact with the same address is named.
    void SetDirectory(const TMediaDirectory* directory, std::int32_t self);

    // Empty when the fields may be stored, else what is wrong with them.
    QString Problem() const;
    // What the user should see before storing a good address: another contact
    // with the same address, a domain that mixes scripts. Empty when none.
    QString Note() const;

private:
    void CheckFields();

    std::unique_ptr<Ui::TFContact> ui;
    const TMediaDirectory* directory_ = nullptr;
    std::int32_t self_ = -1;
};

}  // namespace zarvo
