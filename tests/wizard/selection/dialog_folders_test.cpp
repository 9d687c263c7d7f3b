// Where each file and folder picker of the wizard opens: in the folder of
// the path in the page's box when it names one, else in the last folder a
// picker of this run gave, else in the home folder; never in the folder the
// process happens to stand in. And what the Add files picker starts with.
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QRadioButton>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/selection/archive_rep_proj_dlg.h"
#include "wizard/selection/file_selection_dlg.h"
#include "wizard/multiple/multiple_files_dlg.h"
#include "wizard/save/save_files_dlg.h"

namespace {

enum Picker { kWorkingFolder, kOneFile, kAddFiles, kSearchFolder, kDestination };

QString MakeFolder(const QString& path) {
  QDir().mkpath(path);
  return QDir::cleanPath(path);
}

}  // namespace

class DialogFoldersTest : public QObject {
  Q_OBJECT

  std::shared_ptr<FakeServices> m_services;
  std::unique_ptr<CKelvoraArchiveRepProjDlg> m_main;

  // The main page of a run whose pickers m_services answers.
  CKelvoraArchiveRepProjDlg* OpenMain() {
    m_main = std::make_unique<CKelvoraArchiveRepProjDlg>(m_services);
    m_main->show();
    return m_main.get();
  }

  CKelvoraMultipleFilesDlg* OpenMultiple(int kind) {
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    QTest::mouseClick(main->KindRadio(kind), Qt::LeftButton);
    QTest::mouseClick(main->NextButton(), Qt::LeftButton);
    CKelvoraFileSelectionDlg* files = main->FileSelectionPage();
    QTest::mouseClick(files->MultipleRadio(), Qt::LeftButton);
    QTest::mouseClick(files->NextButton(), Qt::LeftButton);
    return qobject_cast<CKelvoraMultipleFilesDlg*>(files->MultipleFilesPage());
  }

  static bool RunWorker(CKelvoraMultipleFilesDlg* page, QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    return QTest::qWaitFor([page] { return !page->WorkerActive(); }, 10000);
  }

  // Opens the page of `picker`, writes `box` into its box (a picker without
  // a box ignores it) and presses the button; the picker is cancelled.
  void Press(Picker picker, const QString& box) {
    if (picker == kAddFiles || picker == kSearchFolder) {
      CKelvoraMultipleFilesDlg* page = OpenMultiple(kArchiveZip);
      QVERIFY(page != nullptr);
      QVERIFY(RunWorker(page, picker == kAddFiles ? page->AddButton() : page->SearchButton()));
      return;
    }
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    if (picker == kWorkingFolder) {
      main->FolderBox()->setText(box);
      QTest::mouseClick(main->BrowseButton(), Qt::LeftButton);
      return;
    }
    QTest::mouseClick(main->NextButton(), Qt::LeftButton);
    CKelvoraFileSelectionDlg* files = main->FileSelectionPage();
    if (picker == kOneFile) {
      files->PathBox()->setText(box);
      QTest::mouseClick(files->BrowseButton(), Qt::LeftButton);
      return;
    }
    // The destination: the save page, reached through the list of files.
    QTest::mouseClick(files->MultipleRadio(), Qt::LeftButton);
    QTest::mouseClick(files->NextButton(), Qt::LeftButton);
    auto* multiple = qobject_cast<CKelvoraMultipleFilesDlg*>(files->MultipleFilesPage());
    multiple->AppendRow(TestTempRoot() + "/listed.zip", true);
    QTest::mouseClick(multiple->NextButton(), Qt::LeftButton);
    auto* save = qobject_cast<CKelvoraSaveFilesDlg*>(multiple->SavePage());
    QVERIFY(save != nullptr);
    save->DestinationEdit()->setText(box);
    QTest::mouseClick(save->BrowseButton(), Qt::LeftButton);
  }

 private slots:
  void init() { m_services = std::make_shared<FakeServices>(); }

  void cleanup() {
    m_main.reset();
    theApp.SetRunning(0);
  }

  void startFolder_data() {
    QTest::addColumn<int>("picker");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("pickedBefore");
    QTest::addColumn<QString>("expected");
    const QString root = TestTempRoot();
    const QString data = MakeFolder(root + "/data");
    const QString deep = MakeFolder(root + "/data/deep");
    const QString before = MakeFolder(root + "/before");
    QFile(data + "/backup.zip").open(QIODevice::WriteOnly);
    const QString home = QDir::cleanPath(QDir::homePath());
    struct Row {
      const char* name;
      Picker picker;
      QString box;
      QString pickedBefore;
      QString expected;
    };
    const Row rows[] = {
        {"one file: the folder of the file in the box", kOneFile, data + "/backup.zip", before, data},
        {"one file: a file not there yet, in a folder that is", kOneFile, deep + "/new.zip", before, deep},
        {"one file: a folder in the box", kOneFile, deep, before, deep},
        {"one file: the box's folder is gone, the last folder used", kOneFile, root + "/gone/x.zip", before, before},
        {"one file: a relative path, the last folder used", kOneFile, "data/backup.zip", before, before},
        {"one file: empty box, the last folder used", kOneFile, "", before, before},
        {"one file: empty box, first picker of the run: home", kOneFile, "", "", home},
        {"working folder: the folder that holds the box's", kWorkingFolder, deep + "/", before, data},
        {"working folder: empty box, home", kWorkingFolder, "", "", home},
        {"destination: the folder in the box", kDestination, data, before, data},
        {"destination: empty box, the last folder used", kDestination, "", before, before},
        {"destination: empty box, home", kDestination, "", "", home},
        {"add files: the last folder used", kAddFiles, "", before, before},
        {"add files: home", kAddFiles, "", "", home},
        {"search: the last folder used", kSearchFolder, "", before, before},
        {"search: home", kSearchFolder, "", "", home},
    };
    for (const Row& r : rows) QTest::newRow(r.name) << int(r.picker) << r.box << r.pickedBefore << r.expected;
  }

  void startFolder() {
    QFETCH(int, picker);
    QFETCH(QString, box);
    QFETCH(QString, pickedBefore);
    QFETCH(QString, expected);
    BoxRecorder boxes;
    // Wherever the process stands, no picker opens there by itself.
    const QString stand = MakeFolder(TestTempRoot() + "/data");
    const QString previous = QDir::currentPath();
    QDir::setCurrent(stand);
    // An earlier picker of this run gave `pickedBefore`.
    if (!pickedBefore.isEmpty()) {
      m_services->directoryAnswers.push_back(pickedBefore);
      QCOMPARE(m_services->GetExistingDirectory(nullptr, "earlier"), pickedBefore);
      m_services->requests.clear();
    }
    Press(static_cast<Picker>(picker), box);
    QDir::setCurrent(previous);
    QVERIFY(!m_services->requests.empty());
    QCOMPARE(QDir::cleanPath(QDir::fromNativeSeparators(m_services->requests.back().startFolder)), expected);
  }

  // The working-folder browser chosen again and again without moving keeps
  // the working folder where it is; what it picks is not where the archive
  // pickers open next.
  void workingFolderBrowserKeepsItsFolderAndTheLastOne() {
    BoxRecorder boxes;
    const QString before = MakeFolder(TestTempRoot() + "/archives");
    m_services->directoryAnswers.push_back(before);
    QCOMPARE(m_services->GetExistingDirectory(nullptr, "earlier"), before);
    const QString picked = MakeFolder(TestTempRoot() + "/scratch-here");
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    m_services->directoryAnswers.push_back(QDir::toNativeSeparators(picked));
    QTest::mouseClick(main->BrowseButton(), Qt::LeftButton);
    const QString working = picked + "/vorArvTmpVor";
    QCOMPARE(QDir::cleanPath(main->FolderBox()->text()), working);
    for (int i = 0; i < 3; ++i) {
      // Choose, in the folder the browser opened in.
      m_services->requests.clear();
      m_services->directoryAnswers.push_back(QDir::toNativeSeparators(picked));
      QTest::mouseClick(main->BrowseButton(), Qt::LeftButton);
      QCOMPARE(QDir::cleanPath(QDir::fromNativeSeparators(m_services->requests.back().startFolder)), picked);
      QCOMPARE(QDir::cleanPath(main->FolderBox()->text()), working);
    }
    // Choosing the working folder itself from inside its holder keeps it.
    m_services->directoryAnswers.push_back(QDir::toNativeSeparators(working));
    QTest::mouseClick(main->BrowseButton(), Qt::LeftButton);
    QCOMPARE(QDir::cleanPath(main->FolderBox()->text()), working);
    QVERIFY(!QFileInfo::exists(working + "/vorArvTmpVor"));

    QTest::mouseClick(main->NextButton(), Qt::LeftButton);
    CKelvoraFileSelectionDlg* files = main->FileSelectionPage();
    QVERIFY(files != nullptr);
    files->PathBox()->clear();
    QTest::mouseClick(files->BrowseButton(), Qt::LeftButton);
    QCOMPARE(QDir::cleanPath(QDir::fromNativeSeparators(m_services->requests.back().startFolder)), before);
  }

  // The folder of a file picked on one page is where the next picker of
  // the run opens, on another page.
  void aPickedFilesFolderIsWhereTheNextPickerOpens() {
    const QString data = MakeFolder(TestTempRoot() + "/picked");
    QFile(data + "/backup.zip").open(QIODevice::WriteOnly);
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    QTest::mouseClick(main->NextButton(), Qt::LeftButton);
    CKelvoraFileSelectionDlg* files = main->FileSelectionPage();
    m_services->openFileAnswers.push_back(QDir::toNativeSeparators(data + "/backup.zip"));
    QTest::mouseClick(files->BrowseButton(), Qt::LeftButton);
    QCOMPARE(files->PathBox()->text(), QDir::toNativeSeparators(data + "/backup.zip"));

    QTest::mouseClick(files->MultipleRadio(), Qt::LeftButton);
    QTest::mouseClick(files->NextButton(), Qt::LeftButton);
    auto* multiple = qobject_cast<CKelvoraMultipleFilesDlg*>(files->MultipleFilesPage());
    QVERIFY(RunWorker(multiple, multiple->SearchButton()));
    QCOMPARE(m_services->requests.size(), size_t(2));
    QCOMPARE(QDir::fromNativeSeparators(m_services->requests[1].startFolder), data);
  }

  // Add files: a name typed without an extension gets the kind's, and the
  // name box starts with the kind's pattern.
  void addFilesPickerStartsWithTheKindsNameAndExtension_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("name");
    const struct {
      const char* name;
      int kind;
      const char* suffix;
    } kinds[] = {{"Zip", kArchiveZip, "zip"},
                 {"Rar", kArchiveRar, "rar"},
                 {"Tar", kArchiveTar, "tar"},
                 {"Tar.GZ", kArchiveTarGz, "gz"},
                 {"7zip", kArchive7z, "7z"}};
    for (const auto& k : kinds) {
      QTest::newRow(k.name) << k.kind << QString(k.suffix) << QString("*.") + k.suffix;
    }
  }

  void addFilesPickerStartsWithTheKindsNameAndExtension() {
    QFETCH(int, kind);
    QFETCH(QString, suffix);
    QFETCH(QString, name);
    BoxRecorder boxes;
    CKelvoraMultipleFilesDlg* page = OpenMultiple(kind);
    QVERIFY(RunWorker(page, page->AddButton()));
    QCOMPARE(m_services->requests.size(), size_t(1));
    QCOMPARE(m_services->requests[0].defaultSuffix, suffix);
    QCOMPARE(m_services->requests[0].initialName, name);
  }
};

WIZARD_TEST_MAIN(DialogFoldersTest)
#include "dialog_folders_test.moc"
