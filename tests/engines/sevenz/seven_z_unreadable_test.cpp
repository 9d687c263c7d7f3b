// The 7z engine over a source that cannot be read everywhere: reads that
// fail over a stretch (a failing disk, through the test hook), and a source
// cut short while the repair reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/sevenz/seven_z.h"
#include "platform/path_text.h"
#include "platform/read_faults.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/seven_z_builder.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr std::int64_t kSector = 4096;
constexpr int kMembers = 12;

std::int64_t RoundDown(std::int64_t v) { return v / kSector * kSector; }

std::string MemberName(int i) { return "m" + std::to_string(10 + i) + ".bin"; }

class SevenZipUnreadable : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetRunning(1);
    fs::create_directories(src_);
    // Random bytes: LZMA2 stores them about as they are, so a position in
    // a solid folder's pack stream is about the same in its output.
    for (int i = 0; i < kMembers; ++i) {
      sources_.push_back(RandomBytes(40000 + 3000 * static_cast<std::size_t>(i), 500 + i));
      WriteFileBytes(src_ / MemberName(i), sources_.back());
      inputs_ += " " + MemberName(i);
    }
  }
  void TearDown() override {
    platform::ClearReadFaults();
    platform::SetRunning(0);
  }

  std::wstring W(const fs::path& p) const { return platform::WideFromPath(p); }

  std::string Make(const std::string& switches) {
    fs::remove(src_ / "a.7z");
    return ReadFileBytes(Make7zz(src_, "a.7z", switches + " -mmt=1", inputs_));
  }

  struct Run {
    bool previewed = false;
    std::vector<std::wstring> listed;
    std::int64_t previewUnreadable = 0;
    bool repaired = false;
    RecoveryCount recovery;
    std::int64_t repairUnreadable = 0;
    std::size_t boxes = 0;
    fs::path root;
  };
  // Previews and repairs `bytes` with `faults` set on the source.
  Run PreviewAndRepair(const std::string& bytes, const std::vector<platform::ReadFault>& faults,
                       const std::string& rootName) {
    const fs::path source = dir_ / "x.7z";
    WriteFileBytes(source, bytes);
    if (!faults.empty()) {
      EXPECT_TRUE(platform::SetReadFaults(W(source), faults));
    }
    RecordingMessageBoxes boxes;
    Run r;
    RecordingNotifyWindow window;
    sevenZ engine;
    engine.m_hNotifyWnd = &window;
    r.previewed = engine.PreviewArchive(W(source), W(dir_ / "preview"));
    r.listed = window.Names();
    r.previewUnreadable = engine.m_unreadableBytes;
    r.root = dir_ / "out" / rootName;
    fs::create_directories(r.root.parent_path());
    r.repaired = engine.RepairArchive(W(source), W(r.root));
    r.recovery = engine.m_recovery;
    r.repairUnreadable = engine.m_unreadableBytes;
    r.boxes = boxes.Boxes().size();
    platform::ClearReadFaults();
    return r;
  }

  // Whether member i came back whole.
  bool Whole(const Run& r, int i) const {
    const fs::path p = r.root / MemberName(i);
    return fs::is_regular_file(p) && ReadFileBytes(p) == sources_[static_cast<std::size_t>(i)];
  }

  TempDir dir_;
  fs::path src_ = dir_ / "src";
  std::vector<std::string> sources_;
  std::string inputs_;
};

std::vector<std::wstring> AllNames() {
  std::vector<std::wstring> out;
  for (int i = 0; i < kMembers; ++i) out.push_back(platform::WideFromUtf8(MemberName(i)));
  return out;
}

}  // namespace

// One folder per member: a folder whose packed bytes lie wholly outside
// the stretch comes back whole; one that meets it is not written (its zeros
// are never taken for data, even where no CRC would tell); everything is
// still listed. A stretch that reads on a retry costs nothing.
TEST_F(SevenZipUnreadable, StretchCostsOnlyTheFoldersInIt) {
  struct Archive {
    const char* what;
    std::string bytes;
  };
  const Archive archives[] = {
      {"LZMA2, one folder per member", Make("-m0=LZMA2 -ms=off")},
      {"stored, one folder per member, no CRC", WithoutSzSubStreams(Make("-m0=Copy -ms=off -mhc=off"))},
  };
  for (const Archive& a : archives) {
    const auto length = static_cast<std::int64_t>(a.bytes.size());
    struct Case {
      const char* what;
      std::int64_t from;
      std::int64_t to;
      int failures;
    };
    const Case cases[] = {
        {"a stretch in the middle", RoundDown(length * 2 / 5), RoundDown(length * 3 / 5),
         platform::ReadFault::kAlways},
        {"one sector", RoundDown(length / 3), RoundDown(length / 3) + kSector, platform::ReadFault::kAlways},
        {"a stretch that reads on the third try", RoundDown(length * 2 / 5), RoundDown(length * 3 / 5), 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << a.what << ": " << c.what);
      const bool reads = c.failures != platform::ReadFault::kAlways;
      const Run r = PreviewAndRepair(a.bytes, {{c.from, c.to, c.failures}}, std::to_string(&c - cases) + a.what);
      EXPECT_TRUE(r.previewed);
      EXPECT_EQ(r.listed, AllNames());
      EXPECT_TRUE(r.repaired);
      EXPECT_EQ(r.boxes, 0u);
      int outside = 0;
      for (int i = 0; i < kMembers; ++i) {
        const SzByteRange pack = SzFolderPackRange(a.bytes, MemberName(i));
        const auto start = static_cast<std::int64_t>(pack.offset);
        const auto end = start + static_cast<std::int64_t>(pack.size);
        if (reads || end <= c.from || start >= c.to) {
          ++outside;
          EXPECT_TRUE(Whole(r, i)) << MemberName(i);
        } else {
          EXPECT_FALSE(fs::exists(r.root / MemberName(i))) << MemberName(i);
        }
      }
      EXPECT_LT(outside, reads ? kMembers + 1 : kMembers);
      EXPECT_EQ(r.recovery.recovered, outside);
      EXPECT_EQ(r.recovery.damaged, 0);
      EXPECT_EQ(r.recovery.lost, kMembers - outside);
      const std::int64_t unreadable = reads ? 0 : c.to - c.from;
      EXPECT_EQ(r.previewUnreadable, unreadable);
      EXPECT_EQ(r.repairUnreadable, unreadable);
    }
  }
}

// One solid folder: the members decoded before the first byte that cannot
// be read come back whole, the rest are not written, as for a folder cut
// there.
TEST_F(SevenZipUnreadable, SolidFolderKeepsWhatCameBeforeTheStretch) {
  struct Archive {
    const char* what;
    std::string bytes;
    // Output bytes the decoder may hold back past the cut.
    std::int64_t slack;
  };
  const Archive archives[] = {
      {"LZMA2", Make("-m0=LZMA2 -ms=on"), 0},
      {"stored with the x86 filter", Make("-m0=BCJ -m1=Copy -ms=on"), 16},
  };
  for (const Archive& a : archives) {
    SCOPED_TRACE(a.what);
    const SzByteRange pack = SzFolderPackRange(a.bytes, MemberName(0));
    const std::int64_t from = RoundDown(static_cast<std::int64_t>(pack.offset + pack.size / 2));
    const std::int64_t to = from + 16 * kSector;
    const std::int64_t cut = from - static_cast<std::int64_t>(pack.offset);
    const Run r = PreviewAndRepair(a.bytes, {{from, to, platform::ReadFault::kAlways}}, a.what);
    EXPECT_TRUE(r.previewed);
    EXPECT_EQ(r.listed, AllNames());
    EXPECT_TRUE(r.repaired);
    std::int64_t start = 0;
    int whole = 0;
    for (int i = 0; i < kMembers; ++i) {
      const std::int64_t end = start + static_cast<std::int64_t>(sources_[static_cast<std::size_t>(i)].size());
      if (Whole(r, i)) {
        EXPECT_EQ(whole, i) << "the members kept lead the folder";
        ++whole;
      } else {
        EXPECT_FALSE(fs::exists(r.root / MemberName(i))) << MemberName(i);
      }
      // LZMA2 stores random bytes in chunks of 64 KiB behind a 3-byte
      // header each: a member ends in the pack stream a little after it
      // ends in the output.
      const std::int64_t packedEnd = end + 3 * (end / 65536 + 1) + 16 + a.slack;
      if (packedEnd <= cut) {
        EXPECT_TRUE(Whole(r, i)) << MemberName(i) << " ends before the stretch";
      }
      if (start >= cut) {
        EXPECT_FALSE(Whole(r, i)) << MemberName(i) << " starts after the stretch";
      }
      start = end;
    }
    EXPECT_GT(whole, 0);
    EXPECT_EQ(r.recovery.recovered, whole);
    EXPECT_EQ(r.recovery.damaged, 0);
    EXPECT_EQ(r.recovery.lost, kMembers - whole);
    EXPECT_EQ(r.repairUnreadable, to - from);
  }
}

// The header database at the end cannot be read, or nothing can: the
// search for a header finds none, and both operations end as for the file
// with those bytes zeroed (the preview with the abort message), nothing
// written, saying how much could not be read.
TEST_F(SevenZipUnreadable, UnreadableHeaderEndsAsForAZeroedOne) {
  const std::string bytes = Make("-m0=LZMA2 -ms=off");
  const auto length = static_cast<std::int64_t>(bytes.size());
  for (const std::int64_t from : {RoundDown(length / 2), std::int64_t{0}}) {
    SCOPED_TRACE(from == 0 ? "the whole file" : "from the middle to the end");
    std::string zeroed = bytes;
    std::fill(zeroed.begin() + from, zeroed.end(), '\0');
    const Run expected = PreviewAndRepair(zeroed, {}, "zeroed" + std::to_string(from));
    const Run r = PreviewAndRepair(bytes, {{from, length, platform::ReadFault::kAlways}}, std::to_string(from));
    EXPECT_FALSE(r.previewed);
    EXPECT_TRUE(r.listed.empty());
    EXPECT_EQ(r.repaired, expected.repaired);
    EXPECT_EQ(r.boxes, expected.boxes);
    EXPECT_GE(r.boxes, 1u);
    EXPECT_EQ(r.recovery.found(), 0);
    EXPECT_FALSE(fs::exists(r.root) && !fs::is_empty(r.root));
    EXPECT_EQ(r.previewUnreadable, length - from);
    EXPECT_EQ(r.repairUnreadable, length - from);
  }
}

// Another program cuts the source once the repair has read the header:
// the members whose packed bytes are gone are not written; those before
// the cut come back whole.
TEST_F(SevenZipUnreadable, SourceCutWhileReadLosesOnlyWhatWasCut) {
  for (const char* switches : {"-m0=LZMA2 -ms=off", "-m0=LZMA2 -ms=on"}) {
    SCOPED_TRACE(switches);
    const std::string bytes = Make(switches);
    CuttingWindow cutting;
    cutting.source = dir_ / "cut.7z";
    cutting.size = bytes.size() / 2;
    WriteFileBytes(cutting.source, bytes);
    sevenZ engine;
    engine.m_hNotifyWnd = &cutting;
    const fs::path root = dir_ / "out" / (std::string("cut") + switches);
    fs::create_directories(root.parent_path());
    ASSERT_TRUE(engine.RepairArchive(W(cutting.source), W(root)));
    ASSERT_TRUE(cutting.cut);
    int whole = 0;
    for (int i = 0; i < kMembers; ++i) {
      const SzByteRange pack = SzFolderPackRange(bytes, MemberName(i));
      const fs::path p = root / MemberName(i);
      if (fs::exists(p)) {
        EXPECT_TRUE(ReadFileBytes(p) == sources_[static_cast<std::size_t>(i)]) << MemberName(i);
        ++whole;
      }
      if (pack.offset + pack.size <= cutting.size) {
        EXPECT_TRUE(fs::exists(p)) << MemberName(i) << " lies before the cut";
      }
    }
    EXPECT_GT(whole, 0);
    EXPECT_LT(whole, kMembers);
    EXPECT_EQ(engine.m_recovery.recovered, whole);
    EXPECT_EQ(engine.m_recovery.damaged, 0);
    EXPECT_EQ(engine.m_recovery.lost, kMembers - whole);
  }
}
