// The import dialog.
#include "media/ContactImportDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <algorithm>

#include "app/WindowShell.h"
#include "media/Selection.h"
#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "ui_ContactImport.h"

namespace zarvo {

namespace {

constexpr int kShownRows = 3;
// Where a "Holds" cell keeps its role.
constexpr int kRoleData = Qt::UserRole + 1;
// The contacts shown as they will be: enough to see that the fields land right.
constexpr int kShownContacts = 50;

// Cells show at most this much of a value.
QString Cell(const std::string& value) {
    // Line breaks and runs of spaces become single spaces, so a value stays on one line. A text of
    // 60 characters is shown whole; one of 61 becomes 57 characters plus three dots, again 60.
    QString text = QStr(value).simplified();
    return text.size() > 60 ? text.left(57) + "..." : text;
}

// The editor of the "Holds" cells: a choice of the roles, taken at once.
class TRoleDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override {
        auto* box = new QComboBox(parent);
        for (int r = 0; r < crRoleCount; ++r) box->addItem(ColumnRoleName(static_cast<TColumnRole>(r)), r);
        box->setAccessibleName(index.data(Qt::ToolTipRole).toString());
        return box;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        auto* box = static_cast<QComboBox*>(editor);
        box->setCurrentIndex(box->findData(index.data(kRoleData)));
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        auto* box = static_cast<QComboBox*>(editor);
        model->setData(index, box->currentData(), kRoleData);
        model->setData(index, box->currentText(), Qt::DisplayRole);
    }
};

}  // namespace

TFImport::TFImport(QWidget* parent, std::string bytes, TContactFormat format, const TMediaDirectory& dir,
                   std::int32_t idMark)
    : QDialog(parent), ui(std::make_unique<Ui::TFImport>()), bytes_(std::move(bytes)), format_(format), dir_(dir),
      idMark_(idMark) {
    ui->setupUi(this);
    ImportButton()->setText("&Import");
    for (int e = teAuto; e < teEncodingCount; ++e)
        ui->CBEncoding->addItem(EncodingName(static_cast<TTextEncoding>(e)), e);
    ui->CBDelimiter->addItem("found from the header", 0);
    ui->CBDelimiter->addItem("commas", ',');
    ui->CBDelimiter->addItem("semicolons", ';');
    ui->CBDelimiter->addItem("tabs", '\t');
    for (std::uint8_t c = 0; c < 5; ++c) ui->CBImportCategory->addItem(QStr(CategoryWord(c)), c);
    const bool csv = format_ == cfCsv;
    ui->TBContacts->setColumnCount(6);
    ui->TBContacts->setHorizontalHeaderLabels(
        {QStr(Txt(txImportHeadDoes)), QStr(Txt(txImportHeadName)), QStr(Txt(txImportHeadDetail1)),
         QStr(Txt(txImportHeadDetail2)), QStr(Txt(txImportHeadEmail)), QStr(Txt(txImportHeadCategory))});
    ui->TBContacts->verticalHeader()->hide();
    for (QWidget* w : {static_cast<QWidget*>(ui->LDelimiter), static_cast<QWidget*>(ui->CBDelimiter),
                       static_cast<QWidget*>(ui->LColumns), static_cast<QWidget*>(ui->TBColumns)})
        w->setVisible(csv);
    connect(ui->ButtonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->ButtonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto reread = [this] {
        ReadTable();
        Replan();
    };
    ui->TBColumns->setItemDelegateForColumn(1, new TRoleDelegate(ui->TBColumns));
    ui->TBColumns->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                   QAbstractItemView::SelectedClicked);
    // A role chosen in place plans the import again.
    connect(ui->TBColumns, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (item->column() == 1 && !reading_) Replan();
    });
        connect(ui->CBEncoding, &QComboBox::currentIndexChanged, this, reread);
    connect(ui->CBDelimiter, &QComboBox::currentIndexChanged, this, reread);
    connect(ui->CBImportCategory, &QComboBox::currentIndexChanged, this, &TFImport::Replan);
    reread();
}

// Defined here, where Ui::TFImport is a complete type, as the unique_ptr needs to delete it.
TFImport::~TFImport() = default;

QPushButton* TFImport::ImportButton() const {
    return ui->ButtonBox->button(QDialogButtonBox::Ok);
}

TColumnRole TFImport::RoleOf(int column) const {
    const QTableWidgetItem* item = ui->TBColumns->item(column, 1);
    return item ? static_cast<TColumnRole>(item->data(kRoleData).toInt()) : crIgnore;
}

void TFImport::SetRole(int column, TColumnRole role) {
    if (QTableWidgetItem* item = ui->TBColumns->item(column, 1)) {
        item->setData(kRoleData, static_cast<int>(role));
        item->setText(QString::fromUtf8(ColumnRoleName(role)));
    }
}

void TFImport::ReadTable() {
    if (format_ != cfCsv) return;
    reading_ = true;
    const auto encoding = static_cast<TTextEncoding>(ui->CBEncoding->currentData().toInt());
    const char delimiter = static_cast<char>(ui->CBDelimiter->currentData().toInt());
    table_ = ReadCsvTable(bytes_, encoding, delimiter);
    const std::vector<TColumnRole> roles = GuessColumns(table_.header);
    QTableWidget* t = ui->TBColumns;
    t->clear();
    t->setColumnCount(2 + kShownRows);
    QStringList heads = {"Column", "Holds"};
    for (int r = 1; r <= kShownRows; ++r) heads << QString("Row %1").arg(r);
    t->setHorizontalHeaderLabels(heads);
    t->setRowCount(static_cast<int>(table_.header.size()));
    for (int c = 0; c < static_cast<int>(table_.header.size()); ++c) {
        t->setItem(c, 0, new QTableWidgetItem(Cell(table_.header[static_cast<std::size_t>(c)])));
        // What the column holds is the cell's own text, changed in place (F2,
        // Enter or a double click): a screen reader speaks it with its row,
        // and Tab passes the table as one control.
        auto* role = new QTableWidgetItem;
        role->setFlags(role->flags() | Qt::ItemIsEditable);
        role->setToolTip(QStr(Fmt(Txt(txImportColumnHolds), Cell(table_.header[static_cast<std::size_t>(c)]).toStdString())));
        t->setItem(c, 1, role);
        SetRole(c, roles[static_cast<std::size_t>(c)]);
        for (int r = 0; r < kShownRows && r < static_cast<int>(table_.rows.size()); ++r) {
            const std::vector<std::string>& fields = table_.rows[static_cast<std::size_t>(r)].fields;
            if (static_cast<std::size_t>(c) < fields.size())
                t->setItem(c, 2 + r, new QTableWidgetItem(Cell(fields[static_cast<std::size_t>(c)])));
        }
    }
    t->resizeColumnsToContents();
    if (t->rowCount() > 0) t->setCurrentCell(0, 1);
    reading_ = false;
}

void TFImport::Replan() {
    TImportedFile in;
    if (format_ == cfCsv) {
        std::vector<TColumnRole> roles;
        for (int c = 0; c < ui->TBColumns->rowCount(); ++c) roles.push_back(RoleOf(c));
        in = ContactsFromTable(table_, roles);
        if (in.error.empty() && std::find(roles.begin(), roles.end(), crEmail) == roles.end())
            in = {{}, "No column holds the e-mail address: choose \"email\" for the column that does."};
    } else {
        in = ReadVCards(bytes_, static_cast<TTextEncoding>(ui->CBEncoding->currentData().toInt()));
    }
    if (!in.error.empty()) {
        plan_ = {};
        ShowContacts();
        ui->EdPreview->setPlainText(QStr("The file cannot be imported: " + in.error));
        ImportButton()->setEnabled(false);
        return;
    }
    TImportOptions options;
    options.category = static_cast<std::uint8_t>(ui->CBImportCategory->currentData().toInt());
    plan_ = PlanImport(dir_, in.contacts, options, idMark_);
    std::string read;
    if (format_ == cfCsv) {
        const char d = table_.delimiter;
        read = Fmt("Read as %s text, fields separated by %s.\n", EncodingName(table_.encoding),
                   d == ';' ? "semicolons" : d == '\t' ? "tabs" : "commas");
    }
    ui->EdPreview->setPlainText(QStr(read + ImportReport(plan_)));
    ShowContacts();
    ImportButton()->setEnabled(plan_.added + plan_.updated > 0);
}

void TFImport::ShowContacts() {
    QTableWidget* t = ui->TBContacts;
    t->setRowCount(0);
    for (const TImportStep& step : plan_.steps) {
        if (step.action != iaAdd && step.action != iaUpdate) continue;
        if (t->rowCount() >= kShownContacts) break;
        const int row = t->rowCount();
        t->insertRow(row);
        const TContactFields& c = step.contact;
        const QString cells[] = {QStr(Txt(step.action == iaAdd ? txImportDoesAdd : txImportDoesUpdate)),
                                 Cell(c.name), Cell(c.detail1), Cell(c.detail2), Cell(c.email),
                                 QStr(CategoryWord(c.category))};
        for (int k = 0; k < 6; ++k) t->setItem(row, k, new QTableWidgetItem(cells[k]));
    }
    t->resizeColumnsToContents();
}

}  // namespace zarvo
