// The sevenZ engine: members written and posted, placeholders, messages, the
// stop rule, and member names that try to leave the root folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engines/seven_z.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/seven_z_builder.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class SevenZipEngine : public ::testing::Test {
 protected:
  // Each test starts with the running flag at 1. StopRule sets it to 1 again before each of its
  // runs, because a stopped run leaves it cleared. TearDown returns it to 0 so the state does not
  // pass into the next test.
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }

  // The engine takes wide-string paths, so every fs::path is converted here before it is passed
  // in.
  std::wstring W(const fs::path& p) const { return platform::WideFromPath(p); }

  // Writes `bytes` as an archive file and returns its path.
  fs::path Archive(const std::string& bytes, const std::string& name = "x.7z") {
    // Each call with the default name overwrites the same x.7z under the test folder, so two
    // archives that must exist at once need distinct names.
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
    // All three write bits are cleared on the source, so the tests can check with Writable whether
    // the engine carries that attribute over to the member it writes.
    fs::permissions(src / "ro.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    return Make7zz(src, "x.7z", "-m0=LZMA2", "d g.txt empty.txt ro.txt emptydir");
  }

  static bool Writable(const fs::path& p) {
    const fs::perms perms = fs::status(p).permissions();
    // True when any of the owner, group or others write bits is set, so a file counts as read-only
    // only when all three are clear.
    return (perms & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) != fs::perms::none;
  }

  // Every path below `folder`, relative, sorted.
  static std::vector<std::string> Tree(const fs::path& folder) {
    std::vector<std::string> out;
    // recursive_directory_iterator does not follow directory symlinks by default, so a link inside
    // the folder shows as one entry and nothing behind it is listed.
    for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(e.path().lexically_relative(folder).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // dir_ is the per-test folder under which every archive, source and output path is built. The
  // two recorders capture what the engine posts and shows in tests that make no recorder of their
  // own.
  TempDir dir_;
  RecordingNotifyWindow window_;
  RecordingMessageBoxes boxes_;
};

}  // namespace

TEST_F(SevenZipEngine, RepairWritesEveryMemberIntoTheRootFolder) {
  const fs::path archive = Make7zzArchive();
  sevenZ engine;
  engine.m_hNotifyWnd = &window_;
  // The caller picks the root folder's name. The test later checks that this folder is the only
  // entry the engine creates under out.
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
  // With n positions, the i-th must be i*1000/n. For example, four positions give 0, 250, 500 and
  // 750. Because (n-1)*1000/n is below 1000, this also proves the repair never sends a final 1000.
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
  // The work folder is passed with a trailing slash. A zero-length placeholder is made under it
  // for each file member, using the member's name.
  ASSERT_TRUE(engine.PreviewArchive(W(archive), W(work) + L"/"));

  ASSERT_FALSE(window_.messages.empty());
  // Unlike repair, a preview opens with exactly one range message from 0 to 1000 and ends with a
  // position of 1000.
  EXPECT_EQ(window_.messages.front().id, WM_PROGRESS_RANGE);
  EXPECT_EQ(window_.messages.front().wParam, 0);
  EXPECT_EQ(window_.messages.front().lParam, 1000);
  EXPECT_EQ(window_.Count(WM_PROGRESS_RANGE), 1);
  EXPECT_EQ(window_.messages.back().id, WM_PROGRESS_POS);
  EXPECT_EQ(window_.messages.back().wParam, 1000);

  std::vector<std::wstring> names = window_.Names();
  std::sort(names.begin(), names.end());
  // Only file members are posted. emptydir is created on disk, as checked below, but is never
  // listed.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"d/e/f.txt", L"empty.txt", L"g.txt", L"ro.txt"}));
  for (const ArchiveEntry& e : window_.entries) {
    SCOPED_TRACE(platform::NativePath(e.name));
    // Each entry reports a compressed size of 0 and the source file's real length as its
    // uncompressed size. The placeholder on disk is still zero bytes long.
    EXPECT_EQ(e.compressedSize, 0);
    EXPECT_EQ(e.uncompressedSize, static_cast<std::int64_t>(fs::file_size(dir_ / "src" / platform::FsPath(e.name))));
    EXPECT_TRUE(fs::is_regular_file(work / platform::FsPath(e.name)));
    EXPECT_EQ(fs::file_size(work / platform::FsPath(e.name)), 0u);
  }
  // The engine keeps one record in m_entries for each entry it posted.
  EXPECT_EQ(engine.m_entries.size(), window_.entries.size());
  EXPECT_TRUE(fs::is_directory(work / "emptydir"));
  EXPECT_TRUE(Writable(work / "ro.txt")) << "placeholders get no attributes";
  EXPECT_TRUE(boxes_.Boxes().empty());
}

TEST_F(SevenZipEngine, UnreadableArchiveShowsTheAbortMessageAndSendsNothing) {
  // sound is a well-formed one-member archive. The last case drops its final three bytes, which
  // fall inside the header stored at the end of the file.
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
      // Every case reuses bad.7z, so the file is removed first. In the missing-file case nothing
      // is written back.
      fs::remove(archive);
      if (c.exists) WriteFileBytes(archive, c.bytes);
      const fs::path root = dir_ / "root";
      sevenZ engine;
      engine.m_hNotifyWnd = &window;
      // In every case and both modes, the engine returns false and posts no message at all, not
      // even the range. It shows exactly one abort box with the window title and the information
      // icon, and creates no root folder.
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
  // In the 7z start header, bytes 20 to 27 hold the next header's size. Zeroing them makes the
  // archive declare an empty header while its signature stays intact.
  std::fill(noHeader.begin() + 20, noHeader.begin() + 28, '\0');  // next header size 0
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"only directories", BuildSzCopyArchive({{u"top", "", true}, {u"top/sub", "", true}})},
      {"no header at all", noHeader},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const fs::path archive = Archive(bytes);
    // Only the directory-only archive makes top/sub on disk, so hasDirs selects which outcome each
    // block expects.
    const bool hasDirs = std::string(name) == "only directories";
    {
      RecordingNotifyWindow window;
      RecordingMessageBoxes boxes;
      const fs::path work = dir_ / (std::string("work-") + name);
      fs::create_directories(work);
      sevenZ engine;
      engine.m_hNotifyWnd = &window;
      // A preview with no file member returns false and shows the abort box. It still creates the
      // directories and drives the bar to 1000, but posts no entry.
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
      // Repair of the same archive returns true and shows no box. This engine has no notify window
      // set.
      EXPECT_TRUE(engine.RepairArchive(W(archive), W(root)));
      EXPECT_EQ(fs::is_directory(root / "top" / "sub"), hasDirs);
      EXPECT_TRUE(boxes.Boxes().empty());
    }
  }
}

TEST_F(SevenZipEngine, LoopEndsQuietlyAtAnEmptyNameOrAnUndecodableMember) {
  // An empty name ends the loop; the members before it stay.
  {
    // a.txt is written, then the empty name ends the loop, so c.txt is never reached and nothing
    // is made for the empty name.
    const fs::path archive = Archive(BuildSzCopyArchive({{u"a.txt", "alpha"}, {u"", "lost"}, {u"c.txt", "charlie"}}));
    const fs::path root = dir_ / "empty-name";
    sevenZ engine;
    EXPECT_TRUE(engine.RepairArchive(W(archive), W(root)));
    EXPECT_EQ(Tree(root), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(ReadFileBytes(root / "a.txt"), "alpha");
  }
  // A second folder in an unsupported method (PPMd) ends the loop there.
  {
    const fs::path src = dir_ / "mixed";
    fs::create_directories(src);
    WriteFileBytes(src / "a.txt", "stored first\n");
    WriteFileBytes(src / "b.txt", std::string(3000, 'b'));
    // Both calls target m.7z, so the second call adds b.txt as a PPMd folder after a.txt's stored
    // folder.
    Make7zz(src, "m.7z", "-m0=Copy", "a.txt");
    const fs::path archive = Make7zz(src, "m.7z", "-m0=PPMd", "b.txt");
    RecordingNotifyWindow window;
    sevenZ engine;
    engine.m_hNotifyWnd = &window;
    const fs::path work = dir_ / "mixed-work";
    fs::create_directories(work);
    // Both modes return true at the unsupported folder. The preview lists only a.txt and still
    // ends at 1000, and the repair writes only a.txt.
    EXPECT_TRUE(engine.PreviewArchive(W(archive), W(work) + L"/"));
    EXPECT_EQ(window.Names(), std::vector<std::wstring>{L"a.txt"});
    EXPECT_EQ(window.Positions().back(), 1000);
    const fs::path root = dir_ / "mixed-out";
    EXPECT_TRUE(engine.RepairArchive(W(archive), W(root)));
    EXPECT_EQ(Tree(root), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(boxes_.Boxes().empty());
  }
}

TEST_F(SevenZipEngine, StopRule) {
  const fs::path archive =
      Archive(BuildSzCopyArchive({{u"a.txt", "alpha"}, {u"b.txt", "bravo"}, {u"c.txt", "charlie"}}));
  // Stopped while member b is decoded: its file is made and left empty, the
  // preview says so, neither operation sends 1000 or succeeds.
  for (const bool preview : {true, false}) {
    SCOPED_TRACE(preview ? "preview" : "repair");
    // The previous iteration's stop left the flag cleared, so it is raised again before this run.
    platform::SetRunning(1);
    RecordingNotifyWindow window;
    RecordingMessageBoxes boxes;
    // Three members give positions 0, 333 and 666 (i*1000/3). The run is stopped after the second
    // position, 333, which is sent before member b. So b's file exists but stays empty, and c is
    // never reached.
    window.stopAfterPositions = 2;
    const fs::path root = dir_ / (preview ? "stop-preview" : "stop-repair");
    fs::create_directories(root);
    sevenZ engine;
    engine.m_hNotifyWnd = &window;
    const bool ok = preview ? engine.PreviewArchive(W(archive), W(root)) : engine.RepairArchive(W(archive), W(root));
    EXPECT_FALSE(ok);
    EXPECT_EQ(Tree(root), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(fs::file_size(root / "b.txt"), 0u);
    // A preview writes only empty placeholders, so a.txt is empty there but holds "alpha" after a
    // repair.
    EXPECT_EQ(ReadFileBytes(root / "a.txt"), preview ? "" : "alpha");
    EXPECT_EQ(window.Positions(), (std::vector<std::int64_t>{0, 333}));
    if (preview) {
      // The stop message in a preview is a bare box, with an empty caption and type 0, unlike the
      // abort box. A repair that is stopped shows nothing.
      ASSERT_EQ(boxes.Boxes().size(), 1u);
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
  // A stop after the first posted entry is seen before member b's progress is sent. So 333 never
  // appears, and the preview finishes with 1000 and returns true.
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
  // Expected outcomes: "../evil.txt" becomes root/evil.txt and "/abs.txt" becomes root/abs.txt.
  // "a/../../b.txt" becomes root/a/b.txt, with its ".." parts dropped. ".." makes nothing.
  // "link/x.txt" is not written through the link. "../../updir" becomes root/updir.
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
  // outside staying empty proves that link/x.txt was not followed out of the root.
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
  // This name lies outside the Basic Multilingual Plane, so UTF-16 stores it as a surrogate pair.
  const std::u16string emoji = u"\U0001F600.txt";
  const fs::path archive = Archive(BuildSzCopyArchive({{umlaut + u"/" + kanji, "k"}, {emoji, "e"}}));
  const fs::path root = dir_ / "utf";
  sevenZ engine;
  ASSERT_TRUE(engine.RepairArchive(W(archive), W(root)));
  // The expected paths are the UTF-8 forms of the same names, written as bytes so the test does
  // not depend on the source file's encoding. The emoji must become one four-byte sequence, not
  // two separately encoded surrogates.
  EXPECT_EQ(ReadFileBytes(root / "Gr\xC3\xBC\xC3\x9F" "e" / "\xE6\x97\xA5\xE6\x9C\xAC.txt"), "k");
  EXPECT_EQ(ReadFileBytes(root / "\xF0\x9F\x98\x80.txt"), "e");
}
