// The RAR walk's search for positions worth a full file-header test: the
// file-header type at offset 2 and, at offset 10, a top byte of the packed
// size's low word that leaves it below the source's length.
#pragma once

#include <cstddef>

namespace rar_scan {

inline constexpr unsigned char kFileHeaderType = 0x74;
inline constexpr std::size_t kTypeOffset = 2;
inline constexpr std::size_t kPackSizeTopOffset = 10;

// The first i in [0, count) with p[i + 2] the file-header type and
// p[i + 10] <= topByteLimit, or count when there is none. Reads bytes up to
// p[count + 25].
std::size_t NextCandidate(const unsigned char* p, std::size_t count, unsigned topByteLimit);
// The same without vector instructions; NextCandidate uses it where the
// target has none, and for the tail of a buffer.
std::size_t NextCandidatePortable(const unsigned char* p, std::size_t count, unsigned topByteLimit);

}  // namespace rar_scan
