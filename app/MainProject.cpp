// The main window's release controls and project commands: the record is a
// snapshot of the controls, and the project file holds the record.
#include <QHeaderView>
#include <QLineEdit>
#include <QTreeWidget>
#include <QAction>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QTextDocument>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "base/BuiltinTexts.h"
#include "app/AttachmentList.h"
#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "base/SafeSave.h"
#include "base/Shell.h"
#include "base/TextFormat.h"
#include "app/WindowShell.h"
#include "media/Selection.h"
#include "project/MarkJournal.h"
#include "project/ProjectFile.h"
#include "settings/SenderIdentity.h"
#include "ui_MainWindow.h"

namespace zarvo {

namespace {

struct TEditSlot {
    QLineEdit* edit;
    char* slot;
    std::size_t size;
};

// The contact edits with their slots, in record order.
std::array<TEditSlot, 11> ContactEdits(Ui::TFMain* f, TPressRelease* r) {
    return {{{f->EdName, r->ContactName, sizeof r->ContactName},
             {f->EdCompany, r->ContactCompany, sizeof r->ContactCompany},
             {f->EdAdd, r->ContactAddress, sizeof r->ContactAddress},
             {f->EdCity, r->ContactCity, sizeof r->ContactCity},
             {f->EdState, r->ContactState, sizeof r->ContactState},
             {f->EdZip, r->ContactZip, sizeof r->ContactZip},
             {f->EdCountry, r->ContactCountry, sizeof r->ContactCountry},
             {f->EdEmail, r->ContactEmail, sizeof r->ContactEmail},
             {f->EdURL, r->ContactWeb, sizeof r->ContactWeb},
             {f->EdPhone, r->ContactPhone, sizeof r->ContactPhone},
             {f->EdFax, r->ContactFax, sizeof r->ContactFax}}};
}

// The line edits whose changes make the project count as modified (the memo
// is the fourteenth).
std::array<QLineEdit*, 13> TrackedEdits(Ui::TFMain* f) {
    return {f->EdName,  f->EdCompany, f->EdAdd,   f->EdCity,  f->EdState, f->EdZip,    f->EdCountry,
            f->EdEmail, f->EdURL,     f->EdPhone, f->EdFax,   f->EdTitle, f->EdSubject};
}

void ToSlot(char* slot, std::size_t size, const QString& text) {
    CopyToSlot(slot, size, StdStr(text));
}

// The memo's lines joined by CR LF, as the record keeps the release text.
QString MemoText(const QPlainTextEdit* memo) {
    QString text = memo->toPlainText();
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return text;
}

void SetMemoText(QPlainTextEdit* memo, QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    memo->setPlainText(text);
    // Like an edit given its text by the program, the memo is not changed by the user.
    memo->document()->setModified(false);
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Which file is at path now: every save replaces the file, so another
// program's save (a scheduled send writing its marks) shows as a change.
TFileStamp StampOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    return {path, static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

// ---- Record and controls ----

void TFMain::FormToRecord(TPressRelease* r) {
    Ui::TFMain* f = ui.get();
    for (const TEditSlot& e : ContactEdits(f, r)) ToSlot(e.slot, e.size, e.edit->text());
    r->ReleaseOnDate = f->RBInmediate->isChecked() ? 0 : 1;
    ToSlot(r->ReleaseDate, sizeof r->ReleaseDate, f->EdReleaseOn->text());
    ToSlot(r->Subject, sizeof r->Subject, f->EdSubject->text());
    ToSlot(r->Headline, sizeof r->Headline, f->EdTitle->text());
    ToSlot(r->ReleaseText, sizeof r->ReleaseText, MemoText(f->EdDecrip));
    attachments_->ToRecord(r);
    EmbargoToRecord(r);
}

void TFMain::RecordToForm(const TPressRelease* record) {
    FieldsFromRecord(record);
    FillMediaLists();
}

void TFMain::FieldsFromRecord(const TPressRelease* record) {
    Ui::TFMain* f = ui.get();
    auto* r = const_cast<TPressRelease*>(record);  // the slots are only read
    fillingForm_ = true;
    for (const TEditSlot& e : ContactEdits(f, r)) e.edit->setText(SlotQStr(e.slot, e.size));
    f->EdReleaseOn->setText(SlotQStr(r->ReleaseDate, sizeof r->ReleaseDate));
    ShowReleaseChoice(r->ReleaseOnDate != 0);
    f->EdTitle->setText(SlotQStr(r->Headline, sizeof r->Headline));
    f->EdSubject->setText(SlotQStr(r->Subject, sizeof r->Subject));
    SetMemoText(f->EdDecrip, SlotQStr(r->ReleaseText, sizeof r->ReleaseText));
    attachments_->FromRecord(*r);
    ShowSchedule(*r);
    EmbargoFromRecord(*r);
    fillingForm_ = false;
    UpdateModifiedMark();
}

void TFMain::ShowSenderIdentity() {
    std::unique_ptr<TPressRelease, void (*)(TPressRelease*)> identity(NewReleaseRecord(), FreeReleaseRecord);
    StartFromSenderIdentity(Settings, identity.get());
    fillingForm_ = true;
    for (const TEditSlot& e : ContactEdits(ui.get(), identity.get()))
        if (e.slot[0] != '\0') e.edit->setText(SlotQStr(e.slot, e.size));
    fillingForm_ = false;
}

void TFMain::ClearAllFields() {
    Ui::TFMain* f = ui.get();
    fillingForm_ = true;
    for (QLineEdit* e : {f->EdName, f->EdCompany, f->EdAdd, f->EdCity, f->EdState, f->EdZip, f->EdCountry,
                         f->EdEmail, f->EdURL, f->EdPhone, f->EdFax})
        e->clear();
    ShowReleaseChoice(false);
    f->EdReleaseOn->clear();
    f->EdTitle->clear();
    f->EdSubject->clear();
    SetMemoText(f->EdDecrip, QString());
    attachments_->Clear();
    f->CBEmbargo->setChecked(false);
    f->EdEmbargo->setEnabled(false);
    f->CBTellOnLift->setChecked(false);
    f->CBTellOnLift->setEnabled(false);
    fillingForm_ = false;
    UpdateModifiedMark();
}

void TFMain::ClearModified() {
    for (QLineEdit* e : TrackedEdits(ui.get())) e->setModified(false);
    ui->EdDecrip->document()->setModified(false);
    UpdateModifiedMark();
}

void TFMain::MarkModified() {
    ProjectModified = true;
    UpdateModifiedMark();
}

void TFMain::UpdateModifiedMark() {
    // Filling the controls passes through states that mean nothing.
    if (fillingForm_) return;
    setWindowModified(ProjectModified || AnyFieldModified());
}

// Every change by the user shows in the title bar at once, and ends the
// chance to undo Clear All Fields (the undo would lose the change).
void TFMain::TrackFieldChanges() {
    Ui::TFMain* f = ui.get();
    attachments_ = new TAttachmentList(f->LvAttachments, f->BAttachAdd, f->BAttachRemove, f->LbAttachTotal, this);
    // The list shows two files whole at the least, and grows with the
    // window; a long schedule caption beside it does not squeeze it.
    QTreeWidget* kit = f->LvAttachments;
    const int row = kit->fontMetrics().lineSpacing() + 4;
    kit->setMinimumHeight(kit->header()->sizeHint().height() + 2 * row + 2 * kit->frameWidth());
    kit->setMinimumWidth(kit->fontMetrics().averageCharWidth() * 24);
    // A file added or removed is a change of the project like any typed one.
    connect(attachments_, &TAttachmentList::Changed, this, [this] {
        ForgetClearUndo();
        MarkModified();
    });
    for (QLineEdit* e : TrackedEdits(f)) {
        connect(e, &QLineEdit::textEdited, this, [this] {
            ForgetClearUndo();
            UpdateModifiedMark();
        });
        e->installEventFilter(this);
    }
    connect(f->EdReleaseOn, &QLineEdit::textEdited, this, &TFMain::ForgetClearUndo);
    f->EdReleaseOn->installEventFilter(this);
    connect(f->EdDecrip->document(), &QTextDocument::modificationChanged, this, &TFMain::UpdateModifiedMark);
    connect(f->EdDecrip, &QPlainTextEdit::textChanged, this, [this] {
        if (!fillingForm_) ForgetClearUndo();
    });
    f->EdDecrip->installEventFilter(this);
}

void TFMain::ForgetClearUndo() {
    if (clearUndo_) SetStatusText(Txt(txIdleStatus));
    clearUndo_.reset();
    clearUndoModified_.clear();
    if (undoClear_) undoClear_->setEnabled(false);
}

void TFMain::ClearAllFieldsUndoably() {
    auto snapshot = std::unique_ptr<TPressRelease, void (*)(TPressRelease*)>(NewReleaseRecord(), FreeReleaseRecord);
    FormToRecord(snapshot.get());
    std::vector<bool> modified;
    for (QLineEdit* e : TrackedEdits(ui.get())) modified.push_back(e->isModified());
    modified.push_back(ui->EdDecrip->document()->isModified());
    ClearAllFields();
    clearUndo_ = std::move(snapshot);
    clearUndoModified_ = std::move(modified);
    undoClear_->setEnabled(true);
    SetStatusText(Txt(txClearFieldsUndone));
    UpdateModifiedMark();
}

bool TFMain::UndoClearAllFields() {
    if (!clearUndo_) return false;
    Ui::TFMain* f = ui.get();
    FieldsFromRecord(clearUndo_.get());
    // The fields count as changed again exactly where they did before the clear.
    std::array<QLineEdit*, 13> edits = TrackedEdits(f);
    for (std::size_t i = 0; i < edits.size() && i < clearUndoModified_.size(); ++i)
        edits[i]->setModified(clearUndoModified_[i]);
    if (clearUndoModified_.size() > edits.size()) f->EdDecrip->document()->setModified(clearUndoModified_.back());
    ForgetClearUndo();
    UpdateModifiedMark();
    return true;
}

bool TFMain::AnyFieldModified() const {
    for (QLineEdit* e : TrackedEdits(ui.get()))
        if (e->isModified()) return true;
    return ui->EdDecrip->document()->isModified();
}

void TFMain::ShowReleaseChoice(bool onDate) {
    bool filling = fillingForm_;
    fillingForm_ = true;
    (onDate ? ui->RBOnDate : ui->RBInmediate)->setChecked(true);
    (onDate ? ui->RBInmediate : ui->RBOnDate)->setChecked(false);
    fillingForm_ = filling;
    ui->EdReleaseOn->setEnabled(onDate);
}

void TFMain::RBInmediateClick() {
    ShowReleaseChoice(false);
    ForgetClearUndo();
    MarkModified();
}

void TFMain::RBOnDateClick() {
    ShowReleaseChoice(true);
    ForgetClearUndo();
    MarkModified();
}

// ---- Projects ----

bool TFMain::LoadProject() {
    ForgetClearUndo();
    SetStatusText(Txt(txReadingStatus));
    FreeReleaseRecord(Release);
    Release = NewReleaseRecord();
    ProjectModified = false;
    ClearModified();
    TProjectReadNotes notes;
    bool ok = !ProjectFileName.empty() && ReadProjectFile(ProjectFileName, Release, Directory, &notes);
    // A run that was killed left its marks in a journal: saved into the
    // project now, unless a run of the project is under way (it is that run's).
    if (ok && Exists(MarkJournalPath(ProjectFileName)) &&
        projectLock_.Take(ProjectFileName) == TProjectLock::TResult::Taken) {
        SettleLeftJournal(ProjectFileName, Release, Directory);
        projectLock_.Release();
    }
    readStamp_ = ok ? StampOf(ProjectFileName) : TFileStamp{};
    SetStatusText(Txt(txIdleStatus));
    if (ok && notes.storedCount > kMaxSelection)
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txProjectAboveLimit), ProjectFileName, notes.storedCount,
                      kMaxSelection, notes.keptCount);
    if (ok && notes.extensionRefused)
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txProjectKitDamaged), ProjectFileName);
    // A path longer than the slot would reopen some other file: keep the old one.
    if (ok && ProjectFileName.size() < sizeof Settings.LastProject)
        CopyToSlot(Settings.LastProject, sizeof Settings.LastProject, ProjectFileName);
    return ok;
}

bool TFMain::StoreProject() {
    // The marks of a project saved with a damaged directory would follow
    // whatever the damage made of its contacts: the user decides, once.
    if (DirectoryDamaged && !DamagedDirectoryConfirmed && Exists(ProjectFileName)) {
        if (MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption), Txt(txDamagedSaveQuestion), DirectoryFileName,
                          Directory->Count()) != kIdYes)
            return false;
        DamagedDirectoryConfirmed = true;
    }
    // Another program saved the file since this window read or wrote it: its
    // marks of who got the release would be lost without a word.
    if (!readStamp_.path.empty() && readStamp_.path == ProjectFileName && StampOf(ProjectFileName) != readStamp_ &&
        Exists(ProjectFileName) &&
        MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption), Txt(txProjectChangedOutside), ProjectFileName) != kIdYes)
        return false;
    // Outside a run, the save still waits its turn behind another program's
    // run: that run saves its marks when it ends.
    // (The check at start holds a lock of its own on the project, which keeps
    // other programs' runs out as well.)
    const bool lockedHere = !projectLock_.Held() && !startCheckLock_.Held() && Exists(ProjectFileName);
    if (lockedHere && !LockProject(false)) return false;
    SetStatusText(Txt(txWritingStatus));
    bool ok = WriteProjectFile(ProjectFileName, Release, Directory);
    if (lockedHere) projectLock_.Release();
    SetStatusText(Txt(txIdleStatus));
    if (!ok) {
        ShowSaveFailure(ProjectFileName);
        return false;
    }
    readStamp_ = StampOf(ProjectFileName);
    ProjectModified = false;
    ClearModified();
    if (ProjectFileName.size() < sizeof Settings.LastProject)
        CopyToSlot(Settings.LastProject, sizeof Settings.LastProject, ProjectFileName);
    return true;
}

bool TFMain::LockProject(bool run) {
    FinishStartCheck(false);
    const TProjectLock::TResult taken = projectLock_.Take(ProjectFileName);
    if (taken == TProjectLock::TResult::Taken) return true;
    if (taken == TProjectLock::TResult::Busy)
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(run ? txProjectBusyRun : txProjectBusySave), ProjectFileName);
    else
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), Txt(txProjectNotLocked), ProjectFileName, std::strerror(errno));
    return false;
}

void TFMain::AdoptMarksSavedOutside() {
    if (readStamp_.path != ProjectFileName || StampOf(ProjectFileName) == readStamp_) return;
    std::unique_ptr<TPressRelease, void (*)(TPressRelease*)> saved(NewReleaseRecord(), FreeReleaseRecord);
    if (!ReadProjectFile(ProjectFileName, saved.get(), nullptr)) return;
    std::unordered_map<std::int32_t, std::uint8_t> marks;
    const TRecipientSelection& sel = saved->Selection;
    for (std::int32_t i = 0; i < sel.Count; ++i)
        if (sel.States[i] == rsSent || sel.States[i] == rsRefused || sel.States[i] == rsUnconfirmed)
            marks.emplace(sel.Ids[i], sel.States[i]);
    bool changed = false;
    for (std::int32_t i = 0; i < Directory->Count(); ++i) {
        TMediaContact* c = Directory->Items(i);
        auto it = marks.find(c->Id);
        if (c->State != rsSelected || it == marks.end()) continue;
        c->State = it->second;
        changed = true;
    }
    // The window now holds what the file says of every contact's copy.
    readStamp_ = StampOf(ProjectFileName);
    if (!changed) return;
    MarkModified();
    FillMediaLists();
}

bool TFMain::QuerySaveChanges() {
    if (!ProjectModified && !AnyFieldModified()) return true;
    // A save that failed (and said why) asks again: the user may try once
    // more, give the changes up or stay.
    for (;;) {
        int answer = MessageBoxFmt(kMbQuestionYesNoCancel, Txt(txStdCaption), "%s", Txt(txSaveChangesQuestion));
        if (answer == kIdCancel) return false;
        if (answer == kIdNo) return true;
        if (SaveProject()) return true;
    }
}

bool TFMain::NewProject() {
    FinishStartCheck(false);
    if (!QuerySaveChanges()) return false;
    ProjectFileName.clear();
    LoadProject();
    StartFromSenderIdentity(Settings, Release);
    UpdateMainCaption();
    RecordToForm(Release);
    // The recipients stay (the next release usually goes to the same people),
    // but nobody has had this one yet: a kept [Sent] mark would skip them.
    const std::int32_t reset = ResetSelectedStates(Directory);
    FillSelectedList();
    std::int32_t selected = 0;
    const std::int32_t kept = Directory->Count() - CountStates(*Directory, &selected, nullptr);
    if (kept > 0) SetStatusText(Fmt(Txt(reset > 0 ? txNewReleaseMarksReset : txNewReleaseKept), kept));
    return true;
}

namespace {

// An installed program's projects start in the user's documents folder; run
// from its build folder, the dialog opens where it always did.
TFileDialogRequest ProjectDialog(bool save, const std::string& fileName, bool installed) {
    TFileDialogRequest r;
    r.save = save;
    r.title = Txt(save ? txSaveAsTitle : txOpenTitle);
    r.defaultExt = Txt(txProjectExt);
    r.filter = Txt(txProjectFilter);
    r.fileName = fileName;
    if (installed && fileName.empty())
        r.folder = StdStr(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    return r;
}

}  // namespace

bool TFMain::OpenProject() {
    FinishStartCheck(false);
    std::string path = Dialogs().FileDialog(this, ProjectDialog(false, ProjectFileName, Installed));
    if (path.empty() || !QuerySaveChanges()) return false;
    ProjectFileName = path;
    const bool read = LoadProject();
    UpdateMainCaption();
    RecordToForm(Release);
    if (read) TakeUpOwedPublication();
    return true;
}

bool TFMain::SaveProject() {
    FormToRecord(Release);
    bool ok = ProjectFileName.empty() ? SaveProjectAs() : StoreProject();
    UpdateMainCaption();
    return ok;
}

bool TFMain::SaveProjectAs() {
    FinishStartCheck(false);
    FormToRecord(Release);
    std::string path = Dialogs().FileDialog(this, ProjectDialog(true, ProjectFileName, Installed));
    if (path.empty()) return false;
    if (ConfirmOverwrite(path, Fmt(Txt(txOverwriteQuestion), path), Txt(txStdCaption)) != 1) return false;
    // The timer sends the file it was made for: a copy under another name has none.
    if (path != ProjectFileName) {
        Release->ScheduledAt = 0;
        Release->ScheduleUnit[0] = '\0';
    }
    ProjectFileName = path;
    bool ok = StoreProject();
    UpdateMainCaption();
    ShowSchedule(*Release);
    return ok;
}

int TFMain::ConfirmOverwrite(const std::string& path, std::string_view question, std::string_view caption) {
    if (!Exists(path)) return 1;
    int answer = ShowMessageBox(kMbQuestionYesNoCancel, caption, question, false);
    if (answer == kIdYes) return 1;
    if (answer == kIdCancel) return 2;
    return 0;
}

void TFMain::ShowSaveFailure(const std::string& path) {
    MessageBoxFmt(kMbStop, Txt(txStdCaption), Txt(txFileNotSaved), path, SaveFaultText(LastSaveFault()));
}

void TFMain::UpdateMainCaption() {
    std::string_view name = ProjectFileName.empty() ? std::string_view(Txt(txNoFileText))
                                                    : PathFileName(ProjectFileName);
    QString caption = QStr(Fmt("%s", Txt(txStdCaption)) + Fmt("- %s", name));
    // Qt reads "[*]" in a caption as the modified marker; a file name may hold it.
    caption.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
    // The desktop's unsaved mark, right after the project's name.
    setWindowTitle(caption + QStringLiteral("[*]"));
    UpdateModifiedMark();
}

}  // namespace zarvo
