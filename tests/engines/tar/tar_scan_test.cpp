#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "engines/tar/tar.h"
#include "engines/tar/tar_header.h"
#include "engines/tar/tar_names.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/tar_writer.h"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::string_literals;

namespace {

constexpr std::size_t kMiB = 1048576;

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Records like its base and then runs `hook` on every message.
class HookWindow : public RecordingNotifyWindow {
 public:
  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override {
    const platform::LRESULT result = RecordingNotifyWindow::SendMessage(message, wParam, lParam);
    if (hook) hook(message, static_cast<std::int64_t>(wParam));
    return result;
  }
  std::function<void(platform::UINT, std::int64_t)> hook;
};

// Clears the running flag if a run takes longer than it may, so a run that
// would never end fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : m_thread([this, limit] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
            m_fired = true;
            platform::SetRunning(0);
          }
        }) {}
  ~Watchdog() { Finish(); }
  // True when the watchdog had to stop the run.
  bool Finish() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_finished = true;
    }
    m_done.notify_all();
    if (m_thread.joinable()) m_thread.join();
    return m_fired;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  bool m_fired = false;
  std::thread m_thread;
};

class TarScan : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }

  // Runs the repair on `bytes`; returns the output.
  std::string Repair(const std::string& bytes, unsigned char advance = 0, bool* ok = nullptr, bool read = true) {
    WriteFileBytes(dir / "in.tar", bytes);
    engine.m_headerOffsets.clear();
    engine.m_bAdvanceScan = advance;
    engine.m_hNotifyWnd = &window;
    const bool result = engine.RepairArchive(dir.Wide("in.tar"), dir.Wide("out.tar"));
    if (ok) *ok = result;
    return read ? ReadFileBytes(dir / "out.tar") : std::string();
  }
  std::vector<std::wstring> Preview(const std::string& bytes, unsigned char advance = 0) {
    WriteFileBytes(dir / "in.tar", bytes);
    engine.m_bAdvanceScan = advance;
    window.messages.clear();
    window.entries.clear();
    engine.m_hNotifyWnd = &window;
    EXPECT_TRUE(engine.PreviewArchive(dir.Wide("in.tar")));
    return window.Names();
  }
  std::vector<std::int64_t> Offsets() const { return {engine.m_headerOffsets.begin(), engine.m_headerOffsets.end()}; }

  TempDir dir;
  tar engine;
  RecordingNotifyWindow window;
  RecordingMessageBoxes boxes;
};

std::vector<std::int64_t> AsOffsets(const std::vector<std::size_t>& v) { return {v.begin(), v.end()}; }

// Members of sizes chosen so that headers and data cross every 1 MiB
// boundary of a few-MiB archive, with a GNU long name among them.
TarBuilder SeveralMiBArchive(TarFlavor flavor) {
  TarBuilder b(flavor);
  const std::size_t sizes[] = {700000, 1, 0, 2500000, 512, 1048064, 333333, 1048576, 90000, 5};
  int i = 0;
  for (std::size_t size : sizes) {
    std::string name = "dir/member" + std::to_string(i) + ".bin";
    if (i == 3 && flavor == TarFlavor::kGnu) name = std::string(120, 'n') + "/long.bin";
    b.Add({name, RandomBytes(size, 100 + i)});
    ++i;
  }
  // Small members at the very end, where a scan that stops short of the
  // end of the file would lose them.
  for (int j = 0; j < 6; ++j) b.Add({"tail" + std::to_string(j) + ".txt", "tail data " + std::to_string(j)});
  return b;
}

}  // namespace

TEST(TarOctalField, ReadsAsTheRuntimeDoes) {
  struct Case {
    const char* name;
    std::string field;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"plain", std::string("0000644\0", 8), 0644},
      {"leading spaces and tab", std::string("  \t 17 \0", 8), 017},
      {"stops at space", std::string("12 34567", 8), 012},
      {"stops at 8", std::string("1238", 4), 0123},
      {"no digits", std::string("\0\0\0\0\0\0\0\0", 8), 0},
      {"high byte is not space",
       std::string("\xA0"
                   "123",
                   4),
       0},
      {"plus sign", std::string("+77", 3), 077},
      {"minus wraps as 32 bits", std::string("-1", 2), 4294967295u},
      {"sign only", std::string("-", 1), 0},
      {"full width, no terminator", std::string("12345670", 8), 012345670},
      {"beyond 32 bits", std::string("77777777777\0", 12), 077777777777ull},
      {"twelve digits", std::string("777777777777", 12), 0777777777777ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tar::ParseOctalField(U(c.field), c.field.size()), c.expected);
  }
}

TEST(TarOctalField, MemberSizeIsSixtyFourBit) {
  struct Case {
    const char* name;
    std::uint64_t written;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"small", 1000, 1000},
      {"4 GiB - 1", 0xFFFFFFFFull, 0xFFFFFFFFll},
      {"4 GiB", 0x100000000ull, 0x100000000ll},
      {"octal limit", 077777777777ull, 077777777777ll},
      {"base-256", 10ull << 30, 10ll << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string h = TarHeader("x", c.written);
    EXPECT_EQ(tar::ReadMemberSize(U(h)), c.expected);
  }
  std::string negative = TarHeader("x", 0);
  negative[124] = static_cast<char>(0xFF);
  EXPECT_EQ(tar::ReadMemberSize(U(negative)), 0);
  std::string huge = TarHeader("x", 0);
  huge[124] = static_cast<char>(0x80);
  for (int i = 125; i < 136; ++i) huge[i] = static_cast<char>(0xFF);
  EXPECT_EQ(tar::ReadMemberSize(U(huge)), tar::kMaxMemberSize);
}

TEST(TarHeaderTest, Verdicts) {
  using tar_format::HeaderTest;
  using tar_format::TestHeader;
  using tar_format::Verdict;
  const std::string good = TarHeader("a.txt", 10);
  std::string highType = good;
  highType[156] = static_cast<char>(0x80);
  ResealTarHeader(highType, 0);
  std::string v7 = TarHeader("a.txt", 10, '0', TarFlavor::kV7);
  std::string zeroSum = good;
  std::memcpy(zeroSum.data() + 148, "0000000\0", 8);
  std::string wrongSum = good;
  wrongSum[0] = 'b';
  std::string oneLetter = v7;
  oneLetter[261] = 'a';  // one magic position suffices
  ResealTarHeader(oneLetter, 0);
  std::string noName = good;
  std::memset(noName.data(), 0, 100);
  ResealTarHeader(noName, 0);
  // libarchive ends mtime with a space: the block one byte before such a
  // header, after a zero fill byte, has a matching checksum.
  std::string spaced = good;
  spaced[147] = ' ';
  ResealTarHeader(spaced, 0);
  const std::string early = std::string(1, '\0') + spaced.substr(0, 511);

  struct Case {
    const char* name;
    const std::string* block;
    HeaderTest test;
    Verdict expected;
  };
  const Case cases[] = {
      {"ustar", &good, {true, true}, Verdict::kAccepted},
      {"typeflag 0x80 with typeflag test", &highType, {false, true}, Verdict::kRejected},
      {"typeflag 0x80 without", &highType, {false, false}, Verdict::kAccepted},
      {"no magic, filter on", &v7, {true, true}, Verdict::kFiltered},
      {"no magic, filter off", &v7, {false, true}, Verdict::kAccepted},
      {"one magic letter", &oneLetter, {true, true}, Verdict::kAccepted},
      {"stored checksum 0", &zeroSum, {false, false}, Verdict::kRejected},
      {"wrong checksum", &wrongSum, {false, false}, Verdict::kRejected},
      {"name opens with a zero byte", &noName, {false, false}, Verdict::kRejected},
      {"space-terminated fields", &spaced, {true, true}, Verdict::kAccepted},
      {"one byte before them", &early, {false, false}, Verdict::kRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TestHeader(U(*c.block), c.test), c.expected);
  }
  // What makes the early block dangerous: its checksum matches, only its
  // name tells it apart.
  unsigned sum = 8 * 0x20;
  for (std::size_t i = 0; i < 512; ++i)
    if (i < 148 || i >= 156) sum += static_cast<unsigned char>(early[i]);
  EXPECT_EQ(tar::ParseOctalField(U(early) + 148, 8), sum);
}

// A 512-byte block of `filler` bytes (repeated) whose checksum field holds
// the block's sum in the form `field` gives for it (eight bytes).
std::string SealedBlock(const std::string& filler, std::uint32_t seed, std::string (*field)(unsigned sum)) {
  std::string block;
  if (filler.empty()) {
    // Random octal digits.
    std::mt19937 rng(seed);
    for (int i = 0; i < 512; ++i) block += static_cast<char>('0' + rng() % 8);
  } else {
    while (block.size() < 512) block += filler;
    block.resize(512);
  }
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  const std::string f = field(sum);
  std::memcpy(block.data() + 148, f.data(), 8);
  return block;
}

std::string Octal(unsigned value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*o", width, value);
  return text;
}

// The fast search must give the verdicts and progress marks of the plain
// test at every offset, in both its forms, on binary data, on text full of
// digits and spaces, on fillers of octal digits, and on planted headers of
// every kind, among them blocks of digits whose checksum field is eight
// digits, white space or a sign before them.
TEST(TarHeaderTest, FinderMatchesPlainTest) {
  using namespace tar_format;
  std::mt19937 rng(7);
  std::string buf;
  std::string spaced = TarHeader("d", 7);
  spaced[147] = ' ';
  ResealTarHeader(spaced, 0);
  std::string noName = TarHeader("", 1);
  std::vector<std::string> pieces = {TarHeader("a", 5), TarHeader("b", 0, '0', TarFlavor::kV7),
                                     TarHeader("c", 3, static_cast<char>(0x90)), std::string(1, '\0') + spaced, noName};
  std::string (*const fields[])(unsigned) = {
      [](unsigned sum) { return Octal(sum, 6) + std::string("\0 ", 2); },
      [](unsigned sum) { return Octal(sum, 7) + std::string(1, '\0'); },
      [](unsigned sum) { return Octal(sum, 8); },
      [](unsigned sum) { return " " + Octal(sum, 6) + " "; },
      [](unsigned sum) { return "+" + Octal(sum, 7); },
      [](unsigned sum) { return " \t" + Octal(sum, 5) + "\n"; },
  };
  const std::string fillers[] = {"", "0", "7", "00000001", "0000644\0"s, "1234 "};
  std::uint32_t seed = 1;
  for (const auto& filler : fillers) {
    for (auto* field : fields) {
      pieces.push_back(SealedBlock(filler, seed++, field));
      ASSERT_EQ(TestHeader(U(pieces.back()), {false, false}), Verdict::kAccepted) << pieces.back();
    }
  }

  while (buf.size() < 400000) {
    switch (rng() % 5) {
      case 0:
        buf += RandomBytes(rng() % 3000, rng());
        break;
      case 1:
        for (int i = rng() % 2000; i > 0; --i) buf += " 01234567+\t"[rng() % 11];
        break;
      case 2:
        buf.append(rng() % 2000, '\0');
        break;
      case 3: {
        const std::string filler = fillers[rng() % 6];
        for (int i = rng() % 3000; i > 0; --i)
          buf += filler.empty() ? static_cast<char>('0' + rng() % 8) : filler[i % filler.size()];
        break;
      }
      default:
        buf += pieces[rng() % pieces.size()].substr(0, 512 - rng() % 2 * (rng() % 400));
        break;
    }
  }
  platform::SetRunning(1);
  const std::int64_t base = 12345;
  const std::size_t end = buf.size() - 511;
  for (const HeaderTest test : {HeaderTest{false, false}, HeaderTest{true, true}, HeaderTest{false, true}}) {
    std::vector<std::size_t> expectedFound;
    std::vector<std::int64_t> expectedMarks;
    for (std::size_t o = 0; o < end; ++o) {
      const Verdict v = TestHeader(U(buf) + o, test);
      if (v == Verdict::kAccepted) expectedFound.push_back(o);
      if (v == Verdict::kRejected && (base + o + 1) % kProgressStep == 0) expectedMarks.push_back(base + o + 1);
    }
    EXPECT_GE(expectedFound.size(), test.magicFilter ? 2u : 20u);
    for (const Lanes lanes : {Lanes::kPlain, kBestLanes}) {
      // The whole range searched on from each header found, and the range
      // cut into windows of odd lengths searched one after another.
      for (const bool windows : {false, true}) {
        SCOPED_TRACE(testing::Message() << "filter " << test.magicFilter << " typeflag " << test.typeflagTest
                                        << " lanes " << static_cast<int>(lanes) << " windows " << windows);
        std::vector<std::int64_t> marks;
        HeaderFinder finder(
            U(buf), buf.size(), base, test,
            [&](std::int64_t p) {
              marks.push_back(p);
              return true;
            },
            lanes);
        std::vector<std::size_t> found;
        std::mt19937 cut(11);
        for (std::size_t from = 0; from < end;) {
          const std::size_t to = windows ? std::min(end, from + 1 + cut() % 70000) : end;
          for (std::size_t o = from; o < to;) {
            const auto r = finder.Find(o, to);
            if (r.status != HeaderFinder::Status::kFound) break;
            found.push_back(r.offset);
            o = r.offset + 1;
          }
          from = to;
        }
        EXPECT_EQ(found, expectedFound);
        EXPECT_EQ(marks, expectedMarks);
      }
    }
  }
  platform::SetRunning(0);
}

// Headers whose sums have from three to six octal digits, with their
// checksum fields in every form a writer or damage gives, planted at every
// place of a 64-offset group among fillers of every kind: both forms of the
// search find each one, and nothing the plain test rejects.
TEST(TarHeaderTest, FinderFindsEveryKindOfChecksumField) {
  using namespace tar_format;
  // Block contents by the size of their sums.
  const auto sparse = [](const std::string& name, std::size_t extra) {
    std::string b(512, '\0');
    b.replace(0, name.size(), name);
    for (std::size_t i = 0; i < extra; ++i) b[300 + i] = static_cast<char>(0x7F);
    return b;
  };
  std::string digits;
  for (int i = 0; i < 512; ++i) digits += static_cast<char>('0' + (i * 7 + i / 5) % 8);
  std::string high(512, static_cast<char>(0xFF));
  high[0] = 'h';
  std::string half = RandomBytes(512, 3);
  for (int i = 0; i < 256; ++i) half[i] = 0;
  half[0] = 'x';
  // Digits about the checksum field and high bytes elsewhere: a field of
  // eight digits among digits, with a sum of six.
  std::string highAround = high;
  for (int i = 64; i < 256; ++i) highAround[i] = static_cast<char>('0' + i % 8);
  // A sum whose first octal digit is 4.
  std::string mid(512, '\0');
  mid[0] = 'm';
  for (int i = 100; i < 450; ++i) mid[i] = 0x33;
  const std::string contents[] = {
      sparse("a", 0), sparse("ab", 5), sparse("name", 20), digits, half, high, highAround, mid};
  std::string (*const fields[])(unsigned) = {
      [](unsigned sum) { return Octal(sum, 8); },
      [](unsigned sum) { return Octal(sum, 6) + std::string("\0 ", 2); },
      [](unsigned sum) { return Octal(sum, 7) + std::string(1, '\0'); },
      [](unsigned sum) { return "  " + Octal(sum, 6); },
      [](unsigned sum) { return "+" + Octal(sum, 7); },
      [](unsigned sum) {
        std::string f = Octal(sum, 0) + " ";
        return std::string(8 - f.size(), ' ') + f;
      },
      [](unsigned sum) {
        std::string f = Octal(sum, 0);
        return f + std::string(8 - f.size(), '\0');
      },
  };
  const std::string fillers[] = {std::string(1, '\0'), "0", "01234567", "7"};
  platform::SetRunning(1);
  std::set<unsigned> digitCounts;
  for (const std::string& content : contents) {
    for (auto* field : fields) {
      std::string block = content;
      std::memset(block.data() + 148, ' ', 8);
      unsigned sum = 0;
      for (unsigned char c : block) sum += c;
      const std::string f = field(sum);
      ASSERT_EQ(f.size(), 8u);
      std::memcpy(block.data() + 148, f.data(), 8);
      ASSERT_EQ(TestHeader(U(block), {false, false}), Verdict::kAccepted) << f;
      digitCounts.insert(static_cast<unsigned>(Octal(sum, 0).size()));
      for (const std::string& filler : fillers) {
        std::string buf;
        for (std::size_t at = 0; at < 64; at += 3) {
          while (buf.size() % 64 != at) buf += filler[buf.size() % filler.size()];
          buf += block;
          for (int i = 0; i < 700; ++i) buf += filler[buf.size() % filler.size()];
        }
        const std::size_t end = buf.size() - 511;
        std::vector<std::size_t> expected;
        for (std::size_t o = 0; o < end; ++o)
          if (TestHeader(U(buf) + o, {false, false}) == Verdict::kAccepted) expected.push_back(o);
        EXPECT_GE(expected.size(), 22u);
        for (const Lanes lanes : {Lanes::kPlain, kBestLanes}) {
          HeaderFinder finder(
              U(buf), buf.size(), 0, {false, false}, [](std::int64_t) { return true; }, lanes);
          std::vector<std::size_t> found;
          for (std::size_t o = 0; o < end;) {
            const auto r = finder.Find(o, end);
            if (r.status != HeaderFinder::Status::kFound) break;
            found.push_back(r.offset);
            o = r.offset + 1;
          }
          EXPECT_EQ(found, expected) << "field " << f << " filler " << filler[0] << " lanes "
                                     << static_cast<int>(lanes);
        }
      }
    }
  }
  EXPECT_EQ(digitCounts, (std::set<unsigned>{3, 4, 5, 6}));
  platform::SetRunning(0);
}

TEST_F(TarScan, HealthyMultiMiBArchiveRoundTrips) {
  for (TarFlavor flavor : {TarFlavor::kUstar, TarFlavor::kGnu}) {
    SCOPED_TRACE(flavor == TarFlavor::kGnu ? "gnu" : "ustar");
    const TarBuilder b = SeveralMiBArchive(flavor);
    const std::string source = b.Finish();
    ASSERT_GT(source.size(), 5 * kMiB);
    bool ok = false;
    const std::string out = Repair(source, 1, &ok);
    EXPECT_TRUE(ok);
    // Every header once, in order; the output is the archive with two end
    // blocks.
    EXPECT_EQ(Offsets(), AsOffsets(b.headerOffsets()));
    EXPECT_TRUE(out == b.bytes() + std::string(1024, '\0')) << out.size() << " vs " << b.bytes().size();
    // A GNU long-name entry is copied but is not a member of its own.
    const auto members = std::count_if(b.headerOffsets().begin(), b.headerOffsets().end(), [&](std::size_t at) {
      return !tar_format::IsExtensionEntry(static_cast<unsigned char>(source[at + tar_format::kTypeflagOffset]));
    });
    // The GNU fixture holds at least one such entry.
    if (flavor == TarFlavor::kGnu) {
      EXPECT_LT(members, static_cast<std::int64_t>(b.headerOffsets().size()));
    }
    EXPECT_EQ(engine.m_recovery.recovered, members);
    EXPECT_EQ(engine.m_recovery.lost, 0);

    // Standard readers list every member of the repaired file with its data.
    std::string listing;
    const std::string check =
        "import sys,tarfile,hashlib\n"
        "t=tarfile.open(sys.argv[1])\n"
        "for m in t.getmembers():\n"
        "  d=t.extractfile(m).read() if m.isfile() else b''\n"
        "  print(m.name, m.size, hashlib.sha1(d).hexdigest())\n";
    WriteFileBytes(dir / "check.py", check);
    ASSERT_EQ(
        RunCommand("python3 " + ShellQuote((dir / "check.py").string()) + " " + ShellQuote((dir / "out.tar").string()),
                   &listing),
        0)
        << listing;
    WriteFileBytes(dir / "in.tar", source);
    std::string expected;
    ASSERT_EQ(
        RunCommand("python3 " + ShellQuote((dir / "check.py").string()) + " " + ShellQuote((dir / "in.tar").string()),
                   &expected),
        0);
    EXPECT_EQ(listing, expected);
    std::string bsdtar;
    EXPECT_EQ(RunCommand("bsdtar -tvf " + ShellQuote((dir / "out.tar").string()), &bsdtar), 0) << bsdtar;

    // The preview lists every member but the long-name entries, the long
    // name whole.
    window = RecordingNotifyWindow();
    const std::vector<std::wstring> names = Preview(source, 1);
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names[0], L"dir/member0.bin");
    EXPECT_EQ(names[3], flavor == TarFlavor::kGnu ? std::wstring(120, L'n') + L"/long.bin" : L"dir/member3.bin");
    EXPECT_EQ(names[15], L"tail5.txt");
    std::vector<std::int64_t> listed;
    for (const ArchiveEntry& e : engine.m_entries) listed.push_back(e.dataOffset);
    std::vector<std::int64_t> expectedListed = AsOffsets(b.headerOffsets());
    if (flavor == TarFlavor::kGnu) expectedListed.erase(expectedListed.begin() + 3);
    EXPECT_EQ(listed, expectedListed);
    EXPECT_EQ(engine.m_entries.front().uncompressedSize, 700000);
    EXPECT_EQ(engine.m_entries.front().compressedSize, 0);
    EXPECT_EQ(window.Count(WM_ADD_ENTRY), 16);

    // Collecting stores the same members without posting them, and leaves
    // the file free.
    window = RecordingNotifyWindow();
    EXPECT_TRUE(engine.CollectEntries(dir.Wide("in.tar")));
    EXPECT_EQ(engine.m_entries.size(), 16u);
    EXPECT_EQ(window.Count(WM_ADD_ENTRY), 0);
    EXPECT_FALSE(engine.m_archiveFile.IsOpen());
  }
}

TEST_F(TarScan, HeaderAtTheLastChunkOffsetIsFoundOnce) {
  // Garbage up to 1 MiB - 512, then a member: its header is the first
  // offset of the second chunk.
  TarBuilder b;
  b.AddRaw(RandomBytes(kMiB - 512, 3));
  const std::size_t at = b.Add({"edge.bin", RandomBytes(5000, 4)});
  b.AddRaw(RandomBytes(kMiB + 10000, 5));
  Repair(b.Finish());
  EXPECT_EQ(Offsets(), (std::vector<std::int64_t>{static_cast<std::int64_t>(at)}));
}

TEST_F(TarScan, ScanReachesTheEndOfTheFile) {
  // Damage fills the first 8 MiB, so no chunk ends on a crossing; members in
  // the last few KiB are still found by the repair and by the listing.
  TarBuilder b;
  b.AddRaw(RandomBytes(8 * kMiB + 100, 21));
  const std::size_t first = b.Add({"last1.txt", "one"});
  const std::size_t second = b.Add({"last2.txt", "two"});
  const std::string source = b.Finish();
  const std::string out = Repair(source);
  EXPECT_EQ(Offsets(),
            (std::vector<std::int64_t>{static_cast<std::int64_t>(first), static_cast<std::int64_t>(second)}));
  EXPECT_TRUE(out == source.substr(first, 2048) + std::string(1024, '\0'));
  EXPECT_EQ(Preview(source), (std::vector<std::wstring>{L"last1.txt", L"last2.txt"}));
}

TEST_F(TarScan, ListingGoesOnAtTheEndOfACrossingMember) {
  // The last 18 data bytes of a member that crosses into the second chunk
  // are chosen so that the block starting there (those bytes and most of
  // the next header) passes the checksum test. Both the repair and the
  // listing must go on at the member's end and find the real header.
  const std::string next = TarHeader("b.txt", 8191);
  std::uint32_t rest = 0;
  for (int i = 0; i < 494; ++i) rest += static_cast<unsigned char>(i >= 130 && i < 138 ? ' ' : next[i]);
  const std::uint64_t stored = tar::ParseOctalField(U(next) + 130, 8);
  ASSERT_GT(stored, rest);
  std::uint32_t need = static_cast<std::uint32_t>(stored) - rest;
  ASSERT_LE(need, 18u * 255u);
  std::string data(kMiB + 5120, '\0');
  for (std::size_t i = data.size() - 18; i < data.size(); ++i) {
    const std::uint32_t byte = std::min<std::uint32_t>(need, 255);
    data[i] = static_cast<char>(byte);
    need -= byte;
  }
  // The member's end lands in the tail, or in a whole chunk when more
  // bytes follow.
  for (std::size_t after : {std::size_t{0}, 2 * kMiB}) {
    SCOPED_TRACE(after);
    TarBuilder b;
    b.Add({"a.bin", data});
    b.AddRaw(next);
    b.AddRaw(RandomBytes(8191, 5) + std::string(1, '\0') + std::string(after, '\0'));
    const std::string source = b.Finish();
    ASSERT_EQ(tar_format::TestHeader(U(source) + 512 + data.size() - 18, {false, false}),
              tar_format::Verdict::kAccepted);
    Repair(source);
    EXPECT_EQ(Offsets(), (std::vector<std::int64_t>{0, static_cast<std::int64_t>(512 + data.size())}));
    EXPECT_EQ(Preview(source), (std::vector<std::wstring>{L"a.bin", L"b.txt"}));
  }
}

// A member cut short by the end of the file keeps its declared size when
// the zeros that complete it are no more than the file's length; a size
// further beyond the data (a damaged or forged size field) gives a member
// of the bytes there are, its header's size and checksum rewritten. Either
// way standard readers take the output, and every member is counted.
TEST_F(TarScan, CutMemberIsCompletedWithinTheSourceLength) {
  struct Case {
    const char* name;
    std::size_t before;  // data of a whole member before the cut one (0: none)
    std::uint64_t size;  // the cut member's declared size
    std::size_t present;
    bool after;  // a small member follows within the cut one's data
    bool full;   // completed to its declared size
  };
  const Case cases[] = {
      {"zeros within the length", 400000, 200000, 3000, false, true},
      {"zeros within the length, across chunks", 4 * kMiB, 3 * kMiB, 3000, false, true},
      {"zeros beyond the length", 100000, 3 * kMiB, 3000, false, false},
      {"5 GiB declared", 0, 5ull << 30, 4096, false, false},
      {"2^40 declared", 0, 1ull << 40, 500, false, false},
      {"2^62 declared", 0, 1ull << 62, 500, false, false},
      {"2^40 declared, a member after it", 0, 1ull << 40, 700, true, false},
      {"2^40 declared after 2 MiB", 2 * kMiB, 1ull << 40, 5000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarBuilder b;
    if (c.before > 0) b.Add({"first.bin", RandomBytes(c.before, 1)});
    const std::size_t at = b.bytes().size();
    std::string source = b.bytes() + TarHeader("cut.bin", c.size) + RandomBytes(c.present, 2);
    if (c.after) source += TarHeader("after.txt", 3) + "abc" + std::string(509, '\0');
    const std::size_t present = source.size() - at - 512;
    bool ok = false;
    const std::string out = Repair(source, 0, &ok);
    ASSERT_TRUE(ok);
    // The cut member is written but not whole.
    EXPECT_EQ(engine.m_recovery.recovered, (c.before > 0 ? 1 : 0) + (c.after ? 1 : 0));
    EXPECT_EQ(engine.m_recovery.damaged, 1);
    EXPECT_EQ(engine.m_recovery.damagedNames, std::vector<std::wstring>{L"cut.bin"});
    EXPECT_EQ(engine.m_recovery.lost, 0);
    EXPECT_TRUE(out.compare(0, at, source, 0, at) == 0);
    const std::string header = out.substr(at, 512);
    EXPECT_EQ(tar_format::TestHeader(U(header), {true, true}), tar_format::Verdict::kAccepted);
    const std::int64_t written = tar::ReadMemberSize(U(header));
    EXPECT_EQ(written, c.full ? static_cast<std::int64_t>(c.size) : static_cast<std::int64_t>(present));
    ASSERT_GE(out.size(), at + 512 + tar_format::PaddedSize(written));
    EXPECT_TRUE(out.compare(at + 512, present, source, at + 512, present) == 0);
    const std::size_t memberEnd = at + 512 + static_cast<std::size_t>(tar_format::PaddedSize(written));
    EXPECT_EQ(out.find_first_not_of('\0', at + 512 + present), c.after ? memberEnd : std::string::npos);
    std::string listing;
    EXPECT_EQ(RunCommand("tar -tvf " + ShellQuote((dir / "out.tar").string()), &listing), 0) << listing;
    EXPECT_NE(listing.find(" " + std::to_string(written) + " "), std::string::npos) << listing;
  }
}

TEST_F(TarScan, TailAndChunkRules) {
  // A pre-ustar header and one with typeflag 0x80: in the chunks (advance
  // scanning on) neither is taken; in the tail the repair takes the first,
  // the listing both.
  const std::string v7 = TarHeader("old.txt", 4, '0', TarFlavor::kV7) + std::string("old\n") + std::string(508, '\0');
  const std::string high = TarHeader("high.txt", 0, static_cast<char>(0x90));
  {
    SCOPED_TRACE("in the chunks");
    const std::string source = v7 + high + RandomBytes(3 * kMiB, 11);
    Repair(source, 1);
    EXPECT_TRUE(Offsets().empty());
    Repair(source, 0);
    EXPECT_EQ(Offsets(), (std::vector<std::int64_t>{0}));
  }
  {
    SCOPED_TRACE("in the tail");
    const std::string source = v7 + high;
    Repair(source, 1);
    EXPECT_EQ(Offsets(), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(Preview(source, 1), (std::vector<std::wstring>{L"old.txt", L"high.txt"}));
  }
  {
    // What follows a member says whether it is whole: a header, the end
    // blocks, the end of the file. The data of a whole member is its own;
    // that of one followed by anything else may hide a header that damage
    // moved into it.
    SCOPED_TRACE("the repair's tail looks into the data of a member that is not whole");
    TarBuilder b;
    b.Add({"outer.tar", TarHeader("inner.txt", 0)});
    Repair(b.Finish());
    EXPECT_EQ(Offsets(), (std::vector<std::int64_t>{0}));
    Repair(b.Finish(false));
    EXPECT_EQ(Offsets(), (std::vector<std::int64_t>{0}));
    Repair(b.Finish(false) + "stray bytes");
    EXPECT_EQ(Offsets(), (std::vector<std::int64_t>{0, 512}));
    Repair(b.Finish(false) + std::string(1024, '\0') + "stray bytes");
    EXPECT_EQ(Offsets(), (std::vector<std::int64_t>{0, 512}));
  }
  {
    SCOPED_TRACE("names");
    TarBuilder b;
    b.Add({"  notes.txt ", "x"});
    b.Add({"   ", "y"});
    b.Add({std::string(100, 'z'), "y"});
    EXPECT_EQ(Preview(b.Finish()), (std::vector<std::wstring>{L"notes.txt", std::wstring(100, L'z')}));
  }
  {
    // The block one byte into an empty member's header passes the checksum
    // when the next header opens with the same byte; it is no member.
    SCOPED_TRACE("the listing's tail steps over the header it took");
    TarBuilder b;
    b.Add({"dir/empty", ""});
    b.Add({"dir/next", "n"});
    b.Add({"dir/x", std::string(600, 'x')});
    const std::string source = b.Finish();
    ASSERT_EQ(tar_format::TestHeader(U(source) + 1, {false, false}), tar_format::Verdict::kAccepted);
    EXPECT_EQ(Preview(source), (std::vector<std::wstring>{L"dir/empty", L"dir/next", L"dir/x"}));
  }
}

TEST_F(TarScan, MessagesAndFailures) {
  {
    SCOPED_TRACE("missing source");
    EXPECT_FALSE(engine.RepairArchive(dir.Wide("none.tar"), dir.Wide("out.tar")));
    EXPECT_FALSE(engine.PreviewArchive(dir.Wide("none.tar")));
    ASSERT_EQ(boxes.Boxes().size(), 2u);
    EXPECT_EQ(boxes.Boxes()[0].text, kAbortMessage);
    EXPECT_EQ(boxes.Boxes()[0].caption, platform::kWindowTitle);
    EXPECT_EQ(boxes.Boxes()[0].type, platform::MB_ICONINFORMATION);
    EXPECT_TRUE(window.messages.empty());
    EXPECT_FALSE(fs::exists(dir / "out.tar"));
  }
  {
    SCOPED_TRACE("empty source");
    bool ok = true;
    Repair("", 0, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(fs::exists(dir / "out.tar"));
    EXPECT_FALSE(engine.CollectEntries(dir.Wide("in.tar")));
    ASSERT_EQ(boxes.Boxes().size(), 4u);
    EXPECT_EQ(boxes.Boxes()[2].text, kEmptyFileMessage);
    EXPECT_EQ(boxes.Boxes()[2].caption, L"");
    EXPECT_EQ(boxes.Boxes()[2].type, platform::MB_OK);
    EXPECT_FALSE(engine.m_archiveFile.IsOpen());
  }
  {
    SCOPED_TRACE("progress of a healthy repair");
    window = RecordingNotifyWindow();
    TarBuilder b;
    for (int i = 0; i < 4; ++i) b.Add({"m" + std::to_string(i), RandomBytes(30000, i)});
    const std::string source = b.Finish();
    Repair(source);
    ASSERT_GE(window.messages.size(), 3u);
    EXPECT_EQ(window.messages[0].id, WM_PROGRESS_RANGE);
    EXPECT_EQ(window.messages[0].lParam, 1000);
    EXPECT_EQ(window.messages[1].id, WM_PROGRESS_RANGE);
    const auto pos = window.Positions();
    // Rejected offsets every 10,000 bytes of position, the copy per member,
    // and 1000 at the end.
    const std::vector<std::int64_t> copy = {0, 250, 500, 750, 1000};
    ASSERT_GE(pos.size(), copy.size());
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), pos.end() - 5));
    // The scan's marks: thousandths of the end of every member it passes
    // over, each member 30,720 bytes with its header.
    ASSERT_EQ(pos.size(), 9u);
    for (std::size_t i = 0; i + 5 < pos.size(); ++i) {
      EXPECT_EQ(pos[i], static_cast<std::int64_t>((i + 1) * 30720.0 / source.size() * 1000)) << i;
    }
  }
}

TEST_F(TarScan, StopEndsTheRunWithWhatItHas) {
  TarBuilder b;
  for (int i = 0; i < 8; ++i) b.Add({"m" + std::to_string(i), RandomBytes(400000, i)});
  const std::string source = b.Finish();
  {
    SCOPED_TRACE("stop during the repair's scan: the members written so far");
    window = RecordingNotifyWindow();
    window.stopAfterPositions = 2;
    bool ok = false;
    const std::string out = Repair(source, 0, &ok);
    EXPECT_TRUE(ok);
    ASSERT_GE(out.size(), 1024u + 512 + 400000);
    const std::size_t kept = out.size() - 1024;
    EXPECT_EQ(kept % (512 + 400384), 0u);
    EXPECT_TRUE(source.compare(0, kept, out, 0, kept) == 0);
    EXPECT_EQ(out.find_first_not_of('\0', kept), std::string::npos);
    EXPECT_EQ(engine.m_recovery.recovered, static_cast<std::int64_t>(kept / (512 + 400384)));
    EXPECT_EQ(window.Positions().back(), 1000);
  }
  {
    SCOPED_TRACE("stop during the preview: the members so far");
    platform::SetRunning(1);
    window = RecordingNotifyWindow();
    window.stopAfterEntries = 3;
    Preview(source);
    EXPECT_EQ(engine.m_entries.size(), 3u);
    EXPECT_EQ(window.Positions().back(), 1000);
    EXPECT_FALSE(engine.m_archiveFile.IsOpen());
  }
}

// An old GNU sparse member carries blocks of its sparse map after its
// header; they are copied with it, and its data after them, so GNU tar
// restores the file from the repaired archive. In a large archive the scan
// passes over the whole member to the next header.
TEST_F(TarScan, OldGnuSparseMembersComeBackWhole) {
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "among large members" : "alone");
    const fs::path src = dir / "src";
    fs::remove_all(src);
    fs::create_directories(src);
    {
      // Forty data stretches: more than the header's map holds.
      std::ofstream f(src / "sparse.bin", std::ios::binary);
      for (int i = 0; i < 40; ++i) {
        f.seekp(i * 100000);
        const std::string data = RandomBytes((large ? 40000 : 3000) + i, 50 + i);
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
      }
      f.seekp(4100000);
      f.put('e');
    }
    WriteFileBytes(src / "after.txt", "after");
    std::string names = "sparse.bin after.txt";
    if (large) {
      WriteFileBytes(src / "big1.bin", RandomBytes(1500000, 1));
      WriteFileBytes(src / "big2.bin", RandomBytes(1500000, 2));
      names = "big1.bin " + names + " big2.bin";
    }
    const std::string archive = (dir / "sparse.tar").string();
    ASSERT_EQ(RunCommand("cd " + ShellQuote(src.string()) + " && tar --sparse --format=gnu -cf " + ShellQuote(archive) +
                         " " + names),
              0);
    const std::string source = ReadFileBytes(archive);
    ASSERT_EQ(source[large ? 512 + 1500160 + 156 : 156], 'S');
    const std::string out = Repair(source);
    // The archive without its end blocks.
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(source.compare(0, out.size(), out) == 0);
    EXPECT_EQ(source.find_first_not_of('\0', out.size()), std::string::npos);
    EXPECT_EQ(engine.m_recovery.recovered, large ? 4 : 2);
    const fs::path x = dir / "x";
    fs::remove_all(x);
    fs::create_directories(x);
    ASSERT_EQ(RunCommand("cd " + ShellQuote(x.string()) + " && tar -xf " + ShellQuote((dir / "out.tar").string())), 0);
    for (const char* name : {"sparse.bin", "after.txt"})
      EXPECT_EQ(RunCommand("cmp " + ShellQuote((src / name).string()) + " " + ShellQuote((x / name).string())), 0)
          << name;
  }
}

// A member whose output cannot be written (here: the output may not grow
// past 1 MiB, as on a file system that refuses larger files) is left out
// and counted as lost; the members after it are still written, and the
// output holds only whole members.
TEST_F(TarScan, MemberThatCannotBeWrittenCostsNoOther) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::int64_t recovered;
  };
  std::vector<std::size_t> small(3000, 512);
  const Case cases[] = {
      {"a member larger than the limit", {10, 2 * kMiB, 20}, 2},
      // 1024-byte members: the first 1024 fill the limit exactly.
      {"members gathered past the limit", small, 1024},
  };
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarBuilder b;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) b.Add({"m" + std::to_string(i), RandomBytes(c.sizes[i], i)});
    WriteFileBytes(dir / "in.tar", b.Finish());
    engine.m_headerOffsets.clear();
    engine.m_bAdvanceScan = 0;
    struct rlimit limited = saved;
    limited.rlim_cur = kMiB;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The run goes on past the failure, then tells it.
    EXPECT_THROW(engine.RepairArchive(dir.Wide("in.tar"), dir.Wide("out.tar")), platform::FileError);
    setrlimit(RLIMIT_FSIZE, &saved);
    const std::int64_t count = static_cast<std::int64_t>(c.sizes.size());
    EXPECT_EQ(engine.m_recovery.recovered, c.recovered);
    EXPECT_EQ(engine.m_recovery.lost, count - c.recovered);
    ASSERT_FALSE(engine.m_recovery.lostNames.empty());
    EXPECT_EQ(engine.m_recovery.lostNames.front(), c.sizes.size() == 3 ? L"m1" : L"m1024");
    std::string listing;
    EXPECT_EQ(RunCommand("tar -tf " + ShellQuote((dir / "out.tar").string()), &listing), 0) << listing;
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), c.recovered);
    if (c.sizes.size() == 3) {
      EXPECT_EQ(listing, "m0\nm2\n");
    }
  }
  signal(SIGXFSZ, previous);
}

// Stopped after the scan, while the members are reported, the repair keeps
// every member: each was written whole.
TEST_F(TarScan, StopAfterTheScanKeepsEveryMember) {
  TarBuilder b;
  for (int i = 1; i <= 4; ++i) b.Add({"m" + std::to_string(i), RandomBytes(i * kMiB, i)});
  WriteFileBytes(dir / "in.tar", b.Finish());
  HookWindow hooked;
  // The copy reports 0, 250, 500, 750; no scan message is 500.
  hooked.hook = [](platform::UINT message, std::int64_t position) {
    if (message == WM_PROGRESS_POS && position == 500) platform::SetRunning(0);
  };
  engine.m_hNotifyWnd = &hooked;
  engine.m_bAdvanceScan = 0;
  ASSERT_TRUE(engine.RepairArchive(dir.Wide("in.tar"), dir.Wide("out.tar")));
  const std::string out = ReadFileBytes(dir / "out.tar");
  EXPECT_TRUE(out == b.bytes() + std::string(1024, '\0'));
  EXPECT_EQ(engine.m_recovery.recovered, 4);
  EXPECT_EQ(hooked.Positions().back(), 1000);
}

// A source that another program cuts short while the scan reads it ends
// the scan as the end of the file would: the run finishes, nothing spins.
TEST_F(TarScan, SourceThatShrinksEndsTheRun) {
  TarBuilder b;
  for (int i = 0; i < 6; ++i) b.Add({"m" + std::to_string(i), RandomBytes(700000, i)});
  const std::string source = b.Finish();
  for (const std::uintmax_t keep : {std::uintmax_t{0}, std::uintmax_t{1500000}}) {
    for (const bool listing : {false, true}) {
      SCOPED_TRACE(testing::Message() << "cut to " << keep << (listing ? ", listing" : ", repair"));
      WriteFileBytes(dir / "in.tar", source);
      platform::SetRunning(1);
      HookWindow hooked;
      bool cut = false;
      hooked.hook = [&](platform::UINT message, std::int64_t) {
        if (message == WM_PROGRESS_POS && !cut) {
          fs::resize_file(dir / "in.tar", keep);
          cut = true;
        }
      };
      engine.m_hNotifyWnd = &hooked;
      engine.m_headerOffsets.clear();
      Watchdog watchdog(std::chrono::seconds(30));
      const bool ok = listing ? engine.CollectEntries(dir.Wide("in.tar"))
                              : engine.RepairArchive(dir.Wide("in.tar"), dir.Wide("out.tar"));
      EXPECT_FALSE(watchdog.Finish());
      EXPECT_TRUE(ok);
      EXPECT_TRUE(cut);
      if (!listing) {
        // The first member was found before the cut; what it lost is zeros.
        EXPECT_EQ(Offsets().front(), 0);
        const std::string out = ReadFileBytes(dir / "out.tar");
        EXPECT_EQ(out.size() % 512, 0u);
        EXPECT_EQ(RunCommand("tar -tf " + ShellQuote((dir / "out.tar").string())), 0);
      }
    }
  }
}

// Headers planted about every 1 MiB chunk boundary, in fillers of random
// bytes and of octal digits: the repair and the listing find exactly what
// the plain test finds offset by offset.
TEST_F(TarScan, ChunkEdgesGiveWhatTheOneByteWalkGives) {
  const std::string fillers[] = {"", "0", "0000644\0"s, "01234567"};
  const std::int64_t shifts[] = {-513, -512, -511, -200, 3};
  for (const std::string& filler : fillers) {
    for (const std::int64_t shift : shifts) {
      SCOPED_TRACE(testing::Message() << "filler " << (filler.empty() ? "random" : filler.substr(0, 4)) << " at "
                                      << shift);
      std::string source = filler.empty() ? RandomBytes(4 * kMiB + 3000, 31) : std::string();
      while (source.size() < 4 * kMiB + 3000) source += filler;
      std::vector<std::int64_t> planted;
      for (int b = 1; b <= 4; ++b) {
        const std::int64_t at = b * static_cast<std::int64_t>(kMiB) + shift;
        const std::string header = TarHeader("edge" + std::to_string(b), 0);
        source.replace(static_cast<std::size_t>(at), 512, header);
        planted.push_back(at);
      }
      std::vector<std::int64_t> walk;
      for (std::size_t o = 0; o + 512 <= source.size(); ++o)
        if (tar_format::TestHeader(U(source) + o, {false, true}) == tar_format::Verdict::kAccepted)
          walk.push_back(static_cast<std::int64_t>(o));
      ASSERT_EQ(walk, planted);
      Repair(source);
      EXPECT_EQ(Offsets(), planted);
      Preview(source);
      std::vector<std::int64_t> listed;
      for (const ArchiveEntry& e : engine.m_entries) listed.push_back(e.dataOffset);
      EXPECT_EQ(listed, planted);
    }
  }
}
