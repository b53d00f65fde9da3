// The help viewer: a QTextBrowser on the HTML help file, one per program.
#include "HelpViewer.h"

#include <QFileInfo>
#include <QPointer>
#include <QTextBlock>
#include <QTextDocument>
#include <QUrl>

#include "base/BuiltinTexts.h"
#include "app/DialogSeam.h"
#include "app/WindowShell.h"
#include "render/Preview.h"
#include "ui_HelpViewer.h"

namespace zarvo {

namespace {

// Shows one HTML help file in a single viewer that later requests reuse. ShowHelp() needs the path
// from SetHelpFile() first; it then creates the viewer or moves it to the asking window and passes
// on the command, which becomes an anchor name. Inside the viewer, links to local files open in
// place and others go to the browser.
std::string gHelpFile;
// Becomes null by itself when the viewer is destroyed along with its parent window, so the next
// ShowHelp() builds a new one instead of using a dead pointer.
QPointer<THelpViewer> gViewer;

// Qt keeps anchor names in the character formats of the text, so every fragment of every block is
// looked at until one matches.
bool HasAnchor(const QTextDocument* doc, const QString& name) {
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().anchorNames().contains(name)) return true;
    return false;
}

}  // namespace

void SetHelpFile(const std::string& path) {
    gHelpFile = path;
}

const std::string& HelpFile() {
    return gHelpFile;
}

QString HelpTopicAnchor(int command) {
    if (command == kHelpContents) return QStringLiteral("contents");
    if (command == kHelpOnHelp) return QStringLiteral("using-help");
    return QStringLiteral("context-%1").arg(command);
}

void ShowHelp(QWidget* window, int command) {
    QString path = QStr(gHelpFile);
    if (gHelpFile.empty() || !QFileInfo(path).isFile()) {
        MessageBoxFmt(kMbStop, Txt(txStdCaption), Txt(txHelpMissing), gHelpFile);
        return;
    }
    // A viewer that belongs to the window in front is not blocked by it when
    // that window is modal.
    QWidget* owner = window ? window->window() : nullptr;
    // Changing the parent needs the window flag again, or the viewer would be embedded in its new
    // owner as a child. It also hides the viewer; ShowTopic() shows it again.
    if (gViewer && gViewer->parentWidget() != owner) gViewer->setParent(owner, gViewer->windowFlags() | Qt::Window);
    if (!gViewer) gViewer = new THelpViewer(owner);
    gViewer->ShowTopic(path, command);
}

THelpViewer* CurrentHelpViewer() {
    return gViewer;
}

THelpViewer::THelpViewer(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::THelpViewer>()) {
    ui->setupUi(this);
    setWindowTitle(QStr(Txt(txHelpCaption)));
    setModal(false);
    SetHelpContext(this, kHelpOnHelp);
    InstallHelpKey(this);
    ui->BBack->setEnabled(false);
    ui->BForward->setEnabled(false);
    connect(ui->HelpText, &QTextBrowser::backwardAvailable, ui->BBack, &QWidget::setEnabled);
    connect(ui->HelpText, &QTextBrowser::forwardAvailable, ui->BForward, &QWidget::setEnabled);
    connect(ui->BBack, &QPushButton::clicked, ui->HelpText, &QTextBrowser::backward);
    connect(ui->BForward, &QPushButton::clicked, ui->HelpText, &QTextBrowser::forward);
    connect(ui->BClose, &QPushButton::clicked, this, &QDialog::close);
    connect(ui->BContents, &QPushButton::clicked, this, [this] {
        // The path comes from the page on display, so after a link to another local file this
        // looks for the contents of that file.
        ShowTopic(ui->HelpText->source().toLocalFile(), kHelpContents);
    });
    connect(ui->HelpText, &QTextBrowser::anchorClicked, this, &THelpViewer::LinkClicked);
}

THelpViewer::~THelpViewer() = default;

void THelpViewer::ShowTopic(const QString& path, int command) {
    QUrl file = QUrl::fromLocalFile(path);
    // Compared without the fragment: a file shown at #context-10 still counts as the same file, so
    // its history is kept.
    bool fresh = ui->HelpText->source().adjusted(QUrl::RemoveFragment) != file;
    // The file has to be loaded before its anchors can be searched. This extra step would be a
    // stop for the Back button, hence the cleared history below.
    if (fresh) ui->HelpText->setSource(file);
    QString anchor = HelpTopicAnchor(command);
    if (!HasAnchor(ui->HelpText->document(), anchor)) anchor = HelpTopicAnchor(kHelpContents);
    QUrl topic = file;
    topic.setFragment(anchor);
    ui->HelpText->setSource(topic);
    // A newly opened file starts without a way back.
    if (fresh) ui->HelpText->clearHistory();
    ui->HelpText->scrollToAnchor(anchor);
    show();
    raise();
    activateWindow();
}

QString THelpViewer::Topic() const {
    return ui->HelpText->source().fragment();
}

void THelpViewer::LinkClicked(const QUrl& link) {
    // A bare "#context-10" becomes the current file's address with that fragment, and so passes
    // the local file test.
    QUrl target = ui->HelpText->source().resolved(link);
    if (target.isLocalFile()) {
        ui->HelpText->setSource(target);
        return;
    }
    // Web addresses go to the browser, started without a shell.
    if (!OpenInBrowser(StdStr(target.toString())))
        MessageBoxFmt(kMbStop, Txt(txStdCaption), "%s", Txt(txNoBrowser));
}

}  // namespace zarvo
