// The road a user takes to the preview page: the main page with an archive
// kind (and "Advance Scanning"), the file selection page with one file,
// then Next. Used by the preview tests and the preview benchmark.
#pragma once

#include <QString>
#include <memory>

#include "wizard/selection/archive_rep_proj_dlg.h"
#include "wizard/preview/file_preview_dlg.h"
#include "wizard/selection/file_selection_dlg.h"

class CKelvoraSaveFilesDlg;
class FakeServices;

class PreviewRoute {
 public:
  PreviewRoute();
  ~PreviewRoute();

  // Opens the preview of `path` as `kind`; nullptr when the file selection
  // page refused the file.
  CKelvoraFilePreviewDlg* Open(int kind, const QString& path, bool advanceScanning = false);
  // The main page with `kind`, moved on to the file selection page.
  CKelvoraFileSelectionDlg* OpenFileSelection(int kind, bool advanceScanning = false);
  // Opens a preview page for `path` without the file selection page's
  // checks (a path that vanished after it was chosen, say).
  CKelvoraFilePreviewDlg* OpenUnchecked(int kind, const QString& path);
  // Opens the preview of `path` as `kind` and goes on to the save page as
  // NextToSavePage does; nullptr when a step failed.
  CKelvoraSaveFilesDlg* OpenSavePage(int kind, const QString& path);
  // Runs the preview to its end and presses Next: the save page shown, or
  // nullptr when a step failed.
  static CKelvoraSaveFilesDlg* NextToSavePage(CKelvoraFilePreviewDlg* preview);
  // Runs the event loop until the page's worker has returned; false after
  // `timeoutMs`.
  static bool WaitForScanEnd(CKelvoraFilePreviewDlg* page, int timeoutMs = 20000);
  // Serves the worker's calls one pass at a time until the page holds a
  // row, so the worker is still in the middle of its scan when this
  // returns (it waits for this thread's next pass); false after
  // `timeoutMs`.
  static bool WaitForFirstRow(CKelvoraFilePreviewDlg* page, int timeoutMs = 20000);

  CKelvoraArchiveRepProjDlg* Main() const { return m_main.get(); }
  CKelvoraFileSelectionDlg* Files() const { return m_main ? m_main->FileSelectionPage() : nullptr; }
  // Ends the whole chain of pages.
  void Close() {
    m_unchecked.reset();
    m_main.reset();
  }

 private:
  std::shared_ptr<FakeServices> m_services;
  std::unique_ptr<CKelvoraArchiveRepProjDlg> m_main;
  std::unique_ptr<WizardPage> m_unchecked;
};
