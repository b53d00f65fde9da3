// The main window: the release pages, the media selection, the project commands,
// preview and export, preferences and help, and the program's start-up and
// shutdown. It owns the release record, the settings and the media directory
// for the whole run.
#pragma once

#include <QMainWindow>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ProgramFiles.h"
#include "mailing/MailingRun.h"
#include "media/ContactMarks.h"
#include "media/MediaDirectory.h"
#include "project/ProjectLock.h"
#include "project/ReleaseRecord.h"
#include "settings/Settings.h"

class QAction;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QListView;
class QTimer;

namespace Ui {
class TFMain;
}

namespace zarvo {

class TFViewMsg;
class TBackgroundCheck;
struct TReturnsCheck;
struct TReturnsState;

class TAttachmentList;
class TContactListModel;

// Which file a path named when the window last read or wrote it.
struct TFileStamp {
    std::string path;
    std::uint64_t inode = 0;
    std::int64_t seconds = 0, nanoseconds = 0, size = -1;
    bool operator==(const TFileStamp&) const = default;
};

class TFMain : public QMainWindow {
    Q_OBJECT

public:
    // programFolder: where the settings, media directory and help files lie;
    // empty for the folder of the program's executable.
    explicit TFMain(QWidget* parent = nullptr, std::string programFolder = {});
    ~TFMain() override;

    // The designed components.
    Ui::TFMain* Form() const { return ui.get(); }

    // What the window holds from start-up to shutdown.
    TPressRelease* Release = nullptr;  // the current release record, never null after start-up
    bool ProjectModified = false;
    std::string ProjectFileName;  // empty: the project has no file yet
    TSettings Settings{};
    std::string SettingsFileName;
    std::string DirectoryFileName;        // the user's own directory
    std::string SampleDirectoryFileName;  // the one shipped beside the program
    std::string HelpFileName;
    TMediaDirectory* Directory = nullptr;
    // The directory's marks (unsubscribed, left), beside its file.
    TContactMarks Marks;
    std::int32_t DirectoryIdMark = 0;  // the highest contact Id ever given out
    // A directory that loaded only in part: no project is saved with it until
    // the user has confirmed once that it is the one to use.
    bool DirectoryDamaged = false;
    bool DamagedDirectoryConfirmed = false;
    // Installed: settings in the user's folder; else all beside the program.
    bool Installed = false;

    // Start-up and shutdown.
    void FormCreate();
    void FormActivate();
    bool FormCloseQuery();
    void FormDestroy();
    void UpdateInfoLabel();
    void ShowAboutBox();

    // The release record and the controls.
    void FormToRecord(TPressRelease* release);
    void RecordToForm(const TPressRelease* release);
    void ClearAllFields();
    void ClearModified();
    bool AnyFieldModified() const;
    // Sets ProjectModified and shows it in the title bar.
    void MarkModified();
    // The title bar's unsaved mark after ProjectModified and the fields.
    void UpdateModifiedMark();
    // Clear All Fields as the user gives it: undoable until a field changes.
    void ClearAllFieldsUndoably();
    bool UndoClearAllFields();
    bool CanUndoClearAllFields() const { return clearUndo_ != nullptr; }

    // Projects.
    bool LoadProject();
    bool StoreProject();
    bool QuerySaveChanges();
    bool NewProject();
    bool OpenProject();
    bool SaveProject();
    bool SaveProjectAs();
    // 1 to go on, 0 for No, 2 for Cancel; asks only when a file of that path exists.
    static int ConfirmOverwrite(const std::string& path, std::string_view question, std::string_view caption);
    void UpdateMainCaption();
    // The box that names a file that could not be saved and says why.
    void ShowSaveFailure(const std::string& path);

    // The media lists.
    void FillMediaLists();
    void FillSelectedList();
    void UpdateMediaCaptions();
    // The lists' captions from the counts UpdateMediaCaptions took, with how
    // many lines each filter shows.
    void ShowListCaptions();

    // Shows only the lines of list whose contact matches its filter field.
    void ApplyFilter(QListView* list);

    // The status bar's one panel.
    void SetStatusText(std::string_view text);
    QString StatusText() const;

    // The toolbar and status bar heights recorded at start-up.
    int ToolbarHeight() const { return FToolbarHeight; }
    int StatusBarHeight() const { return FStatusBarHeight; }

public slots:
    void RBInmediateClick();
    void RBOnDateClick();

    void BSelectClick();
    void BUnselectClick();
    void BSelectAllClick();
    void BUnselectAllClick();
    void BResetAllClick();
    void BRetryRefusedClick();
    void BResendUnconfirmedClick();
    void LBAEngDblClick();
    void LBSEngDblClick();

    // The contacts: the editor, import and export.
    void NewContact1Click();
    void EditContact1Click();
    // Lifts the unsubscribed or left marks of the highlighted contacts, on the user's word.
    void LiftMarks1Click();
    void DeleteContact1Click();
    void ImportContacts1Click();
    void ExportContacts1Click();

    void New1Click();
    void Open1Click();
    void Save1Click();
    void SaveAs1Click();
    void ComposeMessage1Click();
    void HTMLformat1Click();
    void Promote1Click();
    void SendAt1Click();
    // Check Returns: the mailbox's bounces, unsubscribe requests and
    // auto-replies since the project's last check.
    void CheckReturns1Click();
    // The check the window made by itself at start has ended on its thread:
    // its result is taken over once no dialog is open.
    void StartCheckEnded();
    void BScheduleCancelClick();
    // The newsroom on the Release page: the embargo's time and "Publish",
    // which publishes the saved release, or at an embargo still to come has
    // the user timer publish it then.
    void Publish1Click();
    void CBEmbargoClick();
    void ShowNewsroom(const TPressRelease& release);
    void EmbargoToRecord(TPressRelease* release);
    void EmbargoFromRecord(const TPressRelease& release);
    // The window's own publication at the embargo time, where no systemd
    // user instance could take it; its timer calls this at the time.
    void PublishScheduledNow();
    // After a project is opened: the publication at its embargo time that
    // nothing made is offered now, or taken up by the window.
    void TakeUpOwedPublication();
    std::int64_t WindowPublishAt() const { return windowPublishAt_; }
    // The scheduled send on the Release page: its time and whether its timer
    // is still there (or the window's own send).
    void ShowSchedule(const TPressRelease& release);
    // Makes the window's own scheduled send (kept where no systemd user
    // instance could); its timer calls this at the time.
    void SendScheduledNow();
    // The time of the window's own scheduled send; 0: none.
    std::int64_t WindowSendAt() const { return windowSendAt_; }
    void Exit1Click();
    void CrearAllFiels1Click();
    void UndoClear1Click();
    void ViewReport1Click();
    void Preferences1Click();
    void ViewToolbar1Click();
    void ViewStatusbar1Click();
    void Index1Click();
    void HelponHelp1Click();
    void Programhomepage1Click();
    void Companyhomepage1Click();
    void About1Click();

    void BNewClick();
    void BOpenClick();
    void BSaveClick();
    void BProcClick();
    void BOptionsClick();
    void BBClick();
    void LBInfoClick();
    void BViewPlainClick();
    void BViewhtmlClick();
    void BHelpClick();

signals:
    // The check made at start has ended and its result is taken over.
    void StartCheckFinished();

public:
    // Why the check at start was made or not (a TStartCheck).
    std::uint8_t StartCheckDecision() const { return startCheckDecision_; }
    bool StartCheckRunning() const { return startCheck_ != nullptr; }

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ConnectCommands();
    void AddDesktopKeys();
    void TrackFieldChanges();
    void ForgetClearUndo();
    void FieldsFromRecord(const TPressRelease* record);
    // The sender identity of the settings in the contact block's fields.
    void ShowSenderIdentity();
    void FitBarsToFont();
    // Both change at most limit contacts and give how many they changed;
    // wanted, when given, receives how many they would have changed.
    std::int32_t MoveHighlightedLine(QListView* from, QListView* to, bool onlyUnselected, std::uint8_t newState,
                                     std::int32_t limit, std::int32_t* wanted = nullptr);
    std::int32_t SetListStates(QListView* list, bool unselected, std::uint8_t newState, std::int32_t limit,
                               std::int32_t* wanted = nullptr);
    // The box that says that only taken of wanted contacts became recipients.
    void ReportSelectionLimit(std::int32_t taken, std::int32_t wanted);
    // Select and Select All pass over marked contacts and then say how many.
    std::int32_t markedSkipped_ = 0;
    void SayMarkedSkipped();
    // Exports the HTML page of the release as contact gets it (as typed without
    // one) next to the project, and opens it in the browser.
    void ShowHtmlPage(const TMediaContact* contact);
    // A viewer (the text viewer, or the message preview) at the place the
    // viewer had last; the place is kept for next time.
    template <class Viewer = TFViewMsg, class Show>
    void RunViewer(Show show);
    // Writes the settings file, making the user's settings folder first; false
    // when it could not be written.
    bool StoreSettings();
    // Takes the window's size and place into the settings.
    void RememberPlace();
    void FillList(QListView* list, bool selected);
    // The list the contact commands act on, and its highlighted contacts shown.
    QListView* ActiveMediaList() const;
    std::vector<std::int32_t> HighlightedContacts(QListView* list) const;
    // Writes the directory with the change made and then makes it here; false
    // (after a box) when the file could not be written.
    bool ChangeDirectory(const std::function<void(TMediaDirectory*)>& change, std::int32_t idMark);
    // The contact filter above each list.
    QLineEdit* FilterOf(QListView* list) const;
    TContactListModel* ModelOf(QListView* list) const;
    // Takes the server's last reply of each contact the run handled.
    void KeepLastReplies(const TMailingRun& run);
    // The keys that pick contacts without the mouse, in a list or its filter.
    bool MediaKey(QObject* watched, QKeyEvent* key);
    void RebuildSearchTexts();
    // The Send command's run; confirm asks first, sizeAccepted skips the
    // question about attachments over the limit.
    // only: the waiting contacts it may mail (directory indices); empty: all.
    void RunSend(bool confirm, bool sizeAccepted, std::vector<std::int32_t> only = {});
    // How a check's result is taken over: the user's own check says all in
    // boxes; one made at start says it in the status bar and shows a box only
    // for news, and none when quiet (the window is closing).
    enum TCheckTaking : std::uint8_t { ctByUser, ctAtStart, ctStopped, ctQuiet };
    void TakeCheckResult(const TReturnsCheck& check, const TReturnsState& state, const std::string& server,
                         std::int64_t now, std::uint8_t how);
    // After the project opened at start: the check on a thread of its own,
    // when a release went out lately.
    void StartCheckIfDue();
    // Before anything that takes the project's lock, opens another project
    // or closes: the check at start, if it still runs, is stopped and what it
    // had read taken over.
    void FinishStartCheck(bool quiet);
    std::unique_ptr<TBackgroundCheck> startCheck_;
    TProjectLock startCheckLock_;
    std::uint8_t startCheckDecision_ = 0xFF;
    // The Preferences, opened on the sign-in of that provider preset when given.
    void EditPreferences(std::string_view signInPreset = {});
    // After a server refused the password login for its provider's sign-in:
    // asks, and opens the Preferences on that sign-in.
    void OfferSignIn(TOAuthHint hint);
    // After a real run: one copy in the mailbox's Sent folder, when the settings ask.
    void FileSentCopyAfterRun(const TMailingContext& ctx, const TMailingRun& run);
    // A scheduled send is waiting, the systemd timer's or the window's own.
    bool ScheduleTimerWaiting() const;
    // Stops the waiting send (after a box when it cannot); true when none waits.
    bool CancelSchedule();
    void ArmWindowSend();
    // Checks the radio button of the choice and enables the date with it.
    void ShowReleaseChoice(bool onDate);

    std::unique_ptr<Ui::TFMain> ui;
    std::int32_t FToolbarHeight = 0;
    std::int32_t FStatusBarHeight = 0;
    bool FFirstActivate = false;
    // Set while the window puts a record into its controls: the radio buttons
    // then change without being clicked.
    bool fillingForm_ = false;
    TAttachmentList* attachments_ = nullptr;  // owned by its list widget
    QLabel* simpleText_ = nullptr;
    bool settingsSavedOnClose_ = false;
    std::string programFolder_;
    TContactListModel* modelA_ = nullptr;  // the upper list's lines
    TContactListModel* modelS_ = nullptr;  // the lower list's lines
    // The server's last reply of each contact, by Id, from this session's runs.
    std::unordered_map<std::int32_t, std::string> lastReplies_;
    std::string captionA_, captionS_;        // the captions without the filter's count
    std::string filterTextA_, filterTextS_;  // the folded filter each list shows
    // Each contact's folded search text, by directory index.
    std::vector<std::string> searchTexts_;
    TProgramFiles files_;
    QAction* undoClear_ = nullptr;  // Edit > Undo Clear All Fields
    // What Clear All Fields took away, with the fields' modified flags.
    std::unique_ptr<TPressRelease, void (*)(TPressRelease*)> clearUndo_{nullptr, FreeReleaseRecord};
    std::vector<bool> clearUndoModified_;
    bool everShown_ = false;
    // The window's own scheduled send: its time, the project it sends, and
    // whether the size was agreed to.
    QTimer* sendTimer_ = nullptr;
    // The window's publication at the embargo time (0: none), of this project.
    std::int64_t windowPublishAt_ = 0;
    std::string windowPublishProject_;
    QTimer* publishTimer_ = nullptr;
    void ArmWindowPublish();
    // Publishes the saved release now; false after a box that says why.
    bool PublishNow();
    // After a publication at (or after) the embargo time, where the project
    // asks for it: the note that the release is public, to the contacts owed it.
    void TellJournalists();
    std::int64_t windowSendAt_ = 0;
    std::string windowSendProject_;
    bool windowSendAcceptSize_ = false;
    TFileStamp readStamp_;
    // Held by a run from its checks to its saved marks, so that no other run
    // of the project sends meanwhile; a save outside a run takes it briefly.
    TProjectLock projectLock_;
    // Takes projectLock_ for the project; false after saying why (another run
    // holds it): run says whether a send or a save asks.
    bool LockProject(bool run);
    // The marks another program's run saved into the project since this
    // window read it (contacts it reached or that were refused) replace the
    // window's own "waiting", so that this run does not mail them again.
    void AdoptMarksSavedOutside();
};

}  // namespace zarvo
