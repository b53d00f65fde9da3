// "Send At...": the date and time of a scheduled send, and whether the
// release line "For Release On:" takes it too.
#pragma once

#include <QDateTime>
#include <QDialog>
#include <memory>

namespace Ui {
class TSendAtDialog;
}

namespace zarvo {

class TSendAtDialog : public QDialog {
    Q_OBJECT
public:
    TSendAtDialog(QWidget* parent, const QDateTime& proposed);
    ~TSendAtDialog() override;

    Ui::TSendAtDialog* Form() const { return ui.get(); }
    QDateTime Chosen() const;
    bool FillReleaseLine() const;
    // A line above the buttons that the user reads before choosing OK (what
    // the run will leave out); empty: none.
    void SetNote(const QString& note);

private:
    std::unique_ptr<Ui::TSendAtDialog> ui;
};

// The release line's words for a time: the date and time as this desktop
// writes them, with the zone.
QString ReleaseLineText(const QDateTime& at);
// The time a release line names, read as ReleaseLineText writes it, in ISO
// form, or as a date alone (then at 07:00); invalid when it names none.
QDateTime ReleaseLineTime(const QString& line);
// What "Send At..." proposes: the release line's time when it is still to
// come, else 07:00 tomorrow.
QDateTime ProposedSendTime(const QString& releaseLine, const QDateTime& now);

}  // namespace zarvo
