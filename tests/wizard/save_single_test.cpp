// A single damaged file of each kind saved end to end: the job state as a
// preview leaves it, then the save page's Save. The outputs must be where
// the naming rules put them and be read by the standard tools, the
// extraction folder must hold the members, and the save must report how it
// really ended (success, stop, failure) and return to the main page.
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <map>

#include "app/core/kelvora_app.h"
#include "engines/rar.h"
#include "engines/seven_z.h"
#include "engines/tar.h"
#include "engines/zip.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/archive_rep_proj_dlg.h"
#include "wizard/save_files_dlg.h"
#include "wizard/save_workers.h"

namespace {

// A missing file yields a marker text naming the path rather than an empty array, so a comparison
// against it fails with a message that shows which file was absent.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing " + path.toUtf8() + ">";
  return f.readAll();
}

void WriteAll(const QString& path, const QByteArray& bytes) {
  // Parent folders are created first, so nested member names such as sub/deeper/c.txt can be
  // written directly; a failed check returns from this helper only, and the calling test is still
  // marked failed.
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  QCOMPARE(f.write(bytes), bytes.size());
}

// Runs a tool; returns its exit code (-1 when it did not run) and its output.
int Run(const QString& program, const QStringList& arguments, QString* output = nullptr,
        const QString& folder = QString()) {
  QProcess process;
  // Output and errors are merged into one stream, so a failure message can show whatever the tool
  // printed.
  process.setProcessChannelMode(QProcess::MergedChannels);
  if (!folder.isEmpty()) process.setWorkingDirectory(folder);
  process.start(program, arguments);
  // A tool that could not start, ran past sixty seconds or crashed all give -1, which the callers'
  // comparisons with 0 treat as failure.
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) return -1;
  // Output is read only after the process has finished, and only when the caller asked for it.
  if (output != nullptr) *output = QString::fromUtf8(process.readAll());
  return process.exitCode();
}

QByteArray Pseudorandom(int size, quint32 seed) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < size; ++i) {
    // The same seed always gives the same bytes, so every fixture and its garbage are identical
    // from run to run, and different seeds keep garbage runs and member data apart.
    seed = seed * 1103515245u + 12345u;
    // The high bits of the state are used because the low bits of this kind of generator repeat
    // with short periods; the cast keeps bits 23 to 30.
    bytes[i] = static_cast<char>(seed >> 23);
  }
  return bytes;
}

// Every file below `root` by its path relative to it, with its bytes.
std::map<QString, QByteArray> Tree(const QString& root) {
  std::map<QString, QByteArray> files;
  // Only files are listed, hidden ones included, so empty folders do not affect a comparison while
  // a stray dot file does.
  QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    // Keys are relative paths with forward slashes, so they compare directly with the names in
    // Members().
    files[QDir(root).relativeFilePath(path)] = ReadAll(path);
  }
  return files;
}

QString Describe(const std::map<QString, QByteArray>& tree) {
  QStringList parts;
  // Each entry becomes name:size, for example a.txt:3300, so a failed tree comparison prints a
  // short summary instead of megabytes of data.
  for (const auto& [name, bytes] : tree) parts << name + ":" + QString::number(bytes.size());
  return parts.join(", ");
}

// The members every fixture holds.
const std::map<QString, QByteArray>& Members() {
  // A function-local static builds the 300000 pseudorandom bytes once for the whole test run;
  // a.txt holds 300 copies of an 11-byte line, 3300 bytes in all.
  static const std::map<QString, QByteArray> members = {
      {"a.txt", QByteArray("alpha line\n").repeated(300)},
      {"sub/b.bin", Pseudorandom(300000, 7)},
      {"sub/deeper/c.txt", "the last member\n"},
  };
  return members;
}

// A RAR 4 archive of stored members, in the form standard readers accept.
quint32 Crc32(const QByteArray& bytes) {
  quint32 crc = 0xFFFFFFFFu;
  for (char ch : bytes) {
    crc ^= static_cast<unsigned char>(ch);
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch; this is the bitwise reflected CRC-32 that zip and gzip also use.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}
void Put16(QByteArray& s, quint32 v) {
  // Values are written little-endian, low byte first; Put32 builds on this by writing the low half
  // and then the high half.
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(QByteArray& s, quint32 v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
QByteArray Sealed(QByteArray header) {
  // The header size goes into bytes 5 and 6 before the checksum is computed, because the checksum
  // covers those bytes; the size must fit in 16 bits.
  header[5] = static_cast<char>(header.size() & 0xFF);
  header[6] = static_cast<char>(header.size() >> 8);
  // The checksum covers everything after its own two-byte field, and only its low 16 bits are
  // stored.
  const quint32 crc = Crc32(header.mid(2));
  header[0] = static_cast<char>(crc & 0xFF);
  header[1] = static_cast<char>((crc >> 8) & 0xFF);
  return header;
}
QByteArray RarFileBlock(const QString& name, const QByteArray& data) {
  QByteArray h;
  // Two zero bytes reserve space for the checksum, which Sealed fills in once the header is
  // complete.
  Put16(h, 0);
  h += '\x74';
  Put16(h, 0x8000);
  Put16(h, 0);
  // Both size fields carry the data length, since a stored member's packed and unpacked sizes are
  // equal.
  Put32(h, data.size());
  Put32(h, data.size());
  h += '\x03';  // Unix
  Put32(h, Crc32(data));
  Put32(h, (44u << 25) | (6u << 21) | (15u << 16));
  h += '\x1D';  // version 2.9
  h += '\x30';  // stored
  Put16(h, name.toUtf8().size());
  Put32(h, 0100644);
  h += name.toUtf8();
  // The member bytes follow the sealed header unchanged, and their CRC-32 is the value written
  // into the header.
  return Sealed(h) + data;
}
QByteArray RarMainHeader() {
  QByteArray h;
  Put16(h, 0);
  h += '\x73';
  Put16(h, 0);
  Put16(h, 0);
  Put16(h, 0);
  Put32(h, 0);
  return Sealed(h);
}

}  // namespace

// Each test builds its fixture in a fresh temporary folder, rebuilds the global job state that a
// preview leaves, presses Save and then checks the outputs; theApp is global, so init and cleanup
// reset it between tests.
class SaveSingleTest : public QObject {
  Q_OBJECT

  std::shared_ptr<FakeServices> m_services;
  // The main page is kept alive because a finished save is expected to hide the save page and show
  // this one again.
  std::unique_ptr<CKelvoraArchiveRepProjDlg> m_main;
  std::unique_ptr<CKelvoraSaveFilesDlg> m_page;
  // The temporary folder is created in init and removed in cleanup, so no test sees another test's
  // files.
  std::unique_ptr<QTemporaryDir> m_dir;

  // Sources go under in and chosen destinations under out, so a test can list out and find only
  // what the save wrote there.
  QString In() const { return m_dir->path() + "/in"; }
  QString Out() const { return m_dir->path() + "/out"; }

  // The members as files, for the tools that pack them.
  QString WriteMembers() {
    // The members are rewritten on each call with the same contents, so this can run before every
    // packing tool.
    const QString folder = m_dir->path() + "/members";
    for (const auto& [name, bytes] : Members()) WriteAll(folder + "/" + name, bytes);
    return folder;
  }

  // A damaged archive of the kind, named `name` in In().
  QString MakeDamaged(int kind, const QString& name) {
    // Every tool runs with the members folder as its working directory, so the archive stores
    // relative names such as sub/b.bin.
    const QString members = WriteMembers();
    const QString path = In() + "/" + name;
    QDir().mkpath(In());
    const QString packed = m_dir->path() + "/packed";
    QStringList names;
    for (const auto& [member, bytes] : Members()) names << member;
    switch (kind) {
      case kArchiveZip: {
        // zip adds .zip to a name without an extension, so its output is then read from packed +
        // ".zip"; an empty return makes the caller's path check fail.
        if (Run("zip", QStringList{"-q", "-X", packed} + names, nullptr, members) != 0) return {};
        // Garbage in front, and the central directory cut away.
        QByteArray bytes = ReadAll(packed + ".zip");
        WriteAll(path, Pseudorandom(77, 1) + bytes.left(bytes.size() - 60));
        break;
      }
      case kArchiveTar:
      case kArchiveTarGz: {
        // Python's writer: its fields end with a zero byte, which the TAR scan
        // never mistakes for a header one byte early.
        if (Run("python3",
                QStringList{"-c",
                            "import sys, tarfile\n"
                            "with tarfile.open(sys.argv[1], 'w', format=tarfile.USTAR_FORMAT) as t:\n"
                            "  for n in sys.argv[2:]: t.add(n)\n",
                            packed} +
                    names,
                nullptr, members) != 0)
          return {};
        if (kind == kArchiveTar) {
          // Garbage in front of the first header and between two members.
          const QByteArray bytes = ReadAll(packed);
          // The second header follows the first header and a.txt's data rounded up to whole
          // 512-byte blocks: 3300 bytes round up to 7 blocks, so the offset is 512 + 3584 = 4096.
          const int second = 512 + ((Members().at("a.txt").size() + 511) / 512) * 512;
          // The result is 300 garbage bytes, the first member, 1000 more garbage bytes and then
          // the rest of the archive.
          WriteAll(path, Pseudorandom(300, 2) + bytes.left(second) + Pseudorandom(1000, 3) + bytes.mid(second));
        } else {
          // -n leaves the name and time stamp out of the gzip header, and -k keeps packed, so .gz
          // is added beside it.
          if (Run("gzip", {"-n", "-k", packed}) != 0) return {};
          // The gzip trailer is lost.
          const QByteArray bytes = ReadAll(packed + ".gz");
          WriteAll(path, bytes.left(bytes.size() - 8));
        }
        break;
      }
      case kArchiveRar: {
        // Garbage between the members, no end block.
        QByteArray bytes = QByteArray("Rar!\x1A\x07\x00", 7) + RarMainHeader();
        // std::map iterates in name order, so the members appear as a.txt, sub/b.bin,
        // sub/deeper/c.txt, each followed by 50 garbage bytes.
        for (const auto& [member, data] : Members()) bytes += RarFileBlock(member, data) + Pseudorandom(50, 4);
        WriteAll(path, bytes);
        break;
      }
      case kArchive7z:
        // 7zz writes straight to the path in the in folder, with no changes afterwards.
        if (Run("7zz", QStringList{"a", "-bd", "-y", path} + names, nullptr, members) != 0) return {};
        break;
    }
    return path;
  }

  // The job state a preview of `source` leaves, and the save page opened
  // on it.
  CKelvoraSaveFilesDlg* OpenAfterPreview(int kind, const QString& source) {
    // Fresh services and a fresh main page are created on each call, so a second save in the same
    // test starts from a new job state.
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
        // The engines are created with new and held in theApp; a finished save is expected to
        // release and null them all, and cleanup deletes any that remain.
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
        // For TAR.GZ the gzip stream is first recovered into a TAR file in the temporary folder,
        // and the preview reads that file rather than the source.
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
    // Hiding the main page and showing the save page matches the wizard's page switch; VerifyEnded
    // checks that the save reverses it.
    m_main->hide();
    m_page->show();
    return m_page.get();
  }

  // Large members, so the repair sends many positions before it ends.
  QString MakeBigTar() {
    const QString path = In() + "/big.tar";
    QDir().mkpath(In());
    QByteArray bytes;
    for (int i = 0; i < 6; ++i) {
      QByteArray header(512, '\0');
      const QByteArray name = "part" + QByteArray::number(i);
      header.replace(0, name.size(), name);
      header.replace(100, 7, "0000644");
      // The size is written in octal and padded to 11 digits: 2097152 bytes is 10000000 in octal,
      // giving 00010000000; as a whole number of 512-byte blocks, the data needs no padding.
      header.replace(124, 11, QByteArray::number(2 * 1024 * 1024, 8).rightJustified(11, '0'));
      header.replace(136, 11, "00000000000");
      header[156] = '0';
      header.replace(257, 6, QByteArray("ustar\0", 6));
      header.replace(263, 2, "00");
      // The checksum is summed with its own field filled with eight spaces, as the ustar rule
      // requires.
      header.replace(148, 8, "        ");
      int sum = 0;
      for (char c : header) sum += static_cast<unsigned char>(c);
      // Six octal digits and a zero byte fill seven of the eight bytes; the eighth byte is left as
      // the space counted in the sum.
      header.replace(148, 7, QByteArray::number(sum, 8).rightJustified(6, '0') + '\0');
      bytes += header + Pseudorandom(2 * 1024 * 1024, i);
    }
    WriteAll(path, bytes);
    return path;
  }

  // Keeps a picture of the page when ARCHIVE_REPAIR_PAGE_PICTURES names a
  // folder.
  static void Keep(QWidget* page, const QString& name) {
    // The grab is always checked, even when no folder is named and no picture is saved.
    const QImage image = page->grab().toImage();
    QVERIFY(!image.isNull());
    const QString folder = qEnvironmentVariable("ARCHIVE_REPAIR_PAGE_PICTURES");
    if (!folder.isEmpty()) {
      QDir().mkpath(folder);
      QVERIFY(image.save(folder + "/" + name + ".png"));
    }
  }

  void SaveAndWait(CKelvoraSaveFilesDlg* page) {
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    // QTRY keeps the event loop running while it waits, so the worker's progress and completion
    // signals reach the page; the wait gives up after sixty seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!page->WorkerActive(), 60000);
  }

  void VerifyEnded(const BoxRecorder& boxes, SaveOutcome outcome) {
    const std::vector<RecordedBox> shown = boxes.Boxes();
    QVERIFY(!shown.empty());
    // Only the last box is checked, because the pause and stop tests show other boxes before the
    // result.
    QCOMPARE(shown.back().text, SaveOutcomeMessage(outcome, false));
    QCOMPARE(shown.back().caption, WindowTitle());
    QCOMPARE(shown.back().type, platform::MB_ICONINFORMATION);
    QCOMPARE(m_page->StateLabel()->text(), SaveOutcomeState(outcome));
    QCOMPARE(theApp.IsRunning(), 0);
    QVERIFY(theApp.zipEngine == nullptr && theApp.rarEngine == nullptr && theApp.tarEngine == nullptr &&
            theApp.tarGzEngine == nullptr && theApp.sevenZipEngine == nullptr);
    QVERIFY(m_main->isVisible());
    QVERIFY(!m_page->isVisible());
    QVERIFY(!m_page->StopButton()->isVisible() && !m_page->FileProgress()->isVisible());
    // Archive.txt must be gone from the temporary folder after a save, whatever its outcome.
    QVERIFY(!QFile::exists(QString::fromStdWString(theApp.tempFolder) + "Archive.txt"));
  }

 private slots:
  void init() {
    // The pattern's XXXXXX is replaced by QTemporaryDir with a unique suffix.
    m_dir = std::make_unique<QTemporaryDir>(TestTempRoot() + "/e2e-XXXXXX");
    QVERIFY(m_dir->isValid());
    // advanceScanning lives in the global theApp, so each test sets it again rather than
    // inheriting it from an earlier test.
    theApp.advanceScanning = 0;
  }

  void cleanup() {
    // The save page is destroyed before the main page it was created with, and the temporary
    // folder is removed only after engines that might still refer to files in it have been
    // deleted.
    m_page.reset();
    m_main.reset();
    theApp.DeleteEngines();
    theApp.SetRunning(0);
    m_dir.reset();
  }

  void eachKind_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("folder");
    // Each output name is Rep_ plus the source name in upper case, and the extraction folder is
    // the upper-cased source name; an empty folder means that no extraction folder is expected for
    // that kind.
    QTest::newRow("ZIP") << int(kArchiveZip) << "backup.zip" << "Rep_BACKUP.ZIP" << "BACKUP.ZIP";
    QTest::newRow("RAR") << int(kArchiveRar) << "data.rar" << "Rep_DATA.RAR" << "";
    QTest::newRow("TAR") << int(kArchiveTar) << "a.tar" << "Rep_A.TAR" << "A.TAR";
    // For TAR.GZ the repaired output is a plain TAR, so .tar follows the upper-cased source name.
    QTest::newRow("TAR.GZ") << int(kArchiveTarGz) << "Logs.tar.gz" << "Rep_LOGS.TAR.GZ.tar" << "LOGS.TAR.GZ";
    QTest::newRow("7z") << int(kArchive7z) << "photos.7z" << "Rep_PHOTOS.7Z" << "";
  }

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
    // The completion box must be the only box shown; if more appear, the first one's text is
    // printed.
    QVERIFY2(boxes.Boxes().size() == 1, qPrintable(boxes.Boxes().front().text));

    // Nothing but the output and the extraction folder was written.
    QStringList expected{output};
    if (!folder.isEmpty()) expected << folder;
    expected.sort();
    // Hidden entries are listed too, so a stray temporary file left in out also fails the
    // comparison.
    QCOMPARE(QDir(Out()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), expected);
    const QString written = Out() + "/" + output;

    QString listing;
    switch (kind) {
      case kArchiveZip:
        QVERIFY2(Run("unzip", {"-t", written}, &listing) == 0, qPrintable(listing));
        break;
      case kArchiveTar:
        // Python's reader lists the file members and then reads each one to its end, so truncated
        // member data makes the script exit with an error.
        QVERIFY2(Run("python3", {"-c",
                                 "import sys, tarfile\n"
                                 "t = tarfile.open(sys.argv[1])\n"
                                 "print('\\n'.join(sorted(m.name for m in t.getmembers() if m.isfile())))\n"
                                 "for m in t.getmembers():\n"
                                 "  if m.isfile(): t.extractfile(m).read()\n",
                                 written},
                     &listing) == 0,
                 qPrintable(listing));
        QCOMPARE(listing.trimmed(), QString("a.txt\nsub/b.bin\nsub/deeper/c.txt"));
        break;
      case kArchiveTarGz:
      case kArchiveRar: {
        // bsdtar both lists and extracts the output, and the extracted tree must match the members
        // byte for byte.
        QVERIFY2(Run("bsdtar", {"-tf", written}, &listing) == 0, qPrintable(listing));
        QStringList names = listing.split('\n', Qt::SkipEmptyParts);
        names.sort();
        QCOMPARE(names, (QStringList{"a.txt", "sub/b.bin", "sub/deeper/c.txt"}));
        const QString unpacked = m_dir->path() + "/unpacked";
        QDir().mkpath(unpacked);
        QVERIFY(Run("bsdtar", {"-xf", written, "-C", unpacked}) == 0);
        QVERIFY(Tree(unpacked) == Members());
        break;
      }
      case kArchive7z: {
        // The output is one folder that holds what 7-Zip itself extracts.
        QVERIFY(QFileInfo(written).isDir());
        const QString reference = m_dir->path() + "/reference";
        // 7-Zip extracts the source itself, and the repaired folder must match both that
        // extraction and the known members.
        QVERIFY(Run("7zz", {"x", "-bd", "-y", "-o" + reference, path}) == 0);
        QVERIFY(Tree(written) == Tree(reference));
        QVERIFY(Tree(written) == Members());
        break;
      }
    }
    // When an extraction folder is expected, it must hold every member exactly; a failed check
    // prints a summary of what it held instead.
    if (!folder.isEmpty()) QVERIFY2(Tree(Out() + "/" + folder) == Members(), qPrintable(Describe(Tree(Out() + "/" + folder))));
  }

  void originalFolderAndASecondSave() {
    BoxRecorder boxes;
    const QString path = MakeDamaged(kArchiveZip, "BACKUP.ZIP");
    CKelvoraSaveFilesDlg* page = OpenAfterPreview(kArchiveZip, path);
    // Clicking the box makes the source's own folder the destination, so the outputs appear next
    // to BACKUP.ZIP in the in folder.
    QTest::mouseClick(page->OriginalFolderBox(), Qt::LeftButton);
    SaveAndWait(page);
    VerifyEnded(boxes, SaveOutcome::kCompleted);
    // The first folder name is the source itself: the folder gets a counter.
    QVERIFY(QFile::exists(In() + "/Rep_BACKUP.ZIP"));
    QVERIFY(Tree(In() + "/0BACKUP.ZIP") == Members());

    // Saved again (a new preview): nothing earlier is overwritten.
    const QByteArray first = ReadAll(In() + "/Rep_BACKUP.ZIP");
    // The old page is destroyed before OpenAfterPreview replaces the main page it was created
    // with.
    m_page.reset();
    page = OpenAfterPreview(kArchiveZip, path);
    QTest::mouseClick(page->OriginalFolderBox(), Qt::LeftButton);
    SaveAndWait(page);
    VerifyEnded(boxes, SaveOutcome::kCompleted);
    QCOMPARE(ReadAll(In() + "/Rep_BACKUP.ZIP"), first);
    // On the second save, the output takes the first free name with a counter in front, and the
    // extraction folder moves on to counter 1.
    QCOMPARE(ReadAll(In() + "/0Rep_BACKUP.ZIP"), first);
    QVERIFY(Tree(In() + "/1BACKUP.ZIP") == Members());
  }

  void withoutExtraction() {
    BoxRecorder boxes;
    const QString path = MakeDamaged(kArchiveTarGz, "logs.tgz");
    CKelvoraSaveFilesDlg* page = OpenAfterPreview(kArchiveTarGz, path);
    QVERIFY(QDir().mkpath(Out()));
    // The trailing slash checks that a destination ending in a separator gives the same output
    // name as one without it.
    page->DestinationEdit()->setText(Out() + "/");
    // A click toggles the box, so this relies on the separate folder option starting checked.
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
    Keep(page, "save_page");
    bool seen = false;
    // The handler acts only on the first positive progress value, when the save is surely under
    // way; a failed check inside it returns from the lambda only.
    connect(page->FileProgress(), &QProgressBar::valueChanged, page, [&](int value) {
      if (value <= 0 || seen) return;
      seen = true;
      Keep(page, "save_page_saving");
      QVERIFY(page->StopButton()->isVisible() && page->FileProgress()->isVisible());
      QCOMPARE(page->StateLabel()->text(), QString(kSavePleaseWait));
      QVERIFY(!page->OriginalFolderBox()->isEnabled() && !page->DestinationEdit()->isEnabled() &&
              !page->BrowseButton()->isEnabled() && !page->SeparateFolderBox()->isEnabled());
      // Pressing Back while a save is running must leave the page open; the recorder shows this as
      // the please-wait message checked below.
      QTest::mouseClick(page->BackButton(), Qt::LeftButton);
      QVERIFY(page->isVisible());
    });
    SaveAndWait(page);
    QVERIFY(seen);
    QCOMPARE(boxes.Boxes().front().text, QString(kSavePleaseWait));
    VerifyEnded(boxes, SaveOutcome::kCompleted);
    // The big TAR has no damage, so the repaired output must equal the input byte for byte, and
    // the extraction folder must hold all six parts.
    QCOMPARE(ReadAll(Out() + "/Rep_BIG.TAR"), ReadAll(path));
    QCOMPARE(Tree(Out() + "/BIG.TAR").size(), size_t(6));
  }

  void stopDuringTheRepair() {
    BoxRecorder boxes;
    const QString path = MakeBigTar();
    CKelvoraSaveFilesDlg* page = OpenAfterPreview(kArchiveTar, path);
    // The preview must have found all six members, so that a stop during the first member leaves
    // part of the output unwritten.
    QVERIFY(theApp.tarEngine->m_entries.size() == 6);
    QVERIFY(QDir().mkpath(Out()));
    page->DestinationEdit()->setText(Out());
    page->SeparateFolderBox()->setChecked(false);
    // The user presses Stop (and confirms) as soon as the bar first moves.
    bool pressed = false;
    connect(page->FileProgress(), &QProgressBar::valueChanged, page, [&](int value) {
      if (value <= 0 || pressed) return;
      pressed = true;
      // The answer is queued before OnStop, so the stop confirmation is answered yes without the
      // box blocking.
      boxes.Answer(platform::IDYES);
      page->OnStop();
    });
    SaveAndWait(page);
    QVERIFY(pressed);
    VerifyEnded(boxes, SaveOutcome::kStopped);
    QCOMPARE(boxes.Boxes().front().text, QString(kSaveStopQuestion));
    const QFileInfo written(Out() + "/Rep_BIG.TAR");
    QVERIFY2(written.exists(), "what was written before the stop stays");
    // The six members total over 12 MiB, so an output smaller than the source shows that the save
    // ended early.
    QVERIFY(written.size() < QFileInfo(path).size());
  }

  void engineFailureIsNotReportedAsSuccess() {
    BoxRecorder boxes;
    const QString path = MakeDamaged(kArchiveRar, "gone.rar");
    CKelvoraSaveFilesDlg* page = OpenAfterPreview(kArchiveRar, path);
    // The source is removed after the preview, so the save's engine cannot reopen it and must
    // report failure.
    QVERIFY(QFile::remove(path));
    QVERIFY(QDir().mkpath(Out()));
    page->DestinationEdit()->setText(Out());
    SaveAndWait(page);
    VerifyEnded(boxes, SaveOutcome::kFailed);
    // The engine's own message comes first.
    QCOMPARE(boxes.Boxes().size(), size_t(2));
    QVERIFY(boxes.Boxes()[0].text.startsWith("Recovery process aborted"));
  }
};

WIZARD_TEST_MAIN(SaveSingleTest)
#include "save_single_test.moc"
