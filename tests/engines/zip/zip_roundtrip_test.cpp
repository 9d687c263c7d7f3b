// ZIP files from the writers people use, damaged the common ways, rebuilt
// and extracted: standard readers accept every rebuilt archive whole, and
// every member that the damage left intact comes back byte-identical, from
// the rebuilt archive and from the extraction, empty files and folders
// included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "engines/zip/zip.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/zip_writer.h"

// Members are written with designated initializers; the fields left out
// keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The files every writer stores: text, incompressible data, an empty file,
// folders and a file six folders deep.
struct TreeFile {
  // Path relative to the tree root with forward slashes; WriteTree creates any folders it names,
  // so a/b/c/d/e/f/deep.txt yields six nested folders.
  std::string name;
  std::string data;
};

std::vector<TreeFile> TreeFiles() {
  std::string text;
  // Each line is "line N of some text\n", 19 bytes plus the digits of N, so the 3000 lines come to
  // 57000 + 10890 = 67890 bytes of highly repetitive text.
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + " of some text\n";
  return {{"readme.txt", text},
          {"random.bin", RandomBytes(32768, 5)},
          {"empty.txt", ""},
          {"a/b/c/d/e/f/deep.txt", std::string(500, 'd')}};
}

// The Info-ZIP writer archives whatever is on disk under this root, so every file and folder the
// archives should hold must exist here first.
void WriteTree(const fs::path& root) {
  for (const TreeFile& f : TreeFiles()) {
    // For a top-level name such as readme.txt the parent is the root itself; create_directories
    // simply returns false when the folder already exists.
    fs::create_directories((root / f.name).parent_path());
    WriteFileBytes(root / f.name, f.data);
  }
  // folder/sub holds no file, so nothing above creates it; creating it here also creates folder,
  // giving the two empty folder members.
  fs::create_directories(root / "folder" / "sub");
}

// python's zipfile: to a file, to a pipe (flag bit 3 and descriptors on
// every member), or with zip64 extra fields forced on every member.
constexpr const char* kPythonWriter = R"(
import io, os, sys, zipfile
tree, out, mode = sys.argv[1:4]
class Pipe(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
target = open(out, 'wb')
with zipfile.ZipFile(Pipe(target) if mode == 'pipe' else target, 'w') as z:
    for name in ['readme.txt', 'random.bin', 'empty.txt', 'folder/', 'folder/sub/', 'a/b/c/d/e/f/deep.txt']:
        info = zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6))
        if name.endswith('/'):
            z.writestr(info, b'')
            continue
        info.compress_type = zipfile.ZIP_STORED if name.endswith('.bin') else zipfile.ZIP_DEFLATED
        with z.open(info, 'w', force_zip64=(mode == 'zip64')) as w:
            w.write(open(os.path.join(tree, name), 'rb').read())
target.close()
)";

// Which members a damage leaves intact (the local header through the end of
// the data and descriptor untouched), and whether the rebuilt archive and the
// extracted folder hold each of them whole. unzip -t may report a damaged
// member's own CRC or data, nothing about the archive's structure.
// Arguments: the original, then for each damage its name, the rebuilt
// archive, the extraction folder, the cut and the zeroed stretch.
constexpr const char* kChecker = R"(
import os, re, struct, subprocess, sys, zipfile
original = sys.argv[1]
raw = open(original, 'rb').read()
problems = []

def intact_members(cut, zero_from, zero_length):
    intact = []
    with zipfile.ZipFile(original) as z:
        for info in z.infolist():
            h = info.header_offset
            flags, = struct.unpack('<H', raw[h + 6:h + 8])
            n, e = struct.unpack('<HH', raw[h + 26:h + 30])
            extra = raw[h + 30 + n:h + 30 + n + e]
            end = h + 30 + n + e + info.compress_size
            if flags & 8:
                zip64, at = False, 0
                while at + 4 <= len(extra):
                    tag, size = struct.unpack('<HH', extra[at:at + 4])
                    zip64 = zip64 or tag == 1
                    at += 4 + size
                end += (20 if zip64 else 12) + (4 if raw[end:end + 4] == b'PK\x07\x08' else 0)
            if end <= cut and not (zero_length and h < zero_from + zero_length and zero_from < end):
                intact.append((info.filename, z.read(info)))
    return intact

def check(damage, rebuilt, folder, cut, zero_from, zero_length):
    report = lambda text: problems.append(damage + ': ' + text)
    intact = intact_members(cut, zero_from, zero_length)
    if len(intact) < 3:
        report('the damage left only %d members' % len(intact))
    test = subprocess.run(['unzip', '-t', rebuilt], capture_output=True, text=True, errors='replace')
    status = {}
    for line in test.stdout.splitlines() + test.stderr.splitlines():
        m = re.match(r'\s+testing: (.*?)\s+(OK|bad CRC.*|error: .*)$', line)
        if m:
            status[m.group(1)] = m.group(2)
        elif line.strip() and not re.match(r'(Archive:|No errors detected|At least one error was detected)', line):
            report('unzip -t: ' + line)
    if test.returncode not in (0, 2) or (test.returncode == 2 and all(s == 'OK' for s in status.values())):
        report('unzip -t exit %d' % test.returncode)
    with zipfile.ZipFile(rebuilt) as r:
        names = r.namelist()
        for name, data in intact:
            if status.get(name) != 'OK':
                report('unzip -t on %s: %s' % (name, status.get(name)))
            if name not in names:
                report('not rebuilt: ' + name)
            elif r.read(name) != data:
                report('rebuilt with other bytes: ' + name)
    for name, data in intact:
        path = os.path.join(folder, name)
        if name.endswith('/'):
            if not os.path.isdir(path):
                report('folder not extracted: ' + name)
        elif not os.path.isfile(path) or open(path, 'rb').read() != data:
            report('not extracted whole: ' + name)

args = sys.argv[2:]
for i in range(0, len(args), 6):
    check(args[i], args[i + 1], args[i + 2], *map(int, args[i + 3:i + 6]))
print('\n'.join(problems))
sys.exit(1 if problems else 0)
)";

// The script is written only when the file is missing, so later calls with the same name run the
// file already there. An empty result means exit status 0; otherwise the captured output, or a
// fixed text when there was none, is returned so EXPECT_EQ(..., "") prints it.
std::string RunPython(const fs::path& scripts, const char* name, const char* script, const std::string& args) {
  const fs::path file = scripts / name;
  if (!fs::exists(file)) WriteFileBytes(file, script);
  std::string output;
  const int rc = RunCommand("python3 " + ShellQuote(file.string()) + " " + args, &output);
  return rc == 0 ? std::string() : output.empty() ? "python3 failed" : output;
}

// Yields the members in the Python writer's order: readme.txt, random.bin, empty.txt, folder/,
// folder/sub/, a/b/c/d/e/f/deep.txt. The three .txt members are deflated and random.bin is stored;
// adjust runs on each member in that order.
std::vector<ZipMember> BuiltMembers(const std::function<void(ZipMember&)>& adjust) {
  std::vector<ZipMember> members;
  for (const TreeFile& f : TreeFiles())
    members.push_back({.name = f.name, .data = f.data, .deflate = f.name.find(".txt") != std::string::npos});
  // Index 3 falls after the first three tree files; the next insert at index 4 places folder/sub/
  // between folder/ and deep.txt.
  members.insert(members.begin() + 3, {.name = "folder/", .data = ""});
  members.insert(members.begin() + 4, {.name = "folder/sub/", .data = ""});
  for (ZipMember& m : members) adjust(m);
  return members;
}

class ZipRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }
  // Holds the tree, each writer's archive, every damaged and rebuilt archive, the extraction
  // folders and both Python scripts.
  TempDir m_dir;
};

}  // namespace

// For each writer the intact archive is written, six damages are derived from its own layout, each
// damaged copy is repaired and also extracted, and one checker run then judges all six results
// against the original.
TEST_F(ZipRoundTrip, DamagedArchivesFromCommonWritersComeBack) {
  const fs::path tree = m_dir / "tree";
  WriteTree(tree);
  // Returns a writer for one mode; the three Python writers share written.zip, which the script
  // reopens with 'wb' on each run.
  auto python = [&](const char* mode) {
    return [this, tree, mode] {
      const fs::path out = m_dir / "written.zip";
      EXPECT_EQ(RunPython(m_dir.path(), "writer.py", kPythonWriter,
                          ShellQuote(tree.string()) + " " + ShellQuote(out.string()) + " " + mode),
                "");
      return ReadFileBytes(out);
    };
  };
  struct Writer {
    const char* name;
    std::function<std::string()> write;
  };
  const Writer writers[] = {
      {"python zipfile", python("file")},
      {"python zipfile streaming to a pipe", python("pipe")},
      {"python zipfile with zip64 forced", python("zip64")},
      {"Info-ZIP zip -fz",
       [&] {
         // zip adds to an archive that already exists, so a file left by a previous run is removed
         // first.
         const fs::path out = m_dir / "infozip.zip";
         fs::remove(out);
         std::string log;
         // Running from inside the tree with "." stores names relative to it; -fz forces Zip64
         // records.
         EXPECT_EQ(RunCommand("cd " + ShellQuote(tree.string()) + " && zip -q -fz -r " + ShellQuote(out.string()) + " .",
                              &log),
                   0)
             << log;
         return ReadFileBytes(out);
       }},
      {"streamed, descriptors with and without signatures",
       [] {
         // The toggle flips before each assignment, so readme.txt, empty.txt and folder/sub/ get
         // descriptor signatures while random.bin, folder/ and deep.txt do not.
         bool signature = false;
         return BuildZip(BuiltMembers([&](ZipMember& m) {
                  m.descriptor = true;
                  m.descriptorSignature = signature = !signature;
                })).bytes;
       }},
      {"version needed 63 without a zip64 block",
       [] { return BuildZip(BuiltMembers([](ZipMember& m) { m.versionNeeded = 63; })).bytes; }},
  };

  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    const std::string original = writer.write();
    WriteFileBytes(m_dir / "original.zip", original);
    // Where the damages go: found by the engine itself in the intact file.
    Zip layout;
    // Offsets come from the engine reading the undamaged file, so every damage is placed relative
    // to what the engine itself sees.
    ASSERT_TRUE(layout.CollectEntries(m_dir.Wide("original.zip")));
    std::int64_t lastDataEnd = 0;
    ArchiveEntry largest, lastWithData;
    for (const ArchiveEntry& e : layout.m_entries) {
      // The furthest end of any member's compressed data; the central directory is searched for
      // only past this point.
      lastDataEnd = std::max(lastDataEnd, e.dataOffset + e.compressedSize);
      // Strict comparison keeps the first of equally large members.
      if (e.compressedSize > largest.compressedSize) largest = e;
      // Entries with at most one compressed byte are skipped, so half the size puts the cut at
      // least one byte into the data.
      if (e.compressedSize > 1) lastWithData = e;
    }
    // The search starts at lastDataEnd so matching bytes inside member data are not taken for the
    // central directory. A failed find gives npos, which converts to -1 and fails the assertion
    // below.
    const std::int64_t central = static_cast<std::int64_t>(original.find("PK\1\2", static_cast<std::size_t>(lastDataEnd)));
    ASSERT_GT(central, 0);
    // For a member with 32768 compressed bytes this is dataOffset + 16384, and the 4 KiB zeroed
    // stretch below runs from dataOffset + 14336 to dataOffset + 18432.
    const std::int64_t middle = largest.dataOffset + largest.compressedSize / 2;

    struct Damage {
      const char* name;
      // Count of random bytes put in front after cutting and zeroing, so cut and zero offsets stay
      // in the original's coordinates, as the checker expects.
      std::size_t prefix;
      std::int64_t cut;
      std::int64_t zeroFrom, zeroLength;
    };
    const std::int64_t whole = static_cast<std::int64_t>(original.size());
    // central + 20 keeps only the first 20 bytes of the first central directory header; whole
    // means nothing is cut off.
    const Damage damages[] = {
        {"central directory cut off", 0, central + 20, 0, 0},
        {"cut right after the last member's data", 0, lastDataEnd, 0, 0},
        {"cut in the middle of a member", 0, lastWithData.dataOffset + lastWithData.compressedSize / 2, 0, 0},
        {"1000 junk bytes in front", 1000, whole, 0, 0},
        {"first 16 bytes zeroed", 0, whole, 0, 16},
        {"4 KiB zeroed inside one member", 0, whole, middle - 2048, 4096},
    };
    std::string checks;
    // Gives each damage its own rebuilt archive and folder, because the checker only runs after
    // all six are produced.
    int k = 0;
    for (const Damage& d : damages) {
      SCOPED_TRACE(d.name);
      const fs::path rebuilt = m_dir / ("Rep_damaged" + std::to_string(k) + ".zip");
      const fs::path folder = m_dir / ("extracted" + std::to_string(k++));
      const std::string damaged =
          RandomBytes(d.prefix, 77) + ZeroStretch(CutAt(original, d.cut), d.zeroFrom, d.zeroLength);
      WriteFileBytes(m_dir / "damaged.zip", damaged);
      // Paths repeat for every writer, so output left by the previous writer is removed before
      // repairing.
      fs::remove(rebuilt);
      Zip zip;
      ASSERT_TRUE(zip.RepairArchive(m_dir.Wide("damaged.zip"), platform::WideFromPath(rebuilt), m_dir.Wide("Archive.txt")));

      fs::remove_all(folder);
      fs::create_directory(folder);
      Zip extraction;
      // The extraction reads the damaged file, not the rebuilt one, so recovery on extraction is
      // checked separately from repair.
      ASSERT_TRUE(extraction.CollectEntries(m_dir.Wide("damaged.zip")));
      ASSERT_TRUE(extraction.m_archiveFile.Open(m_dir.Wide("damaged.zip"), platform::File::modeRead));
      // Results of ExtractEntry are not checked here; the checker judges what landed in the
      // folder.
      for (const ArchiveEntry& e : extraction.m_entries) extraction.ExtractEntry(e, platform::WideFromPath(folder));
      // Closed before the next damage overwrites damaged.zip.
      extraction.m_archiveFile.Close();

      // Six arguments per damage in the order the checker consumes them: name, rebuilt archive,
      // folder, cut, zero start, zero length.
      for (const std::string& arg : {ShellQuote(d.name), ShellQuote(rebuilt.string()), ShellQuote(folder.string()),
                                     std::to_string(d.cut), std::to_string(d.zeroFrom), std::to_string(d.zeroLength)})
        checks.append(" ").append(arg);
    }
    // original.zip still holds this writer's archive, against which the checker reads the intact
    // members; any problems it prints appear as the mismatch.
    EXPECT_EQ(RunPython(m_dir.path(), "check.py", kChecker, ShellQuote((m_dir / "original.zip").string()) + checks), "");
  }
}
