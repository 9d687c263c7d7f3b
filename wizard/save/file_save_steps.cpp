#include "wizard/save/file_save_steps.h"

#include <QProgressBar>
#include <filesystem>
#include <system_error>

#include "app/core/kelvora_app.h"
#include "engines/tar/tar.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "wizard/save/save_files_dlg.h"

bool FileSaveSteps::TakeClaim(const OutputClaim& claim) {
  if (claim.OutputError() != 0) {
    m_file.stepsSucceeded = false;
    m_file.writeError = claim.OutputError();
    m_file.writePath = platform::NativePath(claim.Names().writtenPath);
    return false;
  }
  if (claim.ExtractionFolderFailed()) m_file.stepsSucceeded = false;
  return true;
}

void FileSaveSteps::Succeeded(bool ok) {
  if (!ok) {
    m_file.stepsSucceeded = false;
    return;
  }
  m_page.CallOnUi([page = &m_page] { page->FileProgress()->setValue(1000); });
}

void FileSaveSteps::ExtractPlainData(tar& engine, const OutputNames& names) {
  // A stop before this step: nothing is extracted, and nothing counted.
  if (names.workingFolder.empty() || platform::IsRunning() == 0) return;
  RecoveryCount& extracted = m_page.m_extracted;
  extracted.Reset();
  engine.m_lastExtractDamaged = false;
  if (!engine.ExtractPlainData(names.workingOutput, names.workingFolder))
    extracted.AddLost(engine.m_plainName);
  else if (engine.m_lastExtractDamaged)
    extracted.AddDamaged(engine.m_plainName);
  else
    extracted.AddRecovered();
  m_file.extraction = extracted;
}

void FileSaveSteps::FinishClaim(OutputClaim& claim, bool plainData, bool stopped, bool threw) {
  if (plainData) claim.KeepAsPlainData();
  // A stop keeps what was written before it, but a step it prevented (the
  // repair after a stopped extraction, an extraction not begun) leaves no
  // empty output under a real name. After an exception the counts may fall
  // short of what was written, so everything stays.
  const bool saved = !m_file.NothingRecovered();
  const bool keepOutput = threw || (stopped ? m_file.output.written() > 0 : saved);
  const bool keepFolder = threw || (stopped ? m_file.extraction.written() > 0 : saved);
  m_file.outputsKept = keepOutput || keepFolder;
  claim.Finish(keepOutput, keepFolder);
  if (claim.OutputKept()) m_file.keptOutput = claim.Names().writtenPath;
  if (claim.FolderKept()) m_file.keptFolder = claim.Names().extractionFolder;
}

void FileSaveSteps::ApplyScanChoice(tar& engine) { engine.m_bAdvanceScan = theApp.advanceScanning == 1 ? 1 : 0; }

void FileSaveSteps::RemoveWorkingFile(int kind, const std::wstring& workingFile) {
  if (kind != kArchiveZip) return;
  std::error_code ec;
  std::filesystem::remove(platform::FsPath(workingFile), ec);
}
