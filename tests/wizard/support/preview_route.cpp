/*
 * Walks the wizard by simulated clicks from a new main page with fake services through the file
 * selection page to a preview or save page, and polls the event loop until a preview's scan
 * reaches a row or its end. The route holds the main page and any preview opened unchecked; every
 * open discards both first, the unchecked page always before the main page.
 */
#include "tests/wizard/support/preview_route.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/frame/page_factory.h"
#include "wizard/save/save_files_dlg.h"

PreviewRoute::PreviewRoute() = default;

PreviewRoute::~PreviewRoute() {
  m_unchecked.reset();
  m_main.reset();
}

CKelvoraFileSelectionDlg* PreviewRoute::OpenFileSelection(int kind, bool advanceScanning) {
  m_unchecked.reset();
  m_main.reset();
  // Each run gets new fake services; none of the previous chain's are reused.
  m_services = std::make_shared<FakeServices>();
  m_main = std::make_unique<CKelvoraArchiveRepProjDlg>(m_services);
  m_main->show();
  QTest::mouseClick(m_main->KindRadio(kind), Qt::LeftButton);
  if (advanceScanning) QTest::mouseClick(m_main->AdvanceScanning(), Qt::LeftButton);
  QTest::mouseClick(m_main->NextButton(), Qt::LeftButton);
  return m_main->FileSelectionPage();
}

CKelvoraFilePreviewDlg* PreviewRoute::Open(int kind, const QString& path, bool advanceScanning) {
  CKelvoraFileSelectionDlg* files = OpenFileSelection(kind, advanceScanning);
  if (files == nullptr) return nullptr;
  files->PathBox()->setText(path);
  QTest::mouseClick(files->NextButton(), Qt::LeftButton);
  return qobject_cast<CKelvoraFilePreviewDlg*>(files->PreviewPage());
}

CKelvoraFilePreviewDlg* PreviewRoute::OpenUnchecked(int kind, const QString& path) {
  if (OpenFileSelection(kind) == nullptr) return nullptr;
  // Sets the selection the file selection page would have made, then builds and shows the preview
  // under it directly, so none of that page's checks on the path run.
  theApp.selectionMode = kSelectSingle;
  theApp.selectedFile = path.toStdWString();
  m_unchecked = CreatePreviewPage(Files());
  Files()->ShowChildPage(m_unchecked.get());
  return qobject_cast<CKelvoraFilePreviewDlg*>(m_unchecked.get());
}

bool PreviewRoute::WaitForFirstRow(CKelvoraFilePreviewDlg* page, int timeoutMs) {
  if (page == nullptr) return false;
  QDeadlineTimer deadline(timeoutMs);
  // The row count is tested before the thread state, so a row that arrived as the worker ended
  // still counts; a worker that ends with no row gives false at once instead of waiting out the
  // timeout.
  while (page->RowCount() == 0) {
    if (deadline.hasExpired() || !page->ScanThreadActive()) return false;
    QCoreApplication::processEvents();
  }
  return true;
}

bool PreviewRoute::WaitForScanEnd(CKelvoraFilePreviewDlg* page, int timeoutMs) {
  if (page == nullptr) return false;
  QDeadlineTimer deadline(timeoutMs);
  while (page->ScanThreadActive()) {
    if (deadline.hasExpired()) return false;
    // Each pass is capped at 5 ms so the thread state is checked often.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // The rows the list has not drawn yet, and the last posted calls.
  QCoreApplication::processEvents();
  page->FlushPendingRows();
  return true;
}

CKelvoraSaveFilesDlg* PreviewRoute::OpenSavePage(int kind, const QString& path) {
  return NextToSavePage(Open(kind, path));
}

CKelvoraSaveFilesDlg* PreviewRoute::NextToSavePage(CKelvoraFilePreviewDlg* preview) {
  if (preview == nullptr || !WaitForScanEnd(preview)) return nullptr;
  QTest::mouseClick(preview->NextButton(), Qt::LeftButton);
  auto* page = qobject_cast<CKelvoraSaveFilesDlg*>(preview->SavePage());
  // A save page that exists but is not shown counts as a failed step.
  return page != nullptr && page->isVisible() ? page : nullptr;
}
