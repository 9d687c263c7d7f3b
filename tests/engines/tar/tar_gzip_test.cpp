#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "engines/tar/tar.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/tar_writer.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr std::size_t kMiB = 1048576;
constexpr std::size_t kDamage = 70000;

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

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

namespace {

// A .tar.gz to damage, with what a perfect recovery could still return.
struct GzipArchive {
  std::string gz;
  std::vector<std::string> names;
  std::vector<std::string> data;
  std::vector<std::size_t> headers;  // tar offsets of the members' headers
};

// For every byte of `gz`, how many tar bytes its gzip members have produced
// once that byte is read (SIZE_MAX before a member's deflate data starts),
// and the offset where the deflate data of the member holding each byte
// starts.
struct OutputMap {
  std::vector<std::size_t> producedAfter;
  std::vector<std::size_t> deflateStart;
};

OutputMap MapOutput(const std::string& gz) {
  OutputMap map;
  map.producedAfter.assign(gz.size(), SIZE_MAX);
  map.deflateStart.assign(gz.size(), SIZE_MAX);
  std::size_t at = 0, produced = 0;
  while (at + 10 <= gz.size()) {
    const unsigned char flags = static_cast<unsigned char>(gz[at + 3]);
    std::size_t p = at + 10;
    if (flags & 0x04) p += 2 + static_cast<unsigned char>(gz[p]) + 256u * static_cast<unsigned char>(gz[p + 1]);
    if (flags & 0x08) p = gz.find('\0', p) + 1;
    if (flags & 0x10) p = gz.find('\0', p) + 1;
    if (flags & 0x02) p += 2;
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    std::string out(1 << 20, '\0');
    int ret = Z_OK;
    for (std::size_t i = p; i < gz.size() && ret == Z_OK; ++i) {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + i));
      zs.avail_in = 1;
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      ret = inflate(&zs, Z_NO_FLUSH);
      produced += out.size() - zs.avail_out;
      map.producedAfter[i] = produced;
      map.deflateStart[i] = p;
      at = i + 1;
    }
    inflateEnd(&zs);
    EXPECT_EQ(ret, Z_STREAM_END);
    at += 8;
  }
  return map;
}

// Members of text (deflated with back-references) and of random bytes
// (stored blocks), with a long name among them.
TarBuilder SaveTestTar(std::size_t count) {
  TarBuilder b(TarFlavor::kGnu);
  for (std::size_t i = 0; i < count; ++i) {
    std::string data;
    if (i % 2 == 0) {
      for (std::size_t line = 0; data.size() < 12000 + i * 997; ++line)
        data += "line " + std::to_string(line * 7 + i) + " of member " + std::to_string(i) + "\n";
    } else {
      data = RandomBytes(9000 + i * 1531, static_cast<std::uint32_t>(i));
    }
    b.Add({i == 3 ? std::string(130, 'L') + "/long.txt" : "dir/m" + std::to_string(i) + ".dat", data});
  }
  return b;
}

GzipArchive FromBuilder(const TarBuilder& b, std::size_t count, std::size_t split) {
  GzipArchive a;
  const std::string tarBytes = b.Finish();
  std::size_t member = 0;
  for (std::size_t h : b.headerOffsets()) {
    const std::string header = tarBytes.substr(h, 512);
    if (header[156] == 'L') continue;
    a.headers.push_back(h);
    a.names.push_back(member == 3 ? std::string(130, 'L') + "/long.txt" : "dir/m" + std::to_string(member) + ".dat");
    a.data.push_back(tarBytes.substr(h + 512, static_cast<std::size_t>(tar::ReadMemberSize(U(header)))));
    ++member;
  }
  EXPECT_EQ(member, count);
  if (split == 0) {
    a.gz = GzipBytes(tarBytes, {.name = "archive.tar"});
  } else {
    // Two gzip members, the second starting at a member's header.
    const std::size_t at = a.headers[split];
    a.gz = GzipBytes(tarBytes.substr(0, at), {.name = "archive.tar"}) + GzipBytes(tarBytes.substr(at));
  }
  return a;
}

// GNU tar's own archive of the same members, compressed by gzip (which
// keeps the file's name in the header).
GzipArchive FromGnuTar(const TarBuilder& b, std::size_t count, const TempDir& dir) {
  GzipArchive a = FromBuilder(b, count, 0);
  const fs::path src = dir / "gnu";
  fs::create_directories(src / "dir");
  fs::create_directories(src / std::string(130, 'L'));
  std::string list;
  for (std::size_t i = 0; i < a.names.size(); ++i) {
    WriteFileBytes(src / a.names[i], a.data[i]);
    list += " " + ShellQuote(a.names[i]);
  }
  const std::string tarPath = (dir / "gnu.tar").string();
  EXPECT_EQ(RunCommand("cd " + ShellQuote(src.string()) +
                       " && tar --format=gnu --mtime=@1700000000 --owner=0 --group=0 --numeric-owner -cf " +
                       ShellQuote(tarPath) + list + " && gzip -f " + ShellQuote(tarPath)),
            0);
  a.gz = ReadFileBytes(tarPath + ".gz");
  EXPECT_EQ(a.gz[3], 0x08);  // the name is in the header
  std::string blocks;
  EXPECT_EQ(RunCommand("gzip -dc " + ShellQuote(tarPath + ".gz") +
                           " | tar -tR -f - | grep -v NUL | sed 's/block \\([0-9]*\\):.*/\\1/'",
                       &blocks),
            0);
  a.headers.clear();
  std::istringstream in(blocks);
  for (std::size_t block; in >> block;) a.headers.push_back(block * 512);
  // tar -R gives the long name's entry; the member's own header follows it.
  a.headers[3] += 1024;
  EXPECT_EQ(a.headers.size(), a.names.size());
  return a;
}

}  // namespace

// The .tar a TAR.GZ save writes: standard readers take it whole, and every
// member that the damage left decodable comes back byte for byte.
TEST_F(GzipRecovery, SavedTarHoldsEveryDecodableMember) {
  const std::size_t count = 24;
  const TarBuilder b = SaveTestTar(count);
  const GzipArchive archives[] = {FromBuilder(b, count, 0), FromBuilder(b, count, 15), FromGnuTar(b, count, dir)};
  const char* archiveNames[] = {"one gzip member", "two gzip members", "GNU tar and gzip"};
  for (int ai = 0; ai < 3; ++ai) {
    const GzipArchive& a = archives[ai];
    const OutputMap map = MapOutput(a.gz);
    const std::size_t size = a.gz.size();
    struct Damage {
      const char* name;
      std::size_t from, to;  // bytes of the original made unusable
      std::string damaged;
    };
    std::vector<Damage> damages;
    damages.push_back({"1000 junk bytes in front", 0, 0, RandomBytes(1000, 9) + a.gz});
    for (std::size_t n : {16, 64}) {
      std::string d = a.gz;
      const std::string junk = RandomBytes(n, static_cast<std::uint32_t>(n));
      d.replace(0, n, junk);
      damages.push_back({n == 16 ? "first 16 bytes overwritten" : "first 64 bytes overwritten", 0, n, d});
    }
    {
      std::string d = a.gz;
      const std::size_t at = size / 2 / 4096 * 4096;
      OverwriteStretch(d, at, 4096, '\0');
      damages.push_back({"4 KiB zeroed in the middle", at, at + 4096, d});
    }
    for (const int percent : {50, 90}) {
      const std::size_t at = size * static_cast<std::size_t>(percent) / 100;
      damages.push_back({percent == 50 ? "cut at 50 %" : "cut at 90 %", at, size, a.gz.substr(0, at)});
    }
    if (ai == 1) {
      // Damage in the deflated text of the last member of the first gzip
      // member: that member comes out short, and the next gzip member
      // starts with the header the repair must not pass over.
      const std::size_t last = a.headers[14] + 512;
      std::size_t from = 0;
      while (map.producedAfter[from] == SIZE_MAX || map.producedAfter[from] < last) ++from;
      std::size_t to = from;
      while (map.producedAfter[to] < last + a.data[14].size()) ++to;
      std::string d = a.gz;
      const std::size_t at = from + (to - from) / 8;
      d.replace(at, 64, RandomBytes(64, 4));
      damages.push_back({"the first gzip member's last member damaged", at, at + 64, d});
    }
    for (const Damage& damage : damages) {
      SCOPED_TRACE(std::string(archiveNames[ai]) + ", " + damage.name);
      WriteFileBytes(dir / "in.tar.gz", damage.damaged);
      engine.m_hNotifyWnd = &window;
      engine.m_bAdvanceScan = 0;
      ASSERT_TRUE(engine.RepairGzipArchive(dir.Wide("in.tar.gz"), dir.Wide("saved.tar"), dir.Wide("work.tar")));
      EXPECT_FALSE(fs::exists(dir / "work.tar"));
      const std::string saved = (dir / "saved.tar").string();
      std::string listing;
      EXPECT_EQ(RunCommand("tar -tf " + ShellQuote(saved), &listing), 0) << listing;
      const fs::path x = dir / "x";
      fs::remove_all(x);
      fs::create_directories(x);
      EXPECT_EQ(RunCommand("cd " + ShellQuote(x.string()) + " && tar -xf " + ShellQuote(saved) + " 2>&1"), 0);
      int expected = 0;
      for (std::size_t m = 0; m < a.names.size(); ++m) {
        // The member needs every byte from its gzip member's deflate start to
        // the one that produces its last data byte.
        const std::size_t last = a.headers[m] + 512 + a.data[m].size();
        std::size_t i = 0;
        while (i < size && (map.producedAfter[i] == SIZE_MAX || map.producedAfter[i] < last)) ++i;
        ASSERT_LT(i, size);
        if (damage.to > damage.from && map.deflateStart[i] < damage.to && i >= damage.from) continue;
        ++expected;
        EXPECT_TRUE(ReadFileBytes(x / a.names[m]) == a.data[m]) << a.names[m];
      }
      // Overwriting a single member's first 64 bytes reaches its deflate data.
      if (ai == 1 || damage.to != 64) {
        EXPECT_GT(expected, 0);
      }
      EXPECT_EQ(engine.m_recovery.lost, 0);
    }
  }
}

// A healthy .tar.gz comes back as the TAR it holds, however small: members
// that are themselves TARs and old GNU sparse members among them.
TEST_F(GzipRecovery, HealthyArchiveComesBackUnchanged) {
  TarBuilder inner;
  inner.Add({"inner.txt", "inside"});
  TarBuilder b;
  b.Add({"a.txt", "alpha"});
  b.Add({"nested.tar", inner.Finish()});
  b.Add({"z.txt", "zulu"});
  const fs::path src = dir / "sparse";
  fs::create_directories(src);
  {
    std::ofstream f(src / "holes.bin", std::ios::binary);
    for (int i = 0; i < 30; ++i) {
      f.seekp(i * 50000);
      const std::string data = RandomBytes(2000 + i, 70 + i);
      f.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
  }
  const std::string sparseTar = (dir / "sparse.tar").string();
  ASSERT_EQ(RunCommand("cd " + ShellQuote(src.string()) + " && tar --sparse --format=gnu -cf " + ShellQuote(sparseTar) +
                       " holes.bin"),
            0);
  const std::string tars[] = {b.Finish(), ReadFileBytes(sparseTar), MixedArchive(30, 5).Finish()};
  for (const std::string& tarBytes : tars) {
    WriteFileBytes(dir / "in.tar.gz", GzipBytes(tarBytes, {.name = "in.tar"}));
    engine.m_hNotifyWnd = &window;
    engine.m_bAdvanceScan = 1;
    ASSERT_TRUE(engine.RepairGzipArchive(dir.Wide("in.tar.gz"), dir.Wide("saved.tar"), dir.Wide("work.tar")));
    const std::string saved = ReadFileBytes(dir / "saved.tar");
    ASSERT_FALSE(saved.empty());
    EXPECT_TRUE(tarBytes.compare(0, saved.size(), saved) == 0);
    EXPECT_EQ(tarBytes.find_first_not_of('\0', saved.size()), std::string::npos);
  }
  const fs::path x = dir / "x";
  fs::create_directories(x);
  WriteFileBytes(dir / "in.tar.gz", GzipBytes(tars[1]));
  ASSERT_TRUE(engine.RepairGzipArchive(dir.Wide("in.tar.gz"), dir.Wide("saved.tar"), dir.Wide("work.tar")));
  ASSERT_EQ(RunCommand("cd " + ShellQuote(x.string()) + " && tar -xf " + ShellQuote((dir / "saved.tar").string())), 0);
  EXPECT_EQ(
      RunCommand("cmp " + ShellQuote((src / "holes.bin").string()) + " " + ShellQuote((x / "holes.bin").string())), 0);
}

// A restart that lands on a member header skips it. Without that, the
// restarts behind junk would reach this header's extra field, which holds
// what decodes as a stored block of 2000 bytes: it would pass for decoded
// data and carry the restarts past the member's first block.
TEST_F(GzipRecovery, RestartSkipsTheMemberHeaderItLandsOn) {
  const TarBuilder b = MixedArchive(12, 8);
  const std::string tarBytes = b.Finish();
  const std::string storedBlock("\x00\xd0\x07\x2f\xf8", 5);
  const std::string gz = RandomBytes(1000, 12) + GzipBytes(tarBytes, {.extra = storedBlock + "pad"});
  WriteFileBytes(dir / "in.tar.gz", gz);
  engine.m_hNotifyWnd = &window;
  engine.m_bAdvanceScan = 0;
  ASSERT_TRUE(engine.RepairGzipArchive(dir.Wide("in.tar.gz"), dir.Wide("saved.tar"), dir.Wide("work.tar")));
  const std::string saved = ReadFileBytes(dir / "saved.tar");
  EXPECT_TRUE(tarBytes.compare(0, saved.size(), saved) == 0);
  EXPECT_EQ(engine.m_recovery.recovered, 12);
}

// What the decoder produced before it met the damage reaches the output,
// up to the last byte the damage leaves decodable.
TEST_F(GzipRecovery, OutputBeforeTheDamageIsKept) {
  std::string text;
  for (int line = 0; text.size() < 400000; ++line)
    text += "record " + std::to_string(line * 31 % 977) + " of the log\n";
  TarBuilder b;
  b.Add({"log.txt", text});
  const std::string tarBytes = b.Finish();
  const std::string gz = GzipBytes(tarBytes);
  const OutputMap map = MapOutput(gz);
  for (const std::size_t at : {gz.size() / 3, gz.size() / 2, gz.size() - 300}) {
    SCOPED_TRACE(at);
    std::string damaged = gz;
    damaged.replace(at, 32, RandomBytes(32, static_cast<std::uint32_t>(at)));
    const std::string out = Recover(damaged);
    const std::size_t intact = map.producedAfter[at - 1];
    ASSERT_GE(out.size(), intact);
    EXPECT_TRUE(out.compare(0, intact, tarBytes, 0, intact) == 0);
  }
}

// A source that another program cuts short while it is read ends the
// recovery as the end of the file would.
TEST_F(GzipRecovery, SourceThatShrinksEndsTheRun) {
  class Cutter : public RecordingNotifyWindow {
   public:
    explicit Cutter(fs::path path, std::uintmax_t keep) : m_path(std::move(path)), m_keep(keep) {}
    platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override {
      if (message == WM_PROGRESS_POS && ++m_positions == 1) fs::resize_file(m_path, m_keep);
      // A run that spins would send messages without end.
      if (m_positions > 1000000) platform::SetRunning(0);
      return RecordingNotifyWindow::SendMessage(message, wParam, lParam);
    }
    int m_positions = 0;

   private:
    fs::path m_path;
    std::uintmax_t m_keep;
  };
  const std::string tarBytes = MixedArchive(60, 4).Finish();
  std::string gz = GzipBytes(tarBytes, {.level = 1});
  OverwriteStretch(gz, gz.size() / 4, kDamage, '\0');
  ASSERT_GT(gz.size(), 2 * kMiB);
  for (const std::uintmax_t keep : {std::uintmax_t{0}, std::uintmax_t{1500000}}) {
    SCOPED_TRACE(keep);
    WriteFileBytes(dir / "in.tar.gz", gz);
    Cutter cutter(dir / "in.tar.gz", keep);
    engine.m_hNotifyWnd = &cutter;
    EXPECT_TRUE(engine.RecoverGzipToTar(dir.Wide("in.tar.gz"), dir.Wide("out.tar")));
    EXPECT_LT(cutter.m_positions, 1000000);
    const std::string out = ReadFileBytes(dir / "out.tar");
    EXPECT_TRUE(tarBytes.compare(0, std::min<std::size_t>(out.size(), 100000), out, 0,
                                 std::min<std::size_t>(out.size(), 100000)) == 0);
  }
}
