// The working folder is emptied at fixed points, so no job may run with a
// source or the destination inside it: the wizard refuses them before
// anything is emptied, and a file the user picked as a source survives
// every emptying, Close included.
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QRadioButton>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/selection/archive_rep_proj_dlg.h"
#include "wizard/selection/file_selection_dlg.h"
#include "wizard/selection/job_paths.h"
#include "wizard/multiple/multiple_files_dlg.h"
#include "wizard/save/save_files_dlg.h"

namespace {

// Opens the file for writing, creating or truncating it, and writes two bytes. It returns true
// only if both the open and the two-byte write succeed, so the callers' QVERIFY fails on a setup
// fault rather than later in the test.
bool Touch(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write("PK") == 2;
}

}  // namespace

class WorkingFolderGuardTest : public QObject {
  Q_OBJECT

  std::shared_ptr<FakeServices> m_services;
  // Owns the whole wizard. cleanup() resets it after each test, so every test starts from a
  // freshly built main page.
  std::unique_ptr<CKelvoraArchiveRepProjDlg> m_main;

  // The main page, moved on to the file selection page.
  CKelvoraFileSelectionDlg* OpenFileSelection() {
    // New services for each wizard, so quitCount starts at 0 and CloseOn can expect exactly 1.
    m_services = std::make_shared<FakeServices>();
    m_main = std::make_unique<CKelvoraArchiveRepProjDlg>(m_services);
    m_main->show();
    // The file selection page exists only after Next on the main page, so this click must come
    // before FileSelectionPage() is read.
    QTest::mouseClick(m_main->NextButton(), Qt::LeftButton);
    return m_main->FileSelectionPage();
  }

  // Callers append names such as "sub/mine.zip" with no separator, so the folder string is
  // expected to end with one.
  static QString Work() { return QString::fromStdWString(theApp.tempFolder); }

  // Close answered Yes on `page`: the working folder is emptied.
  void CloseOn(WizardPage* page, BoxRecorder& boxes) {
    // The scratch file is written just before Close; its absence afterwards is the proof that the
    // folder was emptied.
    QVERIFY(Touch(Work() + "scratch.tmp"));
    boxes.Answer(platform::IDYES);
    page->OnClose();
    QCOMPARE(m_services->quitCount, 1);
    QVERIFY(!QFile::exists(Work() + "scratch.tmp"));
  }

 private slots:
  // Runs after every test function. It clears the selected file and the running flag, which a page
  // may have left set, so the next test starts clean.
  void cleanup() {
    m_main.reset();
    theApp.selectedFile.clear();
    theApp.SetRunning(0);
  }

  void aSourceInTheWorkingFolderIsRefusedAndKept() {
    // The first pass picks the file by its own path. The second picks it through a link that lies
    // outside the working folder but points inside, so the guard must judge the link's target, not
    // its name.
    for (const bool throughALink : {false, true}) {
      BoxRecorder boxes;
      CKelvoraFileSelectionDlg* files = OpenFileSelection();
      QVERIFY(QDir().mkpath(Work() + "sub"));
      const QString inside = Work() + "sub/mine.zip";
      QVERIFY(Touch(inside));
      QString picked = inside;
      if (throughALink) {
        picked = TestTempRoot() + "/link-to-mine.zip";
        // QFile::link fails when the link name already exists, so any link left from an earlier
        // run is removed first.
        QFile::remove(picked);
        QVERIFY(QFile::link(inside, picked));
      }
      files->PathBox()->setText(picked);
      QTest::mouseClick(files->NextButton(), Qt::LeftButton);
      QCOMPARE(boxes.Texts(), QStringList{user_text::kSourceInWorkingFolderMessage});
      // No preview page was built, so Next did not advance.
      QVERIFY(files->PreviewPage() == nullptr);
      QVERIFY(files->isVisible());
      CloseOn(files, boxes);
      QVERIFY2(QFile::exists(inside), throughALink ? "picked through a link" : "picked by its name");
      // Deleting the file here also keeps the working folder clean for the second pass.
      QVERIFY(QFile::remove(inside));
    }
  }

  void aListedFileInTheWorkingFolderIsRefusedAndKept() {
    BoxRecorder boxes;
    CKelvoraFileSelectionDlg* files = OpenFileSelection();
    QTest::mouseClick(files->MultipleRadio(), Qt::LeftButton);
    QTest::mouseClick(files->NextButton(), Qt::LeftButton);
    auto* list = qobject_cast<CKelvoraMultipleFilesDlg*>(files->MultipleFilesPage());
    QVERIFY(list != nullptr);
    const QString outside = TestTempRoot() + "/outside.zip";
    const QString inside = Work() + "listed.zip";
    QVERIFY(Touch(outside) && Touch(inside));
    // Only the second row lies inside the working folder, yet the whole list is refused with a
    // single message.
    list->AppendRow(outside, false);
    list->AppendRow(inside, false);
    QTest::mouseClick(list->NextButton(), Qt::LeftButton);
    QCOMPARE(boxes.Texts(), QStringList{user_text::kSourceInWorkingFolderMessage});
    QVERIFY(list->SavePage() == nullptr);
    CloseOn(list, boxes);
    QVERIFY(QFile::exists(inside));
    QVERIFY(QFile::remove(inside));
  }

  void aDestinationInTheWorkingFolderIsRefusedBeforeAnythingIsEmptied() {
    BoxRecorder boxes;
    OpenFileSelection();
    // The save page is built directly, so the app state it reads is set by hand: a single zip
    // source outside the working folder.
    theApp.archiveType = kArchiveZip;
    theApp.selectionMode = kSelectSingle;
    theApp.selectedFile = (TestTempRoot() + "/source.zip").toStdWString();
    CKelvoraSaveFilesDlg page(m_main.get());
    page.show();
    QVERIFY(QDir().mkpath(Work() + "out"));
    QVERIFY(Touch(Work() + "scratch.tmp"));
    // Two destinations are tried: the working folder itself and a folder beneath it.
    for (const QString& destination : {Work(), Work() + "out"}) {
      boxes.Clear();
      page.DestinationEdit()->setText(destination);
      QTest::mouseClick(page.SaveButton(), Qt::LeftButton);
      QCOMPARE(boxes.Texts(), QStringList{user_text::kDestinationInWorkingFolderMessage});
      // The running flag at 0, no worker and the scratch file still present together show that no
      // job started and nothing was emptied.
      QCOMPARE(theApp.IsRunning(), 0);
      QVERIFY(!page.WorkerActive());
      QVERIFY(QFile::exists(Work() + "scratch.tmp"));
    }
  }
};

WIZARD_TEST_MAIN(WorkingFolderGuardTest)
#include "working_folder_guard_test.moc"
