// What the page benchmarks share: their archives of small stored members and
// their clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "bench/byte_writers.h"

namespace bench_gui {

inline std::uint32_t Crc32(const std::string& data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

using bench::Put16;
using bench::Put32;

// Appends a stored member (local header, name, data) to `out`; returns the
// data's CRC for a central directory header.
inline std::uint32_t AppendStoredMember(std::string& out, const std::string& name, const std::string& data) {
  const std::uint32_t crc = Crc32(data);
  Put32(out, 0x04034b50);
  Put16(out, 10);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  Put32(out, crc);
  Put32(out, static_cast<std::uint32_t>(data.size()));
  Put32(out, static_cast<std::uint32_t>(data.size()));
  Put16(out, static_cast<std::uint32_t>(name.size()));
  Put16(out, 0);
  out += name;
  out += data;
  return crc;
}

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace bench_gui
