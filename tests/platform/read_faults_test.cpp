// Reads of a failing disk, made with the read faults: the file and a view of
// it give what reads, zeros for what stays unreadable, and the ranges they
// could not read; a stretch that fails and then reads costs nothing; a file
// that cannot be read at all costs about one try per piece.
#include "platform/read_faults.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/file_view.h"
#include "tests/support/recorders.h"

namespace {

using platform::ReadFault;
using testing_support::RandomBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

constexpr std::int64_t kPiece = 4096;
constexpr std::int64_t kLength = 16 * kPiece + 1000;

// Clears every fault when the test ends, whichever way it ends.
struct FaultsCleared {
  FaultsCleared() { platform::ClearReadFaults(); }
  ~FaultsCleared() { platform::ClearReadFaults(); }
};

struct Range {
  std::int64_t from;
  std::int64_t to;
};

std::string WithZeros(std::string bytes, const std::vector<Range>& lost) {
  for (const Range& r : lost)
    bytes.replace(static_cast<std::size_t>(r.from), static_cast<std::size_t>(r.to - r.from),
                  static_cast<std::size_t>(r.to - r.from), '\0');
  return bytes;
}

// Reads the file from its start in reads of `step` bytes; checks that each
// read is whole until the end.
std::string ReadInSteps(platform::File& file, std::size_t step) {
  std::string out;
  std::string buffer(step, 'x');
  file.SeekToBegin();
  for (;;) {
    const std::size_t n = file.Read(buffer.data(), step);
    out.append(buffer, 0, n);
    if (n < step) break;
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<ReadFault> faults;
  // What stays unreadable: the failing ranges, their last piece read whole
  // (a read that reaches a failing range gets the bytes before it).
  std::vector<Range> lost;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"a stretch in the middle",
       {{3 * kPiece + 100, 7 * kPiece - 5, ReadFault::kAlways}},
       {{3 * kPiece + 100, 7 * kPiece}}},
      {"from the middle to the end", {{kLength / 2, kLength, ReadFault::kAlways}}, {{kLength / 2, kLength}}},
      {"the whole file", {{0, kLength, ReadFault::kAlways}}, {{0, kLength}}},
      {"scattered sectors",
       {{kPiece, 2 * kPiece, ReadFault::kAlways}, {10 * kPiece, 11 * kPiece, ReadFault::kAlways}},
       {{kPiece, 2 * kPiece}, {10 * kPiece, 11 * kPiece}}},
      {"past the end of the file", {{kLength - 100, kLength + 9000, ReadFault::kAlways}}, {{kLength - 100, kLength}}},
      // The read that meets the failure, then three tries of its piece: the
      // piece up to the 4 KiB boundary at 20480, and the range has had its
      // failures by the next one.
      {"fails twice, then reads", {{20000, 21000, 2}}, {}},
      {"fails three times: three tries after the first failure", {{20000, 21000, 3}}, {}},
      {"fails four times: lost", {{20000, 21000, 4}}, {{20000, 20480}}},
  };
  return cases;
}

// What a reader of the file says it lost, against what the case lost.
template <typename Reader>
void ExpectLost(const Reader& reader, const std::vector<Range>& lost, std::int64_t lostBytes) {
  for (const Range& r : lost) {
    EXPECT_TRUE(reader.in(r.from, r.to));
    EXPECT_TRUE(reader.in(r.to - 1, r.to + 1000));
    EXPECT_TRUE(reader.in(r.from - 1000, r.from + 1));
    EXPECT_FALSE(reader.in(r.from - 1000, r.from));
    EXPECT_FALSE(reader.in(r.to, r.to + 1));
  }
  EXPECT_EQ(reader.bytes(), lostBytes);
  EXPECT_FALSE(reader.in(0, 0));
  if (lost.empty()) {
    EXPECT_FALSE(reader.in(0, kLength));
  }
}

struct FileLoss {
  const platform::File& file;
  bool in(std::int64_t from, std::int64_t to) const { return file.ReadFailedIn(from, to); }
  std::int64_t bytes() const { return file.UnreadableBytes(); }
};

struct ViewLoss {
  const platform::FileView& view;
  bool in(std::int64_t from, std::int64_t to) const { return view.LostIn(from, to); }
  std::int64_t bytes() const { return view.LostBytes(); }
};

std::string ViewBytes(const platform::FileView& view) {
  std::string out(static_cast<std::size_t>(view.length()), 'x');
  // A look at a failing page faults inside the copy; the view reads it
  // again and the copy goes on.
  std::memcpy(out.data(), view.data(), out.size());
  return out;
}

TEST(FileReadFaults, GivesWhatReadsAndRecordsWhatDoesNot) {
  FaultsCleared cleared;
  TempDir dir;
  const std::string bytes = RandomBytes(static_cast<std::size_t>(kLength), 34);
  WriteFileBytes(dir / "src.bin", bytes);
  for (const Case& c : Cases()) {
    std::int64_t lostBytes = 0;
    for (const Range& r : c.lost) lostBytes += r.to - r.from;
    const bool intermittent = c.faults.front().failures != ReadFault::kAlways;
    for (const std::size_t step : {std::size_t(kLength) + 10, std::size_t{1000}, std::size_t{65536}}) {
      for (const unsigned mode : {unsigned{platform::File::modeRead}, unsigned{platform::File::modeReadWrite}}) {
        SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(step) +
                     (mode == platform::File::modeRead ? "" : ", a working file read back"));
        ASSERT_TRUE(platform::SetReadFaults(dir.Wide("src.bin"), c.faults));
        platform::File file;
        ASSERT_TRUE(file.Open(dir.Wide("src.bin"), mode));
        const std::string got = ReadInSteps(file, step);
        EXPECT_EQ(got.size(), bytes.size()) << "short only at the end";
        EXPECT_TRUE(got == WithZeros(bytes, c.lost)) << "the bytes that read, zeros for the rest";
        EXPECT_EQ(file.GetPosition(), kLength);
        ExpectLost(FileLoss{file}, c.lost, lostBytes);

        // Read again, the bytes known to be unreadable are not asked of the
        // disk again, and the answer is the same.
        const std::int64_t failedBefore = platform::FailedReadCount();
        EXPECT_TRUE(ReadInSteps(file, step) == got);
        if (!intermittent) {
          EXPECT_EQ(platform::FailedReadCount(), failedBefore);
        }
        EXPECT_EQ(file.UnreadableBytes(), lostBytes);

        // Open starts a new record.
        ASSERT_TRUE(file.Open(dir.Wide("src.bin"), platform::File::modeRead));
        EXPECT_EQ(file.UnreadableBytes(), 0);
        EXPECT_FALSE(file.ReadFailedIn(0, kLength));
      }
    }

    // The same through a view: a look at a failing page is read again the
    // way the file reads it, into a page of the view's own.
    SCOPED_TRACE(std::string(c.name) + ", through a view");
    ASSERT_TRUE(platform::SetReadFaults(dir.Wide("src.bin"), c.faults));
    platform::File file;
    ASSERT_TRUE(file.Open(dir.Wide("src.bin"), platform::File::modeRead));
    platform::FileView view;
    ASSERT_TRUE(view.Map(file, kLength));
    file.Close();  // the view reads with a descriptor of its own
    // The first look is the system's, on the way to a file: it cannot read
    // such a page, and the write copies it (the view reading it again).
    platform::File out;
    ASSERT_TRUE(out.Open(dir.Wide("out.bin"), platform::File::modeCreate | platform::File::modeWrite));
    out.Write(view.data(), static_cast<std::size_t>(kLength));
    out.Close();
    EXPECT_TRUE(testing_support::ReadFileBytes(dir / "out.bin") == WithZeros(bytes, c.lost));
    const std::string got = ViewBytes(view);
    EXPECT_TRUE(got == WithZeros(bytes, c.lost)) << "the bytes that read, zeros for the rest";
    EXPECT_EQ(view.PagesLost(), !c.lost.empty());
    ExpectLost(ViewLoss{view}, c.lost, lostBytes);
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    for (const Range& r : c.lost) spans.emplace_back(r.from, r.to);
    EXPECT_EQ(view.LostSpans(), spans);

    // Looked at again, given back and looked at again: the same bytes, and
    // the disk is not asked again.
    const std::int64_t failedBefore = platform::FailedReadCount();
    EXPECT_TRUE(ViewBytes(view) == got);
    view.Release(0, kLength);
    EXPECT_TRUE(ViewBytes(view) == got) << "a page read again is not given back as zeros";
    EXPECT_EQ(platform::FailedReadCount(), failedBefore);
    EXPECT_EQ(view.LostBytes(), lostBytes);
  }
}

// A file that cannot be read at all costs about one try per piece: three
// tries for the first pieces, one each once the file has shown that it
// fails widely.
TEST(FileReadFaults, AWhollyUnreadableFileIsTriedAboutOncePerPiece) {
  FaultsCleared cleared;
  TempDir dir;
  constexpr std::int64_t kPieces = 1024;
  constexpr std::size_t kStep = 65536;
  WriteFileBytes(dir / "dead.bin", RandomBytes(static_cast<std::size_t>(kPieces * kPiece), 7));
  ASSERT_TRUE(platform::SetReadFaults(dir.Wide("dead.bin"), {{0, kPieces * kPiece, ReadFault::kAlways}}));
  platform::File file;
  ASSERT_TRUE(file.Open(dir.Wide("dead.bin"), platform::File::modeRead));
  const std::string got = ReadInSteps(file, kStep);
  EXPECT_EQ(got, std::string(static_cast<std::size_t>(kPieces * kPiece), '\0'));
  EXPECT_EQ(file.UnreadableBytes(), kPieces * kPiece);
  const std::int64_t reads = kPieces * kPiece / static_cast<std::int64_t>(kStep);
  EXPECT_GE(platform::FailedReadCount(), kPieces);
  EXPECT_LE(platform::FailedReadCount(), kPieces + 2 * 64 + reads);

  // A view: each page's look fails, then its tries.
  platform::ClearReadFaults();
  ASSERT_TRUE(platform::SetReadFaults(dir.Wide("dead.bin"), {{0, kPieces * kPiece, ReadFault::kAlways}}));
  platform::FileView view;
  ASSERT_TRUE(view.Map(file, kPieces * kPiece));
  EXPECT_EQ(ViewBytes(view), got);
  EXPECT_EQ(view.LostBytes(), kPieces * kPiece);
  EXPECT_GE(platform::FailedReadCount(), 2 * kPieces);
  EXPECT_LE(platform::FailedReadCount(), 2 * kPieces + 2 * 64);
}

// A fault names the file, not its name: another file is not touched, and
// a fault set anew replaces the one before.
TEST(FileReadFaults, FaultsBelongToOneFile) {
  FaultsCleared cleared;
  TempDir dir;
  const std::string bytes = RandomBytes(5 * kPiece, 3);
  WriteFileBytes(dir / "a.bin", bytes);
  WriteFileBytes(dir / "b.bin", bytes);
  EXPECT_FALSE(platform::SetReadFaults(dir.Wide("missing.bin"), {{0, 10}}));
  ASSERT_TRUE(platform::SetReadFaults(dir.Wide("a.bin"), {{0, kPiece}}));
  ASSERT_TRUE(platform::SetReadFaults(dir.Wide("a.bin"), {{kPiece, 2 * kPiece}}));
  for (const char* name : {"a.bin", "b.bin"}) {
    platform::File file;
    ASSERT_TRUE(file.Open(dir.Wide(name), platform::File::modeRead));
    EXPECT_EQ(ReadInSteps(file, 5 * kPiece).size(), bytes.size());
    EXPECT_EQ(file.UnreadableBytes(), name[0] == 'a' ? kPiece : 0) << name;
    EXPECT_EQ(file.ReadFailedIn(kPiece, 2 * kPiece), name[0] == 'a') << name;
  }
  platform::ClearReadFaults();
  platform::File file;
  ASSERT_TRUE(file.Open(dir.Wide("a.bin"), platform::File::modeRead));
  EXPECT_TRUE(ReadInSteps(file, 5 * kPiece) == bytes);
  EXPECT_EQ(file.UnreadableBytes(), 0);
}

// A working file read back on a failing disk, then written over where it
// could not be read (or cut short): what it wrote is read again, and the
// record keeps only what is still unreadable.
TEST(FileReadFaults, BytesWrittenAnewAreReadAgain) {
  FaultsCleared cleared;
  TempDir dir;
  const std::string bytes = RandomBytes(8 * kPiece, 9);
  WriteFileBytes(dir / "work.bin", bytes);
  platform::File file;
  ASSERT_TRUE(file.Open(dir.Wide("work.bin"), platform::File::modeReadWrite));
  ASSERT_TRUE(platform::SetReadFaults(dir.Wide("work.bin"), {{2 * kPiece, 6 * kPiece}}));
  EXPECT_EQ(ReadInSteps(file, 8 * kPiece), WithZeros(bytes, {{2 * kPiece, 6 * kPiece}}));
  EXPECT_EQ(file.UnreadableBytes(), 4 * kPiece);
  platform::ClearReadFaults();  // the disk has put its bad sectors aside

  const std::string fresh(kPiece, 'n');
  file.Seek(3 * kPiece, platform::File::begin);
  file.Write(fresh.data(), fresh.size());
  file.SetLength(5 * kPiece);
  const std::string expected =
      WithZeros(bytes.substr(0, 5 * kPiece), {{2 * kPiece, 3 * kPiece}, {4 * kPiece, 5 * kPiece}})
          .replace(3 * kPiece, kPiece, fresh);
  EXPECT_EQ(ReadInSteps(file, 8 * kPiece), expected);
  EXPECT_EQ(file.UnreadableRanges(),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{2 * kPiece, 3 * kPiece}, {4 * kPiece, 5 * kPiece}}));
  EXPECT_EQ(file.UnreadableBytes(), 2 * kPiece);
}

// Several workers at once, each with faults of its own file set while the
// others read theirs, through the file and through views: each sees its own
// faults, whole, and nothing of the others'.
TEST(FileReadFaults, WorkersOfSeveralThreadsEachMeetTheirOwnFaults) {
  FaultsCleared cleared;
  TempDir dir;
  constexpr int kWorkers = 4;
  const std::string bytes = RandomBytes(static_cast<std::size_t>(kLength), 12);
  for (int w = 0; w < kWorkers; ++w) WriteFileBytes(dir / ("w" + std::to_string(w)), bytes);
  std::vector<std::string> failures(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::string name = "w" + std::to_string(w);
      for (int round = 0; round < 20 && failures[w].empty(); ++round) {
        const std::int64_t from = (w + round % 5) * kPiece;
        const std::vector<Range> lost = {{from, from + kPiece}};
        if (!platform::SetReadFaults(dir.Wide(name), {{from, from + kPiece}})) failures[w] = "set";
        platform::File file;
        if (!file.Open(dir.Wide(name), platform::File::modeRead)) failures[w] = "open";
        if (ReadInSteps(file, 10000) != WithZeros(bytes, lost) || file.UnreadableBytes() != kPiece)
          failures[w] = "read in round " + std::to_string(round);
        platform::FileView view;
        if (!view.Map(file, kLength)) failures[w] = "map";
        if (ViewBytes(view) != WithZeros(bytes, lost) || view.LostBytes() != kPiece)
          failures[w] = "view in round " + std::to_string(round);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(failures[w], "") << "worker " << w;
}

}  // namespace
