// Archives stored in a ZIP whose central directory is lost: the preview, the
// extraction and the rebuild take the outer archive's own members, the inner
// archive as one member with its bytes, and never the inner archive's
// members. Where the member that holds them is damaged, the headers inside
// it are searched as before.
#include <gtest/gtest.h>

#include <set>

#include "engines/zip/zip.h"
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

using Members = std::vector<std::pair<std::string, std::string>>;

class ZipNested : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }

  TempDir m_dir;
};

std::string InnerZip(std::size_t bigSize) {
  std::vector<ZipMember> members;
  if (bigSize > 0) members.push_back({.name = "big.bin", .data = RandomBytes(bigSize, 5)});
  members.push_back({.name = "f1.bin", .data = RandomBytes(3000, 1)});
  members.push_back({.name = "f2.bin", .data = RandomBytes(2000, 2), .deflate = true});
  return BuildZip(members).bytes;
}

std::string InnerTar() {
  TarBuilder t;
  t.Add({.name = "t1.bin", .data = RandomBytes(1500, 3)});
  t.Add({.name = "t2.bin", .data = RandomBytes(700, 4)});
  return t.Finish();
}

std::set<std::string> Names(const std::list<ArchiveEntry>& entries) {
  std::set<std::string> names;
  for (const ArchiveEntry& e : entries) names.insert(platform::NativePath(e.name));
  return names;
}

}  // namespace

TEST_F(ZipNested, AnInnerArchiveIsOneMemberAndItsMembersAreNotListedWrittenOrCounted) {
  struct Case {
    const char* name;
    bool deflateInner;    // the inner archives deflated in the outer one
    bool streamed;        // the outer members written with data descriptors
    std::size_t bigSize;  // a first inner member this large puts the rest past the outer's first MiB
  };
  const Case cases[] = {
      {"stored, the outer archive under 1 MiB", false, false, 0},
      {"deflated, the outer archive under 1 MiB", true, false, 0},
      {"stored, the inner members in the last MiB step of the inner archive's data", false, false, 1500000},
      {"stored and streamed: sizes and CRC-32 in descriptors", false, true, 0},
      {"deflated and streamed: sizes and CRC-32 in descriptors", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Members members = {
        {"f3.bin", RandomBytes(4000, 7)}, {"inner.zip", InnerZip(c.bigSize)}, {"inner.tar", InnerTar()}};
    std::vector<ZipMember> outer;
    for (const auto& [name, data] : members)
      outer.push_back({.name = name, .data = data, .deflate = c.deflateInner, .descriptor = c.streamed});
    const ZipLayout z = BuildZip(outer);
    // The central directory is cut off.
    const fs::path source = m_dir / "nested.zip";
    WriteFileBytes(source, CutAt(z.bytes, z.centralOffset));
    const std::set<std::string> names = {"f3.bin", "inner.zip", "inner.tar"};

    Zip preview;
    RecordingNotifyWindow window;
    preview.m_hNotifyWnd = &window;
    ASSERT_TRUE(preview.PreviewArchive(platform::WideFromPath(source)));
    EXPECT_EQ(window.entries.size(), 3u);
    EXPECT_EQ(Names(preview.m_entries), names);

    Zip scan;
    ASSERT_TRUE(scan.CollectEntries(platform::WideFromPath(source)));
    EXPECT_EQ(Names(scan.m_entries), names);
    TempDir folder;
    ASSERT_TRUE(scan.m_archiveFile.Open(platform::WideFromPath(source), platform::File::modeRead));
    for (const ArchiveEntry& e : scan.m_entries) {
      scan.m_lastExtractDamaged = true;
      EXPECT_TRUE(scan.ExtractEntry(e, folder.Wide()));
      EXPECT_FALSE(scan.m_lastExtractDamaged) << platform::NativePath(e.name);
    }
    scan.m_archiveFile.Close();
    std::set<std::string> written;
    for (const auto& f : fs::recursive_directory_iterator(folder.path())) written.insert(f.path().filename().string());
    EXPECT_EQ(written, names);
    for (const auto& [name, data] : members) EXPECT_EQ(ReadFileBytes(folder / name), data) << name;

    Zip repair;
    const fs::path rebuilt = m_dir / "Rep_nested.zip";
    ASSERT_TRUE(repair.RepairArchive(platform::WideFromPath(source), platform::WideFromPath(rebuilt),
                                     m_dir.Wide("Archive.txt")));
    EXPECT_EQ(repair.m_recovery.recovered, 3);
    EXPECT_EQ(repair.m_recovery.damaged, 0);
    EXPECT_EQ(repair.m_recovery.lost, 0);
    EXPECT_EQ(CheckWithPython(rebuilt.string(), members), "");
    std::string out;
    EXPECT_EQ(RunCommand("unzip -tq " + ShellQuote(rebuilt.string()), &out), 0) << out;
  }
}

TEST_F(ZipNested, HeadersInsideAMemberWhoseDataIsDamagedAreStillSearched) {
  // A byte of the stored inner archive's first member is changed: the outer
  // member fails its CRC-32, and the inner members that follow the damage
  // are found as they were before.
  const std::string inner = InnerZip(0);
  std::vector<ZipMember> outer = {{.name = "f3.bin", .data = RandomBytes(4000, 7)},
                                  {.name = "inner.zip", .data = inner}};
  ZipLayout z = BuildZip(outer);
  const ZipLayout innerLayout = BuildZip({{.name = "f1.bin", .data = RandomBytes(3000, 1)}});
  std::string bytes = CutAt(z.bytes, z.centralOffset);
  const std::int64_t damaged = z.dataOffsets[1] + innerLayout.dataOffsets[0] + 100;
  bytes[static_cast<std::size_t>(damaged)] = static_cast<char>(bytes[static_cast<std::size_t>(damaged)] ^ 0x40);
  const fs::path source = m_dir / "damaged.zip";
  WriteFileBytes(source, bytes);

  Zip scan;
  ASSERT_TRUE(scan.CollectEntries(platform::WideFromPath(source)));
  EXPECT_EQ(Names(scan.m_entries), (std::set<std::string>{"f3.bin", "inner.zip", "f1.bin", "f2.bin"}));
}
