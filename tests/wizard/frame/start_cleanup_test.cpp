// The start of a copy of the program: the one-copy guard, which another
// user cannot switch off by planting something at its name, and a working
// folder in use, which a second copy never empties; and the clean-up of
// unfinished saves, which reads its journal only as a regular file of the
// user's, never waiting on it and never past a bound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cstdio>

#include "app/core/kelvora_app.h"
#include "app/core/single_instance.h"
#include "app/core/unfinished_outputs.h"
#include "app/kelvora_startup.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/selection/archive_rep_proj_dlg.h"

namespace {

// The child process of plantedGuardAndASecondCopy: the guard's name, and
// the temporary folder and state folder of the first copy.
constexpr const char* kGuardVariable = "START_TEST_GUARD";
constexpr const char* kTempVariable = "START_TEST_TMPDIR";
constexpr const char* kStateVariable = "START_TEST_STATE";

std::string GuardName(const char* what) {
  return std::string("kelvora-start-test-") + what + "-" + std::to_string(::getpid());
}

bool Write(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Runs the start-up (InitInstance, no main page). A start that has not
// returned within ten seconds ends the test process (nothing could wake
// it): the alarm's default action.
void Start() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  const std::string name = GuardName("journal");
  ::alarm(10);
  {
    CSingleInstance guard(name);
    InitInstance(*app, guard, {});
  }
  ::alarm(0);
  std::remove(CSingleInstance::LockPath(name).c_str());
}

}  // namespace

class StartCleanupTest : public QObject {
  Q_OBJECT

  std::unique_ptr<CKelvoraArchiveRepProjDlg> m_main;

 private slots:
  void cleanup() {
    m_main.reset();
    qputenv("XDG_STATE_HOME", (TestTempRoot() + "/state").toLocal8Bit());
  }

  // The journal as someone may have left it: a FIFO (nobody writes to it),
  // a link to a journal of the right form, a file of 4 GiB. The start
  // returns at once, reads no journal but a regular file of the user's, and
  // of that no more than its bound (a record at its start still counts);
  // afterwards a usable journal can be written again.
  void journalThatIsNoPlainFileOfTheUsers_data() {
    QTest::addColumn<QString>("planted");
    QTest::addColumn<bool>("leftoverGoes");
    QTest::newRow("a FIFO") << "fifo" << false;
    QTest::newRow("a link to a journal") << "link" << false;
    QTest::newRow("4 GiB") << "huge" << true;
  }

  void journalThatIsNoPlainFileOfTheUsers() {
    QFETCH(QString, planted);
    QFETCH(bool, leftoverGoes);
    const QString root = TestTempRoot() + "/journal-" + planted;
    const QString out = root + "/out";
    QVERIFY(QDir().mkpath(out));
    qputenv("XDG_STATE_HOME", (root + "/state").toLocal8Bit());
    const QString journal = QString::fromStdString(UnfinishedJournalPath());
    // What a killed save leaves: the empty file that kept its output's name.
    const QString leftover = out + "/Rep_A.TAR";
    QVERIFY(Write(leftover, ""));
    NoteUnfinished(leftover.toStdWString(), Unfinished::kPlaceholderFile);
    QCOMPARE(ReadUnfinishedJournal().size(), size_t(1));
    const QByteArray bytes = [&] {
      QFile file(journal);
      return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    if (planted == "fifo") {
      QVERIFY(QFile::remove(journal));
      QVERIFY(::mkfifo(journal.toLocal8Bit().constData(), 0600) == 0);
    } else if (planted == "link") {
      QVERIFY(QFile::rename(journal, root + "/elsewhere"));
      QVERIFY(QFile::link(root + "/elsewhere", journal));
    } else {
      QVERIFY(::truncate(journal.toLocal8Bit().constData(), (4LL << 30) + 1) == 0);
    }

    Start();
    QCOMPARE(QFileInfo::exists(leftover), !leftoverGoes);
    QVERIFY2(!QFileInfo::exists(journal) && !QFileInfo(journal).isSymLink(), "what stood at the journal's name went");
    if (planted == "link") {
      QFile target(root + "/elsewhere");
      QVERIFY(target.open(QIODevice::ReadOnly));
      QCOMPARE(target.readAll(), bytes);
    }
    NoteUnfinished(leftover.toStdWString(), Unfinished::kPlaceholderFile);
    QCOMPARE(ReadUnfinishedJournal().size(), size_t(leftoverGoes ? 0 : 1));
    RemoveUnfinishedLeftovers();
  }

  // The child process of plantedGuardAndASecondCopy: a second copy, started
  // while the first runs. Skipped unless the parent started it.
  void childSecondCopy() {
    const QByteArray name = qgetenv(kGuardVariable);
    if (name.isEmpty()) QSKIP("the child process of plantedGuardAndASecondCopy; started by it");
    qputenv("TMPDIR", qgetenv(kTempVariable));
    qputenv("XDG_STATE_HOME", qgetenv(kStateVariable));
    BoxRecorder boxes;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    CSingleInstance guard(name.toStdString());
    int mainPageRuns = 0;
    InitInstance(*app, guard, [&] { ++mainPageRuns; });
    // Were the copy not refused, its main page would open: it must find a
    // working folder of its own.
    m_main = std::make_unique<CKelvoraArchiveRepProjDlg>(std::make_shared<FakeServices>());
    m_main->show();
    std::printf("runs=%d\nbox=%s\nfolder=%s\n", mainPageRuns, qPrintable(boxes.Texts().join("|")),
                qPrintable(QString::fromStdWString(theApp.tempFolder)));
    std::fflush(stdout);
  }

  // Another user planted a link at the machine-wide guard's name: the first
  // copy runs, a second copy of the same user is still refused (the user's
  // own guard holds), and had it run, it would not have emptied the first
  // one's working folder in use.
  void plantedGuardAndASecondCopy() {
    const std::string name = GuardName("planted");
    const std::string lockPath = CSingleInstance::LockPath(name);
    QVERIFY(::symlink((TestTempRoot() + "/nowhere").toLocal8Bit().constData(), lockPath.c_str()) == 0);
    BoxRecorder boxes;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    CSingleInstance first(name);
    QVERIFY(!first.IsAlreadyRunning());
    InitInstance(*app, first, [&] {
      m_main = std::make_unique<CKelvoraArchiveRepProjDlg>(std::make_shared<FakeServices>());
      m_main->show();
    });
    QVERIFY(m_main != nullptr);
    QVERIFY(boxes.Texts().isEmpty());
    const QString working = QString::fromStdWString(theApp.tempFolder);
    QVERIFY(!working.isEmpty());
    QVERIFY(Write(working + "in-use.tmp", "the first copy's"));

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kGuardVariable, QString::fromStdString(name));
    environment.insert(kTempVariable, TestTempRoot());
    environment.insert(kStateVariable, TestTempRoot() + "/state");
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {"childSecondCopy"});
    QVERIFY(child.waitForFinished(60000));
    const QStringList lines = QString::fromLocal8Bit(child.readAllStandardOutput()).split('\n');
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(lines.contains("runs=0"), qPrintable(lines.join('\n')));
    QVERIFY(lines.contains("box=Another instance of application is already running"));
    QVERIFY(!lines.contains("folder=" + working));
    QVERIFY(!lines.contains("folder="));
    QVERIFY(QFile::exists(working + "in-use.tmp"));
    QVERIFY(QFileInfo(QString::fromStdString(lockPath)).isSymLink());
    QVERIFY(!QFileInfo::exists(TestTempRoot() + "/nowhere"));
    std::remove(lockPath.c_str());
    QVERIFY(QFile::remove(working + "in-use.tmp"));
  }
};

WIZARD_TEST_MAIN(StartCleanupTest)
#include "start_cleanup_test.moc"
