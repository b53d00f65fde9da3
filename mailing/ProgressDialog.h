// The progress dialog: runs a long piece of work on the window thread while
// showing three lines, a bar and Cancel. The work starts once, when the dialog
// is first shown; the dialog closes itself when the work returns. Cancel only
// asks the work to stop; it never closes the dialog by itself.
#pragma once

#include "net/Socket.h"

#include <QDialog>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/TextFormat.h"

namespace Ui {
class TTFPro;
}

namespace zarvo {

using TProgressCallback = std::int32_t (*)(void* workData);

class TTFPro : public QDialog {
    Q_OBJECT

public:
    explicit TTFPro(QWidget* parent = nullptr);
    ~TTFPro() override;

    bool Busy = true;
    TProgressCallback OnWork = nullptr;
    TProgressCallback OnCancel = nullptr;
    void* WorkData = nullptr;
    std::int32_t WorkResult = 0;

    void SetLine(int line, std::string_view text);  // 1..3, cut at 255 bytes
    void SetBar(std::int32_t position, std::int32_t total);
    QString LineText(int line) const;
    int BarValue() const;
    int BarMaximum() const;

public slots:
    void BCancelClick();
    void reject() override;  // Esc and the close box ask like Cancel

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormActivate();
    void FormPaint();

    // Adds to the network line how long the current wait has lasted.
    void ShowWaitTime();

public:
    // The session whose wait the network line reports (nullptr: none).
    void SetWaitSession(const TNetSession* session) { waitSession_ = session; }

private:
    std::unique_ptr<Ui::TTFPro> ui_;
    const TNetSession* waitSession_ = nullptr;
    QString networkLine_;  // line 1 as last set, without the wait time
    bool started_ = false;
    bool working_ = false;  // inside OnWork
};

// Creates the dialog without owner, runs work inside it and returns its result.
std::int32_t RunProgressDialog(TProgressCallback work, TProgressCallback cancel, void* workData);

// These act on the dialog of the RunProgressDialog in progress.
TTFPro* RunningProgressDialog();
QWidget* ProgressWindowHandle();
bool ProgressBusy();
void SetProgressCaption(std::string_view text);
void SetProgressStatus(std::string_view text);
void SetProgressContact(std::string_view text);
void SetProgressCount(std::string_view text);
void SetProgressBar(std::int32_t position, std::int32_t total);
// The session whose wait the network line reports, until the next call.
void SetProgressSession(const TNetSession* session);

}  // namespace zarvo
