// The text viewer: a read-only dialog that shows a text, such as the send
// report.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <string_view>

class QPlainTextEdit;

namespace Ui {
class TFViewMsg;
}

namespace zarvo {

class TFViewMsg : public QDialog {
    Q_OBJECT

public:
    explicit TFViewMsg(QWidget* parent);
    ~TFViewMsg() override;

    // Shows text (lines ending at LF, CR or CR LF) under caption, modally, with
    // the given help topic for F1.
    void ShowText(std::string_view caption, std::string_view text, int helpContext);
    // Shows a text file under the report-viewer caption, modally; with
    // openAt, at the last line that begins with it (the newest run of a report).
    void ShowFile(const std::string& path, std::string_view openAt = {});

    QPlainTextEdit* MMsg() const;

    // Enter or Esc in the text closes the viewer.
    void MMsgKeyDown(int key);
    void Button1Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SetLines(std::string_view text);
    std::unique_ptr<Ui::TFViewMsg> ui;
};

}  // namespace zarvo
