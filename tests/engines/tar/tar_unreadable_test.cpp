// A TAR or TAR.GZ on a failing disk: reads of chosen stretches fail as bad
// sectors do (platform::SetReadFaults), or the source is cut while it is
// read. The preview, the repair and the extraction go on behind the damage
// and give every member outside it as they do for the same file with the
// stretch zeroed; a member that holds bytes that could not be read (or
// bytes decoded from them) is never counted whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "engines/tar/tar.h"
#include "platform/path_text.h"
#include "platform/read_faults.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/tar_writer.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kPage = 4096;
constexpr std::int64_t kKiB = 1024;

std::int64_t PageDown(std::int64_t at) { return at / kPage * kPage; }

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Records like its base and then runs `hook` on every message.
class HookWindow : public RecordingNotifyWindow {
 public:
  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override {
    const platform::LRESULT result = RecordingNotifyWindow::SendMessage(message, wParam, lParam);
    if (hook) hook(message);
    return result;
  }
  std::function<void(platform::UINT)> hook;
};

enum class Kind { kTar, kTarGz };

struct Member {
  std::string name;
  std::string data;
};

// Members of text that compresses into Huffman-coded deflate blocks, and
// of random bytes, about 2.5 MiB in all.
std::vector<Member> Members() {
  static const char* const kWords[] = {"alpha", "bravo",   "charlie", "delta", "echo", "foxtrot",  "golf",  "hotel",
                                       "india", "juliett", "kilo",    "lima",  "mike", "november", "oscar", "papa"};
  std::vector<Member> members;
  std::uint32_t state = 7;
  for (int i = 0; i < 30; ++i) {
    Member m{"d/m" + std::to_string(i) + ".dat", {}};
    if (i % 4 == 3) {
      m.data = RandomBytes(60000 + static_cast<std::size_t>(i) * 500, 500 + i);
    } else {
      while (m.data.size() < 70000 + static_cast<std::size_t>(i) * 1500) {
        state = state * 1103515245u + 12345u;
        m.data += kWords[(state >> 16) % 16];
        m.data += (state >> 8) % 7 == 0 ? '\n' : ' ';
      }
    }
    members.push_back(m);
  }
  return members;
}

class TarUnreadable : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override {
    platform::ClearReadFaults();
    platform::SetRunning(0);
  }

  bool Gz() const { return GetParam() == Kind::kTarGz; }

  // The source file: the TAR, or its gzip form.
  std::string Source(const std::string& tarBytes) const { return Gz() ? GzipBytes(tarBytes) : tarBytes; }

  std::wstring Put(const std::string& name, const std::string& bytes, std::vector<platform::ReadFault> faults = {}) {
    WriteFileBytes(dir / name, bytes);
    if (!faults.empty()) {
      EXPECT_TRUE(platform::SetReadFaults(dir.Wide(name), faults));
    }
    return dir.Wide(name);
  }

  struct Run {
    std::vector<std::wstring> listed;
    std::string repaired;
    RecoveryCount count;
    std::int64_t previewUnreadable = 0;
    std::int64_t repairUnreadable = 0;
    std::int64_t extractUnreadable = 0;
    // Per member extracted: its bytes and whether it was marked damaged.
    std::map<std::wstring, std::pair<std::string, bool>> extracted;
  };

  // Preview, repair and extraction as the wizard runs them: a TAR's members
  // come from the source, a TAR.GZ's from the repaired .tar.
  Run RunAll(const std::wstring& source, const std::string& tag, HookWindow* hooked = nullptr) {
    Run run;
    const std::wstring repaired = dir.Wide("Rep_" + tag + ".tar");
    {
      tar engine;
      RecordingNotifyWindow window;
      engine.m_hNotifyWnd = &window;
      const bool listed = Gz() ? engine.PreviewGzipArchive(source, dir.Wide("preview.tar"), dir.Wide("work.tmp"))
                               : engine.PreviewArchive(source);
      EXPECT_TRUE(listed);
      run.listed = window.Names();
      run.previewUnreadable = engine.m_unreadableBytes;
    }
    tar engine;
    RecordingNotifyWindow window;
    engine.m_hNotifyWnd = hooked != nullptr ? hooked : &window;
    const bool repairedOk = Gz() ? engine.RepairGzipArchive(source, repaired, dir.Wide("work.tmp"))
                                 : engine.RepairArchive(source, repaired);
    EXPECT_TRUE(repairedOk);
    engine.m_hNotifyWnd = &window;
    run.repaired = ReadFileBytes(dir / ("Rep_" + tag + ".tar"));
    run.count = engine.m_recovery;
    run.repairUnreadable = engine.m_unreadableBytes;

    const std::wstring members = Gz() ? repaired : source;
    EXPECT_TRUE(engine.CollectEntries(members));
    // A folder of its own for each run: a name taken is never written again.
    const fs::path folder = dir / ("x_" + tag + std::to_string(++m_runs));
    fs::create_directory(folder);
    EXPECT_TRUE(engine.m_archiveFile.Open(members, platform::File::modeRead));
    for (const ArchiveEntry& entry : engine.m_entries) {
      engine.m_lastExtractDamaged = false;
      if (!engine.ExtractEntry(entry, platform::WideFromPath(folder))) continue;
      run.extracted[entry.name] = {ReadFileBytes(folder / fs::path(entry.name)), engine.m_lastExtractDamaged};
    }
    run.extractUnreadable = engine.m_unreadableBytes;
    engine.m_archiveFile.Close();
    EXPECT_TRUE(engine.EndExtraction());
    return run;
  }

  // The members a run brought back whole: extracted byte for byte and not
  // marked damaged. A member marked whole that is not is a failure here.
  std::set<std::wstring> Whole(const Run& run, const std::vector<Member>& members) {
    std::set<std::wstring> whole;
    for (const Member& m : members) {
      const auto it = run.extracted.find(Wide(m.name));
      if (it == run.extracted.end() || it->second.second) continue;
      EXPECT_TRUE(it->second.first == m.data) << m.name << " is marked whole and is not";
      whole.insert(Wide(m.name));
    }
    return whole;
  }

  TempDir dir;
  RecordingMessageBoxes boxes;
  int m_runs = 0;
};

}  // namespace

// One stretch that never reads, in the middle or from the middle to the
// end, compared with the same file with that stretch zeroed.
TEST_P(TarUnreadable, StretchCostsOnlyTheMembersThatMeetIt) {
  const std::vector<Member> members = Members();
  TarBuilder b;
  std::vector<std::int64_t> starts;
  for (const Member& m : members) starts.push_back(static_cast<std::int64_t>(b.Add({m.name, m.data})));
  const std::string tarBytes = b.Finish();
  starts.push_back(static_cast<std::int64_t>(b.bytes().size()));
  const std::string source = Source(tarBytes);
  const std::int64_t length = static_cast<std::int64_t>(source.size());
  const std::int64_t middle = PageDown(length / 2);
  struct Case {
    const char* name;
    std::int64_t from;
    std::int64_t to;
  };
  const Case cases[] = {
      {"a stretch in the middle", middle - 16 * kKiB, middle + 16 * kKiB},
      {"from the middle to the end", middle, length},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zeroedBytes = source;
    OverwriteStretch(zeroedBytes, static_cast<std::size_t>(c.from), static_cast<std::size_t>(c.to - c.from));
    const Run expected = RunAll(Put("zeroed", zeroedBytes), "zeroed");
    const Run got = RunAll(Put("failing", source, {{c.from, c.to}}), "failing");

    const std::set<std::wstring> whole = Whole(got, members);
    EXPECT_EQ(got.count.recovered, static_cast<std::int64_t>(whole.size()));
    EXPECT_GT(got.count.damaged + got.count.lost, 0);
    EXPECT_LT(whole.size(), members.size());
    if (!Gz()) {
      // Every member outside the stretch comes back whole; the repair
      // writes what it writes for the zeroed file.
      std::set<std::wstring> outside;
      for (std::size_t i = 0; i < members.size(); ++i)
        if (starts[i + 1] <= c.from || starts[i] >= c.to) outside.insert(Wide(members[i].name));
      EXPECT_EQ(whole, outside);
      EXPECT_TRUE(got.repaired == expected.repaired);
      EXPECT_EQ(got.listed, expected.listed);
    } else {
      // What the decoder made of the stretch is not the data: every member
      // the zeroed file gives whole comes back whole, and no other.
      std::set<std::wstring> wholeFromZeroed;
      for (const Member& m : members) {
        const auto it = expected.extracted.find(Wide(m.name));
        if (it != expected.extracted.end() && it->second.first == m.data) wholeFromZeroed.insert(Wide(m.name));
      }
      EXPECT_EQ(whole, wholeFromZeroed);
      EXPECT_GT(whole.size(), members.size() / 4);
    }
    for (const std::wstring& name : whole)
      EXPECT_NE(std::find(got.listed.begin(), got.listed.end(), name), got.listed.end());
    // A scan passes over member data without reading it; it reads what
    // lies where the next headers are looked for.
    if (Gz() || c.to == length) {
      EXPECT_GT(got.previewUnreadable, 0);
    }
    EXPECT_GT(got.repairUnreadable, 0);
    if (!Gz()) {
      EXPECT_GT(got.extractUnreadable, 0);
    }
    EXPECT_EQ(expected.previewUnreadable + expected.repairUnreadable + expected.extractUnreadable, 0);
    platform::ClearReadFaults();
  }
  EXPECT_TRUE(boxes.Boxes().empty());
}

// Sectors that fail once or twice and then read: the retries get them and
// the run is that of a healthy file.
TEST_P(TarUnreadable, SectorsThatReadOnARetryCostNothing) {
  const std::vector<Member> members = Members();
  TarBuilder b;
  for (const Member& m : members) b.Add({m.name, m.data});
  const std::string source = Source(b.Finish());
  const std::int64_t length = static_cast<std::int64_t>(source.size());
  const Run healthy = RunAll(Put("healthy", source), "healthy");
  std::vector<platform::ReadFault> faults;
  for (std::int64_t at = 0; at + kPage <= length; at += 37 * kPage)
    faults.push_back({at, at + kPage, 1 + static_cast<int>(at % 2)});
  const Run got = RunAll(Put("flaky", source, faults), "flaky");
  EXPECT_EQ(got.listed, healthy.listed);
  EXPECT_TRUE(got.repaired == healthy.repaired);
  EXPECT_EQ(got.count.recovered, static_cast<std::int64_t>(members.size()));
  EXPECT_EQ(Whole(got, members).size(), members.size());
  EXPECT_EQ(got.previewUnreadable + got.repairUnreadable + got.extractUnreadable, 0);
}

// Nothing of the file reads: every step ends, finds nothing, shows no box
// and says how much could not be read.
TEST_P(TarUnreadable, WhollyUnreadableFileEndsWithNothingFound) {
  TarBuilder b;
  for (const Member& m : Members()) b.Add({m.name, m.data});
  const std::string source = Source(b.Finish());
  const std::int64_t length = static_cast<std::int64_t>(source.size());
  const Run got = RunAll(Put("dead", source, {{0, length}}), "dead");
  EXPECT_TRUE(got.listed.empty());
  EXPECT_EQ(got.count.found(), 0);
  EXPECT_TRUE(got.extracted.empty());
  EXPECT_GE(got.previewUnreadable, length);
  EXPECT_GE(got.repairUnreadable, length);
  EXPECT_TRUE(boxes.Boxes().empty());
}

// Another program cuts the source while the repair reads it, at several
// moments: what the source lost reads as zeros, and no member that holds
// any of them is counted recovered.
TEST_P(TarUnreadable, SourceCutWhileReadCountsNoZerosWhole) {
  std::vector<Member> members;
  for (int i = 0; i < 12; ++i) members.push_back({"c" + std::to_string(i), RandomBytes(700000, 900 + i)});
  TarBuilder b;
  for (const Member& m : members) b.Add({m.name, m.data});
  const std::string source = Source(b.Finish());
  for (const int cutAt : {1, 2, 5}) {
    SCOPED_TRACE(testing::Message() << "cut at message " << cutAt);
    WriteFileBytes(dir / "cut", source);
    HookWindow hooked;
    int seen = 0;
    hooked.hook = [&](platform::UINT message) {
      if (message == WM_PROGRESS_POS && ++seen == cutAt)
        fs::resize_file(dir / "cut",
                        static_cast<std::uintmax_t>(PageDown(static_cast<std::int64_t>(source.size()) / 2)));
    };
    // The preview and the listing for the extraction read the whole file;
    // the cut comes during the repair.
    const Run got = RunAll(dir.Wide("cut"), "cut", &hooked);
    ASSERT_GE(seen, cutAt);
    const std::set<std::wstring> whole = Whole(got, members);
    EXPECT_EQ(got.count.recovered, static_cast<std::int64_t>(whole.size()));
    EXPECT_GT(got.count.recovered, 0);
    EXPECT_LT(got.count.recovered, static_cast<std::int64_t>(members.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TarUnreadable, ::testing::Values(Kind::kTar, Kind::kTarGz),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::kTar ? std::string("Tar") : std::string("TarGz");
                         });
