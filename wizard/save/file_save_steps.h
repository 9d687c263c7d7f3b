// The steps of one file's save that the single-file and the multiple-files
// save workers take alike (wizard/save/save_single_worker.cpp and
// save_multiple_worker.cpp): taking the output claim's word, marking a step's
// result, the plain .gz's one member, emptying an engine's member lists
// before its repair, and the ends of the output and the ZIP working file.
//
// Lifetime and thread: a worker keeps one for its run, on its own thread;
// `page` and `file` outlive it. `file` is the record of the file being
// saved, which the multiple-files worker starts afresh for every file.
#pragma once

#include <string>

#include "wizard/save/save_workers.h"

class CKelvoraSaveFilesDlg;
class tar;

class FileSaveSteps {
 public:
  FileSaveSteps(CKelvoraSaveFilesDlg& page, FileRecovery& file) : m_page(page), m_file(file) {}
  FileSaveSteps(const FileSaveSteps&) = delete;
  FileSaveSteps& operator=(const FileSaveSteps&) = delete;

  // False when the claim could not make the output: the file records why,
  // and nothing is to be written. An extraction folder that could not be
  // made fails the steps, but the output is still written.
  bool TakeClaim(const OutputClaim& claim);
  // An engine step's result; a success fills the file's bar.
  void Succeeded(bool ok);
  // A plain .gz: its data, in `names.workingOutput`, is extracted as the one
  // member into the working extraction folder, when one was asked for.
  void ExtractPlainData(tar& engine, const OutputNames& names);
  // Gives the outputs their real names and notes in the file where they
  // stand. A save that recovered nothing leaves nothing of what it made; a
  // stopped one keeps each output that holds a member; after an exception
  // the count may fall short of what was written, so the outputs stay.
  // `plainData`: the output is a plain .gz's data.
  void FinishClaim(OutputClaim& claim, bool plainData, bool stopped, bool threw);

  // The lists a preview or a collection left in `engine`: the rebuild would
  // hold every member twice.
  template <class Engine>
  static void ForgetMembers(Engine& engine) {
    engine.m_headerOffsets.clear();
    engine.m_entries.clear();
  }
  // The job's advanced-scan choice, for a TAR or TAR.GZ engine.
  static void ApplyScanChoice(tar& engine);
  // ZIP's repair writes a working file of its own; it goes when the kind
  // step ends, however it ended.
  static void RemoveWorkingFile(int kind, const std::wstring& workingFile);

 private:
  CKelvoraSaveFilesDlg& m_page;
  FileRecovery& m_file;
};
