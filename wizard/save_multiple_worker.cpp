// Placeholder until the multiple-files save worker is part of this build:
// ends the job at once and returns to the main page.
#include <QLabel>

#include "app/core/kelvora_app.h"
#include "wizard/save_files_dlg.h"
#include "wizard/save_workers.h"

void SaveMultipleThreadProc(CKelvoraSaveFilesDlg* page) {
  theApp.SetRunning(0);
  page->CallOnUi([page] {
    page->MessageBox("Saving a list of files is not built yet.");
    page->StateLabel()->clear();
  });
}
