// The file selection page: its state when it opens, the file dialog, the
// checks of Next for one file, the list branch and page replacement.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/selection/archive_rep_proj_dlg.h"
#include "wizard/selection/file_selection_dlg.h"

namespace {

// Creates a file below TestTempRoot()/files, making its parent folders first, and writes two bytes
// into it; e.g. "x.zip/notes.txt" makes a folder named x.zip holding notes.txt. The path is
// returned even when the open fails.
QString MakeFile(const QString& relative) {
  const QString path = TestTempRoot() + "/files/" + relative;
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write("PK");
  return path;
}

}  // namespace

class FileSelectionTest : public QObject {
  Q_OBJECT

  std::shared_ptr<FakeServices> m_services;
  // Owns the main page; the file selection page under test is reached through it and goes away
  // with it.
  std::unique_ptr<CKelvoraArchiveRepProjDlg> m_main;

  // The main page with `kind`, moved on to a fresh file selection page.
  CKelvoraFileSelectionDlg* OpenPage(int kind) {
    // New services for each page, so the recorded filters and queued answers of one test never
    // reach the next.
    m_services = std::make_shared<FakeServices>();
    m_main = std::make_unique<CKelvoraArchiveRepProjDlg>(m_services);
    m_main->show();
    // Chooses the kind by calling the slot directly, without clicking its radio.
    m_main->OnKindClicked(kind);
    QTest::mouseClick(m_main->NextButton(), Qt::LeftButton);
    return m_main->FileSelectionPage();
  }

 private slots:
  // Drops the main page after each test so no page of an earlier test stays shown.
  void cleanup() { m_main.reset(); }

  void opensWithSingleFileChosen() {
    // Set beforehand so the check below proves that opening the page clears the running flag.
    theApp.SetRunning(1);
    CKelvoraFileSelectionDlg* page = OpenPage(kArchiveZip);
    QCOMPARE(theApp.IsRunning(), 0);
    QVERIFY(page->isVisible());
    QVERIFY(page->SingleRadio()->isChecked());
    QVERIFY(!page->MultipleRadio()->isChecked());
    QVERIFY(page->PathBox()->isEnabled());
    QVERIFY(page->BrowseButton()->isEnabled());
    QCOMPARE(page->windowTitle(), WindowTitle());

    // Choosing the list branch must disable the path box and its browse button; choosing one file
    // again enables them.
    QTest::mouseClick(page->MultipleRadio(), Qt::LeftButton);
    QVERIFY(!page->SingleRadio()->isChecked());
    QVERIFY(!page->PathBox()->isEnabled());
    QVERIFY(!page->BrowseButton()->isEnabled());
    QTest::mouseClick(page->SingleRadio(), Qt::LeftButton);
    QVERIFY(!page->MultipleRadio()->isChecked());
    QVERIFY(page->PathBox()->isEnabled());
  }

  void fileDialogIsFilteredByKind_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("filter");
    QTest::newRow("Zip") << int(kArchiveZip) << "Zip File(s) (*.zip)";
    QTest::newRow("Rar") << int(kArchiveRar) << "RAR File(s) (*.rar)";
    QTest::newRow("Tar") << int(kArchiveTar) << "TAR File(s) (*.tar)";
    // Tar.GZ filters on .gz alone, not on .tar.gz.
    QTest::newRow("Tar.GZ") << int(kArchiveTarGz) << "GZ File(s) (*.gz)";
    QTest::newRow("7zip") << int(kArchive7z) << "7Z File(s) (*.7z)";
  }

  void fileDialogIsFilteredByKind() {
    QFETCH(int, kind);
    QFETCH(QString, filter);
    CKelvoraFileSelectionDlg* page = OpenPage(kind);
    page->PathBox()->setText("typed");
    // Answers are consumed in order: the first browse gets an empty answer and must leave the
    // typed text, the second replaces it.
    m_services->openFileAnswers.push_back(QString());  // cancelled
    m_services->openFileAnswers.push_back("/data/chosen.file");
    QTest::mouseClick(page->BrowseButton(), Qt::LeftButton);
    QCOMPARE(page->PathBox()->text(), QString("typed"));
    QTest::mouseClick(page->BrowseButton(), Qt::LeftButton);
    QCOMPARE(page->PathBox()->text(), QString("/data/chosen.file"));
    // Both browses, cancelled or not, must ask with the kind's filter.
    QCOMPARE(m_services->filters, QStringList({filter, filter}));
  }

  // Accepted rows show the extension matched without regard to case, and even when it appears
  // earlier in the path than the file's own suffix; a folder or FIFO is refused even with a
  // matching name, while a link to a file passes.
  void nextChecksTheOneFile_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("zip") << int(kArchiveZip) << MakeFile("a.zip") << true;
    QTest::newRow("capitals") << int(kArchiveZip) << MakeFile("DATA/BACKUP.ZIP") << true;
    QTest::newRow("extension inside the name") << int(kArchiveTarGz) << MakeFile("a.gz.zip") << true;
    QTest::newRow("inside a folder named x.zip") << int(kArchiveZip) << MakeFile("x.zip/notes.txt") << true;
    QTest::newRow("a folder whose path has it") << int(kArchive7z) << (TestTempRoot() + "/files/set.7z.d") << false;
    QTest::newRow("a folder named like one") << int(kArchiveZip) << (TestTempRoot() + "/files/folder.zip") << false;
    QTest::newRow("a FIFO named like one") << int(kArchiveZip) << (TestTempRoot() + "/files/fifo.zip") << false;
    QTest::newRow("a link to a file") << int(kArchiveZip) << (TestTempRoot() + "/files/link.zip") << true;
    QTest::newRow("other kind's extension") << int(kArchiveRar) << MakeFile("b.zip") << false;
    QTest::newRow("no extension") << int(kArchiveTar) << MakeFile("plain") << false;
    QTest::newRow("missing file") << int(kArchiveZip) << (TestTempRoot() + "/files/missing.zip") << false;
    QTest::newRow("empty box") << int(kArchiveZip) << QString() << false;
  }

  void nextChecksTheOneFile() {
    QFETCH(int, kind);
    QFETCH(QString, path);
    QFETCH(bool, accepted);
    // These paths are made here rather than in the data function; repeating them on later rows
    // leaves the first folder, FIFO or link in place.
    QDir().mkpath(TestTempRoot() + "/files/set.7z.d");
    QDir().mkpath(TestTempRoot() + "/files/folder.zip");
    ::mkfifo(QFile::encodeName(TestTempRoot() + "/files/fifo.zip").constData(), 0600);
    QFile::link(MakeFile("target.zip"), TestTempRoot() + "/files/link.zip");
    BoxRecorder boxes;
    CKelvoraFileSelectionDlg* page = OpenPage(kind);
    // Values that no branch of Next would store, so a refused path can be shown to have changed
    // nothing.
    theApp.selectionMode = 0;
    theApp.selectedFile = L"unchanged";
    page->PathBox()->setText(path);
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    if (accepted) {
      // The preview page that opens may show its engine's messages; none is
      // this page's own.
      for (const RecordedBox& box : boxes.Boxes()) QVERIFY(box.text != user_text::kInvalidFileMessage);
      QCOMPARE(theApp.selectionMode, int(kSelectSingle));
      QCOMPARE(QString::fromStdWString(theApp.selectedFile), path);
      QVERIFY(page->PreviewPage() != nullptr);
      QVERIFY(page->PreviewPage()->isVisible());
      QVERIFY(!page->isVisible());
    } else {
      // A refused path raises exactly one information box with the window title and stays on this
      // page.
      QCOMPARE(boxes.Boxes().size(), size_t(1));
      QCOMPARE(boxes.Boxes()[0].text, QString(user_text::kInvalidFileMessage));
      QCOMPARE(boxes.Boxes()[0].caption, WindowTitle());
      QCOMPARE(boxes.Boxes()[0].type, platform::MB_ICONINFORMATION);
      QCOMPARE(theApp.selectionMode, 0);
      QVERIFY(theApp.selectedFile == L"unchanged");
      QVERIFY(page->PreviewPage() == nullptr);
      QVERIFY(page->isVisible());
    }
  }

  // With the list branch chosen, Next ignores the path box entirely and clears the stored single
  // file.
  void multipleFilesSkipsTheChecks() {
    BoxRecorder boxes;
    CKelvoraFileSelectionDlg* page = OpenPage(kArchiveRar);
    page->PathBox()->setText("not even a path");
    theApp.selectedFile = L"old";
    QTest::mouseClick(page->MultipleRadio(), Qt::LeftButton);
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    QVERIFY(boxes.Boxes().empty());
    QCOMPARE(theApp.selectionMode, int(kSelectMultiple));
    QVERIFY(theApp.selectedFile.empty());
    QVERIFY(page->MultipleFilesPage() != nullptr);
    QVERIFY(page->MultipleFilesPage()->isVisible());
    QVERIFY(page->PreviewPage() == nullptr);
  }

  // Each branch keeps its own page: a detour through the list page leaves the first preview alive,
  // and only a new Next on the single branch replaces it.
  void nextBackNextReplacesOnlyThatBranchsPage() {
    CKelvoraFileSelectionDlg* page = OpenPage(kArchiveZip);
    page->PathBox()->setText(MakeFile("again.zip"));
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    QPointer<WizardPage> firstPreview = page->PreviewPage();
    QVERIFY(firstPreview);
    // The preview's scan refuses Back until it has ended.
    QTRY_COMPARE(theApp.IsRunning(), 0);
    QTest::mouseClick(firstPreview->BackButton(), Qt::LeftButton);
    QVERIFY(page->isVisible());
    QVERIFY(!firstPreview->isVisible());

    QTest::mouseClick(page->MultipleRadio(), Qt::LeftButton);
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    QVERIFY2(firstPreview, "the other branch's page stays");
    QTest::mouseClick(page->MultipleFilesPage()->BackButton(), Qt::LeftButton);

    QTest::mouseClick(page->SingleRadio(), Qt::LeftButton);
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    // QPointer becomes null once its object is destroyed, so this proves the old preview was
    // deleted, not merely hidden.
    QVERIFY(firstPreview.isNull());
    QVERIFY(page->PreviewPage() != nullptr);
    QVERIFY(page->PreviewPage()->isVisible());
  }
};

WIZARD_TEST_MAIN(FileSelectionTest)
#include "file_selection_test.moc"
