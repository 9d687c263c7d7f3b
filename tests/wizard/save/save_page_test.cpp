// The save page on its own: its state by archive kind, the destination
// inputs, Save's checks and the early mark of the job, Stop, the engine
// messages, the folder browser, the refusals while a job runs, Home, and the
// member extraction loop's messages.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTemporaryDir>

#include "app/core/kelvora_app.h"
#include "engines/tar/tar.h"
#include "engines/zip/zip.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/selection/archive_rep_proj_dlg.h"
#include "wizard/save/extract_entries.h"
#include "wizard/save/save_files_dlg.h"
#include "wizard/save/save_workers.h"

namespace {

// Touch creates or truncates the file to one byte. A failed QVERIFY here returns from Touch only,
// so the calling test is marked failed but goes on.
void Touch(const QString& path) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write("x");
}

// Sent holds one recorded message with both parameters widened to 64 bits, so expected cases can
// be written as plain integers and compared with ==.
struct Sent {
  platform::UINT message;
  std::int64_t wParam;
  std::int64_t lParam;
  bool operator==(const Sent& o) const { return message == o.message && wParam == o.wParam && lParam == o.lParam; }
};

// Recorder stands in for the notify window that ExtractEntries is given. It keeps every message in
// the order sent and answers 0.
class Recorder : public platform::NotifyWindow {
 public:
  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override {
    sent.push_back({message, static_cast<std::int64_t>(wParam), static_cast<std::int64_t>(lParam)});
    return 0;
  }
  std::vector<Sent> sent;
};

// Range puts the count in lParam and Pos puts the position in wParam, the same layout
// OnEngineMessage is called with in engineMessagesMoveTheFileBar.
Sent Range(std::int64_t n) { return {platform::WM_PROGRESS_RANGE, 0, n}; }
Sent Pos(std::int64_t i) { return {platform::WM_PROGRESS_POS, i, 0}; }

template <class Engine>
void AddEntries(Engine& engine, int n) {
  // The names go straight into m_entries; no archive data stands behind them.
  for (int i = 0; i < n; ++i) engine.m_entries.emplace_back(L"member" + std::to_wstring(i) + L".txt");
}

}  // namespace

class SavePageTest : public QObject {
  Q_OBJECT

  std::shared_ptr<FakeServices> m_services;
  std::unique_ptr<CKelvoraArchiveRepProjDlg> m_main;
  std::unique_ptr<CKelvoraSaveFilesDlg> m_page;
  std::unique_ptr<QTemporaryDir> m_dir;

  // Open marks a job as running before building the page, so each test starts from the state in
  // which the page is normally reached. The source path under "in" is never created, and Open does
  // not create Out(); tests that need it call mkpath.
  CKelvoraSaveFilesDlg* Open(int kind, int mode = kSelectSingle) {
    m_services = std::make_shared<FakeServices>();
    m_main = std::make_unique<CKelvoraArchiveRepProjDlg>(m_services);
    m_main->show();
    m_dir = std::make_unique<QTemporaryDir>(TestTempRoot() + "/save-XXXXXX");
    theApp.archiveType = kind;
    theApp.selectionMode = mode;
    theApp.selectedFile = (m_dir->path() + "/in/backup.zip").toStdWString();
    theApp.SetRunning(1);
    m_page = std::make_unique<CKelvoraSaveFilesDlg>(m_main.get());
    m_main->hide();
    m_page->show();
    return m_page.get();
  }

  QString Out() const { return m_dir->path() + "/out"; }

  // QTRY_VERIFY processes events while it polls, which serves the worker's calls to the page. It
  // waits up to 20 seconds.
  void WaitForWorker() { QTRY_VERIFY_WITH_TIMEOUT(!m_page->WorkerActive(), 20000); }

 private slots:
  void cleanup() {
    // The page is released before the main page it was built with. Engines and the running mark
    // are then cleared, so the next test starts from idle globals.
    m_page.reset();
    m_main.reset();
    theApp.DeleteEngines();
    theApp.SetRunning(0);
  }

  void opensByKind_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("extracts");
    // ZIP and the TAR kinds show the separate-folder box ticked; RAR and 7z hide it.
    QTest::newRow("ZIP") << int(kArchiveZip) << true;
    QTest::newRow("RAR") << int(kArchiveRar) << false;
    QTest::newRow("TAR") << int(kArchiveTar) << true;
    QTest::newRow("TAR.GZ") << int(kArchiveTarGz) << true;
    QTest::newRow("7z") << int(kArchive7z) << false;
  }

  void opensByKind() {
    QFETCH(int, kind);
    QFETCH(bool, extracts);
    BoxRecorder boxes;
    // The page is built by hand rather than through Open, so that a Tmp1.tar is placed first. The
    // checks below show the constructor empties the temp folder and clears the running mark.
    m_services = std::make_shared<FakeServices>();
    m_main = std::make_unique<CKelvoraArchiveRepProjDlg>(m_services);
    m_main->show();
    // tempFolder is joined with no separator added, so it is taken to end in one.
    Touch(QString::fromStdWString(theApp.tempFolder) + "Tmp1.tar");
    theApp.archiveType = kind;
    theApp.selectedFile = L"/d/in/source.file";
    theApp.SetRunning(1);
    m_page = std::make_unique<CKelvoraSaveFilesDlg>(m_main.get());
    QCOMPARE(theApp.IsRunning(), 0);
    m_page->show();

    QCOMPARE(m_page->m_nArchiveType, kind);
    QVERIFY(m_page->m_strSourceFile == L"/d/in/source.file");
    QVERIFY(QDir(QString::fromStdWString(theApp.tempFolder)).isEmpty());
    QCOMPARE(m_page->SeparateFolderBox()->isVisible(), extracts);
    QCOMPARE(m_page->SeparateFolderBox()->isChecked(), extracts);
    QVERIFY(!m_page->OriginalFolderBox()->isChecked());
    QVERIFY(m_page->DestinationEdit()->text().isEmpty() && m_page->DestinationEdit()->isEnabled());
    QVERIFY(m_page->BrowseButton()->isEnabled());
    QVERIFY(!m_page->StopButton()->isVisible());
    QVERIFY(!m_page->FileProgress()->isVisible() && !m_page->OverallProgress()->isVisible());
    QCOMPARE(m_page->FileProgress()->value(), 0);
    QVERIFY(!m_page->StatusLine()->isVisible());
    QVERIFY(m_page->StateLabel()->text().isEmpty());
    QVERIFY(m_page->m_pZip == nullptr && m_page->m_pRar == nullptr && m_page->m_pTar == nullptr &&
            m_page->m_pTarGz == nullptr && m_page->m_pSevenZ == nullptr);
    QCOMPARE(m_page->windowTitle(), WindowTitle());
    QCOMPARE(m_page->SaveButton()->toolTip(), QString("Click Save button to save repaired file."));
    QCOMPARE(m_page->StopButton()->toolTip(), QString("Click Stop button to stop the running process."));
    QCOMPARE(m_page->BrowseButton()->toolTip(), QString("Browse folder to save output file."));
    QCOMPARE(m_page->InfoButton()->toolTip(), QString(user_text::kSaveOriginalFolderTooltip));
    QVERIFY(boxes.Boxes().empty());
  }

  void destinationInputs() {
    CKelvoraSaveFilesDlg* page = Open(kArchiveZip);
    QTest::mouseClick(page->OriginalFolderBox(), Qt::LeftButton);
    QVERIFY(page->OriginalFolderBox()->isChecked());
    QVERIFY(!page->DestinationEdit()->isEnabled() && !page->BrowseButton()->isEnabled());
    QTest::mouseClick(page->OriginalFolderBox(), Qt::LeftButton);
    QVERIFY(page->DestinationEdit()->isEnabled() && page->BrowseButton()->isEnabled());

    // EnableSaveInputs: the box follows the argument; the edit and "...."
    // only while the box is unticked; the separate-folder box never.
    struct Case {
      // Each case gives the box state, the argument and the expected enabled states of the box and
      // of the edit with "....". The separate-folder box is re-enabled before each call to show
      // that EnableSaveInputs leaves it alone.
      bool ticked, enable, box, edit;
    };
    for (const Case c : {Case{false, true, true, true}, Case{false, false, false, false}, Case{true, true, true, false},
                         Case{true, false, false, false}}) {
      page->OriginalFolderBox()->setChecked(c.ticked);
      page->SeparateFolderBox()->setEnabled(true);
      page->EnableSaveInputs(c.enable);
      QCOMPARE(page->OriginalFolderBox()->isEnabled(), c.box);
      QCOMPARE(page->DestinationEdit()->isEnabled(), c.edit);
      QCOMPARE(page->BrowseButton()->isEnabled(), c.edit);
      QVERIFY(page->SeparateFolderBox()->isEnabled());
    }
  }

  void saveRefusesWhatIsNoFolder_data() {
    QTest::addColumn<QString>("destination");
    // Paths are relative to the test's temporary folder; the empty row leaves the edit empty.
    QTest::newRow("empty") << "";
    QTest::newRow("missing") << "out/missing";
    QTest::newRow("a file") << "out/file.txt";
  }

  void saveRefusesWhatIsNoFolder() {
    QFETCH(QString, destination);
    BoxRecorder boxes;
    // A RAR kind means no member is extracted. The scratch Archive.txt must survive the refusal,
    // and no output may appear.
    CKelvoraSaveFilesDlg* page = Open(kArchiveRar);
    QVERIFY(QDir().mkpath(Out()));
    Touch(Out() + "/file.txt");
    const QString scratch = QString::fromStdWString(theApp.tempFolder) + "Archive.txt";
    Touch(scratch);
    page->DestinationEdit()->setText(destination.isEmpty() ? QString() : m_dir->path() + "/" + destination);
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    QCOMPARE(boxes.Texts(), QStringList{user_text::kSaveInvalidDestination});
    QCOMPARE(boxes.Boxes()[0].type, platform::MB_ICONINFORMATION);
    QCOMPARE(boxes.Boxes()[0].caption, WindowTitle());
    QVERIFY(!page->WorkerActive());
    QCOMPARE(theApp.IsRunning(), 0);
    QVERIFY(page->StateLabel()->text().isEmpty());
    QVERIFY2(QFile::exists(scratch), "a refused Save empties nothing");
    QVERIFY(!QFile::exists(Out() + "/Rep_BACKUP.ZIP"));
  }

  void secondSaveIsRefusedBeforeTheWorkerRuns() {
    BoxRecorder boxes;
    CKelvoraSaveFilesDlg* page = Open(kArchiveRar);
    QVERIFY(QDir().mkpath(Out()));
    page->DestinationEdit()->setText(Out());
    const QString scratch = QString::fromStdWString(theApp.tempFolder) + "Archive.txt";
    Touch(scratch);
    // OnSave is called directly, without a click, so no event runs before the checks that follow.
    page->OnSave();
    // No event has been served yet, so the worker is still waiting for its
    // first look at the page: the job is marked all the same.
    QCOMPARE(theApp.IsRunning(), 1);
    QVERIFY(!QFile::exists(scratch));
    QCOMPARE(page->StateLabel()->text(), QString(user_text::kSavePleaseWait));
    // A second Save on a marked job is refused with the please-wait text, before the worker has
    // done anything.
    page->OnSave();
    QCOMPARE(boxes.Texts(), QStringList{user_text::kSavePleaseWait});

    // The job has no engine from a preview: it fails, and says so.
    WaitForWorker();
    QCOMPARE(theApp.IsRunning(), 0);
    const QStringList texts = boxes.Texts();
    QCOMPARE(texts.size(), 2);
    // The failure box starts with kSaveFailed and may add details after it. After a failure the
    // page hides, the main page returns, and the inputs are enabled again.
    QVERIFY2(texts[1].startsWith(QString(user_text::kSaveFailed)), qPrintable(texts[1]));
    QVERIFY(texts[1] != "Saving process for selected file has been completed successfully.");
    QCOMPARE(page->StateLabel()->text(), QString("Saving process failed."));
    QVERIFY(!page->isVisible());
    QVERIFY(m_main->isVisible());
    QVERIFY(!page->StopButton()->isVisible() && !page->FileProgress()->isVisible());
    QVERIFY(page->DestinationEdit()->isEnabled() && page->SeparateFolderBox()->isEnabled());
  }

  void originalFolderNeedsNoDestination() {
    BoxRecorder boxes;
    CKelvoraSaveFilesDlg* page = Open(kArchiveRar);
    // setChecked does not emit the click, so the handler is called by hand to apply the ticked
    // box. Save then needs no destination: the one box shown afterwards is not the
    // invalid-destination refusal.
    page->OriginalFolderBox()->setChecked(true);
    page->OnOriginalFolderClicked();
    page->OnSave();
    QCOMPARE(theApp.IsRunning(), 1);
    WaitForWorker();
    QVERIFY(boxes.Texts().size() == 1 && boxes.Texts()[0] != QString(user_text::kSaveInvalidDestination));
  }

  void destinationGoneWhenTheWorkerLooks() {
    BoxRecorder boxes;
    CKelvoraSaveFilesDlg* page = Open(kArchiveRar);
    QVERIFY(QDir().mkpath(Out()));
    page->DestinationEdit()->setText(Out());
    page->OnSave();
    // The folder is removed after OnSave returns but before the worker checks it. The worker's own
    // check gives the same refusal text, keeps the page and does not recreate the folder.
    QVERIFY(QDir(Out()).removeRecursively());
    WaitForWorker();
    QCOMPARE(boxes.Texts(), QStringList{"Please select valid folder path to save files."});
    QCOMPARE(theApp.IsRunning(), 0);
    QVERIFY2(page->isVisible(), "the page stays for another try");
    QVERIFY(!QDir(Out()).exists());
  }

  void refusalsWhileBusy() {
    BoxRecorder boxes;
    CKelvoraSaveFilesDlg* page = Open(kArchiveZip);
    // With a job marked, Back, Home, Close and Save each answer please-wait. Browse answers with
    // its own text and never opens the folder dialog. The page stays and the app does not quit.
    theApp.SetRunning(1);
    QTest::mouseClick(page->BackButton(), Qt::LeftButton);
    QTest::mouseClick(page->HomeButton(), Qt::LeftButton);
    QTest::mouseClick(page->CloseButton(), Qt::LeftButton);
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    page->OnBrowse();
    QCOMPARE(boxes.Texts(),
             (QStringList{user_text::kSavePleaseWait, user_text::kSavePleaseWait, user_text::kSavePleaseWait,
                          user_text::kSavePleaseWait, user_text::kSaveBrowseWhileRunning}));
    QVERIFY(m_services->directoryTitles.isEmpty());
    QVERIFY(page->isVisible() && !m_main->isVisible());
    QCOMPARE(m_services->quitCount, 0);
    theApp.SetRunning(0);
  }

  void stop() {
    BoxRecorder boxes;
    CKelvoraSaveFilesDlg* page = Open(kArchiveZip);
    // Stop with no job asks nothing. With a job, a Yes/No box asks first: No keeps the job and Yes
    // clears the mark.
    page->OnStop();
    QVERIFY(boxes.Boxes().empty());
    theApp.SetRunning(1);
    boxes.Answer(platform::IDNO);
    page->OnStop();
    QCOMPARE(theApp.IsRunning(), 1);
    boxes.Answer(platform::IDYES);
    page->OnStop();
    QCOMPARE(theApp.IsRunning(), 0);
    QCOMPARE(boxes.Texts(), (QStringList{user_text::kStopQuestion, user_text::kStopQuestion}));
    QCOMPARE(boxes.Boxes()[0].type, platform::MB_YESNO | platform::MB_ICONINFORMATION);
  }

  void engineMessagesMoveTheFileBar() {
    CKelvoraSaveFilesDlg* page = Open(kArchiveZip);
    QProgressBar* bar = page->FileProgress();
    // The range message answers 0, while position and add-entry messages answer 1.
    QCOMPARE(page->OnEngineMessage(platform::WM_PROGRESS_RANGE, 0, 1000), platform::LRESULT(0));
    QCOMPARE(bar->maximum(), 1000);
    QCOMPARE(page->OnEngineMessage(platform::WM_PROGRESS_POS, 500, 0), platform::LRESULT(1));
    QCOMPARE(bar->value(), 500);
    page->OnEngineMessage(platform::WM_PROGRESS_POS, 0, 0);
    // A position of 0, and -5 passed through a 32-bit unsigned value, both leave the bar at 500.
    // An added entry does not move it either.
    page->OnEngineMessage(platform::WM_PROGRESS_POS, static_cast<platform::WPARAM>(static_cast<std::uint32_t>(-5)), 0);
    QCOMPARE(bar->value(), 500);
    ArchiveEntry entry(L"a.txt");
    QCOMPARE(page->OnEngineMessage(platform::WM_ADD_ENTRY, reinterpret_cast<platform::WPARAM>(&entry), 0),
             platform::LRESULT(1));
    QCOMPARE(bar->value(), 500);

    // The loop's own ends: a ZIP engine one step short of full, a TAR
    // engine full; a first position of 0 leaves the bar where it was.
    QTemporaryDir folder(TestTempRoot() + "/ex-XXXXXX");
    const QString source = folder.path() + "/source";
    Touch(source);
    page->m_pZip = std::make_unique<Zip>();
    AddEntries(*page->m_pZip, 4);
    // Here the page's own m_pZip is used. It is dropped before the second call, so the second
    // result shows the TAR engine's end.
    page->ExtractEntries((folder.path() + "/x").toStdWString(), source.toStdWString());
    QCOMPARE(bar->maximum(), 4);
    QCOMPARE(bar->value(), 3);
    page->m_pZip.reset();
    page->m_pTar = std::make_unique<tar>();
    AddEntries(*page->m_pTar, 4);
    page->ExtractEntries((folder.path() + "/x").toStdWString(), source.toStdWString());
    QCOMPARE(bar->value(), 4);
  }

  void browse() {
    BoxRecorder boxes;
    CKelvoraSaveFilesDlg* page = Open(kArchiveZip);
    QVERIFY(QDir().mkpath(Out()));
    Touch(Out() + "/file.txt");
    page->DestinationEdit()->setText("kept");
    // Answers are served in order. An empty answer, a file and a missing folder each leave "kept"
    // in the edit; the fourth answer is trimmed of spaces and accepted. All four asks use
    // kSaveBrowseTitle, and no box is shown.
    m_services->directoryAnswers = {"", Out() + "/file.txt", Out() + "/missing", "  " + Out() + "  "};
    for (int i = 0; i < 3; ++i) {
      QTest::mouseClick(page->BrowseButton(), Qt::LeftButton);
      QCOMPARE(page->DestinationEdit()->text(), QString("kept"));
    }
    QTest::mouseClick(page->BrowseButton(), Qt::LeftButton);
    QCOMPARE(page->DestinationEdit()->text(), Out());
    QCOMPARE(m_services->directoryTitles, QStringList(4, user_text::kSaveBrowseTitle));
    QVERIFY(boxes.Boxes().empty());
  }

  void homeReturnsToTheMainPage() {
    BoxRecorder boxes;
    CKelvoraSaveFilesDlg* page = Open(kArchiveZip);
    QTest::mouseClick(page->HomeButton(), Qt::LeftButton);
    QVERIFY(m_main->isVisible());
    QVERIFY(!page->isVisible());
    // Home closes the page with result 1 and shows the main page again without a box.
    QCOMPARE(page->result(), 1);
    QVERIFY(boxes.Boxes().empty());
  }

  void pageGoneWhileTheWorkerRuns() {
    BoxRecorder boxes;
    CKelvoraSaveFilesDlg* page = Open(kArchiveRar);
    QVERIFY(QDir().mkpath(Out()));
    page->DestinationEdit()->setText(Out());
    page->OnSave();
    QVERIFY(page->WorkerActive());
    // Waits for the worker, serving its calls, instead of leaving it a
    // dangling page.
    m_page.reset();
    // Once the page is gone, the running mark has been cleared.
    QCOMPARE(theApp.IsRunning(), 0);
  }

  void extractionLoopMessages() {
    QTemporaryDir folder(TestTempRoot() + "/loop-XXXXXX");
    const std::wstring source = (folder.path() + "/source").toStdWString();
    Touch(QString::fromStdWString(source));
    const std::wstring missing = (folder.path() + "/missing").toStdWString();
    const std::wstring out = (folder.path() + "/x").toStdWString();
    QVERIFY(QDir().mkpath(QString::fromStdWString(out)));

    struct Case {
      const char* what;
      int zipEntries;  // -1: no ZIP engine
      int tarEntries;  // -1: no TAR engine
      bool zipSourceMissing;
      bool result;
      std::vector<Sent> sent;
    };
    // Each engine sends its own range and then positions from 0. A ZIP engine stops at n-1, a TAR
    // engine reaches n, and an empty TAR engine still sends Range(0) and Pos(0). A missing ZIP
    // source returns false with no message at all.
    const std::vector<Case> cases = {
        {"ZIP: no final position", 3, -1, false, true, {Range(3), Pos(0), Pos(1), Pos(2)}},
        {"TAR: ends full", -1, 3, false, true, {Range(3), Pos(0), Pos(1), Pos(2), Pos(3)}},
        {"TAR without entries", -1, 0, false, true, {Range(0), Pos(0)}},
        {"ZIP then TAR", 1, 1, false, true, {Range(1), Pos(0), Range(1), Pos(0), Pos(1)}},
        {"ZIP source missing: later engines skipped", 2, 2, true, false, {}},
    };
    for (const Case& c : cases) {
      Zip zip;
      tar tarEngine;
      if (c.zipEntries >= 0) AddEntries(zip, c.zipEntries);
      if (c.tarEntries >= 0) AddEntries(tarEngine, c.tarEntries);
      ExtractionEngines engines;
      if (c.zipEntries >= 0) engines.zip = &zip;
      if (c.tarEntries >= 0) engines.tarEngine = &tarEngine;
      Recorder recorder;
      // The source of the ZIP engine is missing, and the TAR engine would
      // open the same path: neither is read.
      RecoveryCount counted;
      // The counted record is passed only to check the lost count when the source is missing.
      const bool result = ExtractEntries(engines, out, c.zipSourceMissing ? missing : source, &recorder, &counted);
      QVERIFY2(result == c.result, c.what);
      // A source that cannot be opened loses every member of its engine.
      if (c.zipSourceMissing) QVERIFY2(counted.lost == c.zipEntries && counted.recovered == 0, c.what);
      QVERIFY2(recorder.sent == c.sent, c.what);
      // After every case no archive file is left open, and the entry lists keep their size.
      QVERIFY2(!zip.m_archiveFile.IsOpen() && !tarEngine.m_archiveFile.IsOpen(), c.what);
      QVERIFY2(zip.m_entries.size() == size_t(std::max(c.zipEntries, 0)), c.what);
      QVERIFY2(tarEngine.m_entries.size() == size_t(std::max(c.tarEntries, 0)), c.what);
    }

    // A file already open is used as it is (no reopening on `source`) and
    // closed afterwards.
    tar open;
    QVERIFY(open.m_archiveFile.Open(source, platform::File::modeRead));
    AddEntries(open, 1);
    Recorder recorder;
    // Only the TAR slot is set, and `missing` is given as the source. Success here shows the
    // already-open file was read instead of the path.
    QVERIFY(ExtractEntries({nullptr, &open, nullptr}, out, missing, &recorder));
    QVERIFY(recorder.sent == (std::vector<Sent>{Range(1), Pos(0), Pos(1)}));
    QVERIFY(!open.m_archiveFile.IsOpen());
  }

  void jobStateVariantVisitsOnlyThisKind() {
    CKelvoraSaveFilesDlg* page = Open(kArchiveZip);
    QTemporaryDir folder(TestTempRoot() + "/kind-XXXXXX");
    // A TAR engine an earlier preview of another file left behind.
    theApp.tarEngine = new tar;
    AddEntries(*theApp.tarEngine, 2);
    theApp.selectedFile = (folder.path() + "/source").toStdWString();
    Touch(folder.path() + "/source");
    // A range of 1000 and a value of 7 are set first, so any progress message sent by the call
    // would show in the bar.
    page->FileProgress()->setRange(0, 1000);
    page->FileProgress()->setValue(7);
    // The page's kind is ZIP, so the TAR engine left in theApp is not visited. The call succeeds
    // without creating the folder, moving the bar or changing the two entries.
    QVERIFY(page->ExtractEntries((folder.path() + "/x").toStdWString()));
    QCOMPARE(page->FileProgress()->maximum(), 1000);
    QCOMPARE(page->FileProgress()->value(), 7);
    QVERIFY(!QDir(folder.path() + "/x").exists());
    QCOMPARE(theApp.tarEngine->m_entries.size(), size_t(2));
  }
};

WIZARD_TEST_MAIN(SavePageTest)
#include "save_page_test.moc"
