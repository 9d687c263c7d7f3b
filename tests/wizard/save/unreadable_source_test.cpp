// A source that cannot be read whole, or that another program changes while
// it is saved, through the real pages: the preview and the closing box say
// how much of the file could not be read and never call what was lost
// whole; the multiple-files save sees a file cut, punched or rewritten
// (its times put back) during its save, and the single save sees a rewrite
// with its times put back since the preview.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <ctime>
#include <memory>

#include "app/core/kelvora_app.h"
#include "platform/read_faults.h"
#include "tests/support/failing_disk.h"
#include "tests/wizard/support/preview_route.h"
#include "tests/wizard/support/batch_route.h"
#include "tests/wizard/support/save_fixtures.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/multiple/multiple_files_dlg.h"
#include "wizard/save/save_files_dlg.h"

using save_fixtures::ReadAll;
using save_fixtures::Run;
using save_fixtures::SaveAndWait;
using save_fixtures::WriteAll;

namespace {

// Writes an archive of COUNT members m00.bin, m01.bin, ... of SIZE random
// bytes each (the same bytes for the same arguments), or checks one:
//   archive.py make KIND OUT COUNT SIZE      KIND: tar (ustar) or rar (stored)
//   archive.py whole TAR COUNT SIZE          prints the members of the TAR
//                                            whose data is the original's
const char* const kArchiveScript = R"(
import io, random, sys, tarfile, zlib
def members(count, size):
    r = random.Random(11)
    return [('m%02d.bin' % i, r.randbytes(size)) for i in range(count)]
def sealed(h):
    h = bytearray(h)
    h[5:7] = len(h).to_bytes(2, 'little')
    h[0:2] = (zlib.crc32(bytes(h[2:])) & 0xFFFF).to_bytes(2, 'little')
    return bytes(h)
if sys.argv[1] == 'make':
    kind, out, count, size = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    if kind == 'tar':
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode='w', format=tarfile.USTAR_FORMAT) as t:
            for name, data in members(count, size):
                info = tarfile.TarInfo(name); info.size = len(data); info.mtime = 0
                t.addfile(info, io.BytesIO(data))
        data = buf.getvalue()
    else:
        data = b'Rar!\x1a\x07\x00' + sealed(b'\0\0\x73\0\0\0\0\0\0\0\0\0\0')
        for name, body in members(count, size):
            n = name.encode()
            h = (b'\0\0\x74' + (0x8000).to_bytes(2, 'little') + b'\0\0' + len(body).to_bytes(4, 'little') * 2
                 + b'\x03' + zlib.crc32(body).to_bytes(4, 'little')
                 + ((44 << 25) | (6 << 21) | (15 << 16)).to_bytes(4, 'little') + b'\x1d\x30'
                 + len(n).to_bytes(2, 'little') + (0o100644).to_bytes(4, 'little') + n)
            data += sealed(h) + body
    open(out, 'wb').write(data)
else:
    path, count, size = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    original = dict(members(count, size))
    with tarfile.open(path) as t:
        for m in t.getmembers():
            if m.isfile() and original.get(m.name) == t.extractfile(m).read(): print(m.name)
)";

// The stretch that cannot be read: 64 KiB from 256 KiB. In a TAR of 16
// members of 60 KiB (61,952 bytes with their headers), m04's data runs into
// it and m05's header lies in it; every other member lies wholly outside.
constexpr qint64 kStretchFrom = 256 * 1024;
constexpr qint64 kStretchTo = 320 * 1024;
constexpr int kStretchMembers = 16;
constexpr int kStretchMemberSize = 60 * 1024;

QStringList WholeOutsideTheStretch() {
  QStringList names;
  for (int i = 0; i < kStretchMembers; ++i) {
    if (i != 4 && i != 5) names << QString("m%1.bin").arg(i, 2, 10, QChar('0'));
  }
  return names;
}

// Waits until the clock the file system stamps changes with has passed the
// file's last change, so that a change made after this leaves a change
// time of its own.
bool WaitPastLastChange(const QString& path) {
  struct stat st {};
  if (::stat(path.toLocal8Bit().constData(), &st) != 0) return false;
  return QTest::qWaitFor(
      [&st] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
      },
      5000);
}

// What another program does to a file while it is read.
enum class Change { kCut, kPunch, kRewriteTimesPutBack };

// Makes `change` to the file at `path`; false when the system refuses it
// (punching a hole where the file system has no such call).
bool MakeChange(Change change, const QString& path) {
  const QByteArray native = path.toLocal8Bit();
  struct stat st {};
  if (::stat(native.constData(), &st) != 0) return false;
  const off_t half = st.st_size / 2;
  switch (change) {
    case Change::kCut:
      return ::truncate(native.constData(), half) == 0;
    case Change::kPunch: {
      const int fd = ::open(native.constData(), O_WRONLY);
      if (fd < 0) return false;
      const bool punched = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, half, st.st_size - half) == 0;
      ::close(fd);
      return punched;
    }
    case Change::kRewriteTimesPutBack: {
      // Same length, other bytes in the second half, the times as they were.
      const int fd = ::open(native.constData(), O_WRONLY);
      if (fd < 0) return false;
      const QByteArray zeros(static_cast<int>(st.st_size - half), '\0');
      const bool written = ::pwrite(fd, zeros.constData(), zeros.size(), half) == zeros.size();
      ::close(fd);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      return written && ::utimensat(AT_FDCWD, native.constData(), times, 0) == 0;
    }
  }
  return false;
}

}  // namespace

Q_DECLARE_METATYPE(Change)

class UnreadableSourceTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> m_dir;
  // The multiple files page and what it stands on.
  BatchRoute m_batch;

  QString Path(const QString& relative) const { return m_dir->path() + "/" + relative; }

  QString Script(const char* name, const char* text) const {
    const QString path = Path(name);
    return QFileInfo::exists(path) || WriteAll(path, text) ? path : QString();
  }

  // An archive of `count` members of `size` bytes in "in/".
  QString MakeArchive(const QString& kind, const QString& name, int count, int size) {
    const QString path = Path("in/" + name);
    QDir().mkpath(Path("in"));
    const QString script = Script("archive.py", kArchiveScript);
    QString output;
    if (script.isEmpty() ||
        Run("python3", {script, "make", kind, path, QString::number(count), QString::number(size)}, &output) != 0) {
      qWarning() << output;
      return {};
    }
    return path;
  }

  // The members of a repaired TAR whose data is the original's.
  QStringList WholeMembers(const QString& tarPath, int count, int size) {
    QString output;
    if (Run("python3",
            {Script("archive.py", kArchiveScript), "whole", tarPath, QString::number(count), QString::number(size)},
            &output) != 0) {
      return {"cannot be read: " + output};
    }
    return output.split('\n', Qt::SkipEmptyParts);
  }

  // The preview and the single save of the stretch TAR at `path`, whose
  // reads fail over the stretch, into "out": the count says how much could
  // not be read (`amount` in the preview, `saveAmount` in the box; empty:
  // any number of KB), the box says the save met unreadable bytes and names
  // the member that ran into them, and every member wholly outside the
  // stretch comes back byte-identical.
  void VerifyStretchSave(const QString& path, const QString& amount, const QString& saveAmount) {
    BoxRecorder boxes;
    PreviewRoute route;
    CKelvoraFilePreviewDlg* preview = route.Open(kArchiveTar, path);
    QVERIFY(preview != nullptr);
    QVERIFY(PreviewRoute::WaitForScanEnd(preview));
    const QString count = preview->CountLabel()->text();
    const QRegularExpressionMatch found =
        QRegularExpression("^Total number of files: (\\d+)\\. (\\d+ KB) of the file could not be read\\.$")
            .match(count);
    QVERIFY2(found.hasMatch(), qPrintable(count));
    QCOMPARE(count, QString(user_text::kTotalFilesUnreadable).arg(found.captured(1), found.captured(2)));
    if (!amount.isEmpty()) QCOMPARE(found.captured(2), amount);
    // Every member whose header could be read is listed.
    QCOMPARE(preview->RowCount(), kStretchMembers - 1);
    QCOMPARE(preview->HintLabel()->text(), QString(user_text::kScanDoneHint));
    KeepPicture(preview, "preview_unreadable_stretch");

    CKelvoraSaveFilesDlg* page = PreviewRoute::NextToSavePage(preview);
    QVERIFY(page != nullptr);
    const QString out = Path("out");
    QVERIFY(QDir().mkpath(out));
    page->DestinationEdit()->setText(out);
    QVERIFY(SaveAndWait(page, 120000));
    QVERIFY(!boxes.Texts().isEmpty());
    const QString closing = boxes.Texts().back();
    const QStringList paragraphs = closing.split("\n\n");
    QVERIFY2(paragraphs.size() >= 3, qPrintable(closing));
    QCOMPARE(paragraphs[0], QString(user_text::kSaveWithErrors));
    const QString part = QRegularExpression("^\\d+ KB").match(paragraphs[1]).captured(0);
    QCOMPARE(paragraphs[1], QString(user_text::kUnreadablePart).arg(saveAmount.isEmpty() ? part : saveAmount));
    QVERIFY2(!closing.contains(user_text::kNoMemberFound) && !closing.contains(user_text::kSaveSucceeded),
             qPrintable(closing));
    QVERIFY2(closing.contains("\nm04.bin"), qPrintable(closing));
    QCOMPARE(page->StateLabel()->text(), QString(user_text::kStateWithErrors));

    QCOMPARE(WholeMembers(out + "/Rep_STRETCH.TAR", kStretchMembers, kStretchMemberSize), WholeOutsideTheStretch());
    for (const QString& name : WholeOutsideTheStretch()) {
      QVERIFY2(QFileInfo(out + "/STRETCH.TAR/" + name).size() == kStretchMemberSize, qPrintable(name));
    }
  }

 private slots:
  void init() {
    m_dir = std::make_unique<QTemporaryDir>(TestTempRoot() + "/unreadable-XXXXXX");
    QVERIFY(m_dir->isValid());
    QDir().mkpath(Path("work"));
    theApp.tempFolder = (Path("work") + "/").toStdWString();
    theApp.advanceScanning = 0;
  }

  void cleanup() {
    platform::ClearReadFaults();
    m_batch.Close();
    theApp.DeleteEngines();
    theApp.SetRunning(0);
    theApp.tempFolder.clear();
    m_dir.reset();
  }

  // Reads of the source fail over 64 KiB in its middle, as a failing
  // disk's do (the program's own test hook).
  void saveOverAFailingStretch() {
    const QString path = MakeArchive("tar", "stretch.tar", kStretchMembers, kStretchMemberSize);
    QVERIFY(!path.isEmpty());
    QVERIFY(platform::SetReadFaults(path.toStdWString(), {{kStretchFrom, kStretchTo, platform::ReadFault::kAlways}}));
    VerifyStretchSave(path, QString(), "64 KB");
  }

  // The same on a real file system whose reads fail there (the system's
  // own read path: readahead, the page cache, a mapped page's SIGBUS).
  void saveOnAFailingFileSystem() {
    const QString backing = MakeArchive("tar", "stretch.tar", kStretchMembers, kStretchMemberSize);
    QVERIFY(!backing.isEmpty());
    // Unmounted before the folder goes.
    const testing_support::FailingDisk disk(Path("in").toStdString(), Path("failing").toStdString(),
                                            {{"stretch.tar", kStretchFrom, kStretchTo}});
    if (!disk.Mounted()) QSKIP(disk.WhyNot().c_str());
    VerifyStretchSave(QString::fromStdString((disk / "stretch.tar").string()), QString(), QString());
  }

  // Not one byte of the file can be read: the preview and the save say so,
  // and that no member was found in the rest; nothing is called whole.
  void wholeFileUnreadable() {
    const QString path = MakeArchive("tar", "dead.tar", 4, 64 * 1024);
    QVERIFY(!path.isEmpty());
    const qint64 size = QFileInfo(path).size();
    QVERIFY(platform::SetReadFaults(path.toStdWString(), {{0, size, platform::ReadFault::kAlways}}));
    BoxRecorder boxes;
    PreviewRoute route;
    CKelvoraFilePreviewDlg* preview = route.Open(kArchiveTar, path);
    QVERIFY(preview != nullptr);
    QVERIFY(PreviewRoute::WaitForScanEnd(preview));
    QCOMPARE(size, qint64(260 * 1024));
    QCOMPARE(preview->CountLabel()->text(), QString("260 KB of the file could not be read."));
    QCOMPARE(preview->HintLabel()->text(), QString(user_text::kScanEmptyHint));
    CKelvoraSaveFilesDlg* page = PreviewRoute::NextToSavePage(preview);
    QVERIFY(page != nullptr);
    const QString out = Path("out");
    QVERIFY(QDir().mkpath(out));
    page->DestinationEdit()->setText(out);
    QVERIFY(SaveAndWait(page, 120000));
    QCOMPARE(boxes.Texts(),
             QStringList({QString(user_text::kSaveFailedNothingSaved) + "\n\n" +
                          QString(user_text::kUnreadablePart).arg("260 KB") + "\n\n" + user_text::kNoMemberInTheRest}));
    QCOMPARE(page->StateLabel()->text(), QString(user_text::kStateFailed));
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
  }

  void batchFileChangedWhileSaved_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Change>("change");
    QTest::newRow("TAR cut to half") << "tar" << Change::kCut;
    QTest::newRow("TAR with a hole punched") << "tar" << Change::kPunch;
    QTest::newRow("TAR rewritten, its times put back") << "tar" << Change::kRewriteTimesPutBack;
    QTest::newRow("RAR cut to half") << "rar" << Change::kCut;
  }

  // Another program changes the first file of a list once its save is
  // under way: the box names it among the files not saved, in the single
  // save's words; the second file, left alone, is saved whole.
  void batchFileChangedWhileSaved() {
    QFETCH(QString, kind);
    QFETCH(Change, change);
    const QString extension = kind == "tar" ? ".tar" : ".rar";
    const QString changed = MakeArchive(kind, "big" + extension, 8, 1024 * 1024);
    const QString other = MakeArchive(kind, "other" + extension, 2, 64 * 1024);
    QVERIFY(!changed.isEmpty() && !other.isEmpty());
    QVERIFY(WaitPastLastChange(changed));
    BoxRecorder boxes;
    CKelvoraSaveFilesDlg* page = m_batch.Open(kind == "tar" ? kArchiveTar : kArchiveRar, {changed, other});
    QVERIFY(page != nullptr);
    const QString out = Path("out");
    QVERIFY(QDir().mkpath(out));
    page->DestinationEdit()->setText(out);
    page->SeparateFolderBox()->setChecked(false);
    // Once the first file's repair has written part of its output.
    int changes = 0;
    bool made = false;
    connect(page->FileProgress(), &QProgressBar::valueChanged, page, [&](int value) {
      if (changes > 0 || value <= 0 || value >= 1000 || page->OverallProgress()->value() != 1) return;
      ++changes;
      made = MakeChange(change, changed);
    });
    QVERIFY(SaveAndWait(page, 120000));
    QCOMPARE(changes, 1);
    if (!made && change == Change::kPunch) QSKIP("this file system cannot punch a hole in a file");
    QVERIFY(made);
    const QString closing = boxes.Texts().back();
    const QString expected = QString(user_text::kBatchWithErrors) + "\n\n" + user_text::kFilesNotSaved + "\n" +
                             changed + " (" + user_text::kChangedDuringSaveNote;
    QVERIFY2(closing.startsWith(expected), qPrintable(closing));
    QVERIFY2(!closing.contains(user_text::kFilesSavedIncomplete) && !closing.contains(other), qPrintable(closing));
    QCOMPARE(page->StateLabel()->text(), QString(user_text::kStateWithErrors));
  }

  // The previewed file is rewritten in place, its length and times as they
  // were, before Save: the save refuses it and writes nothing.
  void rewriteWithTimesPutBackSinceThePreview() {
    const QString path = MakeArchive("tar", "backup.tar", 4, 64 * 1024);
    QVERIFY(!path.isEmpty());
    BoxRecorder boxes;
    PreviewRoute route;
    CKelvoraSaveFilesDlg* page = PreviewRoute::NextToSavePage(route.Open(kArchiveTar, path));
    QVERIFY(page != nullptr);
    QVERIFY(WaitPastLastChange(path));
    const QByteArray before = ReadAll(path);
    QVERIFY(MakeChange(Change::kRewriteTimesPutBack, path));
    QCOMPARE(QFileInfo(path).size(), before.size());
    const QString out = Path("out");
    QVERIFY(QDir().mkpath(out));
    page->DestinationEdit()->setText(out);
    QVERIFY(SaveAndWait(page, 120000));
    QCOMPARE(boxes.Texts(),
             QStringList({QString(user_text::kSaveFailedNothingSaved) + "\n\n" + user_text::kSourceReplaced}));
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
  }
};

WIZARD_TEST_MAIN(UnreadableSourceTest)
#include "unreadable_source_test.moc"
