// The main window's frame: start-up and shutdown, the menu and toolbar wiring,
// preview and export, preferences, the bar switches, help and the web links.
#include "MainWindow.h"

#include <QDateTimeEdit>

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenuBar>
#include <QMouseEvent>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <filesystem>

#include "app/AboutBox.h"
#include "app/AttachmentList.h"
#include "base/BuiltinTexts.h"
#include "app/ContactListModel.h"
#include "app/DialogSeam.h"
#include "app/HelpViewer.h"
#include "base/Shell.h"
#include "app/ToolbarIcons.h"
#include "app/WindowShell.h"
#include "mailing/BackgroundCheck.h"
#include "mailing/Greeting.h"
#include "mailing/MailPreview.h"
#include "mailing/MessagePreview.h"
#include "mailing/SendReport.h"
#include "net/MailAttachment.h"
#include "media/ContactImport.h"
#include "render/PlainText.h"
#include "render/Preview.h"
#include "render/ViewMsg.h"
#include "settings/OptionsDialog.h"
#include "ui_MainWindow.h"

namespace zarvo {

namespace {

// Lower bounds in pixels, not fixed sizes: FitBarsToFont takes the larger of each and what the
// current font needs.
constexpr int kDesignedToolbarHeight = 33;
constexpr int kDesignedStatusBarHeight = 19;
// Help context numbers. The first serves both the menu and the message preview, so a change to it
// moves the help of both.
constexpr int kMainWindowHelp = 10;
constexpr int kReleasePageHelp = 106;
constexpr int kAboutHelp = 1401;

// An empty path, a folder, or an error while looking all count as "no such file"; the error_code
// overload keeps a bad path from throwing.
bool FileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// The order of the steps matters. setupUi makes the controls that all later steps touch,
// FitBarsToFont sets the heights that FormCreate records, and FormCreate loads the settings that
// hold the window's last place.
TFMain::TFMain(QWidget* parent, std::string programFolder)
    : QMainWindow(parent), ui(std::make_unique<Ui::TFMain>()), programFolder_(std::move(programFolder)) {
    InstallQtMessagePump();
    ui->setupUi(this);
    simpleText_ = new QLabel(ui->StatusBar1);
    simpleText_->setObjectName(QStringLiteral("SimpleText"));
    // Status texts are shown as they are; otherwise a text that looks like markup would be
    // rendered as rich text.
    simpleText_->setTextFormat(Qt::PlainText);
    ui->StatusBar1->addWidget(simpleText_, 1);
    ui->BNew->setIcon(ThemeIcon(TToolbarIcon::New));
    ui->BOpen->setIcon(ThemeIcon(TToolbarIcon::Open));
    ui->BSave->setIcon(ThemeIcon(TToolbarIcon::Save));
    ui->BProc->setIcon(ThemeIcon(TToolbarIcon::Send));
    ui->BOptions->setIcon(ThemeIcon(TToolbarIcon::Options));
    setWindowIcon(ProgramIcon());
    // The toolbar panel and the info label have no clicked signal connected here; eventFilter
    // turns mouse releases on them into commands.
    ui->BB->installEventFilter(this);
    ui->LBInfo->installEventFilter(this);
    ConnectCommands();
    FitBarsToFont();
    // Arms the one-time work: the first WindowActivate event queues FormActivate, which clears the
    // flag again.
    FFirstActivate = true;
    AddDesktopKeys();
    TrackFieldChanges();
    FormCreate();
    // The designed size to start with, or where the user left the window last.
    StartAtDesignedSize(this, QSize(541, 346 + ui->MainMenu1->sizeHint().height()));
    TWindowPlace place{Settings.MainLeft, Settings.MainTop, Settings.MainWidth, Settings.MainHeight,
                       Settings.MainMaximized != 0};
    // When PlaceWindow returns false, the window is centred instead.
    if (!PlaceWindow(this, place)) CenterOnScreen(this);
}

TFMain::~TFMain() {
    // The check at start must not hand its end to a window that is going.
    startCheck_.reset();
    FormDestroy();
}

// Shows no box itself. closeEvent and Preferences1Click report a false result to the user, while
// FormDestroy drops it.
bool TFMain::StoreSettings() {
    PrepareSettingsFolder(files_);
    return SaveSettings(&Settings, SettingsFileName);
}

void TFMain::RememberPlace() {
    // A window that was never shown has no place chosen by the user, so the stored one is kept.
    // The place goes only into Settings here; StoreSettings has to follow for it to reach the
    // file.
    if (!everShown_) return;
    TWindowPlace place = WindowPlace(this);
    Settings.MainLeft = place.left;
    Settings.MainTop = place.top;
    Settings.MainWidth = place.width;
    Settings.MainHeight = place.height;
    Settings.MainMaximized = place.maximized ? 1 : 0;
}

// The keys a desktop user presses without thinking, beside the designed ones
// and only where they take no designed key: Ctrl+O stays Preferences, so Open
// keeps F3 alone; Ctrl+A stays About, though a text field keeps it for
// selecting all (a field takes its editing keys before any menu item).
void TFMain::AddDesktopKeys() {
    Ui::TFMain* f = ui.get();
    // Appends to the item's keys instead of replacing them, so the designed key stays first and
    // remains the one shown in the menu.
    auto add = [](QAction* item, QKeySequence extra) {
        QList<QKeySequence> keys = item->shortcuts();
        keys << extra;
        item->setShortcuts(keys);
    };
    add(f->New1, QKeySequence(Qt::CTRL | Qt::Key_N));
    add(f->Save1, QKeySequence(Qt::CTRL | Qt::Key_S));
    add(f->SaveAs1, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    add(f->Exit1, QKeySequence(Qt::CTRL | Qt::Key_Q));
    add(f->Preferences1, QKeySequence(Qt::CTRL | Qt::Key_Comma));

    undoClear_ = new QAction(QStr(Txt(txUndoClearCommand)), this);
    undoClear_->setObjectName(QStringLiteral("UndoClear1"));
    undoClear_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    // Nothing has been cleared yet, so there is nothing to take back.
    undoClear_->setEnabled(false);
    // Right below Clear All Fields, whose work it takes back.
    QList<QAction*> editItems = f->Edit1->actions();
    qsizetype clearAt = editItems.indexOf(f->CrearAllFiels1);
    // insertAction puts the new item before the one given, so the item after Clear All Fields is
    // looked up. With Clear at index 2 of 5 items that is item 3; with Clear last, 2 of 3, there
    // is none and nullptr appends at the end.
    f->Edit1->insertAction(clearAt + 1 < editItems.size() ? editItems[clearAt + 1] : nullptr, undoClear_);
    connect(undoClear_, &QAction::triggered, this, &TFMain::UndoClear1Click);

    // The desktop theme's pictures where it has them, the program's own else.
    f->New1->setIcon(ThemeIcon(TToolbarIcon::New));
    f->Open1->setIcon(ThemeIcon(TToolbarIcon::Open));
    f->Save1->setIcon(ThemeIcon(TToolbarIcon::Save));
    f->Promote1->setIcon(ThemeIcon(TToolbarIcon::Send));
    f->Preferences1->setIcon(ThemeIcon(TToolbarIcon::Options));
    // ThemeIcon is not used for these: where the theme has no picture of that name, fromTheme
    // gives an empty icon and the item shows its text alone.
    f->Exit1->setIcon(QIcon::fromTheme(QStringLiteral("application-exit")));
    f->SaveAs1->setIcon(QIcon::fromTheme(QStringLiteral("document-save-as")));
    f->CrearAllFiels1->setIcon(QIcon::fromTheme(QStringLiteral("edit-clear-all")));
    undoClear_->setIcon(QIcon::fromTheme(QStringLiteral("edit-undo")));
    f->Index1->setIcon(QIcon::fromTheme(QStringLiteral("help-contents")));
    f->About1->setIcon(ProgramIcon());
}

void TFMain::ConnectCommands() {
    Ui::TFMain* f = ui.get();
    connect(f->New1, &QAction::triggered, this, &TFMain::New1Click);
    connect(f->Open1, &QAction::triggered, this, &TFMain::Open1Click);
    connect(f->Save1, &QAction::triggered, this, &TFMain::Save1Click);
    connect(f->SaveAs1, &QAction::triggered, this, &TFMain::SaveAs1Click);
    connect(f->ComposeMessage1, &QAction::triggered, this, &TFMain::ComposeMessage1Click);
    connect(f->HTMLformat1, &QAction::triggered, this, &TFMain::HTMLformat1Click);
    connect(f->Promote1, &QAction::triggered, this, &TFMain::Promote1Click);
    connect(f->SendAt1, &QAction::triggered, this, &TFMain::SendAt1Click);
    connect(f->CheckReturns1, &QAction::triggered, this, &TFMain::CheckReturns1Click);
    connect(f->BSendAt, &QPushButton::clicked, this, &TFMain::SendAt1Click);
    connect(f->BScheduleCancel, &QPushButton::clicked, this, &TFMain::BScheduleCancelClick);
    connect(f->Publish1, &QAction::triggered, this, &TFMain::Publish1Click);
    connect(f->BPublish, &QPushButton::clicked, this, &TFMain::Publish1Click);
    connect(f->CBEmbargo, &QCheckBox::clicked, this, &TFMain::CBEmbargoClick);
    connect(f->CBTellOnLift, &QCheckBox::clicked, this, &TFMain::MarkModified);
    connect(f->EdEmbargo, &QDateTimeEdit::dateTimeChanged, this, [this] {
        if (!fillingForm_) MarkModified();
    });
    connect(f->Exit1, &QAction::triggered, this, &TFMain::Exit1Click);
    connect(f->CrearAllFiels1, &QAction::triggered, this, &TFMain::CrearAllFiels1Click);
    connect(f->ViewReport1, &QAction::triggered, this, &TFMain::ViewReport1Click);
    connect(f->NewContact1, &QAction::triggered, this, &TFMain::NewContact1Click);
    connect(f->EditContact1, &QAction::triggered, this, &TFMain::EditContact1Click);
    connect(f->LiftMarks1, &QAction::triggered, this, &TFMain::LiftMarks1Click);
    connect(f->DeleteContact1, &QAction::triggered, this, &TFMain::DeleteContact1Click);
    connect(f->ImportContacts1, &QAction::triggered, this, &TFMain::ImportContacts1Click);
    connect(f->ExportContacts1, &QAction::triggered, this, &TFMain::ExportContacts1Click);
    connect(f->Preferences1, &QAction::triggered, this, &TFMain::Preferences1Click);
    // Qt has already moved the check mark when triggered arrives; the handlers
    // move it themselves, so it is put back first.
    connect(f->ViewToolbar1, &QAction::triggered, this, [this](bool checked) {
        ui->ViewToolbar1->setChecked(!checked);
        ViewToolbar1Click();
    });
    connect(f->ViewStatusbar1, &QAction::triggered, this, [this](bool checked) {
        ui->ViewStatusbar1->setChecked(!checked);
        ViewStatusbar1Click();
    });
    connect(f->Index1, &QAction::triggered, this, &TFMain::Index1Click);
    connect(f->HelponHelp1, &QAction::triggered, this, &TFMain::HelponHelp1Click);
    connect(f->Programhomepage1, &QAction::triggered, this, &TFMain::Programhomepage1Click);
    connect(f->Companyhomepage1, &QAction::triggered, this, &TFMain::Companyhomepage1Click);
    connect(f->About1, &QAction::triggered, this, &TFMain::About1Click);

    connect(f->BNew, &QToolButton::clicked, this, &TFMain::BNewClick);
    connect(f->BOpen, &QToolButton::clicked, this, &TFMain::BOpenClick);
    connect(f->BSave, &QToolButton::clicked, this, &TFMain::BSaveClick);
    connect(f->BProc, &QToolButton::clicked, this, &TFMain::BProcClick);
    connect(f->BOptions, &QToolButton::clicked, this, &TFMain::BOptionsClick);
    connect(f->BViewPlain, &QPushButton::clicked, this, &TFMain::BViewPlainClick);
    connect(f->BViewhtml, &QPushButton::clicked, this, &TFMain::BViewhtmlClick);
    connect(f->BHelp, &QPushButton::clicked, this, &TFMain::BHelpClick);

    // Only a change by the user counts as a click: filling the form moves the
    // radio buttons too.
    connect(f->RBInmediate, &QRadioButton::toggled, this, [this](bool on) {
        if (on && !fillingForm_) RBInmediateClick();
    });
    connect(f->RBOnDate, &QRadioButton::toggled, this, [this](bool on) {
        if (on && !fillingForm_) RBOnDateClick();
    });

    connect(f->BSelect, &QPushButton::clicked, this, &TFMain::BSelectClick);
    connect(f->BSelectAll, &QPushButton::clicked, this, &TFMain::BSelectAllClick);
    connect(f->BUnselect, &QPushButton::clicked, this, &TFMain::BUnselectClick);
    connect(f->BUnselectAll, &QPushButton::clicked, this, &TFMain::BUnselectAllClick);
    connect(f->BResetAll, &QPushButton::clicked, this, &TFMain::BResetAllClick);
    connect(f->BRetryRefused, &QPushButton::clicked, this, &TFMain::BRetryRefusedClick);
    connect(f->BResendUnconfirmed, &QPushButton::clicked, this, &TFMain::BResendUnconfirmedClick);
    modelA_ = new TContactListModel(false, this);
    modelS_ = new TContactListModel(true, this);
    f->LBAEng->setModel(modelA_);
    f->LBSEng->setModel(modelS_);
    connect(f->LBAEng, &QListView::doubleClicked, this, &TFMain::LBAEngDblClick);
    connect(f->LBSEng, &QListView::doubleClicked, this, &TFMain::LBSEngDblClick);
    // The contact commands also on each list's context menu; Enter, Space,
    // Down from the filter and Ctrl+A are the lists' own (MediaKey).
    for (QListView* list : {f->LBAEng, f->LBSEng}) {
        list->setContextMenuPolicy(Qt::ActionsContextMenu);
        list->addActions({f->NewContact1, f->EditContact1, f->DeleteContact1, f->LiftMarks1});
        list->installEventFilter(this);
        FilterOf(list)->installEventFilter(this);
        for (QToolButton* clear : FilterOf(list)->findChildren<QToolButton*>())
            clear->setAccessibleName(QStr(Txt(txClearFilter)));
    }
    connect(f->EdAEngFilter, &QLineEdit::textChanged, this, [this] { ApplyFilter(ui->LBAEng); });
    connect(f->EdSEngFilter, &QLineEdit::textChanged, this, [this] { ApplyFilter(ui->LBSEng); });
}

// The designed bar heights, or what the font here needs to show them whole.
void TFMain::FitBarsToFont() {
    QFontMetrics info(ui->LBInfo->font());
    QMargins m = ui->BBLayout->contentsMargins();
    // Two text lines, because UpdateInfoLabel always writes two, plus the margins and the frame at
    // top and bottom. With a line spacing of 20, margins of 2 and a frame of 1 this gives 40 + 4 +
    // 2 = 46, which beats 33; a spacing of 12 gives 30, and the designed 33 stays.
    int toolbar = 2 * info.lineSpacing() + m.top() + m.bottom() + 2 * ui->BB->frameWidth();
    ui->BB->setFixedHeight(std::max(kDesignedToolbarHeight, toolbar));
    ui->StatusBar1->setFixedHeight(std::max(kDesignedStatusBarHeight, ui->StatusBar1->sizeHint().height()));
}

// ---- Start-up and shutdown ----

void TFMain::FormCreate() {
    RestoreBuiltinTexts();
    Release = NewReleaseRecord();
    ProjectModified = false;
    ClearModified();
    ProjectFileName.clear();
    SetStatusText(Txt(txIdleStatus));

    files_ = LocateProgramFiles(programFolder_);
    Installed = files_.installed;
    TakeOverLegacySettings(files_);
    SettingsFileName = files_.settings;
    SetDefaultSettings(&Settings);
    LoadSettings(&Settings, SettingsFileName);

    // The shipped directory is the sample; the user's own copy in the data
    // folder is the one read, edited and written.
    SampleDirectoryFileName = files_.directory;
    DirectoryFileName = UserDirectoryFile(SampleDirectoryFileName);
    Directory = new TMediaDirectory;
    TDirectoryLoadNotes loaded;
    if (!LoadDirectoryFile(Directory, DirectoryFileName, &loaded)) {
        MessageBoxFmt(kMbStop, Txt(txAltCaption), Txt(txDirectoryLoadFailed), DirectoryFileName);
    } else if (loaded.damaged) {
        DirectoryDamaged = true;
        MessageBoxFmt(kMbWarning, Txt(txAltCaption), Txt(txDirectoryDamaged), DirectoryFileName, loaded.read);
    }
    DirectoryIdMark = ReadIdMark(DirectoryFileName);
    // A marks file that cannot be read is named, and no run goes out with
    // its marks unknown (RunSend asks again).
    if (!LoadContactMarks(DirectoryFileName, &Marks))
        MessageBoxFmt(kMbWarning, Txt(txAltCaption), Txt(txMarksUnreadable), ContactMarksPath(DirectoryFileName));

    HelpFileName = files_.help;
    SetHelpFile(HelpFileName);
    // What the core's rule cannot type, the desktop's MIME database may.
    SetContentTypeRefiner(DesktopContentType);

    ClearAllFields();
    ShowSenderIdentity();
    ProjectModified = false;
    ClearModified();
    FToolbarHeight = ui->BB->height();
    FStatusBarHeight = ui->StatusBar1->height();
    SetMenuHelpContext(ui->MainMenu1, kMainWindowHelp);
    UpdateMainCaption();
    FillMediaLists();
    UpdateInfoLabel();
}

void TFMain::FormActivate() {
    if (!FFirstActivate) return;
    FFirstActivate = false;
    // A window closed before its first activation came round opens nothing.
    if (!isVisible()) return;
    // The focus starts, visibly, in the first field of the first page.
    ui->EdName->setFocus(Qt::TabFocusReason);
    if (Settings.ShowAbout) ShowAboutBox();
    std::string last(Settings.LastProject, strnlen(Settings.LastProject, sizeof Settings.LastProject));
    if (FileExists(last)) {
        ProjectFileName = last;
        if (LoadProject()) {
            UpdateMainCaption();
            RecordToForm(Release);
            TakeUpOwedPublication();
            StartCheckIfDue();
        } else {
            UpdateMainCaption();
            RecordToForm(Release);
        }
    }
    UpdateInfoLabel();
}

bool TFMain::FormCloseQuery() {
    // The window's own scheduled send goes with the window.
    if (windowSendAt_ != 0 &&
        MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption), "%s", Txt(txScheduleCloseQuestion)) != kIdYes)
        return false;
    // So does its publication at the embargo time.
    if (windowPublishAt_ != 0 &&
        MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption), "%s", Txt(txNewsroomCloseQuestion)) != kIdYes)
        return false;
    // What the check at start read is kept, its bounces in the project below.
    FinishStartCheck(true);
    return QuerySaveChanges();
}

void TFMain::FormDestroy() {
    // Takes back what FormCreate set, so the hook does not outlast the window.
    SetContentTypeRefiner(nullptr);
    // True only after closeEvent wrote the settings. If that write failed, or the window is
    // destroyed without having been closed, they are written here without a box.
    if (!settingsSavedOnClose_) {
        RememberPlace();
        StoreSettings();
    }
    FreeReleaseRecord(Release);
    Release = nullptr;
    delete Directory;
    Directory = nullptr;
}

// Has to be called after each change of the settings it shows. The text must stay at two lines, as
// FitBarsToFont sizes the toolbar for two.
void TFMain::UpdateInfoLabel() {
    std::string text = Settings.TestMode ? Txt(txTestModeNotice) : Txt(txNormalModeNotice);
    text += '\n';
    text += Settings.MailKind == mkHtml ? Txt(txHtmlNotice) : Txt(txPlainNotice);
    ui->LBInfo->setText(QStr(text));
}

void TFMain::ShowAboutBox() {
    // Modal: exec returns only when the box is closed, so at start-up the last project is reopened
    // after that.
    TAboutB1 about(this);
    SetHelpContext(&about, kAboutHelp);
    about.setWindowTitle(QStr(Txt(txAboutCaption)));
    about.Id1()->setText(QStr(Txt(txAboutText)));
    about.exec();
}

bool TFMain::event(QEvent* event) {
    // The first activation's work (About box, reopening) runs after the
    // activation itself has been delivered.
    if (event->type() == QEvent::WindowActivate && FFirstActivate)
        QTimer::singleShot(0, this, &TFMain::FormActivate);
    // Never cleared again: a window that was shown once and then hidden still has a place worth
    // keeping for RememberPlace.
    if (event->type() == QEvent::Show) everShown_ = true;
    return QMainWindow::event(event);
}

void TFMain::closeEvent(QCloseEvent* event) {
    // Ignoring the event keeps the window open, and nothing has been stored yet at that point.
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    // Saved while a box can still say that it failed; the program closes anyway.
    RememberPlace();
    // The result tells FormDestroy whether the settings still need writing.
    settingsSavedOnClose_ = StoreSettings();
    if (!settingsSavedOnClose_) ShowSaveFailure(SettingsFileName);
    event->accept();
}

bool TFMain::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
        MediaKey(watched, static_cast<QKeyEvent*>(event)))
        return true;
    // A list entered without a current line shows its focus on the first one.
    if (event->type() == QEvent::FocusIn)
        for (QListView* list : {ui->LBAEng, ui->LBSEng})
            if (watched == list && !list->currentIndex().isValid() && list->model()->rowCount() > 0)
                list->selectionModel()->setCurrentIndex(list->model()->index(0, 0), QItemSelectionModel::NoUpdate);
    // Right after Clear All Fields, Ctrl+Z in a field undoes the whole clear,
    // not the field's own last edit.
    if (event->type() == QEvent::ShortcutOverride && clearUndo_ &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Undo)) {
        event->ignore();
        return true;
    }
    if (event->type() == QEvent::MouseButtonRelease && (watched == ui->LBInfo || watched == ui->BB)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto* widget = static_cast<QWidget*>(watched);
        if (mouse->button() == Qt::LeftButton && widget->rect().contains(mouse->position().toPoint())) {
            if (watched == ui->LBInfo)
                LBInfoClick();
            else
                BBClick();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// Picking by keyboard: Down (or Up) from a filter goes into its list; Enter
// or Space in a list (or Enter in its filter) moves the highlighted lines
// as a double click does; Ctrl+A in a list highlights all its lines rather
// than opening the About box. Ctrl+Space still toggles one line.
bool TFMain::MediaKey(QObject* watched, QKeyEvent* key) {
    QListView* list = nullptr;
    bool inFilter = false;
    for (QListView* l : {ui->LBAEng, ui->LBSEng}) {
        if (watched == l) list = l;
        if (watched == FilterOf(l)) list = l, inFilter = true;
    }
    if (!list) return false;
    const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (key->type() == QEvent::ShortcutOverride) {
        // Keys that a menu shortcut would otherwise take from the list.
        if (!inFilter && key->matches(QKeySequence::SelectAll)) {
            key->accept();
            return true;
        }
        return false;
    }
    auto act = [this, list] { list == ui->LBAEng ? BSelectClick() : BUnselectClick(); };
    if (inFilter) {
        if (plain && (key->key() == Qt::Key_Down || key->key() == Qt::Key_Up)) {
            list->setFocus(Qt::TabFocusReason);
            // The line the focus lands on is the one highlighted, and so the one acted on.
            const QModelIndex at = list->currentIndex().isValid() ? list->currentIndex() : list->model()->index(0, 0);
            if (at.isValid()) list->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect);
            return true;
        }
        if (plain && enter) {
            // Enter in the filter: the highlighted lines, or the only one it shows.
            if (list->selectionModel()->selectedIndexes().isEmpty() && list->model()->rowCount() == 1)
                list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::Select);
            act();
            return true;
        }
        return false;
    }
    if (plain && (enter || key->key() == Qt::Key_Space)) {
        if (list->selectionModel()->selectedIndexes().isEmpty() && list->currentIndex().isValid())
            list->selectionModel()->select(list->currentIndex(), QItemSelectionModel::Select);
        act();
        return true;
    }
    if (key->matches(QKeySequence::SelectAll)) {
        list->selectAll();
        return true;
    }
    return false;
}

void TFMain::SetStatusText(std::string_view text) {
    simpleText_->setText(QStr(text));
    // Reading and writing happen before the next paint: show the text now.
    if (simpleText_->isVisible()) simpleText_->repaint();
}

QString TFMain::StatusText() const {
    return simpleText_->text();
}

// ---- Commands ----

template <class Viewer, class Show>
void TFMain::RunViewer(Show show) {
    Viewer viewer(this);
    PlaceWindow(&viewer, {Settings.ViewerLeft, Settings.ViewerTop, Settings.ViewerWidth, Settings.ViewerHeight});
    show(viewer);
    TWindowPlace place = WindowPlace(&viewer);
    Settings.ViewerLeft = place.left;
    Settings.ViewerTop = place.top;
    Settings.ViewerWidth = place.width;
    Settings.ViewerHeight = place.height;
}

void TFMain::New1Click() {
    NewProject();
}

void TFMain::Open1Click() {
    OpenProject();
}

void TFMain::Save1Click() {
    SaveProject();
}

void TFMain::SaveAs1Click() {
    SaveProjectAs();
}

void TFMain::ComposeMessage1Click() {
    FormToRecord(Release);
    // The message as a run would send it, to each waiting contact in turn.
    TMailingContext ctx;
    ctx.release = Release;
    ctx.settings = &Settings;
    ctx.directory = Directory;
    const std::vector<std::int32_t> waiting = WaitingContacts(*Directory);
    auto contact = [&](int i) {
        return waiting.empty() ? nullptr : Directory->Items(waiting[static_cast<std::size_t>(i)]);
    };
    auto step = [&](int i) {
        std::string label;
        if (!waiting.empty()) label = PreviewLabel(*Directory, waiting, static_cast<std::size_t>(i));
        else label = Txt(HasPlaceholders(*Release) ? txPreviewNoContact : txPreviewNoContactGroup);
        return TFMailPreview::TStep{label, PreviewContact(ctx, contact(i))};
    };
    auto page = [&](int i) { ShowHtmlPage(contact(i)); };
    const int count = std::max<int>(1, static_cast<int>(waiting.size()));
    RunViewer<TFMailPreview>([&](TFMailPreview& preview) { preview.ShowSteps(count, step, kMainWindowHelp, page); });
}

void TFMain::HTMLformat1Click() {
    FormToRecord(Release);
    // Stays null when the release has no placeholders or nobody is waiting; the page then shows
    // the release as typed.
    const TMediaContact* first = nullptr;
    if (HasPlaceholders(*Release))
        if (const std::vector<std::int32_t> waiting = WaitingContacts(*Directory); !waiting.empty())
            first = Directory->Items(waiting.front());
    ShowHtmlPage(first);
}

void TFMain::ShowHtmlPage(const TMediaContact* contact) {
    // Works on the record and not on the controls, so callers run FormToRecord first. Both checks
    // come before any writing, and the project needs a path because the page's name is derived
    // from it.
    if (!IsReleaseComplete(*Release)) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", Txt(txReleaseIncomplete));
        return;
    }
    if (ProjectFileName.empty()) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "%s", Txt(txSaveProjectFirst));
        return;
    }
    // Never the project's own path, even for a project saved under the page's extension.
    const std::string page = TwinPath(ProjectFileName, Txt(txHtmlExt));
    // The path does not depend on the contact, so previews for different contacts go to the same
    // file.
    if (!ExportHtml(page, TPersonalRelease(*Release, contact).Release())) {
        ShowSaveFailure(page);
        return;
    }
    // True means the page has been dealt with; the browser is tried only otherwise.
    if (Dialogs().OpenDocument(page)) return;
    if (!OpenInBrowser(page)) MessageBoxFmt(kMbStop, Txt(txStdCaption), "%s", Txt(txNoBrowser));
}

void TFMain::Exit1Click() {
    // close goes through closeEvent, so leaving by the menu asks the same questions and stores the
    // settings as the window's close button does.
    close();
}

void TFMain::CrearAllFiels1Click() {
    ClearAllFieldsUndoably();
}

void TFMain::UndoClear1Click() {
    UndoClearAllFields();
}


void TFMain::ViewReport1Click() {
    if (ProjectFileName.empty()) return;
    std::string report = ReportPath(ProjectFileName);
    if (!FileExists(report)) {
        MessageBoxFmt(kMbWarning, Txt(txAltCaption), Txt(txNoReport), report);
        return;
    }
    // Each run is added at the end: the viewer opens at the newest.
    RunViewer([&](TFViewMsg& viewer) { viewer.ShowFile(report, ReportSectionHead()); });
}

void TFMain::Preferences1Click() {
    EditPreferences();
}

void TFMain::EditPreferences(std::string_view signInPreset) {
    {
        TFOptions options(this);
        if (options.EditSettings(&Settings, signInPreset) && !StoreSettings()) ShowSaveFailure(SettingsFileName);
    }
    UpdateInfoLabel();
}

namespace {

// Hides a bar (height 0) or shows it again at its recorded height, with the
// menu item's check mark.
void SwitchBar(QAction* item, QWidget* bar, int height) {
    // The item's check mark is the only record of whether the bar is shown, so it has to be right
    // before this call. A toolbar recorded at 46 goes to 0 and back to 46.
    bool show = !item->isChecked();
    item->setChecked(show);
    bar->setFixedHeight(show ? height : 0);
    bar->setVisible(show);
}

}  // namespace

void TFMain::ViewToolbar1Click() {
    SwitchBar(ui->ViewToolbar1, ui->BB, FToolbarHeight);
}

void TFMain::ViewStatusbar1Click() {
    SwitchBar(ui->ViewStatusbar1, ui->StatusBar1, FStatusBarHeight);
}

void TFMain::Index1Click() {
    ShowHelp(this, kHelpContents);
}

void TFMain::HelponHelp1Click() {
    ShowHelp(this, kHelpOnHelp);
}

void TFMain::Programhomepage1Click() {
    // With no browser to open, a box shows a notice instead. The text goes through "%s" so that a
    // percent sign in it is not taken for a format.
    if (!OpenInBrowser(Txt(txProgramHomePage))) InfoBoxFmt(Txt(txWebLinkCaption), "%s", Txt(txProgramPageNotice));
}

void TFMain::Companyhomepage1Click() {
    if (!OpenInBrowser(Txt(txCompanyHomePage))) InfoBoxFmt(Txt(txWebLinkCaption), "%s", Txt(txCompanyPageNotice));
}

void TFMain::About1Click() {
    ShowAboutBox();
}

void TFMain::BNewClick() {
    New1Click();
}

void TFMain::BOpenClick() {
    Open1Click();
}

void TFMain::BSaveClick() {
    Save1Click();
}

void TFMain::BProcClick() {
    Promote1Click();
}

void TFMain::BOptionsClick() {
    Preferences1Click();
}

// Called by eventFilter for a click on the toolbar's free area, not through a signal.
void TFMain::BBClick() {
    Preferences1Click();
}

void TFMain::LBInfoClick() {
    Preferences1Click();
}

void TFMain::BViewPlainClick() {
    ComposeMessage1Click();
}

void TFMain::BViewhtmlClick() {
    HTMLformat1Click();
}

void TFMain::BHelpClick() {
    // Opens the topic of the release page itself, where Index1Click opens the contents.
    ShowHelp(this, kReleasePageHelp);
}

}  // namespace zarvo
