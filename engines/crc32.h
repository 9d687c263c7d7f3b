// CRC-32 with zlib's polynomial (reflected 0xEDB88320), the one routine
// every engine checks data with.
//
// Rules:
//   1. Crc32Update(crc, data, size) continues `crc` (the value a previous
//      call returned; 0 to start) over `size` bytes, as zlib's crc32 does:
//      Crc32Update(Crc32Update(0, a), b) == Crc32Update(0, a + b).
//   2. Short inputs (a header of a few dozen bytes) go eight bytes a step
//      through tables, with no set-up; long inputs fold 64 bytes a step with
//      carry-less multiplication where the processor has it, else through
//      the tables. Every path gives the same value.
//   3. Any size and any alignment; size 0 gives `crc` back.
#pragma once

#include <cstddef>
#include <cstdint>

std::uint32_t Crc32Update(std::uint32_t crc, const unsigned char* data, std::size_t size) noexcept;

inline std::uint32_t Crc32(const unsigned char* data, std::size_t size) noexcept { return Crc32Update(0, data, size); }
