// What a save says and keeps at the edges, through the real pages: members
// known not to be whole are never reported as a success; an output that
// cannot be written is said to be so, with why, before anything is
// written; a source replaced after its preview is refused; a save after a
// stopped preview covers the whole archive; a save killed half-way leaves
// nothing that passes for a whole output, and the next start removes only
// what the killed save left under its working names.
#include <sys/mount.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <string>

#include "app/core/kelvora_app.h"
#include "app/core/single_instance.h"
#include "app/core/unfinished_outputs.h"
#include "app/kelvora_startup.h"
#include "tests/wizard/support/preview_route.h"
#include "tests/wizard/support/batch_route.h"
#include "tests/wizard/support/save_fixtures.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/multiple/multiple_files_dlg.h"
#include "wizard/save/save_files_dlg.h"
#include "wizard/save/save_workers.h"

using namespace save_fixtures;

namespace {

// Writes the archive a recipe names:
//   make.py RECIPE OUT
// - zip-cut, tar-cut, tgz-cut, rar-cut: small.txt whole, then big.bin
//   (4 MiB of random bytes, stored), the archive cut in the middle;
// - rar-whole: small.txt and a 3 MiB big.bin, whole;
// - zip-zeroed: small.txt and notes.bin (64 KiB stored), 4 KiB of the
//   latter's data zeroed;
// - zip-many: 64 stored members of 128 KiB, m00.bin to m63.bin;
// - other-zip: a whole ZIP of other.txt.
const char* const kMakeScript = R"(
import gzip, io, random, sys, tarfile, zipfile, zlib
recipe, out = sys.argv[1], sys.argv[2]
r = random.Random(7)
small = b'a whole small member\n' * 40
def zipped(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_STORED) as z:
        for name, data in members: z.writestr(name, data)
    return buf.getvalue()
def tarred(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=tarfile.USTAR_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name); info.size = len(data); info.mtime = 0
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()
def sealed(h):
    h = bytearray(h)
    h[5:7] = len(h).to_bytes(2, 'little')
    h[0:2] = (zlib.crc32(bytes(h[2:])) & 0xFFFF).to_bytes(2, 'little')
    return bytes(h)
def rarred(members):
    out = b'Rar!\x1a\x07\x00' + sealed(b'\0\0\x73\0\0\0\0\0\0\0\0\0\0')
    for name, data in members:
        n = name.encode()
        h = (b'\0\0\x74' + (0x8000).to_bytes(2, 'little') + b'\0\0' + len(data).to_bytes(4, 'little') * 2 + b'\x03'
             + zlib.crc32(data).to_bytes(4, 'little') + ((44 << 25) | (6 << 21) | (15 << 16)).to_bytes(4, 'little')
             + b'\x1d\x30' + len(n).to_bytes(2, 'little') + (0o100644).to_bytes(4, 'little') + n)
        out += sealed(h) + data
    return out
big = [('small.txt', small), ('big.bin', r.randbytes(4 * 1024 * 1024))]
if recipe == 'zip-cut': data = zipped(big)
elif recipe == 'tar-cut': data = tarred(big)
elif recipe == 'tgz-cut': data = gzip.compress(tarred(big), mtime=0)
elif recipe == 'rar-cut': data = rarred(big)
elif recipe == 'rar-whole': data = rarred([('small.txt', small), ('big.bin', r.randbytes(3 * 1024 * 1024))])
elif recipe == 'zip-zeroed':
    notes = r.randbytes(64 * 1024)
    data = bytearray(zipped([('small.txt', small), ('notes.bin', notes)]))
    at = data.find(notes[:64]) + 8192
    data[at:at + 4096] = bytes(4096)
    data = bytes(data)
elif recipe == 'zip-many': data = zipped([('m%02d.bin' % i, r.randbytes(128 * 1024)) for i in range(64)])
elif recipe == 'other-zip': data = zipped([('other.txt', b'another archive\n' * 100)])
else: sys.exit(2)
if recipe.endswith('-cut'): data = data[:len(data) // 2]
open(out, 'wb').write(data)
)";

// A 7z of a.txt and b.bin (64 KiB), stored, with 4 KiB of b.bin's data
// zeroed in the archive.
bool Make7zWithBadData(const QString& path, const QString& scratch) {
  const QString members = scratch + "/7z-members";
  const QByteArray b = Pseudorandom(64 * 1024, 9);
  if (!WriteAll(members + "/a.txt", QByteArray("alpha line\n").repeated(300)) || !WriteAll(members + "/b.bin", b)) {
    return false;
  }
  QDir().mkpath(QFileInfo(path).path());
  if (Run("7zz", {"a", "-bd", "-y", "-m0=Copy", path, "a.txt", "b.bin"}, nullptr, members) != 0) return false;
  QByteArray archive = ReadAll(path);
  const qsizetype at = archive.indexOf(b.left(64));
  if (at < 0) return false;
  archive.replace(at + 8192, 4096, QByteArray(4096, '\0'));
  return WriteAll(path, archive);
}

bool MakeRecipe(const QString& recipe, const QString& path, const QString& scratch) {
  QDir().mkpath(QFileInfo(path).path());
  if (recipe == "7z-bad-data") return Make7zWithBadData(path, scratch);
  if (recipe == "random") return WriteAll(path, Pseudorandom(64 * 1024, 23));
  if (recipe.startsWith("good-")) {
    static const QMap<QString, int> kinds{
        {"good-zip", kArchiveZip}, {"good-tar", kArchiveTar}, {"good-7z", kArchive7z}, {"good-tgz", kArchiveTarGz}};
    return MakeDamagedArchive(kinds.value(recipe), path, scratch);
  }
  const QString script = scratch + "/make.py";
  if (!QFileInfo::exists(script) && !WriteAll(script, kMakeScript)) return false;
  QString output;
  return Run("python3", {script, recipe, path}, &output) == 0;
}

// A tmpfs of `sizeKib` at `target`, or nothing where mounting is not
// allowed.
bool MountTmpfs(const QString& target, int sizeKib) {
  QDir().mkpath(target);
  const QByteArray options = "size=" + QByteArray::number(sizeKib) + "k,mode=0777";
  return ::mount("tmpfs", target.toLocal8Bit().constData(), "tmpfs", 0, options.constData()) == 0;
}

bool RemountReadOnly(const QString& target) {
  return ::mount("tmpfs", target.toLocal8Bit().constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// The child process of the killed save: the environment variable names
// the folder it works in.
constexpr const char* kChildFolderVariable = "SAVE_TRUST_CHILD_FOLDER";

}  // namespace

class SaveTrustTest : public QObject {
  Q_OBJECT
  friend class KilledSaveChild;

  std::unique_ptr<QTemporaryDir> m_dir;
  QStringList m_mounts;
  // For a list of files.
  BatchRoute m_batch;

  QString Path(const QString& relative) const { return m_dir->path() + "/" + relative; }

  QString Make(const QString& recipe, const QString& name) {
    const QString path = Path("in/" + name);
    return MakeRecipe(recipe, path, m_dir->path()) ? path : QString();
  }

  QString MountedFolder(const QString& name, int sizeKib) {
    const QString target = Path(name);
    if (!MountTmpfs(target, sizeKib)) return QString();
    m_mounts << target;
    return target;
  }

 private slots:
  void init() {
    m_dir = std::make_unique<QTemporaryDir>(TestTempRoot() + "/trust-XXXXXX");
    QVERIFY(m_dir->isValid());
    theApp.advanceScanning = 0;
  }

  void cleanup() {
    m_batch.Close();
    theApp.DeleteEngines();
    theApp.SetRunning(0);
    for (const QString& mount : m_mounts) ::umount2(mount.toLocal8Bit().constData(), MNT_DETACH);
    m_mounts.clear();
    m_dir.reset();
  }

  void damagedMembersAreNamed_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("recipe");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("damaged");
    QTest::newRow("ZIP, member cut by the end of the file") << int(kArchiveZip) << "zip-cut"
                                                            << "cut.zip"
                                                            << "big.bin";
    QTest::newRow("TAR, member cut by the end of the file") << int(kArchiveTar) << "tar-cut"
                                                            << "cut.tar"
                                                            << "big.bin";
    QTest::newRow("TAR.GZ, member cut by the end of the file") << int(kArchiveTarGz) << "tgz-cut"
                                                               << "cut.tar.gz"
                                                               << "big.bin";
    QTest::newRow("RAR, member cut by the end of the file") << int(kArchiveRar) << "rar-cut"
                                                            << "cut.rar"
                                                            << "big.bin";
    QTest::newRow("ZIP, stored member with 4 KiB zeroed, extracted") << int(kArchiveZip) << "zip-zeroed"
                                                                     << "zeroed.zip"
                                                                     << "notes.bin";
    QTest::newRow("7z, member whose data fails its CRC") << int(kArchive7z) << "7z-bad-data"
                                                         << "bad.7z"
                                                         << "b.bin";
  }

  // A member kept but known not to be whole: the save is completed with
  // errors and names it; it never says that it completed successfully.
  void damagedMembersAreNamed() {
    QFETCH(int, kind);
    QFETCH(QString, recipe);
    QFETCH(QString, source);
    QFETCH(QString, damaged);
    BoxRecorder boxes;
    const QString path = Make(recipe, source);
    QVERIFY(!path.isEmpty());
    const QString out = Path("out");
    QVERIFY(QDir().mkpath(out));
    PreviewRoute route;
    CKelvoraSaveFilesDlg* page = route.OpenSavePage(kind, path);
    QVERIFY(page != nullptr);
    page->DestinationEdit()->setText(out);
    QVERIFY(SaveAndWait(page));
    QVERIFY(!boxes.Texts().isEmpty());
    const QString closing = boxes.Texts().back();
    QVERIFY2(!boxes.Texts().contains(user_text::kSaveSucceeded), qPrintable(closing));
    QCOMPARE(closing.section("\n\n", 0, 0), QString(user_text::kSaveWithErrors));
    QVERIFY2(closing.contains("1 of 2 members are damaged:\n" + damaged), qPrintable(closing));
    QCOMPARE(page->StateLabel()->text(), QString(user_text::kStateWithErrors));
  }

  // Good, damaged and unreadable files in one list: the batch is completed
  // with errors, the unreadable file is listed as not saved and the damaged
  // one with the files saved with missing or damaged members.
  void batchListsDamagedFilesApart() {
    BoxRecorder boxes;
    const QString good = Make("good-tar", "good.tar");
    const QString cut = Make("tar-cut", "cut.tar");
    const QString noise = Make("random", "noise.tar");
    QVERIFY(!good.isEmpty() && !cut.isEmpty() && !noise.isEmpty());
    auto* page = m_batch.Open(kArchiveTar, {good, cut, noise});
    QVERIFY(page != nullptr);
    const QString out = Path("out");
    QVERIFY(QDir().mkpath(out));
    page->DestinationEdit()->setText(out);
    QVERIFY(SaveAndWait(page));
    QCOMPARE(boxes.Texts().back(), QString(user_text::kBatchWithErrors) + "\n\n" + user_text::kFilesNotSaved + "\n" +
                                       noise + " (no member found)\n\n" + user_text::kFilesSavedIncomplete + "\n" +
                                       cut + " (1 of 2 members are damaged)");
    QCOMPARE(page->StateLabel()->text(), QString(user_text::kStateWithErrors));
  }

  // An output name longer than the file system allows: the save says so
  // before anything is written, and the engines never start.
  void nameTooLong() {
    BoxRecorder boxes;
    const QString name = QString(249, 'n') + ".zip";
    const QString path = Path("in/" + name);
    QVERIFY(MakeDamagedArchive(kArchiveZip, path, m_dir->path()));
    const QString out = Path("out");
    QVERIFY(QDir().mkpath(out));
    PreviewRoute route;
    CKelvoraSaveFilesDlg* page = route.OpenSavePage(kArchiveZip, path);
    QVERIFY(page != nullptr);
    page->DestinationEdit()->setText(out);
    QVERIFY(SaveAndWait(page));
    QCOMPARE(boxes.Texts(), QStringList({QString(user_text::kSaveFailedNothingSaved) + "\n\n" +
                                         QString(user_text::kWriteFailedNameTooLong).arg(out)}));
    QCOMPARE(page->StateLabel()->text(), QString(user_text::kStateFailed));
    QCOMPARE(Entries(out), QStringList());
    QCOMPARE(JournalEntries(), QStringList());
  }

  void readOnlyFolder_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("recipe");
    QTest::addColumn<QString>("source");
    QTest::newRow("ZIP") << int(kArchiveZip) << "good-zip"
                         << "backup.zip";
    QTest::newRow("TAR") << int(kArchiveTar) << "good-tar"
                         << "backup.tar";
    QTest::newRow("7z") << int(kArchive7z) << "good-7z"
                        << "backup.7z";
  }

  // A source on a read-only disk saved beside itself: the save says that
  // the disk is read-only, never that no member was found.
  void readOnlyFolder() {
    QFETCH(int, kind);
    QFETCH(QString, recipe);
    QFETCH(QString, source);
    const QString folder = MountedFolder("ro", 8192);
    if (folder.isEmpty()) QSKIP("mounting a tmpfs is not allowed here");
    QVERIFY(MakeRecipe(recipe, folder + "/" + source, m_dir->path()));
    QVERIFY(RemountReadOnly(folder));
    BoxRecorder boxes;
    PreviewRoute route;
    CKelvoraSaveFilesDlg* page = route.OpenSavePage(kind, folder + "/" + source);
    QVERIFY(page != nullptr);
    QTest::mouseClick(page->OriginalFolderBox(), Qt::LeftButton);
    QVERIFY(SaveAndWait(page));
    QCOMPARE(boxes.Texts(), QStringList({QString(user_text::kSaveFailedNothingSaved) + "\n\n" +
                                         QString(user_text::kWriteFailedReadOnly).arg(folder)}));
    QCOMPARE(page->StateLabel()->text(), QString(user_text::kStateFailed));
  }

  // A RAR saved onto a disk that fills up: the save says the disk is full.
  void fullDisk() {
    const QString folder = MountedFolder("full", 1024);
    if (folder.isEmpty()) QSKIP("mounting a tmpfs is not allowed here");
    const QString path = Make("rar-whole", "large.rar");
    QVERIFY(!path.isEmpty());
    BoxRecorder boxes;
    PreviewRoute route;
    CKelvoraSaveFilesDlg* page = route.OpenSavePage(kArchiveRar, path);
    QVERIFY(page != nullptr);
    page->DestinationEdit()->setText(folder);
    QVERIFY(SaveAndWait(page));
    const QString closing = boxes.Texts().back();
    QCOMPARE(closing.section("\n\n", 0, 0), QString(user_text::kSaveFailed));
    QCOMPARE(closing.section("\n\n", 1, 1), QString(user_text::kWriteFailedDiskFull).arg(folder));
    QVERIFY(!closing.contains(user_text::kNoMemberFound));
    QCOMPARE(JournalEntries(), QStringList());
  }

  void replacedSource_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("recipe");
    QTest::newRow("ZIP replaced by another archive") << int(kArchiveZip) << "other-zip";
    QTest::newRow("ZIP replaced by random bytes") << int(kArchiveZip) << "random";
    QTest::newRow("TAR replaced by random bytes") << int(kArchiveTar) << "random";
  }

  // Another program renames a file over the previewed one before Save: the
  // save refuses it, writes nothing and says why.
  void replacedSource() {
    QFETCH(int, kind);
    QFETCH(QString, recipe);
    const QString path =
        Make(kind == kArchiveZip ? "good-zip" : "good-tar", kind == kArchiveZip ? "backup.zip" : "backup.tar");
    QVERIFY(!path.isEmpty());
    const QString out = Path("out");
    QVERIFY(QDir().mkpath(out));
    BoxRecorder boxes;
    PreviewRoute route;
    CKelvoraSaveFilesDlg* page = route.OpenSavePage(kind, path);
    QVERIFY(page != nullptr);
    const QString other = Make(recipe, "other");
    QVERIFY(!other.isEmpty());
    QVERIFY(::rename(other.toLocal8Bit().constData(), path.toLocal8Bit().constData()) == 0);
    page->DestinationEdit()->setText(out);
    QVERIFY(SaveAndWait(page));
    QCOMPARE(boxes.Texts(),
             QStringList({QString(user_text::kSaveFailedNothingSaved) + "\n\n" + user_text::kSourceReplaced}));
    QCOMPARE(page->StateLabel()->text(), QString(user_text::kStateFailed));
    QCOMPARE(Entries(out), QStringList());
  }

  // The preview was stopped after a few rows; the save still covers the
  // whole archive: every member is extracted.
  void saveAfterAStoppedPreview() {
    const QString path = Make("zip-many", "many.zip");
    QVERIFY(!path.isEmpty());
    const QString out = Path("out");
    QVERIFY(QDir().mkpath(out));
    BoxRecorder boxes;
    boxes.Answer(platform::IDYES);
    PreviewRoute route;
    CKelvoraFilePreviewDlg* preview = route.Open(kArchiveZip, path);
    QVERIFY(preview != nullptr);
    QVERIFY(PreviewRoute::WaitForFirstRow(preview));
    QTest::mouseClick(preview->StopButton(), Qt::LeftButton);
    QVERIFY(PreviewRoute::WaitForScanEnd(preview));
    QVERIFY2(preview->RowCount() < 64, "the preview was stopped before its end");
    QTest::mouseClick(preview->NextButton(), Qt::LeftButton);
    auto* page = qobject_cast<CKelvoraSaveFilesDlg*>(preview->SavePage());
    QVERIFY(page != nullptr);
    page->DestinationEdit()->setText(out);
    QVERIFY(SaveAndWait(page));
    QCOMPARE(boxes.Texts().back(), QString(user_text::kSaveSucceeded));
    QCOMPARE(Entries(out + "/MANY.ZIP").size(), 64);
    QCOMPARE(Run("unzip", {"-tq", out + "/Rep_MANY.ZIP"}), 0);
  }

  // A save killed half-way (SIGKILL): no real name holds a partial output,
  // only the empty file and folder the save claimed; the next start
  // removes what the save left, under its working names and its real ones,
  // and nothing else.
  void killedSave() {
    const QString folder = m_dir->path();
    QVERIFY(MakeBigTar(folder + "/in/big.tar"));
    QVERIFY(QDir().mkpath(folder + "/out"));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kChildFolderVariable, folder);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {"childSave"});
    QVERIFY(child.waitForStarted());
    // Half-way: the working output holds part of the repaired TAR.
    const QString journal = folder + "/state/kelvora-archive-recovery/unfinished-outputs";
    const qint64 whole = QFileInfo(folder + "/in/big.tar").size();
    QString working;
    qputenv("XDG_STATE_HOME", (folder + "/state").toLocal8Bit());
    const bool halfWay = QTest::qWaitFor(
        [&] {
          for (const UnfinishedRecord& record : ReadUnfinishedJournal()) {
            const QFileInfo info(QString::fromStdString(record.path));
            if (info.isFile() && info.size() >= 4 * 1024 * 1024 && info.size() < whole) {
              working = info.filePath();
              return true;
            }
          }
          return child.state() == QProcess::NotRunning;
        },
        60000);
    QVERIFY(halfWay && !working.isEmpty());
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished());

    qputenv("XDG_STATE_HOME", (TestTempRoot() + "/state").toLocal8Bit());
    const QString out = folder + "/out";
    QCOMPARE(QFileInfo(out + "/Rep_BIG.TAR").size(), 0);
    QVERIFY(QDir(out + "/BIG.TAR").isEmpty());
    // Another file of the working form, and the user's own files, stay:
    // also a folder of the user's put at a working name the journal lists
    // once what the save made there went.
    QVERIFY(WriteAll(out + "/.kelvora-unfinished-77", "not the save's"));
    QVERIFY(QFile::remove(working));
    QVERIFY(WriteAll(working + "/mine.txt", "the user's"));
    const QStringList before = Entries(out);
    QVERIFY(before.size() >= 5);

    // The next start: a second copy started while another runs leaves
    // everything alone; the one running copy cleans up.
    qputenv("XDG_STATE_HOME", (folder + "/state").toLocal8Bit());
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    const std::string guardName = "kelvora-trust-test-" + std::to_string(::getpid());
    {
      BoxRecorder boxes;
      CSingleInstance running(guardName);
      CSingleInstance second(guardName);
      QVERIFY(!InitInstance(*app, second, {}));
      QCOMPARE(Entries(out), before);
      QVERIFY(!InitInstance(*app, running, {}));
    }
    std::remove(CSingleInstance::LockPath(guardName).c_str());
    qputenv("XDG_STATE_HOME", (TestTempRoot() + "/state").toLocal8Bit());
    // The empty file and folder that kept the real names went with the
    // rest: the next save there is named as the first one was.
    QStringList kept({".kelvora-unfinished-77", QFileInfo(working).fileName()});
    kept.sort();
    QCOMPARE(Entries(out), kept);
    QCOMPARE(ReadAll(out + "/.kelvora-unfinished-77"), QByteArray("not the save's"));
    QCOMPARE(ReadAll(working + "/mine.txt"), QByteArray("the user's"));
    QVERIFY(!QFileInfo::exists(journal));
  }

 private:
  static QStringList JournalEntries() {
    QStringList entries;
    for (const UnfinishedRecord& record : ReadUnfinishedJournal()) entries << QString::fromStdString(record.path);
    return entries;
  }
};

// The child process of killedSave: a TAR save through the pages, slowed
// down by the page, that runs until it is killed. It is a test of its own,
// run only in the process killedSave starts, never among the others.
class KilledSaveChild : public QObject {
  Q_OBJECT

 private slots:
  void childSave() {
    const QString folder = qEnvironmentVariable(kChildFolderVariable);
    QVERIFY(!folder.isEmpty());
    qputenv("XDG_STATE_HOME", (folder + "/state").toLocal8Bit());
    BoxRecorder boxes;
    PreviewRoute route;
    CKelvoraSaveFilesDlg* page = route.OpenSavePage(kArchiveTar, folder + "/in/big.tar");
    QVERIFY(page != nullptr);
    page->DestinationEdit()->setText(folder + "/out");
    connect(page->FileProgress(), &QProgressBar::valueChanged, page, [] { QThread::msleep(100); });
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    // The parent kills this process long before the save could end.
    QVERIFY(QTest::qWaitFor([page] { return !page->WorkerActive(); }, 60000));
  }
};

int main(int argc, char** argv) {
  return RunWizardTest(argc, argv, [](int c, char** v) {
    if (qEnvironmentVariableIsSet(kChildFolderVariable)) {
      KilledSaveChild child;
      return QTest::qExec(&child, c, v);
    }
    SaveTrustTest test;
    return QTest::qExec(&test, c, v);
  });
}
#include "save_trust_test.moc"
