// Archives stored in a damaged .tar or .tar.gz: the preview, the extraction
// and the repair take the outer archive's own members, each inner archive
// as one member with its bytes, and never the inner archives' members.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "engines/tar/tar.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/tar_writer.h"
#include "tests/support/zip_writer.h"

// Members are written with designated initializers; the fields left out
// keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Prints every member of a .tar as "name sha1", in order.
constexpr const char* kListScript =
    "import sys,tarfile,hashlib\n"
    "for m in tarfile.open(sys.argv[1]).getmembers():\n"
    "  print(m.name, hashlib.sha1(tarfile.open(sys.argv[1]).extractfile(m).read()).hexdigest())\n";

constexpr const char* kSha1Script =
    "import sys,hashlib\n"
    "print(hashlib.sha1(open(sys.argv[1],'rb').read()).hexdigest())\n";

using Members = std::vector<std::pair<std::string, std::string>>;

std::string InnerTar() {
  TarBuilder t;
  t.Add({"t1.bin", RandomBytes(1500, 3)});
  t.Add({"t2.bin", RandomBytes(700, 4)});
  return t.Finish();
}

std::string InnerZip() {
  return BuildZip({{.name = "f1.bin", .data = RandomBytes(3000, 1)}, {.name = "f2.bin", .data = RandomBytes(2000, 2)}})
      .bytes;
}

std::set<std::string> Names(const std::list<ArchiveEntry>& entries) {
  std::set<std::string> names;
  for (const ArchiveEntry& e : entries) names.insert(platform::NativePath(e.name));
  return names;
}

class TarNested : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetRunning(1);
    WriteFileBytes(dir / "list.py", kListScript);
    WriteFileBytes(dir / "sha1.py", kSha1Script);
  }
  void TearDown() override { platform::SetRunning(0); }

  std::string Python(const char* script, const fs::path& file) {
    std::string out;
    EXPECT_EQ(RunCommand("python3 " + ShellQuote((dir / script).string()) + " " + ShellQuote(file.string()), &out), 0)
        << out;
    return out;
  }

  TempDir dir;
};

}  // namespace

TEST_F(TarNested, AnInnerArchiveIsOneMemberAndItsMembersAreNotListedWrittenOrCounted) {
  struct Case {
    const char* name;
    bool gzip;
    std::size_t firstSize;  // a first member this large puts the inner archives past the first MiB
  };
  const Case cases[] = {
      {".tar, 1000 bytes of junk before it", false, 4000},
      {".tar over 1 MiB, 1000 bytes of junk before it", false, 1500000},
      {".tar.gz without its trailer", true, 4000},
      {".tar.gz over 1 MiB once decoded, without its trailer", true, 1500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Members members = {
        {"f3.bin", RandomBytes(c.firstSize, 7)}, {"inner.tar", InnerTar()}, {"inner.zip", InnerZip()}};
    TarBuilder outer;
    for (const auto& [name, data] : members) outer.Add({name, data});
    const std::string archive = outer.Finish();
    const fs::path source = dir / (c.gzip ? "nested.tar.gz" : "nested.tar");
    if (c.gzip) {
      const std::string gz = GzipBytes(archive);
      WriteFileBytes(source, gz.substr(0, gz.size() - 8));
    } else {
      WriteFileBytes(source, RandomBytes(1000, 9) + archive);
    }
    const std::set<std::string> names = {"f3.bin", "inner.tar", "inner.zip"};

    // The preview.
    tar preview;
    RecordingNotifyWindow window;
    preview.m_hNotifyWnd = &window;
    ASSERT_TRUE(c.gzip ? preview.PreviewGzipArchive(platform::WideFromPath(source), dir.Wide("preview.tar"),
                                                    dir.Wide("work.tar"))
                       : preview.PreviewArchive(platform::WideFromPath(source)));
    EXPECT_EQ(window.entries.size(), 3u);
    EXPECT_EQ(Names(preview.m_entries), names);

    // The repair, read back by python's tarfile.
    tar repair;
    const fs::path repaired = dir / "repaired.tar";
    ASSERT_TRUE(c.gzip ? repair.RepairGzipArchive(platform::WideFromPath(source), platform::WideFromPath(repaired),
                                                  dir.Wide("work.tar"))
                       : repair.RepairArchive(platform::WideFromPath(source), platform::WideFromPath(repaired)));
    EXPECT_EQ(repair.m_recovery.recovered, 3);
    EXPECT_EQ(repair.m_recovery.damaged, 0);
    EXPECT_EQ(repair.m_recovery.lost, 0);
    EXPECT_EQ(ReadFileBytes(repaired), archive);
    std::string listing;
    for (const auto& [name, data] : members) {
      WriteFileBytes(dir / "member", data);
      listing += name + " " + Python("sha1.py", dir / "member");
    }
    EXPECT_EQ(Python("list.py", repaired), listing);

    // The extraction: from the .tar itself, or from the repaired .tar as
    // the save of a .tar.gz extracts.
    const fs::path from = c.gzip ? repaired : source;
    tar scan;
    ASSERT_TRUE(scan.CollectEntries(platform::WideFromPath(from)));
    EXPECT_EQ(Names(scan.m_entries), names);
    TempDir folder;
    ASSERT_TRUE(scan.m_archiveFile.Open(platform::WideFromPath(from), platform::File::modeRead));
    for (const ArchiveEntry& e : scan.m_entries) EXPECT_TRUE(scan.ExtractEntry(e, folder.Wide()));
    scan.m_archiveFile.Close();
    std::set<std::string> written;
    for (const auto& f : fs::recursive_directory_iterator(folder.path())) written.insert(f.path().filename().string());
    EXPECT_EQ(written, names);
    for (const auto& [name, data] : members) EXPECT_EQ(ReadFileBytes(folder / name), data) << name;
  }
}

TEST_F(TarNested, HeadersInsideAMemberThatIsNotWholeAreStillFound) {
  // The outer archive is cut right after the inner one's last member: the
  // member that holds the inner archive is not whole, and the repair finds
  // the inner members in what is left of it.
  TarBuilder outer;
  outer.Add({"f3.bin", RandomBytes(4000, 7)});
  const std::size_t innerAt = outer.Add({"inner.tar", InnerTar()});
  const std::string archive = outer.Finish();
  WriteFileBytes(dir / "cut.tar", archive.substr(0, innerAt + 512 + 2048 + 512 + 1024));
  tar repair;
  ASSERT_TRUE(repair.RepairArchive(dir.Wide("cut.tar"), dir.Wide("repaired.tar")));
  EXPECT_EQ(repair.m_headerOffsets.size(), 4u);
  EXPECT_EQ(repair.m_recovery.recovered, 3);
  EXPECT_EQ(repair.m_recovery.damaged, 1);
  EXPECT_EQ(repair.m_recovery.damagedNames, (std::vector<std::wstring>{L"inner.tar"}));
}
