// A save ended before its time, through the real pages: a Stop during the
// extraction of the members keeps the members extracted and writes no
// empty archive under the output's name, for one file and in a list of
// files, and the closing box names what was kept; a SIGTERM (a logout)
// ends a save the way Stop does, and then the program.
#include <signal.h>

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QThread>

#include "app/core/kelvora_app.h"
#include "app/core/unfinished_outputs.h"
#include "tests/wizard/support/preview_route.h"
#include "tests/wizard/support/batch_route.h"
#include "tests/wizard/support/save_fixtures.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/frame/termination_watch.h"
#include "wizard/multiple/multiple_files_dlg.h"
#include "wizard/save/save_files_dlg.h"

using namespace save_fixtures;

namespace {

// The child process of terminatedSave: the folder it works in.
constexpr const char* kChildFolderVariable = "SAVE_STOP_CHILD_FOLDER";
constexpr int kManyMembers = 4000;

}  // namespace

class SaveStopTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> m_dir;
  BatchRoute m_batch;

  QString Path(const QString& relative) const { return m_dir->path() + "/" + relative; }

  // The user presses Stop, and confirms it, once the extraction of the
  // file numbered `file` of the job (1 for a single file) shows its first
  // position: `*placed` members are in the folder then.
  static void StopDuringExtraction(CKelvoraSaveFilesDlg* page, BoxRecorder& boxes, int file, int* placed) {
    connect(page->FileProgress(), &QProgressBar::valueChanged, page, [=, &boxes](int value) {
      const bool fileReached = !page->OverallProgress()->isVisible() || page->OverallProgress()->value() == file;
      if (*placed > 0 || !fileReached || page->FileProgress()->maximum() != kManyMembers || value <= 0) return;
      // The loop reports a member's index once it is placed.
      *placed = value + 1;
      boxes.Answer(platform::IDYES);
      QTest::mouseClick(page->StopButton(), Qt::LeftButton);
    });
  }

  // A TAR of `count` small members, m0000.txt and on: kManyMembers are
  // enough for the page to show the extraction's progress before its end.
  bool MakeMany(const QString& path, int count = kManyMembers) {
    QDir().mkpath(QFileInfo(path).path());
    const QString script = QString(R"(
import io, sys, tarfile
out, count = sys.argv[1], int(sys.argv[2])
members = [('m%04d.txt' % i, (b'member %d\n' % i) * 20) for i in range(count)]
with tarfile.open(out, 'w', format=tarfile.USTAR_FORMAT) as t:
    for name, data in members:
        info = tarfile.TarInfo(name); info.size = len(data); info.mtime = 0
        t.addfile(info, io.BytesIO(data))
)");
    return WriteAll(Path("many.py"), script.toUtf8()) &&
           Run("python3", {Path("many.py"), path, QString::number(count)}) == 0;
  }

  static QString Extracted(int count) {
    return count == 1 ? QString(" (1 member extracted)") : QString(" (%1 members extracted)").arg(count);
  }

 private slots:
  void init() {
    m_dir = std::make_unique<QTemporaryDir>(TestTempRoot() + "/stop-XXXXXX");
    QVERIFY(m_dir->isValid());
    theApp.advanceScanning = 0;
  }

  void cleanup() {
    m_batch.Close();
    theApp.DeleteEngines();
    theApp.SetRunning(0);
    m_dir.reset();
  }

  // One TAR: the members extracted stay in the folder; the repair the stop
  // prevented leaves no Rep_ file (it held an empty archive, 1,024 zero
  // bytes); the box says what was kept.
  void stopDuringTheExtractionOfOneFile() {
    BoxRecorder boxes;
    const QString path = Path("in/x.tar");
    QVERIFY(MakeMany(path));
    const QString out = Path("out");
    QVERIFY(QDir().mkpath(out));
    PreviewRoute route;
    CKelvoraSaveFilesDlg* page = route.OpenSavePage(kArchiveTar, path);
    QVERIFY(page != nullptr);
    QVERIFY(page->SeparateFolderBox()->isChecked());
    page->DestinationEdit()->setText(out);
    int placed = 0;
    StopDuringExtraction(page, boxes, 1, &placed);
    QVERIFY(SaveAndWait(page));
    QVERIFY(placed > 0 && placed < kManyMembers);
    QCOMPARE(boxes.Texts(),
             QStringList({user_text::kStopQuestion,
                          "Saving process for selected file was stopped. What was written before the stop has been "
                          "kept.\n\nKept:\n" +
                              out + "/X.TAR" + Extracted(placed)}));
    QCOMPARE(page->StateLabel()->text(), QString(user_text::kStateStopped));
    QCOMPARE(Entries(out), QStringList({"X.TAR"}));
    const std::map<QString, QByteArray> tree = Tree(out);
    QCOMPARE(int(tree.size()), placed);
    QCOMPARE(tree.rbegin()->first, QString("X.TAR/m%1.txt").arg(placed - 1, 4, 10, QChar('0')));
    QCOMPARE(tree.rbegin()->second, QByteArray("member " + QByteArray::number(placed - 1) + "\n").repeated(20));
    QVERIFY(ReadUnfinishedJournal().empty());
  }

  // A list of three TARs stopped while the second one's members are
  // extracted: the first file's outputs stay whole, the second keeps the
  // members extracted and no empty TAR, the third is not begun; the box
  // names every output kept.
  void stopDuringTheExtractionInAList() {
    BoxRecorder boxes;
    QStringList sources;
    // The first one small: every position of its repair crosses to this
    // thread, which the test's waiting serves only every few milliseconds.
    for (const char* name : {"a.tar", "b.tar", "c.tar"}) {
      sources << Path(QString("in/") + name);
      QVERIFY(MakeMany(sources.back(), sources.size() == 1 ? 3 : kManyMembers));
    }
    QVERIFY(QDir().mkpath(Path("work")));
    theApp.tempFolder = (Path("work") + "/").toStdWString();
    auto* page = m_batch.Open(kArchiveTar, sources);
    QVERIFY(page != nullptr);
    const QString out = Path("out");
    QVERIFY(QDir().mkpath(out));
    page->DestinationEdit()->setText(out);
    QVERIFY(page->SeparateFolderBox()->isChecked());
    int placed = 0;
    StopDuringExtraction(page, boxes, 2, &placed);
    QVERIFY(SaveAndWait(page));
    QVERIFY(placed > 0 && placed < kManyMembers);
    QCOMPARE(boxes.Texts(),
             QStringList({user_text::kStopQuestion,
                          "Saving process for selected files was stopped. What was written before the stop has been "
                          "kept.\n\nKept:\n" +
                              out + "/Rep_A.TAR\n" + out + "/A.TAR" + Extracted(3) + "\n" + out + "/B.TAR" +
                              Extracted(placed)}));
    QCOMPARE(Entries(out), QStringList({"A.TAR", "B.TAR", "Rep_A.TAR"}));
    QCOMPARE(int(Tree(out + "/B.TAR").size()), placed);
    QCOMPARE(int(Tree(out + "/A.TAR").size()), 3);
    QCOMPARE(Run("tar", {"-tf", out + "/Rep_A.TAR"}), 0);
    theApp.tempFolder.clear();
  }

  // The child process of terminatedSave: a TAR save through the pages,
  // slowed down by the page, with the program's SIGTERM watch. Skipped
  // unless the parent started it.
  void childTerminatedSave() {
    const QString folder = qEnvironmentVariable(kChildFolderVariable);
    if (folder.isEmpty()) QSKIP("the child process of terminatedSave; started by it");
    qputenv("XDG_STATE_HOME", (folder + "/state").toLocal8Bit());
    BoxRecorder boxes;
    bool quit = false;
    TerminationWatch watch([&] { quit = true; });
    PreviewRoute route;
    CKelvoraSaveFilesDlg* page = route.OpenSavePage(kArchiveTar, folder + "/in/big.tar");
    QVERIFY(page != nullptr);
    page->DestinationEdit()->setText(folder + "/out");
    page->SeparateFolderBox()->setChecked(false);
    // Half a second a member, so the parent sees the output half-way.
    connect(page->FileProgress(), &QProgressBar::valueChanged, page, [] { QThread::msleep(500); });
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return quit; }, 60000));
    QVERIFY(watch.Terminating());
    QVERIFY(!page->WorkerActive());
    QCOMPARE(theApp.IsRunning(), 0);
  }

  // SIGTERM half-way through the repair: the save stops as after Stop, the
  // members repaired before it take the real name, nothing stays under a
  // working name nor in the journal, and the program ends normally.
  void terminatedSave() {
    const QString folder = m_dir->path();
    QVERIFY(MakeBigTar(folder + "/in/big.tar"));
    QVERIFY(QDir().mkpath(folder + "/out"));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kChildFolderVariable, folder);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {"childTerminatedSave"});
    QVERIFY(child.waitForStarted());
    const qint64 whole = QFileInfo(folder + "/in/big.tar").size();
    qputenv("XDG_STATE_HOME", (folder + "/state").toLocal8Bit());
    const bool halfWay = QTest::qWaitFor(
        [&] {
          for (const UnfinishedRecord& record : ReadUnfinishedJournal()) {
            const QFileInfo info(QString::fromStdString(record.path));
            if (record.kind == Unfinished::kWorkingFile && info.size() >= 4 * 1024 * 1024 && info.size() < whole) {
              return true;
            }
          }
          return child.state() == QProcess::NotRunning;
        },
        60000);
    QVERIFY(halfWay && child.state() == QProcess::Running);
    ::kill(static_cast<pid_t>(child.processId()), SIGTERM);
    QVERIFY(child.waitForFinished(60000));
    const bool journalEmpty = ReadUnfinishedJournal().empty();
    qputenv("XDG_STATE_HOME", (TestTempRoot() + "/state").toLocal8Bit());
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    const QString out = folder + "/out";
    QCOMPARE(Entries(out), QStringList({"Rep_BIG.TAR"}));
    // The members repaired before the stop, whole, and a TAR's end.
    const qint64 kept = QFileInfo(out + "/Rep_BIG.TAR").size();
    QVERIFY2(kept > 0 && kept < whole, qPrintable(QString::number(kept)));
    QString listed;
    QCOMPARE(Run("tar", {"-tf", out + "/Rep_BIG.TAR"}, &listed), 0);
    QVERIFY2(listed.startsWith("part0\n"), qPrintable(listed));
    QVERIFY(journalEmpty);
  }
};

WIZARD_TEST_MAIN(SaveStopTest)
#include "save_stop_test.moc"
