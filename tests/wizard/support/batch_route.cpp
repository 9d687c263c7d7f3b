/*
 * Drives a new multiple files page, built over a WizardPage with fake services, from its listed
 * files through Next, and keeps both pages alive until Close, the next Open or destruction.
 */
#include "tests/wizard/support/batch_route.h"

#include <QTest>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/save/save_files_dlg.h"

BatchRoute::BatchRoute() = default;

BatchRoute::~BatchRoute() { Close(); }

CKelvoraSaveFilesDlg* BatchRoute::Open(int kind, const QStringList& sources) {
  Close();
  m_services = std::make_shared<FakeServices>();
  m_root = std::make_unique<WizardPage>(nullptr, m_services);
  // The app-wide kind and multiple selection mode are set before the page is constructed and
  // shown, with no file left chosen from an earlier run.
  theApp.archiveType = kind;
  theApp.selectionMode = kSelectMultiple;
  theApp.selectedFile.clear();
  m_files = std::make_unique<CKelvoraMultipleFilesDlg>(m_root.get());
  m_files->show();
  for (const QString& source : sources) m_files->AppendRow(source, true);
  QTest::mouseClick(m_files->NextButton(), Qt::LeftButton);
  return qobject_cast<CKelvoraSaveFilesDlg*>(m_files->SavePage());
}

void BatchRoute::Close() {
  // The files page was built on m_root, so it is ended first.
  m_files.reset();
  m_root.reset();
}
