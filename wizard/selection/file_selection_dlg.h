// The file selection page: one damaged file (typed or picked in a file
// dialog filtered by the archive kind) or a list of files. Next checks the
// one file and opens the preview page, or opens the multiple-files page.
#pragma once

#include <memory>

#include "wizard/frame/wizard_page.h"

class QLineEdit;
class QPushButton;
class QRadioButton;

inline constexpr const char* kInvalidFileMessage = "Please select valid file path to continue the recovery process.";

// The file dialog's filter and the extension Next looks for, by archive kind.
struct ArchiveKindFiles {
  const char* filter;
  const char* extension;
};
// For kinds 1 to 5; any other kind has neither.
ArchiveKindFiles FilesOfKind(int archiveType);

class CKelvoraFileSelectionDlg : public WizardPage {
  Q_OBJECT

 public:
  explicit CKelvoraFileSelectionDlg(WizardPage* parent);
  ~CKelvoraFileSelectionDlg() override;

  QRadioButton* SingleRadio() const { return m_singleRadio; }
  QRadioButton* MultipleRadio() const { return m_multipleRadio; }
  QLineEdit* PathBox() const { return m_pathBox; }
  QPushButton* BrowseButton() const { return m_browseButton; }
  WizardPage* PreviewPage() const { return m_pPreviewDlg.get(); }
  WizardPage* MultipleFilesPage() const { return m_pMultipleFilesDlg.get(); }

  void OnSingleClicked();
  void OnMultipleClicked();
  // The file dialog of the kind chosen on the main page.
  void OnBrowseFile();

 protected:
  void OnInitDialog() override;
  void OnNext() override;

 private:
  QRadioButton* m_singleRadio = nullptr;
  QRadioButton* m_multipleRadio = nullptr;
  QLineEdit* m_pathBox = nullptr;
  QPushButton* m_browseButton = nullptr;
  std::unique_ptr<WizardPage> m_pPreviewDlg;
  std::unique_ptr<WizardPage> m_pMultipleFilesDlg;
};
