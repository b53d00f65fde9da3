// The program's help: an HTML file in the program's folder, shown at a topic in
// the program's own help viewer.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

class QUrl;

namespace Ui {
class THelpViewer;
}

namespace zarvo {

// Help commands that are not context numbers.
enum : int { kHelpContents = 1, kHelpOnHelp = 2 };

// The help file of the program, set at start-up.
void SetHelpFile(const std::string& path);
const std::string& HelpFile();

// The anchor of a help command in the help file: "contents", "using-help", or
// "context-N" for a context number N.
QString HelpTopicAnchor(int command);

// Opens the help at the contents (1), help on help (2) or a context number; the
// viewer stays above window. A missing help file is reported with a stop box.
void ShowHelp(QWidget* window, int command);

class THelpViewer : public QDialog {
    Q_OBJECT

public:
    explicit THelpViewer(QWidget* parent);
    ~THelpViewer() override;

    // Shows the file at the command's topic, or at the contents when the file
    // has no such topic.
    void ShowTopic(const QString& path, int command);
    // The anchor shown last.
    QString Topic() const;

private:
    void LinkClicked(const QUrl& link);

    std::unique_ptr<Ui::THelpViewer> ui;
};

// The viewer that ShowHelp uses, if one is open.
THelpViewer* CurrentHelpViewer();

}  // namespace zarvo
