// Members written as their folder decodes: the same members and bytes as
// the folder decoded whole, damaged or not, memory that does not grow with
// the folder, and a stop inside a folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engines/sevenz/seven_z.h"
#include "engines/sevenz/sz_archive.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/child_memory.h"
#include "tests/support/recorders.h"
#include "tests/support/seven_z_builder.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// What one member gave: whole or not, and its bytes when whole.
struct Given {
  bool whole = false;
  std::string bytes;
  bool operator==(const Given&) const = default;
};

// Every file of `archive` through the folder cache, which decodes each
// folder whole.
std::vector<Given> ThroughFolderCache(const std::string& archive) {
  CBufInStream stream(reinterpret_cast<const Byte*>(archive.data()), archive.size());
  CSzArEx db;
  SzArEx_Init(&db);
  std::vector<Given> out;
  if (SzArEx_Open(&db, &stream, &g_SzAlloc, &g_SzAlloc) != SZ_OK) return out;
  std::uint32_t blockIndex = kSzNoFolder;
  Byte* buffer = nullptr;
  std::size_t bufferSize = 0;
  for (std::uint32_t i = 0; i < db.db.NumFiles; ++i) {
    std::size_t offset = 0, size = 0;
    const SRes res =
        SzArEx_Extract(&db, &stream, i, &blockIndex, &buffer, &bufferSize, &offset, &size, &g_SzAlloc, &g_SzAlloc);
    Given g;
    g.whole = res == SZ_OK;
    if (g.whole && size != 0) g.bytes.assign(reinterpret_cast<const char*>(buffer) + offset, size);
    out.push_back(g);
  }
  g_SzAlloc.Free(nullptr, buffer);
  SzArEx_Free(&db, &g_SzAlloc);
  return out;
}

// The same files through the member stream.
std::vector<Given> ThroughMemberStream(const std::string& archive) {
  CBufInStream stream(reinterpret_cast<const Byte*>(archive.data()), archive.size());
  CSzArEx db;
  SzArEx_Init(&db);
  std::vector<Given> out;
  if (SzArEx_Open(&db, &stream, &g_SzAlloc, &g_SzAlloc) != SZ_OK) return out;
  {
    SzMemberStream members(&db, &stream, &g_SzAlloc);
    for (std::uint32_t i = 0; i < db.db.NumFiles; ++i) {
      Given g;
      std::uint64_t size = 0;
      g.whole = members.Begin(i, &size) == SZ_OK;
      for (std::span<const Byte> piece; g.whole;) {
        g.whole = members.Next(&piece) == SZ_OK;
        if (piece.empty()) break;
        g.bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      }
      if (!g.whole) g.bytes.clear();
      out.push_back(g);
    }
  }
  SzArEx_Free(&db, &g_SzAlloc);
  return out;
}

class SzMemberStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetRunning(1);
    fs::create_directories(dir_ / "src");
    // Sizes around the decoder's 1 MiB output piece: members that end
    // inside a piece, span several, or are a few bytes.
    const std::size_t sizes[] = {1, 300000, 3, 1200000, 65536, kMiB + 17, 40000, 1, 500000, 123457};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const std::string name = "m" + std::to_string(i) + ".bin";
      // Every third member random bytes, which hold the branch opcodes the
      // filters convert; the others text.
      const std::uint32_t seed = 500 + static_cast<std::uint32_t>(i);
      sources_.push_back(i % 3 == 1 ? RandomBytes(sizes[i], seed) : SzTextBytes(sizes[i], seed));
      names_.push_back(name);
      WriteFileBytes(dir_ / "src" / name, sources_.back());
      inputs_ += name + " ";
    }
  }
  void TearDown() override { platform::SetRunning(0); }

  std::string Make(const std::string& switches, std::size_t members = 0) {
    std::string inputs = inputs_;
    if (members != 0) {
      inputs.clear();
      for (std::size_t i = 0; i < members; ++i) inputs += names_[i] + " ";
    }
    fs::remove(dir_ / "src" / "a.7z");
    const std::string bytes = ReadFileBytes(Make7zz(dir_ / "src", "a.7z", switches + " -mx=1 -ms=on", inputs));
    fs::remove(dir_ / "src" / "a.7z");
    return bytes;
  }

  std::wstring W(const fs::path& p) const { return platform::WideFromPath(p); }

  TempDir dir_;
  std::vector<std::string> sources_;
  std::vector<std::string> names_;
  std::string inputs_;
};

}  // namespace

TEST_F(SzMemberStreams, DamagedOrNotGiveWhatTheWholeFolderGives) {
  // One solid folder of about 3.3 MiB per method, and one of its first
  // three members (below the 1 MiB piece, where a branch filter's failing
  // call still counts), damaged at a point of its packed bytes (none:
  // undamaged). The member stream and the engine
  // give exactly the members the folder decoded whole gives, byte for
  // byte: those before the damage, not the one it falls in nor any later
  // one, and no file of theirs is left.
  struct Damage {
    const char* name;
    double at;  // fraction of the packed bytes; < 0: none
    std::size_t length;
  };
  const Damage damages[] = {
      {"none", -1, 0},
      {"first bytes", 0.0, 64},
      {"a third in", 0.33, 4096},
      {"past the middle", 0.6, 16},
      {"near the end", 0.97, 64},
      {"last byte", 1.0, 1},
      {"4 KiB in the middle", 0.5, 4096},
  };
  struct Method {
    const char* switches;
    std::size_t members;  // 0: all
  };
  const Method methods[] = {{"-m0=LZMA2", 0},         {"-m0=LZMA", 0},         {"-m0=BCJ -m1=LZMA", 0},
                            {"-m0=ARM -m1=LZMA2", 0}, {"-m0=BCJ -m1=Copy", 0}, {"-mf=BCJ2", 0},
                            {"-m0=BCJ -m1=LZMA", 3},  {"-m0=ARM -m1=LZMA2", 3}};
  for (const Method& m : methods) {
    const std::string archive = Make(m.switches, m.members);
    const std::string switches = std::string(m.switches) + (m.members != 0 ? " small" : "");
    const std::size_t count = m.members != 0 ? m.members : names_.size();
    for (const Damage& d : damages) {
      SCOPED_TRACE(switches + ", damage " + d.name);
      std::string damaged = archive;
      if (d.at >= 0) {
        const SzByteRange pack = SzFolderPackRange(damaged, names_[0]);
        const std::size_t at = std::min<std::size_t>(pack.offset + static_cast<std::size_t>(pack.size * d.at),
                                                     pack.offset + pack.size - d.length);
        for (std::size_t k = 0; k < d.length; ++k) damaged[at + k] = static_cast<char>(damaged[at + k] ^ 0x5A);
      }
      const std::vector<Given> expected = ThroughFolderCache(damaged);
      ASSERT_EQ(expected.size(), count);
      if (d.at < 0) {
        for (std::size_t i = 0; i < count; ++i)
          EXPECT_TRUE(expected[i].whole && expected[i].bytes == sources_[i]) << names_[i];
      }
      const std::vector<Given> streamed = ThroughMemberStream(damaged);
      ASSERT_EQ(streamed.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(streamed[i] == expected[i]) << names_[i] << (expected[i].whole ? " whole" : " not whole");

      const fs::path archivePath = dir_ / "a.7z";
      WriteFileBytes(archivePath, damaged);
      const fs::path root = dir_ / "out" / (switches + d.name);
      fs::create_directories(root.parent_path());
      sevenZ engine;
      ASSERT_TRUE(engine.RepairArchive(W(archivePath), W(root)));
      std::vector<std::wstring> lost;
      std::int64_t whole = 0;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (!expected[i].whole) {
          EXPECT_FALSE(fs::exists(root / names_[i])) << names_[i];
          lost.push_back(platform::WideFromPath(names_[i]));
          continue;
        }
        EXPECT_TRUE(ReadFileBytes(root / names_[i]) == expected[i].bytes) << names_[i];
        whole += expected[i].bytes == sources_[i] ? 1 : 0;
      }
      EXPECT_EQ(engine.m_recovery.lostNames, lost);
      EXPECT_EQ(engine.m_recovery.recovered, whole);
      EXPECT_EQ(engine.m_recovery.recovered + engine.m_recovery.damaged + engine.m_recovery.lost,
                static_cast<std::int64_t>(count));
    }
  }
}

TEST_F(SzMemberStreams, MemoryDoesNotGrowWithTheFolder) {
  // A 96 MiB solid folder with a 1 MiB dictionary: the repair holds the
  // dictionary and its pieces, never the folder (which alone would be 96).
  const std::string block = SzTextBytes(kMiB / 2, 77);
  fs::create_directories(dir_ / "big");
  for (const auto& [name, halves] : {std::pair<const char*, int>{"a.bin", 80}, {"b.bin", 112}}) {
    std::string bytes;
    for (int i = 0; i < halves; ++i) bytes += block;
    WriteFileBytes(dir_ / "big" / name, bytes);
  }
  const fs::path archive = Make7zz(dir_ / "big", "big.7z", "-m0=LZMA2 -md=1m -mx=1 -ms=on", "a.bin b.bin");
  fs::remove(dir_ / "big" / "a.bin");
  fs::remove(dir_ / "big" / "b.bin");
  const fs::path root = dir_ / "bigout";
  const long peak = ChildPeakGrowthMiB([&] { (void)sevenZ().RepairArchive(W(archive), W(root)); });
  EXPECT_GE(peak, 0);
  EXPECT_LT(peak, 40);
  EXPECT_EQ(fs::file_size(root / "a.bin"), 40 * kMiB);
  EXPECT_EQ(fs::file_size(root / "b.bin"), 56 * kMiB);
  const std::string b = ReadFileBytes(root / "b.bin");
  EXPECT_TRUE(b.substr(0, kMiB / 2) == block && b.substr(b.size() - kMiB / 2) == block);
}

TEST_F(SzMemberStreams, StopInsideAFolderKeepsTheMembersBeforeIt) {
  const std::string archive = Make("-m0=LZMA2");
  const fs::path archivePath = dir_ / "a.7z";
  WriteFileBytes(archivePath, archive);

  // Stopped at member m4's turn: m0 to m3 are whole, m4's file is made and
  // left empty, nothing after it is made, and the repair fails.
  {
    RecordingNotifyWindow window;
    window.stopAfterPositions = 5;
    const fs::path root = dir_ / "stop-at-m4";
    fs::create_directories(root);
    sevenZ engine;
    engine.m_hNotifyWnd = &window;
    EXPECT_FALSE(engine.RepairArchive(W(archivePath), W(root)));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(ReadFileBytes(root / names_[i]) == sources_[i]) << names_[i];
    EXPECT_EQ(fs::file_size(root / names_[4]), 0u);
    for (std::size_t i = 5; i < names_.size(); ++i) EXPECT_FALSE(fs::exists(root / names_[i])) << names_[i];
    EXPECT_EQ(engine.m_recovery.recovered, 4);
  }

  // The member stream polls the flag while it decodes up to a member.
  {
    CBufInStream stream(reinterpret_cast<const Byte*>(archive.data()), archive.size());
    CSzArEx db;
    SzArEx_Init(&db);
    ASSERT_EQ(SzArEx_Open(&db, &stream, &g_SzAlloc, &g_SzAlloc), SZ_OK);
    {
      SzMemberStream members(&db, &stream, &g_SzAlloc);
      std::uint64_t size = 0;
      ASSERT_EQ(members.Begin(0, &size), SZ_OK);
      platform::SetRunning(0);
      EXPECT_EQ(members.Begin(3, &size), SZ_ERROR_PROGRESS);
      platform::SetRunning(1);
      ASSERT_EQ(members.Begin(3, &size), SZ_OK);
      std::string bytes;
      for (std::span<const Byte> piece; members.Next(&piece) == SZ_OK && !piece.empty();)
        bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      EXPECT_TRUE(bytes == sources_[3]);
    }
    SzArEx_Free(&db, &g_SzAlloc);
  }
}

TEST_F(SzMemberStreams, StopWhileAMemberIsWritten) {
  // A member of 128 MiB after a small one; the flag is cleared once its
  // file has bytes. Seen while it is written, its file is left empty and
  // the repair fails; should the member be done first, it is whole and the
  // loop ends at the next member. Either way the member before is whole
  // and nothing after is made.
  fs::create_directories(dir_ / "long");
  WriteFileBytes(dir_ / "long" / "a.txt", sources_[1]);
  {
    const std::string block = SzTextBytes(kMiB, 5);
    std::string big;
    for (int i = 0; i < 128; ++i) big += block;
    WriteFileBytes(dir_ / "long" / "b.bin", big);
  }
  WriteFileBytes(dir_ / "long" / "c.txt", "charlie");
  const fs::path archive = Make7zz(dir_ / "long", "long.7z", "-m0=LZMA2 -md=4m -mx=1 -ms=on", "a.txt b.bin c.txt");
  fs::remove(dir_ / "long" / "b.bin");

  const fs::path root = dir_ / "stop-long";
  fs::create_directories(root);
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    std::error_code ec;
    while (!done.load()) {
      if (fs::file_size(root / "b.bin", ec) > 0 && !ec) {
        platform::SetRunning(0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  sevenZ engine;
  const bool ok = engine.RepairArchive(W(archive), W(root));
  done = true;
  stopper.join();
  EXPECT_TRUE(ReadFileBytes(root / "a.txt") == sources_[1]);
  EXPECT_FALSE(fs::exists(root / "c.txt"));
  if (ok) {
    EXPECT_EQ(fs::file_size(root / "b.bin"), 128 * kMiB);
    EXPECT_EQ(engine.m_recovery.recovered, 2);
  } else {
    EXPECT_EQ(fs::file_size(root / "b.bin"), 0u);
    EXPECT_EQ(engine.m_recovery.recovered, 1);
  }
}
