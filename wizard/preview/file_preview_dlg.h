// The preview page: shows what survives in the one damaged file the user
// chose. As soon as it opens it empties the working folder and starts the
// preview scan worker (wizard/preview/scan_worker.h), which runs the engine of the
// chosen archive kind; every member the engine reports becomes a row with
// the desktop's icon for its name and its sizes. Stop asks the engine to
// end early; Back empties the job state's engines and returns to the file
// selection page; Next opens the save page, which saves with the engine the
// scan left in the job state.
//
// Threads: every member is for the user-interface thread, except the three
// scan inputs the worker reads (set before it starts, never changed while it
// runs). The worker reaches the page through its ScanPage side, on the
// user-interface thread.
//
// Lifetime of the worker: the page starts it once and never goes away, nor
// lets the engines go away, while it still runs. After Stop the worker may
// still be leaving the engine for a moment: Back, Next and the page's
// destructor wait for its end by running the event loop, so the worker's
// calls into the page are still served meanwhile.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "engines/archive_entry.h"
#include "platform/notify_window.h"
#include "wizard/frame/page_worker.h"
#include "wizard/frame/use_sh_get_file_info.h"
#include "wizard/frame/wizard_page.h"
#include "wizard/preview/scan_worker.h"

class QLabel;
class QProgressBar;
class QTableView;
class QTimer;
class PreviewListModel;

inline constexpr const char* kPleaseWaitRunning = "Please wait for the running process.";
inline constexpr const char* kScanningHint = "Please wait while process is running..";
inline constexpr const char* kScanDoneHint = "Click next to continue process.";
// The hint after a scan that did not run to its end, or found nothing.
inline constexpr const char* kScanStoppedHint = "Process stopped by the user.";
inline constexpr const char* kScanEmptyHint = "No file found in this archive.";
inline constexpr const char* kScanFailedHint = "Process could not be completed.";
// "%d" is the number of rows.
inline constexpr const char* kTotalFilesFormat = "Total number of files: %d";

class CKelvoraFilePreviewDlg : public WizardPage, public ScanPage {
  Q_OBJECT

 public:
  explicit CKelvoraFilePreviewDlg(WizardPage* parent);
  // Waits (running the event loop) for a worker that still runs; a worker
  // still inside its engine is asked to stop first.
  ~CKelvoraFilePreviewDlg() override;

  QTableView* List() const { return m_list; }
  QProgressBar* Progress() const { return m_progress; }
  QLabel* CountLabel() const { return m_countLabel; }
  QLabel* HintLabel() const { return m_hintLabel; }
  ImageButton* StopButton() const { return m_stopButton; }
  WizardPage* SavePage() const { return m_pSaveDlg.get(); }

  // The list's column titles, by archive kind.
  static QStringList ColumnsOfKind(int archiveType);
  // Rows of the list, those not drawn yet included.
  int RowCount() const;
  // True from StartScan until the worker has returned.
  bool ScanThreadActive() const { return m_scanThread.Active(); }

  // Empties the working folder and starts the scan worker.
  void StartScan();
  // Progress position 0, progress bar and Stop hidden, running flag 0.
  void ResetScanUi();
  // The Stop button: while a job runs, asks the stop question; Yes clears
  // the running flag and the engine ends at its next check.
  void OnStop();
  // The engine's three messages, as the worker's notify window delivers
  // them. WM_ADD_ENTRY's wParam points to an ArchiveEntry valid during the
  // call.
  platform::LRESULT OnEngineMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override;
  // Hands the rows gathered since the last call to the list (which shows
  // new rows in batches, see below) and scrolls as the last row asks.
  void FlushPendingRows();
  // After the scan: every row handed over, the list scrolled to its first
  // row and the keyboard's current row there.
  void ShowFirstRows();

  // The scan worker's view of the page (wizard/preview/scan_worker.h).
  QObject* UiContext() override { return this; }
  void ShowScanRunning() override;
  void HideScanControls() override;
  void ShowScanEnd(End end) override;
  void CloseScanStopQuestion() override { CloseStopQuestion(); }

  // Scan inputs, copied from the job state when the page opens (kind and
  // file) and when the scan starts (working folder, ending with the path
  // separator). The worker dispatches on these copies.
  int m_nArchiveType = 0;
  std::wstring m_strSourceFile;
  std::wstring m_strTempFolder;

 signals:
  // Emitted on the worker's thread as it ends, once ScanThreadActive is
  // false.
  void ScanThreadEnded();

 protected:
  void OnInitDialog() override;
  void OnNext() override;
  void OnBack() override;
  bool CloseAllowed() override;

 private:
  void AddEntryRow(const ArchiveEntry& entry);
  void DeleteAllRows();
  // Returns once the worker has ended; the event loop runs meanwhile.
  void WaitForScanThread();

  QTableView* m_list = nullptr;
  PreviewListModel* m_model = nullptr;
  QProgressBar* m_progress = nullptr;
  QLabel* m_countLabel = nullptr;
  QLabel* m_hintLabel = nullptr;
  ImageButton* m_stopButton = nullptr;
  CUseShGetFileInfo m_shellInfo;
  SystemImageList* m_hSysImageList = nullptr;
  std::unique_ptr<WizardPage> m_pSaveDlg;

  // Rows reach the view in batches, at most every kRowBatchInterval, so a
  // scan that finds members quickly is not held up by redrawing the list
  // after each one.
  struct PendingRow {
    QString name;
    QString packedSize;
    QString unpackedSize;
    int icon = 0;
  };
  std::vector<PendingRow> m_pendingRows;
  QElapsedTimer m_sinceFlush;
  QTimer* m_flushTimer = nullptr;

  PageWorker m_scanThread;
};
