// The sevenZ engine: members written and posted, placeholders, messages, the
// stop rule, and member names that try to leave the root folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engines/little_endian.h"
#include "engines/sevenz/seven_z.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/child_memory.h"
#include "tests/support/recorders.h"
#include "tests/support/seven_z_builder.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class SevenZipEngine : public ::testing::Test {
 protected:
  // The running flag is raised for each test and lowered afterwards. StopRule raises it again
  // before each run, because a stopped run leaves it cleared.
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }

  // The engine's entry points take wide strings, so paths are converted here.
  std::wstring W(const fs::path& p) const { return platform::WideFromPath(p); }

  // Writes `bytes` as an archive file and returns its path.
  fs::path Archive(const std::string& bytes, const std::string& name = "x.7z") {
    // With the default name, every call overwrites the same x.7z under the test folder.
    const fs::path path = dir_ / name;
    WriteFileBytes(path, bytes);
    return path;
  }

  // Sources d/e/f.txt, g.txt, empty.txt, a read-only ro.txt and an empty
  // folder, packed by 7zz as one solid LZMA2 folder.
  fs::path Make7zzArchive() {
    const fs::path src = dir_ / "src";
    fs::create_directories(src / "d" / "e");
    fs::create_directories(src / "emptydir");
    WriteFileBytes(src / "d" / "e" / "f.txt", "nested member\n");
    WriteFileBytes(src / "g.txt", RandomBytes(5000, 3));
    WriteFileBytes(src / "empty.txt", "");
    WriteFileBytes(src / "ro.txt", "read only\n");
    // Only read bits are left, so the repair test can check that the engine keeps the read-only
    // attribute.
    fs::permissions(src / "ro.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    return Make7zz(src, "x.7z", "-m0=LZMA2", "d g.txt empty.txt ro.txt emptydir");
  }

  static bool Writable(const fs::path& p) {
    const fs::perms perms = fs::status(p).permissions();
    // A file counts as writable when any one of the three write bits is set.
    return (perms & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) != fs::perms::none;
  }

  // Every path below `folder`, relative, sorted.
  static std::vector<std::string> Tree(const fs::path& folder) {
    std::vector<std::string> out;
    // Directory symlinks are not followed, so a link shows up as a single entry.
    for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(e.path().lexically_relative(folder).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // dir_ roots every path a test builds. window_ and boxes_ record output for tests without local
  // recorders.
  TempDir dir_;
  RecordingNotifyWindow window_;
  RecordingMessageBoxes boxes_;
};

}  // namespace

TEST_F(SevenZipEngine, RepairWritesEveryMemberIntoTheRootFolder) {
  const fs::path archive = Make7zzArchive();
  sevenZ engine;
  engine.m_hNotifyWnd = &window_;
  // The engine must create this root itself as the only entry under out.
  const fs::path root = dir_ / "out" / "Rep_X.7Z";
  fs::create_directories(root.parent_path());
  ASSERT_TRUE(engine.RepairArchive(W(archive), W(root)));

  EXPECT_EQ(engine.m_strRootFolder, W(root));
  const fs::path src = dir_ / "src";
  for (const char* name : {"d/e/f.txt", "g.txt", "empty.txt", "ro.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::is_regular_file(root / name));
    EXPECT_EQ(ReadFileBytes(root / name), ReadFileBytes(src / name));
  }
  EXPECT_TRUE(fs::is_directory(root / "emptydir"));
  EXPECT_FALSE(Writable(root / "ro.txt")) << "the read-only attribute is kept";
  EXPECT_TRUE(Writable(root / "g.txt"));
  // Nothing beside the root folder.
  EXPECT_EQ(Tree(root.parent_path()).front(), "Rep_X.7Z");
  EXPECT_EQ(std::distance(fs::directory_iterator(root.parent_path()), fs::directory_iterator()), 1);

  // Progress before every member, nothing else.
  EXPECT_EQ(window_.Count(WM_PROGRESS_RANGE), 0);
  EXPECT_EQ(window_.Count(WM_ADD_ENTRY), 0);
  const std::vector<std::int64_t> positions = window_.Positions();
  ASSERT_FALSE(positions.empty());
  const std::int64_t n = static_cast<std::int64_t>(positions.size());
  // For example, five positions must read 0, 200, 400, 600 and 800. No position reaches 1000 in a
  // repair.
  for (std::int64_t i = 0; i < n; ++i) EXPECT_EQ(positions[i], i * 1000 / n);
  EXPECT_TRUE(boxes_.Boxes().empty());

  // A second save into the same root adds to it without failing.
  fs::permissions(root / "ro.txt", fs::perms::owner_all);
  EXPECT_TRUE(engine.RepairArchive(W(archive), W(root)));
}

TEST_F(SevenZipEngine, PreviewPostsFileMembersAndLeavesEmptyPlaceholders) {
  const fs::path archive = Make7zzArchive();
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  sevenZ engine;
  engine.m_hNotifyWnd = &window_;
  // Placeholders are created under this folder, which is passed with a trailing slash.
  ASSERT_TRUE(engine.PreviewArchive(W(archive), W(work) + L"/"));

  ASSERT_FALSE(window_.messages.empty());
  // A preview brackets its progress with one 0 to 1000 range at the start and a position of 1000
  // at the end.
  EXPECT_EQ(window_.messages.front().id, WM_PROGRESS_RANGE);
  EXPECT_EQ(window_.messages.front().wParam, 0);
  EXPECT_EQ(window_.messages.front().lParam, 1000);
  EXPECT_EQ(window_.Count(WM_PROGRESS_RANGE), 1);
  EXPECT_EQ(window_.messages.back().id, WM_PROGRESS_POS);
  EXPECT_EQ(window_.messages.back().wParam, 1000);

  std::vector<std::wstring> names = window_.Names();
  std::sort(names.begin(), names.end());
  // The directory emptydir is made on disk but is not among the posted names.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"d/e/f.txt", L"empty.txt", L"g.txt", L"ro.txt"}));
  for (const ArchiveEntry& e : window_.entries) {
    SCOPED_TRACE(platform::NativePath(e.name));
    // Each entry's compressed size is 0 and its uncompressed size is the source length, while the
    // placeholder on disk has zero length.
    EXPECT_EQ(e.compressedSize, 0);
    EXPECT_EQ(e.uncompressedSize, static_cast<std::int64_t>(fs::file_size(dir_ / "src" / platform::FsPath(e.name))));
    EXPECT_TRUE(fs::is_regular_file(work / platform::FsPath(e.name)));
    EXPECT_EQ(fs::file_size(work / platform::FsPath(e.name)), 0u);
  }
  EXPECT_EQ(engine.m_entries.size(), window_.entries.size());
  EXPECT_TRUE(fs::is_directory(work / "emptydir"));
  EXPECT_TRUE(Writable(work / "ro.txt")) << "placeholders get no attributes";
  EXPECT_TRUE(boxes_.Boxes().empty());
}

TEST_F(SevenZipEngine, UnreadableArchiveShowsTheAbortMessageAndSendsNothing) {
  // The last case cuts three bytes from the end of this sound archive, where its header lies.
  const std::string sound = BuildSzCopyArchive({{u"a.txt", "alpha"}});
  struct Case {
    const char* name;
    bool exists;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"missing file", false, ""},
      {"empty file", true, ""},
      {"not an archive", true, std::string(4096, 'x')},
      {"header cut off", true, sound.substr(0, sound.size() - 3)},
  };
  for (const Case& c : cases) {
    for (const bool preview : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (preview ? " preview" : " repair"));
      RecordingNotifyWindow window;
      RecordingMessageBoxes boxes;
      const fs::path archive = dir_ / "bad.7z";
      // bad.7z is shared by all cases and is removed so the missing-file case finds nothing.
      fs::remove(archive);
      if (c.exists) WriteFileBytes(archive, c.bytes);
      const fs::path root = dir_ / "root";
      sevenZ engine;
      engine.m_hNotifyWnd = &window;
      // Every failing case returns false, sends no window message, shows one abort box and creates
      // no root.
      const bool ok = preview ? engine.PreviewArchive(W(archive), W(root)) : engine.RepairArchive(W(archive), W(root));
      EXPECT_FALSE(ok);
      EXPECT_TRUE(window.messages.empty());
      ASSERT_EQ(boxes.Boxes().size(), 1u);
      EXPECT_EQ(boxes.Boxes()[0].text, kAbortMessage);
      EXPECT_EQ(boxes.Boxes()[0].caption, platform::kWindowTitle);
      EXPECT_EQ(boxes.Boxes()[0].type, platform::MB_ICONINFORMATION);
      EXPECT_FALSE(fs::exists(root)) << "no output folder for an archive that cannot be read";
    }
  }
}

TEST_F(SevenZipEngine, ArchivesWithoutFileMembers) {
  std::string noHeader = BuildSzCopyArchive({{u"a.txt", "alpha"}});
  // SzNextHeaderSize gives the header's length, and the header is at the end, so this removes the
  // header itself. Zeroing bytes 20 to 27 then makes the start header declare a header of size 0.
  noHeader.resize(noHeader.size() - SzNextHeaderSize(noHeader));
  std::fill(noHeader.begin() + 20, noHeader.begin() + 28, '\0');  // next header size 0
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"only directories", BuildSzCopyArchive({{u"top", "", true}, {u"top/sub", "", true}})},
      {"no header at all", noHeader},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const fs::path archive = Archive(bytes);
    // Only the directory-only archive yields top/sub on disk.
    const bool hasDirs = std::string(name) == "only directories";
    {
      RecordingNotifyWindow window;
      RecordingMessageBoxes boxes;
      const fs::path work = dir_ / (std::string("work-") + name);
      fs::create_directories(work);
      sevenZ engine;
      engine.m_hNotifyWnd = &window;
      // A preview without file members fails with the abort box, after creating directories and
      // sending 1000.
      EXPECT_FALSE(engine.PreviewArchive(W(archive), W(work) + L"/"));
      EXPECT_EQ(fs::is_directory(work / "top" / "sub"), hasDirs);
      EXPECT_EQ(window.Count(WM_ADD_ENTRY), 0);
      ASSERT_FALSE(window.Positions().empty());
      EXPECT_EQ(window.Positions().back(), 1000);
      ASSERT_EQ(boxes.Boxes().size(), 1u);
      EXPECT_EQ(boxes.Boxes()[0].text, kAbortMessage);
    }
    {
      RecordingMessageBoxes boxes;
      const fs::path root = dir_ / (std::string("rep-") + name);
      sevenZ engine;
      // A repair of the same archive succeeds without a box.
      EXPECT_TRUE(engine.RepairArchive(W(archive), W(root)));
      EXPECT_EQ(fs::is_directory(root / "top" / "sub"), hasDirs);
      EXPECT_TRUE(boxes.Boxes().empty());
    }
  }
}

TEST_F(SevenZipEngine, RepairCountsWhatItWroteAndWhatItCouldNot) {
  struct Case {
    const char* name;
    std::vector<SzMember> members;
    std::vector<std::string> written;
    std::vector<std::wstring> lost;
  };
  const std::vector<Case> cases = {
      // An empty name ends the loop: it and every later file member are lost.
      {"empty name", {{u"a.txt", "alpha"}, {u"", "lost"}, {u"dir", "", true}, {u"c.txt", "charlie"}},
       {"a.txt"}, {L"", L"c.txt"}},
      // A file that cannot be created costs only itself.
      {"file blocked by a folder", {{u"d", "", true}, {u"d", "delta"}, {u"e.txt", "echo"}}, {"d", "e.txt"}, {L"d"}},
      {"name with nothing to create", {{u"a/..", "x"}, {u"b.txt", "bravo"}}, {"a", "b.txt"}, {L"a/.."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = Archive(BuildSzCopyArchive(c.members));
    const fs::path root = dir_ / c.name;
    sevenZ engine;
    // A lost entry is added before the call. Because lostNames must equal c.lost exactly
    // afterwards, RepairArchive starts from cleared counts.
    engine.m_recovery.AddLost(L"left over from an earlier run");
    EXPECT_TRUE(engine.RepairArchive(W(archive), W(root)));
    EXPECT_EQ(Tree(root), c.written);
    // Only regular files count as recovered. In the blocked case, Tree gives d and e.txt but
    // recovered is 1, because d is a folder.
    EXPECT_EQ(engine.m_recovery.recovered, static_cast<std::int64_t>(std::count_if(
                                               c.written.begin(), c.written.end(),
                                               [&](const std::string& n) { return fs::is_regular_file(root / n); })));
    EXPECT_EQ(engine.m_recovery.lostNames, c.lost);
    EXPECT_EQ(engine.m_recovery.lost, static_cast<std::int64_t>(c.lost.size()));
  }
  EXPECT_TRUE(boxes_.Boxes().empty());
}

TEST_F(SevenZipEngine, MembersThatDoNotDecodeAreListedCountedAndSkipped) {
  // Made by 7zz from six text members (or four, for the methods case) and
  // then damaged. A member that does not decode is listed with its declared
  // size, not written and counted lost; every other member comes back byte
  // for byte.
  const fs::path src = dir_ / "src";
  fs::create_directories(src);
  std::map<std::string, std::string> sources;
  std::string six;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "m" + std::to_string(i) + ".txt";
    // Each member is 30000 bytes of text from its own seed, so every member has distinct contents.
    sources[name] = SzTextBytes(30000, 200 + i);
    WriteFileBytes(src / name, sources[name]);
    six += name + " ";
  }
  // a.7z is removed before building because Make7zz adds to an existing archive, which mixed
  // relies on. It is removed again afterwards so the next call starts fresh.
  auto make = [&](const std::string& switches, const std::string& inputs) {
    fs::remove(src / "a.7z");
    const std::string bytes = ReadFileBytes(Make7zz(src, "a.7z", switches, inputs));
    fs::remove(src / "a.7z");
    return bytes;
  };
  auto damaged = [&](std::string archive, const std::string& member, bool zeroMiddle) {
    const SzByteRange pack = SzFolderPackRange(archive, member);
    if (zeroMiddle) {
      // 4096 bytes are zeroed, centred on the middle of the member's packed range. For example, a
      // range at offset 1000 with size 8000 zeroes bytes 2952 through 7047.
      std::fill_n(archive.begin() + static_cast<std::ptrdiff_t>(pack.offset + pack.size / 2 - 2048), 4096, '\0');
    } else {
      const std::string noise = RandomBytes(64, 9);
      // Otherwise the first 64 packed bytes are replaced with seeded random bytes, which damages
      // the stream's start.
      std::copy(noise.begin(), noise.end(), archive.begin() + static_cast<std::ptrdiff_t>(pack.offset));
    }
    return archive;
  };
  // Members in methods the decoder lacks, between two LZMA folders.
  auto mixed = [&]() {
    // Each Make7zz call adds one folder to a.7z, giving four folders packed with LZMA, PPMd, BZip2
    // and LZMA in that order.
    fs::remove(src / "a.7z");
    Make7zz(src, "a.7z", "-m0=LZMA", "m0.txt");
    Make7zz(src, "a.7z", "-m0=PPMd", "m1.txt");
    Make7zz(src, "a.7z", "-m0=BZip2", "m2.txt");
    const std::string bytes = ReadFileBytes(Make7zz(src, "a.7z", "-m0=LZMA", "m3.txt"));
    fs::remove(src / "a.7z");
    return bytes;
  };

  struct Case {
    const char* name;
    std::string archive;
    std::size_t members;
    // whole and lost are lower bounds, because damage in a solid folder can cost more members than
    // those listed.
    std::vector<std::string> whole;  // at least these come back
    std::vector<std::string> lost;   // at least these do not
  };
  const std::vector<Case> cases = {
      {"non-solid LZMA, 4 KiB zeroed in one member", damaged(make("-m0=LZMA -ms=off", six), "m2.txt", true), 6,
       {"m0.txt", "m1.txt", "m3.txt", "m4.txt", "m5.txt"}, {"m2.txt"}},
      {"non-solid LZMA, one member's first 64 packed bytes overwritten",
       damaged(make("-m0=LZMA -ms=off", six), "m2.txt", false), 6, {"m0.txt", "m1.txt", "m3.txt", "m4.txt", "m5.txt"},
       {"m2.txt"}},
      {"solid LZMA2 damaged in the middle", damaged(make("-m0=LZMA2 -ms=on", six), "m0.txt", true), 6,
       {"m0.txt", "m1.txt"}, {"m5.txt"}},
      {"PPMd and BZip2 next to LZMA", mixed(), 4, {"m0.txt", "m3.txt"}, {"m1.txt", "m2.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = Archive(c.archive);
    RecordingNotifyWindow window;
    RecordingMessageBoxes boxes;
    sevenZ engine;
    engine.m_hNotifyWnd = &window;
    const fs::path work = dir_ / "work" / c.name;
    fs::create_directories(work);
    // The same engine runs the preview and then the repair, each into its own folder.
    ASSERT_TRUE(engine.PreviewArchive(W(archive), W(work)));
    const fs::path root = dir_ / "out" / c.name;
    fs::create_directories(root.parent_path());
    ASSERT_TRUE(engine.RepairArchive(W(archive), W(root)));
    EXPECT_TRUE(boxes.Boxes().empty());

    // The preview lists every member; one that does not decode shows the
    // size the header declares.
    ASSERT_EQ(window.entries.size(), c.members);
    for (const ArchiveEntry& e : window.entries)
      EXPECT_EQ(e.uncompressedSize, 30000) << platform::NativePath(e.name);

    std::int64_t written = 0;
    for (const auto& e : fs::directory_iterator(root)) {
      ++written;
      const std::string name = e.path().filename().string();
      // Any file that does appear must match its source exactly, so a partly decoded member is
      // never left under its name. written counts these files for the recovered check.
      EXPECT_TRUE(ReadFileBytes(e.path()) == sources[name]) << name << " written with wrong bytes";
    }
    for (const std::string& name : c.whole) EXPECT_TRUE(fs::exists(root / name)) << name;
    for (const std::string& name : c.lost) {
      EXPECT_FALSE(fs::exists(root / name)) << name;
      const std::vector<std::wstring>& lostNames = engine.m_recovery.lostNames;
      EXPECT_NE(std::find(lostNames.begin(), lostNames.end(), platform::WideFromPath(name)), lostNames.end()) << name;
    }
    EXPECT_EQ(engine.m_recovery.recovered, written);
    // found() must equal the number of members in the archive, whether each one was recovered or
    // lost.
    EXPECT_EQ(engine.m_recovery.found(), static_cast<std::int64_t>(c.members));
  }
}

TEST_F(SevenZipEngine, MembersFailingTheirCrcAreWrittenAndCountedDamaged) {
  // Stored folders decode whatever their bytes: a flipped byte inside one
  // member still gives a file, which the member's CRC-32 shows is not the
  // member. It is written as decoded and counted damaged, by name; the
  // others are whole.
  const fs::path src = dir_ / "src";
  fs::create_directories(src);
  std::map<std::string, std::string> sources;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "m" + std::to_string(i) + ".txt";
    // Four text members of 20000 bytes each, with distinct seeds.
    sources[name] = SzTextBytes(20000, 300 + i);
    WriteFileBytes(src / name, sources[name]);
  }
  struct Case {
    const char* name;
    const char* switches;
  };
  const Case cases[] = {
      {"stored, one folder per member", "-m0=Copy -ms=off"},
      {"stored, solid", "-m0=Copy -ms=on"},
      {"x86 filter over stored", "-m0=BCJ -m1=Copy -ms=on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(src / "a.7z");
    // a.7z is removed first so each case builds a fresh archive instead of adding to the previous
    // one.
    std::string bytes = ReadFileBytes(Make7zz(src, "a.7z", c.switches, "m0.txt m1.txt m2.txt m3.txt"));
    // m2's bytes are the third 20000 in the stored data, in every case.
    const SzByteRange pack = SzFolderPackRange(bytes, "m2.txt");
    // A pack size of 20000 means m2 has its own stored folder, so its bytes start at pack.offset.
    // Otherwise one folder holds m0 to m3 in order, and m2 starts 40000 bytes in. For example, in
    // the solid case, byte offset + 41234 is m2's byte 1234.
    const std::uint64_t at = pack.offset + (pack.size == 20000 ? 0 : 40000) + 1234;
    // XOR with 0x20 flips a single bit, which changes the CRC but not the length.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    const fs::path archive = Archive(bytes);
    const fs::path root = dir_ / "out" / c.name;
    fs::create_directories(root.parent_path());
    sevenZ engine;
    ASSERT_TRUE(engine.RepairArchive(W(archive), W(root)));

    std::string expected = sources["m2.txt"];
    // The expected file is the source with the same bit flipped at the same index.
    expected[1234] = static_cast<char>(expected[1234] ^ 0x20);
    EXPECT_TRUE(ReadFileBytes(root / "m2.txt") == expected) << "written as decoded";
    for (const char* whole : {"m0.txt", "m1.txt", "m3.txt"})
      EXPECT_TRUE(ReadFileBytes(root / whole) == sources[whole]) << whole;
    // The damaged member is written but counted only as damaged, not as recovered, so recovered is
    // 3.
    EXPECT_EQ(engine.m_recovery.recovered, 3);
    EXPECT_EQ(engine.m_recovery.damaged, 1);
    EXPECT_EQ(engine.m_recovery.damagedNames, std::vector<std::wstring>{L"m2.txt"});
    EXPECT_EQ(engine.m_recovery.lost, 0);
  }
}

TEST_F(SevenZipEngine, HugeDeclaredSizesEndWithAMessageAndBoundedMemory) {
  std::string tib;
  // AppendSzNumber writes 2^40 in the 7z variable-length number format, for use as a declared
  // size.
  AppendSzNumber(tib, std::uint64_t{1} << 40);
  // The lambda assembles a folders section from fixed bytes, with one repeated entry per folder,
  // followed by the given sizes.
  auto copyFolders = [&](const std::string& sizes, char count) {
    std::string f = std::string("\x07\x0B", 2) + count + std::string("\x00", 1);
    for (char i = 0; i < count; ++i) f += std::string("\x01\x01\x00", 3);
    return f + "\x0C" + sizes + std::string("\x00", 1);
  };
  // The next header itself said to be 1 TiB long, and lost.
  std::string hugeHeader = BuildSzCopyArchive({{u"a.txt", "alpha"}});
  hugeHeader.resize(hugeHeader.size() - SzNextHeaderSize(hugeHeader));
  // The header bytes are removed first, then the next header's size field at offset 20 is set to
  // 2^40 in little-endian order.
  WriteLE64(reinterpret_cast<unsigned char*>(hugeHeader.data()) + 20, std::uint64_t{1} << 40);
  // A packed header whose folder unpacks to 1 TiB.
  const std::string hugePacked =
      WrapSzArchive("alpha", std::string("\x17\x06\x00\x01\x09\x05\x00", 7) + copyFolders(tib, 1) + std::string("\x00", 1));
  // Two folders, the second of 1 TiB; no substreams section, so each folder
  // is one member of the folder's size.
  const std::string hugeFolder = WrapSzArchive(
      "alphabravo", std::string("\x01\x04\x06\x00\x02\x09\x05\x05\x00", 9) + copyFolders("\x05" + tib, 2) +
                        std::string("\x00\x05\x02\x11\x09\x00" "a\0\0\0" "b\0\0\0" "\x00\x00", 16));

  for (const auto& [name, bytes] :
       std::vector<std::pair<const char*, std::string>>{{"header", hugeHeader}, {"packed header", hugePacked}}) {
    SCOPED_TRACE(name);
    const fs::path archive = Archive(bytes);
    RecordingMessageBoxes boxes;
    sevenZ engine;
    // Both cases end with false and a single abort box, and the root folder is never written.
    EXPECT_FALSE(engine.RepairArchive(W(archive), W(dir_ / "never")));
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, kAbortMessage);
    // The peak memory growth of a repair run through ChildPeakGrowthMiB must stay under 64 MiB, so
    // a declared terabyte is never allocated up front.
    EXPECT_LT(ChildPeakGrowthMiB([&] { sevenZ().RepairArchive(W(archive), W(dir_ / "never")); }), 64);
  }

  const fs::path archive = Archive(hugeFolder);
  sevenZ engine;
  engine.m_hNotifyWnd = &window_;
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  // The preview lists both folders as members, the second one with its declared size.
  ASSERT_TRUE(engine.PreviewArchive(W(archive), W(work)));
  ASSERT_EQ(window_.entries.size(), 2u);
  EXPECT_EQ(window_.entries[1].uncompressedSize, std::int64_t{1} << 40) << "listed with its declared size";
  const fs::path root = dir_ / "out";
  EXPECT_TRUE(engine.RepairArchive(W(archive), W(root)));
  // The repair writes only a, with its bytes intact, and counts b lost. Its memory growth is held
  // under the same bound.
  EXPECT_EQ(Tree(root), std::vector<std::string>{"a"});
  EXPECT_EQ(ReadFileBytes(root / "a"), "alpha");
  EXPECT_EQ(engine.m_recovery.recovered, 1);
  EXPECT_EQ(engine.m_recovery.lostNames, std::vector<std::wstring>{L"b"});
  EXPECT_LT(ChildPeakGrowthMiB([&] { sevenZ().RepairArchive(W(archive), W(dir_ / "child")); }), 64);
  EXPECT_TRUE(boxes_.Boxes().empty());
}

TEST_F(SevenZipEngine, StopRule) {
  const fs::path archive =
      Archive(BuildSzCopyArchive({{u"a.txt", "alpha"}, {u"b.txt", "bravo"}, {u"c.txt", "charlie"}}));
  // Stopped while member b is decoded: its file is made and left empty, the
  // preview says so, neither operation sends 1000 or succeeds.
  for (const bool preview : {true, false}) {
    SCOPED_TRACE(preview ? "preview" : "repair");
    // The flag is raised again because the previous iteration's stop cleared it.
    platform::SetRunning(1);
    RecordingNotifyWindow window;
    RecordingMessageBoxes boxes;
    // Positions for three members are 0, 333 and 666. Stopping after 333, which is sent before b,
    // leaves b's file empty and never reaches c.
    window.stopAfterPositions = 2;
    const fs::path root = dir_ / (preview ? "stop-preview" : "stop-repair");
    fs::create_directories(root);
    sevenZ engine;
    engine.m_hNotifyWnd = &window;
    const bool ok = preview ? engine.PreviewArchive(W(archive), W(root)) : engine.RepairArchive(W(archive), W(root));
    EXPECT_FALSE(ok);
    EXPECT_EQ(Tree(root), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(fs::file_size(root / "b.txt"), 0u);
    // A preview only makes empty placeholders, so a.txt holds "alpha" only after a repair.
    EXPECT_EQ(ReadFileBytes(root / "a.txt"), preview ? "" : "alpha");
    EXPECT_EQ(window.Positions(), (std::vector<std::int64_t>{0, 333}));
    if (preview) {
      ASSERT_EQ(boxes.Boxes().size(), 1u);
      // A stopped preview shows this bare box, with an empty caption and type 0, while a stopped
      // repair shows none.
      EXPECT_EQ(boxes.Boxes()[0].text, L"ABORTED BY USER ..");
      EXPECT_EQ(boxes.Boxes()[0].caption, L"");
      EXPECT_EQ(boxes.Boxes()[0].type, 0u);
      EXPECT_EQ(window.Names(), std::vector<std::wstring>{L"a.txt"});
    } else {
      EXPECT_TRUE(boxes.Boxes().empty());
    }
  }
  // Stopped after the first entry was posted: the loop ends at the next
  // member's top, which is a normal end.
  platform::SetRunning(1);
  RecordingNotifyWindow window;
  RecordingMessageBoxes boxes;
  // The stop is seen at b's top, before its 333 is sent, so the run finishes normally and returns
  // true.
  window.stopAfterEntries = 1;
  const fs::path work = dir_ / "stop-top";
  fs::create_directories(work);
  sevenZ engine;
  engine.m_hNotifyWnd = &window;
  EXPECT_TRUE(engine.PreviewArchive(W(archive), W(work)));
  EXPECT_EQ(window.Positions(), (std::vector<std::int64_t>{0, 1000}));
  EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(SevenZipEngine, MemberNamesNeverLeaveTheRoot) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  const fs::path root = dir_ / "jail" / "root";
  fs::create_directories(root);
  // A link inside the root that points out of it.
  fs::create_directory_symlink(outside, root / "link");
  // Each name below lands inside the root, with ".." and leading "/" removed. ".." alone makes
  // nothing, and nothing is written through link.
  const fs::path archive = Archive(BuildSzCopyArchive({
      {u"../evil.txt", "1"},
      {u"/abs.txt", "2"},
      {u"a/../../b.txt", "3"},
      {u"..", "4"},
      {u"link/x.txt", "5"},
      {u"../../updir", "", true},
      {u"ok.txt", "6"},
  }));
  sevenZ engine;
  EXPECT_TRUE(engine.RepairArchive(W(archive), W(root)));
  // outside stays empty, which proves that link/x.txt did not go through the symlink.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(Tree(dir_ / "jail"),
            (std::vector<std::string>{"root", "root/a", "root/a/b.txt", "root/abs.txt", "root/evil.txt", "root/link",
                                      "root/ok.txt", "root/updir"}));
  EXPECT_EQ(ReadFileBytes(root / "evil.txt"), "1");
  EXPECT_EQ(ReadFileBytes(root / "ok.txt"), "6");
}

TEST_F(SevenZipEngine, Utf16NamesBecomeUtf8Paths) {
  const std::u16string umlaut = u"Gr\u00FC\u00DFe";
  const std::u16string kanji = u"\u65E5\u672C.txt";
  // This name lies outside the Basic Multilingual Plane, so UTF-16 holds it as a surrogate pair.
  const std::u16string emoji = u"\U0001F600.txt";
  const fs::path archive = Archive(BuildSzCopyArchive({{umlaut + u"/" + kanji, "k"}, {emoji, "e"}}));
  const fs::path root = dir_ / "utf";
  sevenZ engine;
  ASSERT_TRUE(engine.RepairArchive(W(archive), W(root)));
  // The expected paths are the UTF-8 forms of the same names, given as bytes so the check does not
  // depend on the source file's encoding.
  EXPECT_EQ(ReadFileBytes(root / "Gr\xC3\xBC\xC3\x9F" "e" / "\xE6\x97\xA5\xE6\x9C\xAC.txt"), "k");
  EXPECT_EQ(ReadFileBytes(root / "\xF0\x9F\x98\x80.txt"), "e");
}

// An archive that holds archives, its start header damaged: the start headers
// and databases of the archives inside are as sound as its own, and lie
// before its header. The outer members come back, each archive inside as one
// member, byte-identical; nothing of what they hold is listed, written or
// counted.
TEST_F(SevenZipEngine, ArchiveHoldingArchivesGivesItsOwnMembers) {
  const fs::path inner = dir_ / "inner";
  fs::create_directories(inner);
  WriteFileBytes(inner / "i1.txt", "first member of the inner archive\n");
  WriteFileBytes(inner / "i2.bin", RandomBytes(4000, 71));
  // The inner archives are stored without compression, so their start headers and databases are
  // intact in any stored outer archive.
  Make7zz(inner, "inner.7z", "-mx0", "i1.txt i2.bin");
  Make7zz(inner, "inner.zip", "-tzip -mx0", "i1.txt i2.bin");
  fs::create_directories(dir_ / "out");
  struct Layout {
    const char* name;
    const char* switches;
    // f3.bin sorts before the inner archives and t3.bin sorts after them, which puts inner.7z
    // first in the "inner first" layout.
    const char* plain;  // the member beside the archives (7zz stores members in name order)
  };
  const Layout layouts[] = {
      {"stored", "-mx0", "f3.bin"},
      // The inner start header right after the outer one.
      {"stored, inner first", "-mx0", "t3.bin"},
      {"compressed", "-m0=LZMA2 -ms=off", "f3.bin"},
      {"solid", "-m0=LZMA2 -ms=on", "f3.bin"},
  };
  for (const Layout& layout : layouts) {
    const fs::path src = dir_ / (std::string("outer-") + layout.name);
    fs::create_directories(src);
    WriteFileBytes(src / layout.plain, RandomBytes(3000, 72));
    std::vector<std::string> members = {layout.plain, "inner.7z", "inner.zip"};
    // The members are sorted so they compare directly with Tree's sorted output.
    std::sort(members.begin(), members.end());
    fs::copy_file(inner / "inner.7z", src / "inner.7z");
    fs::copy_file(inner / "inner.zip", src / "inner.zip");
    const std::string sound =
        ReadFileBytes(Make7zz(src, "outer.7z", layout.switches, std::string(layout.plain) + " inner.7z inner.zip"));
    if (std::string(layout.switches) == "-mx0") {
      ASSERT_NE(sound.find(ReadFileBytes(inner / "inner.7z")), std::string::npos) << "the inner archive lies open";
    }
    if (std::string(layout.name) == "stored, inner first") {
      // inner.7z must begin at byte 32, right after the outer's 32-byte start header.
      ASSERT_EQ(sound.find(ReadFileBytes(inner / "inner.7z")), 32u);
    }

    // Each damaged copy fills count bytes starting at from, and sound stays untouched for the next
    // damage.
    auto damaged = [&](std::size_t from, std::size_t count, char byte) {
      std::string s = sound;
      std::fill_n(s.begin() + static_cast<std::ptrdiff_t>(from), count, byte);
      return s;
    };
    // Per the 7z start header, bytes 0 to 15 cover the signature, version, header CRC and part of
    // the next header offset. Bytes 12 to 19 are that offset, and bytes 12 to 31 add the header's
    // size and CRC.
    const std::pair<const char*, std::string> damages[] = {
        {"first 16 bytes zeroed", damaged(0, 16, '\0')},
        {"start header zeroed", damaged(0, 32, '\0')},
        {"next header offset lost", damaged(12, 8, '\x5A')},
        {"next header offset and CRC lost", damaged(12, 20, '\x5A')},
    };
    for (const auto& [what, bytes] : damages) {
      SCOPED_TRACE(std::string(layout.name) + ", " + what);
      const fs::path archive = Archive(bytes, std::string(layout.name) + ".7z");
      const fs::path root = dir_ / "out" / (std::string(layout.name) + "-" + what);
      sevenZ engine;
      ASSERT_TRUE(engine.RepairArchive(W(archive), W(root)));
      EXPECT_EQ(Tree(root), members);
      for (const std::string& name : members)
        EXPECT_TRUE(ReadFileBytes(root / name) == ReadFileBytes(src / name)) << name << " differs";
      // Only the three outer members count, so the inner archives' contents add nothing to
      // recovered, damaged or lost.
      EXPECT_EQ(engine.m_recovery.recovered, 3);
      EXPECT_EQ(engine.m_recovery.damaged, 0);
      EXPECT_EQ(engine.m_recovery.lost, 0);

      RecordingNotifyWindow window;
      const fs::path work = dir_ / "work" / (std::string(layout.name) + "-" + what);
      fs::create_directories(work);
      // The same engine runs the preview, now with a window, after the repair.
      engine.m_hNotifyWnd = &window;
      ASSERT_TRUE(engine.PreviewArchive(W(archive), W(work) + L"/"));
      std::vector<std::wstring> names = window.Names();
      std::sort(names.begin(), names.end());
      std::vector<std::wstring> expected;
      for (const std::string& name : members) expected.push_back(platform::WideFromUtf8(name));
      EXPECT_EQ(names, expected);
    }
  }

  // The file's own header lost with its end: the archive inside is all a
  // search finds, and it is not taken for the file's.
  const std::string sound = ReadFileBytes(dir_ / "outer-stored" / "outer.7z");
  // innerEnd is the first byte after the inner.7z copy inside the stored outer archive.
  const std::size_t innerEnd = sound.find(ReadFileBytes(inner / "inner.7z")) + fs::file_size(inner / "inner.7z");
  // The first 16 bytes are zeroed and the file is cut 10 bytes after innerEnd, so the outer header
  // at the end is gone. For example, if innerEnd were 4000, the file would be 4010 bytes long.
  const fs::path archive = Archive(std::string(16, '\0') + sound.substr(16, innerEnd + 10 - 16), "cut.7z");
  sevenZ engine;
  const fs::path root = dir_ / "out" / "cut";
  // The return value is not checked. Only what ends up on disk and in the counts matters here.
  engine.RepairArchive(W(archive), W(root));
  EXPECT_FALSE(fs::exists(root / "i1.txt"));
  EXPECT_FALSE(fs::exists(root / "i2.bin"));
  // found() being 0 shows the inner archive's members were not counted as the file's own.
  EXPECT_EQ(engine.m_recovery.found(), 0);
}
