// The save workers. The save page's Save handler marks the job running and
// starts one of them on the page's worker thread, with the page as the
// argument:
// - SaveSingleThreadProc saves the one previewed file with the engine the
//   preview left in the job state (wizard/save_single_worker.cpp);
// - SaveMultipleThreadProc repairs every file of the multiple-files list,
//   each with a new engine kept in the page's slot of its kind
//   (wizard/save_multiple_worker.cpp).
//
// Contract with the page (wizard/save_files_dlg.h):
// - The worker runs on its own thread and touches widgets only through
//   page->CallOnUi; the engines get page->MakeNotifyWindow().
// - The running flag is already 1 when the worker starts. The worker clears
//   it when its job ends (also when it returns early) and only after its
//   last engine call; after that it may still show its closing message and
//   call page->ReturnHome() through CallOnUi.
// - The page outlives the worker.
#pragma once

#include <QString>

class CKelvoraSaveFilesDlg;

void SaveSingleThreadProc(CKelvoraSaveFilesDlg* page);
void SaveMultipleThreadProc(CKelvoraSaveFilesDlg* page);

// How a save ended: every step succeeded; the user stopped it; or an engine
// reported a failure (or an exception ended a step). Only a completed save
// is reported as a success.
enum class SaveOutcome { kCompleted, kStopped, kFailed };

// The closing message box of a save of one file (`plural` false) or of a
// list of files (`plural` true).
QString SaveOutcomeMessage(SaveOutcome outcome, bool plural);
// The page's state label at the end of a save.
QString SaveOutcomeState(SaveOutcome outcome);
// The outcome of a job from what its steps reported: `failed` when any
// engine returned false or a step ended with an exception; `stopped` when
// the running flag was found cleared (the user's Stop). A stop wins over a
// failure that it may have caused.
inline SaveOutcome DecideSaveOutcome(bool stopped, bool failed) {
  if (stopped) return SaveOutcome::kStopped;
  return failed ? SaveOutcome::kFailed : SaveOutcome::kCompleted;
}
