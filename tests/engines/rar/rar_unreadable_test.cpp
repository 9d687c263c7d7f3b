// The RAR walk over a source that cannot be read everywhere: reads that
// fail over a stretch (a failing disk, through the test hook), and a source
// cut short while the repair copies it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "engines/rar/rar.h"
#include "platform/path_text.h"
#include "platform/read_faults.h"
#include "platform/running_flag.h"
#include "tests/support/rar_writer.h"
#include "tests/support/recorders.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr std::int64_t kSector = 4096;

// Member data without a byte of a type the walk examines.
std::string Data(std::size_t size, std::uint32_t seed) {
  std::string d = RandomBytes(size, seed);
  for (char& c : d)
    if (static_cast<unsigned char>(c) >= 0x74 && static_cast<unsigned char>(c) <= 0x7a) c = 'a';
  return d;
}

// Small members copied through the window and members above 64 KiB copied
// piece by piece, alternating; no end block, so the last member ends the
// file.
std::vector<RarMember> Members() {
  std::vector<RarMember> out;
  for (int i = 0; i < 24; ++i) {
    const std::size_t size = i % 3 == 1 ? 150000 + 1000 * i : 9000 + 500 * i;
    out.push_back({"m" + std::to_string(100 + i) + ".bin", Data(size, 200 + i)});
  }
  return out;
}

std::int64_t RoundDown(std::int64_t v) { return v / kSector * kSector; }

// Names bsdtar lists in `archive`.
std::vector<std::string> BsdtarNames(const fs::path& archive) {
  std::string out;
  const int status = RunCommand("LC_ALL=C.UTF-8 bsdtar -tf " + ShellQuote(archive.string()), &out);
  EXPECT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

class RarUnreadable : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override {
    platform::ClearReadFaults();
    platform::SetRunning(0);
  }

  std::wstring W(const fs::path& p) const { return platform::WideFromPath(p); }

  struct Run {
    std::vector<ArchiveEntry> entries;
    std::int64_t previewUnreadable = 0;
    std::string output;
    RecoveryCount recovery;
    std::int64_t repairUnreadable = 0;
  };
  // Previews and repairs `source` with `faults` set on it.
  Run PreviewAndRepair(const fs::path& source, const std::vector<platform::ReadFault>& faults) {
    Run r;
    platform::ClearReadFaults();
    if (!faults.empty()) {
      EXPECT_TRUE(platform::SetReadFaults(W(source), faults));
    }
    RecordingNotifyWindow window;
    rar engine;
    engine.m_hNotifyWnd = &window;
    EXPECT_TRUE(engine.PreviewArchive(W(source)));
    r.entries = window.entries;
    r.previewUnreadable = engine.m_unreadableBytes;
    const fs::path out = dir / "Rep_OUT.RAR";
    EXPECT_TRUE(engine.RepairArchive(W(source), W(out)));
    r.output = ReadFileBytes(out);
    r.recovery = engine.m_recovery;
    r.repairUnreadable = engine.m_unreadableBytes;
    platform::ClearReadFaults();
    return r;
  }

  TempDir dir;
  RecordingMessageBoxes boxes;
};

std::vector<std::wstring> EntryNames(const std::vector<ArchiveEntry>& entries) {
  std::vector<std::wstring> out;
  for (const ArchiveEntry& e : entries) out.push_back(e.name);
  return out;
}

}  // namespace

// Every member wholly outside the stretch that cannot be read comes back as
// it does from the same file with that stretch zeroed; a member found whose
// bytes lie in the stretch is damaged, never recovered; both operations say
// how much could not be read. A stretch that reads on a retry costs nothing.
TEST_F(RarUnreadable, StretchThatCannotBeReadCostsOnlyTheMembersInIt) {
  const std::vector<RarMember> members = Members();
  RarWriter w;
  w.Marker().MainHeader();
  for (const RarMember& m : members) w.File(m);
  const std::string intact = w.bytes();
  const std::vector<RarBlock> blocks = w.FileBlocks();
  const auto length = static_cast<std::int64_t>(intact.size());
  // One sector inside the data of the 5th member (copied piece by piece),
  // of the 4th (copied through the window), and one over the 7th member's
  // header and the end of the 6th member's data.
  const std::int64_t inBig = RoundDown(static_cast<std::int64_t>(blocks[4].offset + blocks[4].headerSize) + 70000);
  const std::int64_t inSmall =
      RoundDown(static_cast<std::int64_t>(blocks[3].offset + blocks[3].headerSize) + kSector - 1);
  ASSERT_LE(inSmall + kSector, static_cast<std::int64_t>(blocks[3].end()));
  const std::int64_t overHeader = RoundDown(static_cast<std::int64_t>(blocks[6].offset));
  ASSERT_GT(overHeader, static_cast<std::int64_t>(blocks[5].offset + blocks[5].headerSize));

  struct Case {
    const char* what;
    std::int64_t from;
    std::int64_t to;
    int failures;
  };
  const Case cases[] = {
      {"a stretch in the middle", RoundDown(length * 2 / 5), RoundDown(length * 3 / 5), platform::ReadFault::kAlways},
      {"from the middle to the end", RoundDown(length / 2), length, platform::ReadFault::kAlways},
      {"one sector in a large member's data", inBig, inBig + kSector, platform::ReadFault::kAlways},
      {"one sector in a small member's data", inSmall, inSmall + kSector, platform::ReadFault::kAlways},
      {"one sector over a member's header", overHeader, overHeader + kSector, platform::ReadFault::kAlways},
      {"the whole file", 0, length, platform::ReadFault::kAlways},
      {"a stretch that reads on the third try", RoundDown(length * 2 / 5), RoundDown(length * 3 / 5), 2},
  };
  const fs::path source = dir / "in.rar";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool reads = c.failures != platform::ReadFault::kAlways;
    // What the walk must give: that of the file with the stretch zeroed
    // (or of the intact file where the stretch reads after all).
    std::string zeroed = intact;
    if (!reads) std::fill(zeroed.begin() + c.from, zeroed.begin() + c.to, '\0');
    WriteFileBytes(source, zeroed);
    const Run expected = PreviewAndRepair(source, {});
    WriteFileBytes(source, intact);
    const Run got = PreviewAndRepair(source, {{c.from, c.to, c.failures}});

    EXPECT_EQ(EntryNames(got.entries), EntryNames(expected.entries));
    EXPECT_TRUE(got.output == expected.output) << "the repaired file differs from the zeroed file's";
    EXPECT_TRUE(boxes.Boxes().empty());
    const std::int64_t unreadable = reads ? 0 : c.to - c.from;
    EXPECT_EQ(got.previewUnreadable, unreadable);
    EXPECT_EQ(got.repairUnreadable, unreadable);

    // Members wholly outside the stretch: listed, recovered, read back
    // whole; members across it: damaged where their header was found.
    std::vector<std::string> outside;
    std::vector<std::wstring> across;
    std::vector<std::wstring> foundAcross;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto start = static_cast<std::int64_t>(blocks[i].offset);
      const auto end = static_cast<std::int64_t>(blocks[i].end());
      if (reads || end <= c.from || start >= c.to) {
        outside.push_back(members[i].name);
        continue;
      }
      across.push_back(platform::WideFromUtf8(members[i].name));
      if (start + static_cast<std::int64_t>(blocks[i].headerSize) <= c.from) foundAcross.push_back(across.back());
    }
    if (c.from == 0) {
      EXPECT_TRUE(got.entries.empty());
      EXPECT_EQ(got.output, RarRepairPrefix());
      EXPECT_EQ(got.recovery.found(), 0);
      continue;
    }
    const std::vector<std::wstring> previewed = EntryNames(got.entries);
    for (const std::string& name : outside)
      EXPECT_NE(std::find(previewed.begin(), previewed.end(), platform::WideFromUtf8(name)), previewed.end()) << name;
    EXPECT_EQ(got.recovery.recovered, static_cast<std::int64_t>(outside.size()));
    EXPECT_EQ(got.recovery.lost, 0);
    for (const std::wstring& name : got.recovery.damagedNames)
      EXPECT_NE(std::find(across.begin(), across.end(), name), across.end()) << platform::NativePath(name);
    for (const std::wstring& name : foundAcross)
      EXPECT_NE(std::find(got.recovery.damagedNames.begin(), got.recovery.damagedNames.end(), name),
                got.recovery.damagedNames.end())
          << platform::NativePath(name) << " is not counted as damaged";

    const fs::path repaired = dir / "Rep_CHECK.RAR";
    WriteFileBytes(repaired, got.output);
    const std::vector<std::string> listed = BsdtarNames(repaired);
    for (const std::string& name : outside)
      EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
    const fs::path extracted = dir / ("x-" + std::to_string(&c - cases));
    fs::create_directories(extracted);
    std::string text;
    std::string names;
    for (const std::string& name : outside) names += " " + ShellQuote(name);
    EXPECT_EQ(RunCommand("LC_ALL=C.UTF-8 bsdtar -xf " + ShellQuote(repaired.string()) + " -C " +
                             ShellQuote(extracted.string()) + names,
                         &text),
              0)
        << text;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (std::find(outside.begin(), outside.end(), members[i].name) != outside.end()) {
        EXPECT_TRUE(ReadFileBytes(extracted / members[i].name) == members[i].data) << members[i].name;
      }
    }
  }
}

// Another program cuts the source while the repair copies it: the member
// whose bytes are gone is written with zeros where they were (so that the
// blocks keep their places) and counted damaged, never recovered.
TEST_F(RarUnreadable, MemberCutWhileCopiedIsDamaged) {
  const RarMember first{"first.txt", Data(1000, 71)};
  struct Case {
    const char* what;
    RarMember cutMember;
    // Bytes before the member that is cut: out of the first window.
    std::size_t before;
    std::size_t keep;  // bytes of its data left
  };
  const Case cases[] = {
      {"member copied piece by piece", {"big.bin", Data(3u << 20, 72)}, 0, 1u << 20},
      {"member copied through the window", {"small.bin", Data(30000, 73)}, 2u << 20, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RarWriter w;
    w.Marker().MainHeader().File(first);
    if (c.before != 0) w.File({"filler.bin", Data(c.before, 74)});
    w.File(c.cutMember);
    const RarBlock cutBlock = w.FileBlocks().back();
    platform::SetRunning(1);
    CuttingWindow cutting;
    cutting.source = dir / "cut.rar";
    cutting.size = cutBlock.offset + cutBlock.headerSize + c.keep;
    WriteFileBytes(cutting.source, w.bytes());
    rar engine;
    engine.m_hNotifyWnd = &cutting;
    const fs::path out = dir / "Rep_CUT.RAR";
    ASSERT_TRUE(engine.RepairArchive(W(cutting.source), W(out)));
    ASSERT_TRUE(cutting.cut);
    EXPECT_EQ(engine.m_recovery.recovered, c.before != 0 ? 2 : 1);
    EXPECT_EQ(engine.m_recovery.damagedNames, std::vector<std::wstring>{platform::WideFromUtf8(c.cutMember.name)});
    EXPECT_EQ(engine.m_recovery.lost, 0);
    // What was there is kept in its place.
    const std::string output = ReadFileBytes(out);
    // The source's marker and main header are 20 bytes, as the prefix.
    const std::size_t kept = cutBlock.offset + cutBlock.headerSize + c.keep;
    ASSERT_GE(output.size(), kept);
    EXPECT_TRUE(output.substr(0, kept) == (RarRepairPrefix() + w.bytes().substr(20)).substr(0, kept));
    EXPECT_EQ(output.find_first_not_of('\0', kept), std::string::npos);
  }
}
