#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "engines/tar.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/tar_writer.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class TarExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetRunning(1);
    fs::create_directory(dir / "OUT.TAR");
  }
  void TearDown() override { platform::SetRunning(0); }

  // Collects the members of `bytes` and extracts every one into OUT.TAR;
  // only the members named in `refused` may fail.
  void ExtractAll(const std::string& bytes, const std::set<std::wstring>& refused = {}) {
    WriteFileBytes(dir / "in.tar", bytes);
    engine.m_bAdvanceScan = 0;
    ASSERT_TRUE(engine.CollectEntries(dir.Wide("in.tar")));
    ASSERT_TRUE(engine.m_archiveFile.Open(dir.Wide("in.tar"), platform::File::modeRead));
    for (const ArchiveEntry& e : engine.m_entries)
      EXPECT_EQ(engine.ExtractEntry(e, dir.Wide("OUT.TAR")), refused.count(e.name) == 0) << platform::NativePath(e.name);
    engine.m_archiveFile.Close();
  }
  fs::path Out(const std::string& rel) const { return dir / "OUT.TAR" / rel; }

  TempDir dir;
  tar engine;
};

}  // namespace

TEST_F(TarExtract, MembersLandBelowTheFolderWithTheirData) {
  const fs::path cwd = fs::current_path();
  TarBuilder b(TarFlavor::kGnu);
  const std::string big = RandomBytes(2500000, 1);
  b.Add({"docs/", "", '5'});
  b.Add({"docs/2019/a.txt", "alpha"});
  b.Add({"big.bin", big});
  b.Add({"link", "", '2', "/etc/passwd"});
  b.Add({"hard", "", '1', "docs/2019/a.txt"});
  b.Add({"../../escape.txt", "out"});
  b.Add({"/abs/path.txt", "abs"});
  b.Add({"a/../../../b.txt", "dots"});
  b.Add({"empty/", "", '5'});
  ExtractAll(b.Finish());

  EXPECT_EQ(ReadFileBytes(Out("docs/2019/a.txt")), "alpha");
  EXPECT_TRUE(ReadFileBytes(Out("big.bin")) == big);
  // Links become empty files under their own names.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Out("link"))));
  EXPECT_EQ(fs::file_size(Out("link")), 0u);
  EXPECT_EQ(fs::file_size(Out("hard")), 0u);
  EXPECT_EQ(ReadFileBytes(Out("escape.txt")), "out");
  EXPECT_EQ(ReadFileBytes(Out("abs/path.txt")), "abs");
  EXPECT_EQ(ReadFileBytes(Out("a/b.txt")), "dots");
  EXPECT_TRUE(fs::is_directory(Out("empty")));
  // Nothing beside the extraction folder, and the current folder stays.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(dir.path())) beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"OUT.TAR", "in.tar"}));
  EXPECT_EQ(fs::current_path(), cwd);
}

TEST_F(TarExtract, MemberCutShortIsCompletedWithZeros) {
  TarBuilder b;
  const std::size_t at = b.Add({"docs/readme.txt", RandomBytes(1000, 2)});
  const std::string source = b.bytes().substr(0, at + 512 + 300);
  ExtractAll(source);
  const std::string got = ReadFileBytes(Out("docs/readme.txt"));
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.substr(0, 300), source.substr(at + 512, 300));
  EXPECT_EQ(got.substr(300), std::string(700, '\0'));
}

TEST_F(TarExtract, LargeSizeFieldGivesTheFullLength) {
  // A member declared at 4 GiB + 1000 bytes (more than 32 bits) whose data
  // mostly no longer exists: its full length, not a value cut at 32 bits.
  const std::uint64_t size = (std::uint64_t{1} << 32) + 1000;
  const std::string data = RandomBytes(8192, 3);
  ExtractAll(TarHeader("huge.bin", size) + data);
  EXPECT_EQ(fs::file_size(Out("huge.bin")), size);
  std::string head(8192, '\0');
  std::ifstream in(Out("huge.bin"), std::ios::binary);
  in.read(head.data(), 8192);
  EXPECT_TRUE(head == data);
}

TEST_F(TarExtract, StoppedJobMakesNothing) {
  TarBuilder b;
  b.Add({"a/b.txt", "x"});
  WriteFileBytes(dir / "in.tar", b.Finish());
  ASSERT_TRUE(engine.CollectEntries(dir.Wide("in.tar")));
  ASSERT_TRUE(engine.m_archiveFile.Open(dir.Wide("in.tar"), platform::File::modeRead));
  platform::SetRunning(0);
  EXPECT_TRUE(engine.ExtractEntry(engine.m_entries.front(), dir.Wide("OUT.TAR")));
  EXPECT_TRUE(fs::is_empty(dir / "OUT.TAR"));
}

TEST_F(TarExtract, ExistingLinkIsNotFollowed) {
  // A link already standing where a member goes is not written through: it
  // is replaced by the member's own file.
  WriteFileBytes(dir / "target.txt", "keep");
  fs::create_symlink(dir / "target.txt", Out("m.txt"));
  TarBuilder b;
  b.Add({"m.txt", "overwrite"});
  ExtractAll(b.Finish());
  EXPECT_EQ(ReadFileBytes(dir / "target.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(Out("m.txt")));
  EXPECT_EQ(ReadFileBytes(Out("m.txt")), "overwrite");
}
