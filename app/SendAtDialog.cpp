// The Send At dialog and the release line's time.
#include "app/SendAtDialog.h"

#include <QLocale>
#include <QTimeZone>

#include "app/WindowShell.h"
#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "ui_SendAtDialog.h"

namespace zarvo {

namespace {

// Lets the user pick the minute at which a send is to start, and turns times into the release
// line's text and back. ProposedSendTime reads the line through ReleaseLineTime, and its result
// can serve as the constructor's proposed time. An invalid QDateTime means that the line names no
// time. Writing and reading both use the default QLocale, so a line written under one locale may
// not read back under another.
const QTime kMorning(7, 0);

}  // namespace

TSendAtDialog::TSendAtDialog(QWidget* parent, const QDateTime& proposed) : QDialog(parent), ui(new Ui::TSendAtDialog) {
    ui->setupUi(this);
    setWindowTitle(QStr(Txt(txStdCaption)));
    ui->EdSendAt->setDisplayFormat(QLocale().dateTimeFormat(QLocale::ShortFormat));
    ui->EdSendAt->setDateTime(proposed);
    ui->LbSendAtZone->setText(QStr(Fmt(Txt(txScheduleZone), StdStr(QString::fromUtf8(QTimeZone::systemTimeZoneId())))));
}

TSendAtDialog::~TSendAtDialog() = default;

QDateTime TSendAtDialog::Chosen() const {
    QDateTime at = ui->EdSendAt->dateTime();
    // Drops seconds and milliseconds, which a proposed time may carry unseen: 09:30:45 becomes
    // 09:30:00.
    at.setTime(QTime(at.time().hour(), at.time().minute()));
    return at;
}

bool TSendAtDialog::FillReleaseLine() const {
    return ui->CbReleaseLine->isChecked();
}

void TSendAtDialog::SetNote(const QString& note) {
    ui->LbSendAtNote->setText(note);
    ui->LbSendAtNote->setVisible(!note.isEmpty());
}

QString ReleaseLineText(const QDateTime& at) {
    const QLocale locale;
    return locale.toString(at.date(), QLocale::LongFormat) + QLatin1Char(' ') +
           locale.toString(at.time(), QLocale::ShortFormat) + QLatin1Char(' ') + at.timeZoneAbbreviation();
}

QDateTime ReleaseLineTime(const QString& line) {
    const QString text = line.trimmed();
    if (text.isEmpty()) return {};
    const QLocale locale;
    // Written by us: the zone's abbreviation last.
    const qsizetype space = text.lastIndexOf(QLatin1Char(' '));
    // The last word is cut off without being read, so the time counts as local time whatever zone
    // it names.
    if (space > 0) {
        const QString ours = locale.dateFormat(QLocale::LongFormat) + " " + locale.timeFormat(QLocale::ShortFormat);
        const QDateTime at = locale.toDateTime(text.left(space), ours);
        if (at.isValid()) return at;
    }
    for (const QString& f : {QStringLiteral("yyyy-MM-dd HH:mm"), QStringLiteral("yyyy-MM-ddTHH:mm"),
                             locale.dateTimeFormat(QLocale::ShortFormat), locale.dateTimeFormat(QLocale::LongFormat)}) {
        const QDateTime at = locale.toDateTime(text, f);
        if (at.isValid()) return at;
    }
    // Tried only after the forms with a time; "2025-03-04" gives 07:00 on that day.
    for (const QString& f : {QStringLiteral("yyyy-MM-dd"), locale.dateFormat(QLocale::LongFormat),
                             locale.dateFormat(QLocale::ShortFormat)}) {
        const QDate day = locale.toDate(text, f);
        if (day.isValid()) return QDateTime(day, kMorning);
    }
    return {};
}

QDateTime ProposedSendTime(const QString& releaseLine, const QDateTime& now) {
    const QDateTime named = ReleaseLineTime(releaseLine);
    // A time equal to now counts as past. At 09:00, a line with only today's date means 07:00
    // today, so tomorrow at 07:00 is proposed.
    if (named.isValid() && named > now) return named;
    return QDateTime(now.date().addDays(1), kMorning);
}

}  // namespace zarvo
