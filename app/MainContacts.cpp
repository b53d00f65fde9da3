// The main window's contact commands: the editor (new, edit, delete), import
// and export. Every change is written to the user's directory file first,
// made on a copy of the directory; only when the file holds it does the
// directory in memory change, so a failed write leaves both as they were.
#include <QItemSelectionModel>
#include <QListView>
#include <algorithm>
#include <vector>

#include "app/ContactListModel.h"
#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "app/WindowShell.h"
#include "base/BuiltinTexts.h"
#include "base/SafeSave.h"
#include "base/TextFormat.h"
#include "media/ContactEditor.h"
#include "media/ContactMarks.h"
#include "media/ContactImport.h"
#include "media/ContactImportDialog.h"
#include "ui_MainWindow.h"

namespace zarvo {

namespace {

// Takes the directory's path and then the fault's text. ChangeDirectory shows it before touching
// the directory in memory, which is what makes the last sentence true.
constexpr char kSaveFailed[] =
    "The media directory could not be written to\n\n%s\n\n%s\n\nNothing was changed; the directory is as it was.";

}  // namespace

// Keyboard focus decides first. When neither list has it, LBSEng is taken only if it alone has
// highlighted contacts; with highlights in both or in none the answer is LBAEng.
QListView* TFMain::ActiveMediaList() const {
    if (ui->LBSEng->hasFocus()) return ui->LBSEng;
    if (ui->LBAEng->hasFocus()) return ui->LBAEng;
    return HighlightedContacts(ui->LBAEng).empty() && !HighlightedContacts(ui->LBSEng).empty() ? ui->LBSEng
                                                                                               : ui->LBAEng;
}

// In the order of the list; the model holds only the lines shown.
std::vector<std::int32_t> TFMain::HighlightedContacts(QListView* list) const {
    // The selection model gives its indexes in no promised order, so the rows are sorted before
    // they are turned into contacts.
    std::vector<int> rows;
    for (const QModelIndex& at : list->selectionModel()->selectedIndexes()) rows.push_back(at.row());
    std::sort(rows.begin(), rows.end());
    std::vector<std::int32_t> out;
    for (int row : rows) {
        const std::int32_t index = ModelOf(list)->ContactAt(row);
        // ContactAt answers -1 for a row it does not have. Callers pass these indices straight to
        // Directory->Items, so nothing out of range may get through.
        if (index >= 0 && index < Directory->Count()) out.push_back(index);
    }
    return out;
}

// On success change is run twice, on the copy that is saved and then on Directory itself. It must
// therefore do the same both times: it may not use up what it captured, nor pick an Id or read the
// clock on its own. False means that the user declined or the write failed, and the directory in
// memory is untouched.
bool TFMain::ChangeDirectory(const std::function<void(TMediaDirectory*)>& change, std::int32_t idMark) {
    // Written back, a damaged directory keeps only the contacts read of it.
    if (DirectoryDamaged && !DamagedDirectoryConfirmed) {
        if (MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption),
                          "The media directory\n\n%s\n\nis damaged. Saving this change keeps only the %d "
                          "contacts that could be read of it.\n\nDo you want to go on?",
                          DirectoryFileName, Directory->Count()) != kIdYes)
            return false;
        // Remembered, so that later changes to the same damaged directory do not ask again.
        DamagedDirectoryConfirmed = true;
    }
    if (!SaveChangedDirectory(*Directory, DirectoryFileName, idMark, change)) {
        MessageBoxFmt(kMbStop, Txt(txStdCaption), kSaveFailed, DirectoryFileName, SaveFaultText(LastSaveFault()));
        return false;
    }
    change(Directory);
    // NewContact1Click counts up from this mark and the contacts' Ids, so it is brought up to date
    // with each change.
    DirectoryIdMark = HighestId(*Directory, idMark);
    searchTexts_.clear();  // the texts changed: fold them again
    // Added or removed contacts shift directory positions, which are what the list models hold, so
    // the lists are filled afresh before anyone asks for a row.
    FillMediaLists();
    return true;
}

void TFMain::NewContact1Click() {
    TFContact editor(this);
    editor.setWindowTitle("New Contact");
    editor.SetDirectory(Directory, -1);
    if (editor.exec() != QDialog::Accepted) return;
    TContactFields f;
    editor.GetFields(&f);
    // Checked before the change, because the function given to ChangeDirectory has no way to
    // report that Add refused the contact.
    if (Directory->Count() >= kMaxListEntries) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "The directory is full: it holds %d contacts.", kMaxListEntries);
        return;
    }
    const std::int32_t high = HighestId(*Directory, DirectoryIdMark);
    // At INT32_MAX, high + 1 would overflow.
    if (high == INT32_MAX) {
        MessageBoxFmt(kMbWarning, Txt(txStdCaption), "No contact Id is left to give out.");
        return;
    }
    // Fixed outside the change, so that the file and the memory get the same Id: with 41 as the
    // highest, both runs use 42, and 42 is also handed on as the new mark.
    f.id = high + 1;
    ChangeDirectory(
        [&f](TMediaDirectory* dir) {
            // Each run makes its own contact, since the copy and the real directory cannot share
            // one. A negative answer from Add means the directory did not take it, so it is freed
            // here.
            TMediaContact* c = NewMediaContact();
            PutContactFields(c, f);
            c->Id = f.id;
            if (dir->Add(c) < 0) FreeBlock(c);
        },
        f.id);
}

void TFMain::EditContact1Click() {
    const std::vector<std::int32_t> picked = HighlightedContacts(ActiveMediaList());
    if (picked.empty()) {
        MessageBoxFmt(kMbInformation, Txt(txStdCaption), "Highlight a contact in one of the lists first.");
        return;
    }
    // Only the first highlighted contact in list order is edited, however many are highlighted.
    const std::int32_t index = picked.front();
    TFContact editor(this);
    editor.setWindowTitle("Edit Contact");
    editor.SetDirectory(Directory, index);
    editor.SetFields(ContactFieldsOf(*Directory->Items(index)));
    if (editor.exec() != QDialog::Accepted) return;
    // Starts from the stored fields, so whatever GetFields does not set keeps its value when all
    // of them are put back.
    TContactFields f = ContactFieldsOf(*Directory->Items(index));
    editor.GetFields(&f);
    ChangeDirectory([&](TMediaDirectory* dir) { PutContactFields(dir->Items(index), f); }, DirectoryIdMark);
}

void TFMain::LiftMarks1Click() {
    std::vector<std::string> marked;
    // Highlighted contacts without a mark are passed over and not counted: with 5 highlighted and
    // 2 marked, the question speaks of 2.
    for (std::int32_t i : HighlightedContacts(ActiveMediaList()))
        if (ContactMark(Marks, *Directory->Items(i)) != cmNone) marked.emplace_back(SlotText(Directory->Items(i)->EMail));
    if (marked.empty()) {
        MessageBoxFmt(kMbInformation, Txt(txStdCaption), "%s", Txt(txNoMarkToLift));
        return;
    }
    if (MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption), Txt(txLiftMarksQuestion),
                      static_cast<std::int32_t>(marked.size())) != kIdYes)
        return;
    // The file as it is now: a check of the mailbox may have marked others meanwhile.
    TContactMarks marks;
    if (!LoadContactMarks(DirectoryFileName, &marks)) {
        MessageBoxFmt(kMbWarning, Txt(txAltCaption), Txt(txMarksNotLifted), ContactMarksPath(DirectoryFileName));
        return;
    }
    for (const std::string& address : marked) marks.Lift(address);
    if (!SaveContactMarks(DirectoryFileName, marks)) {
        MessageBoxFmt(kMbWarning, Txt(txAltCaption), Txt(txMarksNotLifted), ContactMarksPath(DirectoryFileName));
        return;
    }
    // Replaced only once the file is written, so a failed save leaves the marks in memory as they
    // were. This also brings in marks that were added to the file since it was last read.
    Marks = marks;
    FillMediaLists();
    SetStatusText(Fmt(Txt(txMarksLifted), static_cast<std::int32_t>(marked.size())));
}

void TFMain::DeleteContact1Click() {
    std::vector<std::int32_t> picked = HighlightedContacts(ActiveMediaList());
    if (picked.empty()) {
        MessageBoxFmt(kMbInformation, Txt(txStdCaption), "Highlight the contacts to delete in one of the lists first.");
        return;
    }
    const std::string what = picked.size() == 1 ? Fmt("the contact %s", SlotText(Directory->Items(picked[0])->Name))
                                                : Fmt("these %d contacts", static_cast<long long>(picked.size()));
    if (MessageBoxFmt(kMbQuestionYesNo, Txt(txStdCaption), "Delete %s from the media directory?", what) != kIdYes)
        return;
    bool wasRecipient = false;
    // Must be gathered before the deletion; afterwards the same indices name other contacts or
    // none.
    for (std::int32_t i : picked) wasRecipient |= Directory->Items(i)->State != rsUnselected;
    // From the back, so that the indices still to go stay where they are.
    std::sort(picked.rbegin(), picked.rend());
    if (!ChangeDirectory(
            [&picked](TMediaDirectory* dir) {
                // With 2 and 5 picked, 5 goes first and 2 still names the same contact; the other
                // way round, the old 5 would have moved to 4.
                for (std::int32_t i : picked) dir->Remove(i);
            },
            DirectoryIdMark))
        return;
    if (wasRecipient) MarkModified();  // the project's selection lost them
}

void TFMain::ExportContacts1Click() {
    // The two lists are joined and sorted, so the export follows directory order whichever list a
    // contact was highlighted in.
    std::vector<std::int32_t> picked = HighlightedContacts(ui->LBAEng);
    for (std::int32_t i : HighlightedContacts(ui->LBSEng)) picked.push_back(i);
    std::sort(picked.begin(), picked.end());
    bool onlyPicked = false;
    if (!picked.empty()) {
        const int answer = MessageBoxFmt(kMbQuestionYesNoCancel, Txt(txStdCaption),
                                         "Export only the %d highlighted contacts?\n\nNo exports the whole directory.",
                                         static_cast<long long>(picked.size()));
        if (answer == kIdCancel) return;
        // No leaves this false and exports everything; without a highlight the question is not
        // asked and everything is exported too.
        onlyPicked = answer == kIdYes;
    }
    TFileDialogRequest request;
    request.save = true;
    request.title = "Export Contacts";
    request.defaultExt = "csv";
    request.filter = "CSV files (*.csv);;vCard files (*.vcf);;All files (*)";
    request.fileName = "contacts.csv";
    const std::string path = Dialogs().FileDialog(this, request);
    if (path.empty()) return;
    // The save dialog is told not to ask about replacing a file, so the question is put here;
    // every answer but 1 ends the export.
    if (ConfirmOverwrite(path, Fmt(Txt(txOverwriteQuestion), path), Txt(txStdCaption)) != 1) return;
    // Null stands for the whole directory, both for the writers and for the count in the status
    // line.
    const std::vector<std::int32_t>* which = onlyPicked ? &picked : nullptr;
    // Every ending not recognised as vCard, such as .txt, is written as CSV.
    const std::string bytes = FormatOfPath(path) == cfVCard ? WriteVCards(*Directory, which)
                                                            : WriteContactCsv(*Directory, false, which);
    if (!WriteWholeFile(path, bytes)) {
        MessageBoxFmt(kMbStop, Txt(txStdCaption), "The contacts could not be written to\n\n%s\n\n%s", path,
                      SaveFaultText(LastSaveFault()));
        return;
    }
    SetStatusText(Fmt("%d contacts exported to %s", static_cast<long long>(which ? picked.size() : Directory->Count()),
                      PathFileName(path)));
}

void TFMain::ImportContacts1Click() {
    TFileDialogRequest request;
    request.title = "Import Contacts";
    request.filter = "Contact files (*.csv *.txt *.tsv *.vcf *.vcard);;All files (*)";
    const std::string path = Dialogs().FileDialog(this, request);
    if (path.empty()) return;
    std::string bytes, error;
    if (!ReadWholeFile(path, bytes, error)) {
        MessageBoxFmt(kMbStop, Txt(txStdCaption), "The file\n\n%s\n\ncannot be read: %s", path, error);
        return;
    }
    TContactFormat format = FormatOfPath(path);
    // The path's ending decides first; only when it says nothing is the content searched for a
    // vCard's opening line. This has to come before the bytes are moved into the dialog.
    if (format == cfUnknown) format = bytes.find("BEGIN:VCARD") != std::string::npos ? cfVCard : cfCsv;
    TFImport dialog(this, std::move(bytes), format, *Directory, DirectoryIdMark);
    if (dialog.exec() != QDialog::Accepted) return;
    const TImportPlan plan = dialog.Plan();
    // The plan is only read, so both runs of the change apply the same one. Its own mark is passed
    // on instead of DirectoryIdMark, and the status line appears only when the save succeeded.
    if (ChangeDirectory([&plan](TMediaDirectory* dir) { ApplyImport(dir, plan); }, plan.idMark))
        SetStatusText(Fmt("%d contacts added, %d updated", plan.added, plan.updated));
}

}  // namespace zarvo
