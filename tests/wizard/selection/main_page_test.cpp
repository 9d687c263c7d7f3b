// The main page: its state when it opens, the kind radios and "Advance
// Scanning", the working folder, and what Next stores in the job state.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/selection/archive_rep_proj_dlg.h"
#include "wizard/selection/file_selection_dlg.h"

namespace {

// Creates or truncates the file with one byte; a failed open ends only this helper, and the
// calling test goes on.
void Touch(const QString& path) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write("x");
}

// Kept with its trailing slash, the form that the box and the stored temp folder both use.
QString DefaultFolder() { return TestTempRoot() + "/vorArvTmpVor/"; }

}  // namespace

class MainPageTest : public QObject {
  Q_OBJECT

 private slots:
  // Resets the job fields that each test reads after Next, so no value comes from an earlier test.
  void init() {
    theApp.archiveType = 0;
    theApp.advanceScanning = 0;
    theApp.tempFolder.clear();
  }

  void opensWithZipAndAnEmptiedDefaultFolder() {
    // Left-overs of an earlier run are emptied when the page opens.
    QVERIFY(QDir().mkpath(DefaultFolder() + "old/nested"));
    Touch(DefaultFolder() + "old/nested/stale.tmp");
    Touch(DefaultFolder() + "Archive.txt");

    auto services = std::make_shared<FakeServices>();
    // Set beforehand so the check below proves that building the page clears the running flag.
    theApp.SetRunning(1);
    CKelvoraArchiveRepProjDlg page(services);
    QCOMPARE(theApp.IsRunning(), 0);
    page.show();
    QVERIFY(page.KindRadio(kArchiveZip)->isChecked());
    // Every other kind in the range from kArchiveRar to kArchive7z must start unticked.
    for (int k = kArchiveRar; k <= kArchive7z; ++k) QVERIFY(!page.KindRadio(k)->isChecked());
    QVERIFY(!page.AdvanceScanning()->isChecked());
    QVERIFY(!page.AdvanceScanning()->isEnabled());
    QVERIFY(!page.FolderBox()->isEnabled());
    QCOMPARE(page.FolderBox()->text(), DefaultFolder());
    QCOMPARE(QString::fromStdWString(theApp.tempFolder), DefaultFolder());
    QVERIFY(QDir(DefaultFolder()).exists());
    // Hidden and System are included so dot-files or special entries left in the folder would also
    // count as left-overs.
    QVERIFY(QDir(DefaultFolder()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    QCOMPARE(page.windowTitle(), WindowTitle());
    QCOMPARE(page.size(), QSize(645, 439));
  }

  // Only Tar and Tar.GZ allow Advance Scanning.
  void kindRadiosAndAdvanceScanning_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("advanceAllowed");
    QTest::newRow("Zip") << int(kArchiveZip) << false;
    QTest::newRow("Rar") << int(kArchiveRar) << false;
    QTest::newRow("Tar") << int(kArchiveTar) << true;
    QTest::newRow("Tar.GZ") << int(kArchiveTarGz) << true;
    QTest::newRow("7zip") << int(kArchive7z) << false;
  }

  void kindRadiosAndAdvanceScanning() {
    QFETCH(int, kind);
    QFETCH(bool, advanceAllowed);
    BoxRecorder boxes;
    CKelvoraArchiveRepProjDlg page(std::make_shared<FakeServices>());
    page.show();
    // Start from Tar with the option ticked: every choice unticks it.
    QTest::mouseClick(page.KindRadio(kArchiveTar), Qt::LeftButton);
    page.AdvanceScanning()->setChecked(true);
    // Set to seven so the check after Next can tell a stored value from one left untouched.
    theApp.advanceScanning = 7;

    QTest::mouseClick(page.KindRadio(kind), Qt::LeftButton);
    for (int k = kArchiveZip; k <= kArchive7z; ++k) QCOMPARE(page.KindRadio(k)->isChecked(), k == kind);
    QVERIFY(!page.AdvanceScanning()->isChecked());
    QCOMPARE(page.AdvanceScanning()->isEnabled(), advanceAllowed);

    // Ticks the option where it is allowed, so Next must then store 1.
    if (advanceAllowed) QTest::mouseClick(page.AdvanceScanning(), Qt::LeftButton);
    QTest::mouseClick(page.NextButton(), Qt::LeftButton);
    QCOMPARE(theApp.archiveType, kind);
    // The option is stored for Tar and Tar.GZ only; other kinds keep the old value.
    QCOMPARE(theApp.advanceScanning, advanceAllowed ? 1 : 7);
    QVERIFY(page.FileSelectionPage() != nullptr);
    QVERIFY(page.FileSelectionPage()->isVisible());
    QVERIFY(!page.isVisible());
    QVERIFY(boxes.Boxes().empty());
  }

  // The tick set under Tar must not survive the switch, and Next then stores 0 over the 1 set
  // beforehand.
  void switchingFromTarToTarGzUnticksAdvanceScanning() {
    CKelvoraArchiveRepProjDlg page(std::make_shared<FakeServices>());
    page.show();
    QTest::mouseClick(page.KindRadio(kArchiveTar), Qt::LeftButton);
    QTest::mouseClick(page.AdvanceScanning(), Qt::LeftButton);
    QVERIFY(page.AdvanceScanning()->isChecked());
    QTest::mouseClick(page.KindRadio(kArchiveTarGz), Qt::LeftButton);
    QVERIFY(!page.AdvanceScanning()->isChecked());
    theApp.advanceScanning = 1;
    QTest::mouseClick(page.NextButton(), Qt::LeftButton);
    QCOMPARE(theApp.archiveType, int(kArchiveTarGz));
    QCOMPARE(theApp.advanceScanning, 0);
  }

  void pickedFolderGetsAWorkingSubFolderAndKeepsTheUsersFiles() {
    QTemporaryDir picked;
    Touch(picked.path() + "/thesis.odt");
    QVERIFY(QDir().mkpath(picked.path() + "/photos"));
    Touch(picked.path() + "/photos/cat.jpg");

    BoxRecorder boxes;
    auto services = std::make_shared<FakeServices>();
    // The answer carries trailing spaces; the box below shows the folder without them.
    services->directoryAnswers.push_back(picked.path() + "  ");
    CKelvoraArchiveRepProjDlg page(services);
    page.show();
    QTest::mouseClick(page.BrowseButton(), Qt::LeftButton);
    QCOMPARE(services->directoryTitles, QStringList{"Select location to select temp path."});
    // The box shows the folder actually used.
    QCOMPARE(page.FolderBox()->text(), picked.path() + "/vorArvTmpVor");
    QVERIFY(boxes.Boxes().empty());

    QTest::mouseClick(page.NextButton(), Qt::LeftButton);
    const QString working = picked.path() + "/vorArvTmpVor/";
    QCOMPARE(QString::fromStdWString(theApp.tempFolder), working);
    QVERIFY(QDir(working).exists());

    // Scratch files come and go; the user's own files never do.
    Touch(working + "Archive.txt");
    // Answers yes to the box that closing raises; the close must then quit once and empty the
    // scratch sub-folder only.
    boxes.Answer(platform::IDYES);
    page.FileSelectionPage()->OnClose();
    QCOMPARE(services->quitCount, 1);
    QVERIFY(!QFile::exists(working + "Archive.txt"));
    QVERIFY(QFile::exists(picked.path() + "/thesis.odt"));
    QVERIFY(QFile::exists(picked.path() + "/photos/cat.jpg"));
  }

  // The first browse is cancelled and the second returns a folder that does not exist; both must
  // warn and keep the box as it was.
  void cancelledOrInvalidFolderLeavesTheBoxAndWarns() {
    BoxRecorder boxes;
    auto services = std::make_shared<FakeServices>();
    services->directoryAnswers.push_back(QString());
    services->directoryAnswers.push_back(TestTempRoot() + "/no/such/folder");
    CKelvoraArchiveRepProjDlg page(services);
    page.show();
    const QString before = page.FolderBox()->text();
    for (int attempt = 0; attempt < 2; ++attempt) {
      boxes.Clear();
      QTest::mouseClick(page.BrowseButton(), Qt::LeftButton);
      QCOMPARE(page.FolderBox()->text(), before);
      QCOMPARE(boxes.Boxes().size(), size_t(1));
      QCOMPARE(boxes.Boxes()[0].text, QString("Please select valid folder path."));
      QCOMPARE(boxes.Boxes()[0].caption, WindowTitle());
      QCOMPARE(boxes.Boxes()[0].type, platform::MB_ICONINFORMATION);
    }
  }

  // No job may run without a working folder: Next refuses a box that is
  // empty (start-up could not make the default folder) or names a folder
  // that cannot be made again (the picked folder went), and the browser
  // tells the user when a picked folder cannot take the program's own.
  void noWorkingFolderIsRefused() {
    BoxRecorder boxes;
    QTemporaryDir picked;
    QTemporaryDir taken;
    // A file holds the sub-folder's name in the second picked folder.
    Touch(taken.path() + "/vorArvTmpVor");
    auto services = std::make_shared<FakeServices>();
    services->directoryAnswers.push_back(picked.path());
    services->directoryAnswers.push_back(taken.path());
    CKelvoraArchiveRepProjDlg page(services);
    page.show();
    const std::wstring before = theApp.tempFolder;

    QTest::mouseClick(page.BrowseButton(), Qt::LeftButton);
    const QString shown = page.FolderBox()->text();
    QCOMPARE(shown, picked.path() + "/vorArvTmpVor");
    QTest::mouseClick(page.BrowseButton(), Qt::LeftButton);
    QCOMPARE(boxes.Texts(),
             QStringList{"The temp folder cannot be made in the selected folder. Please select valid folder path."});
    QCOMPARE(page.FolderBox()->text(), shown);
    QVERIFY(QFileInfo(taken.path() + "/vorArvTmpVor").isFile());

    // Tries once with an empty box and once with the first working folder after its picked parent
    // has been removed; Next must refuse both without storing anything or making the folder again.
    for (const QString& box : {QString(), shown}) {
      boxes.Clear();
      picked.remove();
      page.FolderBox()->setText(box);
      QTest::mouseClick(page.NextButton(), Qt::LeftButton);
      QCOMPARE(boxes.Texts(), QStringList{"Please select valid folder path."});
      QVERIFY(theApp.tempFolder == before);
      QVERIFY(!page.FileSelectionPage()->isVisible());
      QVERIFY(page.isVisible());
      QVERIFY(!QFileInfo::exists(shown));
    }
  }

  // No working folder can be made in TMPDIR: the program falls back to
  // /tmp rather than going without one.
  void defaultFolderThatCannotBeMadeFallsBackToTmp() {
    // A temporary folder so deep that no name fits below it.
    const QByteArray oldTmp = qgetenv("TMPDIR");
    QString deep = TestTempRoot() + "/deep";
    while (deep.size() < 4085) deep += "/" + QString(std::min<qsizetype>(200, 4085 - deep.size() - 1), 'd');
    QVERIFY(QDir().mkpath(deep));
    // Points the temporary folder at the deep path for the page built below.
    qputenv("TMPDIR", deep.toLocal8Bit());
    BoxRecorder boxes;
    {
      CKelvoraArchiveRepProjDlg page(std::make_shared<FakeServices>());
      page.show();
      QVERIFY2(page.FolderBox()->text().startsWith("/tmp/vorArvTmpVor"), qPrintable(page.FolderBox()->text()));
      QCOMPARE(QDir::cleanPath(page.FolderBox()->text()), QDir::cleanPath(QString::fromStdWString(theApp.tempFolder)));
      QVERIFY(boxes.Texts().isEmpty());
    }
    qputenv("TMPDIR", oldTmp);
    QVERIFY(QDir(TestTempRoot() + "/deep").removeRecursively());
  }

  // Back only hides the file selection page; the second Next must delete it and show a new one.
  void nextBackNextReplacesTheFileSelectionPage() {
    CKelvoraArchiveRepProjDlg page(std::make_shared<FakeServices>());
    page.show();
    QTest::mouseClick(page.NextButton(), Qt::LeftButton);
    QPointer<CKelvoraFileSelectionDlg> first = page.FileSelectionPage();
    QVERIFY(first);
    QTest::mouseClick(first->BackButton(), Qt::LeftButton);
    QVERIFY(page.isVisible());
    QVERIFY2(first, "Back only hides the page; its parent still holds it");
    QVERIFY(!first->isVisible());
    QTest::mouseClick(page.NextButton(), Qt::LeftButton);
    QVERIFY(first.isNull());
    QVERIFY(page.FileSelectionPage() != nullptr);
    QVERIFY(page.FileSelectionPage()->isVisible());
  }
};

WIZARD_TEST_MAIN(MainPageTest)
#include "main_page_test.moc"
