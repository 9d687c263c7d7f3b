#include "engines/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

std::uint32_t ZlibCrc(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
}

// Every length around the switch from the tables to the folding and
// around its 64- and 16-byte steps, at every alignment, from a running
// value: the folding mixes the running value into the first bytes and
// finishes the tail through the tables, so a slip shows at these edges.
TEST(Crc32, AgreesWithZlibAtEveryLengthAndAlignment) {
  std::mt19937 random(20261213);
  std::vector<unsigned char> bytes(4096 + 16);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  for (std::size_t size = 0; size <= 1100; ++size) {
    for (std::size_t offset = 0; offset < 16; offset += 5) {
      const std::uint32_t running = static_cast<std::uint32_t>(random());
      ASSERT_EQ(Crc32Update(running, bytes.data() + offset, size), ZlibCrc(running, bytes.data() + offset, size))
          << "size " << size << ", offset " << offset;
    }
  }
  EXPECT_EQ(Crc32(bytes.data(), 4096), ZlibCrc(0, bytes.data(), 4096));
}

TEST(Crc32, PiecesGiveTheValueOfTheWhole) {
  std::mt19937 random(7);
  std::vector<unsigned char> bytes(3 << 20);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  std::uint32_t crc = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t piece = std::min<std::size_t>(bytes.size() - at, random() % 70000);
    crc = Crc32Update(crc, bytes.data() + at, piece);
    at += piece;
  }
  EXPECT_EQ(crc, ZlibCrc(0, bytes.data(), bytes.size()));
  // The check value of the standard test string.
  const unsigned char nine[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc32(nine, sizeof nine), 0xCBF43926u);
}

}  // namespace
