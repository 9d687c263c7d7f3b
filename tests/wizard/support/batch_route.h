// The road a user takes to the save page of a list of files: the multiple
// files page of an archive kind with the files listed, then Next.
#pragma once

#include <QStringList>
#include <memory>

#include "wizard/frame/wizard_page.h"
#include "wizard/multiple/multiple_files_dlg.h"

class CKelvoraSaveFilesDlg;
class FakeServices;

class BatchRoute {
 public:
  BatchRoute();
  ~BatchRoute();

  // Lists `sources` on a new multiple files page of `kind` and presses
  // Next: the save page, or nullptr when the page did not move on.
  CKelvoraSaveFilesDlg* Open(int kind, const QStringList& sources);
  // The page the multiple files page was opened from.
  WizardPage* Root() const { return m_root.get(); }
  // Ends the multiple files page, then the page it was opened from.
  void Close();

 private:
  std::shared_ptr<FakeServices> m_services;
  std::unique_ptr<WizardPage> m_root;
  std::unique_ptr<CKelvoraMultipleFilesDlg> m_files;
};
