// The text viewer: a read-only dialog that shows the plain-text release (one
// contact's version at a time, for a personal release) and the send report.
#pragma once

#include <QDialog>
#include <functional>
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

    // One of the texts ShowSteps steps through: which it is, and the text.
    struct TStep {
        std::string label, text;
    };
    using TStepSource = std::function<TStep(int index)>;
    // Shows step 0 of count (count >= 1) as ShowText does, with Previous and
    // Next to step through the others and the label of the one shown. With
    // html set, a button hands it the index shown.
    void ShowSteps(std::string_view caption, int count, const TStepSource& step, int helpContext,
                   const std::function<void(int index)>& html = nullptr);
    // The step shown, for the buttons and the tests.
    int StepIndex() const { return stepIndex_; }
    void StepBy(int delta);

    QPlainTextEdit* MMsg() const;

    // Enter or Esc in the text closes the viewer.
    void MMsgKeyDown(int key);
    void Button1Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SetLines(std::string_view text);
    // The label of the step shown, and the step buttons that can go on from it.
    void ShowStepLabel(const std::string& label);

    std::unique_ptr<Ui::TFViewMsg> ui;
    int stepIndex_ = 0, stepCount_ = 0;
    TStepSource step_;
    std::function<void(int)> html_;
};

}  // namespace zarvo
