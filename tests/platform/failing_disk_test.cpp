// A real failing disk: a FUSE file system whose reads of some sectors end
// with EIO. The file and a view of it read through the system's own path
// (readahead, the page cache, a mapped page's SIGBUS) give the bytes that
// read, zeros for the bad sectors, and say which those are.
#include "tests/support/failing_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/file_view.h"
#include "tests/support/recorders.h"

namespace {

using testing_support::FailingDisk;
using testing_support::RandomBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

constexpr std::int64_t kSector = 4096;

TEST(FailingDisk, FileAndViewReadAroundBadSectors) {
  TempDir dir;
  const std::string bytes = RandomBytes(static_cast<std::size_t>(64 * kSector + 300), 41);
  std::filesystem::create_directory(dir / "src");
  // Two files, so the view meets bad sectors that the file's reads left
  // uncached.
  WriteFileBytes(dir / "src" / "read.bin", bytes);
  WriteFileBytes(dir / "src" / "mapped.bin", bytes);
  const std::int64_t from = 20 * kSector;
  const std::int64_t to = 30 * kSector;
  FailingDisk disk(dir / "src", dir / "mnt", {{"read.bin", from, to}, {"mapped.bin", from, to}});
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  std::string expected = bytes;
  std::memset(expected.data() + from, 0, static_cast<std::size_t>(to - from));
  const std::vector<std::pair<std::int64_t, std::int64_t>> lost = {{from, to}};

  platform::File file;
  ASSERT_TRUE(file.Open(dir.Wide("mnt/read.bin"), platform::File::modeRead));
  std::string got;
  std::string buffer(65536, 'x');
  for (std::size_t n; (n = file.Read(buffer.data(), buffer.size())) > 0;) got.append(buffer, 0, n);
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == expected) << "the bytes that read, zeros for the bad sectors";
  EXPECT_EQ(file.UnreadableRanges(), lost);
  EXPECT_EQ(file.UnreadableBytes(), to - from);
  EXPECT_TRUE(file.ReadFailedIn(from - 10, from + 1));
  EXPECT_FALSE(file.ReadFailedIn(0, from));
  EXPECT_FALSE(file.ReadFailedIn(to, static_cast<std::int64_t>(bytes.size())));

  platform::File mappedFile;
  ASSERT_TRUE(mappedFile.Open(dir.Wide("mnt/mapped.bin"), platform::File::modeRead));
  platform::FileView view;
  ASSERT_TRUE(view.Map(mappedFile, static_cast<std::int64_t>(bytes.size())));
  std::string seen(bytes.size(), 'x');
  std::memcpy(seen.data(), view.data(), seen.size());
  EXPECT_TRUE(seen == expected) << "the bytes that read, zeros for the bad sectors";
  EXPECT_TRUE(view.PagesLost());
  EXPECT_EQ(view.LostSpans(), lost);
  EXPECT_EQ(view.LostBytes(), to - from);
  view.Unmap();
  mappedFile.Close();
  file.Close();
}

}  // namespace
