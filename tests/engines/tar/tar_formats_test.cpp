// Members as other TAR writers store them: sizes held only in pax records,
// and GNU sparse files in each of their forms. Every archive is written at
// test time by the writer named; GNU tar's own extraction is the reference
// for the listing, the extraction and the repaired archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "engines/tar/tar.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/tar_writer.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// python tarfile in PAX_FORMAT, writing each member's size as it does for
// sizes the header field cannot hold: 0 in the field, the size in a pax
// record. "record": a per-member `size` record; "global": one global
// header whose `size` holds for every member (all of the first file's size).
constexpr const char* kPythonPaxSize = R"(import sys, tarfile, os
class SizeInPax(tarfile.TarInfo):
    @staticmethod
    def _create_header(info, format, encoding, errors):
        if info["type"] not in (tarfile.XHDTYPE, tarfile.XGLTYPE):
            info = dict(info, size=0)
        return tarfile.TarInfo._create_header(info, format, encoding, errors)
out, src, mode = sys.argv[1:4]
os.chdir(src)
names = sorted(os.listdir('.'))
g = {'size': str(os.path.getsize(names[0]))} if mode == 'global' else {}
with tarfile.open(out, 'w', format=tarfile.PAX_FORMAT, tarinfo=SizeInPax, pax_headers=g) as t:
    for n in names:
        ti = t.gettarinfo(n)
        if mode == 'record': ti.pax_headers = {'size': str(ti.size)}
        with open(n, 'rb') as f: t.addfile(ti, f)
)";

// Clears the size field of the header after the first pax header, as GNU
// tar --format=posix leaves it for sizes above 8 GiB (the pax record holds
// the size then).
constexpr const char* kClearSizeAfterPax = R"(import sys
d = bytearray(open(sys.argv[1], 'rb').read())
at = 0
while d[at+156:at+157] != b'x':
    at += 512 + (int(d[at+124:at+136].rstrip(b'\0 '), 8) + 511) // 512 * 512
h = at + 512 + (int(d[at+124:at+136].rstrip(b'\0 '), 8) + 511) // 512 * 512
d[h+124:h+136] = b'00000000000\0'
d[h+148:h+156] = b' ' * 8
d[h+148:h+156] = b'%06o\0 ' % sum(d[h:h+512])
open(sys.argv[1], 'wb').write(d)
)";

// A sparse file: data regions of random bytes at scattered places, with a
// hole at the end, so that stored pieces run together read differently.
// Its 33 regions take an old GNU header's map and two extension blocks.
constexpr const char* kMakeSparse = R"(import sys, random
r = random.Random(7)
with open(sys.argv[1], 'wb') as f:
    for at, n in [(100000, 5000), (300000, 3000)] + [(400000 + i * 20000, 100) for i in range(30)] + [(1200000, 70000)]:
        f.seek(at); f.write(bytes(r.getrandbits(8) for _ in range(n)))
    f.truncate(1500000)
)";

std::map<std::string, std::string> ReadTree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[fs::relative(e.path(), root).generic_string()] = ReadFileBytes(e.path());
  return files;
}

struct Row {
  const char* writer;
  std::string command;  // {out} and {src} replaced; run with the source folder's files
  bool sparse;          // the source holds a sparse file
  bool large = false;   // and a member that takes the archive past 1 MiB
};

class TarOtherWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetRunning(1);
    WriteFileBytes(dir / "paxsize.py", kPythonPaxSize);
    WriteFileBytes(dir / "clear.py", kClearSizeAfterPax);
    WriteFileBytes(dir / "sparse.py", kMakeSparse);
    engine.m_hNotifyWnd = &window;
  }
  void TearDown() override { platform::SetRunning(0); }

  std::string Python(const char* script) { return "python3 " + ShellQuote((dir / script).string()); }

  fs::path Source(bool sparse, bool large = false) {
    const fs::path src = dir / "src";
    fs::remove_all(src);
    fs::create_directories(src);
    WriteFileBytes(src / "a.bin", RandomBytes(3000, 1));
    WriteFileBytes(src / "b.bin", RandomBytes(3000, 2));
    if (large) WriteFileBytes(src / "c.bin", RandomBytes(1600000, 3));
    if (sparse) {
      EXPECT_EQ(RunCommand(Python("sparse.py") + " " + ShellQuote((src / "s.img").string())), 0);
      WriteFileBytes(src / "t.txt", std::string(700, 't'));
    }
    return src;
  }

  fs::path Write(const Row& row, const fs::path& src) {
    const fs::path archive = dir / "in.tar";
    fs::remove(archive);
    std::string command = row.command;
    while (command.find("{out}") != std::string::npos)
      command.replace(command.find("{out}"), 5, ShellQuote(archive.string()));
    while (command.find("{src}") != std::string::npos)
      command.replace(command.find("{src}"), 5, ShellQuote(src.string()));
    std::string output;
    EXPECT_EQ(RunCommand(command, &output), 0) << output;
    return archive;
  }

  std::map<std::string, std::string> TarExtract(const fs::path& archive, const std::string& folder) {
    const fs::path out = dir / folder;
    fs::remove_all(out);
    fs::create_directories(out);
    std::string output;
    EXPECT_EQ(RunCommand("tar -xf " + ShellQuote(archive.string()) + " -C " + ShellQuote(out.string()), &output), 0)
        << output;
    return ReadTree(out);
  }

  std::map<std::string, std::string> OurExtract(const fs::path& archive) {
    const fs::path out = dir / "ours";
    fs::remove_all(out);
    fs::create_directories(out);
    EXPECT_TRUE(engine.m_archiveFile.Open(archive.wstring(), platform::File::modeRead));
    for (const ArchiveEntry& e : engine.m_entries) {
      engine.m_lastExtractDamaged = false;
      EXPECT_TRUE(engine.ExtractEntry(e, platform::WideFromPath(out))) << platform::NativePath(e.name);
      EXPECT_FALSE(engine.m_lastExtractDamaged) << platform::NativePath(e.name);
    }
    engine.m_archiveFile.Close();
    EXPECT_TRUE(engine.EndExtraction());
    return ReadTree(out);
  }

  TempDir dir;
  tar engine;
  RecordingNotifyWindow window;
  RecordingMessageBoxes boxes;
};

// Listed under the name and size GNU tar extracts, extracted with its
// bytes (holes as zeros), and repaired into an archive that GNU tar reads
// back the same (sparse members stay sparse).
TEST_F(TarOtherWriters, MembersComeBackAsGnuTarExtractsThem) {
  const std::vector<Row> rows = {
      {"python tarfile pax, size in a pax record", Python("paxsize.py") + " {out} {src} record", false, true},
      {"python tarfile pax, size in a global pax record", Python("paxsize.py") + " {out} {src} global", false},
      {"GNU tar --format=posix, size in a pax record",
       "tar -cf {out} --format=posix --pax-option=size:=3000 -C {src} a.bin && " + Python("clear.py") + " {out}",
       false},
      {"GNU tar --format=gnu --sparse", "tar -cf {out} --format=gnu --sparse -C {src} .", true},
      {"GNU tar --format=oldgnu --sparse", "tar -cf {out} --format=oldgnu --sparse -C {src} .", true},
      {"GNU tar --format=posix --sparse-version=0.0",
       "tar -cf {out} --format=posix --sparse --sparse-version=0.0 -C {src} .", true},
      {"GNU tar --format=posix --sparse-version=0.1",
       "tar -cf {out} --format=posix --sparse --sparse-version=0.1 -C {src} .", true},
      {"GNU tar --format=posix --sparse-version=1.0",
       "tar -cf {out} --format=posix --sparse --sparse-version=1.0 -C {src} .", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.writer);
    const fs::path archive = Write(row, Source(row.sparse, row.large));
    const auto expected = TarExtract(archive, "ref");
    ASSERT_GE(expected.size(), row.sparse ? 4u : 1u);

    for (const bool preview : {true, false}) {
      ASSERT_TRUE(preview ? engine.PreviewArchive(archive.wstring()) : engine.CollectEntries(archive.wstring()));
      std::map<std::string, std::int64_t> listed;
      for (const ArchiveEntry& e : engine.m_entries) {
        std::string name = platform::NativePath(e.name);
        if (name.starts_with("./")) name.erase(0, 2);
        if (!name.empty() && name.back() != '/') listed[name] = e.uncompressedSize;
      }
      std::map<std::string, std::int64_t> sizes;
      for (const auto& [name, bytes] : expected) sizes[name] = static_cast<std::int64_t>(bytes.size());
      EXPECT_EQ(listed, sizes);
    }
    EXPECT_EQ(OurExtract(archive), expected);

    engine.m_headerOffsets.clear();
    engine.m_bAdvanceScan = 1;
    ASSERT_TRUE(engine.RepairArchive(archive.wstring(), (dir / "out.tar").wstring()));
    EXPECT_EQ(TarExtract(dir / "out.tar", "repaired"), expected);
  }
}

// A sparse member whose map cannot be read, or does not fit its data, is
// not written at all (never with bytes at wrong places); the members after
// it still are.
TEST_F(TarOtherWriters, SparseMapThatCannotBeReadWritesNothing) {
  struct Case {
    const char* what;
    const char* format;    // GNU tar options
    std::string from, to;  // a byte string of the archive and its damaged form
  };
  const std::vector<Case> cases = {
      {"pax 0.0, a region count that disagrees", "--format=posix --sparse-version=0.0", "GNU.sparse.numblocks=34",
       "GNU.sparse.numblocks=35"},
      {"pax 0.0, a length that is no number", "--format=posix --sparse-version=0.0", "GNU.sparse.numbytes=8192",
       "GNU.sparse.numbytes=8x92"},
      {"pax 0.1, a map with a length missing", "--format=posix --sparse-version=0.1", "GNU.sparse.map=98304,",
       "GNU.sparse.map=98304;"},
      {"pax 0.1, regions that overlap", "--format=posix --sparse-version=0.1", "map=98304,8192,299008",
       "map=98304,8192,098304"},
      {"pax 1.0, a map line that is no number", "--format=posix --sparse-version=1.0", "\n98304\n", "\n9830x\n"},
      {"pax 1.0, lengths that exceed the data", "--format=posix --sparse-version=1.0", "\n8192\n", "\n9192\n"},
  };
  const fs::path src = Source(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive =
        Write({c.what, std::string("tar -cf {out} --sparse ") + c.format + " -C {src} s.img t.txt", true}, src);
    std::string bytes = ReadFileBytes(archive);
    const std::size_t at = bytes.find(c.from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, c.from.size(), c.to);
    WriteFileBytes(archive, bytes);

    ASSERT_TRUE(engine.CollectEntries(archive.wstring()));
    ASSERT_EQ(engine.m_entries.size(), 2u);
    const fs::path out = dir / ("out-" + std::to_string(&c - cases.data()));
    fs::create_directories(out);
    ASSERT_TRUE(engine.m_archiveFile.Open(archive.wstring(), platform::File::modeRead));
    EXPECT_FALSE(engine.ExtractEntry(engine.m_entries.front(), platform::WideFromPath(out)));
    EXPECT_TRUE(engine.ExtractEntry(engine.m_entries.back(), platform::WideFromPath(out)));
    engine.m_archiveFile.Close();
    EXPECT_TRUE(engine.EndExtraction());
    EXPECT_EQ(ReadTree(out), (std::map<std::string, std::string>{{"t.txt", std::string(700, 't')}}));
  }
}

// Old GNU maps live in the header and its extension blocks: an entry that
// places a region before the end of the one before it is refused too.
TEST_F(TarOtherWriters, OldGnuSparseMapOutOfOrderWritesNothing) {
  const fs::path src = Source(true);
  const fs::path archive = Write({"GNU tar gnu", "tar -cf {out} --format=gnu --sparse -C {src} s.img", true}, src);
  std::string bytes = ReadFileBytes(archive);
  ASSERT_EQ(bytes[156], 'S');
  // The second entry's offset (at 386 + 24) goes below the first's.
  bytes.replace(386 + 24, 12, std::string("00000000001") + '\0');
  ResealTarHeader(bytes, 0);
  WriteFileBytes(archive, bytes);
  ASSERT_TRUE(engine.CollectEntries(archive.wstring()));
  ASSERT_EQ(engine.m_entries.size(), 1u);
  EXPECT_EQ(engine.m_entries.front().uncompressedSize, 1500000);
  ASSERT_TRUE(engine.m_archiveFile.Open(archive.wstring(), platform::File::modeRead));
  EXPECT_FALSE(engine.ExtractEntry(engine.m_entries.front(), dir.Wide("out")));
  engine.m_archiveFile.Close();
  EXPECT_FALSE(fs::exists(dir / "out" / "s.img"));
}

// Cut inside its stored regions, a sparse member keeps the regions there
// are, at their places, gets its real size and counts as damaged.
TEST_F(TarOtherWriters, SparseMemberCutShortKeepsItsRegionsAndIsDamaged) {
  const fs::path src = Source(true);
  const std::string original = ReadFileBytes(src / "s.img");
  for (const char* format :
       {"--format=gnu", "--format=posix --sparse-version=0.1", "--format=posix --sparse-version=1.0"}) {
    SCOPED_TRACE(format);
    const fs::path archive =
        Write({format, std::string("tar -cf {out} --sparse ") + format + " -C {src} s.img", true}, src);
    std::string bytes = ReadFileBytes(archive);
    // The end of the archive falls in the last region: the first two are whole.
    const std::size_t last = bytes.find(original.substr(1200000, 64));
    ASSERT_NE(last, std::string::npos);
    WriteFileBytes(archive, bytes.substr(0, last + 1000));
    ASSERT_TRUE(engine.CollectEntries(archive.wstring()));
    ASSERT_EQ(engine.m_entries.size(), 1u);
    ASSERT_TRUE(engine.m_archiveFile.Open(archive.wstring(), platform::File::modeRead));
    engine.m_lastExtractDamaged = false;
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    EXPECT_TRUE(engine.ExtractEntry(engine.m_entries.front(), dir.Wide("out")));
    engine.m_archiveFile.Close();
    EXPECT_TRUE(engine.EndExtraction());
    EXPECT_TRUE(engine.m_lastExtractDamaged);
    const std::string got = ReadFileBytes(dir / "out" / "s.img");
    ASSERT_EQ(got.size(), original.size());
    EXPECT_TRUE(got.compare(0, 1201000, original, 0, 1201000) == 0);
    EXPECT_EQ(got.find_first_not_of('\0', 1201000), std::string::npos);
  }
}

}  // namespace
