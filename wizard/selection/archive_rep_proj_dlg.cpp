#include "wizard/selection/archive_rep_proj_dlg.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>

#include "app/core/kelvora_app.h"
#include "platform/path_text.h"
#include "wizard/selection/file_selection_dlg.h"
#include "wizard/selection/job_paths.h"

namespace {

const char* const kInvalidFolderMessage = "Please select valid folder path.";
const char* const kNoWorkingFolderInPickedMessage =
    "The temp folder cannot be made in the selected folder. Please select valid folder path.";

QString WithoutSeparator(QString path) {
  while (path.size() > 1 && path.endsWith(QDir::separator())) path.chop(1);
  return path;
}

}  // namespace

// The job state's question for the files picked as sources, put to a page.
struct CKelvoraArchiveRepProjDlg::PickedSourcesOf {
  const CKelvoraArchiveRepProjDlg* page;
  std::vector<std::wstring> operator()() const { return page->PickedSources(); }
};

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
    m_kindRadios[kind] = radio;
  }

  m_advanceScanning = new QCheckBox("Advance Scanning", this);
  PlaceControl(m_advanceScanning, Dlu(55, 180, 75, 10));

  auto* folderGroup = new QGroupBox("Select Temp path", this);
  folderGroup->setGeometry(Dlu(35, 200, 364, 35));
  m_folderBox = new QLineEdit(this);
  m_folderBox->setEnabled(false);
  m_folderBox->setGeometry(Dlu(42, 213, 314, 14));
  m_browseButton = new ImageButton("...", QString(), this);
  m_browseButton->setGeometry(Dlu(361, 211, 32, 16));
  connect(m_browseButton, &QPushButton::clicked, this, &CKelvoraArchiveRepProjDlg::OnBrowseFolder);

  AddNextButton(Dlu(310, 248, 55, 18));

  // Every emptying of the working folder keeps the files picked as sources.
  theApp.pickedSources = PickedSourcesOf{this};
}

CKelvoraArchiveRepProjDlg::~CKelvoraArchiveRepProjDlg() {
  // A main page made later may have taken the job state's question over.
  const auto* asked = theApp.pickedSources.target<PickedSourcesOf>();
  if (asked != nullptr && asked->page == this) theApp.pickedSources = nullptr;
}

std::vector<std::wstring> CKelvoraArchiveRepProjDlg::PickedSources() const {
  std::vector<std::wstring> picked = ListedFiles(theApp.GetMultiList());
  if (m_pFileSelectionDlg) picked.push_back(m_pFileSelectionDlg->PathBox()->text().toStdWString());
  return picked;
}

void CKelvoraArchiveRepProjDlg::OnInitDialog() {
  m_kindRadios[kArchiveZip]->setChecked(true);
  OnKindClicked(kArchiveZip);

  const std::wstring created = theApp.CreateTempFolder();
  theApp.CleanTempFolder(theApp.tempFolder);
  // When no working folder could be made the box stays empty, and Next
  // refuses it.
  const QString folder = QString::fromStdWString(created);
  if (!folder.isEmpty() && QFileInfo::exists(folder)) m_folderBox->setText(folder);
  m_advanceScanning->setChecked(false);
}

void CKelvoraArchiveRepProjDlg::OnKindClicked(int kind) {
  for (int k = kArchiveZip; k <= kArchive7z; ++k) m_kindRadios[k]->setChecked(k == kind);
  m_advanceScanning->setChecked(false);
  m_advanceScanning->setEnabled(kind == kArchiveTar || kind == kArchiveTarGz);
}

void CKelvoraArchiveRepProjDlg::OnBrowseFolder() {
  // The browser opens in the folder that holds the working folder: choosing
  // it again without moving keeps the working folder as it is, instead of
  // making one inside it. What is picked here is no place for archives, so
  // the archive pickers keep their own last folder.
  const QString box = QDir::cleanPath(QDir::fromNativeSeparators(m_folderBox->text().trimmed()));
  const QString holder = box.isEmpty() ? QString() : QFileInfo(box).path();
  const QString chosen =
      Services().GetExistingDirectory(this, "Select location to select temp path.", holder, false).trimmed();
  if (chosen.isEmpty() || !QFileInfo::exists(chosen)) {
    MessageBox(kInvalidFolderMessage);
    return;
  }
  if (!QFileInfo(chosen).isDir()) return;
  // The working folder itself, chosen from inside its holder: kept as it is.
  if (!box.isEmpty() && QFileInfo(chosen).canonicalFilePath() == QFileInfo(box).canonicalFilePath()) return;
  // The folder actually used: the program's own sub-folder, which alone is
  // ever emptied.
  const std::wstring working = theApp.CreateWorkingFolderIn(chosen.toStdWString());
  if (working.empty()) {
    MessageBox(kNoWorkingFolderInPickedMessage);
    return;
  }
  m_folderBox->setText(WithoutSeparator(QString::fromStdWString(working)));
}

void CKelvoraArchiveRepProjDlg::OnNext() {
  DeleteChildPage(m_pFileSelectionDlg);
  m_pFileSelectionDlg = std::make_unique<CKelvoraFileSelectionDlg>(this);

  for (int k = kArchiveZip; k <= kArchive7z; ++k) {
    if (!m_kindRadios[k]->isChecked()) continue;
    theApp.archiveType = k;
    if (k == kArchiveTar || k == kArchiveTarGz) theApp.advanceScanning = m_advanceScanning->isChecked() ? 1 : 0;
  }

  // The box names the working folder itself (the default one, or the
  // program's sub-folder in a picked folder); it is made again when it has
  // gone, and a box that is empty or names no folder of the user's own that
  // can be had is refused: no job may run without one.
  const std::wstring working = theApp.UseWorkingFolder(m_folderBox->text().toStdWString());
  if (working.empty()) {
    MessageBox(kInvalidFolderMessage);
    return;
  }
  theApp.tempFolder = working;
  ShowChildPage(m_pFileSelectionDlg.get());
}
