// The shared source reader against the file it reads: arbitrary spans, the
// end of the source, a source that shrinks under it, zeros past the end;
// every rule alike whether the windows are read or mapped.
#include "engines/source_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "platform/read_faults.h"
#include "tests/support/recorders.h"

namespace {

using testing_support::RandomBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// A file of `bytes` in a folder of its own, open for reading.
struct SourceFile {
  explicit SourceFile(const std::string& bytes) {
    WriteFileBytes(path(), bytes);
    opened = file.Open(dir.Wide("src.bin"), platform::File::modeRead);
  }
  std::filesystem::path path() const { return dir / "src.bin"; }

  TempDir dir;
  platform::File file;
  bool opened = false;
};

std::string Expected(const std::string& bytes, std::int64_t position, std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t at = position + static_cast<std::int64_t>(i);
    if (at < static_cast<std::int64_t>(bytes.size())) out[i] = bytes[static_cast<std::size_t>(at)];
  }
  return out;
}

// Random requests forwards and backwards, across the window's edges and
// past the end, with the caller moving the file's position in between: every
// answer is the file's bytes, as many as there are.
TEST(SourceReader, AnswersEverySpanWithTheFilesBytes) {
  const std::string bytes = RandomBytes(5000, 11);
  for (const std::size_t capacity : {std::size_t{64}, std::size_t{1000}, std::size_t{8192}}) {
    for (const int variant : {0, 1, 2, 3, 4, 5}) {
      const bool knownLength = variant % 2 == 1;
      const bool mapped = variant >= 2;
      // Through the view of another reader of the same file.
      const bool shared = variant >= 4;
      const std::uint32_t seed = static_cast<std::uint32_t>(capacity) * 2 + knownLength;
      SCOPED_TRACE("capacity " + std::to_string(capacity) + (knownLength ? ", length given" : "") +
                   (mapped ? ", mapped" : "") + (shared ? " through a shared view" : "") + ", seed " +
                   std::to_string(seed));
      SourceFile src(bytes);
      ASSERT_TRUE(src.opened);
      platform::File& file = src.file;
      SourceReader owner(file, 5000, {.mapped = true});
      ASSERT_TRUE(owner.Allocate(64));
      SourceReader reader(file, knownLength ? 5000 : SourceReader::kUnknownEnd,
                          {.mapped = mapped, .view = shared ? &owner.View() : nullptr});
      ASSERT_TRUE(reader.Allocate(capacity));
      if (shared) {
        ASSERT_EQ(&reader.View(), &owner.View());
        std::size_t available = 0;
        EXPECT_EQ(reader.Fetch(10, 20, available, 20), owner.View().data() + 10);
      }
      std::mt19937 rng(seed);
      for (int step = 0; step < 3000; ++step) {
        const std::int64_t position = static_cast<std::int64_t>(rng() % 5300);
        const std::size_t count = rng() % (capacity + 1);
        const std::size_t readAhead = rng() % (2 * capacity);
        const std::size_t present =
            static_cast<std::size_t>(std::clamp<std::int64_t>(5000 - position, 0, static_cast<std::int64_t>(count)));
        if (rng() % 4 == 0) {
          std::string out(count, 'x');
          EXPECT_EQ(reader.Read(position, reinterpret_cast<unsigned char*>(out.data()), count, readAhead), present);
          ASSERT_EQ(out, Expected(bytes, position, count)) << "Read at " << position << " of " << count;
        } else {
          std::size_t available = 99999;
          const unsigned char* p = reader.Fetch(position, count, available, readAhead);
          ASSERT_EQ(available, present) << "Fetch at " << position << " of " << count;
          ASSERT_EQ(std::string(reinterpret_cast<const char*>(p), available), Expected(bytes, position, available));
        }
        if (rng() % 8 == 0) {
          // The caller reads the file itself elsewhere.
          unsigned char scratch[32];
          file.Seek(static_cast<std::int64_t>(rng() % 5000), platform::File::begin);
          (void)file.Read(scratch, sizeof scratch);
        }
      }
    }
  }
}

// A source cut shorter after its length was taken: the first refill that
// comes back short sets the end, and the reader keeps to it.
TEST(SourceReader, ShrunkSourceIsNoticedOnce) {
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    const std::string bytes = RandomBytes(3000, 5);
    SourceFile src(bytes);
    ASSERT_TRUE(src.opened);
    platform::File& file = src.file;
    SourceReader reader(file, 3000, {.mapped = mapped});
    ASSERT_TRUE(reader.Allocate(1024));
    std::size_t available = 0;
    reader.Fetch(0, 100, available, 100);
    EXPECT_EQ(available, 100u);
    EXPECT_EQ(reader.End(), 3000);

    std::filesystem::resize_file(src.path(), 2000);
    const unsigned char* p = reader.Fetch(1500, 1024, available, 1024);
    EXPECT_EQ(available, 500u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), available), bytes.substr(1500, 500));
    EXPECT_EQ(reader.End(), 2000);

    // Bytes that come back later are not taken: the end found holds.
    WriteFileBytes(src.path(), bytes);
    reader.Fetch(2500, 100, available, 100);
    EXPECT_EQ(available, 0u);
    EXPECT_EQ(reader.End(), 2000);
    // A short read the caller made itself sets it too.
    reader.NoteShortRead(1800);
    EXPECT_EQ(reader.End(), 1800);
    reader.NoteShortRead(2500);
    EXPECT_EQ(reader.End(), 1800);
  }
}

// With zeros past the end, At() hands out whole spans anywhere: the bytes
// there are, then zeros; the window answers for its whole capacity once it
// reached the end.
TEST(SourceReader, ZerosPastTheEndFillTheWindow) {
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    const std::string bytes = RandomBytes(1500, 9);
    SourceFile src(bytes);
    ASSERT_TRUE(src.opened);
    platform::File& file = src.file;
    SourceReader reader(file, 1500, SourceReader::Options{.zerosPastEnd = true, .mapped = mapped});
    ASSERT_TRUE(reader.Allocate(1024));
    struct Case {
      std::int64_t position;
      std::size_t count;
      std::size_t heldFrom;  // HeldFrom(position) after the call
    };
    const Case cases[] = {
        {0, 200, 1024},                       // a full window inside the source
        {900, 200, 1024},                     // past the first window: refills from 900, reaching the end
        {1400, 300, 524},                     // held: the window from 900 answers with zeros past 1500
        {1490, 64, 434},  {5000, 100, 1024},  // wholly past the end: zeros, no read
        {100, 50, 1024},                      // backwards again
    };
    for (const Case& c : cases) {
      SCOPED_TRACE("At " + std::to_string(c.position) + " of " + std::to_string(c.count));
      const unsigned char* p = reader.At(c.position, c.count);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), c.count), Expected(bytes, c.position, c.count));
      EXPECT_EQ(reader.HeldFrom(c.position), c.heldFrom);
    }
  }
}

// A mapped window whose source is cut while the caller looks at it: the
// pages the file lost read as zeros (nothing ends the process), and the next
// refill reads the file instead.
TEST(SourceReader, MappedWindowOfASourceCutWhileHeld) {
  constexpr std::size_t kPage = 4096;
  const std::string bytes = RandomBytes(4 * kPage, 3);
  SourceFile src(bytes);
  ASSERT_TRUE(src.opened);
  platform::File& file = src.file;
  SourceReader reader(file, static_cast<std::int64_t>(bytes.size()), {.mapped = true});
  ASSERT_TRUE(reader.Allocate(3 * kPage));
  std::size_t available = 0;
  const unsigned char* p = reader.Fetch(0, 3 * kPage, available, 3 * kPage);
  ASSERT_EQ(available, 3 * kPage);
  EXPECT_EQ(p[10], static_cast<unsigned char>(bytes[10]));

  std::filesystem::resize_file(src.path(), kPage);
  // Read through a volatile pointer so that the compiler keeps every load.
  const volatile unsigned char* held = p;
  EXPECT_EQ(held[kPage - 1], static_cast<unsigned char>(bytes[kPage - 1]));
  EXPECT_EQ(held[kPage], 0);
  EXPECT_EQ(held[3 * kPage - 1], 0);
  // The zeros are the source's lost bytes, not its own.
  EXPECT_TRUE(reader.Unreadable(kPage + 100, kPage + 200));
  EXPECT_TRUE(reader.Unreadable(0, 3 * kPage));
  EXPECT_FALSE(reader.Unreadable(0, kPage));
  EXPECT_EQ(reader.UnreadableBytes(), static_cast<std::int64_t>(2 * kPage));

  // Past the window: a refill, which reads the file and finds nothing there.
  reader.Fetch(3 * kPage, 100, available, 100);
  EXPECT_EQ(available, 0u);
  EXPECT_EQ(reader.End(), static_cast<std::int64_t>(3 * kPage));
  p = reader.Fetch(100, 200, available, 200);
  ASSERT_EQ(available, 200u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), available), bytes.substr(100, 200));
}

// A source on a failing disk (the read faults): whichever way the reader
// gets the bytes (a read, a mapped window, a direct read, or the file once
// the view lost pages), what stays unreadable comes as zeros, Unreadable says
// so for every span that holds some, and UnreadableBytes counts each such
// byte once, also when the view and the file both met it.
TEST(SourceReader, UnreadableStretchesAreZerosAndSaySo) {
  using platform::ReadFault;
  constexpr std::int64_t kPiece = 4096;
  constexpr std::int64_t kLength = 40 * kPiece + 700;
  struct Range {
    std::int64_t from;
    std::int64_t to;
  };
  struct Case {
    const char* name;
    ReadFault fault;
    Range lost;  // empty when nothing stays unreadable
  };
  const Case cases[] = {
      {"a stretch in the middle", {10 * kPiece + 50, 14 * kPiece, ReadFault::kAlways}, {10 * kPiece + 50, 14 * kPiece}},
      {"from the middle to the end", {kLength / 2, kLength, ReadFault::kAlways}, {kLength / 2, kLength}},
      {"the whole file", {0, kLength, ReadFault::kAlways}, {0, kLength}},
      {"fails twice, then reads", {20 * kPiece, 21 * kPiece, 2}, {0, 0}},
  };
  struct Cleared {
    ~Cleared() { platform::ClearReadFaults(); }
  } cleared;
  const std::string bytes = RandomBytes(static_cast<std::size_t>(kLength), 17);
  for (const Case& c : cases) {
    std::string expected = bytes;
    std::fill(expected.begin() + c.lost.from, expected.begin() + c.lost.to, '\0');
    for (const int variant : {0, 1, 2}) {
      const bool mapped = variant == 1;
      const bool direct = variant == 2;
      SCOPED_TRACE(std::string(c.name) + (mapped ? ", mapped" : direct ? ", direct reads" : ", read"));
      SourceFile src(bytes);
      ASSERT_TRUE(src.opened);
      ASSERT_TRUE(platform::SetReadFaults(src.dir.Wide("src.bin"), {c.fault}));
      SourceReader reader(src.file, kLength, {.mapped = mapped, .directFrom = direct ? std::size_t{3000} : 0});
      ASSERT_TRUE(reader.Allocate(3 * kPiece));
      // Forwards in odd steps, then the whole source again backwards.
      std::string got;
      for (std::int64_t at = 0; at < kLength; at += 5000) {
        std::string out(5000, 'x');
        const std::size_t n = reader.Read(at, reinterpret_cast<unsigned char*>(out.data()), out.size(), 3 * kPiece);
        got.append(out, 0, n);
      }
      EXPECT_TRUE(got == expected);
      for (std::int64_t at = kLength - 1000; at >= 0; at -= 1000) {
        std::size_t available = 0;
        const unsigned char* p = reader.Fetch(at, 1000, available, 1000);
        ASSERT_EQ(available, 1000u);
        ASSERT_TRUE(std::string(reinterpret_cast<const char*>(p), 1000) ==
                    expected.substr(static_cast<std::size_t>(at), 1000))
            << "at " << at;
      }
      EXPECT_EQ(reader.End(), kLength);
      EXPECT_EQ(reader.UnreadableBytes(), c.lost.to - c.lost.from);
      if (c.lost.to > c.lost.from) {
        EXPECT_TRUE(reader.Unreadable(c.lost.from, c.lost.from + 1));
        EXPECT_TRUE(reader.Unreadable(c.lost.to - 1, c.lost.to));
        EXPECT_TRUE(reader.Unreadable(0, kLength));
      }
      EXPECT_FALSE(reader.Unreadable(0, c.lost.from));
      EXPECT_FALSE(reader.Unreadable(c.lost.to, kLength));
    }
  }
}

// With directFrom, large reads go to the file and small ones to the window:
// the file rewritten under a filled window shows which answered. A direct
// read is not bound by the capacity, keeps to the end and notes a short one.
TEST(SourceReader, LargeReadsBypassTheWindow) {
  const std::string before = RandomBytes(5000, 3);
  const std::string after = RandomBytes(5000, 4);
  SourceFile src(before);
  ASSERT_TRUE(src.opened);
  platform::File& file = src.file;
  SourceReader reader(file, 5000, SourceReader::Options{.directFrom = 256});
  ASSERT_TRUE(reader.Allocate(1024));
  std::size_t available = 0;
  reader.Fetch(0, 16, available, 1024);
  ASSERT_EQ(available, 16u);
  WriteFileBytes(src.path(), after);
  std::filesystem::resize_file(src.path(), 4000);

  struct Case {
    std::int64_t position;
    std::size_t count;
    const std::string* source;  // whose bytes come back
    std::size_t present;
    std::int64_t end;  // End() after the read
  };
  const Case cases[] = {
      {100, 255, &before, 255, 5000},   // below directFrom: the window's bytes
      {100, 256, &after, 256, 5000},    // from directFrom on: the file's
      {0, 1024, &after, 1024, 5000},    // the window's whole span, read anew
      {10, 200, &before, 200, 5000},    // the window is as it was
      {200, 3000, &after, 3000, 5000},  // past the capacity
      {3500, 1000, &after, 500, 4000},  // cut short: the end found
      {3900, 300, &after, 100, 4000},   // keeps to it
      {4500, 300, &after, 0, 4000},     // wholly past it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Read at " + std::to_string(c.position) + " of " + std::to_string(c.count));
    std::string out(c.count, 'x');
    EXPECT_EQ(reader.Read(c.position, reinterpret_cast<unsigned char*>(out.data()), c.count, 1024), c.present);
    EXPECT_EQ(out, Expected(c.source->substr(0, 4000), c.position, c.present) + std::string(c.count - c.present, '\0'));
    EXPECT_EQ(reader.End(), c.end);
  }
}

}  // namespace
