// The multiple files page and its Add and Search workers: building the list
// (picked files, duplicates, missing files, folder searches), editing it,
// the refusals while a job runs or a worker is on its way, Stop, Next to the
// save page, and the page outliving its worker.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <mutex>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/check_box_recorder.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/multiple/multiple_files_dlg.h"
#include "wizard/multiple/multiple_files_workers.h"

namespace {

// Services whose pickers can also act on the page while they are "open".
class ScriptedServices : public FakeServices {
 public:
  // Run inside each picker call, before the base fake returns its answer, so a test can click on
  // the page while a worker is waiting on a picker.
  std::function<void()> duringPicker;
  // Counts calls to both pickers; a picker refused before it opens is never counted.
  int pickerCalls = 0;

 protected:
  QStringList PickOpenFiles(QWidget* parent, const PickerRequest& request) override {
    ++pickerCalls;
    if (duringPicker) duringPicker();
    return FakeServices::PickOpenFiles(parent, request);
  }
  QString PickDirectory(QWidget* parent, const PickerRequest& request) override {
    ++pickerCalls;
    if (duringPicker) duringPicker();
    return FakeServices::PickDirectory(parent, request);
  }
};

// Numbers the folders made by NewFolder, giving case1, case2 and so on. It is shared by every test
// and by the _data functions.
int g_folderNumber = 0;

// A fresh folder for one test.
QString NewFolder() {
  const QString path = TestTempRoot() + QString("/case%1").arg(++g_folderNumber);
  QDir().mkpath(path);
  return path;
}

// Parent folders are made first, so nested paths such as dir/sub/C.ZIP work. The path is returned
// even if the write fails, and callers compare rows against it.
QString MakeFile(const QString& path, const QByteArray& bytes = "PK") {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(bytes);
  return path;
}

// Row texts in display order, for comparing whole lists at once.
QStringList Rows(const QListWidget* list) {
  QStringList rows;
  for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
  return rows;
}

}  // namespace

class MultipleFilesPageTest : public QObject {
  Q_OBJECT

  std::shared_ptr<ScriptedServices> m_services;
  std::unique_ptr<WizardPage> m_root;
  std::unique_ptr<CKelvoraMultipleFilesDlg> m_page;

  // The old page is destroyed before the root it was built on is replaced. archiveType is set
  // before the page is built, because the page takes its kind then (see m_nArchiveType).
  CKelvoraMultipleFilesDlg* OpenPage(int kind) {
    m_page.reset();
    m_services = std::make_shared<ScriptedServices>();
    m_root = std::make_unique<WizardPage>(nullptr, m_services);
    theApp.archiveType = kind;
    m_page = std::make_unique<CKelvoraMultipleFilesDlg>(m_root.get());
    m_page->show();
    return m_page.get();
  }

  // Presses `button` and waits until the worker it starts has returned.
  static bool RunWorker(CKelvoraMultipleFilesDlg* page, QAbstractButton* button) {
    // The spy is made before the click. If the worker finishes while the click is still being
    // handled, count() is already above 0; otherwise the wait lasts at most 20 s.
    QSignalSpy finished(page, &CKelvoraMultipleFilesDlg::WorkerFinished);
    QTest::mouseClick(button, Qt::LeftButton);
    return finished.count() > 0 || finished.wait(20000);
  }

  static void AddRows(CKelvoraMultipleFilesDlg* page, const QStringList& paths) {
    // Each row is appended with true, the flag that gives a row its image (see
    // removeManySelectedKeepsTheRestInOrder).
    for (const QString& p : paths) page->AppendRow(p, true);
  }

 private slots:
  void cleanup() {
    m_page.reset();
    m_root.reset();
    theApp.SetRunning(0);
  }

  void opensEmptyAndHandsTheListToTheJob() {
    const QString work = NewFolder() + "/";
    MakeFile(work + "left.over");
    theApp.tempFolder = work.toStdWString();
    // Opening the page must clear a running flag left at 1 and empty the working folder, which the
    // next checks confirm.
    theApp.SetRunning(1);
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveTar);
    QCOMPARE(theApp.IsRunning(), 0);
    QCOMPARE(page->m_nArchiveType, int(kArchiveTar));
    QVERIFY(theApp.GetMultiList() == page->FileList());
    QVERIFY(!QFile::exists(work + "left.over"));
    QCOMPARE(page->HintLabel()->text(), QString(user_text::kHintAddFiles));
    QVERIFY(page->StatusLine()->text().isEmpty());
    QVERIFY(!page->Progress()->isVisible());
    QVERIFY(!page->StopButton()->isVisible());
    QCOMPARE(page->FileList()->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(page->windowTitle(), WindowTitle());
    theApp.tempFolder.clear();

    // Destroying the page must also unregister its list from theApp.
    m_page.reset();
    QVERIFY2(theApp.GetMultiList() == nullptr, "no dangling list once the page is gone");
  }

  void addListsPickedFilesAndRefusesMissingOnes() {
    BoxRecorder boxes;
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    const QString dir = NewFolder();
    const QString a = MakeFile(dir + "/a.zip");
    // The file is made and then removed, so the picker answers with a path that no longer exists.
    const QString gone = MakeFile(dir + "/gone.zip");
    const QString c = MakeFile(dir + "/sub/C.ZIP");
    QFile::remove(gone);  // removed between the dialog and its turn
    m_services->openFilesAnswers.push_back({a, gone, c});

    QVERIFY(RunWorker(page, page->AddButton()));
    QCOMPARE(m_services->filters, QStringList({"ZIP File(s) (*.zip)"}));
    // The missing file is skipped with one information box. The other two keep their picked order
    // and get images.
    QCOMPARE(Rows(page->FileList()), QStringList({a, c}));
    QVERIFY(!page->FileList()->item(0)->icon().isNull());
    QCOMPARE(boxes.Texts(), QStringList({user_text::kNotValidFileMessage}));
    QCOMPARE(boxes.Boxes()[0].caption, WindowTitle());
    QCOMPARE(boxes.Boxes()[0].type, platform::MB_ICONINFORMATION);
    // The status counts the rows once the worker has finished.
    QCOMPARE(page->StatusLine()->text(), QString("Total number of files: [2]"));
    QCOMPARE(page->HintLabel()->text(), QString(user_text::kHintNextAfterAdd));
    QVERIFY(!page->Progress()->isVisible());
    QCOMPARE(page->Progress()->value(), 0);
    QVERIFY(!page->StopButton()->isVisible());
    QCOMPARE(theApp.IsRunning(), 0);
    QVERIFY(KeepPicture(page, "multiple_files_page"));
  }

  void addCancelledStillWritesTheEnd() {
    BoxRecorder boxes;
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveRar);
    page->StatusLine()->setText("old");
    // No queued answer, so the picker returns nothing, as a cancel would.
    QVERIFY(RunWorker(page, page->AddButton()));  // no answer: cancelled
    QCOMPARE(m_services->filters, QStringList({"RAR File(s) (*.rar)"}));
    QCOMPARE(page->FileList()->count(), 0);
    // Even a cancelled Add rewrites the status and the hint at its end: the old status is replaced
    // by an empty one when the list is empty.
    QVERIFY(page->StatusLine()->text().isEmpty());
    QCOMPARE(page->HintLabel()->text(), QString(user_text::kHintNextAfterAdd));
    QVERIFY(boxes.Boxes().empty());

    // With one row listed, another cancelled Add recounts and shows [1].
    AddRows(page, {"/x/one.rar"});
    QVERIFY(RunWorker(page, page->AddButton()));
    QCOMPARE(page->StatusLine()->text(), QString("Total number of files: [1]"));
  }

  // Ticked, the duplicate box appears once for the whole run. Unticked, it appears once for each
  // of the ten duplicates.
  void duplicatesAskOnceWhenSilenced_data() {
    QTest::addColumn<bool>("tick");
    QTest::addColumn<int>("expectedBoxes");
    QTest::newRow("Do not show again ticked") << true << 1;
    QTest::newRow("left unticked") << false << 10;
  }

  void duplicatesAskOnceWhenSilenced() {
    QFETCH(bool, tick);
    QFETCH(int, expectedBoxes);
    BoxRecorder boxes;
    CheckBoxRecorder checkBoxes;
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    const QString dir = NewFolder();
    QStringList listed;
    for (int i = 0; i < 10; ++i) listed << MakeFile(dir + QString("/f%1.zip").arg(i));
    AddRows(page, listed);
    // Listed already whatever the case of the picked path.
    QStringList picked = listed;
    // Upper-casing one path still counts as a duplicate, because the list lookup ignores case.
    picked[3] = picked[3].toUpper();
    const QString fresh = MakeFile(dir + "/fresh.zip");
    // The picked list becomes 11 names: 10 already listed and one fresh one at index 5.
    picked.insert(5, fresh);
    // Every check box is answered OK, with its tick set to the row's value.
    checkBoxes.Answer(platform::IDOK, tick);
    m_services->openFilesAnswers.push_back(picked);

    QVERIFY(RunWorker(page, page->AddButton()));
    QCOMPARE(int(checkBoxes.Boxes().size()), expectedBoxes);
    const RecordedCheckBox first = checkBoxes.Boxes()[0];
    // The expected text is the path directly followed by "already exist", with no space between
    // them.
    QCOMPARE(first.text, listed[0] + "already exist in the list.");
    QCOMPARE(first.caption, WindowTitle());
    QCOMPARE(first.type, platform::MB_ICONINFORMATION);
    QCOMPARE(first.checkText, QString("Do not show again"));
    QVERIFY(boxes.Boxes().empty());
    // Duplicates are skipped, so only the fresh file is added, at the end of the list rather than
    // at its picked position.
    QCOMPARE(Rows(page->FileList()), listed + QStringList{fresh});

    // The silence lasts one run only.
    m_services->openFilesAnswers.push_back({listed[0]});
    QVERIFY(RunWorker(page, page->AddButton()));
    QCOMPARE(int(checkBoxes.Boxes().size()), expectedBoxes + 1);
  }

  void addTakesASelectionOfAnySize() {
    // More than 1000 names, and more text than 261,001 characters in all.
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchive7z);
    const QString dir = NewFolder();
    QStringList picked;
    const QString padding(200, QChar('n'));
    for (int i = 0; i < 1300; ++i) picked << MakeFile(dir + QString("/%1_%2.7z").arg(padding).arg(i));
    qsizetype total = 0;
    // Each name is counted with one extra character for a separator, and the total must exceed
    // 261001.
    for (const QString& p : picked) total += p.size() + 1;
    QVERIFY(total > 261001);
    m_services->openFilesAnswers.push_back(picked);
    QVERIFY(RunWorker(page, page->AddButton()));
    QCOMPARE(Rows(page->FileList()), picked);
  }

  void searchFindsTheKindInAnyCaseOnce() {
    BoxRecorder boxes;
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveTarGz);
    const QString dir = NewFolder();
    const QString outside = NewFolder();
    // The matches are names ending in ".gz" in any case. They include d.tar.gz, a file under a
    // folder named x.gz, a file named just ".gz", and a file reached through a folder link.
    const QStringList wanted = {
        MakeFile(dir + "/a.gz"),          MakeFile(dir + "/B.GZ"),          MakeFile(dir + "/sub/c.Gz"),
        MakeFile(dir + "/sub/deep/d.tar.gz"), MakeFile(dir + "/x.gz/inner.gZ"), MakeFile(dir + "/.gz"),
        MakeFile(outside + "/linked.gz"),
    };
    // These are not matched: the ".tgz" name, a bare "gz", a text file and a name ending in a dot.
    MakeFile(dir + "/e.tgz");
    MakeFile(dir + "/gz");
    MakeFile(dir + "/sub/notes.txt");
    MakeFile(dir + "/trailing.");
    const QString listedAlready = MakeFile(dir + "/sub/Listed.gz");
    // The loop link must not make the search run forever or list any file twice.
    QVERIFY(QFile::link(dir, dir + "/sub/deep/up"));           // a loop back to the top
    QVERIFY(QFile::link(outside, dir + "/sub/elsewhere"));     // a folder outside, followed
    // A dangling link, even one named like a match, is not listed.
    QVERIFY(QFile::link(dir + "/missing", dir + "/dangling.gz"));
    // This row is found again by the search but skipped case-insensitively and without any box,
    // since boxes stays empty.
    AddRows(page, {listedAlready.toUpper()});
    // The answer has spaces around it, so the folder path must be trimmed before it is searched.
    m_services->directoryAnswers.push_back("  " + dir + "  ");

    QVERIFY(RunWorker(page, page->SearchButton()));
    QCOMPARE(m_services->directoryTitles, QStringList({user_text::kSearchFolderTitle}));
    QStringList rows = Rows(page->FileList());
    // The row listed before the search stays first; found rows follow it.
    QCOMPARE(rows.takeFirst(), listedAlready.toUpper());
    // The link to the outside folder lists its file under the link's path.
    QStringList expected = wanted;
    expected.last() = dir + "/sub/elsewhere/linked.gz";
    // Both lists are sorted before comparing, because the order in which the search visits files
    // is not checked.
    rows.sort();
    expected.sort();
    QCOMPARE(rows, expected);
    // Rows found by a search have no image, unlike rows from Add.
    for (int i = 1; i < page->FileList()->count(); ++i) QVERIFY(page->FileList()->item(i)->icon().isNull());
    QCOMPARE(page->StatusLine()->text(), QString("Total number of files: [%1]").arg(expected.size() + 1));
    QCOMPARE(page->HintLabel()->text(), QString(user_text::kHintNext));
    QVERIFY(!page->Progress()->isVisible());
    QVERIFY(!page->StopButton()->isVisible());
    QVERIFY(!page->SearchTimer()->isActive());
    QCOMPARE(theApp.IsRunning(), 0);
    QVERIFY(boxes.Boxes().empty());

    // A second search of the same tree adds nothing.
    m_services->directoryAnswers.push_back(dir);
    QVERIFY(RunWorker(page, page->SearchButton()));
    QCOMPARE(page->FileList()->count(), expected.size() + 1);
  }

  // Cancelled, a file instead of a folder, and a missing folder. MakeFile runs here, when the data
  // rows are built.
  void searchWithoutAFolderChangesNothing_data() {
    QTest::addColumn<QString>("answer");
    QTest::newRow("cancelled") << QString();
    QTest::newRow("a file") << MakeFile(NewFolder() + "/file.zip");
    QTest::newRow("missing") << (TestTempRoot() + "/no/such/folder");
  }

  void searchWithoutAFolderChangesNothing() {
    QFETCH(QString, answer);
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    AddRows(page, {"/kept.zip"});
    m_services->directoryAnswers.push_back(answer);
    QVERIFY(RunWorker(page, page->SearchButton()));
    QCOMPARE(Rows(page->FileList()), QStringList({"/kept.zip"}));
    // The existing row stays, yet the hint goes back to the add-files text and the status is
    // empty.
    QCOMPARE(page->HintLabel()->text(), QString(user_text::kHintAddFiles));
    QVERIFY(page->StatusLine()->text().isEmpty());
    QCOMPARE(theApp.IsRunning(), 0);
  }

  void stopEndsASearchAndKeepsItsRows() {
    BoxRecorder boxes;
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    const QString dir = NewFolder();
    const int total = 3000;
    // 3000 files spread over 30 folders, 100 in each.
    for (int i = 0; i < total; ++i) MakeFile(dir + QString("/d%1/f%2.zip").arg(i % 30).arg(i));
    // The user answers Yes to Stop as soon as the first rows show.
    boxes.Answer(platform::IDYES);
    bool stopped = false;
    // The stopped flag limits the handler to the first rowsInserted, so Stop is asked only once
    // even as more rows arrive.
    connect(page->FileList()->model(), &QAbstractItemModel::rowsInserted, page, [&] {
      if (stopped) return;
      stopped = true;
      QVERIFY(page->StopButton()->isVisible());
      QVERIFY(KeepPicture(page, "multiple_files_page_searching"));
      page->OnStop();
    });
    m_services->directoryAnswers.push_back(dir);
    QVERIFY(RunWorker(page, page->SearchButton()));
    QCOMPARE(boxes.Texts(), QStringList({user_text::kStopQuestion}));
    QCOMPARE(boxes.Boxes()[0].type, platform::MB_YESNO | platform::MB_ICONINFORMATION);
    const int rows = page->FileList()->count();
    // Some rows but not all of them shows the search ended early and kept what it had found.
    QVERIFY2(rows > 0 && rows < total, qPrintable(QString::number(rows)));
    QCOMPARE(page->StatusLine()->text(), QString("Total number of files: [%1]").arg(rows));
    QCOMPARE(page->HintLabel()->text(), QString(user_text::kHintNext));
    QCOMPARE(theApp.IsRunning(), 0);
  }

  void stopQuestionAnsweredNoOrNoJob() {
    BoxRecorder boxes;
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    // With no job running, Stop asks nothing.
    page->OnStop();
    QVERIFY(boxes.Boxes().empty());
    theApp.SetRunning(1);
    // No answer is queued, which the recorder treats as No, so the flag stays 1.
    page->OnStop();  // answered No
    QCOMPARE(theApp.IsRunning(), 1);
    QCOMPARE(boxes.Texts(), QStringList({user_text::kStopQuestion}));
  }

  void searchSweepCreepsAndStartsAgain() {
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    // The sweep ticks every 100 ms and adds 1 each tick. Past the maximum it wraps to 0 and keeps
    // the range: 998, 999, 1000, 0.
    QCOMPARE(page->SearchTimer()->interval(), 100);
    page->Progress()->setRange(0, 1000);
    page->Progress()->setValue(998);
    page->OnSearchTimer();
    QCOMPARE(page->Progress()->value(), 999);
    page->OnSearchTimer();
    QCOMPARE(page->Progress()->value(), 1000);
    page->OnSearchTimer();
    QCOMPARE(page->Progress()->value(), 0);
    QCOMPARE(page->Progress()->maximum(), 1000);
  }

  void removeTakesEverySelectedRow() {
    BoxRecorder boxes;
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    QListWidget* list = page->FileList();
    // On an empty list this gives the nothing-to-remove message. On a full list with nothing
    // selected it gives the none-selected message.
    page->OnRemoveFiles();
    AddRows(page, {"/r0.zip", "/r1.zip", "/r2.zip", "/r3.zip", "/r4.zip"});
    page->OnRemoveFiles();
    QCOMPARE(boxes.Texts(), QStringList({user_text::kNothingToRemoveMessage, user_text::kNoneSelectedMessage}));
    QCOMPARE(list->count(), 5);

    // Rows 1, 3 and 4 are selected, which leaves r0 and r2.
    for (int row : {1, 3, 4}) list->item(row)->setSelected(true);
    QTest::mouseClick(page->RemoveButton(), Qt::LeftButton);
    QCOMPARE(Rows(list), QStringList({"/r0.zip", "/r2.zip"}));
    QCOMPARE(page->StatusLine()->text(), QString("Total number of files: [2]"));
    QCOMPARE(page->HintLabel()->text(), QString(user_text::kHintNext));
    // The lookup index follows removals and ignores case.
    QVERIFY(page->IsNotInList("/r3.zip"));
    QVERIFY(!page->IsNotInList("/R2.ZIP"));

    list->selectAll();
    QTest::mouseClick(page->RemoveButton(), Qt::LeftButton);
    QCOMPARE(list->count(), 0);
    QVERIFY(page->StatusLine()->text().isEmpty());
    // Emptying the list clears the status and switches to the add-again hint without another box.
    QCOMPARE(page->HintLabel()->text(), QString(user_text::kHintAddFilesAgain));
    QCOMPARE(boxes.Boxes().size(), size_t(2));
  }

  void removeManySelectedKeepsTheRestInOrder_data() {
    QTest::addColumn<int>("step");
    // Step 3 selects 100 of the 300 rows and step 60 selects 5. Both must keep the rest in order
    // with their own images.
    QTest::newRow("every third of 300 (rebuilt)") << 3;
    QTest::newRow("every sixtieth of 300 (row by row)") << 60;
  }

  void removeManySelectedKeepsTheRestInOrder() {
    QFETCH(int, step);
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    QListWidget* list = page->FileList();
    QStringList kept;
    for (int i = 0; i < 300; ++i) {
      const QString path = QString("/many/%1.zip").arg(i);
      page->AppendRow(path, i % 2 == 0);
      if (i % step != 0) kept << path;
    }
    for (int i = 0; i < 300; i += step) list->item(i)->setSelected(true);
    page->OnRemoveFiles();
    QCOMPARE(Rows(list), kept);
    for (int row = 0; row < list->count(); ++row) {
      // The row number is read back from "/many/N.zip": section 2 gives "N.zip", then "N". Rows
      // with an even N were given an image.
      const bool withImage = list->item(row)->text().section('/', 2, 2).section('.', 0, 0).toInt() % 2 == 0;
      QCOMPARE(!list->item(row)->icon().isNull(), withImage);
    }
    // Row 0 is always removed (0 % step == 0) and row 1 always kept.
    QVERIFY(page->IsNotInList("/MANY/0.ZIP"));
    QVERIFY(!page->IsNotInList("/MANY/1.ZIP"));
    QCOMPARE(page->StatusLine()->text(), QString("Total number of files: [%1]").arg(kept.size()));
  }

  void removeAllEmptiesTheList() {
    BoxRecorder boxes;
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    QTest::mouseClick(page->RemoveAllButton(), Qt::LeftButton);
    QCOMPARE(boxes.Texts(), QStringList({user_text::kNothingToRemoveAllMessage}));
    AddRows(page, {"/a.zip", "/b.zip"});
    // A status is shown so Remove All can be seen to clear it.
    page->ShowFileCount();
    QTest::mouseClick(page->RemoveAllButton(), Qt::LeftButton);
    QCOMPARE(page->FileList()->count(), 0);
    QVERIFY(page->StatusLine()->text().isEmpty());
    QCOMPARE(page->HintLabel()->text(), QString(user_text::kHintAddFilesAgain));
    QVERIFY(page->IsNotInList("/a.zip"));
    QCOMPARE(boxes.Boxes().size(), size_t(1));
  }

  void indexFollowsTheListWhateverChangesIt() {
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    QListWidget* list = page->FileList();
    QVERIFY(page->IsNotInList("/Data/A.zip"));
    // The index follows the list widget itself, not only the page's own methods. It counts
    // identical texts, so removing one copy leaves the other findable.
    list->addItem("/data/a.zip");
    list->addItem("/data/a.zip");
    QVERIFY(!page->IsNotInList("/Data/A.ZIP"));
    // A prefix of a listed path is not a match.
    QVERIFY(page->IsNotInList("/data/a.zi"));
    delete list->takeItem(0);
    QVERIFY2(!page->IsNotInList("/data/a.zip"), "the other row of that text is still there");
    list->item(0)->setText("/data/b.zip");
    QVERIFY(page->IsNotInList("/data/a.zip"));
    QVERIFY(!page->IsNotInList("/DATA/B.ZIP"));
    list->insertItem(0, "/c.zip");
    list->clear();
    QVERIFY(page->IsNotInList("/data/b.zip"));
    QVERIFY(page->IsNotInList("/c.zip"));
  }

  void actionsRefusedWhileAJobRuns() {
    BoxRecorder boxes;
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    AddRows(page, {"/a.zip"});
    page->FileList()->item(0)->setSelected(true);
    theApp.SetRunning(1);
    // Each button gives exactly one box and does nothing else. Add and Search give the add
    // message, the two Remove buttons the remove message, and Back, Next, Close and the title bar
    // close the leave message.
    for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{
             page->AddButton(), page->SearchButton(), page->RemoveButton(), page->RemoveAllButton(),
             page->BackButton(), page->NextButton(), page->CloseButton(), page->TitleCloseButton()}) {
      QTest::mouseClick(b, Qt::LeftButton);
    }
    QCOMPARE(boxes.Texts(), QStringList({user_text::kAddWhileRunningMessage, user_text::kAddWhileRunningMessage,
                                           user_text::kRemoveWhileRunningMessage, user_text::kRemoveWhileRunningMessage,
                                           user_text::kLeaveWhileRunningMessage, user_text::kLeaveWhileRunningMessage,
                                           user_text::kLeaveWhileRunningMessage, user_text::kLeaveWhileRunningMessage}));
    QCOMPARE(page->FileList()->count(), 1);
    QVERIFY(page->isVisible());
    QVERIFY(page->SavePage() == nullptr);
    QCOMPARE(m_services->pickerCalls, 0);
    QCOMPARE(m_services->quitCount, 0);
  }

  void actionsRefusedWhileAWorkersPickerIsOpen() {
    BoxRecorder boxes;
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    AddRows(page, {"/a.zip"});
    page->FileList()->item(0)->setSelected(true);
    // The running flag is still 0 while the picker is open; the page must
    // refuse all the same.
    m_services->duringPicker = [page] {
      for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{
               page->AddButton(), page->SearchButton(), page->RemoveButton(), page->RemoveAllButton(),
               page->BackButton(), page->NextButton(), page->CloseButton()}) {
        QTest::mouseClick(b, Qt::LeftButton);
      }
    };
    QVERIFY(RunWorker(page, page->SearchButton()));
    QCOMPARE(boxes.Texts(), QStringList({user_text::kAddWhileRunningMessage, user_text::kAddWhileRunningMessage,
                                           user_text::kRemoveWhileRunningMessage, user_text::kRemoveWhileRunningMessage,
                                           user_text::kLeaveWhileRunningMessage, user_text::kLeaveWhileRunningMessage,
                                           user_text::kLeaveWhileRunningMessage}));
    // Only the search's own picker opened; the Add and Search clicks made inside it were refused.
    QCOMPARE(m_services->pickerCalls, 1);
    QCOMPARE(Rows(page->FileList()), QStringList({"/a.zip"}));
    QVERIFY(page->isVisible());
    QVERIFY(page->SavePage() == nullptr);
  }

  void pageGoingAwayWaitsForItsWorker() {
    BoxRecorder boxes;
    CheckBoxRecorder checkBoxes;
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    const QString dir = NewFolder();
    const QString listed = MakeFile(dir + "/listed.zip");
    const QString later = MakeFile(dir + "/later.zip");
    AddRows(page, {listed});
    // The worker is held inside its duplicate message while the page is
    // destroyed; it is let go only once the destructor is waiting for it.
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
    // The hook blocks the thread that shows the duplicate box until released is set, so the worker
    // stays held.
    checkBoxes.SetOnBox([&] {
      std::unique_lock<std::mutex> lock(mutex);
      held = true;
      cv.wait(lock, [&] { return released; });
    });
    // listed is already in the list, so the worker stops on its duplicate box.
    m_services->openFilesAnswers.push_back({listed, later});
    QTest::mouseClick(page->AddButton(), Qt::LeftButton);
    // Waits up to 10 s until the worker is held.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return held;
        }(),
        10000);
    // The running flag is 1 while the worker is held.
    QCOMPARE(theApp.IsRunning(), 1);
    // This timer fires only if the destructor keeps events flowing while it waits. released being
    // true afterwards shows that the page waited for its worker.
    QTimer::singleShot(50, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
      cv.notify_all();
    });
    m_page.reset();
    QVERIFY(released);
    // The worker's end cleared the running flag, and the page's end unregistered the list.
    QCOMPARE(theApp.IsRunning(), 0);
    QVERIFY(theApp.GetMultiList() == nullptr);
  }

  void nextOpensASavePageOnlyWithRows() {
    BoxRecorder boxes;
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    // With an empty list, Next shows one box and builds no save page.
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    QCOMPARE(boxes.Texts(), QStringList({user_text::kEmptyListMessage}));
    QVERIFY(page->SavePage() == nullptr);
    QVERIFY(page->isVisible());

    AddRows(page, {"/a.zip"});
    theApp.selectionMode = kSelectMultiple;
    theApp.tempFolder = (NewFolder() + "/").toStdWString();
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    QPointer<WizardPage> first = page->SavePage();
    QVERIFY(first);
    QVERIFY(first->isVisible());
    QVERIFY(!page->isVisible());
    QCOMPARE(theApp.selectionMode, int(kSelectMultiple));

    // Back and then Next again replace the save page: the QPointer becomes null once the first
    // save page is deleted.
    QTest::mouseClick(first->BackButton(), Qt::LeftButton);
    QVERIFY(page->isVisible());
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    QVERIFY2(first.isNull(), "the earlier save page is deleted");
    QVERIFY(page->SavePage() != nullptr);
    QVERIFY(page->SavePage()->isVisible());
    QCOMPARE(boxes.Boxes().size(), size_t(1));
  }

  void backShowsTheFileSelectionPage() {
    CKelvoraMultipleFilesDlg* page = OpenPage(kArchiveZip);
    m_root->hide();
    // Back shows the root page it was built on and hides this page.
    QTest::mouseClick(page->BackButton(), Qt::LeftButton);
    QVERIFY(m_root->isVisible());
    QVERIFY(!page->isVisible());
  }
};

WIZARD_TEST_MAIN(MultipleFilesPageTest)
#include "multiple_files_page_test.moc"
