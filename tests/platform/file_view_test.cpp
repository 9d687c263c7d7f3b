// The file view: the bytes of a file in place, a page the file loses read
// as zeros, and a fault outside every view left to end the process.
#include "platform/file_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "tests/support/recorders.h"

namespace {

using testing_support::RandomBytes;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

constexpr std::size_t kPage = 4096;

TEST(FileView, ShowsTheFileAndZerosWhereItWasCut) {
  TempDir dir;
  const std::string bytes = RandomBytes(3 * kPage + 100, 21);
  WriteFileBytes(dir / "a.bin", bytes);
  platform::File file;
  ASSERT_TRUE(file.Open(dir.Wide("a.bin"), platform::File::modeRead));
  platform::FileView view;
  ASSERT_TRUE(view.Map(file, static_cast<std::int64_t>(bytes.size())));
  file.Close();  // the view outlives the file
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), bytes.size()), bytes);
  EXPECT_FALSE(view.PagesLost());

  std::filesystem::resize_file(dir / "a.bin", kPage + 10);
  const volatile unsigned char* p = view.data();
  EXPECT_EQ(p[kPage + 9], static_cast<unsigned char>(bytes[kPage + 9]));
  EXPECT_EQ(p[2 * kPage + 5], 0);
  EXPECT_EQ(p[3 * kPage + 99], 0);
  EXPECT_TRUE(view.PagesLost());

  // A second view of the file as it is now knows nothing of the first's loss.
  platform::File again;
  ASSERT_TRUE(again.Open(dir.Wide("a.bin"), platform::File::modeRead));
  platform::FileView second;
  ASSERT_TRUE(second.Map(again, kPage + 10));
  EXPECT_FALSE(second.PagesLost());
  EXPECT_EQ(second.data()[kPage + 9], static_cast<unsigned char>(bytes[kPage + 9]));
}

// Written straight from a view whose file was cut, the bytes the file lost
// go out as zeros: the write neither fails nor stops short.
TEST(FileView, WriteFromAViewThatLostPages) {
  TempDir dir;
  const std::string bytes = RandomBytes(8 * kPage, 22);
  WriteFileBytes(dir / "src.bin", bytes);
  platform::File source;
  ASSERT_TRUE(source.Open(dir.Wide("src.bin"), platform::File::modeRead));
  platform::FileView view;
  ASSERT_TRUE(view.Map(source, static_cast<std::int64_t>(bytes.size())));
  std::filesystem::resize_file(dir / "src.bin", 3 * kPage);

  platform::File out;
  ASSERT_TRUE(out.Open(dir.Wide("out.bin"), platform::File::modeCreate | platform::File::modeReadWrite));
  out.Write(view.data(), bytes.size());
  out.Close();
  EXPECT_FALSE(out.WriteFailed());
  EXPECT_EQ(ReadFileBytes(dir / "out.bin"), bytes.substr(0, 3 * kPage) + std::string(5 * kPage, '\0'));
}

TEST(FileView, EmptyFileIsNotMapped) {
  TempDir dir;
  WriteFileBytes(dir / "empty.bin", "");
  platform::File file;
  ASSERT_TRUE(file.Open(dir.Wide("empty.bin"), platform::File::modeRead));
  platform::FileView view;
  EXPECT_FALSE(view.Map(file, 0));
  EXPECT_EQ(view.data(), nullptr);
}

// The handler catches faults in views only: a mapping of the program's own
// that loses its pages still ends the process with SIGBUS, or as a handler
// that was there before ends it (a sanitizer's report, then exit or abort).
// 3 and 4 are the child's own exits when it could not set up.
bool EndedByTheFault(int status) {
  if (WIFSIGNALED(status)) return true;
  return WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3 && WEXITSTATUS(status) != 4;
}

TEST(FileViewDeathTest, FaultOutsideEveryViewStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  WriteFileBytes(dir / "b.bin", RandomBytes(2 * kPage, 4));
  EXPECT_EXIT(
      {
        platform::File file;
        if (!file.Open(dir.Wide("b.bin"), platform::File::modeRead)) std::_Exit(3);
        platform::FileView view;  // installs the handler
        if (!view.Map(file, 2 * kPage)) std::_Exit(4);
        const int fd = ::open((dir / "b.bin").c_str(), O_RDONLY);
        void* own = ::mmap(nullptr, 2 * kPage, PROT_READ, MAP_SHARED, fd, 0);
        std::filesystem::resize_file(dir / "b.bin", 10);
        const volatile unsigned char* p = static_cast<const unsigned char*>(own);
        (void)p[kPage + 1];
        std::_Exit(0);
      },
      EndedByTheFault, "");
}

}  // namespace
