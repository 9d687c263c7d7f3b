/*
 * Finds the first offset in [from, last] where a 'P' is followed by a 'K', and returns last + 1
 * when there is none. Every candidate also reads the byte after it, so byte last + 1 must be
 * readable. The portable search jumps from one 'P' to the next with memchr. The SSE2 search tests
 * 32 and then 16 offsets at a time, and finishes byte by byte.
 */
#include "engines/zip_search.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zip_search {

std::int64_t FindPairPortable(const unsigned char* buffer, std::int64_t from, std::int64_t last) {
  while (from <= last) {
    const void* hit = std::memchr(buffer + from, 'P', static_cast<std::size_t>(last - from + 1));
    if (!hit) break;
    const std::int64_t at = static_cast<const unsigned char*>(hit) - buffer;
    // At most at + 1 is last + 1, which is read as the second letter only and is never returned.
    if (buffer[at + 1] == 'K') return at;
    // The search restarts just after this 'P', so "PPK" at 0 gives offset 1.
    from = at + 1;
  }
  return last + 1;
}

#if defined(__SSE2__)
std::int64_t FindPairSse2(const unsigned char* buffer, std::int64_t from, std::int64_t last) {
  const __m128i p = _mm_set1_epi8('P');
  const __m128i k = _mm_set1_epi8('K');
  // Offsets i .. i + 15 are tested with the bytes i .. i + 16, so a block
  // is taken while i + 15 <= last: byte last + 1 is the last one read.
  std::int64_t i = from;
  for (; i + 31 <= last; i += 32) {
    const unsigned char* q = buffer + i;
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 17));
    // A lane is set where offset i + j holds 'P' and i + j + 1 holds 'K'.
    const __m128i m0 = _mm_and_si128(_mm_cmpeq_epi8(a0, p), _mm_cmpeq_epi8(b0, k));
    const __m128i m1 = _mm_and_si128(_mm_cmpeq_epi8(a1, p), _mm_cmpeq_epi8(b1, k));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m0)) |
                          (static_cast<unsigned>(_mm_movemask_epi8(m1)) << 16);
    // ctz takes the lowest set bit, the first match: mask 0x10000 gives i + 16.
    if (mask != 0) return i + __builtin_ctz(mask);
  }
  for (; i + 15 <= last; i += 16) {
    const unsigned char* q = buffer + i;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, p), _mm_cmpeq_epi8(b, k))));
    if (mask != 0) return i + __builtin_ctz(mask);
  }
  // Fewer than 16 offsets remain here.
  for (; i <= last; ++i)
    if (buffer[i] == 'P' && buffer[i + 1] == 'K') return i;
  return last + 1;
}
#endif

}  // namespace zip_search
