#include "engines/rar/rar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

#include "engines/little_endian.h"
#include "engines/rar/rar_scan.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/checksum.h"
#include "tests/support/rar_writer.h"
#include "tests/support/recorders.h"
#include "tests/support/zip_writer.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Member data that holds no byte of a header type the walk examines, so a
// walk that loses its way inside it cannot find a block there.
std::string Data(std::size_t size, std::uint32_t seed) {
  std::string d = RandomBytes(size, seed);
  for (char& c : d)
    if (static_cast<unsigned char>(c) >= 0x74 && static_cast<unsigned char>(c) <= 0x7a) c = 'a';
  return d;
}

std::vector<RarMember> Members() {
  RarMember a{"alpha.txt", Data(1000, 1)};
  RarMember b{"dir/beta.bin", Data(70000, 2)};
  b.extendedTime = true;
  RarMember c{"gamma", ""};
  RarMember d{"delta.dat", Data(3000, 4)};
  return {a, b, c, d};
}

struct BsdtarRow {
  std::string name;
  std::int64_t size;
};

std::string Bsdtar(const std::string& args, int* status) {
  std::string out;
  *status = RunCommand("LC_ALL=C.UTF-8 bsdtar " + args, &out);
  return out;
}

// Name and size of every member `bsdtar -tvf` lists.
std::vector<BsdtarRow> BsdtarList(const fs::path& archive, int* status) {
  std::istringstream lines(Bsdtar("-tvf " + ShellQuote(archive.string()), status));
  std::vector<BsdtarRow> out;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string mode, links, user, group, size, month, day, year, name;
    if (!(fields >> mode >> links >> user >> group >> size >> month >> day >> year)) continue;
    std::getline(fields >> std::ws, name);
    out.push_back({name, std::stoll(size)});
  }
  return out;
}

std::vector<std::string> NamesOf(const std::vector<BsdtarRow>& listed) {
  std::vector<std::string> out;
  for (const BsdtarRow& l : listed) out.push_back(l.name);
  return out;
}

// Extracts `names` with bsdtar and compares each with the member's data.
void ExpectExtractedIdentical(const fs::path& archive, const std::vector<RarMember>& members) {
  TempDir out;
  std::string names;
  for (const RarMember& m : members) names += " " + ShellQuote(m.name);
  int status = 0;
  const std::string text =
      Bsdtar("-xf " + ShellQuote(archive.string()) + " -C " + ShellQuote(out.path().string()) + names, &status);
  EXPECT_EQ(status, 0) << text;
  for (const RarMember& m : members) EXPECT_EQ(ReadFileBytes(out / m.name), m.data) << m.name;
}

// Compares two byte strings without printing megabytes on a mismatch.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                       << ", first difference at " << at;
}

std::string Blocks(const std::string& archive, const std::vector<RarBlock>& blocks) {
  std::string out;
  for (const RarBlock& b : blocks) out += archive.substr(b.offset, b.headerSize + b.dataSize);
  return out;
}

// What the walk must give: the plain walk of one position at a time over
// the bytes in memory, with the flag cleared at the N-th progress position
// as a receiver may do. Progress positions equal to the last one sent are
// not sent.
struct WalkResult {
  std::vector<std::pair<platform::UINT, std::int64_t>> messages;  // progress: the position; entry: packed size
  std::vector<std::int64_t> unpackedSizes;
  std::string output;
  std::int64_t recovered = 0;
  std::int64_t damaged = 0;
  std::int64_t lost = 0;
};

WalkResult PlainWalk(const std::string& bytes, bool repair, int stopAfterPositions) {
  const auto length = static_cast<std::int64_t>(bytes.size());
  auto at = [&](std::int64_t i) -> std::uint64_t { return i < length ? static_cast<unsigned char>(bytes[i]) : 0u; };
  auto le16 = [&](std::int64_t i) { return at(i) | at(i + 1) << 8; };
  auto le32 = [&](std::int64_t i) { return le16(i) | le16(i + 2) << 16; };
  auto th = [&](std::int64_t done) { return static_cast<std::int64_t>(double(done) / double(length) * 1000.0); };
  auto range = [&](std::int64_t from, std::int64_t count) {
    std::string out = from < length ? bytes.substr(from, count) : std::string();
    out.resize(count, '\0');
    return out;
  };
  // A file header's shape, the packed length aside.
  auto shape = [&](std::int64_t b) {
    const bool large = (le16(b + 3) & 0x100) != 0;
    const std::int64_t headSize = le16(b + 5);
    return large ? headSize >= 40 && headSize <= 1024 : headSize >= 32 && le16(b + 26) <= 512 && at(b + 15) <= 5;
  };
  auto crcMatches = [&](std::int64_t b) {
    const std::int64_t headSize = le16(b + 5);
    return headSize >= 7 && b + headSize <= length && RarHeaderCrc(bytes.substr(b, headSize)) == le16(b);
  };
  // Every test a file header of these versions passes, whatever its flags,
  // and a packing method from 0x30 to 0x35.
  auto wholeShape = [&](std::int64_t b) {
    return shape(b) && at(b + 15) <= 5 && le16(b + 26) <= 512 && at(b + 25) >= 0x30 && at(b + 25) <= 0x35;
  };
  // File and service headers of a file header's shape (in a search: the
  // whole shape) and end blocks of at most 32 bytes without the long-block
  // flag; where a block's data ends, any type the walk examines.
  auto checksAt = [&](std::int64_t q, bool atDataEnd) {
    const std::uint64_t type = at(q + 2);
    bool may = false;
    if (type == 0x74 || type == 0x7a)
      may = atDataEnd ? shape(q) : wholeShape(q);
    else if (type == 0x7b)
      may = le16(q + 5) >= 7 && le16(q + 5) <= 32 && (le16(q + 3) & 0x8000) == 0;
    else
      may = atDataEnd && type >= 0x74 && type <= 0x7a && le16(q + 5) >= 7;
    return may && crcMatches(q);
  };
  // A stored member whose FILE_CRC is that of its packed data, and whether
  // the data checks.
  auto checkable = [&](std::int64_t b) {
    return at(b + 25) == 0x30 && (le16(b + 3) & 7) == 0 && (le16(b + 3) & 0xE0) != 0xE0;
  };
  auto dataChecks = [&](std::int64_t b, std::int64_t from, std::int64_t to) {
    return Crc32(range(from, to - from)) == le32(b + 16);
  };
  // A file header that fails its check at q, kept by the walk: a header that
  // checks where its data ends, or the end of the file.
  auto damagedConfirmedAt = [&](std::int64_t q) {
    if (at(q + 2) != 0x74 || !shape(q)) return false;
    const bool large = (le16(q + 3) & 0x100) != 0;
    const std::uint64_t packed = large ? le32(q + 7) | le32(q + 32) << 32 : le32(q + 7);
    const std::int64_t nextData = q + le16(q + 5);
    if (packed >= static_cast<std::uint64_t>(length) || nextData + static_cast<std::int64_t>(packed) > length)
      return false;
    const std::int64_t nextEnd = nextData + static_cast<std::int64_t>(packed);
    return nextEnd == length || checksAt(nextEnd, true);
  };
  WalkResult r;
  bool running = true;
  int positions = 0;
  std::int64_t last = -1;
  auto sendPos = [&](std::int64_t v) {
    v = std::min<std::int64_t>(v, 1000);
    if (v == last) return;
    last = v;
    r.messages.push_back({platform::WM_PROGRESS_POS, v});
    if (++positions == stopAfterPositions) running = false;
  };
  if (repair) r.output = RarRepairPrefix();
  r.messages.push_back({platform::WM_PROGRESS_RANGE, 0});
  const std::int64_t limit = length - 7;
  std::int64_t p = at(9) == 0x73 ? 7 + std::max<std::int64_t>(le16(12), 13) : 0;
  std::uint64_t held = at(p + 2);
  if (p < limit && running) {
    for (;;) {
      bool ended = false;
      while (held >= 0x74 && held <= 0x7a && running) {
        const std::int64_t b = p;
        sendPos(th(b));
        const bool large = (le16(b + 3) & 0x100) != 0;
        const std::int64_t headSize = le16(b + 5);
        const std::uint64_t packed = large ? le32(b + 7) | le32(b + 32) << 32 : le32(b + 7);
        if (at(b + 2) != 0x74 || !shape(b)) break;
        // The plan: what is kept of the block, and whether it is whole.
        const std::int64_t dataStart = b + headSize;
        const bool fits =
            packed < static_cast<std::uint64_t>(length) && dataStart + static_cast<std::int64_t>(packed) <= length;
        const std::int64_t declaredEnd = fits ? dataStart + static_cast<std::int64_t>(packed) : length;
        const bool checks = crcMatches(b);
        const bool endConfirmed = fits && (declaredEnd == length || checksAt(declaredEnd, true));
        std::int64_t dataEnd = declaredEnd;
        bool damaged = false;
        // A stored member copied whole whose data fails its CRC.
        bool dataFails = false;
        if (!checks) {
          if (!endConfirmed) break;
          damaged = true;
        } else if (endConfirmed) {
          dataFails = checkable(b) && !dataChecks(b, dataStart, declaredEnd);
        } else {
          if (!wholeShape(b)) break;
          if (dataStart < declaredEnd && !running) {
            if (repair) ++r.lost;
            ended = true;
            break;
          }
          bool whole = false;
          if (fits && checkable(b)) {
            whole = dataChecks(b, dataStart, declaredEnd);
            damaged = !whole;
          }
          if (!whole && !(fits && damagedConfirmedAt(declaredEnd))) {
            std::int64_t found = dataStart;
            while (found < declaredEnd && !checksAt(found, false)) ++found;
            if (found < declaredEnd || !fits) damaged = true, dataEnd = found;
          }
        }
        if (repair && headSize > 1024) {
          ++r.lost;
          break;
        }
        const std::int64_t data = dataEnd - dataStart;
        if (repair) {
          if (!large) sendPos(th(p + 1));
          std::string header = range(b, headSize);
          if (damaged) {
            if (static_cast<std::uint64_t>(data) != packed) {
              WriteLE32(reinterpret_cast<unsigned char*>(header.data() + 7), static_cast<std::uint32_t>(data));
              if (large)
                WriteLE32(reinterpret_cast<unsigned char*>(header.data() + 32),
                          static_cast<std::uint32_t>(static_cast<std::uint64_t>(data) >> 32));
            }
            WriteLE16(reinterpret_cast<unsigned char*>(header.data()), RarHeaderCrc(header));
          }
          r.output += header;
          for (std::int64_t done = 0; done < data && !ended; done += kChunkSize) {
            if (!running)
              ended = true;
            else
              r.output += range(b + headSize + done, std::min<std::int64_t>(kChunkSize, data - done));
          }
          if (ended) {
            ++r.lost;
            break;
          }
          ++(damaged || dataFails ? r.damaged : r.recovered);
          p = dataEnd;
        } else if (large) {
          for (std::int64_t left = data; left > 0 && !ended; left -= kChunkSize) ended = !running;
          if (ended) break;
          p = dataEnd;
        } else {
          r.messages.push_back({platform::WM_ADD_ENTRY, static_cast<std::int64_t>(le32(b + 7))});
          r.unpackedSizes.push_back(static_cast<std::int64_t>(le32(b + 11)));
          std::int64_t skipped = 0;
          for (std::int64_t whole = data / kChunkSize; whole > 0; --whole) {
            skipped += kChunkSize;
            if (!running) break;
          }
          p = b + headSize + skipped + data % kChunkSize;
        }
        if (p + 7 >= length) break;
        held = at(p + 2);
      }
      if (ended || (repair && !running)) break;
      ++p;
      if (p % 1000 == 0) sendPos(th(p + 1));
      if (p >= limit || !running) break;
      held = static_cast<unsigned char>(bytes[p + 2]);  // p + 2 < length here
    }
  }
  sendPos(1000);
  return r;
}

class Rar : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }

  fs::path Source(const std::string& bytes, const std::string& name = "in.rar") {
    WriteFileBytes(dir / name, bytes);
    return dir / name;
  }
  bool Preview(const fs::path& source) {
    engine.m_hNotifyWnd = &window;
    return engine.PreviewArchive(platform::WideFromPath(source));
  }
  bool Repair(const fs::path& source, const fs::path& output) {
    engine.m_hNotifyWnd = &window;
    return engine.RepairArchive(platform::WideFromPath(source), platform::WideFromPath(output));
  }
  // Repairs `bytes` and returns the output.
  std::string Repaired(const std::string& bytes) {
    platform::SetRunning(1);
    const fs::path in = Source(bytes, "repair-in.rar");
    EXPECT_TRUE(Repair(in, dir / "Rep_IN.RAR"));
    return ReadFileBytes(dir / "Rep_IN.RAR");
  }
  // Previews `bytes` in a fresh window and returns the entries.
  std::vector<ArchiveEntry> Listed(const std::string& bytes) {
    platform::SetRunning(1);
    window = RecordingNotifyWindow();
    EXPECT_TRUE(Preview(Source(bytes, "preview-in.rar")));
    return window.entries;
  }

  // The engine's run in the form of PlainWalk's result.
  WalkResult Walked(const fs::path& source, bool repair, int stopAfterPositions) {
    platform::SetRunning(1);
    window = RecordingNotifyWindow();
    window.stopAfterPositions = stopAfterPositions;
    const fs::path out = dir / "Rep_WALK.RAR";
    EXPECT_TRUE(repair ? Repair(source, out) : Preview(source));
    WalkResult r;
    for (const Message& m : window.messages)
      r.messages.push_back({m.id, m.id == platform::WM_ADD_ENTRY ? 0 : m.wParam});
    for (std::size_t i = 0, e = 0; i < window.messages.size(); ++i)
      if (window.messages[i].id == platform::WM_ADD_ENTRY) {
        r.messages[i].second = window.entries[e].compressedSize;
        r.unpackedSizes.push_back(window.entries[e++].uncompressedSize);
      }
    if (repair) {
      r.output = ReadFileBytes(out);
      r.recovered = engine.m_recovery.recovered;
      r.damaged = engine.m_recovery.damaged;
      r.lost = engine.m_recovery.lost;
    }
    return r;
  }

  TempDir dir;
  RecordingMessageBoxes boxes;
  RecordingNotifyWindow window;
  rar engine;
};

std::vector<std::wstring> Names(const std::vector<ArchiveEntry>& entries) {
  std::vector<std::wstring> out;
  for (const ArchiveEntry& e : entries) out.push_back(e.name);
  return out;
}

}  // namespace

TEST(RarWriter, ArchivesAreReadByBsdtar) {
  std::vector<RarMember> members = Members();
  RarMember large{"large.bin", Data(5000, 5)};
  large.large = true;
  RarMember wide{"caf_.txt", "unicode named"};
  wide.unicodeName = u"caf\u00e9.txt";
  RarWriter w;
  w.Marker().MainHeader().File(members[0]).Comment("a comment").File(members[1]).File(large).File(wide);
  w.File(members[2]).File(members[3]).End();
  // The two constant blocks every reader knows.
  EXPECT_EQ(w.bytes().substr(0, 20), RarRepairPrefix());
  EXPECT_EQ(w.bytes().substr(w.bytes().size() - 7), std::string("\xC4\x3D\x7B\x00\x40\x07\x00", 7));

  TempDir dir;
  WriteFileBytes(dir / "w.rar", w.bytes());
  int status = 0;
  const std::vector<BsdtarRow> listed = BsdtarList(dir / "w.rar", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(NamesOf(listed), (std::vector<std::string>{"alpha.txt", "dir/beta.bin", "large.bin", "caf\xC3\xA9.txt",
                                                       "gamma", "delta.dat"}));
  members.push_back(large);
  ExpectExtractedIdentical(dir / "w.rar", members);
  TempDir out;
  Bsdtar("-xf " + ShellQuote((dir / "w.rar").string()) + " -C " + ShellQuote(out.path().string()), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileBytes(out / "caf\xC3\xA9.txt"), "unicode named");
}

// The vector search and the portable one find the positions a plain loop
// finds, whatever the density of type bytes and wherever a buffer ends.
TEST(RarScan, CandidateSearchesAgree) {
  std::mt19937 rng(7);
  for (unsigned density : {2u, 16u, 256u}) {
    // How often the host system byte is a known one, or the large-file flag set.
    for (unsigned hostDensity : {1u, 4u, 64u}) {
      std::string bytes(4096 + 64, '\0');
      for (char& c : bytes) c = static_cast<char>(rng() % density == 0 ? 0x74 : rng() % 256);
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (rng() % hostDensity == 0) bytes[i] = static_cast<char>(rng() % 6);
        if (rng() % (2 * hostDensity) == 0) bytes[i] = static_cast<char>(bytes[i] | 1);
      }
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
      for (std::size_t from = 0; from < 300; from += 7) {
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                                  std::size_t{100}, std::size_t{4096 - 300}}) {
          SCOPED_TRACE(::testing::Message() << "density " << density << ", host density " << hostDensity << ", from "
                                            << from << ", count " << count);
          auto candidate = [&](std::size_t i) { return p[i + 2] == 0x74 && (p[i + 15] <= 5 || (p[i + 4] & 1) != 0); };
          std::size_t plain = 0;
          while (plain < count && !candidate(from + plain)) ++plain;
          EXPECT_EQ(rar_scan::NextCandidate(p + from, count), plain);
          EXPECT_EQ(rar_scan::NextCandidatePortable(p + from, count), plain);
        }
      }
    }
  }
}

TEST_F(Rar, IntactArchiveKeepsOnlyFileBlocksBehindTheFixedPrefix) {
  std::vector<RarMember> members = Members();
  RarMember large{"large.bin", Data(5000, 5)};
  large.large = true;
  RarWriter w;
  w.Marker().MainHeader().Comment("dropped").File(members[0]).File(members[1]).File(large);
  w.File(members[2]).Comment("dropped too").File(members[3]).End();
  const fs::path out = dir / "Rep_IN.RAR";
  ASSERT_TRUE(Repair(Source(w.bytes()), out));
  const std::string repaired = ReadFileBytes(out);
  EXPECT_TRUE(SameBytes(repaired, RarRepairPrefix() + Blocks(w.bytes(), w.FileBlocks())));
  // The fixed main header carries its true header CRC.
  EXPECT_EQ(ReadLE16(reinterpret_cast<const unsigned char*>(repaired.data() + 7)),
            RarHeaderCrc(repaired.substr(7, 13)));

  int status = 0;
  const std::vector<BsdtarRow> listed = BsdtarList(out, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(NamesOf(listed),
            (std::vector<std::string>{"alpha.txt", "dir/beta.bin", "large.bin", "gamma", "delta.dat"}));
  members.push_back(large);
  ExpectExtractedIdentical(out, members);
  EXPECT_EQ(engine.m_recovery.recovered, 5);
  EXPECT_EQ(engine.m_recovery.lost, 0);
  EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(Rar, PreviewListsWhatBsdtarListsForAnIntactArchive) {
  const std::string archive = MakeRar(Members());
  const fs::path in = Source(archive);
  int status = 0;
  const std::vector<BsdtarRow> listed = BsdtarList(in, &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(Preview(in));
  ASSERT_EQ(window.entries.size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i].name);
    EXPECT_EQ(window.entries[i].name, platform::WideFromUtf8(listed[i].name));
    // Stored members: the packed size is the size too.
    EXPECT_EQ(window.entries[i].compressedSize, listed[i].size);
    EXPECT_EQ(window.entries[i].uncompressedSize, listed[i].size);
  }
}

// Names as the archiver stored them: the listed name is what bsdtar lists
// for the same archive, whatever follows the name in the header.
TEST_F(Rar, NamesAsStored) {
  auto member = [](std::string narrow, std::u16string unicode = {}) {
    RarMember m{std::move(narrow), "data"};
    m.unicodeName = std::move(unicode);
    return m;
  };
  auto with = [](RarMember m, auto change) {
    change(m);
    return m;
  };
  auto saltAndTime = [](RarMember& m) { m.salt = m.extendedTime = true; };
  // Cyrillic in the Windows code page: runs corrected under the high byte.
  const RarMember cyrillic = member("\xCF\xF0\xE8\xE2\xE5\xF2.txt", u"\u041f\u0440\u0438\u0432\u0435\u0442.txt");
  const std::string longName(300, 'n');
  struct Case {
    const char* what;
    RarMember member;
    std::wstring name;
    bool bsdtar;  // bsdtar lists the same name
  };
  const Case cases[] = {
      {"plain", member("plain.txt"), L"plain.txt", true},
      {"unicode form: corrected runs", cyrillic, L"\u041f\u0440\u0438\u0432\u0435\u0442.txt", true},
      {"unicode form: one- and two-byte codes",
       member("Gr\xFC\xDF"
              "e/???.txt",
              u"Gr\u00fc\u00dfe/\u65e5\u672c\u8a9e.txt"),
       L"Gr\u00fc\u00dfe/\u65e5\u672c\u8a9e.txt", true},
      {"unicode form: a pair of surrogates", member("?.txt", u"\U0001F600.txt"), L"\U0001F600.txt", true},
      {"unicode form before salt and extended time", with(cyrillic, saltAndTime),
       L"\u041f\u0440\u0438\u0432\u0435\u0442.txt", true},
      {"unicode flag, nothing after the zero byte",
       with(member("plain.txt"),
            [](RarMember& m) {
              m.name += '\0';
              m.unicodeFlagOnly = true;
            }),
       L"plain.txt", false},
      {"unicode flag without a zero byte: UTF-8",
       with(member("caf\xC3\xA9.txt"), [](RarMember& m) { m.unicodeFlagOnly = true; }), L"caf\u00e9.txt", true},
      {"UTF-8 without the flag", member("na\xC3\xAFve.txt"), L"na\u00efve.txt", true},
      {"8-bit name that is not UTF-8", member("caf\xE9.txt"), L"caf\u00e9.txt", false},
      {"backslashes from an MS-DOS host", with(member("dir\\sub\\file.txt"), [](RarMember& m) { m.hostOs = 0; }),
       L"dir/sub/file.txt", true},
      {"backslashes in the unicode form",
       with(member("d\\\xCF\xF0.txt", u"d\\\u041f\u0440.txt"), [](RarMember& m) { m.hostOs = 2; }),
       L"d/\u041f\u0440.txt", true},
      {"long name ending the header", member(longName), platform::WideFromUtf8(longName), true},
      {"long name before salt and extended time", with(member(longName), saltAndTime), platform::WideFromUtf8(longName),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = MakeRar({c.member});
    const std::vector<ArchiveEntry> entries = Listed(archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, c.name);
    if (c.bsdtar) {
      int status = 0;
      EXPECT_EQ(NamesOf(BsdtarList(Source(archive, "names.rar"), &status)),
                std::vector<std::string>{platform::NativePath(c.name)});
    }
    // The repaired archive carries the header as it was.
    EXPECT_TRUE(SameBytes(Repaired(archive), RarRepairPrefix() + archive.substr(20, archive.size() - 27)));
  }

  // Names cut short: a header too short for its name shows the part of the
  // name it holds; an encoded form cut short, the characters it holds whole.
  struct Cut {
    const char* what;
    RarMember member;
    std::size_t at;  // offset of the changed size field in the archive
    std::uint16_t size;
    std::wstring name;
  };
  const Cut cuts[] = {
      {"header", member(std::string(40, 'k') + "-tail"), 20 + 5, 32 + 8, L"kkkkkkkk"},
      // The field loses the length byte of the closing run over ".txt".
      {"encoded form", cyrillic, 20 + 26, 10 + 1 + 4, L"\u041f\u0440\u0438\u0432\u0435\u0442"},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.what);
    std::string bytes = MakeRar({c.member});
    WriteLE16(reinterpret_cast<unsigned char*>(bytes.data() + c.at), c.size);
    ResealRarHeader(bytes, 20);
    const std::vector<ArchiveEntry> entries = Listed(bytes);
    ASSERT_GE(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, c.name);
  }
}

TEST_F(Rar, ScanRangeMembers) {
  RarMember a{"a.txt", Data(400, 71)};
  RarMember b{"b.txt", Data(500, 72)};
  RarWriter w;
  w.Marker().MainHeader().File(a).File(b).End();
  const fs::path in = Source(w.bytes());
  // Outside the file: the whole file is walked.
  engine.m_nRangeStart = static_cast<std::int64_t>(w.bytes().size()) + 1;
  engine.m_nRangeEnd = -5;
  ASSERT_TRUE(Preview(in));
  EXPECT_EQ(Names(window.entries), (std::vector<std::wstring>{L"a.txt", L"b.txt"}));
  // From the second member on.
  window = RecordingNotifyWindow();
  engine.m_nRangeStart = static_cast<std::int64_t>(w.FileBlocks()[1].offset);
  engine.m_nRangeEnd = 0;
  ASSERT_TRUE(Preview(in));
  EXPECT_EQ(Names(window.entries), (std::vector<std::wstring>{L"b.txt"}));
}

TEST_F(Rar, SourceWithoutFileBlocksGivesThePrefixOnly) {
  const std::string sources[] = {
      std::string(1, 'R'),
      RarRepairPrefix().substr(0, 19),
      RarRepairPrefix(),
      RarWriter().Marker().MainHeader().Comment("only a comment").End().bytes(),
      Data(5000, 9),
      // Every position examined, none passes (the 0xff bytes keep the packed
      // sizes near the end too large).
      std::string(3000, '\x74') + std::string(40, '\xff'),
  };
  for (const std::string& bytes : sources) {
    SCOPED_TRACE(bytes.size());
    window = RecordingNotifyWindow();
    EXPECT_TRUE(SameBytes(Repaired(bytes), RarRepairPrefix()));
    ASSERT_FALSE(window.messages.empty());
    EXPECT_EQ(window.messages.front().id, platform::WM_PROGRESS_RANGE);
    EXPECT_EQ(window.messages.front().lParam, 1000);
    EXPECT_EQ(window.Positions().back(), 1000);
    EXPECT_TRUE(Listed(bytes).empty());
  }
  EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(Rar, UnusableFilesShowTheirMessageAndSendNothing) {
  const fs::path empty = Source("", "empty.rar");
  EXPECT_FALSE(Preview(empty));
  EXPECT_FALSE(Repair(empty, dir / "Rep_EMPTY.RAR"));
  EXPECT_FALSE(fs::exists(dir / "Rep_EMPTY.RAR"));
  EXPECT_FALSE(Preview(dir / "missing.rar"));
  EXPECT_FALSE(Repair(dir / "missing.rar", dir / "Rep_MISSING.RAR"));
  EXPECT_FALSE(fs::exists(dir / "Rep_MISSING.RAR"));
  EXPECT_FALSE(Repair(Source(MakeRar(Members())), dir / "no-such-folder" / "Rep_IN.RAR"));

  const std::wstring abort = L"Recovery process aborted, please select another file to continue recovery process.";
  const std::vector<Box> shown = boxes.Boxes();
  ASSERT_EQ(shown.size(), 5u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(shown[i].text, L"File size is zero, select another file to continue recovery process.");
    EXPECT_EQ(shown[i].caption, L"");
    EXPECT_EQ(shown[i].type, platform::MB_OK);
  }
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(shown[i].text, abort);
    EXPECT_EQ(shown[i].caption, platform::kWindowTitle);
    EXPECT_EQ(shown[i].type, platform::MB_ICONINFORMATION);
  }
  EXPECT_TRUE(window.messages.empty());
}

// One member's header changed in place and sealed again with its own CRC;
// an intact member follows so the walk is seen to go on after a block it
// rejects or keeps.
TEST_F(Rar, FileHeaderTests) {
  using Change = std::function<void(std::string & header, std::size_t archiveSize)>;
  enum Outcome {
    kDropped,  // only the intact member is kept
    kWhole,    // copied unchanged
    kCut,      // its data ends where the intact member's header stands: copied up to there
    kDamaged,  // copied unchanged, but its stored data fails its CRC: counted damaged
  };
  struct Case {
    const char* what;
    bool large;
    Change change;
    Outcome outcome;
    std::size_t listed;  // rows, the intact member's included
  };
  auto set16 = [](std::size_t at, std::uint16_t v) -> Change {
    return [=](std::string& h, std::size_t) { WriteLE16(reinterpret_cast<unsigned char*>(h.data() + at), v); };
  };
  auto set32 = [](std::size_t at, std::uint32_t v) -> Change {
    return [=](std::string& h, std::size_t) { WriteLE32(reinterpret_cast<unsigned char*>(h.data() + at), v); };
  };
  auto both = [](Change a, Change b) -> Change { return [=](std::string& h, std::size_t n) { a(h, n), b(h, n); }; };
  auto byte = [](std::size_t at, unsigned char v) -> Change {
    return [=](std::string& h, std::size_t) { h[at] = static_cast<char>(v); };
  };
  const Change none = [](std::string&, std::size_t) {};
  const Case cases[] = {
      {"intact", false, none, kWhole, 2},
      {"host os 0", false, byte(15, 0), kWhole, 2},
      {"host os 1", false, byte(15, 1), kWhole, 2},
      {"host os 5", false, byte(15, 5), kWhole, 2},
      {"host os 6", false, byte(15, 6), kDropped, 1},
      {"name size 512", false, set16(26, 512), kWhole, 2},
      {"name size 513", false, set16(26, 513), kDropped, 1},
      {"service header type", false, byte(2, 0x7a), kDropped, 1},
      // The preview follows it 1025 bytes on, past the intact member.
      {"header size 1025", false, set16(5, 1025), kDropped, 1},
      // Shorter than the fixed part: not a file header (a size of 0 would
      // hold the walk on the same block for ever).
      {"header size 0", false, set16(5, 0), kDropped, 1},
      {"header size 0, packed size 0", false, both(set16(5, 0), set32(7, 0)), kDropped, 1},
      {"header size 31", false, set16(5, 31), kDropped, 1},
      // The data now starts in the name and ends 8 bytes before the next
      // header: no header that checks stands inside it, so it keeps its
      // declared size and the walk finds the next header 8 bytes on. Those
      // 200 bytes are not the data its CRC was taken of.
      {"header size 32", false, both(set16(5, 32), set16(26, 0)), kDamaged, 2},
      {"packed size is the source length", false,
       [](std::string& h, std::size_t n) {
         WriteLE32(reinterpret_cast<unsigned char*>(h.data() + 7), static_cast<std::uint32_t>(n));
       },
       kCut, 2},
      {"large: host os and name size untested", true, both(byte(15, 0), set16(26, 0x7f7f)), kWhole, 1},
      {"large: header size 39", true, set16(5, 39), kDropped, 1},
      {"large: header size 1025", true, set16(5, 1025), kDropped, 1},
      {"large: packed size 2^63", true, set32(32, 0x80000000u), kCut, 1},
      {"large: header size 0, packed size 2^64 - 1", true, both(set16(5, 0), both(set32(7, ~0u), set32(32, ~0u))),
       kDropped, 1},
      // Only stored data that is all there and not encrypted has the CRC-32
      // its header gives; a folder has none.
      {"stored data that fails its CRC", false, set32(16, 0x12345678), kDamaged, 2},
      {"compressed data: not checked", false, both(byte(25, 0x33), set32(16, 0x12345678)), kWhole, 2},
      {"encrypted", false, both(byte(3, 0x04), set32(16, 0x12345678)), kWhole, 2},
      {"continued in the next volume", false, both(byte(3, 0x02), set32(16, 0x12345678)), kWhole, 2},
      {"continued from the previous volume", false, both(byte(3, 0x01), set32(16, 0x12345678)), kWhole, 2},
      {"folder", false, both(byte(3, 0xE0), set32(16, 0x12345678)), kWhole, 2},
  };
  const RarMember second{"second.bin", Data(300, 12)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RarMember first{"head.bin", Data(200, 11)};
    first.large = c.large;
    RarWriter w;
    w.Marker().MainHeader().File(first).File(second).End().Raw(Data(2000, 13));
    std::string bytes = w.bytes();
    const RarBlock block = w.FileBlocks()[0];
    std::string header = bytes.substr(block.offset, block.headerSize);
    c.change(header, bytes.size());
    bytes.replace(block.offset, block.headerSize, header);
    const std::size_t headSize = ReadLE16(reinterpret_cast<const unsigned char*>(header.data() + 5));
    if (headSize >= 7) ResealRarHeader(bytes, block.offset);
    const RarBlock next = w.FileBlocks()[1];
    const std::string secondBlock = bytes.substr(next.offset, next.end() - next.offset);

    const std::string repaired = Repaired(bytes);
    // A file header the repair does not copy for its length alone counts as
    // lost.
    const bool tooLong = std::string(c.what) == "header size 1025";
    EXPECT_EQ(engine.m_recovery.recovered, c.outcome == kWhole ? 2 : 1);
    const std::wstring name =
        ReadLE16(reinterpret_cast<const unsigned char*>(header.data() + 26)) == 0 ? L"" : L"head.bin";
    EXPECT_EQ(engine.m_recovery.damagedNames, c.outcome == kCut || c.outcome == kDamaged
                                                  ? std::vector<std::wstring>{name}
                                                  : std::vector<std::wstring>{});
    EXPECT_EQ(engine.m_recovery.lostNames,
              tooLong ? std::vector<std::wstring>{L"head.bin"} : std::vector<std::wstring>{});
    if (c.outcome == kWhole || c.outcome == kDamaged) {
      EXPECT_TRUE(SameBytes(repaired, RarRepairPrefix() + bytes.substr(block.offset, headSize + 200) + secondBlock));
    } else if (c.outcome == kCut) {
      std::string cut = bytes.substr(block.offset, next.offset - block.offset);
      WriteLE32(reinterpret_cast<unsigned char*>(cut.data() + 7),
                static_cast<std::uint32_t>(next.offset - block.offset - headSize));
      if (c.large) WriteLE32(reinterpret_cast<unsigned char*>(cut.data() + 32), 0);
      ResealRarHeader(cut, 0);
      EXPECT_TRUE(SameBytes(repaired, RarRepairPrefix() + cut + secondBlock));
    } else {
      EXPECT_TRUE(SameBytes(repaired, RarRepairPrefix() + secondBlock));
    }
    const std::vector<ArchiveEntry> entries = Listed(bytes);
    ASSERT_EQ(entries.size(), c.listed);
    if (!tooLong) {
      EXPECT_EQ(entries.back().name, L"second.bin");
    }
    if (c.listed == 2) {
      // The sizes the header declares, whatever was kept of its data.
      EXPECT_EQ(entries[0].compressedSize, ReadLE32(reinterpret_cast<const unsigned char*>(header.data() + 7)));
      EXPECT_EQ(entries[0].uncompressedSize, 200);
    }
  }
}

TEST_F(Rar, StartOfTheWalk) {
  RarMember a{"a.txt", Data(400, 21)};
  RarMember b{"b.txt", Data(500, 22)};
  const std::string intact = MakeRar({a, b});
  auto withMain = [&](std::function<void(std::string&)> change) {
    std::string bytes = intact;
    change(bytes);
    return bytes;
  };
  auto mainSize = [](std::uint16_t size) {
    return [=](std::string& s) { WriteLE16(reinterpret_cast<unsigned char*>(s.data() + 12), size); };
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::string junk = Data(333, 23);
  const Case cases[] = {
      {"intact", intact},
      {"main header size 0", withMain(mainSize(0))},
      {"main header size 7", withMain(mainSize(7))},
      {"main header size 12", withMain(mainSize(12))},
      {"main header with the long-block flag",
       withMain([](std::string& s) { s[11] = static_cast<char>(0x80), s[14] = '\xff', s[15] = '\x7f'; })},
      {"main header longer than 13 bytes",
       withMain([&](std::string& s) { s.insert(20, Data(9, 24)), mainSize(22)(s); })},
      {"main header type lost", withMain([](std::string& s) { s[9] = 0; })},
      {"marker type examined, main header lost", withMain([](std::string& s) { s[2] = 0x74, s[9] = 0; })},
      {"no marker, no main header", intact.substr(20)},
      {"junk before the marker", junk + intact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Names(Listed(c.bytes)), (std::vector<std::wstring>{L"a.txt", L"b.txt"}));
    const std::string repaired = Repaired(c.bytes);
    const std::size_t tail = repaired.size() - 20;
    EXPECT_TRUE(SameBytes(repaired.substr(20), intact.substr(20, tail)));
  }
}

TEST_F(Rar, DamagedArchivesRoundTripThroughBsdtar) {
  const std::vector<RarMember> members = Members();
  RarWriter w;
  w.Marker().MainHeader();
  for (const RarMember& m : members) w.File(m);
  w.End();
  const std::vector<RarBlock> blocks = w.FileBlocks();
  const std::string intact = w.bytes();
  auto zeroed = [&](std::size_t from, std::size_t count) {
    std::string s = intact;
    s.replace(from, count, count, '\0');
    return s;
  };
  auto cutOut = [&](std::size_t from, std::size_t count) {
    std::string s = intact;
    s.erase(from, count);
    return s;
  };
  // A changed byte of the header's time field: the header fails its check.
  std::string timeChanged = intact;
  timeChanged[blocks[1].offset + 21] ^= 0x10;
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::size_t> listed;   // members bsdtar lists after the repair
    std::vector<std::size_t> intact;   // members that extract byte-identical
    std::vector<std::size_t> damaged;  // members the repair counts as damaged
  };
  const Case cases[] = {
      {"zeroed stretch over a member's header", zeroed(blocks[1].offset + 3, 50), {0, 2, 3}, {0, 2, 3}, {}},
      // The stored member's CRC tells that its data changed.
      {"zeroed stretch in a member's data",
       zeroed(blocks[1].offset + blocks[1].headerSize + 1000, 4096),
       {0, 1, 2, 3},
       {0, 2, 3},
       {1}},
      // Its data ends where the next header that checks stands.
      {"4 KiB cut out of a member's data",
       cutOut(blocks[1].offset + blocks[1].headerSize + 1000, 4096),
       {0, 1, 2, 3},
       {0, 2, 3},
       {1}},
      {"4 KiB cut out of a member's data and the next header",
       cutOut(blocks[2].end() - 4096, 4096),
       {0, 1, 3},
       {0, 3},
       {1}},
      // Confirmed by the header after it, and sealed again so that readers
      // go on past it.
      {"header that fails its check", timeChanged, {0, 1, 2, 3}, {0, 1, 2, 3}, {1}},
      {"cut in the middle of a member",
       intact.substr(0, blocks[3].offset + blocks[3].headerSize + 1500),
       {0, 1, 2, 3},
       {0, 1, 2},
       {3}},
      {"cut in the middle of a member larger than the rest",
       intact.substr(0, blocks[1].offset + blocks[1].headerSize + 30000),
       {0, 1},
       {0},
       {1}},
      {"cut between members", intact.substr(0, blocks[2].offset), {0, 1}, {0, 1}, {}},
      {"junk before the marker", Data(4096, 31) + intact, {0, 1, 2, 3}, {0, 1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / "Rep_IN.RAR";
    ASSERT_TRUE(Repair(Source(c.bytes), out));
    int status = 0;
    std::vector<std::string> expected;
    for (std::size_t i : c.listed) expected.push_back(members[i].name);
    EXPECT_EQ(NamesOf(BsdtarList(out, &status)), expected);
    EXPECT_EQ(status, 0);
    std::vector<RarMember> survivors;
    for (std::size_t i : c.intact) survivors.push_back(members[i]);
    ExpectExtractedIdentical(out, survivors);
    std::vector<std::wstring> damaged;
    for (std::size_t i : c.damaged) damaged.push_back(platform::WideFromUtf8(members[i].name));
    EXPECT_EQ(engine.m_recovery.damagedNames, damaged);
    EXPECT_EQ(engine.m_recovery.written(), static_cast<std::int64_t>(c.listed.size()));
    EXPECT_EQ(Names(Listed(c.bytes)).size(), c.listed.size());
  }
}

// A member cut by the end of the file is kept with the packed bytes that
// are there: its header says so (packed size and header CRC written anew),
// it counts as damaged, and the preview lists it with its declared sizes.
TEST_F(Rar, MemberCutByTheEndKeepsWhatIsThere) {
  struct Case {
    const char* what;
    bool large;
    std::size_t kept;  // bytes of the cut member's data left in the file
  };
  const Case cases[] = {
      {"100 bytes left", false, 100},
      {"one byte lost", false, 69999},
      {"no data left", false, 0},
      {"large-file header", true, 30000},
  };
  const RarMember first{"alpha.txt", Data(1000, 1)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RarMember cut{"dir/beta.bin", Data(70000, 2)};
    cut.large = c.large;
    RarWriter w;
    w.Marker().MainHeader().File(first).File(cut).End();
    const RarBlock block = w.FileBlocks()[1];
    const std::string bytes = w.bytes().substr(0, block.offset + block.headerSize + c.kept);

    const std::string repaired = Repaired(bytes);
    std::string header = bytes.substr(block.offset, block.headerSize);
    WriteLE32(reinterpret_cast<unsigned char*>(header.data() + 7), static_cast<std::uint32_t>(c.kept));
    ResealRarHeader(header, 0);
    EXPECT_TRUE(SameBytes(repaired, RarRepairPrefix() + Blocks(bytes, {w.FileBlocks()[0]}) + header +
                                        bytes.substr(block.offset + block.headerSize)));
    EXPECT_EQ(engine.m_recovery.recovered, 1);
    EXPECT_EQ(engine.m_recovery.damagedNames, std::vector<std::wstring>{L"dir/beta.bin"});
    EXPECT_EQ(engine.m_recovery.lost, 0);

    int status = 0;
    const fs::path out = Source(repaired, "Rep_CUT.RAR");
    const std::vector<BsdtarRow> listed = BsdtarList(out, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(NamesOf(listed), (std::vector<std::string>{"alpha.txt", "dir/beta.bin"}));
    ExpectExtractedIdentical(out, {first});

    const std::vector<ArchiveEntry> entries = Listed(bytes);
    ASSERT_EQ(entries.size(), c.large ? 1u : 2u);
    if (!c.large) {
      EXPECT_EQ(entries[1].name, L"dir/beta.bin");
      EXPECT_EQ(entries[1].compressedSize, 70000);
      EXPECT_EQ(entries[1].uncompressedSize, 70000);
    }
  }

  // A file cut inside a header keeps nothing of that member.
  RarWriter w;
  w.Marker().MainHeader().File(first).File({"dir/beta.bin", Data(70000, 2)});
  const std::string bytes = w.bytes().substr(0, w.FileBlocks()[1].offset + 20);
  EXPECT_TRUE(SameBytes(Repaired(bytes), RarRepairPrefix() + Blocks(bytes, {w.FileBlocks()[0]})));
  EXPECT_EQ(engine.m_recovery.found(), 1);
  EXPECT_EQ(Names(Listed(bytes)), std::vector<std::wstring>{L"alpha.txt"});
}

// A header that fails its own check is kept only where the walk confirms
// it: a header that checks stands where its data ends, or the file ends
// there. It is then written with a CRC that matches and counts as damaged.
TEST_F(Rar, HeaderThatFailsItsCheckIsKeptOnlyWhereConfirmed) {
  const RarMember a{"a.txt", Data(400, 91)};
  const RarMember b{"b.txt", Data(500, 92)};
  auto spoiled = [](RarWriter& w, std::size_t index) {
    std::string bytes = w.bytes();
    bytes[w.FileBlocks()[index].offset] ^= 0x01;
    return bytes;
  };
  RarWriter followed;
  followed.Marker().MainHeader().File(a).File(b);
  RarWriter last;
  last.Marker().MainHeader().File(b).File(a);
  RarWriter junkAfter;
  junkAfter.Marker().MainHeader().File(a).Raw(Data(3000, 93)).File(b);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::wstring> listed;
    std::vector<std::wstring> damaged;
  };
  const Case cases[] = {
      {"a header that checks follows", spoiled(followed, 0), {L"a.txt", L"b.txt"}, {L"a.txt"}},
      {"its data ends where the file ends", spoiled(last, 1), {L"b.txt", L"a.txt"}, {L"a.txt"}},
      {"bytes that are no block follow", spoiled(junkAfter, 0), {L"b.txt"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Names(Listed(c.bytes)), c.listed);
    const std::string repaired = Repaired(c.bytes);
    EXPECT_EQ(engine.m_recovery.damagedNames, c.damaged);
    EXPECT_EQ(engine.m_recovery.written(), static_cast<std::int64_t>(c.listed.size()));
    int status = 0;
    const fs::path out = Source(repaired, "Rep_CHECK.RAR");
    EXPECT_EQ(NamesOf(BsdtarList(out, &status)).size(), c.listed.size());
    EXPECT_EQ(status, 0);
    ExpectExtractedIdentical(out, {b});
  }
}

// Random bytes hold a header that passes every plausibility test every few
// hundred megabytes; one that fails its own check is never taken unless the
// walk confirms it, so random bytes give no member, and a chance header in
// a program stub never swallows the archive behind it.
TEST_F(Rar, RandomBytesGiveNoMember) {
  std::string noise = RandomBytes(3u << 20, 2026);
  const auto length = static_cast<std::uint32_t>(noise.size());
  // Headers that pass every test but their check: data that ends in the
  // noise, a little before its end, and past it.
  const std::pair<std::size_t, std::uint32_t> planted[] = {
      {1000, 5000}, {70000, 2u << 20}, {length - 9000, 8000}, {length - 3000, 2500}, {length - 200, 100000}};
  for (const auto& [offset, packed] : planted) {
    std::string header = RarWriter::FileHeader({"chance.bin", ""}, packed, 0);
    header[0] ^= 0x5A;
    noise.replace(offset, header.size(), header);
  }
  EXPECT_TRUE(Listed(noise).empty());
  EXPECT_TRUE(SameBytes(Repaired(noise), RarRepairPrefix()));
  EXPECT_EQ(engine.m_recovery.found(), 0);

  // A stub in front of an archive, with a chance header whose data would
  // run over the archive's first members.
  const std::vector<RarMember> members = Members();
  const std::string archive = MakeRar(members);
  std::string stub = RandomBytes(60000, 7);
  std::string chance = RarWriter::FileHeader({"stub.bin", ""}, 60000 - 100 + 20 + 1000 + 50, 0);
  chance[1] ^= 0x11;
  stub.replace(100, chance.size(), chance);
  const std::string bytes = stub + archive;
  std::vector<std::wstring> names;
  for (const RarMember& m : members) names.push_back(platform::WideFromUtf8(m.name));
  EXPECT_EQ(Names(Listed(bytes)), names);
  Repaired(bytes);
  EXPECT_EQ(engine.m_recovery.recovered, static_cast<std::int64_t>(members.size()));
  EXPECT_EQ(engine.m_recovery.found(), static_cast<std::int64_t>(members.size()));
}

TEST_F(Rar, EveryTruncationEndsWithTheCompleteBlocksKept) {
  const std::vector<RarMember> members = {{"a", Data(40, 41)}, {"b", Data(0, 0)}, {"c", Data(70, 43)}};
  RarWriter w;
  w.Marker().MainHeader().File(members[0]).File(members[1]).File(members[2]).End();
  const std::vector<RarBlock> blocks = w.FileBlocks();
  for (std::size_t size = 1; size <= w.bytes().size(); ++size) {
    SCOPED_TRACE(size);
    const std::string bytes = w.bytes().substr(0, size);
    std::string complete;
    std::size_t completeCount = 0;
    for (const RarBlock& b : blocks)
      if (b.end() <= size) complete += bytes.substr(b.offset, b.end() - b.offset), ++completeCount;
    const std::string repaired = Repaired(bytes);
    EXPECT_TRUE(SameBytes(repaired.substr(0, 20 + complete.size()), RarRepairPrefix() + complete));
    EXPECT_GE(Listed(bytes).size(), completeCount);
  }
}

TEST_F(Rar, ProgressMessages) {
  const std::vector<RarMember> members = {{"a", Data(10, 51)}, {"b", Data(10, 52)}};
  RarWriter w;
  // 2500 bytes without an examined type between the two members: progress
  // goes out every 1000 positions of the one-byte walk.
  w.Marker().MainHeader().File(members[0]).Raw(Data(2500, 53)).File(members[1]).End();
  const std::int64_t length = static_cast<std::int64_t>(w.bytes().size());
  const std::int64_t second = static_cast<std::int64_t>(w.FileBlocks()[1].offset);
  auto th = [&](std::int64_t done) { return static_cast<std::int64_t>(double(done) / double(length) * 1000.0); };
  using platform::WM_ADD_ENTRY;
  using platform::WM_PROGRESS_POS;
  using platform::WM_PROGRESS_RANGE;
  const fs::path in = Source(w.bytes());

  ASSERT_TRUE(Preview(in));
  std::vector<std::pair<platform::UINT, std::int64_t>> expected = {
      {WM_PROGRESS_RANGE, 0},      {WM_PROGRESS_POS, th(20)},     {WM_ADD_ENTRY, 0}, {WM_PROGRESS_POS, th(1001)},
      {WM_PROGRESS_POS, th(2001)}, {WM_PROGRESS_POS, th(second)}, {WM_ADD_ENTRY, 0}, {WM_PROGRESS_POS, 1000}};
  auto seen = [&] {
    std::vector<std::pair<platform::UINT, std::int64_t>> out;
    for (const auto& m : window.messages) out.push_back({m.id, m.id == WM_ADD_ENTRY ? 0 : m.wParam});
    return out;
  };
  EXPECT_EQ(seen(), expected);

  window = RecordingNotifyWindow();
  ASSERT_TRUE(Repair(in, dir / "Rep_IN.RAR"));
  expected = {{WM_PROGRESS_RANGE, 0},
              {WM_PROGRESS_POS, th(20)},
              {WM_PROGRESS_POS, th(21)},
              {WM_PROGRESS_POS, th(1001)},
              {WM_PROGRESS_POS, th(2001)},
              {WM_PROGRESS_POS, th(second)},
              {WM_PROGRESS_POS, th(second + 1)},
              {WM_PROGRESS_POS, 1000}};
  EXPECT_EQ(seen(), expected);
}

TEST_F(Rar, ProgressStaysInRangeAfterABlockCutByTheEnd) {
  // The cut block ends at 999, past the end of the source: the step to 1000
  // is due for progress.
  RarWriter w;
  w.Marker().MainHeader().File({"a", Data(413, 54)}).File({"b", Data(500, 55)});
  const RarBlock cut = w.FileBlocks()[1];
  ASSERT_EQ(cut.end(), 999u);
  const fs::path in = Source(w.bytes().substr(0, cut.offset + cut.headerSize + 100));
  ASSERT_TRUE(Preview(in));
  ASSERT_TRUE(Repair(in, dir / "Rep_IN.RAR"));
  for (std::int64_t position : window.Positions()) EXPECT_LE(position, 1000);
  EXPECT_EQ(window.entries.size(), 2u);
}

TEST_F(Rar, StopEndsTheWalkWithWhatItHas) {
  const std::vector<RarMember> members = Members();
  RarWriter w;
  w.Marker().MainHeader();
  for (const RarMember& m : members) w.File(m);
  const fs::path in = Source(w.bytes());
  const std::vector<RarBlock> blocks = w.FileBlocks();

  window.stopAfterEntries = 2;
  EXPECT_TRUE(Preview(in));
  EXPECT_EQ(window.entries.size(), 2u);
  EXPECT_EQ(window.Positions().back(), 1000);

  // The repair's second position goes out as the second member is examined:
  // its header is copied, the first piece of its data is read and not
  // written, and the member counts as lost.
  platform::SetRunning(1);
  window = RecordingNotifyWindow();
  window.stopAfterPositions = 2;
  EXPECT_TRUE(Repair(in, dir / "Rep_IN.RAR"));
  EXPECT_TRUE(SameBytes(
      ReadFileBytes(dir / "Rep_IN.RAR"),
      RarRepairPrefix() + Blocks(w.bytes(), {blocks[0]}) + w.bytes().substr(blocks[1].offset, blocks[1].headerSize)));
  EXPECT_EQ(window.Positions().back(), 1000);
  EXPECT_EQ(engine.m_recovery.recovered, 1);
  EXPECT_EQ(engine.m_recovery.lost, 1);
  EXPECT_EQ(engine.m_recovery.lostNames, std::vector<std::wstring>{L"dir/beta.bin"});

  // A stop at a block that fails: the walk makes one more step and ends.
  platform::SetRunning(1);
  window = RecordingNotifyWindow();
  window.stopAfterPositions = 1;
  std::string failing(10000, '\0');
  failing[500 + 2] = 0x74;
  failing[500 + 5] = 32;  // HEAD_SIZE
  failing[500 + 15] = 6;  // HOST_OS out of range
  EXPECT_TRUE(Preview(Source(failing)));
  EXPECT_EQ(window.Positions(), (std::vector<std::int64_t>{50, 1000}));

  // A stop in the one-byte walk.
  platform::SetRunning(1);
  window = RecordingNotifyWindow();
  window.stopAfterPositions = 2;
  EXPECT_TRUE(Repair(Source(Data(10000, 61) + w.bytes()), dir / "Rep_IN.RAR"));
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "Rep_IN.RAR"), RarRepairPrefix()));
  const double length = 10000.0 + static_cast<double>(w.bytes().size());
  EXPECT_EQ(window.Positions(), (std::vector<std::int64_t>{static_cast<std::int64_t>(1001 / length * 1000),
                                                           static_cast<std::int64_t>(2001 / length * 1000), 1000}));
  EXPECT_TRUE(boxes.Boxes().empty());
}

// Random bytes dense in header types, with file blocks planted across the
// edges of the reading windows and pieces: the walk gives what the plain
// walk gives, stopped or not.
TEST_F(Rar, WalkMatchesThePlainWalk) {
  struct Input {
    const char* what;
    std::size_t size;
    std::uint32_t seed;
    int filler;  // -1: random bytes, one in four a header type
  };
  const Input inputs[] = {
      {"random", 2621440 + 777, 1, -1},
      {"random, small", 9000, 2, -1},
      {"0x74 bytes", 2200000, 3, 0x74},
      // Each thousandth begins one past a multiple of 1000.
      {"zeros", 1000001, 6, 0},
      // A thousandth of it is longer than one search stretch.
      {"zeros, large", 72u << 20, 4, 0},
  };
  for (const Input& in : inputs) {
    SCOPED_TRACE(::testing::Message() << in.what << ", seed " << in.seed);
    std::mt19937 rng(in.seed);
    std::string bytes(in.size, static_cast<char>(in.filler));
    if (in.filler < 0)
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned r = rng();
        bytes[i] = static_cast<char>(r % 4 == 0 ? 0x74 + (r >> 2) % 7 : r >> 8);
        bytes[i + 1] = static_cast<char>(r >> 16 & 3 ? r >> 24 : 0x74 + (r >> 18) % 7);
      }
    // The marker and main header, or not.
    if (in.seed % 2) bytes.replace(0, 20, RarRepairPrefix());
    auto plant = [&](std::size_t offset, const std::string& block) {
      if (offset < bytes.size()) bytes.replace(offset, std::min(block.size(), bytes.size() - offset), block);
    };
    const std::size_t dataSizes[] = {0, 1, 33, 1000, 65000, 65472, 70000, 1100000};
    std::size_t planted = 0;
    auto block = [&](std::size_t dataSize) {
      RarMember m{"m" + std::to_string(planted), ""};
      const unsigned kind = rng() % 8;
      m.large = kind == 0;
      m.hostOs = static_cast<unsigned char>(rng() % 7);
      // Random data, repeated every 4 KiB to keep large members cheap.
      const std::string pattern = RandomBytes(std::min<std::size_t>(dataSize, 4096), planted + 1);
      std::string data;
      while (data.size() < dataSize) data += pattern.substr(0, dataSize - data.size());
      // Kind 3 declares more data than it has: a header follows early. Kind
      // 5 has the CRC of its data (the rest fail theirs, but for no data).
      std::string header = RarWriter::FileHeader(m, dataSize + (kind == 3 ? 3000 : 0), kind == 5 ? Crc32(data) : 0);
      if (kind == 1) {
        // Too long a header for the repair, listed by the preview.
        header.resize(1025, 'h');
        WriteLE16(reinterpret_cast<unsigned char*>(header.data() + 5), 1025);
        ResealRarHeader(header, 0);
      }
      // Kinds 2 and 4 fail their own check; a header that checks follows
      // kind 2 (and kind 3).
      if (kind == 2 || kind == 4) header[0] = static_cast<char>(header[0] ^ 1);
      ++planted;
      std::string follower;
      if (kind == 2 || kind == 3) follower = RarWriter::FileHeader({"f" + std::to_string(planted), ""}, 0, 0);
      if (kind == 6) {
        // A header that fails its check follows, and one that checks after it.
        follower = RarWriter::FileHeader({"g" + std::to_string(planted), ""}, 0, 0);
        follower[0] = static_cast<char>(follower[0] ^ 1);
        follower += RarWriter::FileHeader({"h" + std::to_string(planted), ""}, 0, 0);
      }
      return header + data + follower;
    };
    for (std::size_t offset = 100; offset < 8000; offset += 1500) plant(offset, block(dataSizes[rng() % 4]));
    for (std::size_t edge = 65536; edge < bytes.size(); edge += edge % 1048576 == 0 ? 65536 : 65536 * 5) {
      const int shifts[] = {-41, -40, -33, -8, -7, -3, -1, 0, 2};
      plant(edge + shifts[rng() % 9], block(dataSizes[rng() % 8]));
    }
    // Blocks back to back across an edge.
    std::string run;
    for (int i = 0; i < 3000; ++i) run += block(rng() % 3 == 0 ? 0 : rng() % 40);
    plant(1048576 - 20000, run);
    // Blocks of 1000 bytes from a multiple of 1000 on: where a thousandth
    // begins one past such a multiple, the first block's step sends the
    // progress after its own, and every block's copy sends a new one.
    std::string metronome;
    for (int i = 0; i < 40; ++i) {
      const RarMember m{"t" + std::to_string(i), ""};
      const std::size_t headerSize = RarWriter::FileHeader(m, 0, 0).size();
      metronome += RarWriter::FileHeader(m, 1000 - headerSize, 0) + std::string(1000 - headerSize, 'd');
    }
    plant(300000, metronome);

    const fs::path source = Source(bytes, "walk.bin");
    for (bool repair : {false, true}) {
      for (int stopAfter : {0, 3, 400}) {
        SCOPED_TRACE(::testing::Message() << (repair ? "repair" : "preview") << ", stop after " << stopAfter);
        if (stopAfter && in.size > (8u << 20)) continue;
        const WalkResult expected = PlainWalk(bytes, repair, stopAfter);
        const WalkResult walked = Walked(source, repair, stopAfter);
        EXPECT_EQ(walked.messages, expected.messages);
        EXPECT_EQ(walked.unpackedSizes, expected.unpackedSizes);
        EXPECT_TRUE(SameBytes(walked.output, expected.output));
        EXPECT_EQ(walked.recovered, expected.recovered);
        EXPECT_EQ(walked.damaged, expected.damaged);
        EXPECT_EQ(walked.lost, expected.lost);
      }
    }
  }
}

// The search passes over headers by the top byte of their packed size; one
// whose size is just below the source's length is still found, wherever it is.
TEST_F(Rar, BlockAsLongAsTheSourceAllowsIsFound) {
  std::string bytes((16u << 20) + 1, '\0');
  const std::uint64_t packed = 16u << 20;  // top byte 1, as the length's
  const std::string header = RarWriter::FileHeader({"big.bin", ""}, packed, 0);
  bytes.replace(1000003, header.size(), header);
  const std::vector<ArchiveEntry> entries = Listed(bytes);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].compressedSize, static_cast<std::int64_t>(packed));
}

// Another program cuts the source short while the walk reads it: the walk
// ends where the bytes end, with what it found before.
TEST_F(Rar, SourceCutShortWhileReadEndsTheWalk) {
  RarWriter w;
  w.Marker().MainHeader().File({"first.txt", Data(100, 81)}).Raw(Data(6u << 20, 82));
  std::string bytes = w.bytes();
  const std::string late = RarWriter::FileHeader({"late.txt", ""}, 10, 0) + Data(10, 83);
  bytes.replace(5u << 20, late.size(), late);
  const std::int64_t length = static_cast<std::int64_t>(bytes.size());
  for (std::uintmax_t size : {std::uintmax_t{2} << 20, std::uintmax_t{0}}) {
    for (bool repair : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "cut to " << size << (repair ? ", repair" : ", preview"));
      platform::SetRunning(1);
      CuttingWindow cutting;
      cutting.source = Source(bytes, "shrinking.rar");
      cutting.size = size;
      engine.m_hNotifyWnd = &cutting;
      const fs::path out = dir / "Rep_SHRINKING.RAR";
      ASSERT_TRUE(repair ? engine.RepairArchive(platform::WideFromPath(cutting.source), platform::WideFromPath(out))
                         : engine.PreviewArchive(platform::WideFromPath(cutting.source)));
      std::vector<std::int64_t> positions = cutting.Positions();
      ASSERT_EQ(positions.back(), 1000);
      positions.pop_back();
      const std::int64_t reach = static_cast<std::int64_t>(std::max<std::uintmax_t>(size, 1u << 20) + (1u << 18));
      for (std::int64_t p : positions) EXPECT_LE(p, reach * 1000 / length);
      if (repair)
        EXPECT_TRUE(SameBytes(ReadFileBytes(out), RarRepairPrefix() + Blocks(w.bytes(), w.FileBlocks())));
      else
        EXPECT_EQ(Names(cutting.entries), std::vector<std::wstring>{L"first.txt"});
    }
  }
}

// RAR 1.5 to 2.x keep a file's comment inside its header, after the name,
// and check such a header only up to the end of its name (a main header
// with a comment, its first 13 bytes). Headers written from the format's
// fields, read back by lsar and unar.
TEST_F(Rar, OldHeadersWithACommentCheckUpToTheirName) {
  const bool haveUnar = RunCommand("command -v lsar >/dev/null && command -v unar >/dev/null") == 0;
  struct Variant {
    const char* what;
    unsigned char version;
    bool password;
  };
  const Variant variants[] = {{"RAR 1.5", 15, false}, {"RAR 2.0", 20, false}, {"RAR 2.0, password", 20, true}};
  for (const Variant& v : variants) {
    std::vector<RarMember> members = {{"readme.txt", Data(700, 61)}, {"b.bin", Data(2000, 62)}, {"c.txt", "plain"}};
    members[0].comment = "A comment on the first member";
    members[1].comment = "b";
    for (RarMember& m : members) m.version = v.version, m.hostOs = 0;
    members[0].encrypted = v.password;
    RarWriter w;
    w.Marker().MainHeader(0, "The archive's own comment");
    for (const RarMember& m : members) w.File(m);
    w.End();
    const std::vector<RarBlock> blocks = w.FileBlocks();
    std::string timeChanged = w.bytes();
    timeChanged[blocks[0].offset + 21] ^= 0x10;
    struct Case {
      const char* what;
      std::string bytes;
      std::vector<std::wstring> damaged;
    };
    const Case cases[] = {{"intact", w.bytes(), {}}, {"first header fails its check", timeChanged, {L"readme.txt"}}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(v.what) + ", " + c.what);
      EXPECT_EQ(Names(Listed(c.bytes)), (std::vector<std::wstring>{L"readme.txt", L"b.bin", L"c.txt"}));
      const std::string repaired = Repaired(c.bytes);
      EXPECT_EQ(engine.m_recovery.written(), 3);
      EXPECT_EQ(engine.m_recovery.damagedNames, c.damaged);
      if (c.damaged.empty()) {
        EXPECT_TRUE(SameBytes(repaired, RarRepairPrefix() + Blocks(c.bytes, blocks)));
      }
      // The header written anew is checked the way its version checks it.
      std::string header = repaired.substr(20, blocks[0].headerSize);
      const std::uint16_t written = ReadLE16(reinterpret_cast<const unsigned char*>(header.data()));
      EXPECT_EQ(written, RarHeaderCrc(header));
      EXPECT_NE(written, static_cast<std::uint16_t>(Crc32(header.substr(2)))) << "not over the comment";

      if (!haveUnar) continue;
      // lsar lists the source as written and the repaired file alike.
      const fs::path out = Source(repaired, "Rep_OLD.RAR");
      for (const fs::path& file : {Source(c.bytes, "old.rar"), out}) {
        std::string listed;
        EXPECT_EQ(RunCommand("lsar " + ShellQuote(file.string()), &listed), 0) << listed;
        for (const RarMember& m : members) EXPECT_NE(listed.find(m.name), std::string::npos) << listed;
      }
      TempDir x;
      std::string text;
      EXPECT_EQ(
          RunCommand("unar -q -D -o " + ShellQuote(x.path().string()) + " " + ShellQuote(out.string()) + " b.bin c.txt",
                     &text),
          0)
          << text;
      for (std::size_t i = 1; i < members.size(); ++i)
        EXPECT_EQ(ReadFileBytes(x / members[i].name), members[i].data) << members[i].name;
    }
  }
  if (!haveUnar) GTEST_SKIP() << "lsar and unar are not installed: the repaired files were not read back";
}

// An archive stored in the archive is one member: a stored member whose
// data checks against its CRC-32 is kept whole and never searched inside,
// whatever stands where its data ends; one whose data fails it counts as
// damaged. The inner archives' members are never listed, written or counted.
TEST_F(Rar, ArchiveHoldingArchivesKeepsThemWhole) {
  const std::string innerRar = MakeRar({{"i1.txt", "first member inside"}, {"i2.bin", Data(3000, 81)}});
  // bsdtar takes a file whose last 64 KiB hold a ZIP's end record for a ZIP:
  // the last member is longer than that.
  std::vector<ZipMember> zipMembers(2);
  zipMembers[0].name = "z1.txt";
  zipMembers[0].data = "first member inside";
  zipMembers[1].name = "z2.bin";
  zipMembers[1].data = Data(2000, 82);
  const std::string innerZip = BuildZip(zipMembers).bytes;
  const std::vector<RarMember> members = {
      {"first.txt", Data(500, 83)}, {"nested.rar", innerRar}, {"nested.zip", innerZip}, {"last.txt", Data(70000, 84)}};
  RarWriter w;
  w.Marker().MainHeader();
  for (const RarMember& m : members) w.File(m);
  w.End();
  const std::vector<RarBlock> blocks = w.FileBlocks();
  const std::string intact = w.bytes();
  auto changed = [&](std::size_t at, char x) {
    std::string s = intact;
    s[at] = static_cast<char>(s[at] ^ x);
    return s;
  };
  // The header after nested.rar with one byte of its time changed: it fails
  // its check, and the header after it confirms it.
  const std::size_t afterRar = blocks[2].offset;
  std::string innerZeroed = changed(afterRar + 21, 0x10);
  std::fill_n(innerZeroed.begin() + static_cast<std::ptrdiff_t>(blocks[1].offset + blocks[1].headerSize + 100), 500,
              '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::size_t> listed;   // outer members listed, written and read back by bsdtar
    std::vector<std::size_t> intact;   // members that extract byte-identical
    std::vector<std::size_t> damaged;  // members counted damaged
  };
  const Case cases[] = {
      {"intact", intact, {0, 1, 2, 3}, {0, 1, 2, 3}, {}},
      {"a byte of the next header changed", changed(afterRar + 21, 0x10), {0, 1, 2, 3}, {0, 1, 2, 3}, {2}},
      {"the next header's type lost", changed(afterRar + 2, 0x01), {0, 1, 3}, {0, 1, 3}, {}},
      {"the next header's check changed", changed(afterRar, 0x01), {0, 1, 2, 3}, {0, 1, 2, 3}, {2}},
      {"bytes inserted after its data",
       intact.substr(0, afterRar) + Data(300, 85) + intact.substr(afterRar),
       {0, 1, 2, 3},
       {0, 1, 2, 3},
       {}},
      // Not whole any more, and nothing that checks where its data ends.
      {"a stretch inside zeroed, the next header changed", innerZeroed, {0, 1, 2, 3}, {0, 2, 3}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::wstring> names;
    for (std::size_t i : c.listed) names.push_back(platform::WideFromUtf8(members[i].name));
    EXPECT_EQ(Names(Listed(c.bytes)), names);

    const std::string repaired = Repaired(c.bytes);
    std::vector<std::wstring> damaged;
    for (std::size_t i : c.damaged) damaged.push_back(platform::WideFromUtf8(members[i].name));
    EXPECT_EQ(engine.m_recovery.damagedNames, damaged);
    EXPECT_EQ(engine.m_recovery.written(), static_cast<std::int64_t>(c.listed.size()));
    EXPECT_EQ(engine.m_recovery.lost, 0);

    const fs::path out = Source(repaired, "Rep_NESTED.RAR");
    int status = 0;
    std::vector<std::string> expected;
    for (std::size_t i : c.listed) expected.push_back(members[i].name);
    EXPECT_EQ(NamesOf(BsdtarList(out, &status)), expected);
    EXPECT_EQ(status, 0);
    std::vector<RarMember> survivors;
    for (std::size_t i : c.intact) survivors.push_back(members[i]);
    ExpectExtractedIdentical(out, survivors);
  }
}
