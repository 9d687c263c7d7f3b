// Reads of a failing disk, made with the read faults: the file gives what
// reads, zeros for what stays unreadable, and the ranges it could not read;
// a stretch that fails and then reads costs nothing; a file that cannot be
// read at all costs about one try per piece.
#include "platform/read_faults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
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
      {"a stretch in the middle", {{3 * kPiece + 100, 7 * kPiece - 5, ReadFault::kAlways}}, {{3 * kPiece + 100, 7 * kPiece}}},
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

TEST(FileReadFaults, GivesWhatReadsAndRecordsWhatDoesNot) {
  FaultsCleared cleared;
  TempDir dir;
  const std::string bytes = RandomBytes(static_cast<std::size_t>(kLength), 34);
  WriteFileBytes(dir / "src.bin", bytes);
  for (const Case& c : Cases()) {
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

        std::int64_t lostBytes = 0;
        for (const Range& r : c.lost) {
          lostBytes += r.to - r.from;
          EXPECT_TRUE(file.ReadFailedIn(r.from, r.to));
          EXPECT_TRUE(file.ReadFailedIn(r.to - 1, r.to + 1000));
          EXPECT_TRUE(file.ReadFailedIn(r.from - 1000, r.from + 1));
          EXPECT_FALSE(file.ReadFailedIn(r.from - 1000, r.from));
          EXPECT_FALSE(file.ReadFailedIn(r.to, r.to + 1));
        }
        EXPECT_EQ(file.UnreadableBytes(), lostBytes);
        EXPECT_FALSE(file.ReadFailedIn(0, 0));
        if (c.lost.empty()) EXPECT_FALSE(file.ReadFailedIn(0, kLength));

        // Read again, the bytes known to be unreadable are not asked of the
        // disk again, and the answer is the same.
        const std::int64_t failedBefore = platform::FailedReadCount();
        EXPECT_TRUE(ReadInSteps(file, step) == got);
        if (c.faults.front().failures == ReadFault::kAlways) EXPECT_EQ(platform::FailedReadCount(), failedBefore);
        EXPECT_EQ(file.UnreadableBytes(), lostBytes);

        // Open starts a new record.
        ASSERT_TRUE(file.Open(dir.Wide("src.bin"), platform::File::modeRead));
        EXPECT_EQ(file.UnreadableBytes(), 0);
        EXPECT_FALSE(file.ReadFailedIn(0, kLength));
      }
    }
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

}  // namespace
