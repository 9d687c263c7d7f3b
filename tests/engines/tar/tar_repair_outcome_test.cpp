// What a TAR or TAR.GZ repair keeps and how it counts it: a stop keeps the
// members written whole, a member cut by the end of the data is counted
// damaged (in the repair and in the extraction), a failure keeps the count,
// crafted headers cannot blow the output up, and a plain .gz keeps its data.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engines/tar/tar.h"
#include "engines/tar/tar_header.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/tar_writer.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr std::size_t kMiB = 1048576;

// Records like its base and then runs `hook` on every progress position.
class HookWindow : public RecordingNotifyWindow {
 public:
  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override {
    const platform::LRESULT result = RecordingNotifyWindow::SendMessage(message, wParam, lParam);
    if (message == WM_PROGRESS_POS && ++positions > 0 && hook) hook(positions);
    return result;
  }
  std::function<void(int)> hook;
  int positions = 0;
};

class TarRepairOutcome : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }

  bool Gzipped() const { return GetParam(); }
  std::string SourceName() const { return Gzipped() ? "in.tar.gz" : "in.tar"; }

  // Writes `tarBytes` (gzipped for TAR.GZ) as the source.
  void WriteSource(const std::string& tarBytes) {
    WriteFileBytes(dir / SourceName(), Gzipped() ? GzipBytes(tarBytes, {1}) : tarBytes);
  }
  // The repair of the source into out.tar, as the save runs it.
  bool Repair(platform::NotifyWindow* notify) {
    engine.m_hNotifyWnd = notify;
    engine.m_bAdvanceScan = 1;
    engine.m_headerOffsets.clear();
    return Gzipped() ? engine.RepairGzipArchive(dir.Wide(SourceName()), dir.Wide("out.tar"), dir.Wide("work.tmp"))
                     : engine.RepairArchive(dir.Wide(SourceName()), dir.Wide("out.tar"));
  }
  // Member name -> bytes, as GNU tar extracts out.tar (which must read
  // without error).
  std::map<std::string, std::string> ExtractedByTar() {
    const fs::path x = dir / "x";
    fs::remove_all(x);
    fs::create_directories(x);
    std::string text;
    EXPECT_EQ(RunCommand("tar -tf " + ShellQuote((dir / "out.tar").string()), &text), 0) << text;
    EXPECT_EQ(
        RunCommand("cd " + ShellQuote(x.string()) + " && tar -xf " + ShellQuote((dir / "out.tar").string()), &text), 0)
        << text;
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(x)) out[e.path().filename().string()] = ReadFileBytes(e.path());
    return out;
  }

  TempDir dir;
  tar engine;
  RecordingMessageBoxes boxes;
};

class TarGzWorkingFolder : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }
  TempDir dir;
  tar engine;
  RecordingNotifyWindow window;
  RecordingMessageBoxes boxes;
};

INSTANTIATE_TEST_SUITE_P(Kinds, TarRepairOutcome, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TarGz" : "Tar"; });

// Stopped a quarter into the run (by progress messages), the repair keeps
// at least one member, each byte for byte, in a file GNU tar reads.
TEST_P(TarRepairOutcome, StopAQuarterInKeepsWholeMembers) {
  TarBuilder b;
  std::map<std::string, std::string> original;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "m" + std::to_string(i) + ".bin";
    original[name] = RandomBytes(200000 + 977 * i, 300 + i);
    b.Add({name, original[name]});
  }
  WriteSource(b.Finish());
  HookWindow counting;
  ASSERT_TRUE(Repair(&counting));
  ASSERT_EQ(engine.m_recovery.recovered, 40);
  const int quarter = counting.positions / 4;
  ASSERT_GT(quarter, 2);

  platform::SetRunning(1);
  HookWindow stopping;
  stopping.hook = [quarter](int n) {
    if (n == quarter) platform::SetRunning(0);
  };
  EXPECT_TRUE(Repair(&stopping));
  EXPECT_EQ(platform::IsRunning(), 0);
  const auto kept = ExtractedByTar();
  EXPECT_GE(kept.size(), 1u);
  EXPECT_LT(kept.size(), 40u);
  EXPECT_EQ(engine.m_recovery.recovered, static_cast<std::int64_t>(kept.size()));
  for (const auto& [name, data] : kept) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(original.count(name));
    EXPECT_TRUE(data == original[name]);
  }
  const std::string out = ReadFileBytes(dir / "out.tar");
  ASSERT_GE(out.size(), 1024u);
  EXPECT_EQ(out.find_first_not_of('\0', out.size() - 1024), std::string::npos);

  if (Gzipped()) {
    // The preview stopped at the same place lists what the save keeps.
    platform::SetRunning(1);
    HookWindow previewing;
    previewing.hook = [quarter](int n) {
      if (n == quarter) platform::SetRunning(0);
    };
    engine.m_hNotifyWnd = &previewing;
    EXPECT_TRUE(engine.PreviewGzipArchive(dir.Wide(SourceName()), dir.Wide("preview.tar"), dir.Wide("work.tmp")));
    EXPECT_EQ(platform::IsRunning(), 0);
    EXPECT_EQ(engine.m_entries.size(), kept.size());
    EXPECT_EQ(previewing.Count(WM_ADD_ENTRY), static_cast<int>(kept.size()));
  }
}

// A whole member and a 4 MiB one cut in the middle by the end of the data:
// the cut one is written (completed) but counted damaged, by the repair and
// by an extraction from the source (TAR) or from the written .tar (TAR.GZ).
TEST_P(TarRepairOutcome, MemberCutByTheEndIsDamaged) {
  TarBuilder b;
  b.Add({"whole.txt", RandomBytes(5000, 1)});
  b.Add({"big.bin", RandomBytes(4 * kMiB, 2)});
  const std::string archive = b.Finish();
  const std::string cut = archive.substr(0, 512 + 5120 + 512 + 2 * kMiB);
  if (Gzipped()) {
    // The gzip stream itself is cut, as a download that broke off.
    const std::string gz = GzipBytes(archive, {1});
    WriteFileBytes(dir / SourceName(), gz.substr(0, gz.size() / 2));
  } else {
    WriteFileBytes(dir / SourceName(), cut);
  }
  RecordingNotifyWindow window;
  ASSERT_TRUE(Repair(&window));
  EXPECT_EQ(engine.m_recovery.recovered, 1);
  EXPECT_EQ(engine.m_recovery.damaged, 1);
  EXPECT_EQ(engine.m_recovery.damagedNames, std::vector<std::wstring>{L"big.bin"});
  EXPECT_EQ(engine.m_recovery.lost, 0);

  // The extraction as the save runs it: TAR from the source, TAR.GZ from
  // the .tar it wrote.
  const std::wstring from = Gzipped() ? dir.Wide("out.tar") : dir.Wide(SourceName());
  ASSERT_TRUE(engine.CollectEntries(from));
  ASSERT_EQ(engine.m_entries.size(), 2u);
  ASSERT_TRUE(engine.m_archiveFile.Open(from, platform::File::modeRead));
  fs::create_directories(dir / "x");
  std::map<std::wstring, bool> damaged;
  for (const ArchiveEntry& e : engine.m_entries) {
    engine.m_lastExtractDamaged = false;
    EXPECT_TRUE(engine.ExtractEntry(e, dir.Wide("x")));
    damaged[e.name] = engine.m_lastExtractDamaged;
  }
  engine.m_archiveFile.Close();
  EXPECT_EQ(damaged, (std::map<std::wstring, bool>{{L"whole.txt", false}, {L"big.bin", true}}));
}

// A failure inside the run (here the notify window throws halfway) reaches
// the caller, and the count still says what was written before it.
TEST_P(TarRepairOutcome, FailureKeepsTheCount) {
  TarBuilder b;
  for (int i = 0; i < 12; ++i) b.Add({"m" + std::to_string(i), RandomBytes(300000, 40 + i)});
  WriteSource(b.Finish());
  HookWindow counting;
  ASSERT_TRUE(Repair(&counting));
  const int half = counting.positions / 2;
  HookWindow failing;
  failing.hook = [half](int n) {
    if (n == half) throw platform::FileError("gone");
  };
  EXPECT_THROW(Repair(&failing), platform::FileError);
  EXPECT_GT(engine.m_recovery.written(), 0);
  std::string text;
  EXPECT_EQ(RunCommand("tar -tf " + ShellQuote((dir / "out.tar").string()), &text), 0) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), engine.m_recovery.written());
}

// The working folder of a TAR.GZ save gone before the save: a failure to
// write, thrown without a box, never taken for an unreadable archive.
TEST_F(TarGzWorkingFolder, GoneIsAWriteFailure) {
  TarBuilder b;
  b.Add({"a.txt", "alpha"});
  WriteFileBytes(dir / "in.tar.gz", GzipBytes(b.Finish()));
  engine.m_hNotifyWnd = &window;
  EXPECT_THROW(engine.RepairGzipArchive(dir.Wide("in.tar.gz"), dir.Wide("out.tar"), dir.Wide("gone/work.tmp")),
               platform::FileError);
  EXPECT_TRUE(boxes.Boxes().empty());
}

// The output may not grow past 1 MiB (a full disk, in effect) while the
// source's members hold 3 MiB: the run says so by a FileError, and the
// count holds what was written and what was lost.
TEST_P(TarRepairOutcome, FullOutputIsThrownWithTheCount) {
  TarBuilder b;
  for (int i = 0; i < 12; ++i) b.Add({"m" + std::to_string(i), RandomBytes(250000, 70 + i)});
  WriteSource(b.Finish());
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = kMiB;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  RecordingNotifyWindow window;
  bool threw = false;
  try {
    Repair(&window);
  } catch (const platform::FileError&) {
    threw = true;
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_TRUE(threw);
  EXPECT_GT(engine.m_recovery.recovered, 0);
  EXPECT_LE(engine.m_recovery.recovered, 4);
}

class TarRepairBound : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }
  TempDir dir;
  tar engine;
  RecordingNotifyWindow window;
  RecordingMessageBoxes boxes;
};

// Crafted 1 MB files whose 2,000 headers each claim the rest of the file
// (as data, as old GNU sparse-map blocks) or the file's whole length: the
// repaired file stays within twice the source plus the end blocks, what is
// dropped counted. A member that claims exactly the rest of the file is
// whole, and the headers in it are its data, as a tar reader takes them. A
// healthy nested archive comes back as it was.
TEST_F(TarRepairBound, CraftedHeadersCannotBlowTheOutputUp) {
  constexpr std::size_t kHeaders = 2000;
  const std::size_t length = kHeaders * 512;
  struct Case {
    const char* name;
    std::function<std::string(std::size_t k)> header;
    std::size_t found;
  };
  const Case cases[] = {
      {"each claims the rest of the file as data",
       [&](std::size_t k) { return TarHeader("h" + std::to_string(k), length - 512 * (k + 1)); }, 1},
      {"old GNU sparse headers, each extended to the end",
       [&](std::size_t k) {
         std::string h = TarHeader("s" + std::to_string(k), 0, 'S', TarFlavor::kGnu);
         h[tar_format::kSparseExtendedOffset] = 1;
         h[tar_format::kSparseBlockExtendedOffset] = 1;
         ResealTarHeader(h, 0);
         return h;
       },
       1},
      {"each claims the rest of the file and one byte more",
       [&](std::size_t k) { return TarHeader("o" + std::to_string(k), length - 512 * (k + 1) + 1); }, kHeaders},
      {"each claims the whole length", [&](std::size_t k) { return TarHeader("c" + std::to_string(k), length); },
       kHeaders},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source;
    for (std::size_t k = 0; k < kHeaders; ++k) source += c.header(k);
    ASSERT_EQ(source.size(), length);
    WriteFileBytes(dir / "in.tar", source);
    engine.m_hNotifyWnd = &window;
    engine.m_headerOffsets.clear();
    ASSERT_TRUE(engine.RepairArchive(dir.Wide("in.tar"), dir.Wide("out.tar")));
    EXPECT_EQ(engine.m_headerOffsets.size(), c.found);
    EXPECT_LE(fs::file_size(dir / "out.tar"), 2 * length + 1024);
    EXPECT_EQ(engine.m_recovery.found(), static_cast<std::int64_t>(c.found));
    EXPECT_GT(engine.m_recovery.written(), 0);
    EXPECT_EQ(RunCommand("tar -tf " + ShellQuote((dir / "out.tar").string()) + " >/dev/null 2>&1"), 0);
  }

  // A healthy archive holding a .tar member: the inner archive is one
  // member, and the output is the source.
  SCOPED_TRACE("a nested archive");
  TarBuilder inner;
  inner.Add({"inner1.txt", RandomBytes(3000, 5)});
  inner.Add({"inner2.txt", RandomBytes(7000, 6)});
  TarBuilder outer;
  outer.Add({"before.txt", RandomBytes(2000, 7)});
  outer.Add({"nested.tar", inner.Finish()});
  outer.Add({"after.txt", RandomBytes(1000, 8)});
  const std::string source = outer.Finish();
  WriteFileBytes(dir / "in.tar", source);
  engine.m_headerOffsets.clear();
  ASSERT_TRUE(engine.RepairArchive(dir.Wide("in.tar"), dir.Wide("out.tar")));
  EXPECT_EQ(engine.m_recovery.recovered, 3);
  EXPECT_EQ(engine.m_recovery.lost, 0);
  EXPECT_EQ(engine.m_recovery.damaged, 0);
  std::string text;
  ASSERT_EQ(RunCommand("tar -tf " + ShellQuote((dir / "out.tar").string()), &text), 0);
  EXPECT_EQ(text, "before.txt\nnested.tar\nafter.txt\n");
  EXPECT_EQ(ReadFileBytes(dir / "out.tar"), source);
}

class PlainGzip : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }
  TempDir dir;
  tar engine;
  RecordingNotifyWindow window;
  RecordingMessageBoxes boxes;
};

// A .gz with no TAR inside keeps what gunzip gets from it, and the preview
// lists it as one member: the name the gzip header stores, else the
// source's name without ".gz".
TEST_F(PlainGzip, KeepsWhatGunzipGets) {
  const std::string text = RandomBytes(300000, 9) + std::string(400000, 'q');
  const std::string more = "second member text\n" + RandomBytes(100000, 10);
  struct Case {
    const char* name;
    std::string gz;
    std::wstring member;
    bool whole;
  };
  const std::string one = GzipBytes(text, {6, "notes.txt"});
  const Case cases[] = {
      {"one member, stored name", one, L"notes.txt", true},
      {"two members, no name", GzipBytes(text) + GzipBytes(more), L"data.bin", true},
      {"cut in the middle", one.substr(0, one.size() / 2), L"notes.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / "data.bin.GZ", c.gz);
    std::string gunzip;
    RunCommand("gzip -dc < " + ShellQuote((dir / "data.bin.GZ").string()) + " 2>/dev/null", &gunzip);
    ASSERT_FALSE(gunzip.empty());

    engine.m_hNotifyWnd = &window;
    ASSERT_TRUE(engine.RepairGzipArchive(dir.Wide("data.bin.GZ"), dir.Wide("out.tar"), dir.Wide("work.tmp")));
    EXPECT_TRUE(engine.m_plainData);
    const std::string out = ReadFileBytes(dir / "out.tar");
    if (c.whole) {
      EXPECT_TRUE(out == gunzip);
    } else {
      // gzip's own decoder gives a few bytes more of the last block than
      // zlib does from the same cut input; up to there it is the same.
      EXPECT_GT(out.size() + 512, gunzip.size());
      EXPECT_TRUE(gunzip.compare(0, out.size(), out) == 0);
    }
    EXPECT_EQ(engine.m_recovery.recovered, c.whole ? 1 : 0);
    EXPECT_EQ(engine.m_recovery.damaged, c.whole ? 0 : 1);
    EXPECT_FALSE(fs::exists(dir / "work.tmp"));

    window = RecordingNotifyWindow();
    ASSERT_TRUE(engine.PreviewGzipArchive(dir.Wide("data.bin.GZ"), dir.Wide("preview.tar"), dir.Wide("work.tmp")));
    ASSERT_EQ(window.entries.size(), 1u);
    EXPECT_EQ(window.entries[0].name, c.member);
    EXPECT_EQ(window.entries[0].uncompressedSize, static_cast<std::int64_t>(out.size()));
  }

  // Random bytes named .gz are no gzip data: they give no member.
  SCOPED_TRACE("random bytes");
  WriteFileBytes(dir / "noise.gz", RandomBytes(3 * kMiB, 12));
  ASSERT_TRUE(engine.RepairGzipArchive(dir.Wide("noise.gz"), dir.Wide("out.tar"), dir.Wide("work.tmp")));
  EXPECT_FALSE(engine.m_plainData);
  EXPECT_EQ(engine.m_recovery.found(), 0);
}

// The TAR.GZ preview lists what the save writes: a member whose stream
// breaks off is listed with the size the repaired .tar gives it.
TEST_F(PlainGzip, TarGzPreviewListsTheRepairedStream) {
  TarBuilder b;
  b.Add({"a.txt", RandomBytes(4000, 1)});
  // Claims far more than the file holds: the repair writes it with the
  // bytes there are.
  std::string archive = b.bytes() + TarHeader("huge.bin", std::uint64_t{1} << 40) + RandomBytes(70000, 2);
  WriteFileBytes(dir / "in.tar.gz", GzipBytes(archive));
  engine.m_hNotifyWnd = &window;
  engine.m_bAdvanceScan = 1;
  ASSERT_TRUE(engine.PreviewGzipArchive(dir.Wide("in.tar.gz"), dir.Wide("preview.tar"), dir.Wide("work.tmp")));
  ASSERT_EQ(window.entries.size(), 2u);
  EXPECT_EQ(window.entries[1].name, L"huge.bin");
  EXPECT_EQ(window.entries[1].uncompressedSize, 70000);
}

}  // namespace

// A plain .gz stopped while it is decoded keeps what was decoded, and the
// one member it holds is not reported whole.
TEST_F(PlainGzip, StopKeepsWhatWasDecodedAndNeverCallsItWhole) {
  const std::string text = RandomBytes(3000000, 11);
  WriteFileBytes(dir / "data.bin.GZ", GzipBytes(text, {1, "notes.txt"}));
  // One Stop, two progress steps into the decoding.
  HookWindow stopping;
  stopping.hook = [](int n) {
    if (n == 2) platform::SetRunning(0);
  };
  engine.m_hNotifyWnd = &stopping;
  EXPECT_TRUE(engine.RepairGzipArchive(dir.Wide("data.bin.GZ"), dir.Wide("out.tar"), dir.Wide("work.tmp")));
  platform::SetRunning(1);
  EXPECT_TRUE(engine.m_plainData);
  const std::string out = ReadFileBytes(dir / "out.tar");
  EXPECT_GT(out.size(), 0u);
  EXPECT_LT(out.size(), text.size());
  EXPECT_TRUE(text.compare(0, out.size(), out) == 0);
  EXPECT_EQ(engine.m_recovery.recovered, 0);
  EXPECT_EQ(engine.m_recovery.damaged, 1);
  EXPECT_FALSE(fs::exists(dir / "work.tmp"));
}
