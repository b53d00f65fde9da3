// Renders every form of the program to PNG files, offscreen, with sample
// content: zarvo-form-pictures OUTDIR PROGRAMDIR (the folder holding ZVR.DAT
// and ZVR.HTM). The pictures in docs/ are made with it.
#include <QApplication>
#include <QDir>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zarvo-form-pictures OUTDIR PROGRAMDIR\n");
        return 2;
    }
    QApplication app(argc, argv);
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
