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
//    earlier files count as taken), made on disk with the working names the
//    engines write under (a file whose output cannot be made is not
//    saved, and why is told), the status line and the bars set, then the
//    kind step under one guard: ZIP and TAR collect and extract the members
//    when asked, empty the engine's lists and repair; TAR.GZ recovers the
//    .tar and, when asked, collects and extracts its members; RAR and 7z
//    repair. The engine goes when the step ends, also after an exception,
//    and so does the ZIP working file. The outputs then get their real
//    names; a file that recovered nothing leaves nothing behind of what its
//    save made, and after a stop nothing that received no member.
// 4. End: the job unmarked, the page reset, a Stop question still open
//    closed, and one closing message: success only when every file's every
//    step succeeded and every member found came back whole; completed with
//    errors when some file was saved; a failure when none was. The files
//    that could not be saved (with why, where known) and the files saved
//    with missing or damaged members are named; after a stop, every output
//    kept. The engines' boxes about a
//    file they cannot read ("Recovery process aborted, ...", "File size is
//    zero, ...") would stop the batch once per file and ask for another
//    file in the middle of it: during the batch they are taken and told
//    here.
//
// Each file is checked as the single-file save checks its file: it must be
// the same file (device, inode, size and times) after its step as before
// it, or it is named among the files not saved, in the single save's words,
// whatever was written. A file whose steps met bytes they could not read is
// never saved whole: its line says how much could not be read.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/kelvora_app.h"
#include "engines/engine_frame.h"
#include "engines/rar/rar.h"
#include "engines/sevenz/seven_z.h"
#include "engines/tar/tar.h"
#include "engines/zip/zip.h"
#include "platform/file.h"
#include "platform/message_box.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "wizard/frame/gui_message_box.h"
#include "wizard/save/file_save_steps.h"
#include "wizard/save/output_naming.h"
#include "wizard/save/save_files_dlg.h"
#include "wizard/save/save_workers.h"

namespace {

// At most this many files of each list are named in the closing message;
// the rest are counted.
constexpr int kFilesNamed = 15;

// Why a file failed, from the engine box taken while it was saved.
QString NoteOfEngineBox(const std::wstring& text) {
  if (text == kAbortMessage) return "recovery process aborted";
  if (text == kEmptyFileMessage) return "file size is zero";
  return {};
}

struct MultipleChoices {
  bool originalFolder = false;
  std::wstring destinationText;
  bool extract = false;
  std::vector<std::wstring> sources;
};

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

void AppendFileList(QString& text, const char* title, const QStringList& files) {
  if (files.isEmpty()) return;
  text += QString("\n\n") + title;
  for (int i = 0; i < files.size() && i < kFilesNamed; ++i) text += "\n" + files[i];
  if (files.size() > kFilesNamed) text += QString("\n... and %1 more.").arg(files.size() - kFilesNamed);
}

// The lists of files that end the closing message.
struct FileLists {
  QStringList failed;
  QStringList partial;
  QStringList numbered;
  // Every output the files saved so far left, for a stop's closing box.
  QStringList kept;
};

QString ClosingMessage(SaveOutcome outcome, bool nothingSaved, const FileLists& files) {
  QString text = SaveOutcomeMessage(outcome, true, nothingSaved);
  if (outcome == SaveOutcome::kStopped) text += "\n\n" + KeptParagraph(files.kept);
  AppendFileList(text, "Files that could not be saved:", files.failed);
  AppendFileList(text, "Files saved with missing or damaged members:", files.partial);
  AppendFileList(text,
                 "Files with members written under numbered names (\"name (2).ext\"), as other members have the "
                 "same names:",
                 files.numbered);
  return text;
}

// A file's line in a list: its path, and a note in brackets when there is one.
QString FileLine(const std::wstring& source, const QString& note) {
  const QString path = BoxQuotedName(source);
  return note.isEmpty() ? path : path + " (" + note + ")";
}

class MultipleSave {
 public:
  explicit MultipleSave(CKelvoraSaveFilesDlg* page)
      : m_page(page), m_notify(page->MakeNotifyWindow()), m_steps(*page, m_file) {}

  void Run() {
    const MultipleChoices choices = m_page->CallOnUi([page = m_page] {
      MultipleChoices read{page->OriginalFolderBox()->isChecked(),
                           page->DestinationEdit()->text().toStdWString(),
                           page->SeparateFolderBox()->isChecked(),
                           {}};
      // The list lives in the multiple files page, this page's parent; it is
      // read here, on its own thread.
      if (const QListWidget* list = theApp.GetMultiList()) {
        read.sources.reserve(list->count());
        for (int row = 0; row < list->count(); ++row) read.sources.push_back(list->item(row)->text().toStdWString());
      }
      return read;
    });
    const int kind = m_page->m_nArchiveType;
    const std::wstring destination =
        choices.originalFolder ? std::wstring() : DestinationFromText(choices.destinationText);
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

    // The engines' boxes about an unreadable file, taken on this thread for
    // the whole batch; other boxes go on to the user.
    platform::ScopedMessageBoxCapture capture([this](const std::wstring& text, const std::wstring&, unsigned) {
      if (NoteOfEngineBox(text).isEmpty()) return false;
      if (m_engineBox.empty()) m_engineBox = text;
      return true;
    });

    bool stopped = false;
    for (int i = 0; i < count; ++i) {
      if (platform::IsRunning() == 0) {
        stopped = true;
        break;
      }
      const std::wstring& source = choices.sources[i];
      m_file = FileRecovery();
      m_repaired = false;
      m_plainData = false;
      m_engineBox.clear();
      bool threw = false;
      // The file as it stood when its step began.
      SourceIdentity before;
      // Lives to the end of this file's turn: it gives the outputs their
      // real names, or removes what no engine filled.
      std::optional<OutputClaim> claim;
      platform::ClearLastWriteError();
      try {
        claim.emplace(source, choices.originalFolder ? SourceFolder(source) : destination, kind, choices.extract);
        const OutputNames& names = claim->Names();
        // Nothing is written when the output itself cannot be made there.
        if (m_steps.TakeClaim(*claim)) {
          const QString status =
              QString("Please wait while %1 is processing....").arg(QString::fromStdWString(names.outputPath));
          m_page->CallOnUi([page = m_page, i, &status] {
            page->StatusLine()->setText(status);
            page->OverallProgress()->setValue(i + 1);
            page->FileProgress()->setValue(0);
            page->FileProgress()->setRange(0, 1000);
          });
          before = IdentifySource(source);
          RunKindStep(kind, source, names, WorkingFilePath(theApp.tempFolder));
        }
      } catch (...) {
        m_file.stepsSucceeded = false;
        threw = true;
      }
      // Also after an exception: the engine counted what it wrote up to it.
      if (m_repaired) m_file.output = m_repairCount;
      if (!m_file.stepsSucceeded) NoteWriteFailure(m_file);
      if (before.known && IdentifySource(source) != before) {
        m_file.sourceChangedDuringSave = true;
        m_file.stepsSucceeded = false;
      }
      FileSaveSteps::RemoveWorkingFile(kind, WorkingFilePath(theApp.tempFolder));
      // A step cut short by the user's Stop is a stop, not a failure.
      const bool fileStopped = platform::IsRunning() == 0;
      const SaveOutcome fileOutcome = DecideFileOutcome(m_file, fileStopped);
      if (claim) {
        m_steps.FinishClaim(*claim, m_plainData, fileStopped, threw);
        claim.reset();
      }
      m_files.kept << KeptLines(m_file);
      if (fileOutcome != SaveOutcome::kFailed) ++m_filesSaved;
      if (m_file.outputsKept) m_outputsKept = true;
      if (const std::int64_t numbered = NumberedMembers(m_file); numbered > 0 && m_file.outputsKept) {
        m_files.numbered << FileLine(source, numbered == 1 ? QString("1 member") : QString("%1 members").arg(numbered));
      }
      if (fileOutcome == SaveOutcome::kFailed) {
        QString note = NoteOfEngineBox(m_engineBox);
        if (m_file.writeError != 0 || m_file.sourceReplaced || m_file.sourceChangedDuringSave ||
            m_file.unreadableBytes > 0 || (note.isEmpty() && m_file.NothingRecovered())) {
          note = RecoveryNote(m_file);
        }
        m_files.failed << FileLine(source, note);
      } else if (fileOutcome == SaveOutcome::kPartial) {
        m_files.partial << FileLine(source, RecoveryNote(m_file));
      }
    }
    if (platform::IsRunning() == 0) stopped = true;
    SaveOutcome outcome = SaveOutcome::kCompleted;
    if (stopped) {
      outcome = SaveOutcome::kStopped;
    } else if (!m_files.failed.isEmpty() && m_filesSaved == 0) {
      outcome = SaveOutcome::kFailed;
    } else if (!m_files.failed.isEmpty() || !m_files.partial.isEmpty()) {
      outcome = SaveOutcome::kPartial;
    }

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
      page->CloseStopQuestion();
    });
    platform::ShowMessageBox(ClosingMessage(outcome, !m_outputsKept, m_files).toStdWString(), platform::kWindowTitle,
                             platform::MB_ICONINFORMATION);
    m_page->CallOnUi([page = m_page] { page->ReturnHome(); });
  }

 private:
  template <class Engine>
  Engine& MakeEngine(std::unique_ptr<Engine>& slot) {
    slot = std::make_unique<Engine>();
    slot->m_hNotifyWnd = &m_notify;
    return *slot;
  }

  void Check(bool ok) {
    if (!ok) m_file.stepsSucceeded = false;
  }

  // The members `engine` collected, from its source; what the engine could
  // not read of it is noted.
  void Collect(const EngineWindow& engine, bool collected) {
    Check(collected);
    m_file.NoteUnreadable(engine);
  }

  void Extract(const EngineWindow& engine, const std::wstring& folder, const std::wstring& source) {
    Check(m_page->ExtractEntries(folder, source));
    m_file.extraction = m_page->m_extracted;
    m_file.NoteUnreadable(engine);
  }

  // Runs the engine's repair, keeping its count for the file's report (the
  // engine goes with the step).
  template <class Engine, class... Args>
  void Repair(Engine& engine, Args&&... args) {
    KeepRepairCount(engine, [&] { return engine.RepairArchive(std::forward<Args>(args)...); });
  }

  // Runs the repair `step` of `engine`; the engine's count is the output's,
  // also when the step throws, and so is what it could not read.
  template <typename Engine, typename Step>
  bool KeepRepairCount(const Engine& engine, Step step) {
    m_repaired = true;
    m_repairCount = RecoveryCount();
    struct KeepCount {
      const Engine& engine;
      RecoveryCount& count;
      FileRecovery& file;
      ~KeepCount() {
        count = engine.m_recovery;
        file.NoteUnreadable(engine);
      }
    } keep{engine, m_repairCount, m_file};
    const bool ok = step();
    m_steps.Succeeded(ok);
    return ok;
  }

  void RunKindStep(int kind, const std::wstring& source, const OutputNames& names, const std::wstring& workingFile) {
    const bool extract = !names.workingFolder.empty();
    switch (kind) {
      case kArchiveZip: {
        SlotGuard<Zip> guard(m_page->m_pZip);
        Zip& engine = MakeEngine(m_page->m_pZip);
        if (extract) {
          Collect(engine, engine.CollectEntries(source));
          Extract(engine, names.workingFolder, source);
        }
        FileSaveSteps::ForgetMembers(engine);
        Repair(engine, source, names.workingOutput, workingFile);
        break;
      }
      case kArchiveRar: {
        SlotGuard<rar> guard(m_page->m_pRar);
        Repair(MakeEngine(m_page->m_pRar), source, names.workingOutput);
        break;
      }
      case kArchiveTar: {
        SlotGuard<tar> guard(m_page->m_pTar);
        tar& engine = MakeEngine(m_page->m_pTar);
        FileSaveSteps::ApplyScanChoice(engine);
        if (extract) {
          Collect(engine, engine.CollectEntries(source));
          Extract(engine, names.workingFolder, source);
        }
        FileSaveSteps::ForgetMembers(engine);
        Repair(engine, source, names.workingOutput);
        break;
      }
      case kArchiveTarGz: {
        SlotGuard<tar> guard(m_page->m_pTarGz);
        tar& engine = MakeEngine(m_page->m_pTarGz);
        FileSaveSteps::ApplyScanChoice(engine);
        const bool recovered =
            KeepRepairCount(engine, [&] { return engine.RepairGzipArchive(source, names.workingOutput, workingFile); });
        if (engine.m_plainData) {
          // A plain .gz: its data is the one member; the claim gives the
          // output the source's name without ".gz".
          m_plainData = true;
          m_steps.ExtractPlainData(engine, names);
          break;
        }
        FileSaveSteps::ForgetMembers(engine);
        // The members are extracted from the written .tar, when there is one.
        if (extract && recovered) {
          Collect(engine, engine.CollectEntries(names.workingOutput));
          Extract(engine, names.workingFolder, names.workingOutput);
        }
        break;
      }
      case kArchive7z: {
        SlotGuard<sevenZ> guard(m_page->m_pSevenZ);
        Repair(MakeEngine(m_page->m_pSevenZ), source, names.workingOutput);
        break;
      }
      default:
        m_file.stepsSucceeded = false;
        break;
    }
  }

  CKelvoraSaveFilesDlg* m_page;
  PageNotifyWindow m_notify;
  // The file being saved: what it recovered, the count its repair left (kept
  // here, as the engine goes with its step), and the first engine box taken
  // while it was saved.
  FileRecovery m_file;
  FileSaveSteps m_steps;
  bool m_repaired = false;
  // The TAR.GZ source held no TAR: its output is the decoded data.
  bool m_plainData = false;
  RecoveryCount m_repairCount;
  std::wstring m_engineBox;
  FileLists m_files;
  // Files saved, whole or not.
  int m_filesSaved = 0;
  // Some file's outputs stay on disk.
  bool m_outputsKept = false;
};

}  // namespace

void SaveMultipleThreadProc(CKelvoraSaveFilesDlg* page) { MultipleSave(page).Run(); }
