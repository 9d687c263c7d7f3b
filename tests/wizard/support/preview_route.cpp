#include "tests/wizard/support/preview_route.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/page_factory.h"

PreviewRoute::PreviewRoute() = default;

PreviewRoute::~PreviewRoute() {
  m_unchecked.reset();
  m_main.reset();
}

CKelvoraFilePreviewDlg* PreviewRoute::Open(int kind, const QString& path, bool advanceScanning) {
  m_unchecked.reset();
  m_main.reset();
  m_services = std::make_shared<FakeServices>();
  m_main = std::make_unique<CKelvoraArchiveRepProjDlg>(m_services);
  m_main->show();
  QTest::mouseClick(m_main->KindRadio(kind), Qt::LeftButton);
  if (advanceScanning) QTest::mouseClick(m_main->AdvanceScanning(), Qt::LeftButton);
  QTest::mouseClick(m_main->NextButton(), Qt::LeftButton);
  CKelvoraFileSelectionDlg* files = m_main->FileSelectionPage();
  if (files == nullptr) return nullptr;
  files->PathBox()->setText(path);
  QTest::mouseClick(files->NextButton(), Qt::LeftButton);
  return qobject_cast<CKelvoraFilePreviewDlg*>(files->PreviewPage());
}

CKelvoraFilePreviewDlg* PreviewRoute::OpenUnchecked(int kind, const QString& path) {
  // Any existing file gets the route as far as the file selection page.
  if (Open(kind, QCoreApplication::applicationFilePath()) == nullptr && Files() == nullptr) return nullptr;
  WaitForScanEnd(qobject_cast<CKelvoraFilePreviewDlg*>(Files()->PreviewPage()));
  theApp.selectedFile = path.toStdWString();
  m_unchecked = CreatePreviewPage(Files());
  Files()->ShowChildPage(m_unchecked.get());
  return qobject_cast<CKelvoraFilePreviewDlg*>(m_unchecked.get());
}

bool PreviewRoute::WaitForScanEnd(CKelvoraFilePreviewDlg* page, int timeoutMs) {
  if (page == nullptr) return false;
  QDeadlineTimer deadline(timeoutMs);
  while (page->ScanThreadActive()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // The rows the list has not drawn yet, and the last posted calls.
  QCoreApplication::processEvents();
  page->FlushPendingRows();
  return true;
}
