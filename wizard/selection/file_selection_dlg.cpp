/*
 * Lets the user give one archive of the kind chosen on the main page, by typing or picking it, or
 * choose to list several files instead. The two radios are not auto-exclusive, so OnSingleClicked
 * and OnMultipleClicked tick one and untick the other. They also enable the path box and browse
 * button only in single mode. Next checks the single path against the kind's extension and the job
 * paths, then stores the mode in the job state. It then shows a freshly made preview page or
 * multiple-files page.
 */
#include "wizard/selection/file_selection_dlg.h"

#include <sys/stat.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>

#include "app/core/kelvora_app.h"
#include "wizard/selection/job_paths.h"
#include "wizard/frame/page_factory.h"

namespace {

// stat follows links, so a link to a regular file passes; an empty path or a failing stat gives
// false.
bool IsRegularFile(const QString& path) {
  struct stat st {};
  return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Tar.GZ checks only for ".gz", so any file named that way is accepted for that kind. Any unknown
// kind gets empty strings, which OnNext then refuses.
ArchiveKindFiles FilesOfKind(int archiveType) {
  switch (archiveType) {
    case kArchiveZip:
      return {"Zip File(s) (*.zip)", ".zip"};
    case kArchiveRar:
      return {"RAR File(s) (*.rar)", ".rar"};
    case kArchiveTar:
      return {"TAR File(s) (*.tar)", ".tar"};
    case kArchiveTarGz:
      return {"GZ File(s) (*.gz)", ".gz"};
    case kArchive7z:
      return {"7Z File(s) (*.7z)", ".7z"};
    default:
      return {"", ""};
  }
}

CKelvoraFileSelectionDlg::CKelvoraFileSelectionDlg(WizardPage* parent) : WizardPage(parent) {
  auto* singleGroup = new QGroupBox(this);
  singleGroup->setGeometry(Dlu(16, 95, 399, 57));
  m_singleRadio = new QRadioButton("Select single file", this);
  m_singleRadio->setAutoExclusive(false);
  PlaceControl(m_singleRadio, Dlu(24, 106, 67, 10));
  m_pathBox = new QLineEdit(this);
  m_pathBox->setGeometry(Dlu(24, 124, 350, 16));
  m_browseButton = new ImageButton("....", QString(), this);
  m_browseButton->setGeometry(Dlu(377, 123, 31, 19));

  auto* multipleGroup = new QGroupBox(this);
  multipleGroup->setGeometry(Dlu(16, 155, 399, 31));
  m_multipleRadio = new QRadioButton("Select multiple files", this);
  m_multipleRadio->setAutoExclusive(false);
  PlaceControl(m_multipleRadio, Dlu(24, 167, 76, 10));

  AddBackButton(Dlu(249, 248, 55, 18));
  AddNextButton(Dlu(309, 248, 55, 18));

  connect(m_singleRadio, &QRadioButton::clicked, this, &CKelvoraFileSelectionDlg::OnSingleClicked);
  connect(m_multipleRadio, &QRadioButton::clicked, this, &CKelvoraFileSelectionDlg::OnMultipleClicked);
  connect(m_browseButton, &QPushButton::clicked, this, &CKelvoraFileSelectionDlg::OnBrowseFile);
}

CKelvoraFileSelectionDlg::~CKelvoraFileSelectionDlg() = default;

void CKelvoraFileSelectionDlg::OnInitDialog() {
  m_singleRadio->setChecked(true);
  OnSingleClicked();
}

void CKelvoraFileSelectionDlg::OnSingleClicked() {
  m_singleRadio->setChecked(true);
  m_pathBox->setEnabled(true);
  m_browseButton->setEnabled(true);
  m_multipleRadio->setChecked(false);
}

void CKelvoraFileSelectionDlg::OnMultipleClicked() {
  m_singleRadio->setChecked(false);
  m_pathBox->setEnabled(false);
  m_browseButton->setEnabled(false);
  m_multipleRadio->setChecked(true);
}

void CKelvoraFileSelectionDlg::OnBrowseFile() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The dialog starts from the box's current text; a cancelled dialog returns empty and the box
  // keeps what it held.
  const QString chosen = Services().GetOpenFileName(this, FilesOfKind(theApp.archiveType).filter, m_pathBox->text());
  QApplication::restoreOverrideCursor();
  if (!chosen.isEmpty()) m_pathBox->setText(chosen);
}

void CKelvoraFileSelectionDlg::OnNext() {
  if (m_singleRadio->isChecked()) {
    const QString path = m_pathBox->text();
    const QString extension = QString::fromLatin1(FilesOfKind(theApp.archiveType).extension).toUpper();
    // The kind's extension may stand anywhere in the path, in any case. The
    // path must name a regular file (or a link to one): a folder, a FIFO or
    // a device of that name would only fail later, in the engine.
    if (extension.isEmpty() || !path.toUpper().contains(extension) || !IsRegularFile(path)) {
      MessageBox(kInvalidFileMessage);
      return;
    }
    // The preview empties the working folder first.
    if (RefuseJobPaths(*this, {path.toStdWString()}, {})) return;
    // The earlier preview page is replaced only once the path has passed every check, so a refused
    // Next leaves it as it was.
    DeleteChildPage(m_pPreviewDlg);
    theApp.selectionMode = kSelectSingle;
    theApp.selectedFile = path.toStdWString();
    m_pPreviewDlg = CreatePreviewPage(this);
    ShowChildPage(m_pPreviewDlg.get());
  }
  // This is not an else: the click handlers keep just one radio ticked, so only one branch runs.
  if (m_multipleRadio->isChecked()) {
    DeleteChildPage(m_pMultipleFilesDlg);
    theApp.selectionMode = kSelectMultiple;
    theApp.selectedFile.clear();
    m_pMultipleFilesDlg = CreateMultipleFilesPage(this);
    ShowChildPage(m_pMultipleFilesDlg.get());
  }
}
