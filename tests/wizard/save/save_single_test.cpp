// A single damaged file of each kind saved end to end: the job state as a
// preview leaves it, then the save page's Save. The outputs must be where
// the naming rules put them and be read by the standard tools, the
// extraction folder must hold the members, and the save must report how it
// really ended (success, stop, failure) and return to the main page.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <map>
#include <mutex>

#include "app/core/kelvora_app.h"
#include "engines/rar/rar.h"
#include "engines/sevenz/seven_z.h"
#include "engines/tar/tar.h"
#include "engines/zip/zip.h"
#include "tests/wizard/support/save_fixtures.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/frame/gui_message_box.h"
#include "wizard/save/save_files_dlg.h"
#include "wizard/save/save_workers.h"
#include "wizard/selection/archive_rep_proj_dlg.h"

using namespace save_fixtures;

class SaveSingleTest : public QObject {
  Q_OBJECT

  std::shared_ptr<FakeServices> m_services;
  std::unique_ptr<CKelvoraArchiveRepProjDlg> m_main;
  std::unique_ptr<CKelvoraSaveFilesDlg> m_page;
  std::unique_ptr<QTemporaryDir> m_dir;

  QString In() const { return m_dir->path() + "/in"; }
  QString Out() const { return m_dir->path() + "/out"; }

  // A damaged archive of the kind, named `name` in In().
  QString MakeDamaged(int kind, const QString& name) {
    const QString path = In() + "/" + name;
    return MakeDamagedArchive(kind, path, m_dir->path()) ? path : QString();
  }

  QString MakeBigTar() {
    const QString path = In() + "/big.tar";
    return save_fixtures::MakeBigTar(path) ? path : QString();
  }

  // The job state a preview of `source` leaves, and the save page opened
  // on it.
  CKelvoraSaveFilesDlg* OpenAfterPreview(int kind, const QString& source) {
    m_services = std::make_shared<FakeServices>();
    m_main = std::make_unique<CKelvoraArchiveRepProjDlg>(m_services);
    m_main->show();
    theApp.archiveType = kind;
    theApp.selectionMode = kSelectSingle;
    theApp.selectedFile = source.toStdWString();
    const std::wstring path = source.toStdWString();
    // As the preview worker runs it: marked running.
    theApp.SetRunning(1);
    switch (kind) {
      case kArchiveZip:
        theApp.zipEngine = new Zip;
        theApp.zipEngine->PreviewArchive(path);
        break;
      case kArchiveRar:
        theApp.rarEngine = new rar;
        theApp.rarEngine->PreviewArchive(path);
        break;
      case kArchiveTar:
        theApp.tarEngine = new tar;
        theApp.tarEngine->PreviewArchive(path);
        break;
      case kArchiveTarGz: {
        theApp.tarGzEngine = new tar;
        const std::wstring temporary = theApp.tempFolder + L"Tmp1.tar";
        theApp.tarGzEngine->RecoverGzipToTar(path, temporary);
        theApp.tarGzEngine->PreviewArchive(temporary);
        break;
      }
      case kArchive7z:
        theApp.sevenZipEngine = new sevenZ;
        theApp.sevenZipEngine->PreviewArchive(path, theApp.tempFolder);
        break;
    }
    m_page = std::make_unique<CKelvoraSaveFilesDlg>(m_main.get());
    m_main->hide();
    m_page->show();
    return m_page.get();
  }

  void SaveAndWait(CKelvoraSaveFilesDlg* page) {
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->WorkerActive(), 60000);
  }

  void VerifyEnded(const BoxRecorder& boxes, SaveOutcome outcome, bool nothingSaved = false) {
    const std::vector<RecordedBox> shown = boxes.Boxes();
    QVERIFY(!shown.empty());
    // Details may follow the outcome's own text.
    QCOMPARE(shown.back().text.section("\n\n", 0, 0), ClosingText(outcome, false, nothingSaved));
    QCOMPARE(shown.back().caption, WindowTitle());
    QCOMPARE(shown.back().type, platform::MB_ICONINFORMATION);
    QCOMPARE(m_page->StateLabel()->text(), StateText(outcome));
    QCOMPARE(theApp.IsRunning(), 0);
    QVERIFY(theApp.zipEngine == nullptr && theApp.rarEngine == nullptr && theApp.tarEngine == nullptr &&
            theApp.tarGzEngine == nullptr && theApp.sevenZipEngine == nullptr);
    QVERIFY(m_main->isVisible());
    QVERIFY(!m_page->isVisible());
    QVERIFY(!m_page->StopButton()->isVisible() && !m_page->FileProgress()->isVisible());
    QVERIFY(!QFile::exists(QString::fromStdWString(theApp.tempFolder) + "Archive.txt"));
  }

 private slots:
  void init() {
    m_dir = std::make_unique<QTemporaryDir>(TestTempRoot() + "/e2e-XXXXXX");
    QVERIFY(m_dir->isValid());
    theApp.advanceScanning = 0;
  }

  void cleanup() {
    m_page.reset();
    m_main.reset();
    theApp.DeleteEngines();
    theApp.SetRunning(0);
    m_dir.reset();
  }

  void eachKind_data() { AddSingleSaveRows(); }

  void eachKind() {
    QFETCH(int, kind);
    QFETCH(QString, source);
    QFETCH(QString, output);
    QFETCH(QString, folder);
    BoxRecorder boxes;
    const QString path = MakeDamaged(kind, source);
    QVERIFY(!path.isEmpty());
    CKelvoraSaveFilesDlg* page = OpenAfterPreview(kind, path);
    QVERIFY(QDir().mkpath(Out()));
    page->DestinationEdit()->setText(Out());
    SaveAndWait(page);
    VerifyEnded(boxes, SaveOutcome::kCompleted);
    QVERIFY2(boxes.Boxes().size() == 1, qPrintable(boxes.Boxes().front().text));

    // Nothing but the output and the extraction folder was written.
    QStringList expected{output};
    if (!folder.isEmpty()) expected << folder;
    expected.sort();
    QCOMPARE(QDir(Out()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), expected);
    const QString written = Out() + "/" + output;

    const QString fault = CheckRepairedOutput(kind, written, path, m_dir->path());
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    if (!folder.isEmpty())
      QVERIFY2(Tree(Out() + "/" + folder) == Members(), qPrintable(Describe(Tree(Out() + "/" + folder))));
  }

  void originalFolderAndASecondSave() {
    BoxRecorder boxes;
    const QString path = MakeDamaged(kArchiveZip, "BACKUP.ZIP");
    CKelvoraSaveFilesDlg* page = OpenAfterPreview(kArchiveZip, path);
    QTest::mouseClick(page->OriginalFolderBox(), Qt::LeftButton);
    SaveAndWait(page);
    VerifyEnded(boxes, SaveOutcome::kCompleted);
    // The first folder name is the source itself: the folder gets a counter.
    QVERIFY(QFile::exists(In() + "/Rep_BACKUP.ZIP"));
    QVERIFY(Tree(In() + "/0BACKUP.ZIP") == Members());

    // Saved again (a new preview): nothing earlier is overwritten.
    const QByteArray first = ReadAll(In() + "/Rep_BACKUP.ZIP");
    m_page.reset();
    page = OpenAfterPreview(kArchiveZip, path);
    QTest::mouseClick(page->OriginalFolderBox(), Qt::LeftButton);
    SaveAndWait(page);
    VerifyEnded(boxes, SaveOutcome::kCompleted);
    QCOMPARE(ReadAll(In() + "/Rep_BACKUP.ZIP"), first);
    QCOMPARE(ReadAll(In() + "/0Rep_BACKUP.ZIP"), first);
    QVERIFY(Tree(In() + "/1BACKUP.ZIP") == Members());
  }

  void withoutExtraction() {
    BoxRecorder boxes;
    const QString path = MakeDamaged(kArchiveTarGz, "logs.tgz");
    CKelvoraSaveFilesDlg* page = OpenAfterPreview(kArchiveTarGz, path);
    QVERIFY(QDir().mkpath(Out()));
    page->DestinationEdit()->setText(Out() + "/");
    QTest::mouseClick(page->SeparateFolderBox(), Qt::LeftButton);
    SaveAndWait(page);
    VerifyEnded(boxes, SaveOutcome::kCompleted);
    QCOMPARE(QDir(Out()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"Rep_LOGS.TGZ.tar"});
  }

  void pageDuringASave() {
    BoxRecorder boxes;
    const QString path = MakeBigTar();
    CKelvoraSaveFilesDlg* page = OpenAfterPreview(kArchiveTar, path);
    QVERIFY(QDir().mkpath(Out()));
    page->DestinationEdit()->setText(Out());
    QVERIFY(KeepPicture(page, "save_page"));
    bool seen = false;
    connect(page->FileProgress(), &QProgressBar::valueChanged, page, [&](int value) {
      if (value <= 0 || seen) return;
      seen = true;
      QVERIFY(KeepPicture(page, "save_page_saving"));
      QVERIFY(page->StopButton()->isVisible() && page->FileProgress()->isVisible());
      QCOMPARE(page->StateLabel()->text(), QString(user_text::kSavePleaseWait));
      QVERIFY(!page->OriginalFolderBox()->isEnabled() && !page->DestinationEdit()->isEnabled() &&
              !page->BrowseButton()->isEnabled() && !page->SeparateFolderBox()->isEnabled());
      QTest::mouseClick(page->BackButton(), Qt::LeftButton);
      QVERIFY(page->isVisible());
    });
    SaveAndWait(page);
    QVERIFY(seen);
    QCOMPARE(boxes.Boxes().front().text, QString(user_text::kSavePleaseWait));
    VerifyEnded(boxes, SaveOutcome::kCompleted);
    // The repaired archive ends with the two end blocks.
    QCOMPARE(ReadAll(Out() + "/Rep_BIG.TAR"), ReadAll(path) + QByteArray(1024, '\0'));
    QCOMPARE(Tree(Out() + "/BIG.TAR").size(), size_t(6));
  }

  void stopDuringTheRepair() {
    BoxRecorder boxes;
    const QString path = MakeBigTar();
    CKelvoraSaveFilesDlg* page = OpenAfterPreview(kArchiveTar, path);
    QVERIFY(theApp.tarEngine->m_entries.size() == 6);
    QVERIFY(QDir().mkpath(Out()));
    page->DestinationEdit()->setText(Out());
    page->SeparateFolderBox()->setChecked(false);
    // The user presses Stop (and confirms) as soon as the bar first moves.
    bool pressed = false;
    connect(page->FileProgress(), &QProgressBar::valueChanged, page, [&](int value) {
      if (value <= 0 || pressed) return;
      pressed = true;
      boxes.Answer(platform::IDYES);
      page->OnStop();
    });
    SaveAndWait(page);
    QVERIFY(pressed);
    VerifyEnded(boxes, SaveOutcome::kStopped);
    QCOMPARE(boxes.Boxes().front().text, QString(user_text::kStopQuestion));
    const QFileInfo written(Out() + "/Rep_BIG.TAR");
    QVERIFY2(written.exists(), "what was written before the stop stays");
    QVERIFY(written.size() < QFileInfo(path).size());
  }

  // The user asks to stop just as the save is about to end: the question
  // (a real box) is still open when the job ends. The job's end closes it,
  // the save is reported as it ended (not stopped), and no box stays over
  // the main page.
  void stopQuestionOpenWhileTheSaveEnds() {
    std::mutex mutex;
    QStringList shown;
    const platform::MessageBoxHandler previous =
        platform::SetMessageBoxHandler([&](const std::wstring& text, const std::wstring& caption, unsigned type) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            shown << QString::fromStdWString(text);
          }
          if (text != QString(user_text::kStopQuestion).toStdWString()) return platform::IDOK;
          return ShowGuiMessageBox(text, caption, type);
        });
    const QString path = MakeBigTar();
    CKelvoraSaveFilesDlg* page = OpenAfterPreview(kArchiveTar, path);
    QVERIFY(QDir().mkpath(Out()));
    page->DestinationEdit()->setText(Out());
    // Stop is pressed from the event loop once the repair is under way; the
    // question then waits while the worker runs on.
    bool asked = false;
    bool answered = false;
    connect(page->FileProgress(), &QProgressBar::valueChanged, page, [&](int value) {
      if (value <= 0 || asked) return;
      asked = true;
      QTimer::singleShot(0, page, [&] {
        page->OnStop();
        answered = true;
      });
    });
    // Should the page fail to close the question, the test ends rather than
    // waiting for an answer for ever.
    bool leftOpen = false;
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
          leftOpen = true;
          box->done(QMessageBox::No);
        }
      }
    });
    guard.start(15000);
    SaveAndWait(page);
    QTRY_VERIFY_WITH_TIMEOUT(answered, 20000);
    platform::SetMessageBoxHandler(previous);
    QVERIFY(!leftOpen);
    QCOMPARE(shown, QStringList({user_text::kStopQuestion, QString(user_text::kSaveSucceeded)}));
    QCOMPARE(page->StateLabel()->text(), QString(user_text::kStateCompleted));
    QCOMPARE(theApp.IsRunning(), 0);
    QVERIFY(m_main->isVisible() && !page->isVisible());
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      QVERIFY(qobject_cast<QMessageBox*>(widget) == nullptr || !widget->isVisible());
    }
    // The repaired archive ends with the two end blocks.
    QCOMPARE(ReadAll(Out() + "/Rep_BIG.TAR"), ReadAll(path) + QByteArray(1024, '\0'));
  }

  // Another user left a link, a hard link and a FIFO at the output's names
  // and a link at the extraction folder's: the save takes the next names,
  // never touches what the links stand for, and ends as it should.
  void namesTakenByPlantedEntries() {
    BoxRecorder boxes;
    const QString path = MakeDamaged(kArchiveZip, "BACKUP.ZIP");
    CKelvoraSaveFilesDlg* page = OpenAfterPreview(kArchiveZip, path);
    QVERIFY(QDir().mkpath(Out()) && QDir().mkpath(m_dir->path() + "/elsewhere"));
    const QString victim = m_dir->path() + "/victim";
    QVERIFY(WriteAll(victim, "precious"));
    const auto native = [](const QString& p) { return p.toLocal8Bit(); };
    QVERIFY(::symlink(native(victim).constData(), native(Out() + "/Rep_BACKUP.ZIP").constData()) == 0);
    QVERIFY(::link(native(victim).constData(), native(Out() + "/0Rep_BACKUP.ZIP").constData()) == 0);
    QVERIFY(::mkfifo(native(Out() + "/1Rep_BACKUP.ZIP").constData(), 0666) == 0);
    QVERIFY(::symlink(native(m_dir->path() + "/elsewhere").constData(), native(Out() + "/BACKUP.ZIP").constData()) ==
            0);
    page->DestinationEdit()->setText(Out());
    SaveAndWait(page);
    VerifyEnded(boxes, SaveOutcome::kCompleted);
    QCOMPARE(ReadAll(victim), QByteArray("precious"));
    QVERIFY(QDir(m_dir->path() + "/elsewhere").isEmpty());
    const QString fault = CheckRepairedOutput(kArchiveZip, Out() + "/2Rep_BACKUP.ZIP", path, m_dir->path());
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QVERIFY(Tree(Out() + "/0BACKUP.ZIP") == Members());
  }

  void engineFailureIsNotReportedAsSuccess() {
    BoxRecorder boxes;
    const QString path = MakeDamaged(kArchiveRar, "gone.rar");
    CKelvoraSaveFilesDlg* page = OpenAfterPreview(kArchiveRar, path);
    QVERIFY(QFile::remove(path));
    QVERIFY(QDir().mkpath(Out()));
    page->DestinationEdit()->setText(Out());
    SaveAndWait(page);
    VerifyEnded(boxes, SaveOutcome::kFailed, true);
    QCOMPARE(boxes.Boxes().back().text,
             QString(user_text::kSaveFailedNothingSaved) + "\n\nNo member could be found in the file.");
    // The engine's own message comes first.
    QCOMPARE(boxes.Boxes().size(), size_t(2));
    QVERIFY(boxes.Boxes()[0].text.startsWith("Recovery process aborted"));
    QVERIFY2(!QFile::exists(Out() + "/Rep_GONE.RAR"), "a save that recovered nothing leaves no output");
    QVERIFY2(QDir(Out()).isEmpty(), "no empty output is left behind");
  }
};

WIZARD_TEST_MAIN(SaveSingleTest)
#include "save_single_test.moc"
