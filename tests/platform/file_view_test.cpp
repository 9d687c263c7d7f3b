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

#include "platform/read_faults.h"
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
  EXPECT_FALSE(view.LostIn(0, 3 * kPage + 100)) << "nothing lost before a look";
  EXPECT_EQ(p[2 * kPage + 5], 0);
  EXPECT_TRUE(view.PagesLost());
  EXPECT_TRUE(view.LostIn(2 * kPage + 100, 2 * kPage + 101));
  EXPECT_FALSE(view.LostIn(0, 2 * kPage)) << "the page the cut is in shows zeros past the cut without a fault";
  EXPECT_FALSE(view.LostIn(3 * kPage, 3 * kPage + 100)) << "a page not looked at";
  EXPECT_EQ(view.LostBytes(), static_cast<std::int64_t>(kPage));
  EXPECT_EQ(p[3 * kPage + 99], 0);
  EXPECT_TRUE(view.LostIn(3 * kPage, 3 * kPage + 100));
  EXPECT_EQ(view.LostBytes(), static_cast<std::int64_t>(kPage + 100)) << "up to the view's end";
  // Given back and looked at again: still zeros, still lost.
  view.Release(0, 3 * kPage + 100);
  EXPECT_EQ(p[2 * kPage + 5], 0);
  EXPECT_EQ(view.LostBytes(), static_cast<std::int64_t>(kPage + 100));

  // A second view of the file as it is now knows nothing of the first's loss.
  platform::File again;
  ASSERT_TRUE(again.Open(dir.Wide("a.bin"), platform::File::modeRead));
  platform::FileView second;
  ASSERT_TRUE(second.Map(again, kPage + 10));
  EXPECT_FALSE(second.PagesLost());
  EXPECT_EQ(second.LostBytes(), 0);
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

// With test faults set, looks at a view's failing pages are caught as
// SIGSEGV: any other SIGSEGV, a write to a view among them, still ends the
// process.
TEST(FileViewDeathTest, ASegmentationFaultNotFromAFailingPageStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  WriteFileBytes(dir / "c.bin", RandomBytes(4 * kPage, 5));
  for (const int target : {0, 1, 2}) {
    SCOPED_TRACE(target == 0   ? "a page of the program's own"
                 : target == 1 ? "a write to a view"
                               : "a write to a failing page");
    EXPECT_EXIT(
        {
          if (!platform::SetReadFaults(dir.Wide("c.bin"), {{2 * kPage, 3 * kPage, 1}, {3 * kPage, 4 * kPage}}))
            std::_Exit(3);
          platform::File file;
          if (!file.Open(dir.Wide("c.bin"), platform::File::modeRead)) std::_Exit(3);
          platform::FileView view;  // installs the handlers
          if (!view.Map(file, 4 * kPage)) std::_Exit(4);
          // A failing page that reads on its first try: caught, read again.
          if (view.data()[2 * kPage] == 0 && view.data()[2 * kPage + 1] == 0) std::_Exit(4);
          if (view.PagesLost()) std::_Exit(4);
          void* own = ::mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          auto* viewBytes = const_cast<unsigned char*>(view.data());
          volatile unsigned char* p = target == 0   ? static_cast<unsigned char*>(own)
                                      : target == 1 ? viewBytes
                                                    : viewBytes + 3 * kPage;
          p[1] = 1;
          std::_Exit(0);
        },
        EndedByTheFault, "");
  }
}

}  // namespace
