/*
 * Builds the wizard's first page: the archive kind, an advance-scanning option for the TAR kinds,
 * and the temporary folder, then hands over to the file selection page. OnInitDialog ticks Zip and
 * fills the folder box from a newly created temp folder. OnKindClicked keeps exactly one kind
 * radio ticked. OnNext writes the kind, the scanning choice and the working folder into theApp,
 * the state the later pages read, and shows a fresh file selection page only when a working folder
 * is known.
 */
#include "wizard/archive_rep_proj_dlg.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>

#include "app/core/kelvora_app.h"
#include "platform/path_text.h"
#include "wizard/file_selection_dlg.h"

namespace {

const char* const kInvalidFolderMessage = "Please select valid folder path.";

// Adds the separator only when it is missing: "/tmp/x" becomes "/tmp/x/" and "/tmp/x/" stays, so
// both spellings compare equal in OnNext.
QString WithSeparator(QString path) {
  if (!path.endsWith(QDir::separator())) path += QDir::separator();
  return path;
}

}  // namespace

CKelvoraArchiveRepProjDlg::CKelvoraArchiveRepProjDlg(std::shared_ptr<PageServices> services)
    : WizardPage(nullptr, std::move(services)) {
  auto* kindGroup = new QGroupBox("Select file type", this);
  kindGroup->setGeometry(Dlu(24, 53, 383, 189));

  struct KindPlace {
    int kind;
    const char* text;
    int y;
    int width;
  };
  // The y and width values are dialog units; Tar.GZ gets a wider box for its longer label.
  const KindPlace kinds[] = {
      {kArchiveZip, "Zip", 74, 25},       {kArchiveRar, "Rar", 95, 25},  {kArchiveTar, "Tar", 115, 25},
      {kArchiveTarGz, "Tar.GZ", 137, 38}, {kArchive7z, "7zip", 157, 25},
  };
  for (const KindPlace& k : kinds) {
    auto* radio = new QRadioButton(k.text, this);
    // Each radio stands alone; the handlers keep exactly one ticked.
    radio->setAutoExclusive(false);
    PlaceControl(radio, Dlu(55, k.y, k.width, 10));
    const int kind = k.kind;
    connect(radio, &QRadioButton::clicked, this, [this, kind] { OnKindClicked(kind); });
    // OnKindClicked and OnNext walk kArchiveZip to kArchive7z, so every kind in that range needs a
    // radio stored here.
    m_kindRadios[kind] = radio;
  }

  m_advanceScanning = new QCheckBox("Advance Scanning", this);
  PlaceControl(m_advanceScanning, Dlu(55, 180, 75, 10));

  auto* folderGroup = new QGroupBox("Select Temp path", this);
  folderGroup->setGeometry(Dlu(35, 200, 364, 35));
  m_folderBox = new QLineEdit(this);
  // The box is read-only to the user; its text changes only through the browse button or
  // OnInitDialog.
  m_folderBox->setEnabled(false);
  m_folderBox->setGeometry(Dlu(42, 213, 314, 14));
  m_browseButton = new ImageButton("...", QString(), this);
  m_browseButton->setGeometry(Dlu(361, 211, 32, 16));
  connect(m_browseButton, &QPushButton::clicked, this, &CKelvoraArchiveRepProjDlg::OnBrowseFolder);

  AddNextButton(Dlu(310, 248, 55, 18));
}

CKelvoraArchiveRepProjDlg::~CKelvoraArchiveRepProjDlg() = default;

void CKelvoraArchiveRepProjDlg::OnInitDialog() {
  m_kindRadios[kArchiveZip]->setChecked(true);
  OnKindClicked(kArchiveZip);

  // tempFolder is cleaned as it stands after the new folder is made, and is replaced only when the
  // new folder exists on disk.
  const std::wstring created = theApp.CreateTempFolder();
  theApp.CleanTempFolder(theApp.tempFolder);
  const QString folder = QString::fromStdWString(created);
  if (QFileInfo::exists(folder)) {
    m_folderBox->setText(folder);
    // Kept with a separator so OnNext can tell the program's own folder from one the user picked.
    m_defaultFolder = WithSeparator(folder);
    theApp.tempFolder = m_defaultFolder.toStdWString();
  }
  m_advanceScanning->setChecked(false);
}

void CKelvoraArchiveRepProjDlg::OnKindClicked(int kind) {
  for (int k = kArchiveZip; k <= kArchive7z; ++k) m_kindRadios[k]->setChecked(k == kind);
  // Changing the kind always clears the option; only Tar and Tar.GZ can tick it again.
  m_advanceScanning->setChecked(false);
  m_advanceScanning->setEnabled(kind == kArchiveTar || kind == kArchiveTarGz);
}

void CKelvoraArchiveRepProjDlg::OnBrowseFolder() {
  const QString chosen =
      Services().GetExistingDirectory(this, "Select location to select temp path.", m_folderBox->text()).trimmed();
  // An existing path that is not a folder leaves the box unchanged and shows no message; a cancel
  // or a missing path shows the message.
  if (!chosen.isEmpty() && QFileInfo(chosen).isDir()) m_folderBox->setText(chosen);
  if (chosen.isEmpty() || !QFileInfo::exists(chosen)) MessageBox(kInvalidFolderMessage);
}

void CKelvoraArchiveRepProjDlg::OnNext() {
  // The old child page is deleted before a new one is made, so every Next starts the next page
  // afresh.
  DeleteChildPage(m_pFileSelectionDlg);
  m_pFileSelectionDlg = std::make_unique<CKelvoraFileSelectionDlg>(this);

  for (int k = kArchiveZip; k <= kArchive7z; ++k) {
    if (!m_kindRadios[k]->isChecked()) continue;
    theApp.archiveType = k;
    // Only the TAR kinds write advanceScanning; other kinds leave theApp's earlier value in place.
    if (k == kArchiveTar || k == kArchiveTarGz) theApp.advanceScanning = m_advanceScanning->isChecked() ? 1 : 0;
  }

  // The default folder is the program's own; inside a folder the user picked
  // only a sub-folder of the program's own is ever emptied.
  const QString boxText = m_folderBox->text();
  if (!boxText.isEmpty()) {
    const QString folder = WithSeparator(boxText);
    // A typed "/tmp/x" matches a default of "/tmp/x/" because both go through WithSeparator.
    if (folder == m_defaultFolder) {
      if (QFileInfo::exists(folder)) theApp.tempFolder = folder.toStdWString();
    } else if (QFileInfo(boxText).isDir()) {
      // An empty result leaves tempFolder as it was, which may still be the default folder.
      const std::wstring working = theApp.CreateWorkingFolderIn(boxText.toStdWString());
      if (!working.empty()) theApp.tempFolder = working;
    }
  }
  if (theApp.tempFolder.empty()) {
    // No working folder at all: the later pages would put their scratch
    // files wherever the process happens to stand.
    MessageBox(kInvalidFolderMessage);
    return;
  }
  ShowChildPage(m_pFileSelectionDlg.get());
}
