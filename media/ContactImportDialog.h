// The import dialog: the file's encoding and (for CSV) its delimiter and what
// each column holds, guessed from the header and shown with the first rows,
// the first contacts as they will be, and the preview of what the import
// will do. Nothing is written here; the
// caller carries out the plan the dialog was accepted with.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "media/ContactImport.h"

class QComboBox;
class QPushButton;

namespace Ui {
class TFImport;
}

namespace zarvo {

class TFImport : public QDialog {
    Q_OBJECT

public:
    TFImport(QWidget* parent, std::string bytes, TContactFormat format, const TMediaDirectory& dir,
             std::int32_t idMark);
    ~TFImport() override;

    Ui::TFImport* Form() const { return ui.get(); }
    QPushButton* ImportButton() const;
    // What a column holds (CSV only), as its "Holds" cell says; SetRole
    // changes it as choosing in the cell does.
    TColumnRole RoleOf(int column) const;
    void SetRole(int column, TColumnRole role);

    // The plan for the settings shown now.
    const TImportPlan& Plan() const { return plan_; }

private:
    void ReadTable();
    void Replan();
    // The first contacts of the plan that are added or updated, as they will be.
    void ShowContacts();

    std::unique_ptr<Ui::TFImport> ui;
    std::string bytes_;
    TContactFormat format_;
    const TMediaDirectory& dir_;
    std::int32_t idMark_;
    TCsvTable table_;
    TImportPlan plan_;
    bool reading_ = false;  // the table is being filled: no plan for each cell
};

}  // namespace zarvo
