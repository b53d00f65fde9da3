// The message preview form.
#include "MailPreview.h"

#include <QHeaderView>
#include <QKeySequence>
#include <QShortcut>

#include "app/HelpViewer.h"
#include "app/WindowShell.h"
#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/PressKit.h"
#include "ui_MailPreview.h"

namespace zarvo {

// Shows a run of messages one at a time in a modal dialog, asking a callback for each message when
// its turn comes. ShowSteps stores the callbacks and the count, shows step 0 and blocks until the
// dialog closes. Buttons and shortcuts go through StepBy, which moves the shared index and has
// Show refill the widgets from the new step. The HTML part goes to a browser that loads no
// resources and follows no links.
TPreviewBrowser::TPreviewBrowser(QWidget* parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
}

// Qt asks here for each image or style sheet the HTML names; the empty variant leaves it without
// data.
QVariant TPreviewBrowser::loadResource(int, const QUrl&) {
    return {};
}

TFMailPreview::TFMailPreview(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TFMailPreview>()) {
    ui->setupUi(this);
    ui->TVFields->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    ui->TVFiles->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    // A tree's last column stretches by default; turned off so that the first column alone takes
    // the spare width.
    ui->TVFiles->header()->setStretchLastSection(false);
    connect(ui->BPrevContact, &QPushButton::clicked, this, [this] { StepBy(-1); });
    connect(ui->BNextContact, &QPushButton::clicked, this, [this] { StepBy(1); });
    connect(ui->BContactHtml, &QPushButton::clicked, this, [this] {
        if (page_) page_(stepIndex_);
    });
    connect(ui->BHelp, &QPushButton::clicked, this, [this] { ShowHelp(this, helpContext_); });
    connect(ui->BClose, &QPushButton::clicked, this, &QDialog::accept);
    // Ctrl+W, the desktop's key for closing a window of a document.
    auto* closeKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    connect(closeKey, &QShortcut::activated, this, &QDialog::accept);
    // Page Up and Page Down with Ctrl step through the contacts wherever the focus is.
    auto* prevKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_PageUp), this);
    connect(prevKey, &QShortcut::activated, this, [this] { StepBy(-1); });
    auto* nextKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_PageDown), this);
    connect(nextKey, &QShortcut::activated, this, [this] { StepBy(1); });
    InstallHelpKey(this);
    FitOnShow(this, QSize(640, 520));
}

// Defined here because unique_ptr needs the complete Ui type to delete it, and the header only
// forward-declares it.
TFMailPreview::~TFMailPreview() = default;

void TFMailPreview::ShowSteps(int count, const TStepSource& step, int helpContext,
                              const std::function<void(int)>& page) {
    step_ = step;
    page_ = page;
    helpContext_ = helpContext;
    setWindowTitle(QStr(Txt(txMailPreviewCaption)));
    SetHelpContext(this, helpContext);
    // A count below 1 becomes 1, so step must be callable and able to answer index 0 even then.
    stepCount_ = count < 1 ? 1 : count;
    // Set before Show, which enables Previous and Next from the index and count.
    stepIndex_ = 0;
    ui->BContactHtml->setVisible(static_cast<bool>(page_));
    Show(step_(0));
    ui->TVFields->setFocus();
    exec();
}

void TFMailPreview::StepBy(int delta) {
    const int next = stepIndex_ + delta;
    // The shortcuts don't depend on the buttons being enabled, so the range is checked here: with
    // 3 steps, going on from index 2 gives 3 and changes nothing.
    if (!step_ || next < 0 || next >= stepCount_) return;
    stepIndex_ = next;
    Show(step_(stepIndex_));
}

void TFMailPreview::Show(const TStep& step) {
    ui->LContact->setText(QStr(step.label));
    ui->LContact->setToolTip(QStr(step.label));
    ui->BPrevContact->setEnabled(stepIndex_ > 0);
    ui->BNextContact->setEnabled(stepIndex_ + 1 < stepCount_);
    const TMessagePreview& m = step.message;
    ui->LProblem->setText(QStr(m.problem));
    ui->LProblem->setVisible(!m.problem.empty());

    ui->TVFields->clear();
    for (const TPreviewField& f : m.fields) {
        auto* item = new QTreeWidgetItem(ui->TVFields, {QStr(f.name), QStr(f.value)});
        item->setToolTip(1, QStr(f.value));
    }
    if (ui->TVFields->topLevelItemCount() > 0) ui->TVFields->setCurrentItem(ui->TVFields->topLevelItem(0));

    ui->MPlain->setPlainText(QStr(m.plain));
    const int htmlTab = ui->PageParts->indexOf(ui->TabHtml);
    ui->PageParts->setTabEnabled(htmlTab, !m.html.empty());
    ui->PageParts->setTabToolTip(htmlTab, m.html.empty() ? QStr(Txt(txPreviewNoHtml)) : QString());
    ui->MHtml->setHtml(QStr(m.html));
    if (m.html.empty() && ui->PageParts->currentIndex() == htmlTab) ui->PageParts->setCurrentWidget(ui->TabPlain);

    ui->TVFiles->clear();
    // The tree owns the items made with it as parent, and clear deletes them at the next step.
    for (const TPreviewFile& f : m.files)
        new QTreeWidgetItem(ui->TVFiles, {QStr(f.name), QStr(f.contentType), QStr(ByteSizeText(f.size))});
    if (ui->TVFiles->topLevelItemCount() > 0) ui->TVFiles->setCurrentItem(ui->TVFiles->topLevelItem(0));
    // Looked up by page, so the tabs can be reordered in the form.
    const int filesTab = ui->PageParts->indexOf(ui->TabFiles);
    ui->PageParts->setTabText(filesTab, QStr(Fmt(Txt(txPreviewFilesTab), static_cast<long>(m.files.size()))));
}

}  // namespace zarvo
