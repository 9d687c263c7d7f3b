// The road a user takes: main page, file selection, the preview of one
// damaged file, Next, then Save, for each archive kind. The save uses the
// engine the preview left in the job state; the outputs must be read by the
// standard tools and the wizard must end on the main page.
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/preview_route.h"
#include "tests/wizard/support/save_fixtures.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/save_files_dlg.h"
#include "wizard/save_workers.h"

using namespace save_fixtures;

class SaveThroughPreviewTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs after each test, so engines or a running flag left by a row that stopped early at a
  // failed check do not carry into the next row's job state.
  void cleanup() {
    theApp.DeleteEngines();
    theApp.SetRunning(0);
  }

  // The rows come from AddSingleSaveRows and fill the kind, source, output and folder columns that
  // previewThenSave fetches.
  void previewThenSave_data() {
    AddSingleSaveRows();
  }

  // Drives one archive kind from the preview of a freshly damaged file through Next and Save, then
  // checks the message, the pages shown, the released engines and the files written.
  void previewThenSave() {
    QFETCH(int, kind);
    QFETCH(QString, source);
    QFETCH(QString, output);
    QFETCH(QString, folder);
    BoxRecorder boxes;
    // The XXXXXX is replaced by QTemporaryDir with a unique name, and the folder is removed when
    // dir leaves scope, so rows never share input or output.
    QTemporaryDir dir(TestTempRoot() + "/road-XXXXXX");
    const QString path = dir.path() + "/in/" + source;
    QVERIFY(MakeDamagedArchive(kind, path, dir.path()));
    const QString out = dir.path() + "/out";
    QVERIFY(QDir().mkpath(out));

    PreviewRoute route;
    CKelvoraFilePreviewDlg* preview = route.Open(kind, path);
    QVERIFY(preview != nullptr);
    QVERIFY(PreviewRoute::WaitForScanEnd(preview));
    // The damaged archive built by MakeDamagedArchive is expected to show as three rows once the
    // scan has ended.
    QCOMPARE(preview->RowCount(), 3);
    QTest::mouseClick(preview->NextButton(), Qt::LeftButton);
    auto* page = qobject_cast<CKelvoraSaveFilesDlg*>(preview->SavePage());
    QVERIFY(page != nullptr);
    QVERIFY(page->isVisible() && !preview->isVisible());
    // An empty folder column means the row saves no separate folder, so the box must be unticked
    // exactly then.
    QCOMPARE(page->SeparateFolderBox()->isChecked(), !folder.isEmpty());

    page->DestinationEdit()->setText(out);
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    // Saving runs on a worker; the checks below need it finished, allowing up to sixty seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!page->WorkerActive(), 60000);

    QVERIFY(!boxes.Boxes().empty());
    QCOMPARE(boxes.Boxes().back().text, SaveOutcomeMessage(SaveOutcome::kCompleted, false));
    // Exactly one box: the completion message must be the only one raised during the whole route.
    QCOMPARE(boxes.Boxes().size(), size_t(1));
    QVERIFY(route.Main()->isVisible() && !page->isVisible());
    // Every engine slot of the job state, not only the row's kind, must be empty once the save has
    // finished.
    QVERIFY(theApp.zipEngine == nullptr && theApp.rarEngine == nullptr && theApp.tarEngine == nullptr &&
            theApp.tarGzEngine == nullptr && theApp.sevenZipEngine == nullptr);

    QStringList expected{output};
    if (!folder.isEmpty()) expected << folder;
    expected.sort();
    // The output folder must hold the repaired archive and, when the row has one, the folder, with
    // nothing else; Hidden makes stray dot-files fail the compare too.
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), expected);
    // CheckRepairedOutput returns an empty string when the output passes and otherwise a
    // description of the fault, which QVERIFY2 prints.
    const QString fault = CheckRepairedOutput(kind, out + "/" + output, path, dir.path());
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // The separate folder must hold exactly Members(); on a mismatch, Describe prints the tree
    // actually found.
    if (!folder.isEmpty()) QVERIFY2(Tree(out + "/" + folder) == Members(), qPrintable(Describe(Tree(out + "/" + folder))));
  }

  // Back from the save page and Next again must still save with the engine the preview scan left
  // behind.
  void backToThePreviewAndSaveAgain() {
    BoxRecorder boxes;
    QTemporaryDir dir(TestTempRoot() + "/back-XXXXXX");
    const QString path = dir.path() + "/in/backup.zip";
    QVERIFY(MakeDamagedArchive(kArchiveZip, path, dir.path()));
    const QString out = dir.path() + "/out";
    QVERIFY(QDir().mkpath(out));

    PreviewRoute route;
    CKelvoraFilePreviewDlg* preview = route.Open(kArchiveZip, path);
    QVERIFY(PreviewRoute::WaitForScanEnd(preview));
    QTest::mouseClick(preview->NextButton(), Qt::LeftButton);
    auto* first = qobject_cast<CKelvoraSaveFilesDlg*>(preview->SavePage());
    QVERIFY(first != nullptr);
    // Back hides the first save page without saving, so it raises no box; that is why exactly one
    // box is expected at the end.
    QTest::mouseClick(first->BackButton(), Qt::LeftButton);
    QVERIFY(preview->isVisible() && !first->isVisible());
    // The preview's engine is still in the job state: the new save page
    // saves with it as the first would have.
    QVERIFY(theApp.zipEngine != nullptr);
    QTest::mouseClick(preview->NextButton(), Qt::LeftButton);
    auto* page = qobject_cast<CKelvoraSaveFilesDlg*>(preview->SavePage());
    QVERIFY(page != nullptr && page->isVisible());
    page->DestinationEdit()->setText(out);
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->WorkerActive(), 60000);
    QCOMPARE(boxes.Boxes().size(), size_t(1));
    QCOMPARE(boxes.Boxes().back().text, SaveOutcomeMessage(SaveOutcome::kCompleted, false));
    // For the zip kind, the repaired archive is named Rep_BACKUP.ZIP and the separate folder
    // BACKUP.ZIP, both in capitals.
    const QString fault = CheckRepairedOutput(kArchiveZip, out + "/Rep_BACKUP.ZIP", path, dir.path());
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QVERIFY(Tree(out + "/BACKUP.ZIP") == Members());
    QVERIFY(route.Main()->isVisible());
  }
};

WIZARD_TEST_MAIN(SaveThroughPreviewTest)
#include "save_through_preview_test.moc"
