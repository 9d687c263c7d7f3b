// The RAR walk's search for positions worth a full file-header test: the
// file-header type at offset 2 and either a host system byte (offset 15) no
// higher than the last one known, or the large-file flag (bit 0 of the flags'
// high byte, offset 4), under which the host system is not tested.
#pragma once

#include <cstddef>

namespace rar_scan {

inline constexpr unsigned char kFileHeaderType = 0x74;
inline constexpr std::size_t kTypeOffset = 2;
inline constexpr std::size_t kFlagsHighOffset = 4;
inline constexpr std::size_t kHostOsOffset = 15;
inline constexpr unsigned char kMaxHostOs = 5;

// The first i in [0, count) with p[i + 2] the file-header type and
// p[i + 15] <= kMaxHostOs or bit 0 of p[i + 4] set, or count when there is
// none. Reads bytes up to p[count + 30].
std::size_t NextCandidate(const unsigned char* p, std::size_t count);
// The same without vector instructions; NextCandidate uses it where the
// target has none, and for the tail of a buffer.
std::size_t NextCandidatePortable(const unsigned char* p, std::size_t count);

}  // namespace rar_scan
