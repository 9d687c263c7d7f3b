// A ZIP on a failing disk: reads of chosen stretches fail as bad sectors do
// (platform::SetReadFaults). The preview, the rebuild and the extraction
// go on behind the stretch and give every member wholly outside it as they
// do for the same file with the stretch zeroed; a member that met the
// stretch is never counted whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "engines/zip/zip.h"
#include "platform/path_text.h"
#include "platform/read_faults.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/zip_writer.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kPage = 4096;
constexpr std::int64_t kKiB = 1024;

std::int64_t PageDown(std::int64_t at) { return at / kPage * kPage; }

class ZipUnreadable : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override {
    platform::ClearReadFaults();
    platform::SetRunning(0);
  }

  // A file of the archive's bytes, its reads failing over `faults`.
  std::wstring Put(const std::string& name, const std::string& bytes, std::vector<platform::ReadFault> faults = {}) {
    WriteFileBytes(m_dir / name, bytes);
    if (!faults.empty()) {
      EXPECT_TRUE(platform::SetReadFaults(m_dir.Wide(name), faults));
    }
    return m_dir.Wide(name);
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

  // Preview, rebuild and extraction of `source`, each on a fresh engine.
  Run RunAll(const std::wstring& source, const std::string& tag) {
    Run run;
    {
      Zip zip;
      RecordingNotifyWindow window;
      zip.m_hNotifyWnd = &window;
      EXPECT_TRUE(zip.PreviewArchive(source));
      run.listed = window.Names();
      run.previewUnreadable = zip.m_unreadableBytes;
    }
    {
      Zip zip;
      RecordingNotifyWindow window;
      zip.m_hNotifyWnd = &window;
      const std::string out = "Rep_" + tag + ".zip";
      EXPECT_TRUE(zip.RepairArchive(source, m_dir.Wide(out), m_dir.Wide("Archive.txt")));
      run.repaired = ReadFileBytes(m_dir / out);
      run.count = zip.m_recovery;
      run.repairUnreadable = zip.m_unreadableBytes;
    }
    Zip zip;
    RecordingNotifyWindow window;
    zip.m_hNotifyWnd = &window;
    EXPECT_TRUE(zip.CollectEntries(source));
    // A folder of its own for each run: a name taken is never written again.
    const fs::path folder = m_dir / ("x_" + tag + std::to_string(++m_runs));
    fs::create_directory(folder);
    EXPECT_TRUE(zip.m_archiveFile.Open(source, platform::File::modeRead));
    for (const ArchiveEntry& entry : zip.m_entries) {
      zip.m_lastExtractDamaged = false;
      if (!zip.ExtractEntry(entry, platform::WideFromPath(folder))) continue;
      run.extracted[entry.name] = {ReadFileBytes(folder / fs::path(entry.name)), zip.m_lastExtractDamaged};
    }
    run.extractUnreadable = zip.m_unreadableBytes;
    zip.m_archiveFile.Close();
    EXPECT_TRUE(zip.EndExtraction());
    return run;
  }

  TempDir m_dir;
  RecordingMessageBoxes m_boxes;
  int m_runs = 0;
};

// Stored members large enough to be copied piece by piece, small ones
// copied through the window, deflated text: about 3.5 MiB in all.
std::vector<ZipMember> Members() {
  std::vector<ZipMember> members;
  for (int i = 0; i < 24; ++i) {
    ZipMember m;
    m.name = "m" + std::to_string(i) + (i % 3 == 1 ? ".txt" : ".bin");
    if (i % 3 == 1) {
      for (int k = 0; m.data.size() < 60000 + static_cast<std::size_t>(i) * 1000; ++k)
        m.data += "member " + std::to_string(i) + " line " + std::to_string(k) + "\n";
      m.deflate = true;
    } else {
      m.data = RandomBytes(i % 3 == 0 ? 300000 : 20000 + static_cast<std::size_t>(i) * 3000, 100 + i);
    }
    members.push_back(m);
  }
  return members;
}

// Each member's bytes in the archive: its local header to the next one.
std::pair<std::int64_t, std::int64_t> MemberSpan(const ZipLayout& z, std::size_t i) {
  const std::int64_t end = i + 1 < z.headerOffsets.size() ? z.headerOffsets[i + 1] : z.centralOffset;
  return {z.headerOffsets[i], end};
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

// One stretch that never reads: in the middle, from the middle to the end,
// and over the central directory the engine never needs. Compared with the
// same file with that stretch zeroed.
TEST_F(ZipUnreadable, StretchCostsOnlyTheMembersThatMeetIt) {
  const std::vector<ZipMember> members = Members();
  const ZipLayout z = BuildZip(members);
  const std::int64_t length = static_cast<std::int64_t>(z.bytes.size());
  const std::int64_t middle = PageDown(length / 2);
  struct Case {
    const char* name;
    std::int64_t from;
    std::int64_t to;
  };
  const Case cases[] = {
      {"a stretch in the middle", middle - 64 * kKiB, middle + 64 * kKiB},
      {"from the middle to the end", middle, length},
      {"the central directory", PageDown(z.centralOffset), length},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring zeroed = Put("zeroed.zip", ZeroStretch(z.bytes, c.from, c.to - c.from));
    const std::wstring failing = Put("failing.zip", z.bytes, {{c.from, c.to}});
    const Run expected = RunAll(zeroed, "zeroed");
    const Run got = RunAll(failing, "failing");

    std::set<std::wstring> outside;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto [from, to] = MemberSpan(z, i);
      if (to <= c.from || from >= c.to) outside.insert(Wide(members[i].name));
    }
    ASSERT_EQ(outside.size() < members.size(), c.from < z.centralOffset);

    // The preview lists what it lists for the zeroed file, every member
    // outside the stretch among them.
    EXPECT_EQ(got.listed, expected.listed);
    for (const std::wstring& name : outside)
      EXPECT_NE(std::find(got.listed.begin(), got.listed.end(), name), got.listed.end());

    // The rebuild writes the same archive; only the members outside the
    // stretch count as recovered, and they read back whole.
    EXPECT_TRUE(got.repaired == expected.repaired);
    EXPECT_EQ(got.count.found(), expected.count.found());
    EXPECT_EQ(got.count.recovered, static_cast<std::int64_t>(outside.size()));
    std::vector<std::pair<std::string, std::string>> whole;
    for (const ZipMember& m : members)
      if (outside.count(Wide(m.name))) whole.push_back({m.name, m.data});
    WriteFileBytes(m_dir / "check.zip", got.repaired);
    EXPECT_EQ(CheckWithPython((m_dir / "check.zip").string(), whole, false), "");

    // The extraction gives the same members whole; any other it writes is
    // marked damaged.
    for (const ZipMember& m : members) {
      const auto it = got.extracted.find(Wide(m.name));
      if (outside.count(Wide(m.name))) {
        ASSERT_NE(it, got.extracted.end()) << m.name;
        EXPECT_TRUE(it->second.first == m.data) << m.name;
        EXPECT_FALSE(it->second.second) << m.name;
      } else if (it != got.extracted.end()) {
        EXPECT_TRUE(it->second.second) << m.name;
      }
    }

    // The scan passes over member data without reading it; it reads what
    // lies where the next headers are looked for.
    if (c.to == length) {
      EXPECT_GT(got.previewUnreadable, 0);
    }
    EXPECT_GT(got.repairUnreadable, 0);
    EXPECT_EQ(expected.previewUnreadable + expected.repairUnreadable + expected.extractUnreadable, 0);
    platform::ClearReadFaults();
  }
  EXPECT_TRUE(m_boxes.Boxes().empty());
}

// Sectors that fail once or twice and then read, as on a dying disk: the
// retries get them, and no member is lost or damaged.
TEST_F(ZipUnreadable, SectorsThatReadOnARetryCostNothing) {
  const std::vector<ZipMember> members = Members();
  const ZipLayout z = BuildZip(members);
  const Run healthy = RunAll(Put("healthy.zip", z.bytes), "healthy");
  std::vector<platform::ReadFault> faults;
  for (std::size_t i = 0; i < members.size(); i += 4) {
    const std::int64_t at = PageDown(z.headerOffsets[i] + 10);
    faults.push_back({at, at + kPage, 1 + static_cast<int>(i % 2)});
  }
  const Run got = RunAll(Put("flaky.zip", z.bytes, faults), "flaky");
  EXPECT_EQ(got.listed, healthy.listed);
  EXPECT_TRUE(got.repaired == healthy.repaired);
  EXPECT_EQ(got.count.recovered, static_cast<std::int64_t>(members.size()));
  for (const ZipMember& m : members) {
    const auto it = got.extracted.find(Wide(m.name));
    ASSERT_NE(it, got.extracted.end()) << m.name;
    EXPECT_TRUE(it->second.first == m.data) << m.name;
    EXPECT_FALSE(it->second.second) << m.name;
  }
  EXPECT_EQ(got.previewUnreadable + got.repairUnreadable + got.extractUnreadable, 0);
}

// Nothing of the file reads: every step ends, finds nothing, shows no box
// and says how much could not be read.
TEST_F(ZipUnreadable, WhollyUnreadableFileEndsWithNothingFound) {
  const ZipLayout z = BuildZip(Members());
  const std::int64_t length = static_cast<std::int64_t>(z.bytes.size());
  const Run got = RunAll(Put("dead.zip", z.bytes, {{0, length}}), "dead");
  EXPECT_TRUE(got.listed.empty());
  EXPECT_EQ(got.count.found(), 0);
  EXPECT_TRUE(got.extracted.empty());
  EXPECT_GE(got.previewUnreadable, length);
  EXPECT_GE(got.repairUnreadable, length);
  EXPECT_TRUE(m_boxes.Boxes().empty());
}

// Another program cuts the source while the rebuild reads it: pages it
// loses under the view read as zeros, and no member that holds any of them
// is counted recovered (every member counted so reads back with its CRC).
// The first member's descriptor is damaged, so its sizes need the whole
// file and every member is rebuilt after the first pass, one progress
// message each; the cut comes at one of them and falls inside the data of
// a member a few places on, whose header the view may already hold.
TEST_F(ZipUnreadable, SourceCutWhileReadCountsNoZerosWhole) {
  std::vector<ZipMember> members{{.name = "streamed", .data = RandomBytes(20000, 299), .descriptor = true}};
  for (int i = 0; i < 40; ++i)
    members.push_back({.name = "s" + std::to_string(i), .data = RandomBytes(90000, 300 + i)});
  ZipLayout z = BuildZip(members);
  // The descriptor's compressed size no longer fits the data.
  const std::int64_t descriptor = z.dataOffsets[0] + static_cast<std::int64_t>(z.packed[0].size());
  z.bytes = ZeroStretch(z.bytes, descriptor + 8, 4);
  Zip probe;
  RecordingNotifyWindow counter;
  probe.m_hNotifyWnd = &counter;
  ASSERT_TRUE(probe.RepairArchive(Put("probe.zip", z.bytes), m_dir.Wide("Rep_probe.zip"), m_dir.Wide("Archive.txt")));
  const int firstPass = static_cast<int>(counter.Positions().size()) - static_cast<int>(members.size()) - 1;
  for (const int member : {3, 8, 15, 30}) {
    SCOPED_TRACE(testing::Message() << "cut at member " << member);
    WriteFileBytes(m_dir / "cut.zip", z.bytes);
    Zip zip;
    const std::int64_t cut = PageDown(z.dataOffsets[static_cast<std::size_t>(member) + 3] + 40000);
    ShrinkingSource window(m_dir / "cut.zip", firstPass + member, cut);
    zip.m_hNotifyWnd = &window;
    ASSERT_TRUE(zip.RepairArchive(m_dir.Wide("cut.zip"), m_dir.Wide("Rep_cut.zip"), m_dir.Wide("Archive.txt")));
    ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(m_dir / "cut.zip")), cut);
    std::string log;
    ASSERT_EQ(RunCommand("python3 -c " +
                             ShellQuote("import sys, zipfile\n"
                                        "z = zipfile.ZipFile(sys.argv[1])\n"
                                        "ok = 0\n"
                                        "for i in z.infolist():\n"
                                        "    try:\n"
                                        "        z.read(i)\n"
                                        "        ok += 1\n"
                                        "    except Exception:\n"
                                        "        pass\n"
                                        "print(ok, len(z.infolist()))\n") +
                             " " + ShellQuote((m_dir / "Rep_cut.zip").string()),
                         &log),
              0)
        << log;
    long intact = -1;
    long listed = -1;
    ASSERT_EQ(std::sscanf(log.c_str(), "%ld %ld", &intact, &listed), 2) << log;
    EXPECT_EQ(listed, zip.m_recovery.written());
    EXPECT_EQ(zip.m_recovery.recovered, intact);
    EXPECT_GE(zip.m_recovery.recovered, member);
  }
}
