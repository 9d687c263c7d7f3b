#include "engines/crc32.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CRC32_HAVE_CLMUL 1
#endif

namespace {

struct Tables {
  std::uint32_t t[8][256];
};

constexpr Tables MakeTables() {
  Tables c{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) != 0 ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    c.t[0][i] = r;
  }
  for (int s = 1; s < 8; ++s)
    for (std::uint32_t i = 0; i < 256; ++i) c.t[s][i] = (c.t[s - 1][i] >> 8) ^ c.t[0][c.t[s - 1][i] & 0xFF];
  return c;
}

constexpr Tables kTables = MakeTables();

inline std::uint32_t Load32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The register as it stands (not inverted) over `size` more bytes.
std::uint32_t TableUpdate(std::uint32_t c, const unsigned char* p, std::size_t n) {
  const auto& t = kTables.t;
  for (; n >= 8; p += 8, n -= 8) {
    const std::uint32_t lo = Load32(p) ^ c;
    const std::uint32_t hi = Load32(p + 4);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
        t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  // The last one to seven bytes in one step as well: the bytes do not wait
  // on each other, only on the register, so a header's tail costs one
  // step rather than a chain of table look-ups.
  if (n == 0) return c;
  std::uint32_t next = n < 4 ? c >> (8 * n) : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = i < 4 ? (p[i] ^ (c >> (8 * i))) & 0xFF : p[i];
    next ^= t[n - 1 - i][x];
  }
  return next;
}

#ifdef CRC32_HAVE_CLMUL

// Folding: four 128-bit lanes take 64 bytes a step, each lane carried 512
// bits forward by multiplying its halves by x^(512+32) and x^(512-32)
// reduced modulo the polynomial (bit-reflected); then the lanes fold into
// one, 128 bits a step. What is left is a 128-bit remainder congruent to
// the bytes folded, with the starting register already mixed into their
// first four bytes: the tables finish it as sixteen bytes from a zero
// register, then the tail.
// One lane carried forward by the constants in `k`, with `next` added.
__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse2"))) std::uint32_t ClmulUpdate(std::uint32_t c, const unsigned char* p,
                                                                   std::size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  x0 = _mm_xor_si128(x0, _mm_cvtsi32_si128(static_cast<int>(c)));
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x0 = Fold(x0, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    x1 = Fold(x1, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    x2 = Fold(x2, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    x3 = Fold(x3, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
  }
  x0 = Fold(x0, k3k4, x1);
  x0 = Fold(x0, k3k4, x2);
  x0 = Fold(x0, k3k4, x3);
  for (; n >= 16; p += 16, n -= 16) x0 = Fold(x0, k3k4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  alignas(16) unsigned char rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x0);
  return TableUpdate(TableUpdate(0, rest, sizeof rest), p, n);
}

bool HaveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return have;
}

#endif

}  // namespace

std::uint32_t Crc32Update(std::uint32_t crc, const unsigned char* data, std::size_t size) noexcept {
  std::uint32_t c = ~crc;
#ifdef CRC32_HAVE_CLMUL
  // Below this the tables win: the folding's set-up and its finish cost
  // about what they take for a few dozen bytes.
  constexpr std::size_t kFoldFrom = 128;
  if (size >= kFoldFrom && HaveClmul()) return ~ClmulUpdate(c, data, size);
#endif
  return ~TableUpdate(c, data, size);
}
