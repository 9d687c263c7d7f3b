// The ZIP scan: which offsets are recorded, the entries made from them, the
// messages sent and the stop rule. A byte-by-byte model of the first pass
// checks the engine's faster search on random inputs full of signatures.
#include <gtest/gtest.h>

#include <random>

#include "engines/zip.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/zip_writer.h"

// Members are written with designated initializers; the fields left out
// keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace testing_support;

namespace {

constexpr std::int64_t kMiB = 1048576;

bool SignatureAt(const std::string& f, std::int64_t i) {
  return f[i] == 'P' && f[i + 1] == 'K' && f[i + 2] == 3 && f[i + 3] == 4;
}
std::uint32_t Le(const std::string& f, std::int64_t i, int width) {
  std::uint32_t v = 0;
  for (int b = width - 1; b >= 0; --b) v = v << 8 | static_cast<unsigned char>(f[i + b]);
  return v;
}

// The first pass walked one offset at a time, as the scan is defined.
struct FirstPass {
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> positions;
  bool stopped = false;
};

FirstPass ModelFirstPass(const std::string& f, int stopAfterPositions = 0) {
  FirstPass r;
  const std::int64_t F = static_cast<std::int64_t>(f.size());
  bool running = true;
  auto send = [&](std::int64_t p) {
    r.positions.push_back(static_cast<std::uint32_t>(Thousandths(p, F)));
    if (stopAfterPositions > 0 && static_cast<int>(r.positions.size()) >= stopAfterPositions) running = false;
  };
  const std::int64_t chunkCount = F / kMiB;
  std::int64_t counter = 0, P = 0;
  while (counter < chunkCount) {
    if (!running) return r.stopped = true, r;
    const std::int64_t chunkStart = P;
    std::int64_t j = 0;
    bool jumped = false;
    while (j <= kMiB - 31 && !jumped) {
      if (!running) return r.stopped = true, r;
      const std::int64_t at = chunkStart + j;
      if (SignatureAt(f, at)) {
        const bool ok = Le(f, at + 4, 2) < 0x8000 && Le(f, at + 6, 2) < 0x8000 && Le(f, at + 28, 2) < 0x8000 &&
                        Le(f, at + 26, 2) <= 1024;
        if (ok) {
          r.offsets.push_back(at);
          std::int64_t c = Le(f, at + 18, 4);
          if (c == 0xFFFFFFFF) c = 0;  // a zip64 marker, not a size
          const std::int64_t k = (j + 30 + c) / kMiB;
          if (k == 0) {
            j += 30 + c;
            P += 30 + c;
          } else {
            jumped = true;
            P = chunkStart + k * kMiB;
            counter += k;
          }
        } else {
          j += 30;
          P += 30;
        }
        send(P);
      } else {
        ++j;
        ++P;
        if (P % 10000 == 0) send(P);
      }
    }
    if (!jumped) ++counter;
  }
  const std::int64_t T = F - P;
  for (std::int64_t t = 0; T > 0 && t <= T - 4;) {
    if (!running) return r.stopped = true, r;
    if (SignatureAt(f, P + t)) {
      r.offsets.push_back(P + t);
      t += 4;
      send(P + t);
    } else {
      ++t;
      if ((P + t) % 10000 == 0) send(P + t);
    }
  }
  return r;
}

// Random bytes with local headers planted at random places, some passing
// the candidate test, some not, with sizes that jump within and across
// chunks. Some are put in the last 30 bytes of a chunk.
std::string PlantedFile(std::uint32_t seed, std::int64_t size) {
  std::mt19937 rng(seed);
  std::string f = RandomBytes(static_cast<std::size_t>(size), seed);
  auto plant = [&](std::int64_t at) {
    if (at < 0 || at + 30 > size) return;
    const std::uint16_t version = rng() % 8 == 0 ? 0x8000 : rng() % 60;
    const std::uint16_t nameLength = static_cast<std::uint16_t>(rng() % 1100);
    std::uint32_t compressed;
    switch (rng() % 4) {
      case 0: compressed = rng() % 64; break;
      case 1: compressed = rng() % 200000; break;
      case 2: compressed = rng() % (3 * kMiB); break;
      default: compressed = rng(); break;
    }
    const std::string h = LocalHeaderBytes(version, static_cast<std::uint16_t>(rng() % 16), compressed, rng(),
                                           nameLength, static_cast<std::uint16_t>(rng() % 40));
    f.replace(static_cast<std::size_t>(at), h.size(), h);
  };
  const int count = 40 + static_cast<int>(rng() % 200);
  for (int i = 0; i < count; ++i) plant(static_cast<std::int64_t>(rng() % size));
  for (std::int64_t c = 1; c * kMiB < size; ++c) plant(c * kMiB - 30 + static_cast<std::int64_t>(rng() % 30));
  // Runs of "PK" and bare signatures keep the search busy.
  for (int i = 0; i < 50; ++i) {
    const std::int64_t at = rng() % (size - 8);
    f.replace(static_cast<std::size_t>(at), 6, rng() % 2 ? std::string("PKPK\3\4", 6) : std::string("PK\3\4PK", 6));
  }
  return f;
}

class ZipScan : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }

  std::wstring Put(const std::string& bytes, const std::string& name = "a.zip") {
    WriteFileBytes(m_dir / name, bytes);
    return m_dir.Wide(name);
  }

  TempDir m_dir;
};

}  // namespace

TEST_F(ZipScan, FirstPassMatchesByteWiseWalk) {
  struct Input {
    const char* name;
    std::string bytes;
  };
  std::vector<Input> inputs;
  inputs.push_back({"zeros over two chunks", std::string(2 * kMiB + 12345, '\0')});
  inputs.push_back({"small random", PlantedFile(7, 300000)});
  for (std::uint32_t seed = 1; seed <= 6; ++seed)
    inputs.push_back({"planted", PlantedFile(seed, kMiB * (1 + seed % 3) + 777 * seed)});
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    SCOPED_TRACE(::testing::Message() << "size " << in.bytes.size());
    const FirstPass model = ModelFirstPass(in.bytes);
    Zip zip;
    RecordingNotifyWindow window;
    zip.m_hNotifyWnd = &window;
    ASSERT_TRUE(zip.CollectEntries(Put(in.bytes)));
    EXPECT_EQ(zip.m_headerOffsets, model.offsets);
    // Messages: the range, the first pass, one position per recorded
    // header, then 1000.
    std::vector<std::int64_t> expected = model.positions;
    const std::int64_t n = static_cast<std::int64_t>(model.offsets.size());
    for (std::int64_t i = 0; i < n; ++i) expected.push_back(Thousandths(i, n));
    expected.push_back(1000);
    ASSERT_FALSE(window.messages.empty());
    EXPECT_EQ(window.messages.front().id, platform::WM_PROGRESS_RANGE);
    EXPECT_EQ(window.messages.front().lParam, 1000);
    EXPECT_EQ(window.Positions(), expected);
    EXPECT_EQ(window.Count(platform::WM_ADD_ENTRY), 0);
  }
}

TEST_F(ZipScan, StopDuringFirstPassEndsWithNoEntries) {
  std::string f = RandomBytes(2 * kMiB + 5000, 11);
  for (std::int64_t at : {std::int64_t{5000}, kMiB - 20, 3 * kMiB / 2}) {
    const std::string h = LocalHeaderBytes(20, 0, 100, 100, 1, 0);
    f.replace(static_cast<std::size_t>(at), h.size(), h);
  }
  f.replace(2 * kMiB + 2000, 4, std::string("PK\3\4", 4));
  const int total = static_cast<int>(ModelFirstPass(f).positions.size());
  ASSERT_GT(total, 20);
  for (int stopAt : {1, 5, total / 2, total - 1, total}) {
    SCOPED_TRACE(stopAt);
    platform::SetRunning(1);
    const FirstPass model = ModelFirstPass(f, stopAt);
    Zip zip;
    RecordingNotifyWindow window;
    window.stopAfterPositions = stopAt;
    zip.m_hNotifyWnd = &window;
    EXPECT_TRUE(zip.PreviewArchive(Put(f)));
    EXPECT_EQ(zip.m_headerOffsets, model.offsets);
    std::vector<std::int64_t> expected = model.positions;
    expected.push_back(1000);
    EXPECT_EQ(window.Positions(), expected);
    EXPECT_TRUE(zip.m_entries.empty());
    EXPECT_FALSE(zip.m_archiveFile.IsOpen());
  }
}

TEST_F(ZipScan, ChunkEdgesAndJumps) {
  struct Plant {
    std::int64_t at;
    std::uint32_t compressed;
    std::uint16_t nameLength;
    bool bare = false;  // the signature alone, over whatever lies there
  };
  struct Case {
    const char* name;
    std::int64_t size;
    std::vector<Plant> plants;
    std::vector<std::int64_t> recorded;
  };
  const Case cases[] = {
      {"header in the last 30 bytes of a chunk is found once, by the next chunk",
       3 * kMiB,
       {{kMiB - 30, 0, 1}, {2 * kMiB - 1, 0, 1}},
       {kMiB - 30, 2 * kMiB - 1}},
      {"jump across chunks skips what lies wholly inside the data",
       4 * kMiB,
       {{100, 2200000, 1}, {1500000, 0, 1}, {2150000, 0, 1}},
       {100, 2150000}},
      {"back to back: the jump lands name + extra short, the search walks on",
       2 * kMiB,
       {{10, 100, 5}, {145, 50, 3}},
       {10, 145}},
      {"rejected candidate skips 30 bytes",
       2 * kMiB,
       {{1000, 0, 1025}, {1010, 0, 0, true}, {1030, 0, 1}},
       {1030}},
      {"data running past the end of the file ends the first pass",
       2 * kMiB + 100,
       {{500, 0xFFFFFF00, 1}, {kMiB + 10, 0, 1}},
       {500}},
      {"a zip64 marker size is not jumped: later members are found",
       2 * kMiB + 100,
       {{500, 0xFFFFFFFF, 1}, {kMiB + 10, 0, 1}},
       {500, kMiB + 10}},
      {"below 1 MiB every signature counts, even inside headers",
       5000,
       {{100, 0, 1025}, {110, 0, 0, true}},
       {100, 110}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f(static_cast<std::size_t>(c.size), '\0');
    for (const Plant& p : c.plants) {
      const std::string h =
          p.bare ? std::string("PK\3\4", 4) : LocalHeaderBytes(20, 0, p.compressed, p.compressed, p.nameLength, 0);
      f.replace(static_cast<std::size_t>(p.at), h.size(), h);
    }
    Zip zip;
    ASSERT_TRUE(zip.CollectEntries(Put(f)));
    EXPECT_EQ(zip.m_headerOffsets, c.recorded);
    EXPECT_EQ(zip.m_headerOffsets, ModelFirstPass(f).offsets);
  }
}

TEST_F(ZipScan, EntriesTakeSizesFromHeaderDescriptorOrZip64Block) {
  const std::string text(5000, 'x');
  std::vector<ZipMember> members(7);
  members[0] = {.name = "stored.txt", .data = "hello, stored"};
  members[1] = {.name = "dir/deflated.txt", .data = text, .deflate = true};
  members[2] = {.name = "desc.bin", .data = RandomBytes(3000, 3), .deflate = true, .descriptor = true};
  members[3] = {.name = "desc-nosig.bin", .data = RandomBytes(500, 4), .descriptor = true, .descriptorSignature = false};
  members[4] = {.name = "big.bin", .data = RandomBytes(700, 5), .zip64 = true};
  members[5] = {.name = "utf8-flag-only.txt", .data = "abc"};
  members[6] = {.name = "last-desc.txt", .data = "tail", .descriptor = true};
  ZipLayout z = BuildZip(members);
  // Flag bit 11 alone does not start the descriptor rule.
  z.bytes[static_cast<std::size_t>(z.headerOffsets[5] + 7)] = 0x08;

  Zip zip;
  RecordingNotifyWindow window;
  zip.m_hNotifyWnd = &window;
  ASSERT_TRUE(zip.PreviewArchive(Put(z.bytes)));
  struct Want {
    const wchar_t* name;
    std::int64_t compressed, uncompressed;
  };
  const Want want[] = {
      {L"stored.txt", 13, 13},
      {L"dir/deflated.txt", static_cast<std::int64_t>(z.packed[1].size()), 5000},
      {L"desc.bin", static_cast<std::int64_t>(z.packed[2].size()), 3000},
      {L"desc-nosig.bin", 500, 500},
      {L"big.bin", 700, 700},
      {L"utf8-flag-only.txt", 3, 3},
      {L"last-desc.txt", 0, 0},  // no next header: the header's zero sizes stay
  };
  ASSERT_EQ(zip.m_entries.size(), std::size(want));
  auto it = zip.m_entries.begin();
  for (std::size_t i = 0; i < std::size(want); ++i, ++it) {
    SCOPED_TRACE(i);
    EXPECT_EQ(it->name, want[i].name);
    EXPECT_EQ(it->compressedSize, want[i].compressed);
    EXPECT_EQ(it->uncompressedSize, want[i].uncompressed);
    EXPECT_EQ(it->dataOffset, z.dataOffsets[i]);
  }
  // Preview: one WM_ADD_ENTRY per entry, in order, between the range and 1000.
  ASSERT_EQ(window.entries.size(), std::size(want));
  EXPECT_EQ(window.entries[4].uncompressedSize, 700);
  EXPECT_EQ(window.messages.front().id, platform::WM_PROGRESS_RANGE);
  EXPECT_EQ(window.messages.back().id, platform::WM_PROGRESS_POS);
  EXPECT_EQ(window.messages.back().wParam, 1000);

  // Collect finds the same, silently, after emptying the entries itself.
  RecordingNotifyWindow quiet;
  zip.m_hNotifyWnd = &quiet;
  zip.m_headerOffsets.clear();
  ASSERT_TRUE(zip.CollectEntries(Put(z.bytes)));
  EXPECT_EQ(zip.m_entries.size(), std::size(want));
  EXPECT_EQ(quiet.Count(platform::WM_ADD_ENTRY), 0);
}

TEST_F(ZipScan, Zip64RuleOnlyForVersion45AndWholeValues) {
  auto build = [](std::uint16_t version, const std::string& block) {
    std::string f = LocalHeaderBytes(version, 0, 0xFFFFFFFF, 0xFFFFFFFF, 1, static_cast<std::uint16_t>(block.size()));
    return f + "n" + block + std::string(64, 'd');
  };
  std::string full = std::string("\1\0\x10\0", 4) + std::string("\x10\0\0\0\0\0\0\0\x20\0\0\0\0\0\0\0", 16);
  std::string onlyUncompressed = std::string("\1\0\x08\0", 4) + std::string("\x10\0\0\0\0\0\0\0", 8);
  std::string otherFirst = std::string("\x55\x54\x04\0abcd", 8) + full;
  struct Case {
    const char* name;
    std::string file;
    std::int64_t compressed, uncompressed;
  };
  const Case cases[] = {
      {"version 45, block first", build(45, full), 0x20, 0x10},
      {"version 46 ignores the block", build(46, full), 0xFFFFFFFF, 0xFFFFFFFF},
      {"block holding only the uncompressed size", build(45, onlyUncompressed), 0xFFFFFFFF, 0x10},
      {"zip64 block not first", build(45, otherFirst), 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Zip zip;
    ASSERT_TRUE(zip.CollectEntries(Put(c.file)));
    ASSERT_EQ(zip.m_entries.size(), 1u);
    EXPECT_EQ(zip.m_entries.front().compressedSize, c.compressed);
    EXPECT_EQ(zip.m_entries.front().uncompressedSize, c.uncompressed);
  }
}

TEST_F(ZipScan, StreamedZip64MemberTakesSizesFromItsZip64Descriptor) {
  // Zeros in the zip64 block, the sizes in the 24 (or 20) bytes that end at
  // the next header; taken only where they fit the member exactly.
  const std::string text = std::string(3000, 'q') + RandomBytes(500, 7);
  auto build = [&](bool deflate, bool signature) {
    return BuildZip({{.name = "s.bin", .data = text, .deflate = deflate, .descriptor = true,
                      .descriptorSignature = signature, .zip64 = true},
                     {.name = "next.txt", .data = "next"}},
                    false);
  };
  const ZipLayout deflated = build(true, true);
  const ZipLayout stored = build(false, false);
  const std::int64_t packed = static_cast<std::int64_t>(deflated.packed[0].size());
  const std::int64_t next = deflated.headerOffsets[1];
  auto withBytes = [](std::string f, std::int64_t at, const std::string& bytes) {
    return f.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
  };
  std::string offByOne(8, '\0');
  offByOne[0] = static_cast<char>(packed + 1);
  offByOne[1] = static_cast<char>((packed + 1) >> 8);
  std::string filledBlock(16, '\0');
  filledBlock[0] = 7;
  filledBlock[8] = 5;
  const std::int64_t blockData = deflated.headerOffsets[0] + 30 + 5 + 4;
  struct Case {
    const char* name;
    std::string file;
    std::int64_t compressed, uncompressed;
  };
  const Case cases[] = {
      {"descriptor with signature", deflated.bytes, packed, 3500},
      {"descriptor without signature", stored.bytes, 3500, 3500},
      {"a stray byte before the next header", CutAt(deflated.bytes, next) + "x" + deflated.bytes.substr(next), 0, 0},
      {"descriptor size one more than the data", withBytes(deflated.bytes, next - 16, offByOne), 0, 0},
      // No next header: the first signed descriptor after the data that fits.
      {"last member", CutAt(deflated.bytes, next), packed, 3500},
      {"last member, descriptor followed by junk", CutAt(deflated.bytes, next) + RandomBytes(3000, 8), packed, 3500},
      {"last member, unsigned descriptor", CutAt(stored.bytes, next), 0, 0},
      {"last member, descriptor cut short", CutAt(deflated.bytes, next - 1), 0, 0},
      {"sizes in the block are the block's", withBytes(deflated.bytes, blockData, filledBlock), 5, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Zip zip;
    ASSERT_TRUE(zip.CollectEntries(Put(c.file)));
    ASSERT_FALSE(zip.m_entries.empty());
    EXPECT_EQ(zip.m_entries.front().compressedSize, c.compressed);
    EXPECT_EQ(zip.m_entries.front().uncompressedSize, c.uncompressed);
    EXPECT_EQ(zip.m_entries.front().dataOffset, deflated.dataOffsets[0]);
  }
  // The search for the last member's descriptor goes on past 1 MiB pieces
  // and finds one lying across the edge of two.
  for (const std::int64_t size : {kMiB - 10, 2 * kMiB + 100}) {
    SCOPED_TRACE(size);
    const ZipLayout big = BuildZip(
        {{.name = "big.bin", .data = RandomBytes(static_cast<std::size_t>(size), 9), .descriptor = true, .zip64 = true}},
        false);
    Zip zip;
    ASSERT_TRUE(zip.CollectEntries(Put(big.bytes)));
    ASSERT_EQ(zip.m_entries.size(), 1u);
    EXPECT_EQ(zip.m_entries.front().compressedSize, size);
  }
}

TEST_F(ZipScan, NameReachingTheEndMakesNoEntry) {
  // Name of 4 bytes: with exactly 4 bytes after the header it would end at
  // the end of the file (strict test), with 5 it lies inside.
  const std::string h = LocalHeaderBytes(20, 0, 0, 0, 4, 0);
  Zip zip;
  ASSERT_TRUE(zip.CollectEntries(Put(h + "name")));
  EXPECT_TRUE(zip.m_entries.empty());
  ASSERT_EQ(zip.m_headerOffsets.size(), 1u);
  zip.m_headerOffsets.clear();
  ASSERT_TRUE(zip.CollectEntries(Put(h + "name!")));
  ASSERT_EQ(zip.m_entries.size(), 1u);
  EXPECT_EQ(zip.m_entries.front().name, L"name");
}

TEST_F(ZipScan, DescriptorBeforeTheFileStartIsNotRead) {
  // A header at 0 announcing a descriptor, a second signature 8 bytes in:
  // the 16 bytes "before" it would start before the file.
  std::string f = LocalHeaderBytes(20, 8, 0, 0, 2, 0);
  f.replace(8, 4, std::string("PK\3\4", 4));
  f += "ab" + std::string(100, 'z');
  RecordingMessageBoxes boxes;
  Zip zip;
  ASSERT_TRUE(zip.CollectEntries(Put(f)));
  EXPECT_TRUE(boxes.Boxes().empty());
  ASSERT_EQ(zip.m_headerOffsets, (std::vector<std::int64_t>{0, 8}));
  ASSERT_FALSE(zip.m_entries.empty());
  EXPECT_EQ(zip.m_entries.front().compressedSize, 0);
}

TEST_F(ZipScan, StopDuringSecondPassKeepsEntriesSoFar) {
  std::vector<ZipMember> members;
  for (int i = 0; i < 5; ++i) members.push_back({.name = "m" + std::to_string(i), .data = "data" + std::to_string(i)});
  Zip zip;
  RecordingNotifyWindow window;
  window.stopAfterEntries = 2;
  zip.m_hNotifyWnd = &window;
  ASSERT_TRUE(zip.PreviewArchive(Put(BuildZip(members).bytes)));
  EXPECT_EQ(zip.m_entries.size(), 2u);
  EXPECT_EQ(window.Names(), (std::vector<std::wstring>{L"m0", L"m1"}));
  EXPECT_EQ(window.Positions().back(), 1000);
}

TEST_F(ZipScan, UnopenableAndEmptyFiles) {
  RecordingMessageBoxes boxes;
  Zip zip;
  RecordingNotifyWindow window;
  zip.m_hNotifyWnd = &window;
  EXPECT_FALSE(zip.PreviewArchive(m_dir.Wide("missing.zip")));
  EXPECT_FALSE(zip.CollectEntries(Put("", "empty.zip")));
  const auto b = boxes.Boxes();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].text, L"Recovery process aborted, please select another file to continue recovery process.");
  EXPECT_EQ(b[0].caption, platform::kWindowTitle);
  EXPECT_EQ(b[0].type, platform::MB_ICONINFORMATION);
  EXPECT_EQ(b[1].text, L"File size is zero, select another file to continue recovery process.");
  EXPECT_EQ(b[1].caption, L"");
  EXPECT_EQ(b[1].type, platform::MB_OK);
  EXPECT_TRUE(window.messages.empty());
}
