// The progress dialog that a mailing run works inside.
#include "mailing/ProgressDialog.h"

#include <QCloseEvent>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>

#include "app/WindowShell.h"
#include "base/BuiltinTexts.h"
#include "net/Socket.h"
#include "ui_ProgressDialog.h"

namespace zarvo {

namespace {
TTFPro* gRunning = nullptr;
constexpr std::size_t kLineBytes = 255;
constexpr int kWaitTimeIntervalMs = 500;
}  // namespace

TTFPro::TTFPro(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TTFPro>()) {
    ui_->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    StartAtDesignedSize(this, QSize(261, 123));
    connect(ui_->BCancel, &QPushButton::clicked, this, &TTFPro::BCancelClick);
    // The run's waits serve the event loop, so the timer ticks while they wait.
    auto* waitTimer = new QTimer(this);
    waitTimer->setInterval(kWaitTimeIntervalMs);
    connect(waitTimer, &QTimer::timeout, this, &TTFPro::ShowWaitTime);
    waitTimer->start();
}

void TTFPro::ShowWaitTime() {
    // Several sessions may be waiting: the wait is that of the session whose
    // event the line shows.
    const std::uint32_t seconds = (waitSession_ ? NetWaitElapsed(*waitSession_) : 0) / 1000;
    if (seconds < 1) return;
    ui_->Label1->setText(QStr(Utf8Cut(Fmt(Txt(txWaitedSeconds), networkLine_.toStdString(), seconds), kLineBytes)));
}

TTFPro::~TTFPro() = default;

void TTFPro::SetLine(int line, std::string_view text) {
    QLabel* labels[] = {ui_->Label1, ui_->Label2, ui_->Label3};
    if (line < 1 || line > 3) return;
    // One line each: the line ends of commands and replies become blanks.
    QString shown = QStr(Utf8Cut(text, kLineBytes));
    shown.replace(QLatin1String("\r\n"), QLatin1String(" ")).replace(QLatin1Char('\n'), QLatin1Char(' '));
    shown.replace(QLatin1Char('\r'), QLatin1Char(' '));
    labels[line - 1]->setText(shown.trimmed());
    if (line == 1) networkLine_ = shown.trimmed();
}

QString TTFPro::LineText(int line) const {
    const QLabel* labels[] = {ui_->Label1, ui_->Label2, ui_->Label3};
    return line >= 1 && line <= 3 ? labels[line - 1]->text() : QString();
}

void TTFPro::SetBar(std::int32_t position, std::int32_t total) {
    ui_->PBar->setRange(0, static_cast<std::uint16_t>(total));
    ui_->PBar->setValue(static_cast<std::uint16_t>(position));
}

int TTFPro::BarValue() const { return ui_->PBar->value(); }
int TTFPro::BarMaximum() const { return ui_->PBar->maximum(); }

void TTFPro::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The work begins once the modal loop runs, so that the dialog can close
    // itself when the work returns.
    if (!started_) {
        started_ = true;
        QMetaObject::invokeMethod(this, [this] { FormActivate(); }, Qt::QueuedConnection);
    }
}

void TTFPro::FormActivate() {
    Busy = true;
    working_ = true;
    if (OnWork) WorkResult = OnWork(WorkData);
    working_ = false;
    Busy = false;
    update();
    FormPaint();
}

void TTFPro::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    FormPaint();
}

void TTFPro::FormPaint() {
    // Busy also turns false at a confirmed cancel, while the work still runs:
    // only a returned work closes the dialog.
    // The dialog may be hidden by then, under the run's last boxes.
    if (!Busy && started_ && !working_) done(QDialog::Accepted);
}

void TTFPro::BCancelClick() {
    // Once the work has ended or a cancel is confirmed, the dialog is about to
    // close: no question goes on top of it.
    if (!Busy) return;
    if (OnCancel) {
        if (OnCancel(WorkData) != 0) Busy = false;
    } else {
        Busy = false;
    }
}

void TTFPro::reject() {
    BCancelClick();
}

void TTFPro::closeEvent(QCloseEvent* event) {
    event->ignore();
    BCancelClick();
}

std::int32_t RunProgressDialog(TProgressCallback work, TProgressCallback cancel, void* workData) {
    TTFPro dialog(nullptr);
    TTFPro* outer = gRunning;
    gRunning = &dialog;
    dialog.OnWork = work;
    dialog.OnCancel = cancel;
    dialog.WorkData = workData;
    dialog.setWindowModality(Qt::ApplicationModal);
    CenterOnScreen(&dialog);
    dialog.exec();
    gRunning = outer;
    return dialog.WorkResult;
}

TTFPro* RunningProgressDialog() { return gRunning; }
QWidget* ProgressWindowHandle() { return gRunning; }
bool ProgressBusy() { return gRunning && gRunning->Busy; }

void SetProgressCaption(std::string_view text) {
    if (gRunning) gRunning->setWindowTitle(QStr(Utf8Cut(text, kLineBytes)));
}
void SetProgressStatus(std::string_view text) {
    if (gRunning) gRunning->SetLine(1, text);
}
void SetProgressContact(std::string_view text) {
    if (gRunning) gRunning->SetLine(2, text);
}
void SetProgressCount(std::string_view text) {
    if (gRunning) gRunning->SetLine(3, text);
}
void SetProgressBar(std::int32_t position, std::int32_t total) {
    if (gRunning) gRunning->SetBar(position, total);
}
void SetProgressSession(const TNetSession* session) {
    if (gRunning) gRunning->SetWaitSession(session);
}

}  // namespace zarvo
