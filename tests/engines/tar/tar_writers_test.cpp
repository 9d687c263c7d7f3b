// Healthy archives written by the tar programs people use: the repair must
// give back every member byte for byte, and the listings must hold every
// member. libarchive (bsdtar, macOS tar) ends numeric fields with a space,
// which makes the block one byte before each header look like a header too.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "engines/tar/tar.h"
#include "engines/tar/tar_header.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr std::size_t kMiB = 1048576;

// Prints every member as "header-offset data-offset type size sha1 name":
// the header offset is that of the first block of the member (a pax or
// long-name block when there is one).
constexpr const char* kListScript =
    "import sys,tarfile,hashlib\n"
    "t=tarfile.open(sys.argv[1])\n"
    "for m in t.getmembers():\n"
    "  d=t.extractfile(m).read() if m.isfile() else b''\n"
    "  print(m.offset, m.offset_data, m.type.decode(), m.size, hashlib.sha1(d).hexdigest(), m.name)\n";

constexpr const char* kPythonWriter =
    "import sys,tarfile,os\n"
    "f={'gnu':tarfile.GNU_FORMAT,'pax':tarfile.PAX_FORMAT,'ustar':tarfile.USTAR_FORMAT}[sys.argv[3]]\n"
    "os.chdir(sys.argv[2])\n"
    "with tarfile.open(sys.argv[1],'w',format=f) as t:\n"
    "  for n in sorted(os.listdir('.')): t.add(n)\n";

struct Writer {
  const char* name;
  std::string command;  // {out} and {src} are replaced
  bool hasMagic;
};

std::string Fill(std::string command, const std::string& out, const std::string& src) {
  command.replace(command.find("{out}"), 5, ShellQuote(out));
  command.replace(command.find("{src}"), 5, ShellQuote(src));
  return command;
}

struct Listed {
  std::int64_t header;
  std::int64_t data;
  std::string name;
};

class TarWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetRunning(1);
    WriteFileBytes(dir / "list.py", kListScript);
    WriteFileBytes(dir / "write.py", kPythonWriter);
  }
  void TearDown() override { platform::SetRunning(0); }

  std::string List(const fs::path& archive, std::vector<Listed>* members = nullptr) {
    std::string out;
    EXPECT_EQ(RunCommand("python3 " + ShellQuote((dir / "list.py").string()) + " " + ShellQuote(archive.string()), &out),
              0)
        << out;
    if (members) {
      std::istringstream lines(out);
      Listed m;
      std::string type, size, sha;
      while (lines >> m.header >> m.data >> type >> size >> sha && std::getline(lines, m.name)) members->push_back(m);
    }
    return out;
  }

  // Writes the files into a fresh source folder.
  fs::path Source(const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path src = dir / "src";
    fs::remove_all(src);
    fs::create_directories(src / "sub");
    for (const auto& [name, data] : files) WriteFileBytes(src / name, data);
    return src;
  }

  void Check(const Writer& w, const fs::path& src) {
    SCOPED_TRACE(w.name);
    const fs::path archive = dir / "in.tar";
    fs::remove(archive);
    std::string output;
    ASSERT_EQ(RunCommand(Fill(w.command, archive.string(), src.string()), &output), 0) << output;
    const std::string source = ReadFileBytes(archive);
    std::vector<Listed> members;
    const std::string expected = List(archive, &members);
    ASSERT_GE(members.size(), 8u) << expected;
    // Every header block of every member, extended headers included; and
    // each member's own header with its name (python drops the '/' that
    // ends a folder's name).
    std::vector<std::int64_t> headers, ownHeaders;
    std::vector<std::string> names;
    for (const Listed& m : members) {
      headers.push_back(m.header);
      if (m.data - 512 != m.header) headers.push_back(m.data - 512);
      ownHeaders.push_back(m.data - 512);
      names.push_back(m.name.substr(m.name.rfind(" ", 0) == 0 ? 1 : 0));
    }
    auto listedNames = [&] {
      std::vector<std::string> got;
      for (const ArchiveEntry& e : engine.m_entries) {
        std::string name = platform::NativePath(e.name);
        if (name.size() > 1 && name.back() == '/') name.pop_back();
        if (name == "./") name = ".";
        got.push_back(name);
      }
      return got;
    };

    // Also after damage: garbage ending in a zero byte in front, so the
    // first header is found by the byte-by-byte search, not by a jump.
    const std::string garbage = RandomBytes(1001, 9) + std::string(1, '\0');
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(damaged ? "after garbage" : "as written");
      const std::int64_t shift = damaged ? static_cast<std::int64_t>(garbage.size()) : 0;
      if (damaged) WriteFileBytes(archive, garbage + source);
      for (unsigned char advance : {0, 1}) {
        if (advance == 1 && !w.hasMagic) continue;
        SCOPED_TRACE(advance);
        engine.m_headerOffsets.clear();
        engine.m_bAdvanceScan = advance;
        engine.m_hNotifyWnd = &window;
        ASSERT_TRUE(engine.RepairArchive(archive.wstring(), (dir / "out.tar").wstring()));
        std::vector<std::int64_t> found(engine.m_headerOffsets.begin(), engine.m_headerOffsets.end());
        for (std::int64_t& o : found) o -= shift;
        EXPECT_EQ(found, headers);
        // The output is the archive up to its end blocks, and reads back the same.
        const std::string out = ReadFileBytes(dir / "out.tar");
        ASSERT_LE(out.size(), source.size());
        EXPECT_TRUE(source.compare(0, out.size(), out) == 0);
        EXPECT_EQ(source.find_first_not_of('\0', out.size()), std::string::npos);
        if (!damaged && advance == 0) {
          EXPECT_EQ(List(dir / "out.tar"), expected);
        }

        // Both listings hold every member at its own header, under the name
        // python gives it; extended headers are not members.
        engine.m_hNotifyWnd = &window;
        ASSERT_TRUE(engine.PreviewArchive(archive.wstring()));
        std::vector<std::int64_t> previewed;
        for (const ArchiveEntry& e : engine.m_entries) previewed.push_back(e.dataOffset - shift);
        EXPECT_EQ(previewed, ownHeaders);
        EXPECT_EQ(listedNames(), names);
        ASSERT_TRUE(engine.CollectEntries(archive.wstring()));
        std::vector<std::int64_t> collected;
        for (const ArchiveEntry& e : engine.m_entries) collected.push_back(e.dataOffset - shift);
        EXPECT_EQ(collected, ownHeaders);
        EXPECT_EQ(listedNames(), names);
      }
    }
  }

  TempDir dir;
  tar engine;
  RecordingNotifyWindow window;
  RecordingMessageBoxes boxes;
  // After `dir`, whose path the python writer needs.
  const std::vector<Writer> writers = {
      {"bsdtar default", "bsdtar -cf {out} -C {src} .", true},
      {"bsdtar ustar", "bsdtar -cf {out} --format ustar -C {src} .", true},
      {"bsdtar pax", "bsdtar -cf {out} --format pax -C {src} .", true},
      {"bsdtar gnutar", "bsdtar -cf {out} --format gnutar -C {src} .", true},
      {"bsdtar v7", "bsdtar -cf {out} --format v7 -C {src} .", false},
      {"GNU tar gnu", "tar -cf {out} --format=gnu -C {src} .", true},
      {"GNU tar ustar", "tar -cf {out} --format=ustar -C {src} .", true},
      {"GNU tar posix", "tar -cf {out} --format=posix -C {src} .", true},
      {"GNU tar oldgnu", "tar -cf {out} --format=oldgnu -C {src} .", true},
      {"GNU tar v7", "tar -cf {out} --format=v7 -C {src} .", false},
      {"python gnu", "python3 " + ShellQuote((dir / "write.py").string()) + " {out} {src} gnu", true},
      {"python pax", "python3 " + ShellQuote((dir / "write.py").string()) + " {out} {src} pax", true},
      {"python ustar", "python3 " + ShellQuote((dir / "write.py").string()) + " {out} {src} ustar", true},
  };
};

// Member data that ends on a block boundary, with a zero last byte and
// without, leaves no fill before the next header.
std::vector<std::pair<std::string, std::string>> SmallFiles() {
  std::string zeroEnd = RandomBytes(512, 3);
  zeroEnd.back() = '\0';
  std::string nonZeroEnd = RandomBytes(1024, 4);
  nonZeroEnd.back() = 'x';
  return {{"a.txt", "abc"},       {"b.bin", RandomBytes(1000, 2)}, {"c.bin", zeroEnd},
          {"d.bin", nonZeroEnd},  {"empty", ""},                   {"sub/e.txt", std::string(4000, 'e')},
          {"sub/f.bin", RandomBytes(70000, 5)}};
}

TEST_F(TarWriters, SmallArchivesComeBackWhole) {
  const fs::path src = Source(SmallFiles());
  for (const Writer& w : writers) Check(w, src);
}

// A few MiB: members in the chunks, across their boundaries, and several
// in the last partial MiB that the tail scans.
TEST_F(TarWriters, SeveralMiBArchivesComeBackWhole) {
  auto files = SmallFiles();
  files.push_back({"big1.bin", RandomBytes(1500000, 6)});
  files.push_back({"big2.bin", RandomBytes(kMiB - 300, 7)});
  files.push_back({"sub/big3.bin", RandomBytes(600000, 8)});
  const fs::path src = Source(files);
  for (const Writer& w : writers) Check(w, src);
}

}  // namespace
