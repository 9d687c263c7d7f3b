/*
 * Builds the preview page as a CKelvoraFilePreviewDlg given `parent`; the returned pointer owns
 * it.
 */
#include "wizard/preview/file_preview_dlg.h"
#include "wizard/frame/page_factory.h"

std::unique_ptr<WizardPage> CreatePreviewPage(WizardPage* parent) {
  return std::make_unique<CKelvoraFilePreviewDlg>(parent);
}
