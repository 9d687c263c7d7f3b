// The multiple files page: the user builds the list of files one run
// repairs. Add files picks files in a multi-selection dialog, Search files
// walks a folder tree for files of the job's kind (both on a worker thread,
// wizard/multiple/multiple_files_workers.h); Remove files and Remove All edit the
// list; Next opens the save page. The list widget itself is the job's list
// of files: the page hands it to the job state (SetMultiList) when it opens,
// and the multiple-files save worker reads its rows from there.
//
// A path stands at most once in the list, compared without regard to case.
// Beside the list the page keeps an index of its rows' case-folded texts,
// kept in step with the list's model, so that IsNotInList costs the same
// for a list of ten rows and for one of a hundred thousand.
//
// Threads: the widgets and the index belong to the user-interface thread.
// A worker reaches them only through the page's MultipleFilesPage side,
// whose calls it makes on that thread.
//
// Lifetime: the page owns its worker thread and runs at most one. From the
// press of Add files or Search files until that worker has returned (its
// picker open, its job running, or winding down after Stop), Add, Search,
// Remove, Remove All, Back, Next and Close are refused, so neither the page
// nor the list can go away or change under the worker. Destroying the page
// while a worker still runs stops it and waits for it by processing events.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>

#include "wizard/frame/page_worker.h"
#include "wizard/frame/wizard_page.h"
#include "wizard/multiple/multiple_files_workers.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QTimer;

inline constexpr const char* kAddWhileRunningMessage = "Please stop the running process to add file(s) in the list.";
inline constexpr const char* kRemoveWhileRunningMessage = "Please wait for the running process.";
inline constexpr const char* kLeaveWhileRunningMessage = "Please wait while process is running....";
inline constexpr const char* kNothingToRemoveMessage = "No file(s) is present in the list to remove.";
inline constexpr const char* kNoneSelectedMessage = "No file(s) selected to remove.";
inline constexpr const char* kNothingToRemoveAllMessage = "No file is present in the list to remove";
inline constexpr const char* kEmptyListMessage = "Please add file(s) to continue the recovery process.";
inline constexpr const char* kHintAddFiles = "Add files to continue process.";
inline constexpr const char* kHintAddFilesAgain = "Add files to continue the process.";

class CKelvoraMultipleFilesDlg : public WizardPage, public MultipleFilesPage {
  Q_OBJECT

 public:
  // The progress sweep of a search: one step each tick, 0 to 1000, again.
  static constexpr int kSearchTimerPeriodMs = 100;
  static constexpr int kSearchRange = 1000;

  explicit CKelvoraMultipleFilesDlg(WizardPage* parent);
  ~CKelvoraMultipleFilesDlg() override;

  // The archive kind (1 to 5), copied from the job state when the page
  // opens; the workers take the file filter and the extension from it.
  int m_nArchiveType = 0;

  // True when no row of the list has `path` as its text, compared without
  // regard to case. User-interface thread.
  bool IsNotInList(QString path) const override;

  // Appends a row for `path`, with the list's first picture when
  // `withImage`. User-interface thread.
  void AppendRow(const QString& path, bool withImage);
  // Appends every path of `paths` that is not listed yet (text only); returns
  // how many were appended. User-interface thread.
  int AppendUnlisted(const QStringList& paths) override;
  // "Total number of files: [n]" while the list has rows, else empty.
  void ShowFileCount();

  // Handlers (user-interface thread), public so tests can reach them.
  void OnAddFiles();
  void OnSearchFiles();
  void OnRemoveFiles();
  void OnRemoveAll();
  void OnStop();
  // One tick of the search's progress sweep.
  void OnSearchTimer();

  // True from the start of a worker until it has returned.
  bool WorkerActive() const { return m_worker.Active(); }
  // True while a job runs or a worker of this page has not yet returned.
  bool JobBusy() const;
  // For the workers: false once the job was stopped or the page is going
  // away. Any thread.
  bool KeepGoing() const override;
  bool Closing() const override { return m_closing.load(std::memory_order_acquire); }

  // The workers' view of the page (wizard/multiple/multiple_files_workers.h).
  QObject* UiContext() override { return this; }
  int ArchiveKind() const override { return m_nArchiveType; }
  void ShowNotice(const QString& text) override { MessageBox(text); }
  QStringList PickFiles(const QString& filter, const QString& defaultSuffix, const QString& initialName) override;
  QString PickFolder(const QString& title) override;
  void AppendPicked(const QStringList& paths, int handled) override;
  void ShowAddRunning(int count) override;
  void ShowSearchRunning() override;
  void SetProgress(int position) override;
  void StopSearchSweep() override;
  void ShowWorkEnd(const char* hint) override;

  // Controls, for the tests.
  QListWidget* FileList() const { return m_list; }
  QLabel* StatusLine() const { return m_statusLine; }
  QLabel* HintLabel() const { return m_hintLabel; }
  QProgressBar* Progress() const { return m_progress; }
  QTimer* SearchTimer() const { return m_searchTimer; }
  ImageButton* AddButton() const { return m_addButton; }
  ImageButton* SearchButton() const { return m_searchButton; }
  ImageButton* RemoveButton() const { return m_removeButton; }
  ImageButton* RemoveAllButton() const { return m_removeAllButton; }
  ImageButton* StopButton() const { return m_stopButton; }
  WizardPage* SavePage() const { return m_pSaveDlg.get(); }

 signals:
  // The worker has returned (queued to the user-interface thread).
  void WorkerFinished();

 protected:
  void OnInitDialog() override;
  void OnNext() override;
  void OnBack() override;
  bool CloseAllowed() override;

 private:
  // Shows `message` and returns true while the job is busy (JobBusy).
  bool RefuseWhileBusy(const QString& message);
  void StartWorker(void (*proc)(MultipleFilesPage&));
  // Stops the worker and waits, serving its calls, until it has returned.
  void WaitForWorker();
  void OnWorkerEnded();
  void AppendItem(const QString& text, const QIcon& icon);
  void IndexRows(int first, int last);
  void UnindexRows(int first, int last);
  void RebuildIndex();

  QLabel* m_columnHeading = nullptr;
  QListWidget* m_list = nullptr;
  QLabel* m_statusLine = nullptr;
  QLabel* m_hintLabel = nullptr;
  QProgressBar* m_progress = nullptr;
  QTimer* m_searchTimer = nullptr;
  ImageButton* m_addButton = nullptr;
  ImageButton* m_searchButton = nullptr;
  ImageButton* m_removeButton = nullptr;
  ImageButton* m_removeAllButton = nullptr;
  ImageButton* m_stopButton = nullptr;
  QIcon m_rowIcon;

  // Case-folded row text -> number of rows with it.
  QHash<QString, int> m_listIndex;

  std::unique_ptr<WizardPage> m_pSaveDlg;
  PageWorker m_worker;
  std::atomic<bool> m_closing{false};
};
