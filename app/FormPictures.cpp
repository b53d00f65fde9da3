// Renders every form of the program to PNG files, offscreen, with sample
// content: zarvo-form-pictures OUTDIR PROGRAMDIR [dark|200] (PROGRAMDIR: the
// folder holding ZVR.DAT and ZVR.HTM). Without a third argument every form at
// its starting size; "dark" the main window in a dark palette
// (main-window-dark.png); "200" the main window at 200% scale
// (main-window-200.png). The pictures in docs/ are made with it.
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QPalette>
#include <QStyleFactory>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "app/HelpViewer.h"
#include "app/MainWindow.h"
#include "ui_MainWindow.h"
#include "ui_ProgressDialog.h"

namespace {

QString gOut;

bool Save(QWidget* w, const char* name) {
    QString path = gOut + "/" + name;
    bool ok = w->grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

// Runs show, which opens a modal dialog, and pictures that dialog before
// closing it.
// page: the page of the dialog's PageControl1 to show first, when it has one.
bool SaveModal(const char* name, const std::function<void()>& show, int page = 0) {
    bool ok = false;
    QTimer::singleShot(100, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog) return;
        if (auto* pages = dialog->findChild<QTabWidget*>("PageControl1")) pages->setCurrentIndex(page);
        QApplication::processEvents();
        ok = Save(dialog, name);
        dialog->close();
    });
    show();
    return ok;
}

void FillSample(zarvo::TFMain& w) {
    Ui::TFMain* f = w.Form();
    f->EdName->setText("Mara Ellison");
    f->EdCompany->setText("Northwind Lanterns Ltd.");
    f->EdAdd->setText("14 Quarry Lane");
    f->EdCity->setText("Caldrith");
    f->EdState->setText("Westmarch");
    f->EdZip->setText("CL4 9RT");
    f->EdCountry->setText("United Kingdom");
    f->EdEmail->setText("press@northwind-lanterns.example");
    f->EdURL->setText("https://northwind-lanterns.example");
    f->EdPhone->setText("+44 1632 960 114");
    f->EdFax->setText("+44 1632 960 115");
    f->RBOnDate->click();
    f->EdReleaseOn->setText("March 5, 2027, 9:00 a.m.");
    f->EdSubject->setText("Northwind Lanterns lights up the harbour");
    f->EdTitle->setText("Solar lanterns for every mooring in Caldrith harbour");
    f->EdDecrip->setPlainText(
        "CALDRITH - Northwind Lanterns today announced that every one of the 240 moorings in "
        "Caldrith harbour will carry one of its new solar lanterns by the end of the summer.\n\n"
        "The lanterns charge during the day and light the pontoons through the night, without "
        "a single cable.");
    for (std::int32_t i = 0; i < w.Directory->Count() && i < 12; ++i)
        w.Directory->Items(i)->State = i < 5 ? zarvo::rsSent : i == 5 ? zarvo::rsRefused : zarvo::rsSelected;
    w.FillMediaLists();
}

// A dark desktop's colours, as a dark theme hands them to the program.
void UseDarkPalette() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    const QColor window(0x2d, 0x2d, 0x30), base(0x1e, 0x1e, 0x1e), text(0xe8, 0xe8, 0xe8);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
    p.setColor(QPalette::Highlight, QColor(0x35, 0x84, 0xe4));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Light, QColor(0x48, 0x48, 0x4c));
    p.setColor(QPalette::Midlight, QColor(0x3a, 0x3a, 0x3e));
    p.setColor(QPalette::Mid, QColor(0x24, 0x24, 0x26));
    p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
    p.setColor(QPalette::Shadow, Qt::black);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    QApplication::setPalette(p);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: zarvo-form-pictures OUTDIR PROGRAMDIR [dark|200]\n");
        return 2;
    }
    const QString mode = argc == 4 ? QString::fromLocal8Bit(argv[3]) : QString();
    // The scale must be known before the application starts.
    if (mode == QLatin1String("200")) qputenv("QT_SCALE_FACTOR", "2");
    QApplication app(argc, argv);
    // The pictures show a desktop of today: its icon theme where one is installed.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    if (mode == QLatin1String("dark")) UseDarkPalette();
    gOut = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(gOut);
    QString programDir = QString::fromLocal8Bit(argv[2]);
    // The window reads and writes its settings in its folder: give it a scratch one.
    QTemporaryDir folder;
    for (const char* file : {"ZVR.DAT", "ZVR.HTM"}) QFile::copy(programDir + "/" + file, folder.filePath(file));
    // And its own data folder, where it copies the media directory.
    qputenv("XDG_DATA_HOME", folder.filePath("data").toLocal8Bit());

    bool ok = true;
    {
        zarvo::TFMain w(nullptr, folder.path().toStdString());
        w.Settings.ShowAbout = 0;
        FillSample(w);
        w.show();
        QApplication::processEvents();
        Ui::TFMain* f = w.Form();
        if (!mode.isEmpty()) {
            // The release page: the most text, and every kind of control.
            f->PageControl1->setCurrentWidget(f->TabSheet2);
            QApplication::processEvents();
            ok &= Save(&w, mode == QLatin1String("dark") ? "main-window-dark.png" : "main-window-200.png");
            w.ProjectModified = false;
            w.ClearModified();
            return ok ? 0 : 1;
        }
        ok &= Save(&w, "main-window.png");
        f->PageControl1->setCurrentWidget(f->TabSheet2);
        ok &= Save(&w, "main-window-release.png");
        f->PageControl1->setCurrentWidget(f->TabSheet3);
        f->EdAEngFilter->setText("politics");
        QApplication::processEvents();
        ok &= Save(&w, "main-window-media.png");
        f->EdAEngFilter->clear();
        f->PageControl1->setCurrentWidget(f->TabSheet1);

        ok &= SaveModal("preferences.png", [&] { w.Preferences1Click(); });
        ok &= SaveModal("preferences-mail-server.png", [&] { w.Preferences1Click(); }, 1);
        ok &= SaveModal("preferences-messages.png", [&] { w.Preferences1Click(); }, 2);
        ok &= SaveModal("view-message.png", [&] { w.ComposeMessage1Click(); });
        ok &= SaveModal("about.png", [&] { w.ShowAboutBox(); });

        QDialog progress(&w);
        Ui::TTFPro pro;
        pro.setupUi(&progress);
        pro.Label1->setText("Response: 250 2.1.5 Ok");
        pro.Label2->setText("Caldrith Courier (7/12)");
        pro.Label3->setText("Processed 6/12");
        pro.PBar->setRange(0, 12);
        pro.PBar->setValue(6);
        ok &= SaveModal("progress.png", [&] { progress.exec(); });

        zarvo::ShowHelp(&w, 10);
        QApplication::processEvents();
        if (zarvo::CurrentHelpViewer()) ok &= Save(zarvo::CurrentHelpViewer(), "help.png");
        w.ProjectModified = false;
        w.ClearModified();
    }
    return ok ? 0 : 1;
}
