// The shared output writer against a model of what the file must hold:
// gathered and direct writes, take-backs, a refused write kept or dropped,
// the flush when the writer goes away.
#include "engines/output_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <random>
#include <string>

#include "platform/file.h"
#include "tests/support/recorders.h"

namespace {

using testing_support::RandomBytes;
using testing_support::ReadFileBytes;
using testing_support::TempDir;

struct WriterShape {
  std::size_t capacity;
  std::size_t directFrom;
  OutputWriter::OnFailure onFailure;
};

class OutputWriterModel : public ::testing::TestWithParam<WriterShape> {};

// Random writes (empty, small, at and past the direct size, larger than the
// buffer), take-backs into the buffer and into the file, and flushes: the
// length always counts what was written, and the file holds exactly that
// once the writer is gone.
TEST_P(OutputWriterModel, FileHoldsWhatWasWritten) {
  const WriterShape s = GetParam();
  TempDir dir;
  const std::string pool = RandomBytes(1 << 16, 3);
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::string model;
    {
      platform::File file;
      ASSERT_TRUE(file.Open(dir.Wide("out.bin"), platform::File::modeCreate | platform::File::modeReadWrite));
      OutputWriter::Options options;
      options.capacity = s.capacity;
      options.directFrom = s.directFrom;
      options.onFailure = s.onFailure;
      OutputWriter writer(file, options);
      for (int step = 0; step < 200; ++step) {
        const unsigned op = rng() % 10;
        if (op < 7) {
          const std::size_t sizes[] = {0,
                                       1,
                                       s.directFrom - 1,
                                       s.directFrom,
                                       s.capacity + 7,
                                       static_cast<std::size_t>(rng() % (s.capacity / 2 + 1))};
          const std::size_t count = sizes[rng() % 6];
          const std::size_t from = rng() % (pool.size() - count);
          writer.Write(pool.data() + from, count);
          model.append(pool, from, count);
        } else if (op < 9) {
          const std::size_t keep = model.empty() ? 0 : rng() % (model.size() + 1);
          writer.Truncate(static_cast<std::int64_t>(keep));
          model.resize(keep);
        } else {
          writer.Flush();
        }
        ASSERT_EQ(writer.length(), static_cast<std::int64_t>(model.size())) << "step " << step;
      }
    }
    ASSERT_EQ(ReadFileBytes(dir / "out.bin"), model);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, OutputWriterModel,
                         ::testing::Values(WriterShape{4096, 4096, OutputWriter::OnFailure::kKeep},
                                           WriterShape{4096, 512, OutputWriter::OnFailure::kDrop},
                                           WriterShape{1000, 999, OutputWriter::OnFailure::kKeep}),
                         [](const ::testing::TestParamInfo<WriterShape>& info) {
                           return "capacity" + std::to_string(info.param.capacity) + "direct" +
                                  std::to_string(info.param.directFrom) +
                                  (info.param.onFailure == OutputWriter::OnFailure::kKeep ? "Keep" : "Drop");
                         });

// Lets the files of this process grow to `limit` bytes only (a full disk,
// in effect) while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &m_saved);
    m_previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = m_saved;
    limited.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_previous);
  }

 private:
  struct rlimit m_saved {};
  void (*m_previous)(int) = nullptr;
};

// A flush the file refuses: the error reaches the caller; kKeep still holds
// the bytes (a later flush may save them), kDrop holds nothing, so neither
// a later flush nor the writer's end writes them.
TEST(OutputWriter, RefusedFlushKeepsOrDropsAsAsked) {
  struct Case {
    OutputWriter::OnFailure onFailure;
    std::size_t heldAfter;
    std::size_t fileAfterEnd;
  };
  const Case cases[] = {{OutputWriter::OnFailure::kKeep, 600, 1000 + 600}, {OutputWriter::OnFailure::kDrop, 0, 1000}};
  const std::string bytes = RandomBytes(1600, 21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.onFailure == OutputWriter::OnFailure::kKeep ? "keep" : "drop");
    TempDir dir;
    platform::File file;
    ASSERT_TRUE(file.Open(dir.Wide("out.bin"), platform::File::modeCreate | platform::File::modeReadWrite));
    {
      OutputWriter::Options options;
      options.capacity = 4096;
      options.onFailure = c.onFailure;
      OutputWriter writer(file, options);
      writer.Write(bytes.data(), 1000);
      writer.Flush();
      writer.Write(bytes.data() + 1000, 600);
      {
        const FileSizeLimit limit(1000);
        EXPECT_THROW(writer.Flush(), platform::FileError);
      }
      EXPECT_EQ(writer.Held().size(), c.heldAfter);
      if (c.heldAfter > 0) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(writer.Held().data()), c.heldAfter),
                  bytes.substr(1000, 600));
      }
      // The writer goes away with the limit lifted.
    }
    file.Close();
    const std::string written = ReadFileBytes(dir / "out.bin");
    EXPECT_EQ(written.size(), c.fileAfterEnd);
    EXPECT_EQ(written, bytes.substr(0, c.fileAfterEnd));
  }
}

// Discard forgets what is held: the writer's end writes nothing more.
TEST(OutputWriter, DiscardedBytesNeverReachTheFile) {
  TempDir dir;
  const std::string bytes = RandomBytes(300, 2);
  {
    platform::File file;
    ASSERT_TRUE(file.Open(dir.Wide("out.bin"), platform::File::modeCreate | platform::File::modeReadWrite));
    OutputWriter writer(file);
    writer.Write(bytes.data(), 100);
    writer.Flush();
    writer.Write(bytes.data() + 100, 200);
    writer.Discard();
  }
  EXPECT_EQ(ReadFileBytes(dir / "out.bin"), bytes.substr(0, 100));
}

}  // namespace
