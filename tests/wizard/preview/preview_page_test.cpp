// The preview page's own handlers: the engine's three messages, the rows by
// archive kind, icons by file name, and the guards of Stop, Back, Next and
// Close while a job runs. The scans here find nothing; the scans through
// the engines are in preview_scan_test.cpp.
#include <QAbstractItemModel>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScrollBar>
#include <QTableView>
#include <QTextDocumentFragment>

#include "app/core/kelvora_app.h"
#include "engines/rar/rar.h"
#include "engines/zip/zip.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/preview_route.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/frame/use_sh_get_file_info.h"

namespace {

// A file of the kind's extension in which no engine finds anything.
QString NothingFile(int kind) {
  const QString path = TestTempRoot() + "/nothing" + FilesOfKind(kind).extension;
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(600, 'x'));
  return path;
}

QString Cell(const QTableView* list, int row, int column) {
  return list->model()->index(row, column).data().toString();
}

void SendEntry(CKelvoraFilePreviewDlg* page, const std::wstring& name, std::int64_t packed, std::int64_t unpacked) {
  ArchiveEntry entry(name);
  entry.compressedSize = packed;
  entry.uncompressedSize = unpacked;
  page->OnEngineMessage(platform::WM_ADD_ENTRY, reinterpret_cast<platform::WPARAM>(&entry), 0);
}

}  // namespace

class PreviewPageTest : public QObject {
  Q_OBJECT

  PreviewRoute m_route;

  // A preview page of `kind` whose scan has ended.
  CKelvoraFilePreviewDlg* OpenFinished(int kind) {
    CKelvoraFilePreviewDlg* page = m_route.Open(kind, NothingFile(kind));
    if (page != nullptr && !PreviewRoute::WaitForScanEnd(page)) return nullptr;
    return page;
  }

 private slots:
  void cleanup() {
    m_route.Close();
    theApp.DeleteEngines();
    theApp.SetRunning(0);
  }

  void rowsAndColumnsByKind_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QStringList>("secondRow");
    const QStringList three = {"FILENAME", "COMPRESSED_SIZE", "UNCOMPRESSED_SIZE"};
    const QStringList two = {"FILENAME", "UNCOMPRESSED_SIZE"};
    QTest::newRow("Zip") << int(kArchiveZip) << three << QStringList{"dir/b.txt", "-5", "9000000000"};
    QTest::newRow("Rar") << int(kArchiveRar) << three << QStringList{"dir/b.txt", "-5", "9000000000"};
    QTest::newRow("Tar") << int(kArchiveTar) << two << QStringList{"dir/b.txt", "9000000000"};
    QTest::newRow("Tar.GZ") << int(kArchiveTarGz) << two << QStringList{"dir/b.txt", "9000000000"};
    QTest::newRow("7zip") << int(kArchive7z) << three << QStringList{"dir/b.txt", "-5", "9000000000"};
  }

  // Each posted entry becomes one row, appended in order, duplicates kept;
  // the sizes are signed decimals in the kind's columns, each 150 wide, and
  // the name column takes the rest of the list's width.
  void rowsAndColumnsByKind() {
    QFETCH(int, kind);
    QFETCH(QStringList, columns);
    QFETCH(QStringList, secondRow);
    CKelvoraFilePreviewDlg* page = OpenFinished(kind);
    QVERIFY(page != nullptr);
    QTableView* list = page->List();
    QCOMPARE(list->model()->columnCount(), columns.size());
    for (int c = 0; c < columns.size(); ++c) {
      QCOMPARE(list->model()->headerData(c, Qt::Horizontal).toString(), columns[c]);
      if (c > 0) QCOMPARE(list->columnWidth(c), 150);
    }
    const auto nameTakesTheRest = [list, &columns] {
      QCoreApplication::processEvents();
      QCOMPARE(list->columnWidth(0), list->viewport()->width() - 150 * int(columns.size() - 1));
      QCOMPARE(list->horizontalScrollBar()->maximum(), 0);
    };
    nameTakesTheRest();
    QVERIFY(list->columnWidth(0) > 150);
    const int before = page->RowCount();
    SendEntry(page, L"a.txt", 1, 2);
    SendEntry(page, L"dir/b.txt", -5, 9000000000);
    SendEntry(page, L"a.txt", 1, 2);
    page->FlushPendingRows();
    QCOMPARE(page->RowCount(), before + 3);
    QCOMPARE(list->model()->rowCount(), before + 3);
    for (int c = 0; c < columns.size(); ++c) QCOMPARE(Cell(list, before + 1, c), secondRow[c]);
    QCOMPARE(Cell(list, before + 2, 0), QString("a.txt"));
    // The whole text is the cell's tip, for names wider than the column.
    const QString tip = list->model()->index(before + 1, 0).data(Qt::ToolTipRole).toString();
    QCOMPARE(QTextDocumentFragment::fromHtml(tip).toPlainText(), QString("dir/b.txt"));
    QVERIFY(!list->model()->index(before, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    // Still so once the rows need a vertical scroll bar.
    for (int i = 0; i < 60; ++i) SendEntry(page, L"many.txt", 1, 1);
    page->FlushPendingRows();
    QTRY_VERIFY(list->verticalScrollBar()->isVisible());
    nameTakesTheRest();
  }

  // Names that are not plain text in any sense still become rows as they
  // are: bytes 0x80..0xFF as the same code points, a path-looking name.
  void namesAreShownAsTheyCome() {
    CKelvoraFilePreviewDlg* page = OpenFinished(kArchiveZip);
    QVERIFY(page != nullptr);
    const int before = page->RowCount();
    SendEntry(page, std::wstring(L"caf\u00e9\u00ff.TXT"), 0, 0);
    SendEntry(page, L"../../etc/passwd", 0, 0);
    SendEntry(page, L"", 0, 0);
    page->FlushPendingRows();
    QCOMPARE(Cell(page->List(), before, 0), QString::fromStdWString(L"caf\u00e9\u00ff.TXT"));
    QCOMPARE(Cell(page->List(), before + 1, 0), QString("../../etc/passwd"));
    QCOMPARE(Cell(page->List(), before + 2, 0), QString());
  }

  void progressMessages() {
    CKelvoraFilePreviewDlg* page = OpenFinished(kArchiveZip);
    QVERIFY(page != nullptr);
    QProgressBar* bar = page->Progress();
    QCOMPARE(page->OnEngineMessage(platform::WM_PROGRESS_RANGE, 0, 1000), platform::LRESULT(0));
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 1000);
    QCOMPARE(page->OnEngineMessage(platform::WM_PROGRESS_POS, 250, 0), platform::LRESULT(1));
    QCOMPARE(bar->value(), 250);
    // 0 and negative positions change nothing.
    page->OnEngineMessage(platform::WM_PROGRESS_POS, 0, 0);
    page->OnEngineMessage(platform::WM_PROGRESS_POS, static_cast<platform::WPARAM>(std::uint32_t(-7)), 0);
    QCOMPARE(bar->value(), 250);
    page->OnEngineMessage(platform::WM_PROGRESS_RANGE, 0, 40);
    page->OnEngineMessage(platform::WM_PROGRESS_POS, 39, 0);
    QCOMPARE(bar->maximum(), 40);
    QCOMPARE(bar->value(), 39);
  }

  // One lookup per extension, whatever its case; names without one, and
  // those whose dot is in a folder part, get the generic icon.
  void iconsAreLookedUpOncePerExtension() {
    SystemImageList* images = CUseShGetFileInfo::GetSystemImageList();
    QVERIFY(images != nullptr);
    QCOMPARE(CUseShGetFileInfo::GetSystemImageList(), images);
    const int lookups = images->LookupCount();
    const int png = CUseShGetFileInfo::GetFileIconIndex("photos/a.png");
    QCOMPARE(images->LookupCount(), lookups + 1);
    QCOMPARE(CUseShGetFileInfo::GetFileIconIndex("B.PNG"), png);
    QCOMPARE(CUseShGetFileInfo::GetFileIconIndex("x\\y.Png"), png);
    QCOMPARE(images->LookupCount(), lookups + 1);
    for (const char* name : {"README", "dir.d/file", "folder/", "trailing.", "a.averyveryverylongtailofgarbage"}) {
      QCOMPARE(CUseShGetFileInfo::GetFileIconIndex(name), 0);
    }
    QCOMPARE(images->LookupCount(), lookups + 1);
    CUseShGetFileInfo::GetFileIconIndex("notes.zz9unknown");
    QCOMPARE(CUseShGetFileInfo::GetFileIconIndex("other.zz9unknown"), 0);
    QCOMPARE(images->LookupCount(), lookups + 2);
    QVERIFY(!images->Icon(0).isNull());
    QVERIFY(!images->Icon(png).isNull());
    QVERIFY(images->Icon(images->Count()).isNull());
  }

  void stopAsksOnlyWhileRunning() {
    CKelvoraFilePreviewDlg* page = OpenFinished(kArchiveZip);
    QVERIFY(page != nullptr);
    BoxRecorder boxes;
    page->OnStop();
    QVERIFY(boxes.Boxes().empty());

    theApp.SetRunning(1);
    boxes.Answer(platform::IDNO);
    page->OnStop();
    QCOMPARE(theApp.IsRunning(), 1);
    boxes.Answer(platform::IDYES);
    page->OnStop();
    QCOMPARE(theApp.IsRunning(), 0);
    QCOMPARE(boxes.Boxes().size(), size_t(2));
    QCOMPARE(boxes.Boxes()[0].text, QString(user_text::kStopQuestion));
    QCOMPARE(boxes.Boxes()[0].caption, WindowTitle());
    QCOMPARE(boxes.Boxes()[0].type, platform::MB_YESNO | platform::MB_ICONINFORMATION);
  }

  // While a job runs, Back, Next, Close and the title-bar close say so and
  // change nothing.
  void navigationWaitsForTheJob() {
    CKelvoraFilePreviewDlg* page = OpenFinished(kArchiveZip);
    QVERIFY(page != nullptr);
    auto* held = new rar;
    theApp.rarEngine = held;
    BoxRecorder boxes;
    theApp.SetRunning(1);
    for (QAbstractButton* button :
         {static_cast<QAbstractButton*>(page->BackButton()), static_cast<QAbstractButton*>(page->NextButton()),
          static_cast<QAbstractButton*>(page->CloseButton()),
          static_cast<QAbstractButton*>(page->TitleCloseButton())}) {
      QTest::mouseClick(button, Qt::LeftButton);
    }
    QCOMPARE(boxes.Boxes().size(), size_t(4));
    for (const RecordedBox& box : boxes.Boxes()) {
      QCOMPARE(box.text, QString(user_text::kPleaseWaitRunning));
      QCOMPARE(box.type, platform::MB_ICONINFORMATION);
    }
    QVERIFY(page->isVisible());
    QVERIFY(page->SavePage() == nullptr);
    QCOMPARE(theApp.rarEngine, held);
    QCOMPARE(theApp.IsRunning(), 1);
  }

  // Back empties every engine slot, of every kind, and the list.
  void backEmptiesEnginesAndRows() {
    CKelvoraFilePreviewDlg* page = OpenFinished(kArchiveTar);
    QVERIFY(page != nullptr);
    SendEntry(page, L"a", 1, 1);
    theApp.zipEngine = new Zip;
    theApp.rarEngine = new rar;
    QTest::mouseClick(page->BackButton(), Qt::LeftButton);
    QVERIFY(theApp.zipEngine == nullptr && theApp.rarEngine == nullptr && theApp.tarEngine == nullptr &&
            theApp.tarGzEngine == nullptr && theApp.sevenZipEngine == nullptr);
    QCOMPARE(page->RowCount(), 0);
    QCOMPARE(page->List()->model()->rowCount(), 0);
    QVERIFY(!page->isVisible());
    QVERIFY(m_route.Files()->isVisible());
  }

  // Next opens the save page and keeps the engines; a second Next (after
  // the save page's Back) replaces the first save page.
  void nextOpensANewSavePageEachTime() {
    CKelvoraFilePreviewDlg* page = OpenFinished(kArchiveZip);
    QVERIFY(page != nullptr);
    Zip* engine = theApp.zipEngine;
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    QPointer<WizardPage> first = page->SavePage();
    QVERIFY(first);
    QVERIFY(first->isVisible());
    QVERIFY(!page->isVisible());
    QCOMPARE(theApp.zipEngine, engine);
    first->hide();
    page->show();
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    QVERIFY(first.isNull());
    QVERIFY(page->SavePage() != nullptr);
  }
};

WIZARD_TEST_MAIN(PreviewPageTest)
#include "preview_page_test.moc"
