// The save workers. The save page's Save handler marks the job running and
// starts one of them on the page's worker thread, with the page as the
// argument:
// - SaveSingleThreadProc saves the one previewed file with the engine the
//   preview left in the job state (wizard/save/save_single_worker.cpp);
// - SaveMultipleThreadProc repairs every file of the multiple-files list,
//   each with a new engine kept in the page's slot of its kind
//   (wizard/save/save_multiple_worker.cpp).
//
// Contract with the page (wizard/save/save_files_dlg.h):
// - The worker runs on its own thread and touches widgets only through
//   page->CallOnUi; the engines get page->MakeNotifyWindow().
// - The running flag is already 1 when the worker starts. The worker clears
//   it when its job ends (also when it returns early) and only after its
//   last engine call; after that it may still show its closing message and
//   call page->ReturnHome() through CallOnUi.
// - The page outlives the worker.
#pragma once

#include <QString>
#include <QStringList>
#include <list>
#include <string>

#include "engines/engine_frame.h"
#include "wizard/save/output_naming.h"

class CKelvoraSaveFilesDlg;

void SaveSingleThreadProc(CKelvoraSaveFilesDlg* page);
void SaveMultipleThreadProc(CKelvoraSaveFilesDlg* page);

// How a save ended: every member found was recovered; some members could
// not be, or part of the source could not be read (the rest was saved); the
// user stopped it; or nothing was recovered, or an engine reported a
// failure, or an exception ended a step. Only a completed save is reported
// as a success.
enum class SaveOutcome { kCompleted, kPartial, kStopped, kFailed };

// What the save of one file brought back.
struct FileRecovery {
  // The repaired output: members written and members found but not written
  // (7z: the members extracted into its output folder; TAR.GZ: the members
  // of the recovered .tar).
  RecoveryCount output;
  // The separate folder: members extracted and members that could not be;
  // all zero when no extraction was asked for.
  RecoveryCount extraction;
  // False once an engine returned false or a step ended with an exception.
  bool stepsSucceeded = true;
  // Why the output could not be written, when that is what ended a step:
  // the system's error number and the file it was writing (native text).
  int writeError = 0;
  std::string writePath;
  // Bytes of the source that could not be read (given to the engines as
  // zeros): the most any engine step of this save met. A save that met any
  // is never a complete one.
  std::int64_t unreadableBytes = 0;
  // The source is no longer the file that was previewed: found before
  // anything was written (the save was refused), or after it.
  bool sourceReplaced = false;
  bool sourceChangedDuringSave = false;
  // Something this save wrote stays on disk under its real name: the
  // outputs were made and kept when the save ended.
  bool outputsKept = false;
  // Where the save's outputs stand once it has ended; empty when it left
  // none there (nothing written, or nothing kept).
  std::wstring keptOutput;
  std::wstring keptFolder;

  bool NothingRecovered() const { return output.written() == 0 && extraction.written() == 0; }
  // Some member was not written, or written but not whole.
  bool SomethingLost() const {
    return output.lost > 0 || extraction.lost > 0 || output.damaged > 0 || extraction.damaged > 0;
  }
  // Takes what an engine step met: each step reads the same source, so the
  // largest count stands for the save.
  void NoteUnreadable(const EngineWindow& engine) {
    if (engine.m_unreadableBytes > unreadableBytes) unreadableBytes = engine.m_unreadableBytes;
  }
};

// The outcome of one file's save. A stop wins over a failure it may have
// caused; nothing recovered is a failure however the steps ended.
SaveOutcome DecideFileOutcome(const FileRecovery& file, bool stopped);

// The closing message box of a save of one file (`plural` false) or of a
// list of files (`plural` true), without details. `nothingSaved`: a failed
// save left nothing on disk (it was refused, or what it made was removed).
QString SaveOutcomeMessage(SaveOutcome outcome, bool plural, bool nothingSaved = false);
// The page's state label at the end of a save.
QString SaveOutcomeState(SaveOutcome outcome);
// The details of a failed or partial save of one file, for its closing
// message: why nothing was recovered, or for the output and for the
// extraction "N of M members could not be recovered" ("... extracted")
// with the first few names. Empty when there is nothing to tell.
QString RecoveryDetails(const FileRecovery& file);
// What a stopped save kept: a line for the output ("<path>") and one for
// the folder of extracted members ("<folder> (N members extracted)"); none
// when it kept nothing.
QStringList KeptLines(const FileRecovery& file);
// The paragraph a stopped save's closing box ends with: "Kept:" and the
// lines (at most 15, the rest counted), or "Nothing had been written yet."
QString KeptParagraph(const QStringList& lines);
// The same in a few words, for one line of a list of files.
QString RecoveryNote(const FileRecovery& file);
// How many members of the file (its output's and its extraction folder's)
// were written under a numbered name, as another member's name meets
// theirs on disk.
std::int64_t NumberedMembers(const FileRecovery& file);
// The closing message's line on those members; empty when there are none.
QString NumberedMembersLine(std::int64_t numbered);
// Why a file could not be written, in the user's words: the disk is full,
// it is read-only, the name is too long, the folder is gone.
QString WriteFailureReason(int error);
// "The output could not be written in <folder of path>: <reason>."
QString WriteFailureLine(int error, const std::string& path);
// Takes the write failure that ended a step, when there was one, from the
// record the file layer keeps for this thread.
void NoteWriteFailure(FileRecovery& file);
