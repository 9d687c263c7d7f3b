// The road a user takes: main page, file selection, the preview of one
// damaged file, Next, then Save, for each archive kind. The save uses the
// engine the preview left in the job state; the outputs must be read by the
// standard tools and the wizard must end on the main page.
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <map>
#include <utility>

#include "app/core/kelvora_app.h"
#include "engines/tar/tar.h"
#include "tests/wizard/support/preview_route.h"
#include "tests/wizard/support/save_fixtures.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/save/save_files_dlg.h"
#include "wizard/save/save_workers.h"

using namespace save_fixtures;

namespace {

// Writes the archive a recipe names at `path`, using `scratch` (an existing
// folder) for the tools:
// - "random": 64 KiB of pseudo-random bytes;
// - "7z-no-header": a whole 7z with its header cut away;
// - "zip-blocked-folder": MakeZipWithBlockedFolder;
// - "7z-ppmd": a 7z of a.txt (LZMA), m.txt (PPMd) and b.bin (LZMA), each
//   in its own block.
bool MakeRecipe(const QString& recipe, const QString& path, const QString& scratch) {
  if (recipe == "random") return WriteAll(path, Pseudorandom(64 * 1024, 23));
  if (recipe == "7z-no-header") {
    if (!MakeDamagedArchive(kArchive7z, path, scratch)) return false;
    const QByteArray whole = ReadAll(path);
    return WriteAll(path, whole.left(whole.size() - 120));
  }
  if (recipe == "zip-blocked-folder") return MakeZipWithBlockedFolder(path);
  if (recipe == "7z-ppmd") {
    const QString members = scratch + "/ppmd-members";
    WriteAll(members + "/a.txt", QByteArray("alpha line\n").repeated(300));
    WriteAll(members + "/m.txt", QByteArray("the ppmd member\n").repeated(50));
    WriteAll(members + "/b.bin", Pseudorandom(40000, 5));
    QDir().mkpath(QFileInfo(path).path());
    for (const auto& [method, name] : {std::pair{"-m0=LZMA", "a.txt"}, {"-m0=PPMd", "m.txt"}, {"-m0=LZMA", "b.bin"}}) {
      if (Run("7zz", {"a", "-bd", "-y", method, path, name}, nullptr, members) != 0) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

class SaveThroughPreviewTest : public QObject {
  Q_OBJECT

  // The preview of `path` as `kind`, Next, and Save into `out`; returns the
  // save page once its worker has ended (nullptr when a step failed).
  static CKelvoraSaveFilesDlg* PreviewAndSave(PreviewRoute& route, int kind, const QString& path, const QString& out,
                                              QString* hint) {
    CKelvoraFilePreviewDlg* preview = route.Open(kind, path);
    if (preview == nullptr || !PreviewRoute::WaitForScanEnd(preview)) return nullptr;
    *hint = preview->HintLabel()->text();
    QTest::mouseClick(preview->NextButton(), Qt::LeftButton);
    auto* page = qobject_cast<CKelvoraSaveFilesDlg*>(preview->SavePage());
    if (page == nullptr || !page->isVisible()) return nullptr;
    page->DestinationEdit()->setText(out);
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    if (!QTest::qWaitFor([page] { return !page->WorkerActive(); }, 60000)) return nullptr;
    return page;
  }

 private slots:
  void cleanup() {
    theApp.DeleteEngines();
    theApp.SetRunning(0);
  }

  void previewThenSave_data() { AddSingleSaveRows(); }

  void previewThenSave() {
    QFETCH(int, kind);
    QFETCH(QString, source);
    QFETCH(QString, output);
    QFETCH(QString, folder);
    BoxRecorder boxes;
    QTemporaryDir dir(TestTempRoot() + "/road-XXXXXX");
    const QString path = dir.path() + "/in/" + source;
    QVERIFY(MakeDamagedArchive(kind, path, dir.path()));
    const QString out = dir.path() + "/out";
    QVERIFY(QDir().mkpath(out));

    PreviewRoute route;
    CKelvoraFilePreviewDlg* preview = route.Open(kind, path);
    QVERIFY(preview != nullptr);
    QVERIFY(PreviewRoute::WaitForScanEnd(preview));
    QCOMPARE(preview->RowCount(), 3);
    QTest::mouseClick(preview->NextButton(), Qt::LeftButton);
    auto* page = qobject_cast<CKelvoraSaveFilesDlg*>(preview->SavePage());
    QVERIFY(page != nullptr);
    QVERIFY(page->isVisible() && !preview->isVisible());
    QCOMPARE(page->SeparateFolderBox()->isChecked(), !folder.isEmpty());

    page->DestinationEdit()->setText(out);
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->WorkerActive(), 60000);

    QVERIFY(!boxes.Boxes().empty());
    QCOMPARE(boxes.Boxes().back().text, QString(user_text::kSaveSucceeded));
    QCOMPARE(boxes.Boxes().size(), size_t(1));
    QVERIFY(route.Main()->isVisible() && !page->isVisible());
    QVERIFY(theApp.zipEngine == nullptr && theApp.rarEngine == nullptr && theApp.tarEngine == nullptr &&
            theApp.tarGzEngine == nullptr && theApp.sevenZipEngine == nullptr);

    QStringList expected{output};
    if (!folder.isEmpty()) expected << folder;
    expected.sort();
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), expected);
    const QString fault = CheckRepairedOutput(kind, out + "/" + output, path, dir.path());
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    if (!folder.isEmpty())
      QVERIFY2(Tree(out + "/" + folder) == Members(), qPrintable(Describe(Tree(out + "/" + folder))));
  }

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
    QCOMPARE(boxes.Boxes().back().text, QString(user_text::kSaveSucceeded));
    const QString fault = CheckRepairedOutput(kArchiveZip, out + "/Rep_BACKUP.ZIP", path, dir.path());
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QVERIFY(Tree(out + "/BACKUP.ZIP") == Members());
    QVERIFY(route.Main()->isVisible());
  }

  void nothingRecovered_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("recipe");
    QTest::addColumn<QString>("source");
    QTest::newRow("random bytes as ZIP") << int(kArchiveZip) << "random"
                                         << "noise.zip";
    QTest::newRow("random bytes as RAR") << int(kArchiveRar) << "random"
                                         << "noise.rar";
    QTest::newRow("random bytes as TAR") << int(kArchiveTar) << "random"
                                         << "noise.tar";
    QTest::newRow("random bytes as TAR.GZ") << int(kArchiveTarGz) << "random"
                                            << "noise.tar.gz";
    QTest::newRow("random bytes as 7z") << int(kArchive7z) << "random"
                                        << "noise.7z";
    QTest::newRow("7z whose header cannot be read") << int(kArchive7z) << "7z-no-header"
                                                    << "cut.7z";
  }

  // A file in which nothing can be found: the preview says so, Next still
  // leads to the save page, and the save is a failure that leaves no
  // output and no extraction folder behind.
  void nothingRecovered() {
    QFETCH(int, kind);
    QFETCH(QString, recipe);
    QFETCH(QString, source);
    BoxRecorder boxes;
    QTemporaryDir dir(TestTempRoot() + "/nothing-XXXXXX");
    const QString path = dir.path() + "/in/" + source;
    QVERIFY(MakeRecipe(recipe, path, dir.path()));
    const QString out = dir.path() + "/out";
    QVERIFY(QDir().mkpath(out));

    PreviewRoute route;
    QString hint;
    CKelvoraSaveFilesDlg* page = PreviewAndSave(route, kind, path, out, &hint);
    QVERIFY(page != nullptr);
    QCOMPARE(hint, QString(user_text::kScanEmptyHint));
    QCOMPARE(boxes.Texts().back(),
             QString(user_text::kSaveFailedNothingSaved) + "\n\nNo member could be found in the file.");
    QVERIFY(!boxes.Texts().contains(QString(user_text::kSaveSucceeded)));
    QCOMPARE(page->StateLabel()->text(), QString(user_text::kStateFailed));
    QVERIFY(route.Main()->isVisible());
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
  }

  void plainGzipKeepsItsData_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("storeName");  // gzip's own header names the data
    QTest::addColumn<QString>("member");
    QTest::addColumn<QStringList>("written");  // files below `out`, sorted
    QTest::newRow("notes.txt.gz, the name stored") << "notes.txt.gz" << true << "notes.txt"
                                                  << QStringList{"NOTES.TXT.GZ/notes.txt", "Rep_NOTES.TXT"};
    QTest::newRow("plain.gz, no name stored")
        << "plain.gz" << false << "plain" << QStringList{"PLAIN.GZ/plain", "Rep_PLAIN"};
    QTest::newRow("x.gzip, no name stored") << "x.gzip" << false << "x" << QStringList{"Rep_X", "X.GZIP/x"};
  }

  // A .gz with no TAR inside, saved as TAR.GZ with the extraction ticked:
  // the preview lists its data as the one member (the name gzip stored,
  // else the source's name without its gzip suffix), and the save keeps
  // that data under "Rep_" and the source's name without the suffix, and
  // extracts the member the preview listed into the folder.
  void plainGzipKeepsItsData() {
    QFETCH(QString, source);
    QFETCH(bool, storeName);
    QFETCH(QString, member);
    QFETCH(QStringList, written);
    BoxRecorder boxes;
    QTemporaryDir dir(TestTempRoot() + "/plain-XXXXXX");
    const QByteArray text = QByteArray("a line of plain text\n").repeated(5000) + Pseudorandom(70000, 4);
    QVERIFY(QDir().mkpath(dir.path() + "/in"));
    QVERIFY(WriteAll(dir.path() + "/in/" + member, text));
    QCOMPARE(Run("gzip", {storeName ? "-N" : "-n", "-S", "." + QFileInfo(source).suffix(), member}, nullptr,
                 dir.path() + "/in"),
             0);
    const QString path = dir.path() + "/in/" + source;
    QVERIFY(QFileInfo::exists(path));
    const QString out = dir.path() + "/out";
    QVERIFY(QDir().mkpath(out));

    PreviewRoute route;
    CKelvoraFilePreviewDlg* preview = route.Open(kArchiveTarGz, path);
    QVERIFY(preview != nullptr);
    QVERIFY(PreviewRoute::WaitForScanEnd(preview));
    QCOMPARE(preview->RowCount(), 1);
    QCOMPARE(QString::fromStdWString(theApp.tarGzEngine->m_entries.front().name), member);
    QCOMPARE(theApp.tarGzEngine->m_entries.front().uncompressedSize, std::int64_t(text.size()));
    QTest::mouseClick(preview->NextButton(), Qt::LeftButton);
    auto* page = qobject_cast<CKelvoraSaveFilesDlg*>(preview->SavePage());
    QVERIFY(page != nullptr);
    QVERIFY(page->SeparateFolderBox()->isChecked());
    page->DestinationEdit()->setText(out);
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->WorkerActive(), 60000);

    QCOMPARE(boxes.Texts().back(), QString("Saving process for selected file has been completed successfully."));
    const std::map<QString, QByteArray> tree = Tree(out);
    QStringList files;
    for (const auto& [name, bytes] : tree) {
      files << name;
      QVERIFY2(bytes == text, qPrintable(name));
    }
    QCOMPARE(files, written);
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 2);
  }

  void someMembersLost_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("recipe");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("details");
    QTest::addColumn<QStringList>("written");  // files below `out`, sorted
    QTest::newRow("ZIP, a member's folder cannot be made")
        << int(kArchiveZip) << "zip-blocked-folder"
        << "blocked.zip"
        << "1 of 3 members could not be extracted:\na/b.txt"
        << QStringList{"BLOCKED.ZIP/a", "BLOCKED.ZIP/c.txt", "Rep_BLOCKED.ZIP"};
    QTest::newRow("7z, a PPMd member among LZMA ones")
        << int(kArchive7z) << "7z-ppmd"
        << "mixed.7z"
        << "1 of 3 members could not be recovered:\nm.txt" << QStringList{"Rep_MIXED.7Z/a.txt", "Rep_MIXED.7Z/b.bin"};
  }

  // Members the save could not bring back are counted and named; the rest
  // is saved, and success is not claimed.
  void someMembersLost() {
    QFETCH(int, kind);
    QFETCH(QString, recipe);
    QFETCH(QString, source);
    QFETCH(QString, details);
    QFETCH(QStringList, written);
    BoxRecorder boxes;
    QTemporaryDir dir(TestTempRoot() + "/lost-XXXXXX");
    const QString path = dir.path() + "/in/" + source;
    QVERIFY(MakeRecipe(recipe, path, dir.path()));
    const QString out = dir.path() + "/out";
    QVERIFY(QDir().mkpath(out));

    PreviewRoute route;
    QString hint;
    CKelvoraSaveFilesDlg* page = PreviewAndSave(route, kind, path, out, &hint);
    QVERIFY(page != nullptr);
    QCOMPARE(hint, QString(user_text::kScanDoneHint));
    QCOMPARE(boxes.Texts().back(), QString(user_text::kSaveWithErrors) + "\n\n" + details);
    QVERIFY(!boxes.Texts().contains(QString(user_text::kSaveSucceeded)));
    QCOMPARE(page->StateLabel()->text(), QString("Saving process completed with errors."));
    QVERIFY(route.Main()->isVisible());

    const std::map<QString, QByteArray> tree = Tree(out);
    QStringList files;
    for (const auto& [name, bytes] : tree) files << name;
    // The member whose folder could not be made may land elsewhere; what
    // counts is that it is not where it belongs.
    files.removeAll("BLOCKED.ZIP/b.txt");
    QCOMPARE(files, written);
    if (kind == kArchiveZip) {
      QCOMPARE(Run("unzip", {"-tq", out + "/Rep_BLOCKED.ZIP"}), 0);
      QCOMPARE(tree.at("BLOCKED.ZIP/c.txt"), QByteArray("the last\n").repeated(20));
    } else {
      QCOMPARE(tree.at("Rep_MIXED.7Z/a.txt"), ReadAll(dir.path() + "/ppmd-members/a.txt"));
      QCOMPARE(tree.at("Rep_MIXED.7Z/b.bin"), ReadAll(dir.path() + "/ppmd-members/b.bin"));
    }
  }
};

WIZARD_TEST_MAIN(SaveThroughPreviewTest)
#include "save_through_preview_test.moc"
