// The preview scan worker: runs the engine of the page's archive kind on
// the page's one file, so that every member the engine finds reaches the
// page as a list row, and leaves the page in its finished state.
//
// The engine it makes is kept in the job state's slot of the kind (an
// engine of that kind from an earlier preview is deleted first); the save
// worker goes on with it. For TAR.GZ the gzip data is first recovered into
// a temporary .tar in the working folder, and that .tar is listed.
//
// Ends:
// - normal (the engine's preview returned true; for TAR.GZ once the gzip
//   step succeeded, and for 7z always): the page shows a finished scan
//   (ShowScanEnd with `finished`) and the worker returns 1.
// - early (a false result otherwise, or any exception): the page shows a
//   scan that did not finish, the running flag is cleared, and the worker
//   returns 0.
// Either way a Stop question still open is closed.
//
// Thread: runs on its own thread, started once by the page, which also sets
// the running flag. Every call into the page is a synchronous call into the
// user-interface thread; the page keeps itself and the engines alive until
// this returns.
#pragma once

#include <cstdint>
#include <string>

#include "platform/notify_window.h"

class QObject;

// What the scan worker needs of the page that shows the scan. The page
// implements it and outlives the worker; the worker calls every member but
// UiContext on the user-interface thread, through CallOnUiThread.
class ScanPage {
 public:
  // How a scan ended, for the page's closing texts.
  struct End {
    // The engine ran its course (false: the scan did not finish).
    bool finished = false;
    // The user's Stop ended it.
    bool stopped = false;
    // Bytes of the file the engine could not read (it went on past them
    // as if they were zeros).
    std::int64_t unreadableBytes = 0;
  };

  // The object whose thread serves the worker's calls (the page itself).
  virtual QObject* UiContext() = 0;
  // The engine's messages; WM_ADD_ENTRY's wParam points to an ArchiveEntry
  // valid during the call.
  virtual platform::LRESULT OnEngineMessage(platform::UINT message, platform::WPARAM wParam,
                                            platform::LPARAM lParam) = 0;
  // The scan begins: progress 0 of 1000, the bar and Stop shown.
  virtual void ShowScanRunning() = 0;
  // A step whose false result still ends the scan normally: the bar and
  // Stop hidden; the worker clears the running flag itself.
  virtual void HideScanControls() = 0;
  // The scan is over and every row has been handed over: the page shows
  // the count (and how much of the file could not be read) and the hint
  // that fits `end`. A finished scan also resets the scan controls, running
  // flag included, and closes a Stop question.
  virtual void ShowScanEnd(End end) = 0;
  // Closes a Stop question still open (WizardPage::CloseStopQuestion).
  virtual void CloseScanStopQuestion() = 0;

 protected:
  ~ScanPage() = default;
};

// The scan's inputs, as the page had them when the worker started.
struct ScanInputs {
  int archiveType = 0;
  std::wstring sourceFile;
  // The working folder, ending with the path separator.
  std::wstring tempFolder;
};

int ScanThreadProc(ScanPage& page, const ScanInputs& inputs);

// Makes an empty file named "Tmp", hexadecimal digits and ".tmp" in
// `folder` (ending with the path separator), as a unique name that nobody
// else takes meanwhile, and returns its path; empty when no such file can
// be made (no such folder, say). The name's ".tar" form is free too.
std::wstring MakeTempFileName(const std::wstring& folder);
