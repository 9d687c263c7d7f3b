// Previews through the real pages and engines: a damaged file of each kind
// from the main page to the finished preview page, the ends of the scan
// worker, Stop during a long scan, Back and the page's end while the worker
// is still leaving the engine, and pictures of the finished page.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTableView>
#include <csignal>

#include "app/core/kelvora_app.h"
#include "engines/rar/rar.h"
#include "engines/sevenz/seven_z.h"
#include "engines/tar/tar.h"
#include "engines/zip/zip.h"
#include "tests/support/rar_writer.h"
#include "tests/support/seven_z_builder.h"
#include "tests/support/tar_writer.h"
#include "tests/support/zip_writer.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/preview_route.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/selection/job_paths.h"
#include "wizard/save/save_files_dlg.h"

using namespace testing_support;

namespace {

QString WriteFixture(const QString& name, const std::string& bytes) {
  const QString folder = TestTempRoot() + "/fixtures";
  QDir().mkpath(folder);
  const QString path = folder + "/" + name;
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) return {};
  return path;
}

ZipMember Member(const std::string& name, const std::string& data, bool deflate = false) {
  ZipMember member;
  member.name = name;
  member.data = data;
  member.deflate = deflate;
  return member;
}

std::string Junk(std::size_t n) { return std::string(n, '\x5a'); }

// Every row of the list, its cells joined by '|'.
QStringList Rows(const CKelvoraFilePreviewDlg* page) {
  const QAbstractItemModel* model = page->List()->model();
  QStringList rows;
  for (int r = 0; r < model->rowCount(); ++r) {
    QStringList cells;
    for (int c = 0; c < model->columnCount(); ++c) cells << model->index(r, c).data().toString();
    rows << cells.join('|');
  }
  return rows;
}

EngineWindow* SlotOf(int kind) {
  switch (kind) {
    case kArchiveZip:
      return theApp.zipEngine;
    case kArchiveRar:
      return theApp.rarEngine;
    case kArchiveTar:
      return theApp.tarEngine;
    case kArchiveTarGz:
      return theApp.tarGzEngine;
    case kArchive7z:
      return theApp.sevenZipEngine;
    default:
      return nullptr;
  }
}

int FilledSlots() {
  int n = 0;
  for (int kind = kArchiveZip; kind <= kArchive7z; ++kind) n += SlotOf(kind) != nullptr ? 1 : 0;
  return n;
}

// A ZIP of `count` stored members of `size` bytes: the long scan.
std::string BigZip(int count, std::size_t size) {
  std::vector<ZipMember> members;
  for (int i = 0; i < count; ++i) {
    members.push_back(Member("part" + std::to_string(i) + ".dat", std::string(size, 'a')));
  }
  return BuildZip(members, false).bytes;
}

}  // namespace

class PreviewScanTest : public QObject {
  Q_OBJECT

  PreviewRoute m_route;

 private slots:
  void cleanup() {
    m_route.Close();
    theApp.DeleteEngines();
    theApp.SetRunning(0);
  }

  void damagedFileOfEachKind_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("rows");

    // ZIP: junk before the first member, the second member's signature
    // gone, no central directory.
    {
      ZipLayout zip = BuildZip({Member("docs/readme.txt", "hello zip"), Member("lost.bin", std::string(300, 'q')),
                                Member("pic.png", std::string(5000, 'p'), true)},
                               false);
      std::string bytes = zip.bytes;
      bytes[static_cast<size_t>(zip.headerOffsets[1])] = 'X';
      const std::string packed = std::to_string(zip.packed[2].size());
      QTest::newRow("Zip") << int(kArchiveZip) << WriteFixture("damaged.zip", Junk(77) + bytes)
                           << QStringList{"docs/readme.txt|9|9", "pic.png|" + QString::fromStdString(packed) + "|5000"};
    }
    // RAR: junk between the members, no end block.
    {
      RarWriter rar;
      rar.Marker()
          .MainHeader()
          .File({"notes.txt", "rar data"})
          .Raw(Junk(40))
          .File({"dir\\b.doc", std::string(700, 'r')});
      QTest::newRow("Rar") << int(kArchiveRar) << WriteFixture("damaged.rar", rar.bytes())
                           << QStringList{"notes.txt|8|8", "dir/b.doc|700|700"};
    }
    // TAR: the middle header's checksum broken, no end blocks.
    {
      TarBuilder builder;
      builder.Add({"first.txt", "tar one"});
      const std::size_t middle = builder.Add({"middle.txt", std::string(1000, 'm')});
      builder.Add({"sub/last.c", "int main;"});
      std::string bytes = builder.Finish(false);
      bytes[middle + 148] = '9';
      QTest::newRow("Tar") << int(kArchiveTar) << WriteFixture("damaged.tar", bytes)
                           << QStringList{"first.txt|7", "sub/last.c|9"};
    }
    // TAR.GZ: a whole tar stream, the gzip trailer cut off.
    {
      TarBuilder builder;
      builder.Add({"gz/one.txt", "from gzip"});
      builder.Add({"gz/two.bin", std::string(3000, 'g')});
      std::string gz = GzipBytes(builder.Finish());
      gz.resize(gz.size() - 8);
      QTest::newRow("Tar.GZ") << int(kArchiveTarGz) << WriteFixture("damaged.tar.gz", gz)
                              << QStringList{"gz/one.txt|9", "gz/two.bin|3000"};
    }
    // 7z: signature and start-header CRC wrong (the relaxed reader reads on).
    {
      std::string sz = BuildSzCopyArchive({{u"seven.txt", "7z member"}, {u"deep/er.bin", std::string(123, 's')}});
      sz[0] = 'X';
      sz[8] ^= 0x55;
      QTest::newRow("7zip") << int(kArchive7z) << WriteFixture("damaged.7z", sz)
                            << QStringList{"seven.txt|0|9", "deep/er.bin|0|123"};
    }
  }

  // From the main page to the finished preview: the rows, the column set,
  // the count and hint, the engine of the kind in its slot (and only
  // there), and nothing left running.
  void damagedFileOfEachKind() {
    QFETCH(int, kind);
    QFETCH(QString, path);
    QFETCH(QStringList, rows);
    QVERIFY(!path.isEmpty());
    BoxRecorder boxes;
    CKelvoraFilePreviewDlg* page = m_route.Open(kind, path);
    QVERIFY(page != nullptr);
    QVERIFY(page->isVisible());
    QVERIFY(PreviewRoute::WaitForScanEnd(page));

    QCOMPARE(Rows(page), rows);
    QCOMPARE(page->List()->model()->columnCount(), CKelvoraFilePreviewDlg::ColumnsOfKind(kind).size());
    QCOMPARE(page->CountLabel()->text(), QString("Total number of files: %1").arg(rows.size()));
    QCOMPARE(page->HintLabel()->text(), QString(user_text::kScanDoneHint));
    QVERIFY(!page->Progress()->isVisible());
    QVERIFY(!page->StopButton()->isVisible());
    QCOMPARE(theApp.IsRunning(), 0);
    QVERIFY(SlotOf(kind) != nullptr);
    QCOMPARE(FilledSlots(), 1);
    // The engine keeps no pointer to the worker's notify window.
    QVERIFY(SlotOf(kind)->m_hNotifyWnd == nullptr);
    QVERIFY2(boxes.Boxes().empty(), qPrintable(boxes.Boxes().empty() ? QString() : boxes.Boxes()[0].text));

    const QStringList left =
        QDir(QString::fromStdWString(theApp.tempFolder)).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    if (kind == kArchiveTarGz) {
      // The recovered stream stays in the working folder as Tmp<hex>.tar;
      // the .tmp that reserved its name is gone.
      QCOMPARE(left.size(), 1);
      QVERIFY2(QRegularExpression("^Tmp[0-9A-F]{1,4}\\.tar$").match(left[0]).hasMatch(), qPrintable(left[0]));
    } else if (kind == kArchive7z) {
      QVERIFY(left.contains("seven.txt"));
    } else {
      QVERIFY(left.isEmpty());
    }
    if (kind == kArchiveZip) QVERIFY(KeepPicture(page, "preview_page_zip"));
    if (kind == kArchiveTar) QVERIFY(KeepPicture(page, "preview_page_tar"));
  }

  void fileThatCannotBeOpened_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("hint");
    QTest::newRow("Zip") << int(kArchiveZip) << QString(user_text::kScanFailedHint);
    QTest::newRow("Rar") << int(kArchiveRar) << QString(user_text::kScanFailedHint);
    QTest::newRow("Tar") << int(kArchiveTar) << QString(user_text::kScanFailedHint);
    QTest::newRow("Tar.GZ") << int(kArchiveTarGz) << QString(user_text::kScanFailedHint);
    // A 7z preview ends normally whatever its engine returns: with no row.
    QTest::newRow("7zip") << int(kArchive7z) << QString(user_text::kScanEmptyHint);
  }

  // The engine's abort message, then the end: bar and Stop hidden, nothing
  // running, no count, and a hint that says the scan did not get anywhere
  // (never that it still runs, nor that the user may go on as after a
  // scan); the engine stays in its slot.
  void fileThatCannotBeOpened() {
    QFETCH(int, kind);
    QFETCH(QString, hint);
    BoxRecorder boxes;
    CKelvoraFilePreviewDlg* page = m_route.OpenUnchecked(kind, TestTempRoot() + "/gone/missing.file");
    QVERIFY(page != nullptr);
    QVERIFY(PreviewRoute::WaitForScanEnd(page));
    QCOMPARE(boxes.Boxes().size(), size_t(1));
    QCOMPARE(boxes.Boxes()[0].text, QString(user_text::kAbortMessage));
    QCOMPARE(boxes.Boxes()[0].caption, WindowTitle());
    QVERIFY(!page->Progress()->isVisible());
    QVERIFY(!page->StopButton()->isVisible());
    QCOMPARE(theApp.IsRunning(), 0);
    QCOMPARE(page->RowCount(), 0);
    QCOMPARE(page->CountLabel()->text(), QString());
    QCOMPARE(page->HintLabel()->text(), hint);
    QVERIFY(SlotOf(kind) != nullptr);
    // Back and Next are allowed after either end.
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    QVERIFY(page->SavePage() != nullptr);
  }

  // A folder reaching the scan as a TAR (the file selection page refuses
  // one, but it may replace the file after the check): reading it fails
  // inside the engine, which lets the error through; the worker ends early
  // without a message.
  void readErrorInsideTheEngineEndsEarly() {
    const QString folder = TestTempRoot() + "/folder.tar";
    QDir().mkpath(folder);
    BoxRecorder boxes;
    CKelvoraFilePreviewDlg* page = m_route.OpenUnchecked(kArchiveTar, folder);
    QVERIFY(page != nullptr);
    QVERIFY(PreviewRoute::WaitForScanEnd(page));
    QCOMPARE(theApp.IsRunning(), 0);
    QVERIFY(!page->Progress()->isVisible());
    QVERIFY(!page->StopButton()->isVisible());
    QCOMPARE(page->HintLabel()->text(), QString(user_text::kScanFailedHint));
    QVERIFY(theApp.tarEngine != nullptr);
  }

  // A gzip whose recovered stream is empty: the listing's empty-file
  // message, then the normal end without a count, saying nothing was found.
  void emptyRecoveredTarEndsNormally() {
    const QString path = WriteFixture("empty.tar.gz", GzipBytes(""));
    BoxRecorder boxes;
    CKelvoraFilePreviewDlg* page = m_route.Open(kArchiveTarGz, path);
    QVERIFY(page != nullptr);
    QVERIFY(PreviewRoute::WaitForScanEnd(page));
    QCOMPARE(boxes.Boxes().size(), size_t(1));
    QCOMPARE(boxes.Boxes()[0].text, QString(user_text::kEmptyFileMessage));
    QCOMPARE(page->HintLabel()->text(), QString(user_text::kScanEmptyHint));
    QCOMPARE(page->CountLabel()->text(), QString());
    QCOMPARE(theApp.IsRunning(), 0);
  }

  // However the list scrolled while rows came in, the finished scan shows
  // its first rows with the keyboard's current row on the first, and the
  // last row can still be scrolled to.
  void finishedScanShowsTheFirstRows() {
    TarBuilder builder;
    constexpr int kMembers = 3000;
    for (int i = 0; i < kMembers; ++i) builder.Add({"member" + std::to_string(i) + ".txt", "x"});
    const QString path = WriteFixture("many.tar", builder.Finish());
    BoxRecorder boxes;
    CKelvoraFilePreviewDlg* page = m_route.Open(kArchiveTar, path);
    QVERIFY(page != nullptr);
    QVERIFY(PreviewRoute::WaitForScanEnd(page));
    QTableView* list = page->List();
    QTRY_COMPARE(list->model()->rowCount(), kMembers);
    QTRY_COMPARE(list->indexAt(QPoint(2, 2)).row(), 0);
    QCOMPARE(list->indexAt(QPoint(2, 2)).data().toString(), QString("member0.txt"));
    QCOMPARE(list->currentIndex().row(), 0);
    QVERIFY(list->selectionModel()->selectedRows().isEmpty());
    KeepPicture(page, "preview_page_finished_first_rows");
    list->scrollToBottom();
    const QRect last = list->visualRect(list->model()->index(kMembers - 1, 0));
    QVERIFY(list->viewport()->rect().contains(last));
  }

  void workingFolderWhateverTmpdir_data() {
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("tmpdir");
    QTest::newRow("unset") << false << QString();
    QTest::newRow("empty") << true << QString();
    QTest::newRow("missing") << true << TestTempRoot() + "/no/such/folder";
    QTest::newRow("relative") << true << QString("scratch");
  }

  // The program started from some folder with TMPDIR in each form: the
  // working folder shown and used is absolute and the user's alone, and a
  // TAR.GZ preview writes nothing into the folder the program started in.
  void workingFolderWhateverTmpdir() {
    QFETCH(bool, set);
    QFETCH(QString, tmpdir);
    TarBuilder builder;
    builder.Add({"inside.txt", "some data"});
    const QString archive = WriteFixture("tmpdir.tar.gz", GzipBytes(builder.Finish()));
    const QString start = TestTempRoot() + "/started-here-" + QTest::currentDataTag();
    QDir().mkpath(start + "/scratch");
    const QString previous = QDir::currentPath();
    const QByteArray oldTmpdir = qgetenv("TMPDIR");
    QDir::setCurrent(start);
    if (set) {
      qputenv("TMPDIR", tmpdir.toLocal8Bit());
    } else {
      qunsetenv("TMPDIR");
    }
    BoxRecorder boxes;
    CKelvoraFilePreviewDlg* page = m_route.Open(kArchiveTarGz, archive);
    const bool ended = page != nullptr && PreviewRoute::WaitForScanEnd(page);
    const int rows = ended ? page->RowCount() : 0;
    const QString shown = m_route.Main() != nullptr ? m_route.Main()->FolderBox()->text() : QString();
    const QString used = QString::fromStdWString(theApp.tempFolder);
    const QStringList left = QDir(start).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    const QStringList leftInScratch =
        QDir(start + "/scratch").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    m_route.Close();
    QDir::setCurrent(previous);
    qputenv("TMPDIR", oldTmpdir);

    QVERIFY(ended);
    QCOMPARE(rows, 1);
    QVERIFY2(QDir::isAbsolutePath(shown), qPrintable(shown));
    QCOMPARE(QDir::cleanPath(shown), QDir::cleanPath(used));
    QVERIFY2(!QDir::cleanPath(used).startsWith(start), qPrintable(used));
    struct stat st {};
    QVERIFY(::lstat(QFile::encodeName(QDir::cleanPath(used)).constData(), &st) == 0);
    QVERIFY(S_ISDIR(st.st_mode));
    QCOMPARE(int(st.st_mode & 0777), 0700);
    QCOMPARE(st.st_uid, ::geteuid());
    QCOMPARE(left, QStringList{"scratch"});
    QCOMPARE(leftInScratch, QStringList());
    theApp.tempFolder.clear();
  }

  void advanceScanningReachesTheTarEngine_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("advance");
    QTest::addColumn<QStringList>("names");
    // A header without magic letters first, then ustar members, in a file
    // over 1 MiB (the magic-letter filter works on whole 1 MiB chunks).
    TarBuilder builder;
    builder.AddRaw(TarHeader("old.txt", 3, '0', TarFlavor::kV7) + "old" + std::string(509, '\0'));
    builder.Add({"new.txt", "new"});
    builder.Add({"big.bin", std::string(1100000, 'b')});
    const std::string tarBytes = builder.Finish(false);
    const QString tarPath = WriteFixture("mixed.tar", tarBytes);
    const QString gzPath = WriteFixture("mixed.tar.gz", GzipBytes(tarBytes));
    const QStringList all = {"old.txt", "new.txt", "big.bin"};
    const QStringList filtered = {"new.txt", "big.bin"};
    QTest::newRow("Tar") << int(kArchiveTar) << tarPath << false << all;
    QTest::newRow("Tar, Advance Scanning") << int(kArchiveTar) << tarPath << true << filtered;
    QTest::newRow("Tar.GZ") << int(kArchiveTarGz) << gzPath << false << all;
    QTest::newRow("Tar.GZ, Advance Scanning") << int(kArchiveTarGz) << gzPath << true << filtered;
  }

  void advanceScanningReachesTheTarEngine() {
    QFETCH(int, kind);
    QFETCH(QString, path);
    QFETCH(bool, advance);
    QFETCH(QStringList, names);
    CKelvoraFilePreviewDlg* page = m_route.Open(kind, path, advance);
    QVERIFY(page != nullptr);
    QVERIFY(PreviewRoute::WaitForScanEnd(page));
    QStringList shown;
    for (const QString& row : Rows(page)) shown << row.section('|', 0, 0);
    QCOMPARE(shown, names);
  }

  // A TAR.GZ preview whose working folder has gone since the main page:
  // Next makes it again, private to the user, when it can be made; when it
  // cannot, no preview starts and nothing is written anywhere.
  void workingFolderGoneBeforeThePreview() {
    TarBuilder builder;
    builder.Add({"a.txt", "a"});
    const QString path = WriteFixture("nofolder.tar.gz", GzipBytes(builder.Finish()));
    struct Case {
      const char* what;
      QString folder;
      bool makeable;
    };
    const Case cases[] = {
        {"gone, made again", TestTempRoot() + "/gone-working-folder/", true},
        {"cannot be made", TestTempRoot() + "/gone-parent/working-folder/", false},
    };
    for (const Case& c : cases) {
      CKelvoraFileSelectionDlg* files = m_route.OpenFileSelection(kArchiveTarGz);
      QVERIFY(files != nullptr);
      theApp.tempFolder = c.folder.toStdWString();
      const QStringList before = QDir(TestTempRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
      BoxRecorder boxes;
      files->PathBox()->setText(path);
      QTest::mouseClick(files->NextButton(), Qt::LeftButton);
      auto* page = qobject_cast<CKelvoraFilePreviewDlg*>(files->PreviewPage());
      if (c.makeable) {
        QVERIFY2(PreviewRoute::WaitForScanEnd(page), c.what);
        QVERIFY2(boxes.Boxes().empty(), c.what);
        QCOMPARE(page->RowCount(), 1);
        struct stat st {};
        QVERIFY(::stat(c.folder.toLocal8Bit().constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
        QVERIFY(QDir(c.folder).removeRecursively());
      } else {
        QVERIFY2(page == nullptr, c.what);
        QCOMPARE(boxes.Texts(), QStringList{user_text::kNoWorkingFolderMessage});
        QVERIFY(files->isVisible());
      }
      QCOMPARE(QDir(TestTempRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
      m_route.Close();
      theApp.DeleteEngines();
    }
  }

  // A TAR.GZ preview whose working folder cannot take the recovered stream
  // (a full disk, here a limit on the size of files the process may
  // write): the scan ends in a finished state whose hint says it could not
  // be completed, never still asking the user to wait.
  void tarGzWithAFullWorkingFolderEnds() {
    TarBuilder builder;
    builder.Add({"big.bin", std::string(1 << 20, 'g')});
    const QString path = WriteFixture("full.tar.gz", GzipBytes(builder.Finish()));
    QVERIFY(!path.isEmpty());
    BoxRecorder boxes;
    struct rlimit before {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Past the limit a write fails with EFBIG instead of raising a signal.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit full = before;
    full.rlim_cur = 64 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &full), 0);
    CKelvoraFilePreviewDlg* page = m_route.Open(kArchiveTarGz, path);
    const bool ended = page != nullptr && PreviewRoute::WaitForScanEnd(page);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);
    QVERIFY(ended);
    // The recovered stream stopped at the limit.
    const QFileInfoList left = QDir(QString::fromStdWString(theApp.tempFolder)).entryInfoList(QDir::Files);
    QCOMPARE(left.size(), 1);
    QCOMPARE(left[0].size(), qint64(full.rlim_cur));
    QCOMPARE(page->HintLabel()->text(), QString(user_text::kScanFailedHint));
    QCOMPARE(page->RowCount(), 0);
    QVERIFY(!page->Progress()->isVisible());
    QVERIFY(!page->StopButton()->isVisible());
    QCOMPARE(theApp.IsRunning(), 0);
  }

  // The main road: a damaged ZIP previewed, Next, Save: the save page
  // rebuilds the archive with the engine the preview left, and a standard
  // reader finds every surviving member intact.
  void previewThenSaveWithTheSameEngine() {
    const QString path = WriteFixture("road.zip", Junk(33) + BuildZip({Member("keep/a.txt", "first member"),
                                                                       Member("b.bin", std::string(4000, 'b'), true)},
                                                                      false)
                                                                 .bytes);
    BoxRecorder boxes;
    CKelvoraFilePreviewDlg* page = m_route.Open(kArchiveZip, path);
    QVERIFY(page != nullptr);
    QVERIFY(PreviewRoute::WaitForScanEnd(page));
    QCOMPARE(page->RowCount(), 2);
    Zip* engine = theApp.zipEngine;
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    auto* save = qobject_cast<CKelvoraSaveFilesDlg*>(page->SavePage());
    QVERIFY(save != nullptr);
    QVERIFY(save->isVisible());
    QCOMPARE(theApp.zipEngine, engine);
    const QString out = TestTempRoot() + "/road-out";
    QVERIFY(QDir().mkpath(out));
    save->DestinationEdit()->setText(out);
    QTest::mouseClick(save->SaveButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!save->WorkerActive(), 30000);
    QVERIFY(theApp.zipEngine == nullptr);
    const QString repaired = out + "/Rep_ROAD.ZIP";
    QVERIFY(QFileInfo::exists(repaired));
    const std::string check =
        CheckWithPython(repaired.toStdString(), {{"keep/a.txt", "first member"}, {"b.bin", std::string(4000, 'b')}});
    QVERIFY2(check.empty(), check.c_str());
  }

  // A second preview of the same kind replaces that kind's engine; the
  // engine of another kind stays where it is.
  void sameKindEngineIsReplacedOthersStay() {
    auto* otherKind = new tar;
    otherKind->m_nRangeStart = 77;
    theApp.tarEngine = otherKind;
    auto* earlier = new Zip;
    earlier->m_nRangeStart = 99;
    theApp.zipEngine = earlier;
    const QString path = WriteFixture("again.zip", BuildZip({Member("x.txt", "x")}).bytes);
    CKelvoraFilePreviewDlg* page = m_route.Open(kArchiveZip, path);
    QVERIFY(PreviewRoute::WaitForScanEnd(page));
    QVERIFY(theApp.zipEngine != nullptr);
    QCOMPARE(theApp.zipEngine->m_nRangeStart, std::int64_t(0));
    QCOMPARE(theApp.zipEngine->m_entries.size(), size_t(1));
    QCOMPARE(theApp.tarEngine, otherKind);
    QCOMPARE(otherKind->m_nRangeStart, std::int64_t(77));
  }

  // Stop while the engine is far from done: the rows found up to the stop
  // stay and are counted, and the hint says the scan was stopped.
  void stopDuringALongScan() {
    const int total = 64;
    const QString path = WriteFixture("long.zip", BigZip(total, 128 * 1024));
    BoxRecorder boxes;
    boxes.Answer(platform::IDYES);
    CKelvoraFilePreviewDlg* page = m_route.Open(kArchiveZip, path);
    QVERIFY(page != nullptr);
    // Until this thread serves the worker's next call, the worker waits.
    QVERIFY(PreviewRoute::WaitForFirstRow(page));
    QVERIFY(page->StopButton()->isVisible());
    QVERIFY(page->Progress()->isVisible());
    QVERIFY(KeepPicture(page, "preview_page_scanning"));
    QTest::mouseClick(page->StopButton(), Qt::LeftButton);
    QCOMPARE(theApp.IsRunning(), 0);
    QVERIFY(PreviewRoute::WaitForScanEnd(page));
    const int found = page->RowCount();
    QVERIFY2(found < total, qPrintable(QString::number(found)));
    QCOMPARE(page->CountLabel()->text(), QString("Total number of files: %1").arg(found));
    QCOMPARE(page->HintLabel()->text(), QString(user_text::kScanStoppedHint));
    QCOMPARE(boxes.Boxes().size(), size_t(1));
    QCOMPARE(boxes.Boxes()[0].text, QString(user_text::kStopQuestion));
  }

  // Stop, then Back at once while the worker may still be inside the
  // engine and still calling the page: Back waits for the worker (serving
  // its calls meanwhile) before it deletes the engines.
  void backRightAfterStopWaitsForTheWorker() {
    const QString path = WriteFixture("long.zip", BigZip(64, 128 * 1024));
    BoxRecorder boxes;
    boxes.Answer(platform::IDYES);
    theApp.rarEngine = new rar;
    CKelvoraFilePreviewDlg* page = m_route.Open(kArchiveZip, path);
    QVERIFY(page != nullptr);
    QVERIFY(PreviewRoute::WaitForFirstRow(page));
    QTest::mouseClick(page->StopButton(), Qt::LeftButton);
    QVERIFY(page->ScanThreadActive());
    QTest::mouseClick(page->BackButton(), Qt::LeftButton);
    QVERIFY(!page->ScanThreadActive());
    QCOMPARE(FilledSlots(), 0);
    QCOMPARE(page->RowCount(), 0);
    QVERIFY(!page->isVisible());
    QVERIFY(m_route.Files()->isVisible());
  }

  // The pages go away while the worker is inside the engine (the program
  // ends, say): the worker is stopped and finishes first; its engine stays
  // with the job state, holding no pointer into the gone page.
  void pagesEndWhileTheWorkerRuns() {
    const QString path = WriteFixture("long.zip", BigZip(64, 128 * 1024));
    CKelvoraFilePreviewDlg* page = m_route.Open(kArchiveZip, path);
    QVERIFY(page != nullptr);
    QVERIFY(PreviewRoute::WaitForFirstRow(page));
    QCOMPARE(theApp.IsRunning(), 1);
    m_route.Close();
    QCOMPARE(theApp.IsRunning(), 0);
    QVERIFY(theApp.zipEngine != nullptr);
    QVERIFY(theApp.zipEngine->m_hNotifyWnd == nullptr);
    QVERIFY(theApp.zipEngine->m_entries.size() < 64);
  }
};

WIZARD_TEST_MAIN(PreviewScanTest)
#include "preview_scan_test.moc"
