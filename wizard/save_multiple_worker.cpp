// The multiple-files save: every file of the multiple files page's list is
// repaired in turn as the job's archive kind (its extension is never
// consulted), each with a new engine kept in the save page's slot of that
// kind, and the job ends with a report of how it went.
//
// Steps:
// 1. The page's choices and the destination (read once), and the list's
//    rows (read once: the multiple files page refuses every change to the
//    list while the job runs).
// 2. The page set to its saving state; the overall bar counts the files.
// 3. For each file, while the user has not stopped the job: names by the
//    naming rules (counters start again for every file, and outputs of
//    earlier files count as taken), the extraction folder made, the status
//    line and the bars set, then the kind step under one guard: ZIP and TAR
//    collect and extract the members when asked, empty the engine's lists
//    and repair; TAR.GZ recovers the .tar and, when asked, collects and
//    extracts its members; RAR and 7z repair. The engine goes when the step
//    ends, also after an exception, and so does the ZIP working file.
// 4. End: the job unmarked, the page reset, and the outcome shown: success
//    only when every file's every step succeeded; a stop or a failure is
//    said plainly, with the files that could not be saved named.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/core/kelvora_app.h"
#include "engines/rar.h"
#include "engines/seven_z.h"
#include "engines/tar.h"
#include "engines/zip.h"
#include "platform/message_box.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "wizard/output_naming.h"
#include "wizard/save_files_dlg.h"
#include "wizard/save_workers.h"

namespace {

// At most this many failed files are named in the closing message; the rest
// are counted.
constexpr int kFailedFilesNamed = 15;

struct MultipleChoices {
  bool originalFolder = false;
  std::wstring destinationText;
  bool extract = false;
  std::vector<std::wstring> sources;
};

void RemoveIfPresent(const std::wstring& path) {
  std::error_code ec;
  std::filesystem::remove(platform::FsPath(path), ec);
}

// Empties an engine slot however the step ends.
template <class Engine>
class SlotGuard {
 public:
  explicit SlotGuard(std::unique_ptr<Engine>& slot) : m_slot(slot) {}
  ~SlotGuard() { m_slot.reset(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::unique_ptr<Engine>& m_slot;
};

QString ClosingMessage(SaveOutcome outcome, const QStringList& failedFiles) {
  QString text = SaveOutcomeMessage(outcome, true);
  if (failedFiles.isEmpty()) return text;
  text += "\n\nFiles that could not be saved:";
  for (int i = 0; i < failedFiles.size() && i < kFailedFilesNamed; ++i) text += "\n" + failedFiles[i];
  if (failedFiles.size() > kFailedFilesNamed) {
    text += QString("\n... and %1 more.").arg(failedFiles.size() - kFailedFilesNamed);
  }
  return text;
}

class MultipleSave {
 public:
  explicit MultipleSave(CKelvoraSaveFilesDlg* page) : m_page(page), m_notify(page->MakeNotifyWindow()) {}

  void Run() {
    const MultipleChoices choices = m_page->CallOnUi([page = m_page] {
      MultipleChoices read{page->OriginalFolderBox()->isChecked(), page->DestinationEdit()->text().toStdWString(),
                           page->SeparateFolderBox()->isChecked(), {}};
      // The list lives in the multiple files page, this page's parent; it is
      // read here, on its own thread.
      if (const QListWidget* list = theApp.GetMultiList()) {
        read.sources.reserve(list->count());
        for (int row = 0; row < list->count(); ++row) read.sources.push_back(list->item(row)->text().toStdWString());
      }
      return read;
    });
    const int kind = m_page->m_nArchiveType;
    const std::wstring destination = choices.originalFolder ? std::wstring() : DestinationFromText(choices.destinationText);
    const int count = static_cast<int>(choices.sources.size());

    m_page->CallOnUi([page = m_page, count] {
      page->FileProgress()->setValue(0);
      page->FileProgress()->show();
      page->OverallProgress()->setValue(0);
      page->OverallProgress()->show();
      page->StatusLine()->show();
      page->SeparateFolderBox()->setEnabled(false);
      page->StopButton()->show();
      page->EnableSaveInputs(false);
      page->OverallProgress()->setRange(0, count);
    });

    bool stopped = false;
    for (int i = 0; i < count; ++i) {
      if (platform::IsRunning() == 0) {
        stopped = true;
        break;
      }
      const std::wstring& source = choices.sources[i];
      m_fileFailed = false;
      try {
        const OutputNames names = NameOutputs(
            source, choices.originalFolder ? SourceFolder(source) : destination, kind, choices.extract);
        if (!names.extractionFolder.empty()) {
          // A folder that cannot be made shows later, as members that cannot
          // be written.
          std::error_code ec;
          std::filesystem::create_directory(platform::FsPath(names.extractionFolder), ec);
        }
        const QString status =
            QString("Please wait while %1 is processing....").arg(QString::fromStdWString(names.outputPath));
        m_page->CallOnUi([page = m_page, i, &status] {
          page->StatusLine()->setText(status);
          page->OverallProgress()->setValue(i + 1);
          page->FileProgress()->setValue(0);
          page->FileProgress()->setRange(0, 1000);
        });
        RunKindStep(kind, source, names, WorkingFilePath(theApp.tempFolder));
      } catch (...) {
        m_fileFailed = true;
      }
      if (kind == kArchiveZip) RemoveIfPresent(WorkingFilePath(theApp.tempFolder));
      // A step cut short by the user's Stop is a stop, not a failure.
      if (m_fileFailed && platform::IsRunning() != 0) m_failedFiles << QString::fromStdWString(source);
    }
    if (platform::IsRunning() == 0) stopped = true;
    const SaveOutcome outcome = DecideSaveOutcome(stopped, !m_failedFiles.isEmpty());

    theApp.SetRunning(0);
    m_page->CallOnUi([page = m_page, outcome] {
      page->FileProgress()->hide();
      page->OverallProgress()->setValue(0);
      page->OverallProgress()->hide();
      page->StatusLine()->hide();
      page->StopButton()->hide();
      page->SeparateFolderBox()->setEnabled(true);
      page->StateLabel()->setText(SaveOutcomeState(outcome));
      page->EnableSaveInputs(true);
    });
    platform::ShowMessageBox(ClosingMessage(outcome, m_failedFiles).toStdWString(), platform::kWindowTitle,
                             platform::MB_ICONINFORMATION);
    m_page->CallOnUi([page = m_page] { page->ReturnHome(); });
  }

 private:
  void Succeeded(bool ok) {
    if (!ok) {
      m_fileFailed = true;
      return;
    }
    m_page->CallOnUi([page = m_page] { page->FileProgress()->setValue(1000); });
  }

  template <class Engine>
  Engine& MakeEngine(std::unique_ptr<Engine>& slot) {
    slot = std::make_unique<Engine>();
    slot->m_hNotifyWnd = &m_notify;
    return *slot;
  }

  void Check(bool ok) {
    if (!ok) m_fileFailed = true;
  }

  void RunKindStep(int kind, const std::wstring& source, const OutputNames& names, const std::wstring& workingFile) {
    const bool extract = !names.extractionFolder.empty();
    switch (kind) {
      case kArchiveZip: {
        SlotGuard<Zip> guard(m_page->m_pZip);
        Zip& engine = MakeEngine(m_page->m_pZip);
        if (extract) {
          Check(engine.CollectEntries(source));
          Check(m_page->ExtractEntries(names.extractionFolder, source));
        }
        // The collected lists would make the rebuild hold every member twice.
        engine.m_headerOffsets.clear();
        engine.m_entries.clear();
        Succeeded(engine.RepairArchive(source, names.writtenPath, workingFile));
        break;
      }
      case kArchiveRar: {
        SlotGuard<rar> guard(m_page->m_pRar);
        Succeeded(MakeEngine(m_page->m_pRar).RepairArchive(source, names.writtenPath));
        break;
      }
      case kArchiveTar: {
        SlotGuard<tar> guard(m_page->m_pTar);
        tar& engine = MakeEngine(m_page->m_pTar);
        engine.m_bAdvanceScan = theApp.advanceScanning == 1 ? 1 : 0;
        if (extract) {
          Check(engine.CollectEntries(source));
          Check(m_page->ExtractEntries(names.extractionFolder, source));
        }
        engine.m_headerOffsets.clear();
        engine.m_entries.clear();
        Succeeded(engine.RepairArchive(source, names.writtenPath));
        break;
      }
      case kArchiveTarGz: {
        SlotGuard<tar> guard(m_page->m_pTarGz);
        tar& engine = MakeEngine(m_page->m_pTarGz);
        engine.m_bAdvanceScan = theApp.advanceScanning == 1 ? 1 : 0;
        Succeeded(engine.RepairGzipArchive(source, names.writtenPath, workingFile));
        engine.m_headerOffsets.clear();
        engine.m_entries.clear();
        // The members come from the written .tar; no repair follows: the
        // .tar is the output.
        if (extract) {
          Check(engine.CollectEntries(names.writtenPath));
          Check(m_page->ExtractEntries(names.extractionFolder, names.writtenPath));
        }
        break;
      }
      case kArchive7z: {
        SlotGuard<sevenZ> guard(m_page->m_pSevenZ);
        Succeeded(MakeEngine(m_page->m_pSevenZ).RepairArchive(source, names.writtenPath));
        break;
      }
      default:
        m_fileFailed = true;
        break;
    }
  }

  CKelvoraSaveFilesDlg* m_page;
  PageNotifyWindow m_notify;
  bool m_fileFailed = false;
  QStringList m_failedFiles;
};

}  // namespace

void SaveMultipleThreadProc(CKelvoraSaveFilesDlg* page) { MultipleSave(page).Run(); }
