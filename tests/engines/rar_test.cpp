/*
 * Tests the rar engine's preview and repair against archives built with RarWriter, then damaged,
 * cut or padded with junk. Each check looks at the repaired output bytes, the entries and messages
 * a recording notify window receives, and any message boxes shown, and bsdtar is run as an
 * external command to confirm that the output still reads. The Rar fixture turns the running flag
 * on in SetUp and off in TearDown. Repaired and Listed turn it on again before each run, so a stop
 * in one run does not carry into the next. Repaired outputs are expected to open with
 * RarRepairPrefix (20 bytes), followed by the file blocks that pass.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "engines/little_endian.h"
#include "engines/rar.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/rar_writer.h"
#include "tests/support/recorders.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Member data that holds no byte of a header type the walk examines, so a
// walk that loses its way inside it cannot find a block there.
std::string Data(std::size_t size, std::uint32_t seed) {
  // Bytes in the range 0x74 through 0x7a become 'a', so the returned string keeps the requested
  // size.
  std::string d = RandomBytes(size, seed);
  for (char& c : d)
    if (static_cast<unsigned char>(c) >= 0x74 && static_cast<unsigned char>(c) <= 0x7a) c = 'a';
  return d;
}

// Four members in a fixed order: a plain one, one over 65535 bytes under a subdirectory with
// extendedTime, an empty one, and one more plain one. Tests index them as 0 to 3 in that order.
std::vector<RarMember> Members() {
  RarMember a{"alpha.txt", Data(1000, 1)};
  RarMember b{"dir/beta.bin", Data(70000, 2)};
  b.extendedTime = true;
  RarMember c{"gamma", ""};
  RarMember d{"delta.dat", Data(3000, 4)};
  return {a, b, c, d};
}

// One parsed row of a bsdtar verbose listing.
struct BsdtarRow {
  std::string name;
  std::int64_t size;
};

// The fixed locale keeps the listing format and UTF-8 names independent of the environment. The
// exit status comes back through `status` and the captured output is the return value.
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
    // A line without eight leading fields is skipped. The size is the fifth field, and the name is
    // everything after the year, so names containing spaces stay whole.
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
  // Each name is quoted and appended, so only the given members are extracted.
  for (const RarMember& m : members) names += " " + ShellQuote(m.name);
  int status = 0;
  const std::string text = Bsdtar("-xf " + ShellQuote(archive.string()) + " -C " + ShellQuote(out.path().string()) + names, &status);
  EXPECT_EQ(status, 0) << text;
  for (const RarMember& m : members) EXPECT_EQ(ReadFileBytes(out / m.name), m.data) << m.name;
}

// Compares two byte strings without printing megabytes on a mismatch.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // `at` stops at the first differing index, or at the shorter length when one string is a prefix
  // of the other.
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                       << ", first difference at " << at;
}

// Concatenates each block's header and data, cut from the archive at its offset. This is the
// expected repair output after the prefix.
std::string Blocks(const std::string& archive, const std::vector<RarBlock>& blocks) {
  std::string out;
  for (const RarBlock& b : blocks) out += archive.substr(b.offset, b.headerSize + b.dataSize);
  return out;
}

class Rar : public ::testing::Test {
 protected:
  // The engine's walks need the running flag on. TearDown clears it so no test leaves it set.
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }

  // Reusing a name overwrites the earlier file in the temp dir.
  fs::path Source(const std::string& bytes, const std::string& name = "in.rar") {
    WriteFileBytes(dir / name, bytes);
    return dir / name;
  }
  bool Preview(const fs::path& source) {
    // The engine posts its messages to the recording window. Reassigning `window` replaces its
    // contents in place, so this pointer stays valid across the tests' resets.
    engine.m_hNotifyWnd = &window;
    return engine.PreviewArchive(platform::WideFromPath(source));
  }
  bool Repair(const fs::path& source, const fs::path& output) {
    engine.m_hNotifyWnd = &window;
    return engine.RepairArchive(platform::WideFromPath(source), platform::WideFromPath(output));
  }
  // Repairs `bytes` and returns the output.
  std::string Repaired(const std::string& bytes) {
    // An earlier stop may have cleared the flag, so each repair starts with it set.
    platform::SetRunning(1);
    const fs::path in = Source(bytes, "repair-in.rar");
    // The output name is fixed, so every call overwrites the previous output.
    EXPECT_TRUE(Repair(in, dir / "Rep_IN.RAR"));
    return ReadFileBytes(dir / "Rep_IN.RAR");
  }
  // Previews `bytes` in a fresh window and returns the entries.
  std::vector<ArchiveEntry> Listed(const std::string& bytes) {
    platform::SetRunning(1);
    // A fresh window drops earlier entries and any stop settings before the preview.
    window = RecordingNotifyWindow();
    EXPECT_TRUE(Preview(Source(bytes, "preview-in.rar")));
    return window.entries;
  }

  // Temp dir, recorded message boxes and recorded window messages, each owned by the fixture for
  // one test.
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

// Checks the writer itself: bsdtar lists and extracts everything it builds, including a comment
// block, a large member and a member with a unicode name.
TEST(RarWriter, ArchivesAreReadByBsdtar) {
  std::vector<RarMember> members = Members();
  RarMember large{"large.bin", Data(5000, 5)};
  large.large = true;
  RarMember wide{"caf_.txt", "unicode named"};
  wide.unicodeName = u"caf\u00e9.txt";
  RarWriter w;
  // Chain order is archive order. The comment block is not a member, so six names are listed.
  w.Marker().MainHeader().File(members[0]).Comment("a comment").File(members[1]).File(large).File(wide);
  w.File(members[2]).File(members[3]).End();
  // The two constant blocks every reader knows.
  EXPECT_EQ(w.bytes().substr(0, 20), RarRepairPrefix());
  // The last seven bytes are the end block written by End().
  EXPECT_EQ(w.bytes().substr(w.bytes().size() - 7), std::string("\xC4\x3D\x7B\x00\x40\x07\x00", 7));

  TempDir dir;
  WriteFileBytes(dir / "w.rar", w.bytes());
  int status = 0;
  const std::vector<BsdtarRow> listed = BsdtarList(dir / "w.rar", &status);
  ASSERT_EQ(status, 0);
  // The unicode member is listed under the UTF-8 form of its wide name, not under its narrow name
  // "caf_.txt".
  EXPECT_EQ(NamesOf(listed), (std::vector<std::string>{"alpha.txt", "dir/beta.bin", "large.bin", "caf\xC3\xA9.txt",
                                                       "gamma", "delta.dat"}));
  members.push_back(large);
  ExpectExtractedIdentical(dir / "w.rar", members);
  TempDir out;
  Bsdtar("-xf " + ShellQuote((dir / "w.rar").string()) + " -C " + ShellQuote(out.path().string()), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileBytes(out / "caf\xC3\xA9.txt"), "unicode named");
}

// Both comment blocks are dropped, and the five file blocks are copied unchanged in order behind
// the 20-byte prefix. The end block is not copied either.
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
  // The repaired file still reads in bsdtar without an end block.
  const std::vector<BsdtarRow> listed = BsdtarList(out, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(NamesOf(listed),
            (std::vector<std::string>{"alpha.txt", "dir/beta.bin", "large.bin", "gamma", "delta.dat"}));
  members.push_back(large);
  ExpectExtractedIdentical(out, members);
  // An intact archive shows no message box.
  EXPECT_TRUE(boxes.Boxes().empty());
}

// For an intact archive, preview matches bsdtar row for row: same count, order, names and sizes.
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

// Checks which text preview shows as a name for unicode names, 300-byte names, extended time and a
// header shorter than its name.
TEST_F(Rar, NamesFollowTheHeaderLayout) {
  RarMember wide{"caf_.txt", "x"};
  wide.unicodeName = u"caf\u00e9.txt";
  RarMember wideTimed = wide;
  wideTimed.extendedTime = true;
  const std::string longName(300, 'n');
  RarMember longMember{longName, "y"};
  RarMember longTimed = longMember;
  longTimed.extendedTime = true;
  // The header bytes for the 300-byte name, used only to build the expected name of the last case.
  const std::string longHeader = RarWriter::FileHeader(longMember, 1, 0);
  struct Case {
    const char* what;
    RarMember member;
    std::wstring name;
  };
  const Case cases[] = {
      {"unicode name shows its narrow form", wide, L"caf_.txt"},
      {"unicode name before an extended time", wideTimed, L"caf_.txt"},
      {"long name before an extended time", longTimed, platform::NarrowName(longName)},
      // A header ending with a name of 256 bytes or more gives the text from
      // the high byte of NAME_SIZE on.
      {"long name ending the header", longMember, platform::NarrowName(longHeader.substr(27, 300))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is previewed as an archive holding that single member.
    const std::vector<ArchiveEntry> entries = Listed(MakeRar({c.member}));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, c.name);
  }

  // A header too short for its name shows the part of the name it holds.
  RarWriter w;
  w.Marker().MainHeader().File({std::string(40, 'k') + "-tail", "data"}).End();
  std::string bytes = w.bytes();
  // Offset 25 is the header size field of the first file block (block at 20, field at +5). Setting
  // it to 40 leaves only 8 name bytes inside the header, so the shown name is eight 'k's.
  WriteLE16(reinterpret_cast<unsigned char*>(bytes.data() + 25), 32 + 8);
  const std::vector<ArchiveEntry> entries = Listed(bytes);
  // Only the first entry is checked. The bytes after the shortened header are walked as well.
  ASSERT_GE(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, L"kkkkkkkk");
}

// m_nRangeStart and m_nRangeEnd limit where the walk starts.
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
  // Starting at the second block's offset skips a.txt.
  engine.m_nRangeStart = static_cast<std::int64_t>(w.FileBlocks()[1].offset);
  engine.m_nRangeEnd = 0;
  ASSERT_TRUE(Preview(in));
  EXPECT_EQ(Names(window.entries), (std::vector<std::wstring>{L"b.txt"}));
}

// None of these sources holds a file block that passes: one byte, 19 prefix bytes, the full
// prefix, an archive with only a comment, random data, and 3000 bytes of one examined type.
TEST_F(Rar, SourceWithoutFileBlocksGivesThePrefixOnly) {
  const std::string sources[] = {
      std::string(1, 'R'),
      RarRepairPrefix().substr(0, 19),
      RarRepairPrefix(),
      RarWriter().Marker().MainHeader().Comment("only a comment").End().bytes(),
      Data(5000, 9),
      std::string(3000, '\x74'),  // every position examined, none passes
  };
  for (const std::string& bytes : sources) {
    SCOPED_TRACE(bytes.size());
    window = RecordingNotifyWindow();
    EXPECT_TRUE(SameBytes(Repaired(bytes), RarRepairPrefix()));
    ASSERT_FALSE(window.messages.empty());
    // The range message comes first, with lParam 1000, and the last position is 1000 even when
    // nothing is found.
    EXPECT_EQ(window.messages.front().id, platform::WM_PROGRESS_RANGE);
    EXPECT_EQ(window.messages.front().lParam, 1000);
    EXPECT_EQ(window.Positions().back(), 1000);
    EXPECT_TRUE(Listed(bytes).empty());
  }
  EXPECT_TRUE(boxes.Boxes().empty());
}

// An empty source shows "File size is zero" with an empty caption and MB_OK, for both preview and
// repair. A missing source, or an output in a folder that does not exist, shows the abort text
// with the window title. That gives five boxes in call order, no output file and no window
// message.
TEST_F(Rar, UnusableFilesShowTheirMessageAndSendNothing) {
  const fs::path empty = Source("", "empty.rar");
  EXPECT_FALSE(Preview(empty));
  EXPECT_FALSE(Repair(empty, dir / "Rep_EMPTY.RAR"));
  EXPECT_FALSE(fs::exists(dir / "Rep_EMPTY.RAR"));
  EXPECT_FALSE(Preview(dir / "missing.rar"));
  EXPECT_FALSE(Repair(dir / "missing.rar", dir / "Rep_MISSING.RAR"));
  EXPECT_FALSE(fs::exists(dir / "Rep_MISSING.RAR"));
  EXPECT_FALSE(Repair(Source(MakeRar(Members())), dir / "no-such-folder" / "Rep_IN.RAR"));

  const std::wstring abort =
      L"Recovery process aborted, please select another file to continue recovery process.";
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

// One member's header changed in place; an intact member follows so the walk
// is seen to go on after a block it rejects or accepts.
TEST_F(Rar, FileHeaderTests) {
  using Change = std::function<void(std::string& header, std::size_t archiveSize)>;
  // `copied` means the changed block is expected in the repair output. `listed` is the preview's
  // row count.
  struct Case {
    const char* what;
    bool large;
    Change change;
    bool copied;
    std::size_t listed;  // rows, the intact member's included
  };
  // These build Change closures that write at an offset inside the header copy. `both` applies its
  // two changes in order.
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
  // Leaves the header unchanged for the "intact" row.
  const Change none = [](std::string&, std::size_t) {};
  const Case cases[] = {
      {"intact", false, none, true, 2},
      {"host os 0", false, byte(15, 0), false, 1},
      {"host os 1", false, byte(15, 1), true, 2},
      {"host os 5", false, byte(15, 5), true, 2},
      {"host os 6", false, byte(15, 6), false, 1},
      {"name size 512", false, set16(26, 512), true, 2},
      {"name size 513", false, set16(26, 513), false, 1},
      {"service header type", false, byte(2, 0x7a), false, 1},
      // The preview follows it 1025 bytes on, past the intact member.
      {"header size 1025", false, set16(5, 1025), false, 1},
      // Shorter than the fixed part: not a file header (a size of 0 would
      // hold the walk on the same block for ever).
      {"header size 0", false, set16(5, 0), false, 1},
      {"header size 0, packed size 0", false, both(set16(5, 0), set32(7, 0)), false, 1},
      {"header size 31", false, set16(5, 31), false, 1},
      {"header size 32", false, both(set16(5, 32), set16(26, 0)), true, 2},
      {"packed size is the source length", false,
       [](std::string& h, std::size_t n) { WriteLE32(reinterpret_cast<unsigned char*>(h.data() + 7), static_cast<std::uint32_t>(n)); },
       false, 1},
      {"large: host os and name size untested", true, both(byte(15, 0), set16(26, 0x7f7f)), true, 1},
      {"large: header size 39", true, set16(5, 39), false, 1},
      {"large: header size 1025", true, set16(5, 1025), false, 1},
      {"large: packed size 2^63", true, set32(32, 0x80000000u), false, 1},
      {"large: header size 0, packed size 2^64 - 1", true, both(set16(5, 0), both(set32(7, ~0u), set32(32, ~0u))), false, 1},
  };
  // The intact member that follows the changed one in every case.
  const RarMember second{"second.bin", Data(300, 12)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RarMember first{"head.bin", Data(200, 11)};
    first.large = c.large;
    RarWriter w;
    // 2000 bytes follow the end block, so a walk sent far ahead still has data to land in.
    w.Marker().MainHeader().File(first).File(second).End().Raw(Data(2000, 13));
    std::string bytes = w.bytes();
    const RarBlock block = w.FileBlocks()[0];
    // The header is changed in a copy and written back at the same place and length, so the second
    // block's offset is unchanged.
    std::string header = bytes.substr(block.offset, block.headerSize);
    c.change(header, bytes.size());
    bytes.replace(block.offset, block.headerSize, header);
    const RarBlock next = w.FileBlocks()[1];
    // Taken after the change, so it is exactly what the repair must copy for the intact member.
    const std::string secondBlock = bytes.substr(next.offset, next.end() - next.offset);

    const std::string repaired = Repaired(bytes);
    // The copied block spans the changed header size plus 200 data bytes. For the "header size 32"
    // case that is 32 + 200 = 232 bytes behind the prefix.
    const std::size_t headSize = ReadLE16(reinterpret_cast<const unsigned char*>(header.data() + 5));
    if (c.copied)
      EXPECT_TRUE(SameBytes(repaired, RarRepairPrefix() + bytes.substr(block.offset, headSize + 200) + secondBlock));
    else
      EXPECT_TRUE(SameBytes(repaired, RarRepairPrefix() + secondBlock));
    const std::vector<ArchiveEntry> entries = Listed(bytes);
    ASSERT_EQ(entries.size(), c.listed);
    // For "header size 1025" the preview has jumped past the intact member, so the one row it
    // gives is not checked by name.
    if (c.listed == 2 || !c.copied) {
      if (std::string(c.what) != "header size 1025") {
        EXPECT_EQ(entries.back().name, L"second.bin");
      }
    }
    // When both rows are listed, the first shows 200 as both its packed and its unpacked size.
    if (c.listed == 2) {
      EXPECT_EQ(entries[0].compressedSize, 200);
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
  // The main header starts at offset 7, right after the 7-byte marker. Offset 12 is therefore its
  // size field, at the same +5 as in a file header.
  auto mainSize = [](std::uint16_t size) {
    return [=](std::string& s) { WriteLE16(reinterpret_cast<unsigned char*>(s.data() + 12), size); };
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::string junk = Data(333, 23);
  // Whatever happens to the marker or main header, or with junk placed in front, the preview still
  // finds both members and the repair still copies both blocks.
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
    // Only as many bytes as the output holds past the prefix are compared. The intact archive's
    // end block, which a repair does not copy, falls outside the comparison.
    const std::size_t tail = repaired.size() - 20;
    EXPECT_TRUE(SameBytes(repaired.substr(20), intact.substr(20, tail)));
  }
}

// Damages an archive in several ways, then checks which members bsdtar lists in the repaired
// output and which of them extract byte-identical.
TEST_F(Rar, DamagedArchivesRoundTripThroughBsdtar) {
  const std::vector<RarMember> members = Members();
  RarWriter w;
  w.Marker().MainHeader();
  for (const RarMember& m : members) w.File(m);
  w.End();
  const std::vector<RarBlock> blocks = w.FileBlocks();
  const std::string intact = w.bytes();
  // Overwrites `count` bytes from `from` with zeros in a copy of the intact archive.
  auto zeroed = [&](std::size_t from, std::size_t count) {
    std::string s = intact;
    s.replace(from, count, count, '\0');
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::size_t> listed;  // members bsdtar lists after the repair
    std::vector<std::size_t> intact;  // members that extract byte-identical
  };
  const Case cases[] = {
      {"zeroed stretch over a member's header", zeroed(blocks[1].offset + 3, 50), {0, 2, 3}, {0, 2, 3}},
      {"zeroed stretch in a member's data", zeroed(blocks[1].offset + blocks[1].headerSize + 1000, 4096),
       {0, 1, 2, 3}, {0, 2, 3}},
      // A member cut short is copied to its full length with zeros, and
      // listed, when its packed size is below what is left of the source.
      {"cut in the middle of a member", intact.substr(0, blocks[3].offset + blocks[3].headerSize + 1500),
       {0, 1, 2, 3}, {0, 1, 2}},
      {"cut in the middle of a member larger than the rest",
       intact.substr(0, blocks[1].offset + blocks[1].headerSize + 30000), {0}, {0}},
      {"cut between members", intact.substr(0, blocks[2].offset), {0, 1}, {0, 1}},
      {"junk before the marker", Data(4096, 31) + intact, {0, 1, 2, 3}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / "Rep_IN.RAR";
    // Each case overwrites the same output path.
    ASSERT_TRUE(Repair(Source(c.bytes), out));
    int status = 0;
    std::vector<std::string> expected;
    for (std::size_t i : c.listed) expected.push_back(members[i].name);
    EXPECT_EQ(NamesOf(BsdtarList(out, &status)), expected);
    std::vector<RarMember> survivors;
    for (std::size_t i : c.intact) survivors.push_back(members[i]);
    ExpectExtractedIdentical(out, survivors);
  }
}

// No End() is written, and the source stops 100 data bytes into the second block.
TEST_F(Rar, BlockCutByTheEndIsCompletedWithZeros) {
  // The cut member's packed size is below the source length, so it passes.
  const std::vector<RarMember> members = Members();
  RarWriter w;
  w.Marker().MainHeader().File(members[1]).File(members[3]);
  const RarBlock cut = w.FileBlocks()[1];
  const std::size_t keep = cut.offset + cut.headerSize + 100;
  const std::string repaired = Repaired(w.bytes().substr(0, keep));
  std::string expected = RarRepairPrefix() + w.bytes().substr(20, keep - 20);
  // The gap up to the cut block's end is padded with zeros. The output is the prefix, the bytes
  // from 20 up to `keep`, then cut.end() - keep zero bytes.
  expected.append(cut.end() - keep, '\0');
  EXPECT_TRUE(SameBytes(repaired, expected));
}

// Cuts the archive at every length from 1 byte to its full size. Member "b" has no data, so its
// block is its header alone.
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
    // Only the prefix and the complete blocks are compared, so a padded cut block after them does
    // not fail the check.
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
  // `th` turns a byte position into thousandths of the source length, truncated toward zero.
  const std::int64_t length = static_cast<std::int64_t>(w.bytes().size());
  const std::int64_t second = static_cast<std::int64_t>(w.FileBlocks()[1].offset);
  auto th = [&](std::int64_t done) { return static_cast<std::int64_t>(double(done) / double(length) * 1000.0); };
  using platform::WM_ADD_ENTRY;
  using platform::WM_PROGRESS_POS;
  using platform::WM_PROGRESS_RANGE;
  const fs::path in = Source(w.bytes());

  ASSERT_TRUE(Preview(in));
  std::vector<std::pair<platform::UINT, std::int64_t>> expected = {
      {WM_PROGRESS_RANGE, 0}, {WM_PROGRESS_POS, th(20)}, {WM_ADD_ENTRY, 0}, {WM_PROGRESS_POS, th(1001)},
      {WM_PROGRESS_POS, th(2001)}, {WM_PROGRESS_POS, th(second)}, {WM_ADD_ENTRY, 0}, {WM_PROGRESS_POS, 1000}};
  auto seen = [&] {
    std::vector<std::pair<platform::UINT, std::int64_t>> out;
    // The add-entry payload is not compared; its wParam is recorded as 0.
    for (const auto& m : window.messages) out.push_back({m.id, m.id == WM_ADD_ENTRY ? 0 : m.wParam});
    return out;
  };
  EXPECT_EQ(seen(), expected);

  window = RecordingNotifyWindow();
  ASSERT_TRUE(Repair(in, dir / "Rep_IN.RAR"));
  expected = {{WM_PROGRESS_RANGE, 0},      {WM_PROGRESS_POS, th(20)},         {WM_PROGRESS_POS, th(21)},
              {WM_PROGRESS_POS, th(1001)}, {WM_PROGRESS_POS, th(2001)},       {WM_PROGRESS_POS, th(second)},
              {WM_PROGRESS_POS, th(second + 1)}, {WM_PROGRESS_POS, 1000}};
  EXPECT_EQ(seen(), expected);
}

TEST_F(Rar, ProgressStaysInRangeAfterABlockCutByTheEnd) {
  // The cut block ends at 999, past the end of the source: the step to 1000
  // is due for progress.
  RarWriter w;
  // Data sizes are chosen so that the second block ends at byte 999.
  w.Marker().MainHeader().File({"a", Data(413, 54)}).File({"b", Data(500, 55)});
  const RarBlock cut = w.FileBlocks()[1];
  ASSERT_EQ(cut.end(), 999u);
  const fs::path in = Source(w.bytes().substr(0, cut.offset + cut.headerSize + 100));
  ASSERT_TRUE(Preview(in));
  ASSERT_TRUE(Repair(in, dir / "Rep_IN.RAR"));
  // `window` is not reset between the two runs, so every position from both is checked.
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

  // The preview stops after two entries, still returns true, and still finishes with position
  // 1000.
  window.stopAfterEntries = 2;
  EXPECT_TRUE(Preview(in));
  EXPECT_EQ(window.entries.size(), 2u);
  EXPECT_EQ(window.Positions().back(), 1000);

  // The repair's fourth position comes just before the second member's data
  // is copied: its first piece is read and not written.
  platform::SetRunning(1);
  window = RecordingNotifyWindow();
  window.stopAfterPositions = 4;
  EXPECT_TRUE(Repair(in, dir / "Rep_IN.RAR"));
  // After four positions the output holds the first block whole and only the header of the second
  // block, because its data copy stopped before the first write.
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "Rep_IN.RAR"), RarRepairPrefix() + Blocks(w.bytes(), {blocks[0]}) +
                                                               w.bytes().substr(blocks[1].offset, blocks[1].headerSize)));
  EXPECT_EQ(window.Positions().back(), 1000);

  // A stop in the one-byte walk.
  platform::SetRunning(1);
  window = RecordingNotifyWindow();
  window.stopAfterPositions = 2;
  // 10000 random bytes in front force a one-byte walk. A stop after two positions leaves only the
  // prefix in the output.
  EXPECT_TRUE(Repair(Source(Data(10000, 61) + w.bytes()), dir / "Rep_IN.RAR"));
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "Rep_IN.RAR"), RarRepairPrefix()));
  const double length = 10000.0 + static_cast<double>(w.bytes().size());
  // The two positions at 1001 and 2001 bytes are scaled by the full length, 10000 plus the archive
  // size. A final 1000 follows.
  EXPECT_EQ(window.Positions(), (std::vector<std::int64_t>{static_cast<std::int64_t>(1001 / length * 1000),
                                                            static_cast<std::int64_t>(2001 / length * 1000), 1000}));
  EXPECT_TRUE(boxes.Boxes().empty());
}
