/*
 * Computes zlib's CRC-32 of a byte string, seeded with 0, for the test archive writers.
 */
#include "tests/support/checksum.h"

#include <zlib.h>

namespace testing_support {

std::uint32_t Crc32(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace testing_support
