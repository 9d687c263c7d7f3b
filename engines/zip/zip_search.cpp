#include "engines/zip/zip_search.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(ZIP_SEARCH_HAS_AVX2_PATH)
#include <immintrin.h>
#endif

namespace zip_search {

std::int64_t FindPairPortable(const unsigned char* buffer, std::int64_t from, std::int64_t last) {
  while (from <= last) {
    const void* hit = std::memchr(buffer + from, 'P', static_cast<std::size_t>(last - from + 1));
    if (!hit) break;
    const std::int64_t at = static_cast<const unsigned char*>(hit) - buffer;
    if (buffer[at + 1] == 'K') return at;
    from = at + 1;
  }
  return last + 1;
}

namespace {

// The first signature that starts in [at, last], or -1: the vector paths
// walk a block in which they saw a candidate this way, and the bytes after
// their last whole block.
std::int64_t WalkLocal(const unsigned char* buffer, std::int64_t at, std::int64_t last) {
  for (; at <= last; ++at)
    if (IsLocalSignature(buffer + at)) return at;
  return -1;
}

}  // namespace

std::int64_t FindLocalSignature(const unsigned char* buffer, std::int64_t from, std::int64_t last) {
#if defined(ZIP_SEARCH_HAS_AVX2_PATH)
  static const bool avx2 = HasAvx2();
  if (avx2) return FindLocalSignatureAvx2(buffer, from, last);
#endif
#if defined(__SSE2__)
  return FindLocalSignatureSse2(buffer, from, last);
#else
  return FindLocalSignaturePortable(buffer, from, last);
#endif
}

std::int64_t FindLocalSignaturePortable(const unsigned char* buffer, std::int64_t from, std::int64_t last) {
  while (from <= last) {
    const std::int64_t at = FindPairPortable(buffer, from, last);
    if (at > last) break;
    if (buffer[at + 2] == 0x03 && buffer[at + 3] == 0x04) return at;
    from = at + 1;
  }
  return last + 1;
}

#if defined(__SSE2__)
std::int64_t FindLocalSignatureSse2(const unsigned char* buffer, std::int64_t from, std::int64_t last) {
  // Taken as 16-bit lanes starting at from, from + 2, ...: a signature that
  // starts on a lane puts "PK" in it, one that starts between two lanes puts
  // "K" 03 in the next. One load a 16 bytes finds every candidate; a block
  // with one is walked byte by byte (in random data about once in 64 KiB).
  const __m128i pk = _mm_set1_epi16(0x4B50);
  const __m128i k3 = _mm_set1_epi16(0x034B);
  std::int64_t i = from;
  for (; i + 63 <= last; i += 64) {
    const unsigned char* q = buffer + i;
    __m128i hits = _mm_setzero_si128();
    for (int k = 0; k < 64; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k));
      hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi16(v, pk), _mm_cmpeq_epi16(v, k3)));
    }
    if (_mm_movemask_epi8(hits) == 0) continue;
    // The block's lanes stand for the signatures that start at i - 1 to
    // i + 62; the one at i - 1 was not a candidate of the block before.
    const std::int64_t at = WalkLocal(buffer, i > from ? i - 1 : i, i + 62);
    if (at >= 0) return at;
  }
  const std::int64_t at = WalkLocal(buffer, i > from ? i - 1 : i, last);
  return at >= 0 ? at : last + 1;
}
#endif

#if defined(ZIP_SEARCH_HAS_AVX2_PATH)
bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// The lanes of the SSE2 path, 128 bytes a round.
__attribute__((target("avx2"))) std::int64_t FindLocalSignatureAvx2(const unsigned char* buffer, std::int64_t from,
                                                                    std::int64_t last) {
  const __m256i pk = _mm256_set1_epi16(0x4B50);
  const __m256i k3 = _mm256_set1_epi16(0x034B);
  std::int64_t i = from;
  for (; i + 127 <= last; i += 128) {
    const unsigned char* q = buffer + i;
    __m256i hits = _mm256_setzero_si256();
    for (int k = 0; k < 128; k += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k));
      hits = _mm256_or_si256(hits, _mm256_or_si256(_mm256_cmpeq_epi16(v, pk), _mm256_cmpeq_epi16(v, k3)));
    }
    if (_mm256_testz_si256(hits, hits)) continue;
    const std::int64_t at = WalkLocal(buffer, i > from ? i - 1 : i, i + 126);
    if (at >= 0) return at;
  }
  const std::int64_t at = WalkLocal(buffer, i > from ? i - 1 : i, last);
  return at >= 0 ? at : last + 1;
}

#endif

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
    const __m128i m0 = _mm_and_si128(_mm_cmpeq_epi8(a0, p), _mm_cmpeq_epi8(b0, k));
    const __m128i m1 = _mm_and_si128(_mm_cmpeq_epi8(a1, p), _mm_cmpeq_epi8(b1, k));
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(m0)) | (static_cast<unsigned>(_mm_movemask_epi8(m1)) << 16);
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
  for (; i <= last; ++i)
    if (buffer[i] == 'P' && buffer[i + 1] == 'K') return i;
  return last + 1;
}
#endif

}  // namespace zip_search
