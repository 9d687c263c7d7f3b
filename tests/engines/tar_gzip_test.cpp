#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>

#include "engines/tar.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/tar_writer.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr std::size_t kMiB = 1048576;
constexpr std::size_t kDamage = 70000;

class GzipRecovery : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }

  std::string Recover(const std::string& gz, bool* ok = nullptr) {
    WriteFileBytes(dir / "in.tar.gz", gz);
    engine.m_hNotifyWnd = &window;
    const bool result = engine.RecoverGzipToTar(dir.Wide("in.tar.gz"), dir.Wide("out.tar"));
    if (ok) *ok = result;
    return ReadFileBytes(dir / "out.tar");
  }
  // Names and data of the members that a collect finds in the recovered .tar.
  std::map<std::wstring, std::string> Members() {
    std::map<std::wstring, std::string> out;
    engine.m_bAdvanceScan = 1;
    EXPECT_TRUE(engine.CollectEntries(dir.Wide("out.tar")));
    fs::create_directory(dir / "X");
    EXPECT_TRUE(engine.m_archiveFile.Open(dir.Wide("out.tar"), platform::File::modeRead));
    for (const ArchiveEntry& e : engine.m_entries) {
      engine.ExtractEntry(e, dir.Wide("X"));
      out[e.name] = ReadFileBytes(dir / "X" / std::string(e.name.begin(), e.name.end()));
    }
    engine.m_archiveFile.Close();
    return out;
  }

  TempDir dir;
  tar engine;
  RecordingNotifyWindow window;
  RecordingMessageBoxes boxes;
};

// Members of mixed sizes whose data does not compress, so the deflate data
// is mostly stored blocks, and members of text that does.
TarBuilder MixedArchive(std::size_t count, std::uint32_t seed) {
  TarBuilder b;
  for (std::size_t i = 0; i < count; ++i) {
    std::string data = i % 3 == 2 ? std::string(20000 + i * 37, static_cast<char>('a' + i % 26))
                                  : RandomBytes(30000 + (i * 7919) % 90000, seed + static_cast<std::uint32_t>(i));
    b.Add({"m" + std::to_string(i) + ".bin", data});
  }
  return b;
}

}  // namespace

TEST_F(GzipRecovery, HealthyAndMultiMember) {
  const std::string tarBytes = MixedArchive(40, 1).Finish();
  ASSERT_GT(tarBytes.size(), 2 * kMiB);
  {
    SCOPED_TRACE("single member");
    bool ok = false;
    EXPECT_TRUE(Recover(GzipBytes(tarBytes), &ok) == tarBytes);
    EXPECT_TRUE(ok);
  }
  {
    SCOPED_TRACE("optional header fields");
    GzipOptions o;
    o.extra = std::string(258, 'e');  // length bytes 02 01
    o.name = "archive.tar";
    o.comment = "a comment";
    o.headerCrc = true;
    const std::string gz = GzipBytes(tarBytes.substr(0, 100000), o);
    ASSERT_EQ(static_cast<unsigned char>(gz[10]), 0x02);
    ASSERT_EQ(static_cast<unsigned char>(gz[11]), 0x01);
    EXPECT_TRUE(Recover(gz) == tarBytes.substr(0, 100000));
  }
  {
    SCOPED_TRACE("two members back to back");
    const std::size_t half = 1500000;
    const std::string gz = GzipBytes(tarBytes.substr(0, half)) + GzipBytes(tarBytes.substr(half));
    const std::string out = Recover(gz);
    EXPECT_TRUE(out == tarBytes) << out.size() << " vs " << tarBytes.size();
  }
}

TEST_F(GzipRecovery, DamagedSources) {
  const TarBuilder b = MixedArchive(60, 2);
  const std::string tarBytes = b.Finish();
  const std::string gz = GzipBytes(tarBytes, {.level = 1});
  ASSERT_GT(gz.size(), 2 * kMiB);
  {
    SCOPED_TRACE("cut short: a prefix of the data");
    const std::string out = Recover(gz.substr(0, gz.size() / 2));
    EXPECT_GT(out.size(), tarBytes.size() / 3);
    EXPECT_TRUE(tarBytes.compare(0, out.size(), out) == 0);
  }
  struct Case {
    const char* name;
    std::size_t at;
  };
  const Case cases[] = {
      {"damage in the first MiB", 300000},
      {"damage in the middle", gz.size() / 2},
      {"damage in the last MiB", gz.size() - 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = gz;
    // Longer than any stored block, so a block header is hit and decoding
    // fails there.
    OverwriteStretch(damaged, c.at, kDamage, '\0');
    const std::string out = Recover(damaged);
    // Decoding starts again after the damage: members wholly after it are
    // found with their data.
    const std::map<std::wstring, std::string> got = Members();
    int after = 0;
    for (std::size_t i = 0; i < 60; ++i) {
      const std::size_t memberStart = b.headerOffsets()[i];
      // Roughly where the member's bytes lie in the compressed stream.
      if (memberStart * 1.0 / tarBytes.size() < (c.at + 2.0 * kDamage) / gz.size()) continue;
      const std::wstring name = L"m" + std::to_wstring(i) + L".bin";
      if (i % 3 == 2) continue;  // text members may depend on data before them
      ASSERT_TRUE(got.count(name)) << i;
      std::string expected = tarBytes.substr(memberStart + 512, got.at(name).size());
      EXPECT_TRUE(got.at(name) == expected) << i;
      ++after;
    }
    EXPECT_GT(after, 0);
  }
}

TEST_F(GzipRecovery, DamagedSmallFileIsResynchronised) {
  // A .gz below 1 MiB damaged near its start: the members after the damage
  // are still recovered.
  TarBuilder b;
  for (int i = 0; i < 8; ++i) b.Add({"s" + std::to_string(i), RandomBytes(60000, 40 + i)});
  const std::string tarBytes = b.Finish();
  std::string gz = GzipBytes(tarBytes, {.level = 0});
  ASSERT_LT(gz.size(), kMiB);
  OverwriteStretch(gz, 40000, kDamage, '\0');
  Recover(gz);
  const auto got = Members();
  for (int i = 4; i < 8; ++i) {
    const std::wstring name = L"s" + std::to_wstring(i);
    ASSERT_TRUE(got.count(name)) << i;
    EXPECT_TRUE(got.at(name) == tarBytes.substr(b.headerOffsets()[i] + 512, 60000)) << i;
  }
}

TEST_F(GzipRecovery, MessagesAndEdges) {
  {
    SCOPED_TRACE("empty source");
    bool ok = false;
    EXPECT_TRUE(Recover("", &ok).empty());
    EXPECT_TRUE(ok);
    EXPECT_TRUE(fs::exists(dir / "out.tar"));
    ASSERT_EQ(window.messages.size(), 3u);
    EXPECT_EQ(window.messages[0].id, WM_PROGRESS_RANGE);
    EXPECT_EQ(window.Positions(), (std::vector<std::int64_t>{0, 1000}));
  }
  {
    SCOPED_TRACE("missing source");
    EXPECT_FALSE(engine.RecoverGzipToTar(dir.Wide("none.gz"), dir.Wide("o.tar")));
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, kAbortMessage);
  }
  {
    SCOPED_TRACE("stop: ends before the next decoder call");
    window = RecordingNotifyWindow();
    window.stopAfterPositions = 3;
    bool ok = false;
    const std::string tarBytes = MixedArchive(30, 3).Finish();
    const std::string out = Recover(GzipBytes(tarBytes, {.level = 0}), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.size(), 3u * 65536u);
    EXPECT_EQ(window.Positions().back(), 1000);
  }
  {
    SCOPED_TRACE("the header is skipped only as far as the bytes go");
    EXPECT_TRUE(Recover(std::string("\x1f\x8b\x08\x1c", 4)).empty());
    EXPECT_TRUE(Recover(std::string("\x1f\x8b\x08\x04\0\0\0\0\0\0\xff\xff", 12)).empty());
  }
}

TEST_F(GzipRecovery, DecoderSetUpFailureIsReported) {
  // zlib cannot get memory for its state: the recovery fails with the abort
  // message and the program goes on.
  tar::s_decoderAlloc = [](void*, unsigned, unsigned) -> void* { return nullptr; };
  bool ok = true;
  Recover(GzipBytes("data"), &ok);
  tar::s_decoderAlloc = nullptr;
  EXPECT_FALSE(ok);
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].text, kAbortMessage);
}
