/*
 * Makes the wizard's save page under `parent`, handing ownership to the caller.
 */
#include "wizard/frame/page_factory.h"
#include "wizard/save/save_files_dlg.h"

std::unique_ptr<WizardPage> CreateSavePage(WizardPage* parent) {
  return std::make_unique<CKelvoraSaveFilesDlg>(parent);
}
