// The contacts editor dialog.
#include "media/ContactEditor.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QStringList>

#include "app/WindowShell.h"
#include "media/Selection.h"
#include "mailmodel/MailAddress.h"
#include "ui_ContactEditor.h"

namespace zarvo {

namespace {

// Shows one contact in a form, checks it while it is edited and hands the trimmed values back. A
// change in any of the four text fields leads to CheckFields, which shows the first fault from
// Problem and turns OK off, or else shows the hints from Note, which do not block. SetFields and
// SetDirectory end with the same check, as both change what it depends on. The directory is only
// read, for finding a contact with the same address.
constexpr int kMaxBytes = kContactTextSlot - 1;

// Categories 0 to 4 have words of their own; 7 becomes "Category 7".
QString Label(std::uint8_t category) {
    return category < 5 ? QStr(CategoryWord(category)) : QString("Category %1").arg(category);
}

// The result is UTF-8, so its size() is the byte count that the slot limit is about.
std::string Trimmed(const QLineEdit* edit) {
    return edit->text().trimmed().toStdString();
}

}  // namespace

TFContact::TFContact(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TFContact>()) {
    ui->setupUi(this);
    // The number travels as item data, and GetFields reads that, not the position in the box.
    for (std::uint8_t c = 0; c < 5; ++c) ui->CBCategory->addItem(Label(c), c);
    connect(ui->ButtonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->ButtonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The category box is not connected, since no check looks at it.
    for (QLineEdit* e : {ui->EdContactName, ui->EdDetail1, ui->EdDetail2, ui->EdContactEMail})
        connect(e, &QLineEdit::textChanged, this, &TFContact::CheckFields);
    // A new form has no address yet, so OK starts disabled.
    CheckFields();
}

// Defined here because the header only declares Ui::TFContact, and unique_ptr needs the complete
// type to delete it.
TFContact::~TFContact() = default;

QPushButton* TFContact::OkButton() const {
    return ui->ButtonBox->button(QDialogButtonBox::Ok);
}

void TFContact::SetFields(const TContactFields& f) {
    int at = ui->CBCategory->findData(f.category);
    if (at < 0) {  // a category without a label keeps its number
        ui->CBCategory->addItem(Label(f.category), f.category);
        at = ui->CBCategory->count() - 1;
    }
    ui->CBCategory->setCurrentIndex(at);
    ui->EdContactName->setText(QStr(f.name));
    ui->EdDetail1->setText(QStr(f.detail1));
    ui->EdDetail2->setText(QStr(f.detail2));
    ui->EdContactEMail->setText(QStr(f.email));
    // setText sends no signal when the text stays the same, so the check is called outright.
    CheckFields();
}

void TFContact::GetFields(TContactFields* f) const {
    f->category = static_cast<std::uint8_t>(ui->CBCategory->currentData().toInt());
    f->name = Trimmed(ui->EdContactName);
    f->detail1 = Trimmed(ui->EdDetail1);
    f->detail2 = Trimmed(ui->EdDetail2);
    f->email = StoredMailAddress(Trimmed(ui->EdContactEMail));
}

void TFContact::SetDirectory(const TMediaDirectory* directory, std::int32_t self) {
    // The pointer is kept and used at later text changes, so the directory must outlive its use
    // here.
    directory_ = directory;
    self_ = self;
    CheckFields();
}

QString TFContact::Problem() const {
    const std::pair<const QLineEdit*, const char*> texts[] = {{ui->EdContactName, "The name"},
                                                              {ui->EdDetail1, "The desk or beat"},
                                                              {ui->EdDetail2, "The person and title"},
                                                              {ui->EdContactEMail, "The address"}};
    // The first field that is too long is the one named. The limit is in bytes: 127 two-byte
    // letters take 254.
    for (const auto& [edit, what] : texts)
        if (Trimmed(edit).size() > kMaxBytes)
            return QString("%1 is longer than the %2 bytes a contact holds.").arg(what).arg(kMaxBytes);
    const std::string email = Trimmed(ui->EdContactEMail);
    if (email.empty()) return "Every contact needs an e-mail address.";
    const TMailAddress address = ParseMailAddress(email);
    if (!address.Valid())
        return QString("This is not a valid e-mail address: %1.").arg(QStr(AddressFaultText(address)));
    return {};
}

QString TFContact::Note() const {
    const std::string email = Trimmed(ui->EdContactEMail);
    const TMailAddress address = ParseMailAddress(email);
    // An invalid address is Problem's to report, so there are no hints for it.
    if (!address.Valid()) return {};
    QStringList notes;
    if (directory_) {
        for (std::int32_t i = 0; i < directory_->Count(); ++i) {
            const TMediaContact& c = *directory_->Items(i);
            // The contact being edited would always match itself, so its own index is passed over;
            // -1 matches no index, so a new contact is compared with all until one is found.
            if (i != self_ && SameMailAddress(SlotText(c.EMail), email)) {
                notes << QString("%1 has the same address.").arg(QStr(SlotText(c.Name)));
                break;
            }
        }
    }
    // A look-alike of a known domain shows its ASCII form, which differs.
    if (address.mixedScript)
        notes << QString("The domain mixes scripts: %1").arg(QStr(ShownMailAddress(email)));
    return notes.join("\n");
}

void TFContact::CheckFields() {
    const QString problem = Problem();
    // A problem hides the hints, so the label never shows both.
    ui->LBCheck->setText(problem.isEmpty() ? Note() : problem);
    OkButton()->setEnabled(problem.isEmpty());
}

}  // namespace zarvo
