// A list of damaged files saved end to end: the multiple files page's list,
// its Next to the save page, and the save page's Save running the
// multiple-files worker. Every output must be where the naming rules put
// it (counters for equal names, outputs of earlier files counted as taken)
// and be read by the standard tools with every member intact; a Stop or a
// failure must be reported as such, naming the files that failed.
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <map>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/batch_route.h"
#include "tests/wizard/support/save_fixtures.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/multiple/multiple_files_dlg.h"
#include "wizard/save/save_files_dlg.h"
#include "wizard/save/save_workers.h"

namespace {

// Writes a damaged archive of a kind from the files of a folder:
//   make.py KIND OUT MEMBERS
// zip: garbage in front, the central directory cut away; tar: garbage in
// front and between two members; tgz: the gzip trailer cut away; rar:
// stored members with garbage between them and no end block; 7z: the
// signature and the start header's checksum spoilt.
const char* const kMakeScript = R"(
import io, os, random, struct, subprocess, sys, tarfile, zipfile, zlib, gzip
kind, out, members = sys.argv[1], sys.argv[2], sys.argv[3]
names = sorted(os.path.relpath(os.path.join(d, f), members) for d, _, fs in os.walk(members) for f in fs)
def garbage(n, seed):
    r = random.Random(seed)
    return bytes(r.randrange(256) for _ in range(n))
def read(n):
    return open(os.path.join(members, n), 'rb').read()
if kind == 'zip':
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
        for n in names: z.writestr(n, read(n))
    data = garbage(77, 1) + buf.getvalue()[:-60]
elif kind in ('tar', 'tgz'):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=tarfile.USTAR_FORMAT) as t:
        for n in names: t.add(os.path.join(members, n), n)
    data = buf.getvalue()
    if kind == 'tar':
        first = 512 + (len(read(names[0])) + 511) // 512 * 512
        data = garbage(300, 2) + data[:first] + garbage(1000, 3) + data[first:]
    else:
        data = gzip.compress(data, mtime=0)[:-8]
elif kind == 'rar':
    def sealed(h):
        h = bytearray(h)
        struct.pack_into('<H', h, 5, len(h))
        struct.pack_into('<H', h, 0, zlib.crc32(bytes(h[2:])) & 0xFFFF)
        return bytes(h)
    data = b'Rar!\x1a\x07\x00' + sealed(struct.pack('<HBHHHI', 0, 0x73, 0, 0, 0, 0))
    for i, n in enumerate(names):
        body = read(n)
        name = n.encode()
        data += sealed(struct.pack('<HBHHIIBIIBBHI', 0, 0x74, 0x8000, 0, len(body), len(body), 3,
                                   zlib.crc32(body), (44 << 25) | (6 << 21) | (15 << 16), 29, 0x30,
                                   len(name), 0o100644) + name) + body + garbage(50, 4 + i)
elif kind == '7z':
    subprocess.run(['7zz', 'a', '-bd', '-y', out] + names, cwd=members, check=True, stdout=subprocess.DEVNULL)
    data = bytearray(open(out, 'rb').read())
    data[0] ^= 0xFF
    data[8] ^= 0xFF
open(out, 'wb').write(data)
)";

// Reads an output with the standard tools and compares every member with
// the folder it was made from:   check.py KIND OUTPUT MEMBERS
const char* const kCheckScript = R"(
import os, subprocess, sys, tarfile, tempfile, zipfile
kind, path, members = sys.argv[1], sys.argv[2], sys.argv[3]
def tree(root):
    found = {}
    for d, _, fs in os.walk(root):
        for f in fs:
            p = os.path.join(d, f)
            found[os.path.relpath(p, root)] = open(p, 'rb').read()
    return found
if kind == 'zip':
    subprocess.run(['unzip', '-tq', path], check=True, stdout=subprocess.DEVNULL)
    with zipfile.ZipFile(path) as z:
        got = {n: z.read(n) for n in z.namelist() if not n.endswith('/')}
elif kind == 'tar':
    with tarfile.open(path) as t:
        got = {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}
elif kind == 'rar':
    folder = tempfile.mkdtemp()
    subprocess.run(['bsdtar', '-xf', path, '-C', folder], check=True)
    got = tree(folder)
else:
    got = tree(path)
want = tree(members)
if got != want:
    print('got', sorted((k, len(v)) for k, v in got.items()), 'want', sorted((k, len(v)) for k, v in want.items()))
    sys.exit(1)
)";

using save_fixtures::ClosingText;
using save_fixtures::Entries;
using save_fixtures::Pseudorandom;
using save_fixtures::StateText;
using save_fixtures::WriteAll;

int RunPython(const char* script, const QStringList& arguments, QString* output) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start("python3", QStringList{"-c", script} + arguments);
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) return -1;
  *output = QString::fromUtf8(process.readAll());
  return process.exitCode();
}

}  // namespace

class MultipleSaveTest : public QObject {
  Q_OBJECT

  BatchRoute m_batch;
  std::unique_ptr<QTemporaryDir> m_dir;

  QString Path(const QString& relative) const { return m_dir->path() + "/" + relative; }

  // The members every fixture holds, as files in a folder.
  QString Members() {
    const QString folder = Path("members");
    if (!QFileInfo::exists(folder)) {
      WriteAll(folder + "/a.txt", QByteArray("alpha line\n").repeated(300));
      WriteAll(folder + "/sub/b.bin", Pseudorandom(40000, 7));
      WriteAll(folder + "/sub/deeper/c.txt", "the last member\n");
    }
    return folder;
  }

  QString MakeDamaged(const QString& kind, const QString& relative) {
    const QString path = Path(relative);
    QDir().mkpath(QFileInfo(path).path());
    QString output;
    if (RunPython(kMakeScript, {kind, path, Members()}, &output) != 0) {
      qWarning() << output;
      return {};
    }
    return path;
  }

  static void SaveAndWait(CKelvoraSaveFilesDlg* page) {
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->WorkerActive(), 60000);
  }

  void VerifyEnded(CKelvoraSaveFilesDlg* page, const BoxRecorder& boxes, const QString& message, SaveOutcome outcome) {
    const std::vector<RecordedBox> shown = boxes.Boxes();
    QVERIFY(!shown.empty());
    QCOMPARE(shown.back().text, message);
    QCOMPARE(shown.back().caption, WindowTitle());
    QCOMPARE(shown.back().type, platform::MB_ICONINFORMATION);
    QCOMPARE(page->StateLabel()->text(), StateText(outcome));
    QCOMPARE(theApp.IsRunning(), 0);
    QVERIFY(!page->m_pZip && !page->m_pRar && !page->m_pTar && !page->m_pTarGz && !page->m_pSevenZ);
    QVERIFY2(m_batch.Root()->isVisible() && !page->isVisible(), "the job ends on the first page");
    QVERIFY(!page->StopButton()->isVisible() && !page->FileProgress()->isVisible());
    QVERIFY(!page->OverallProgress()->isVisible() && !page->StatusLine()->isVisible());
    QVERIFY(page->OriginalFolderBox()->isEnabled() && page->SeparateFolderBox()->isEnabled());
    QVERIFY(!QFile::exists(QString::fromStdWString(theApp.tempFolder) + "Archive.txt"));
  }

  static QString Check(const QString& kind, const QString& output, const QString& members) {
    QString text;
    const int code = RunPython(kCheckScript, {kind, output, members}, &text);
    return code == 0 ? QString() : QString("%1 (%2): %3").arg(output).arg(code).arg(text);
  }

 private slots:
  void init() {
    m_dir = std::make_unique<QTemporaryDir>(TestTempRoot() + "/multi-XXXXXX");
    QVERIFY(m_dir->isValid());
    QDir().mkpath(Path("work"));
    theApp.tempFolder = (Path("work") + "/").toStdWString();
    theApp.advanceScanning = 0;
  }

  void cleanup() {
    m_batch.Close();
    theApp.SetRunning(0);
    theApp.tempFolder.clear();
    m_dir.reset();
  }

  void threeFilesOfOneKind_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("make");   // the fixture writer's kind
    QTest::addColumn<QString>("check");  // how an output is read back
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("written");  // what the file written adds to the output name
    QTest::addColumn<bool>("folders");
    QTest::newRow("ZIP") << int(kArchiveZip) << "zip"
                         << "zip"
                         << "zip"
                         << "" << true;
    QTest::newRow("RAR") << int(kArchiveRar) << "rar"
                         << "rar"
                         << "rar"
                         << "" << false;
    QTest::newRow("TAR") << int(kArchiveTar) << "tar"
                         << "tar"
                         << "tar"
                         << "" << true;
    QTest::newRow("TAR.GZ") << int(kArchiveTarGz) << "tgz"
                            << "tar"
                            << "tar.gz"
                            << ".tar" << true;
    QTest::newRow("7z") << int(kArchive7z) << "7z"
                        << "folder"
                        << "7z"
                        << "" << false;
  }

  // x in two folders and y, into one destination: the second x takes the
  // counter, y does not; each output holds every member once.
  void threeFilesOfOneKind() {
    QFETCH(int, kind);
    QFETCH(QString, make);
    QFETCH(QString, check);
    QFETCH(QString, extension);
    QFETCH(QString, written);
    QFETCH(bool, folders);
    BoxRecorder boxes;
    const QStringList sources = {MakeDamaged(make, "in/one/x." + extension), MakeDamaged(make, "in/two/x." + extension),
                                 MakeDamaged(make, "in/y." + extension)};
    for (const QString& s : sources) QVERIFY(!s.isEmpty());
    CKelvoraSaveFilesDlg* page = m_batch.Open(kind, sources);
    QVERIFY(page != nullptr && page->isVisible());
    QCOMPARE(page->SeparateFolderBox()->isChecked(), folders);
    const QString out = Path("out");
    QDir().mkpath(out);
    page->DestinationEdit()->setText(out);

    QList<int> overall;
    connect(page->OverallProgress(), &QProgressBar::valueChanged, page, [&](int v) {
      if (v > 0) overall << v;
      QCOMPARE(page->OverallProgress()->maximum(), 3);
    });
    QStringList statuses;
    connect(page->OverallProgress(), &QProgressBar::valueChanged, page, [&](int v) {
      if (v > 0) statuses << page->StatusLine()->text();
    });
    SaveAndWait(page);
    VerifyEnded(page, boxes, QString(user_text::kBatchSucceeded), SaveOutcome::kCompleted);
    QVERIFY2(boxes.Boxes().size() == 1, qPrintable(boxes.Boxes().front().text));
    QCOMPARE(overall, QList<int>({1, 2, 3}));

    const QString upper = extension.toUpper();
    const QStringList outputs = {"Rep_X." + upper, "0Rep_X." + upper, "Rep_Y." + upper};
    QStringList expected;
    for (const QString& o : outputs) expected << o + written;
    if (folders) expected << "X." + upper << "0X." + upper << "Y." + upper;
    expected.sort();
    QCOMPARE(Entries(out), expected);
    // The status line names each output as the user knows it (no ".tar").
    QCOMPARE(statuses.size(), 3);
    for (int i = 0; i < 3; ++i) {
      QCOMPARE(statuses[i], QString("Please wait while %1/%2 is processing....").arg(out, outputs[i]));
    }
    for (const QString& o : outputs) {
      const QString problem = Check(check, out + "/" + o + written, Members());
      QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
    if (folders) {
      for (const char* f : {"X.", "0X.", "Y."}) {
        const QString problem = Check("folder", out + "/" + f + upper, Members());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
      }
    }
  }

  void stopDuringTheSecondFile() {
    BoxRecorder boxes;
    // Big members, so a repair sends many positions before it ends.
    QStringList sources;
    for (const char* name : {"first.tar", "second.tar", "third.tar"}) {
      sources << Path(QString("in/") + name);
      QVERIFY(save_fixtures::MakeBigTar(sources.back()));
    }
    const qint64 tarSize = QFileInfo(sources.front()).size();
    CKelvoraSaveFilesDlg* page = m_batch.Open(kArchiveTar, sources);
    QVERIFY(page != nullptr);
    const QString out = Path("out");
    QDir().mkpath(out);
    page->DestinationEdit()->setText(out);
    page->SeparateFolderBox()->setChecked(false);
    // The user presses Stop (and confirms) once the second file's repair is
    // under way.
    bool pressed = false;
    connect(page->FileProgress(), &QProgressBar::valueChanged, page, [&](int value) {
      if (pressed || value <= 0 || value >= 1000 || page->OverallProgress()->value() != 2) return;
      pressed = true;
      boxes.Answer(platform::IDYES);
      page->OnStop();
    });
    SaveAndWait(page);
    QVERIFY(pressed);
    VerifyEnded(page, boxes,
                QString(user_text::kBatchStopped) + "\n\nKept:\n" + out + "/Rep_FIRST.TAR\n" + out + "/Rep_SECOND.TAR",
                SaveOutcome::kStopped);
    QCOMPARE(boxes.Boxes().front().text, QString(user_text::kStopQuestion));
    QCOMPARE(boxes.Boxes().size(), size_t(2));
    QCOMPARE(Entries(out), QStringList({"Rep_FIRST.TAR", "Rep_SECOND.TAR"}));
    QCOMPARE(QFileInfo(out + "/Rep_FIRST.TAR").size(), tarSize + 1024);
    const qint64 second = QFileInfo(out + "/Rep_SECOND.TAR").size();
    QVERIFY2(second < tarSize, "the second file's repair ended early; what it wrote stays");
  }

  // Three good files (one named as another kind) and two that cannot be
  // read (gone before their turn): the batch runs through without a box per
  // unreadable file, and its one closing message names the two; the others
  // are saved, each as the job's kind whatever its extension, and the files
  // that could not be read leave no output.
  void unreadableFilesAreNamedOnceAndTheRestSaved() {
    BoxRecorder boxes;
    const QString gone = MakeDamaged("zip", "in/gone.zip");
    const QString odd = MakeDamaged("zip", "in/notes.dat");
    const QString goneToo = MakeDamaged("zip", "in/gone-too.zip");
    const QString kept = MakeDamaged("zip", "in/kept.zip");
    const QString last = MakeDamaged("zip", "in/last.zip");
    CKelvoraSaveFilesDlg* page = m_batch.Open(kArchiveZip, {gone, odd, goneToo, kept, last});
    QVERIFY(page != nullptr);
    QVERIFY(QFile::remove(gone));
    QVERIFY(QFile::remove(goneToo));
    const QString out = Path("out");
    QDir().mkpath(out);
    page->DestinationEdit()->setText(out);
    page->SeparateFolderBox()->setChecked(false);
    SaveAndWait(page);
    // Three of five files saved whole: the batch is not a failure.
    const QString expectedMessage = QString(user_text::kBatchWithErrors) + "\n\n" + user_text::kFilesNotSaved + "\n" +
                                    gone + " (recovery process aborted)\n" + goneToo + " (recovery process aborted)";
    VerifyEnded(page, boxes, expectedMessage, SaveOutcome::kPartial);
    QCOMPARE(boxes.Boxes().size(), size_t(1));
    QCOMPARE(Entries(out), QStringList({"Rep_KEPT.ZIP", "Rep_LAST.ZIP", "Rep_NOTES.DAT"}));
    for (const char* o : {"Rep_KEPT.ZIP", "Rep_LAST.ZIP", "Rep_NOTES.DAT"}) {
      const QString problem = Check("zip", out + "/" + o, Members());
      QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
  }

  void filesWithLossesAreListed_data() {
    QTest::addColumn<QStringList>("sources");  // random, blocked (a member's folder cannot be made) or good
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("lists");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("one recovers nothing, one loses a member")
        << QStringList{"random", "blocked", "good"} << int(SaveOutcome::kPartial)
        << "Files that could not be saved:\n%1/in/random.zip (no member found)\n\n"
           "Files saved with missing or damaged members:\n%1/in/blocked.zip (1 of 3 members could not be extracted)"
        << QStringList{"BLOCKED.ZIP", "GOOD.ZIP", "Rep_BLOCKED.ZIP", "Rep_GOOD.ZIP"};
    QTest::newRow("one loses a member")
        << QStringList{"blocked", "good"} << int(SaveOutcome::kPartial)
        << "Files saved with missing or damaged members:\n%1/in/blocked.zip (1 of 3 members could not be extracted)"
        << QStringList{"BLOCKED.ZIP", "GOOD.ZIP", "Rep_BLOCKED.ZIP", "Rep_GOOD.ZIP"};
    QTest::newRow("every file recovers nothing")
        << QStringList{"random"} << int(SaveOutcome::kFailed)
        << "Files that could not be saved:\n%1/in/random.zip (no member found)" << QStringList{};
  }

  // A file that recovers nothing is a failed file and leaves no output nor
  // extraction folder; a file saved without some of its members is listed
  // apart; success is claimed for neither.
  void filesWithLossesAreListed() {
    QFETCH(QStringList, sources);
    QFETCH(int, outcome);
    QFETCH(QString, lists);
    QFETCH(QStringList, entries);
    BoxRecorder boxes;
    QStringList paths;
    for (const QString& source : sources) {
      const QString path = Path("in/" + source + ".zip");
      if (source == "random") QVERIFY(WriteAll(path, Pseudorandom(64 * 1024, 31)));
      if (source == "blocked") QVERIFY(save_fixtures::MakeZipWithBlockedFolder(path));
      if (source == "good") QVERIFY(!MakeDamaged("zip", "in/good.zip").isEmpty());
      paths << path;
    }
    CKelvoraSaveFilesDlg* page = m_batch.Open(kArchiveZip, paths);
    QVERIFY(page != nullptr);
    QVERIFY(page->SeparateFolderBox()->isChecked());
    const QString out = Path("out");
    QDir().mkpath(out);
    page->DestinationEdit()->setText(out);
    SaveAndWait(page);
    const auto ended = static_cast<SaveOutcome>(outcome);
    // A batch that failed with nothing on disk says that nothing was saved.
    VerifyEnded(page, boxes, ClosingText(ended, true, entries.isEmpty()) + "\n\n" + lists.arg(m_dir->path()), ended);
    QCOMPARE(boxes.Boxes().size(), size_t(1));
    QCOMPARE(Entries(out), entries);
    if (sources.contains("good")) {
      const QString problem = Check("folder", out + "/GOOD.ZIP", Members());
      QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
  }

  // Each output beside its own source. Where the extraction folder's first
  // name is the source itself it takes a counter (names are compared as the
  // file system compares them: here, with regard to case).
  void originalFolderOfEachFile() {
    BoxRecorder boxes;
    const QString a = MakeDamaged("zip", "in/one/X.ZIP");
    const QString b = MakeDamaged("zip", "in/two/x.zip");
    CKelvoraSaveFilesDlg* page = m_batch.Open(kArchiveZip, {a, b});
    QVERIFY(page != nullptr);
    QTest::mouseClick(page->OriginalFolderBox(), Qt::LeftButton);
    SaveAndWait(page);
    VerifyEnded(page, boxes, QString(user_text::kBatchSucceeded), SaveOutcome::kCompleted);
    QCOMPARE(Entries(Path("in/one")), QStringList({"0X.ZIP", "Rep_X.ZIP", "X.ZIP"}));
    QCOMPARE(Entries(Path("in/two")), QStringList({"Rep_X.ZIP", "X.ZIP", "x.zip"}));
    for (const char* output : {"in/one/Rep_X.ZIP", "in/two/Rep_X.ZIP"}) {
      const QString problem = Check("zip", Path(output), Members());
      QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
    for (const char* folder : {"in/one/0X.ZIP", "in/two/X.ZIP"}) {
      const QString problem = Check("folder", Path(folder), Members());
      QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
  }
};

WIZARD_TEST_MAIN(MultipleSaveTest)
#include "multiple_save_test.moc"
