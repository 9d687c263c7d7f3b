// The main page: the first page of the wizard and the program's main
// window. The user picks the archive kind, for Tar and Tar.GZ the
// "Advance Scanning" option, and the working folder; Next stores them in
// the job state and opens the file selection page. The page lives until
// the program ends, hidden under the later pages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "wizard/frame/wizard_page.h"

class CKelvoraFileSelectionDlg;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

class CKelvoraArchiveRepProjDlg : public WizardPage {
  Q_OBJECT

 public:
  explicit CKelvoraArchiveRepProjDlg(std::shared_ptr<PageServices> services = nullptr);
  ~CKelvoraArchiveRepProjDlg() override;

  // The kind radios, indexed by archive kind (1 Zip .. 5 7zip); 0 unused.
  QRadioButton* KindRadio(int kind) const { return m_kindRadios[kind]; }
  QCheckBox* AdvanceScanning() const { return m_advanceScanning; }
  QLineEdit* FolderBox() const { return m_folderBox; }
  QPushButton* BrowseButton() const { return m_browseButton; }
  CKelvoraFileSelectionDlg* FileSelectionPage() const { return m_pFileSelectionDlg.get(); }

  // The kind radio handlers: `kind` becomes the only one ticked;
  // "Advance Scanning" is unticked and enabled only for Tar and Tar.GZ.
  void OnKindClicked(int kind);
  // The working-folder browser. A folder picked there gets a working
  // sub-folder of the program's own, which the box then shows.
  void OnBrowseFolder();
  // What the user has picked as sources: the file selection page's box and
  // the list of files.
  std::vector<std::wstring> PickedSources() const;

 protected:
  void OnInitDialog() override;
  void OnNext() override;

 private:
  struct PickedSourcesOf;

  QRadioButton* m_kindRadios[6] = {};
  QCheckBox* m_advanceScanning = nullptr;
  QLineEdit* m_folderBox = nullptr;
  QPushButton* m_browseButton = nullptr;
  std::unique_ptr<CKelvoraFileSelectionDlg> m_pFileSelectionDlg;
};
