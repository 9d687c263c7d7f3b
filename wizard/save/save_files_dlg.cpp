#include "wizard/save/save_files_dlg.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <algorithm>
#include <chrono>
#include <limits>

#include "app/core/kelvora_app.h"
#include "engines/rar/rar.h"
#include "engines/sevenz/seven_z.h"
#include "engines/tar/tar.h"
#include "engines/zip/zip.h"
#include "platform/running_flag.h"
#include "wizard/save/extract_entries.h"
#include "wizard/save/output_naming.h"
#include "wizard/save/save_workers.h"
#include "wizard/selection/job_paths.h"

namespace {

int ClampToInt(long long value) {
  return static_cast<int>(
      std::clamp<long long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

bool KindExtracts(int kind) { return kind == kArchiveZip || kind == kArchiveTar || kind == kArchiveTarGz; }

// The extraction loop sends one position per member, and every position
// that crosses to the user-interface thread costs a repaint of the page
// while the worker waits. So a position crosses only when it moves the bar
// by at least a thousandth of its range and 20 ms have passed since the last
// one; a position held back is sent before any other message and at the
// end, so the bar always ends where the loop left it.
class MemberProgress final : public platform::NotifyWindow {
 public:
  explicit MemberProgress(PageNotifyWindow& page) : m_page(page) {}
  ~MemberProgress() override { Flush(); }
  MemberProgress(const MemberProgress&) = delete;
  MemberProgress& operator=(const MemberProgress&) = delete;

  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override {
    if (message != platform::WM_PROGRESS_POS) {
      Flush();
      if (message == platform::WM_PROGRESS_RANGE) {
        m_low = static_cast<std::int64_t>(wParam);
        m_high = static_cast<std::int64_t>(lParam);
        m_lastStep = -1;
      }
      return m_page.SendMessage(message, wParam, lParam);
    }
    const std::int64_t position = static_cast<std::int32_t>(wParam);
    const std::int64_t span = m_high - m_low;
    const std::int64_t step = span > 1000 ? (position - m_low) * 1000 / span : position;
    if (step == m_lastStep || std::chrono::steady_clock::now() - m_lastSent < kMinInterval) {
      m_held = wParam;
      m_holding = true;
      return 0;
    }
    m_lastStep = step;
    m_holding = false;
    m_lastSent = std::chrono::steady_clock::now();
    return m_page.SendMessage(message, wParam, lParam);
  }

  void Flush() {
    if (!m_holding) return;
    m_holding = false;
    m_page.SendMessage(platform::WM_PROGRESS_POS, m_held, 0);
  }

 private:
  static constexpr std::chrono::milliseconds kMinInterval{20};

  PageNotifyWindow& m_page;
  std::int64_t m_low = 0;
  std::int64_t m_high = 0;
  std::int64_t m_lastStep = -1;
  platform::WPARAM m_held = 0;
  bool m_holding = false;
  std::chrono::steady_clock::time_point m_lastSent{};
};

}  // namespace

CKelvoraSaveFilesDlg::CKelvoraSaveFilesDlg(WizardPage* parent) : WizardPage(parent) {
  m_destinationGroup = new QGroupBox("Select destination path to save files", this);
  m_destinationGroup->setGeometry(Dlu(10, 62, 412, 77));

  m_originalFolderBox = new QCheckBox("Save output files in original files folder", this);
  PlaceControl(m_originalFolderBox, Dlu(17, 77, 137, 10));
  m_infoButton = new QPushButton(this);
  m_infoButton->setIcon(QIcon(ImagePath("info")));
  m_infoButton->setFlat(true);
  // Only the picture: no frame, no background, also under the mouse.
  m_infoButton->setStyleSheet("QPushButton { border: none; background: transparent; padding: 0; }");
  m_infoButton->setFocusPolicy(Qt::NoFocus);
  m_infoButton->setToolTip(kSaveOriginalFolderTooltip);
  // Beside the box's text, wherever the font has put its end.
  const QRect boxPlace = m_originalFolderBox->geometry();
  QRect infoPlace = Dlu(162, 74, 16, 16);
  infoPlace.moveLeft(std::max(infoPlace.left(), boxPlace.right() + 6));
  m_infoButton->setGeometry(infoPlace);

  m_destinationEdit = new QLineEdit(this);
  m_destinationEdit->setGeometry(Dlu(22, 93, 366, 14));
  m_browseButton = new ImageButton("....", "Browse folder to save output file.", this);
  m_browseButton->setGeometry(Dlu(392, 92, 23, 18));

  m_separateFolderBox = new QCheckBox("Save Extracted files in separate folder", this);
  PlaceControl(m_separateFolderBox, Dlu(17, 117, 139, 10));

  m_statusLine = new QLabel(this);
  m_statusLine->setGeometry(Dlu(9, 146, 412, 20));
  // It names outputs after their sources: plain text, never markup.
  m_statusLine->setTextFormat(Qt::PlainText);
  m_statusLine->setWordWrap(true);
  m_overallProgress = new QProgressBar(this);
  m_overallProgress->setGeometry(Dlu(8, 175, 410, 10));
  m_overallProgress->setTextVisible(false);
  m_fileProgress = new QProgressBar(this);
  m_fileProgress->setGeometry(Dlu(8, 203, 355, 10));
  m_fileProgress->setTextVisible(false);
  m_stopButton = AddImageButton(ButtonImage::Stop, "Stop", "Click Stop button to stop the running process.",
                                Dlu(370, 200, 55, 18));
  m_stateLabel = new QLabel(this);
  m_stateLabel->setGeometry(Dlu(7, 235, 241, 8));
  PlaceControl(m_stateLabel, Dlu(7, 235, 241, 8));

  AddHomeButton(Dlu(65, 248, 55, 18));
  AddBackButton(Dlu(252, 248, 55, 18));
  m_saveButton =
      AddImageButton(ButtonImage::Save, "Save", "Click Save button to save repaired file.", Dlu(311, 248, 55, 18));

  connect(m_saveButton, &QPushButton::clicked, this, [this] { RunGuarded([this] { OnSave(); }); });
  connect(m_browseButton, &QPushButton::clicked, this, &CKelvoraSaveFilesDlg::OnBrowse);
  connect(m_stopButton, &QPushButton::clicked, this, &CKelvoraSaveFilesDlg::OnStop);
  connect(m_originalFolderBox, &QCheckBox::clicked, this, &CKelvoraSaveFilesDlg::OnOriginalFolderClicked);
  connect(m_infoButton, &QPushButton::clicked, this, [this] { m_infoButton->setToolTip(kSaveOriginalFolderTooltip); });
}

CKelvoraSaveFilesDlg::~CKelvoraSaveFilesDlg() { WaitForWorker(); }

void CKelvoraSaveFilesDlg::OnInitDialog() {
  m_stopButton->hide();
  m_fileProgress->setValue(0);
  m_fileProgress->hide();
  m_overallProgress->setValue(0);
  m_overallProgress->hide();
  m_statusLine->hide();

  m_nArchiveType = theApp.archiveType;
  m_strSourceFile = theApp.selectedFile;
  theApp.CleanTempFolder(theApp.tempFolder);

  const bool extracts = KindExtracts(m_nArchiveType);
  m_separateFolderBox->setVisible(extracts);
  m_separateFolderBox->setChecked(extracts);
}

bool CKelvoraSaveFilesDlg::JobBusy() const { return platform::IsRunning() == 1 || WorkerActive(); }

bool CKelvoraSaveFilesDlg::RefuseWhileBusy(const QString& message) {
  if (!JobBusy()) return false;
  MessageBox(message);
  return true;
}

void CKelvoraSaveFilesDlg::OnSave() {
  if (RefuseWhileBusy(kSavePleaseWait)) return;
  // Only a folder can take the outputs: a file or nothing there is refused
  // alike.
  if (!m_originalFolderBox->isChecked() && !IsExistingFolder(m_destinationEdit->text().toStdWString())) {
    MessageBox(kSaveInvalidDestination);
    return;
  }
  const std::vector<std::wstring> sources = theApp.selectionMode == kSelectSingle
                                                ? std::vector<std::wstring>{m_strSourceFile}
                                                : ListedFiles(theApp.GetMultiList());
  if (RefuseJobPaths(*this, sources,
                     m_originalFolderBox->isChecked() ? std::wstring() : m_destinationEdit->text().toStdWString()))
    return;
  theApp.CleanTempFolder(theApp.tempFolder);
  m_stateLabel->setText(kSavePleaseWait);
  // Marked before the worker exists, so a second Save (or Back, Home,
  // Close) in the moment before it runs is refused.
  theApp.SetRunning(1);
  StartWorker(theApp.selectionMode == kSelectSingle ? &SaveSingleThreadProc : &SaveMultipleThreadProc);
}

void CKelvoraSaveFilesDlg::OnBrowse() {
  try {
    if (RefuseWhileRunning(kSaveBrowseWhileRunning)) return;
    const std::wstring chosen =
        Services().GetExistingDirectory(this, kSaveBrowseTitle, m_destinationEdit->text()).trimmed().toStdWString();
    if (!chosen.empty() && IsExistingFolder(chosen)) m_destinationEdit->setText(QString::fromStdWString(chosen));
  } catch (...) {
    // A failed browse leaves the page as it was.
  }
}

void CKelvoraSaveFilesDlg::OnStop() { AskToStop(); }

void CKelvoraSaveFilesDlg::OnOriginalFolderClicked() {
  const bool own = m_originalFolderBox->isChecked();
  m_destinationEdit->setEnabled(!own);
  m_browseButton->setEnabled(!own);
}

void CKelvoraSaveFilesDlg::EnableSaveInputs(bool enable) {
  m_originalFolderBox->setEnabled(enable);
  const bool editable = enable && !m_originalFolderBox->isChecked();
  m_destinationEdit->setEnabled(editable);
  m_browseButton->setEnabled(editable);
}

void CKelvoraSaveFilesDlg::OnBack() {
  if (RefuseWhileBusy(kSavePleaseWait)) return;
  GoBack();
}

void CKelvoraSaveFilesDlg::OnHome() {
  if (RefuseWhileBusy(kSavePleaseWait)) return;
  ReturnHome();
}

void CKelvoraSaveFilesDlg::ReturnHome() {
  if (RefuseWhileRunning(kSavePleaseWait)) return;
  setResult(1);
  GoHome();
}

bool CKelvoraSaveFilesDlg::CloseAllowed() { return !RefuseWhileBusy(kSavePleaseWait); }

platform::LRESULT CKelvoraSaveFilesDlg::OnEngineMessage(platform::UINT message, platform::WPARAM wParam,
                                                        platform::LPARAM lParam) {
  switch (message) {
    case platform::WM_PROGRESS_RANGE:
      m_fileProgress->setRange(ClampToInt(static_cast<long long>(wParam)), ClampToInt(lParam));
      return 0;
    case platform::WM_PROGRESS_POS: {
      const auto position = static_cast<std::int32_t>(wParam);
      if (position > 0) m_fileProgress->setValue(position);
      return 1;
    }
    case platform::WM_ADD_ENTRY:
      // A save shows nothing of the members an engine collects.
      return 1;
    default:
      return 0;
  }
}

PageNotifyWindow CKelvoraSaveFilesDlg::MakeNotifyWindow() {
  return PageNotifyWindow(this, [this](platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) {
    OnEngineMessage(message, wParam, lParam);
  });
}

bool CKelvoraSaveFilesDlg::ExtractEntries(std::wstring folder, std::wstring source) {
  PageNotifyWindow page = MakeNotifyWindow();
  MemberProgress notify(page);
  m_extracted.Reset();
  return ::ExtractEntries({m_pZip.get(), m_pTar.get(), m_pTarGz.get()}, folder, source, &notify, &m_extracted);
}

bool CKelvoraSaveFilesDlg::ExtractEntries(std::wstring folder) {
  // Only the engine of this job's kind: an engine another kind's preview
  // left behind holds another file's members.
  ExtractionEngines engines;
  if (m_nArchiveType == kArchiveZip) engines.zip = theApp.zipEngine;
  if (m_nArchiveType == kArchiveTar) engines.tarEngine = theApp.tarEngine;
  if (m_nArchiveType == kArchiveTarGz) engines.tarGz = theApp.tarGzEngine;
  PageNotifyWindow page = MakeNotifyWindow();
  MemberProgress notify(page);
  m_extracted.Reset();
  return ::ExtractEntries(engines, folder, theApp.selectedFile, &notify, &m_extracted);
}

void CKelvoraSaveFilesDlg::StartWorker(void (*proc)(CKelvoraSaveFilesDlg*)) {
  if (m_worker.Start([this, proc] { proc(this); })) return;
  // No thread could be started: the job never ran, so the page must not
  // stay busy.
  theApp.SetRunning(0);
  m_stateLabel->clear();
}

void CKelvoraSaveFilesDlg::WaitForWorker() {
  if (!m_worker.HasThread()) return;
  // The worker may be waiting for this thread (a progress message, a
  // message box): its calls are served until it has returned.
  if (WorkerActive()) theApp.SetRunning(0);
  m_worker.WaitServingEvents(QEventLoop::AllEvents);
}
