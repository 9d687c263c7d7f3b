// CRC-32 (the zlib polynomial) for the test writers.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

std::uint32_t Crc32(const std::string& bytes);

}  // namespace testing_support
