// The text viewer form.
#include "ViewMsg.h"

#include <QFile>
#include <QKeyEvent>
#include <QTextCursor>
#include <QShortcut>

#include "base/BuiltinTexts.h"
#include "app/WindowShell.h"
#include "ui_ViewMsg.h"

namespace zarvo {

// The event filter and the two connections lead every way out of the dialog through its own
// methods: keys typed in the text reach eventFilter first, and the button and Ctrl+W both run
// Button1Click.
TFViewMsg::TFViewMsg(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TFViewMsg>()) {
    ui->setupUi(this);
    ui->MMsg->installEventFilter(this);
    connect(ui->Button1, &QPushButton::clicked, this, &TFViewMsg::Button1Click);
    // Ctrl+W, the desktop's key for closing a window of a document.
    auto* closeKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    connect(closeKey, &QShortcut::activated, this, &TFViewMsg::Button1Click);
    InstallHelpKey(this);
    FitOnShow(this, QSize(459, 295));
}

// Defaulted here because the unique_ptr needs the complete Ui::TFViewMsg to delete it, and the
// header only declares that type.
TFViewMsg::~TFViewMsg() = default;

QPlainTextEdit* TFViewMsg::MMsg() const {
    return ui->MMsg;
}

// Each line end pushes the line collected before it, so "a\n\nb" gives "a", an empty line and "b".
// Text after the last line end is added at the close, while a final line end adds no empty line.
void TFViewMsg::SetLines(std::string_view text) {
    QStringList lines;
    QString line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\r' && c != '\n') {
            std::size_t start = i;
            while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
            line = QStr(text.substr(start, i - start));
            // The scan stopped on a line end or past the text; one step back lets the loop's own
            // ++i land there instead of skipping it.
            --i;
            continue;
        }
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        lines << line;
        line.clear();
    }
    if (!line.isEmpty()) lines << line;
    ui->MMsg->setPlainText(lines.join(QLatin1Char('\n')));
}

void TFViewMsg::ShowText(std::string_view caption, std::string_view text, int helpContext) {
    setWindowTitle(QStr(caption));
    SetHelpContext(this, helpContext);
    ui->MMsg->clear();
    SetLines(text);
    exec();
}

// A file that cannot be opened still brings up the viewer, with an empty text.
void TFViewMsg::ShowFile(const std::string& path, std::string_view openAt) {
    setWindowTitle(QStr(Txt(txReportViewerCaption)));
    ui->MMsg->clear();
    QFile file(QStr(path));
    if (file.open(QIODevice::ReadOnly)) {
        QByteArray bytes = file.readAll();
        SetLines(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    }
    const QString text = ui->MMsg->toPlainText(), head = QStr(openAt);
    // A match in the middle of a line does not count: the search goes on backwards until a match
    // follows a line feed or sits at 0. With no such match, at is -1 and the view stays at the
    // top.
    qsizetype at = head.isEmpty() ? -1 : text.lastIndexOf(head);
    while (at > 0 && text[at - 1] != QLatin1Char('\n')) at = text.lastIndexOf(head, at - 1);
    if (at >= 0) {
        // From the end back to the line: the line ends up at the top.
        QTextCursor cursor = ui->MMsg->textCursor();
        cursor.movePosition(QTextCursor::End);
        ui->MMsg->setTextCursor(cursor);
        ui->MMsg->ensureCursorVisible();
        cursor.setPosition(static_cast<int>(at));
        ui->MMsg->setTextCursor(cursor);
        ui->MMsg->ensureCursorVisible();
    }
    exec();
    ui->MMsg->clear();
}

void TFViewMsg::MMsgKeyDown(int key) {
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) close();
}

void TFViewMsg::Button1Click() {
    accept();
}

// When the key has closed the dialog, the event ends here and the text field never handles it.
// Other keys go on as usual.
bool TFViewMsg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui->MMsg && event->type() == QEvent::KeyPress) {
        int key = static_cast<QKeyEvent*>(event)->key();
        MMsgKeyDown(key);
        if (!isVisible()) return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace zarvo
