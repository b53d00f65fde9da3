// The message preview: one contact's message as it is sent (its header
// fields, its plain and HTML parts, its files), stepping through the
// contacts. A thin window over TMessagePreview.
#pragma once

#include <QDialog>
#include <QTextBrowser>
#include <functional>
#include <memory>
#include <string>

#include "mailing/MessagePreview.h"

namespace Ui {
class TFMailPreview;
}

namespace zarvo {

// Shows HTML without fetching anything: no image, style sheet or page from
// the network or from this machine's files, which the recipient would not
// see either; a link is followed nowhere.
class TPreviewBrowser : public QTextBrowser {
    Q_OBJECT

public:
    explicit TPreviewBrowser(QWidget* parent = nullptr);
    QVariant loadResource(int type, const QUrl& name) override;
};

class TFMailPreview : public QDialog {
    Q_OBJECT

public:
    explicit TFMailPreview(QWidget* parent);
    ~TFMailPreview() override;

    // One step: whose message it is, and the message.
    struct TStep {
        std::string label;
        TMessagePreview message;
    };
    using TStepSource = std::function<TStep(int index)>;
    // Shows step 0 of count (count >= 1), modally; Previous and Next step
    // through the others. With page set, a button hands it the index shown.
    void ShowSteps(int count, const TStepSource& step, int helpContext,
                   const std::function<void(int index)>& page = nullptr);
    int StepIndex() const { return stepIndex_; }
    void StepBy(int delta);

    Ui::TFMailPreview* Form() const { return ui.get(); }

private:
    void Show(const TStep& step);

    std::unique_ptr<Ui::TFMailPreview> ui;
    int stepIndex_ = 0, stepCount_ = 1;
    TStepSource step_;
    std::function<void(int)> page_;
    int helpContext_ = 0;
};

}  // namespace zarvo
