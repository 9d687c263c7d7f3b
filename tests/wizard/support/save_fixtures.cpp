/*
 * Builds the damaged archives the save tests repair and checks repaired outputs by running
 * external tools through QProcess, comparing file trees by relative path and bytes with one fixed
 * set of three members. ZIP, TAR, TAR.GZ and 7z sources come from zip, python3's tarfile, gzip and
 * 7zz, while RAR ones are assembled here byte by byte with their own CRC-32 header checks. It also
 * supplies the QTest rows of single saves, two special fixtures, the expected texts of each save
 * outcome and a helper that presses Save and waits for the worker.
 */
#include "tests/wizard/support/save_fixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/user_texts.h"
#include "wizard/save/save_files_dlg.h"

namespace save_fixtures {

namespace {

// A RAR 4 archive of stored members, in the form standard readers accept.
quint32 Crc32(const QByteArray& bytes) {
  // Standard reflected CRC-32 with all-ones start and final inversion; 0u - (crc & 1u) is all ones
  // when the low bit is set and zero otherwise, so the polynomial is XORed in without a branch.
  quint32 crc = 0xFFFFFFFFu;
  for (char ch : bytes) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}
// Little-endian: Put16(s, 0x1234) appends 0x34, then 0x12.
void Put16(QByteArray& s, quint32 v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(QByteArray& s, quint32 v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
QByteArray Sealed(QByteArray header) {
  // The header's own size goes into bytes 5 and 6 before the CRC is taken, since the CRC covers
  // them; the low 16 bits of the CRC-32 of everything after byte 1 then fill bytes 0 and 1.
  header[5] = static_cast<char>(header.size() & 0xFF);
  header[6] = static_cast<char>(header.size() >> 8);
  const quint32 crc = Crc32(header.mid(2));
  header[0] = static_cast<char>(crc & 0xFF);
  header[1] = static_cast<char>((crc >> 8) & 0xFF);
  return header;
}
QByteArray RarFileBlock(const QString& name, const QByteArray& data) {
  QByteArray h;
  // The zero words at bytes 0-1 and 5-6 are placeholders that Sealed overwrites with the CRC and
  // the header size.
  Put16(h, 0);
  h += '\x74';
  Put16(h, 0x8000);
  Put16(h, 0);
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

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  // A missing or unreadable file yields a marker naming the path instead of empty bytes, so a
  // comparison fails and its message shows which file was absent.
  if (!f.open(QIODevice::ReadOnly)) return "<missing " + path.toUtf8() + ">";
  return f.readAll();
}

bool WriteAll(const QString& path, const QByteArray& bytes) {
  // Parent folders are made first; only a complete write returns true.
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

int Run(const QString& program, const QStringList& arguments, QString* output, const QString& folder) {
  QProcess process;
  // Standard error is merged into standard output, so output holds both.
  process.setProcessChannelMode(QProcess::MergedChannels);
  if (!folder.isEmpty()) process.setWorkingDirectory(folder);
  process.start(program, arguments);
  // A tool that fails to start, runs past 60 seconds or crashes gives -1 and leaves output
  // untouched.
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) return -1;
  if (output != nullptr) *output = QString::fromUtf8(process.readAll());
  return process.exitCode();
}

QByteArray Pseudorandom(int size, quint32 seed) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < size; ++i) {
    // Linear congruential step; each byte is bits 23 to 30 of the new state, so one seed always
    // gives the same bytes.
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(seed >> 23);
  }
  return bytes;
}

std::map<QString, QByteArray> Tree(const QString& root) {
  std::map<QString, QByteArray> files;
  // Hidden files count but folders themselves do not, so empty folders never affect a comparison.
  QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    // Keys are relative paths with forward slashes, which lets a tree compare equal to Members().
    files[QDir(root).relativeFilePath(path)] = ReadAll(path);
  }
  return files;
}

QString Describe(const std::map<QString, QByteArray>& tree) {
  QStringList parts;
  for (const auto& [name, bytes] : tree) parts << name + ":" + QString::number(bytes.size());
  return parts.join(", ");
}

const std::map<QString, QByteArray>& Members() {
  // Built once on first use: a.txt is 3300 bytes, sub/b.bin 300000 pseudorandom bytes from seed 7,
  // c.txt 16 bytes.
  static const std::map<QString, QByteArray> members = {
      {"a.txt", QByteArray("alpha line\n").repeated(300)},
      {"sub/b.bin", Pseudorandom(300000, 7)},
      {"sub/deeper/c.txt", "the last member\n"},
  };
  return members;
}

bool MakeDamagedArchive(int kind, const QString& path, const QString& scratch) {
  // Every tool runs in scratch/members, so the names stored in each archive are the relative ones.
  const QString members = scratch + "/members";
  for (const auto& [name, bytes] : Members()) {
    if (!WriteAll(members + "/" + name, bytes)) return false;
  }
  QDir().mkpath(QFileInfo(path).path());
  const QString packed = scratch + "/packed";
  QStringList names;
  // Names come in the map's sorted order, which fixes the member order inside each archive.
  for (const auto& [member, bytes] : Members()) names << member;
  switch (kind) {
    case kArchiveZip: {
      // -X leaves out extra file attributes; zip adds .zip to the name it is given, hence the read
      // of packed + ".zip".
      if (Run("zip", QStringList{"-q", "-X", packed} + names, nullptr, members) != 0) return false;
      const QByteArray bytes = ReadAll(packed + ".zip");
      // 77 pseudorandom bytes go in front and the last 60 bytes are dropped, cutting off the
      // archive's end.
      return WriteAll(path, Pseudorandom(77, 1) + bytes.left(bytes.size() - 60));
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
        return false;
      if (kind == kArchiveTar) {
        const QByteArray bytes = ReadAll(packed);
        // Offset of the second member's header: a.txt's 512-byte header plus its 3300 bytes
        // rounded up to whole blocks, 512 + 7 * 512 = 4096.
        const int second = 512 + ((Members().at("a.txt").size() + 511) / 512) * 512;
        // 300 garbage bytes go in front and 1000 more at that offset, between the first and second
        // members.
        return WriteAll(path, Pseudorandom(300, 2) + bytes.left(second) + Pseudorandom(1000, 3) + bytes.mid(second));
      }
      // -n keeps name and time out of the gzip header, -k keeps the input file and -f overwrites a
      // leftover .gz.
      if (Run("gzip", {"-n", "-k", "-f", packed}) != 0) return false;
      const QByteArray bytes = ReadAll(packed + ".gz");
      // Dropping the last 8 bytes removes the gzip trailer, its CRC-32 and length.
      return WriteAll(path, bytes.left(bytes.size() - 8));
    }
    case kArchiveRar: {
      // The RAR 4 signature and main header, then each member followed by 50 pseudorandom bytes;
      // no end block is written.
      QByteArray bytes = QByteArray("Rar!\x1A\x07\x00", 7) + RarMainHeader();
      for (const auto& [member, data] : Members()) bytes += RarFileBlock(member, data) + Pseudorandom(50, 4);
      return WriteAll(path, bytes);
    }
    case kArchive7z:
      // 7zz a adds to an archive that already exists, so a leftover from an earlier run is removed
      // first.
      QFile::remove(path);
      return Run("7zz", QStringList{"a", "-bd", "-y", path} + names, nullptr, members) == 0;
    default:
      return false;
  }
}

QString CheckRepairedOutput(int kind, const QString& written, const QString& source, const QString& scratch) {
  QString listing;
  switch (kind) {
    case kArchiveZip:
      // Only the exit code of unzip -t is judged; its output is returned as the reason.
      if (Run("unzip", {"-t", written}, &listing) != 0) return "unzip -t: " + listing;
      return {};
    case kArchiveTar:
      // The script prints the sorted file names, then reads every member in full so damaged data
      // makes it exit nonzero.
      if (Run("python3",
              {"-c",
               "import sys, tarfile\n"
               "t = tarfile.open(sys.argv[1])\n"
               "print('\\n'.join(sorted(m.name for m in t.getmembers() if m.isfile())))\n"
               "for m in t.getmembers():\n"
               "  if m.isfile(): t.extractfile(m).read()\n",
               written},
              &listing) != 0)
        return "tarfile: " + listing;
      // trimmed drops the final newline that print adds.
      if (listing.trimmed() != "a.txt\nsub/b.bin\nsub/deeper/c.txt") return "tarfile lists: " + listing;
      return {};
    case kArchiveTarGz:
    case kArchiveRar: {
      if (Run("bsdtar", {"-tf", written}, &listing) != 0) return "bsdtar -t: " + listing;
      // Sorting makes the check independent of the order bsdtar lists members in.
      QStringList names = listing.split('\n', Qt::SkipEmptyParts);
      names.sort();
      if (names != QStringList{"a.txt", "sub/b.bin", "sub/deeper/c.txt"}) return "bsdtar lists: " + listing;
      const QString unpacked = scratch + "/unpacked";
      // The folder is emptied and made again so files left by an earlier check cannot make this
      // one pass.
      QDir(unpacked).removeRecursively();
      QDir().mkpath(unpacked);
      if (Run("bsdtar", {"-xf", written, "-C", unpacked}, &listing) != 0) return "bsdtar -x: " + listing;
      // Extracted bytes must equal Members() exactly, not just the names.
      if (Tree(unpacked) != Members()) return "bsdtar extracts: " + Describe(Tree(unpacked));
      return {};
    }
    case kArchive7z: {
      if (!QFileInfo(written).isDir()) return "no output folder";
      const QString reference = scratch + "/reference";
      QDir(reference).removeRecursively();
      // 7zz x extracts the source into a fresh reference folder; the output must match it and
      // Members() as well.
      if (Run("7zz", {"x", "-bd", "-y", "-o" + reference, source}, &listing) != 0) return "7zz x: " + listing;
      if (Tree(written) != Tree(reference)) return "differs from 7zz x: " + Describe(Tree(written));
      if (Tree(written) != Members()) return "members: " + Describe(Tree(written));
      return {};
    }
    default:
      return "no such kind";
  }
}

void AddSingleSaveRows() {
  // Each newRow must stream values of these column types in this order: an int and three texts.
  QTest::addColumn<int>("kind");
  QTest::addColumn<QString>("source");
  QTest::addColumn<QString>("output");
  QTest::addColumn<QString>("folder");
  QTest::newRow("ZIP") << int(kArchiveZip) << "backup.zip" << "Rep_BACKUP.ZIP" << "BACKUP.ZIP";
  QTest::newRow("RAR") << int(kArchiveRar) << "data.rar" << "Rep_DATA.RAR" << "";
  QTest::newRow("TAR") << int(kArchiveTar) << "a.tar" << "Rep_A.TAR" << "A.TAR";
  QTest::newRow("TAR.GZ") << int(kArchiveTarGz) << "Logs.tar.gz" << "Rep_LOGS.TAR.GZ.tar" << "LOGS.TAR.GZ";
  QTest::newRow("7z") << int(kArchive7z) << "photos.7z" << "Rep_PHOTOS.7Z" << "";
}

bool MakeZipWithBlockedFolder(const QString& path) {
  const char* script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('a', 'the file a\\n' * 20)\n"
      "    z.writestr('a/b.txt', 'under a\\n' * 20)\n"
      "    z.writestr('c.txt', 'the last\\n' * 20)\n";
  QDir().mkpath(QFileInfo(path).path());
  return Run("python3", {"-c", script, path}) == 0;
}

bool MakeBigTar(const QString& path) {
  QByteArray bytes;
  for (int i = 0; i < 6; ++i) {
    // Each header is one 512-byte ustar block: name at 0, mode at 100, size at 124, mtime at 136,
    // type at 156, magic and version at 257 and 263.
    QByteArray header(512, '\0');
    const QByteArray name = "part" + QByteArray::number(i);
    header.replace(0, name.size(), name);
    header.replace(100, 7, "0000644");
    // The size in octal: 2097152 is 10000000, padded to 11 digits as 00010000000.
    header.replace(124, 11, QByteArray::number(2 * 1024 * 1024, 8).rightJustified(11, '0'));
    header.replace(136, 11, "00000000000");
    header[156] = '0';
    header.replace(257, 6, QByteArray("ustar\0", 6));
    header.replace(263, 2, "00");
    // The checksum is summed with its own field counted as eight spaces, then written as six octal
    // digits and a NUL, leaving the eighth byte a space.
    header.replace(148, 8, "        ");
    int sum = 0;
    for (char c : header) sum += static_cast<unsigned char>(c);
    header.replace(148, 7, QByteArray::number(sum, 8).rightJustified(6, '0') + '\0');
    // 2 MiB is a whole number of 512-byte blocks, so the next header follows the data with no
    // padding.
    bytes += header + Pseudorandom(2 * 1024 * 1024, static_cast<quint32>(i));
  }
  return WriteAll(path, bytes);
}

QString ClosingText(SaveOutcome outcome, bool plural, bool nothingSaved) {
  // nothingSaved changes only the failed texts; a value outside the listed outcomes falls through
  // to failure.
  switch (outcome) {
    case SaveOutcome::kCompleted:
      return plural ? user_text::kBatchSucceeded : user_text::kSaveSucceeded;
    case SaveOutcome::kPartial:
      return plural ? user_text::kBatchWithErrors : user_text::kSaveWithErrors;
    case SaveOutcome::kStopped:
      return plural ? user_text::kBatchStopped : user_text::kSaveStopped;
    case SaveOutcome::kFailed:
    default:
      if (nothingSaved) return plural ? user_text::kBatchFailedNothingSaved : user_text::kSaveFailedNothingSaved;
      return plural ? user_text::kBatchFailed : user_text::kSaveFailed;
  }
}

QString StateText(SaveOutcome outcome) {
  switch (outcome) {
    case SaveOutcome::kCompleted:
      return user_text::kStateCompleted;
    case SaveOutcome::kPartial:
      return user_text::kStateWithErrors;
    case SaveOutcome::kStopped:
      return user_text::kStateStopped;
    case SaveOutcome::kFailed:
    default:
      return user_text::kStateFailed;
  }
}

QStringList Entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

bool SaveAndWait(CKelvoraSaveFilesDlg* page, int timeoutMs) {
  QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
  // qWaitFor runs the event loop while polling and returns true as soon as the worker is no longer
  // active.
  return QTest::qWaitFor([page] { return !page->WorkerActive(); }, timeoutMs);
}

}  // namespace save_fixtures
