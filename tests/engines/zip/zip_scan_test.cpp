// The ZIP scan: which offsets are recorded, the entries made from them, the
// messages sent and the stop rule. A byte-by-byte model of the first pass
// checks the engine's faster search on random inputs full of signatures.
#include <gtest/gtest.h>

#include <random>

#include "engines/zip/zip.h"
#include "engines/zip/zip_search.h"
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
                        Le(f, at + 26, 2) >= 1 && Le(f, at + 26, 2) <= 1024;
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
    const std::uint16_t nameLength = static_cast<std::uint16_t>(rng() % 8 == 0 ? 0 : rng() % 1100);
    std::uint32_t compressed;
    switch (rng() % 4) {
      case 0:
        compressed = rng() % 64;
        break;
      case 1:
        compressed = rng() % 200000;
        break;
      case 2:
        compressed = rng() % (3 * kMiB);
        break;
      default:
        compressed = rng();
        break;
    }
    const std::string h = LocalHeaderBytes(version, static_cast<std::uint16_t>(rng() % 16), compressed, rng(),
                                           nameLength, static_cast<std::uint16_t>(rng() % 40));
    f.replace(static_cast<std::size_t>(at), h.size(), h);
  };
  const int count = 40 + static_cast<int>(rng() % 200);
  for (int i = 0; i < count; ++i) plant(static_cast<std::int64_t>(rng() % size));
  for (std::int64_t c = 1; c * kMiB < size; ++c) plant(c * kMiB - 30 + static_cast<std::int64_t>(rng() % 30));
  // Runs of "PK", bare signatures and other records keep the search busy,
  // also on either side of the 16- and 32-byte steps of a vector search.
  const std::string busy[] = {std::string("PKPK\3\4", 6), std::string("PK\3\4PK", 6), std::string("PK\1\2PK", 6),
                              std::string("PPKK\3\4", 6)};
  for (int i = 0; i < 200; ++i) {
    std::int64_t at = rng() % (size - 8);
    if (i % 2) at = std::min<std::int64_t>(at / 32 * 32 + 29 + static_cast<std::int64_t>(rng() % 6), size - 8);
    f.replace(static_cast<std::size_t>(at), 6, busy[rng() % 4]);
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

TEST(ZipSearch, VectorAndPortableSearchesAgreeWithAWalk) {
  // Buffers dense in 'P', 'K', 03 and 04, so that the vector searches often
  // see candidates and walk their blocks; every window [from, last] of the
  // short ones (past the 128-byte rounds), random windows of the long ones.
  std::mt19937 rng(5);
  const char alphabet[] = {'P', 'K', 'P', 'x', '\3', '\4', 'K', '\3'};
  auto walkPair = [](const std::string& b, std::int64_t from, std::int64_t last) {
    for (std::int64_t i = from; i <= last; ++i)
      if (b[i] == 'P' && b[i + 1] == 'K') return i;
    return last + 1;
  };
  auto walkLocal = [](const std::string& b, std::int64_t from, std::int64_t last) {
    for (std::int64_t i = from; i <= last; ++i)
      if (b.compare(static_cast<std::size_t>(i), 4, std::string("PK\3\4", 4)) == 0) return i;
    return last + 1;
  };
  for (int round = 0; round < 300; ++round) {
    const std::size_t size = round < 140 ? 1 + round : 100 + rng() % 5000;
    std::string b(size + 4, 'x');
    const int density = 2 + static_cast<int>(rng() % 60);
    for (char& c : b)
      if (static_cast<int>(rng() % 100) < density) c = alphabet[rng() % 8];
    for (int k = 0; k < 3; ++k) b.replace(rng() % size, 4, std::string("PK\3\4", 4));
    b.resize(size + 4, 'x');
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(b.data());
    auto check = [&](std::int64_t from, std::int64_t last) {
      const std::int64_t expected = walkPair(b, from, last);
      ASSERT_EQ(zip_search::FindPairPortable(bytes, from, last), expected) << round << " " << from << " " << last;
#if defined(__SSE2__)
      ASSERT_EQ(zip_search::FindPairSse2(bytes, from, last), expected) << round << " " << from << " " << last;
#endif
      const std::int64_t local = walkLocal(b, from, last);
      ASSERT_EQ(zip_search::FindLocalSignaturePortable(bytes, from, last), local)
          << round << " " << from << " " << last;
#if defined(__SSE2__)
      ASSERT_EQ(zip_search::FindLocalSignatureSse2(bytes, from, last), local) << round << " " << from << " " << last;
#endif
#if defined(ZIP_SEARCH_HAS_AVX2_PATH)
      if (zip_search::HasAvx2()) {
        ASSERT_EQ(zip_search::FindLocalSignatureAvx2(bytes, from, last), local) << round << " " << from << " " << last;
      }
#endif
      ASSERT_EQ(zip_search::FindLocalSignature(bytes, from, last), local);
    };
    const std::int64_t n = static_cast<std::int64_t>(size);
    if (size <= 140) {
      for (std::int64_t from = 0; from < n; ++from)
        for (std::int64_t last = from - 1; last < n; ++last) check(from, last);
    } else {
      for (int k = 0; k < 50; ++k) {
        const std::int64_t from = static_cast<std::int64_t>(rng() % size);
        check(from, from + static_cast<std::int64_t>(rng() % (size - from)));
      }
      check(0, n - 1);
    }
  }
}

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

TEST_F(ZipScan, SourceCutShortWhileScannedEndsThePass) {
  // Another program truncates the file during the first chunk: the next
  // chunk cannot be read whole, which ends the first pass as the end of the
  // file would, rather than searching what is no longer there.
  std::string f = RandomBytes(4 * kMiB, 31);
  const ZipLayout z = BuildZip({{.name = "a.txt", .data = "alpha"}}, false);
  f.replace(0, z.bytes.size(), z.bytes);
  Zip zip;
  ShrinkingSource window(m_dir / "a.zip", 1, 100000);
  zip.m_hNotifyWnd = &window;
  ASSERT_TRUE(zip.PreviewArchive(Put(f)));
  const std::vector<std::int64_t> positions = window.Positions();
  const std::int64_t firstPassEnd = Thousandths(2 * kMiB, static_cast<std::int64_t>(f.size()));
  for (std::size_t i = 0; i + 2 < positions.size(); ++i) EXPECT_LE(positions[i], firstPassEnd);
  EXPECT_EQ(positions.back(), 1000);
  ASSERT_FALSE(zip.m_entries.empty());
  EXPECT_EQ(zip.m_entries.front().name, L"a.txt");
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
      {"rejected candidate skips 30 bytes", 2 * kMiB, {{1000, 0, 1025}, {1010, 0, 0, true}, {1030, 0, 1}}, {1030}},
      {"data running past the end of the file ends the first pass",
       2 * kMiB + 100,
       {{500, 0xFFFFFF00, 1}, {kMiB + 10, 0, 1}},
       {500}},
      {"a zip64 marker size is not jumped: later members are found",
       2 * kMiB + 100,
       {{500, 0xFFFFFFFF, 1}, {kMiB + 10, 0, 1}},
       {500, kMiB + 10}},
      {"a tail longer than a chunk (each chunk gives back a header's length) is searched to its end",
       2 * kMiB - 10,
       {{2 * kMiB - 18, 0, 0, true}},
       {2 * kMiB - 18}},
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
  members[3] = {
      .name = "desc-nosig.bin", .data = RandomBytes(500, 4), .descriptor = true, .descriptorSignature = false};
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
      {L"last-desc.txt", 4, 4},  // no next header: the first descriptor after the data that fits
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

TEST_F(ZipScan, Zip64BlockGivesTheSizesWhateverTheVersion) {
  auto build = [](std::uint16_t version, std::uint32_t size32, const std::string& extra) {
    std::string f = LocalHeaderBytes(version, 0, size32, size32, 1, static_cast<std::uint16_t>(extra.size()));
    return f + "n" + extra + std::string(64, 'd');
  };
  constexpr std::uint32_t kMarker = 0xFFFFFFFF;
  std::string full = std::string("\1\0\x10\0", 4) + std::string("\x10\0\0\0\0\0\0\0\x20\0\0\0\0\0\0\0", 16);
  std::string onlyUncompressed = std::string("\1\0\x08\0", 4) + std::string("\x10\0\0\0\0\0\0\0", 8);
  std::string otherFirst = std::string("\x55\x54\x04\0abcd", 8) + full;
  std::string otherOnly = std::string("\x55\x54\x04\0abcd", 8);
  struct Case {
    const char* name;
    std::string file;
    std::int64_t compressed, uncompressed;
  };
  const Case cases[] = {
      {"version 45, block first", build(45, kMarker, full), 0x20, 0x10},
      {"version 46 with a block", build(46, kMarker, full), 0x20, 0x10},
      {"version 20 with a block", build(20, kMarker, full), 0x20, 0x10},
      {"block holding only the uncompressed size", build(45, kMarker, onlyUncompressed), kMarker, 0x10},
      {"zip64 block after another block", build(45, kMarker, otherFirst), 0x20, 0x10},
      {"version 63 without a block: the header's fields", build(63, 0x30, otherOnly), 0x30, 0x30},
      {"version 45 without a block: the header's fields", build(45, 0x30, ""), 0x30, 0x30},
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

TEST_F(ZipScan, StreamedMembersTakeSizesFromTheDescriptorThatFits) {
  // A streamed member (flag bit 3, zero sizes) takes its sizes from the
  // descriptor that ends at the next recorded header when it fits (its
  // compressed size is its distance from the data start), else from the
  // first descriptor after its data that fits, signed or not. With none, its
  // data runs to the next record signature or the end of the file.
  const std::string text = std::string(3000, 'q') + RandomBytes(500, 7);
  const std::string stored = RandomBytes(3500, 8);
  auto build = [&](bool zip64, bool deflate, bool signature, bool withNext) {
    std::vector<ZipMember> members = {{.name = "s.bin",
                                       .data = deflate ? text : stored,
                                       .deflate = deflate,
                                       .descriptor = true,
                                       .descriptorSignature = signature,
                                       .zip64 = zip64}};
    if (withNext) members.push_back({.name = "next.txt", .data = "next"});
    return BuildZip(members, false);
  };
  auto withBytes = [](std::string f, std::int64_t at, const std::string& bytes) {
    return f.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
  };
  const ZipLayout deflated64 = build(true, true, true, true);
  const ZipLayout stored64 = build(true, false, false, true);
  const ZipLayout deflated32 = build(false, true, true, true);
  const ZipLayout stored32 = build(false, false, false, true);
  const std::int64_t packed64 = static_cast<std::int64_t>(deflated64.packed[0].size());
  const std::int64_t packed32 = static_cast<std::int64_t>(deflated32.packed[0].size());
  const std::int64_t next64 = deflated64.headerOffsets[1];
  const std::int64_t nextStored32 = stored32.headerOffsets[1];
  std::string filledBlock(16, '\0');
  filledBlock[0] = 7;
  filledBlock[8] = 5;
  const std::int64_t blockData = deflated64.headerOffsets[0] + 30 + 5 + 4;
  const std::string centralStart("PK\1\2", 4);
  struct Case {
    const char* name;
    std::string file;
    std::int64_t compressed, uncompressed;
  };
  const Case cases[] = {
      {"zip64, signed descriptor before the next header", deflated64.bytes, packed64, 3500},
      {"zip64, unsigned descriptor before the next header", stored64.bytes, 3500, 3500},
      {"32-bit, signed descriptor before the next header", deflated32.bytes, packed32, 3500},
      {"32-bit, unsigned descriptor before the next header", stored32.bytes, 3500, 3500},
      {"a stray byte between descriptor and next header",
       CutAt(deflated64.bytes, next64) + "x" + deflated64.bytes.substr(next64), packed64, 3500},
      {"last member, signed, then junk", CutAt(deflated64.bytes, next64) + RandomBytes(3000, 8), packed64, 3500},
      {"last member, unsigned, at the end of the file", CutAt(stored64.bytes, stored64.headerOffsets[1]), 3500, 3500},
      {"last member, unsigned, then the central directory",
       CutAt(stored32.bytes, nextStored32) + centralStart + std::string(60, 'c'), 3500, 3500},
      // No descriptor fits: the data runs to the next signature, here the
      // next header, descriptor bytes included.
      {"unsigned descriptor with a wrong size",
       withBytes(stored32.bytes, nextStored32 - 8, std::string("\x07\0\0\0", 4)), 3512, 3512},
      // ...or to the end of the file; deflate data ends where its stream ends.
      {"last member cut inside its descriptor", CutAt(deflated64.bytes, next64 - 1), packed64, 3500},
      {"last stored member cut inside its data", CutAt(stored32.bytes, stored32.dataOffsets[0] + 1000), 1000, 1000},
      {"no byte between the header and the next one",
       LocalHeaderBytes(20, 8, 0, 0, 5, 0) + "s.bin" + BuildZip({{.name = "next.txt", .data = "next"}}).bytes, 0, 0},
      {"sizes in the zip64 block are the block's", withBytes(deflated64.bytes, blockData, filledBlock), 5, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Zip zip;
    ASSERT_TRUE(zip.CollectEntries(Put(c.file)));
    ASSERT_FALSE(zip.m_entries.empty());
    EXPECT_EQ(zip.m_entries.front().compressedSize, c.compressed);
    EXPECT_EQ(zip.m_entries.front().uncompressedSize, c.uncompressed);
  }
  // A deflated member cut inside its data: what the data decodes to.
  const std::string cut = CutAt(deflated32.bytes, deflated32.dataOffsets[0] + packed32 / 2);
  Zip zip;
  ASSERT_TRUE(zip.CollectEntries(Put(cut)));
  ASSERT_EQ(zip.m_entries.size(), 1u);
  EXPECT_EQ(zip.m_entries.front().compressedSize, packed32 / 2);
  EXPECT_GT(zip.m_entries.front().uncompressedSize, 0);
  EXPECT_LT(zip.m_entries.front().uncompressedSize, 3500);
}

TEST_F(ZipScan, DescriptorSearchMatchesAWalk) {
  // The last member of a streamed archive: one sweep over the rest of the
  // file in 1 MiB pieces finds its descriptor. A walk over every position
  // says what it must find: the first position that holds a fitting
  // descriptor (signed, or unsigned and followed by a record signature or the
  // end of the file), else the first record signature, else the end.
  auto isRecord = [](const std::string& f, std::int64_t at) {
    if (at + 4 > static_cast<std::int64_t>(f.size()) || f[at] != 'P' || f[at + 1] != 'K') return false;
    const int a = f[at + 2], b = f[at + 3];
    return (a == 1 && b == 2) || (a == 3 && b == 4) || (a == 5 && b == 6) || (a == 6 && b == 6) || (a == 7 && b == 8);
  };
  auto walk = [&](const std::string& f, std::int64_t dataStart) -> std::int64_t {
    const std::int64_t size = static_cast<std::int64_t>(f.size());
    for (std::int64_t p = dataStart; p + 12 <= size; ++p) {
      const std::int64_t distance = p - dataStart;
      if (p + 16 <= size && isRecord(f, p) && f[p + 2] == 7 && Le(f, p + 8, 4) == static_cast<std::uint32_t>(distance))
        return distance;
      if (Le(f, p + 4, 4) == static_cast<std::uint32_t>(distance) && (p + 12 == size || isRecord(f, p + 12)))
        return distance;
    }
    for (std::int64_t p = dataStart; p + 4 <= size; ++p)
      if (isRecord(f, p)) return p - dataStart;
    return size - dataStart;
  };
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::string header = LocalHeaderBytes(20, 8, 0, 0, 5, 0) + "s.bin";
    const std::int64_t dataStart = static_cast<std::int64_t>(header.size());
    std::string f = header + RandomBytes(static_cast<std::size_t>(2 * kMiB + rng() % kMiB), seed);
    const std::int64_t size = static_cast<std::int64_t>(f.size());
    // Decoys and one fitting descriptor at the edges of the 1 MiB pieces
    // (counted from the data start), in either order.
    auto descriptor = [&](std::int64_t at, std::uint32_t compressed, bool signature) {
      std::string d = signature ? std::string("PK\7\x08", 4) : std::string();
      for (std::uint32_t v : {static_cast<std::uint32_t>(rng()), compressed, compressed})
        for (int b = 0; b < 4; ++b) d += static_cast<char>(v >> (8 * b));
      // Followed by a central header or an end record: a local header here
      // would be recorded by the first pass and end the member's run.
      if (!signature) d += rng() % 2 ? std::string("PK\1\2", 4) : std::string("PK\5\6", 4);
      if (at >= dataStart && at + static_cast<std::int64_t>(d.size()) <= size)
        f.replace(static_cast<std::size_t>(at), d.size(), d);
    };
    for (int i = 0; i < 30; ++i) {
      const std::int64_t edge = dataStart + (1 + static_cast<std::int64_t>(rng() % 2)) * kMiB;
      const std::int64_t at = edge - 30 + static_cast<std::int64_t>(rng() % 60);
      const bool fits = rng() % 4 == 0;
      descriptor(at, static_cast<std::uint32_t>(fits ? at - dataStart : rng() % size), rng() % 2);
    }
    if (seed % 3 == 0) f.replace(static_cast<std::size_t>(dataStart + kMiB + 5), 4, std::string("PK\5\6", 4));
    const std::int64_t expected = walk(f, dataStart);
    Zip zip;
    ASSERT_TRUE(zip.CollectEntries(Put(f)));
    ASSERT_FALSE(zip.m_entries.empty());
    EXPECT_EQ(zip.m_entries.front().compressedSize, expected);
  }
}

TEST_F(ZipScan, HeaderNameAndExtraFieldMustLieInTheFile) {
  // An empty member whose name and extra field end exactly at the end of
  // the file (an archive cut right after it) is a member; one cut inside
  // them, or a header without a name, is not.
  struct Case {
    const char* name;
    std::string file;
    std::size_t entries;
  };
  const Case cases[] = {
      {"name ends at the end of the file", LocalHeaderBytes(20, 0, 0, 0, 4, 0) + "name", 1},
      {"extra field ends at the end of the file",
       LocalHeaderBytes(20, 0, 0, 0, 4, 5) + "name" + std::string("\x55\x54\x01\0\1", 5), 1},
      {"name cut short", LocalHeaderBytes(20, 0, 0, 0, 4, 0) + "nam", 0},
      {"extra field cut short", LocalHeaderBytes(20, 0, 0, 0, 4, 5) + "name" + std::string("\x55\x54\x01\0", 4), 0},
      {"no name", LocalHeaderBytes(20, 0, 0, 0, 0, 0) + "data", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Zip zip;
    ASSERT_TRUE(zip.CollectEntries(Put(c.file)));
    ASSERT_EQ(zip.m_entries.size(), c.entries);
    if (c.entries > 0) {
      EXPECT_EQ(zip.m_entries.front().name, L"name");
    }
  }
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
