/*
 * Creates the multiple files page for `parent` and hands its ownership to the caller as a plain
 * WizardPage.
 */
#include "wizard/multiple/multiple_files_dlg.h"
#include "wizard/frame/page_factory.h"

std::unique_ptr<WizardPage> CreateMultipleFilesPage(WizardPage* parent) {
  return std::make_unique<CKelvoraMultipleFilesDlg>(parent);
}
