// The save page: the last page of the wizard. The user chooses where the
// repaired outputs go (a destination folder, or each source's own folder)
// and, for ZIP, TAR and TAR.GZ, whether the members are also extracted into
// a folder of their own. Save starts the single-file or the multiple-files
// save worker (wizard/save/save_workers.h) with the page as its argument.
//
// Threads: the widgets belong to the user-interface thread. A save worker
// reaches them only through CallOnUi (wizard/frame/ui_call.h) and hands the
// engines the page's notify window (MakeNotifyWindow). The engine slots and
// ExtractEntries are for the worker thread; the page itself never creates,
// calls or deletes an engine while a worker runs.
//
// Lifetime: the page owns its worker thread. Back, Home, Close and Save are
// refused while a job runs, and also after Stop until the worker has left
// its last engine call, so the page and the engines it uses never go away
// under the worker. Destroying the page while a worker still runs clears
// the running flag and waits for the worker by processing events.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "engines/engine_frame.h"
#include "platform/notify_window.h"
#include "wizard/frame/page_notify_window.h"
#include "wizard/frame/page_worker.h"
#include "wizard/frame/wizard_page.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class Zip;
class rar;
class tar;
class sevenZ;

inline constexpr const char* kSavePleaseWait = "Please wait for the running process.";
inline constexpr const char* kSaveInvalidDestination = "Please select valid destination folder path to save files.";
inline constexpr const char* kSaveBrowseWhileRunning = "Please wait while process is running.";
inline constexpr const char* kSaveBrowseTitle = "Select location to save file(s).";
inline constexpr const char* kSaveOriginalFolderTooltip =
    "Select this option to save repaired file in its original file folder.";

class CKelvoraSaveFilesDlg : public WizardPage {
  Q_OBJECT

 public:
  explicit CKelvoraSaveFilesDlg(WizardPage* parent);
  ~CKelvoraSaveFilesDlg() override;

  // The job this page saves, copied from the job state when it opens.
  int m_nArchiveType = 0;
  std::wstring m_strSourceFile;

  // Per-file engine slots of the multiple-files save worker: it makes the
  // engine of each file in the slot of its kind, works through it and
  // empties the slot when that file's step ends. Empty between files. The
  // page's slot variant of ExtractEntries reads m_pZip, m_pTar and m_pTarGz.
  // Used on the worker thread only; whatever a slot still holds when the page
  // goes away is deleted with it.
  std::unique_ptr<Zip> m_pZip;
  std::unique_ptr<rar> m_pRar;
  std::unique_ptr<tar> m_pTar;
  std::unique_ptr<tar> m_pTarGz;
  std::unique_ptr<sevenZ> m_pSevenZ;

  // Writes every member the engines have collected into `folder` (no
  // trailing separator), moving the file progress bar member by member.
  // Worker thread only.
  // Slot variant (multiple-files worker): the engines in m_pZip, m_pTar and
  // m_pTarGz, reading `source`.
  bool ExtractEntries(std::wstring folder, std::wstring source);
  // Job-state variant (single-file worker): only the job state's engine of
  // this page's kind (zipEngine, tarEngine or tarGzEngine), reading the job
  // state's selectedFile.
  bool ExtractEntries(std::wstring folder);
  // What the last ExtractEntries call extracted and could not extract
  // (wizard/save/extract_entries.h says how a member is counted). Worker thread
  // only.
  RecoveryCount m_extracted;

  // The notify window an engine gets while a worker of this page drives it:
  // WM_PROGRESS_RANGE and WM_PROGRESS_POS move the file progress bar, and
  // WM_ADD_ENTRY is accepted and dropped. Keep it on the worker's stack.
  PageNotifyWindow MakeNotifyWindow();
  // The page's handler of the three engine messages (user-interface
  // thread). Returns what the page's window procedure returned: 0 for a
  // range, 1 for a position or an entry.
  platform::LRESULT OnEngineMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam);

  // Enables or disables the destination inputs: the original-folder box
  // with `enable`, the edit and "...." only while that box is unticked. The
  // separate-folder box is left alone. User-interface thread.
  void EnableSaveInputs(bool enable);

  // Handlers, public so that workers and tests can reach them
  // (user-interface thread).
  void OnSave();
  void OnBrowse();
  void OnStop();
  void OnOriginalFolderClicked();
  // The Home handler as a save worker calls it at its end, after it has
  // cleared the running flag: refused only while that flag is set; else the
  // page ends and the main page is shown. (The Home button also waits for a
  // stopped worker to return.)
  void ReturnHome();

  // True while a job runs or a worker of this page has not yet returned
  // (after Stop it may still be inside an engine).
  bool JobBusy() const;
  // True until the worker started by the last Save has returned.
  bool WorkerActive() const { return m_worker.Active(); }

  // Controls, for the workers (through CallOnUi) and the tests.
  QCheckBox* OriginalFolderBox() const { return m_originalFolderBox; }
  QPushButton* InfoButton() const { return m_infoButton; }
  QLineEdit* DestinationEdit() const { return m_destinationEdit; }
  QPushButton* BrowseButton() const { return m_browseButton; }
  QCheckBox* SeparateFolderBox() const { return m_separateFolderBox; }
  QLabel* StatusLine() const { return m_statusLine; }
  // Progress over a list of files.
  QProgressBar* OverallProgress() const { return m_overallProgress; }
  // Progress of the current file: the bar the engine messages move.
  QProgressBar* FileProgress() const { return m_fileProgress; }
  ImageButton* StopButton() const { return m_stopButton; }
  ImageButton* SaveButton() const { return m_saveButton; }
  QLabel* StateLabel() const { return m_stateLabel; }

 protected:
  void OnInitDialog() override;
  void OnBack() override;
  void OnHome() override;
  bool CloseAllowed() override;

 private:
  // Shows `message` and returns true while the job is busy (see JobBusy).
  bool RefuseWhileBusy(const QString& message);
  // Starts `proc` on the page's worker thread; the job is already marked
  // running.
  void StartWorker(void (*proc)(CKelvoraSaveFilesDlg*));
  // Clears the running flag and waits, serving the worker's calls, until
  // the worker has returned; then joins it.
  void WaitForWorker();

  QGroupBox* m_destinationGroup = nullptr;
  QCheckBox* m_originalFolderBox = nullptr;
  QPushButton* m_infoButton = nullptr;
  QLineEdit* m_destinationEdit = nullptr;
  QPushButton* m_browseButton = nullptr;
  QCheckBox* m_separateFolderBox = nullptr;
  QLabel* m_statusLine = nullptr;
  QProgressBar* m_overallProgress = nullptr;
  QProgressBar* m_fileProgress = nullptr;
  ImageButton* m_stopButton = nullptr;
  ImageButton* m_saveButton = nullptr;
  QLabel* m_stateLabel = nullptr;

  PageWorker m_worker;
};
