// The single-file save: names the outputs, optionally extracts the members
// into a new folder, runs the repair of the archive kind with the engine
// the preview left in the job state, deletes every engine the job state
// holds, reports how the save ended and returns to the main page.
//
// Bytes of the file that could not be read (the engines counted them in
// m_unreadableBytes) keep the save from being a complete one, whatever came
// back: its closing message says how much could not be read.
//
// Steps:
// 1. Destination: the typed folder (tested again: it may have gone since
//    Save) or the source's own folder.
// 2. The source must still be the file the preview read; one changed or
//    replaced since is refused before anything is written.
// 3. Names by the naming rules, made on disk with the working names the
//    engines write under (OutputClaim); an output that cannot be made ends
//    the save here, with why.
// 4. The kind step, under one guard: ZIP and TAR extract first (from the
//    preview's member list, or the whole archive's when the preview did not
//    run to its end), empty the engine's lists and repair; TAR.GZ recovers
//    the .tar with a new engine, collects its members from it and extracts
//    them; RAR and 7z repair.
// 5. End: the outputs get their real names (a save that recovered nothing
//    leaves nothing behind of what it made, a stopped one nothing that
//    received no member), engines deleted, the page
//    reset, the job unmarked, a Stop question still open closed, the
//    outcome shown: success only when every member found came back whole
//    (and was extracted, when asked), every step succeeded and no one
//    stopped it; otherwise what was damaged or could not be recovered is
//    named, or why nothing could be written; after a stop, what was kept.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "app/core/kelvora_app.h"
#include "engines/rar/rar.h"
#include "engines/sevenz/seven_z.h"
#include "engines/tar/tar.h"
#include "engines/zip/zip.h"
#include "platform/file.h"
#include "platform/message_box.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "wizard/save/file_save_steps.h"
#include "wizard/save/output_naming.h"
#include "wizard/save/save_files_dlg.h"
#include "wizard/save/save_workers.h"

namespace {

inline constexpr const wchar_t* kInvalidFolderMessage = L"Please select valid folder path to save files.";

struct PageChoices {
  bool originalFolder = false;
  std::wstring destinationText;
  bool extract = false;
};

void ShowInformation(const std::wstring& text) {
  platform::ShowMessageBox(text, platform::kWindowTitle, platform::MB_ICONINFORMATION);
}

// A source named without a folder is taken from the current folder, so that
// its name and its own folder are known.
std::wstring AbsoluteSource(const std::wstring& source) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(platform::FsPath(source), ec);
  return ec || source.empty() ? source : platform::WideFromPath(absolute);
}

class SingleSave {
 public:
  explicit SingleSave(CKelvoraSaveFilesDlg* page)
      : m_page(page), m_notify(page->MakeNotifyWindow()), m_steps(*page, m_file) {}

  void Run() {
    const PageChoices choices = m_page->CallOnUi([page = m_page] {
      return PageChoices{page->OriginalFolderBox()->isChecked(), page->DestinationEdit()->text().toStdWString(),
                         page->SeparateFolderBox()->isChecked()};
    });
    const int kind = m_page->m_nArchiveType;
    const std::wstring source = AbsoluteSource(m_page->m_strSourceFile);

    std::wstring destination;
    if (!choices.originalFolder) {
      if (!IsExistingFolder(choices.destinationText)) {
        theApp.SetRunning(0);
        ShowInformation(kInvalidFolderMessage);
        return;
      }
      destination = DestinationFromText(choices.destinationText);
    } else {
      destination = SourceFolder(source);
    }
    m_page->CallOnUi([page = m_page] {
      page->FileProgress()->show();
      page->FileProgress()->setValue(0);
      page->FileProgress()->setRange(0, 1000);
      page->StopButton()->show();
      page->SeparateFolderBox()->setEnabled(false);
      page->EnableSaveInputs(false);
    });

    // The members the user saw were found in the file as it was previewed:
    // a file renamed over it since would be cut at the preview's offsets
    // and saved under the old members' names.
    const SourceIdentity previewed = theApp.previewedSource;
    if (previewed.known && IdentifySource(source) != previewed) {
      m_file.sourceReplaced = true;
      m_file.stepsSucceeded = false;
    }

    std::optional<OutputClaim> claim;
    bool threw = false;
    bool stopped = false;
    // Nothing is written when the output itself cannot be made there.
    bool writable = false;
    if (!m_file.sourceReplaced) {
      claim.emplace(source, destination, kind, choices.extract);
      writable = m_steps.TakeClaim(*claim);
    }
    const std::wstring workingFile = WorkingFilePath(theApp.tempFolder);
    if (writable) {
      const OutputNames& names = claim->Names();
      platform::ClearLastWriteError();
      try {
        RunKindStep(kind, source, names, workingFile);
      } catch (...) {
        m_file.stepsSucceeded = false;
        threw = true;
      }
      // Also after an exception: the engine counted what it wrote up to it.
      if (m_repairEngine != nullptr) {
        m_file.output = m_repairEngine->m_recovery;
        m_file.NoteUnreadable(*m_repairEngine);
      }
      if (!m_file.stepsSucceeded) NoteWriteFailure(m_file);
      if (previewed.known && IdentifySource(source) != previewed) {
        m_file.sourceChangedDuringSave = true;
        m_file.stepsSucceeded = false;
      }
      stopped = platform::IsRunning() == 0;
      m_steps.FinishClaim(*claim, m_plainData, stopped, threw);
    }
    FileSaveSteps::RemoveWorkingFile(kind, workingFile);
    claim.reset();
    stopped = stopped || platform::IsRunning() == 0;
    const SaveOutcome outcome = DecideFileOutcome(m_file, stopped);
    QString message = SaveOutcomeMessage(outcome, false, !m_file.outputsKept);
    if (outcome == SaveOutcome::kFailed || outcome == SaveOutcome::kPartial) {
      const QString details = RecoveryDetails(m_file);
      if (!details.isEmpty()) message += "\n\n" + details;
    } else if (outcome == SaveOutcome::kStopped) {
      message += "\n\n" + KeptParagraph(KeptLines(m_file));
    }
    if (m_file.outputsKept) {
      if (const QString numbered = NumberedMembersLine(NumberedMembers(m_file)); !numbered.isEmpty()) {
        message += "\n\n" + numbered;
      }
    }

    theApp.DeleteEngines();
    m_page->CallOnUi([page = m_page, outcome] {
      page->FileProgress()->setValue(0);
      page->FileProgress()->hide();
      page->StopButton()->hide();
      page->StateLabel()->setText(SaveOutcomeState(outcome));
      page->SeparateFolderBox()->setEnabled(true);
    });
    theApp.SetRunning(0);
    m_page->CallOnUi([page = m_page] {
      page->EnableSaveInputs(true);
      page->CloseStopQuestion();
    });
    ShowInformation(message.toStdWString());
    m_page->CallOnUi([page = m_page] { page->ReturnHome(); });
  }

 private:
  template <class Engine>
  Engine& Use(Engine* engine) {
    // A save page is reached only through a preview, which leaves its
    // engine; without one there is nothing to save with.
    if (engine == nullptr) throw std::runtime_error("no engine from the preview");
    engine->m_hNotifyWnd = &m_notify;
    // What the preview could not read is the preview's: the save reads the
    // file again and counts what it meets itself.
    engine->m_unreadableBytes = 0;
    return *engine;
  }

  void Extract(const EngineWindow& engine, const OutputNames& names) {
    if (names.workingFolder.empty()) return;
    if (!m_page->ExtractEntries(names.workingFolder)) m_file.stepsSucceeded = false;
    m_file.extraction = m_page->m_extracted;
    m_file.NoteUnreadable(engine);
  }

  // A preview that was stopped or ended early listed only part of the
  // archive; the save covers all of it, so the members are collected anew.
  template <class Engine>
  void CollectWholeArchive(Engine& engine, const OutputNames& names, const std::wstring& source) {
    if (theApp.previewComplete || names.workingFolder.empty()) return;
    FileSaveSteps::ForgetMembers(engine);
    if (!engine.CollectEntries(source)) m_file.stepsSucceeded = false;
    m_file.NoteUnreadable(engine);
  }

  void RunKindStep(int kind, const std::wstring& source, const OutputNames& names, const std::wstring& workingFile) {
    switch (kind) {
      case kArchiveZip: {
        Zip& engine = Use(theApp.zipEngine);
        CollectWholeArchive(engine, names, source);
        Extract(engine, names);
        FileSaveSteps::ForgetMembers(engine);
        m_repairEngine = &engine;
        m_steps.Succeeded(engine.RepairArchive(source, names.workingOutput, workingFile));
        break;
      }
      case kArchiveRar: {
        rar& engine = Use(theApp.rarEngine);
        m_repairEngine = &engine;
        m_steps.Succeeded(engine.RepairArchive(source, names.workingOutput));
        break;
      }
      case kArchiveTar: {
        tar& engine = Use(theApp.tarEngine);
        FileSaveSteps::ApplyScanChoice(engine);
        CollectWholeArchive(engine, names, source);
        Extract(engine, names);
        FileSaveSteps::ForgetMembers(engine);
        m_repairEngine = &engine;
        m_steps.Succeeded(engine.RepairArchive(source, names.workingOutput));
        break;
      }
      case kArchiveTarGz: {
        // The preview's engine listed its temporary .tar, which the working
        // folder no longer holds: the members come from the written one.
        delete theApp.tarGzEngine;
        theApp.tarGzEngine = nullptr;
        theApp.tarGzEngine = new tar;
        tar& engine = Use(theApp.tarGzEngine);
        FileSaveSteps::ApplyScanChoice(engine);
        m_repairEngine = &engine;
        const bool recovered = engine.RepairGzipArchive(source, names.workingOutput, workingFile);
        m_steps.Succeeded(recovered);
        m_file.NoteUnreadable(engine);
        if (engine.m_plainData) {
          // A plain .gz: its data is the one member; the claim gives the
          // output the source's name without ".gz".
          m_plainData = true;
          m_steps.ExtractPlainData(engine, names);
          break;
        }
        FileSaveSteps::ForgetMembers(engine);
        // The members are extracted from the written .tar, when there is one.
        if (recovered && !names.workingFolder.empty()) {
          if (!engine.CollectEntries(names.workingOutput)) m_file.stepsSucceeded = false;
          theApp.selectedFile = names.workingOutput;
          Extract(engine, names);
        }
        break;
      }
      case kArchive7z: {
        sevenZ& engine = Use(theApp.sevenZipEngine);
        m_repairEngine = &engine;
        m_steps.Succeeded(engine.RepairArchive(source, names.workingOutput));
        break;
      }
      default:
        m_file.stepsSucceeded = false;
        break;
    }
  }

  CKelvoraSaveFilesDlg* m_page;
  PageNotifyWindow m_notify;
  FileRecovery m_file;
  FileSaveSteps m_steps;
  // The TAR.GZ source held no TAR: its output is the decoded data.
  bool m_plainData = false;
  // The engine whose RepairArchive wrote the output; its count is the
  // output's.
  const EngineWindow* m_repairEngine = nullptr;
};

}  // namespace

void SaveSingleThreadProc(CKelvoraSaveFilesDlg* page) { SingleSave(page).Run(); }
