#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "engines/tar/tar.h"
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

TEST_F(TarExtract, SizeFarBeyondTheDataGivesTheBytesThereAre) {
  // A member declared far beyond what the archive holds: its zeros would be
  // more than the archive's length, so the file holds the bytes there are
  // (never 1 TiB of zeros, never a failure). Sizes beyond 32 bits are read
  // whole: a member declared at 4 GiB + 1000 is cut at its data, not taken
  // as 1000 bytes.
  const std::uint64_t sizes[] = {(std::uint64_t{1} << 32) + 1000, std::uint64_t{1} << 40, std::uint64_t{1} << 62};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(8192, 3);
    ExtractAll(TarHeader("huge.bin", size) + data);
    EXPECT_TRUE(ReadFileBytes(Out("huge.bin")) == data);
  }
}

TEST_F(TarExtract, MemberThatCannotBeWrittenIsLeftOut) {
  // The output may not grow past 1 MiB: the large member's file is removed
  // again and reported; the member after it is extracted.
  TarBuilder b;
  b.Add({"big.bin", RandomBytes(2 * 1048576, 1)});
  b.Add({"small.txt", "small"});
  WriteFileBytes(dir / "in.tar", b.Finish());
  ASSERT_TRUE(engine.CollectEntries(dir.Wide("in.tar")));
  ASSERT_TRUE(engine.m_archiveFile.Open(dir.Wide("in.tar"), platform::File::modeRead));
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 1048576;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::vector<bool> results;
  for (const ArchiveEntry& e : engine.m_entries) results.push_back(engine.ExtractEntry(e, dir.Wide("OUT.TAR")));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  engine.m_archiveFile.Close();
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
  EXPECT_FALSE(fs::exists(Out("big.bin")));
  EXPECT_EQ(ReadFileBytes(Out("small.txt")), "small");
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
