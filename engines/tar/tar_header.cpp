#include "engines/tar/tar_header.h"

#include <algorithm>
#include <array>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/running_flag.h"

namespace tar_format {

namespace {

// The smallest and the largest sum a block can have: the eight counted
// spaces, with 504 zero bytes or 504 bytes of 0xFF.
constexpr std::uint32_t kMinChecksum = 8 * 0x20;
// What the eight checksum bytes count for in a block's sum.
constexpr std::int64_t kCountedSpaces = 8 * 0x20;
constexpr std::uint32_t kMaxChecksum = 504 * 255 + 8 * 0x20;
constexpr std::size_t kPollInterval = 65536;
constexpr std::size_t kGroup = 64;
constexpr std::size_t kSegment = 64;

bool IsFieldSpace(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }
bool IsOctalDigit(unsigned char c) { return (c & 0xF8) == 0x30; }

// The checksum field as ParseOctalField reads its eight bytes (no value
// there overflows 32 bits).
std::uint32_t ChecksumFieldValue(const unsigned char* f) {
  std::size_t i = 0;
  while (i < kChksumWidth && IsFieldSpace(f[i])) ++i;
  bool negative = false;
  if (i < kChksumWidth && (f[i] == '+' || f[i] == '-')) {
    negative = f[i] == '-';
    ++i;
  }
  std::uint32_t value = 0;
  for (; i < kChksumWidth && IsOctalDigit(f[i]); ++i) value = value << 3 | static_cast<std::uint32_t>(f[i] - '0');
  return negative ? 0u - value : value;
}

// Positions k on of a 128-bit mask held as two words (0 < k < 64).
std::uint64_t Shr(std::uint64_t lo, std::uint64_t hi, unsigned k) { return (lo >> k) | (hi << (64 - k)); }

// The number of octal digits of a value above zero.
unsigned OctalDigits(std::uint32_t value) { return (static_cast<unsigned>(std::bit_width(value)) + 2) / 3; }

enum : unsigned char { kDigitClass = 1, kZeroClass = 2, kBigClass = 4, kPrefixClass = 8 };

constexpr std::array<unsigned char, 256> MakeClassTable() {
  std::array<unsigned char, 256> t{};
  for (int c = 0x09; c <= 0x30; ++c) t[c] |= kPrefixClass;
  for (int c = '0'; c <= '7'; ++c) t[c] |= kDigitClass;
  t['0'] |= kZeroClass;
  for (int c = '4'; c <= '7'; ++c) t[c] |= kBigClass;
  return t;
}
constexpr std::array<unsigned char, 256> kClassTable = MakeClassTable();

std::uint32_t SumPlain(const unsigned char* p, std::size_t n) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

// The byte classes and sums, in the plain and in the SSE2 form. Bit i of a
// mask stands for p[i].
template <Lanes kLanes>
struct Kernels {
  // The mask of the bytes of class `which` (one of the k...Class bits).
  static std::uint64_t Mask(const unsigned char* p, unsigned which) {
    std::uint64_t mask = 0;
    for (unsigned i = 0; i < 64; ++i) mask |= static_cast<std::uint64_t>((kClassTable[p[i]] & which) != 0) << i;
    return mask;
  }
  static std::uint32_t Sum(const unsigned char* p, std::size_t n) { return SumPlain(p, n); }
  static std::uint32_t Sum64(const unsigned char* p) { return SumPlain(p, 64); }
};

#if defined(__SSE2__)
inline std::uint64_t MaskBits(__m128i v, unsigned at) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(v))) << at;
}

template <>
struct Kernels<Lanes::kVector> {
  static __m128i Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static __m128i Digit(__m128i v) {
    return _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xF8))), _mm_set1_epi8(0x30));
  }
  static __m128i Zero(__m128i v) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(0x30)); }
  static __m128i Big(__m128i v) {
    return _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFC))), _mm_set1_epi8(0x34));
  }
  static __m128i Prefix(__m128i v) {
    // 0x09 to 0x30: v - 0x09 is at most 0x27, unsigned.
    const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(0x09));
    return _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(0x27)), shifted);
  }
  template <__m128i (*kTest)(__m128i)>
  static std::uint64_t MaskOf(const unsigned char* p) {
    return MaskBits(kTest(Load(p)), 0) | MaskBits(kTest(Load(p + 16)), 16) | MaskBits(kTest(Load(p + 32)), 32) |
           MaskBits(kTest(Load(p + 48)), 48);
  }
  static std::uint64_t Mask(const unsigned char* p, unsigned which) {
    switch (which) {
      case kDigitClass:
        return MaskOf<Digit>(p);
      case kZeroClass:
        return MaskOf<Zero>(p);
      case kBigClass:
        return MaskOf<Big>(p);
      default:
        return MaskOf<Prefix>(p);
    }
  }
  static std::uint32_t Sum(const unsigned char* p, std::size_t n) {
    __m128i acc = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
      acc = _mm_add_epi64(acc,
                          _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), _mm_setzero_si128()));
    const std::uint32_t s = static_cast<std::uint32_t>(_mm_cvtsi128_si32(acc)) +
                            static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(acc, acc)));
    return s + SumPlain(p + i, n - i);
  }
  static std::uint32_t Sum64(const unsigned char* p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_add_epi64(_mm_sad_epu8(Load(p), zero), _mm_sad_epu8(Load(p + 16), zero));
    const __m128i b = _mm_add_epi64(_mm_sad_epu8(Load(p + 32), zero), _mm_sad_epu8(Load(p + 48), zero));
    const __m128i acc = _mm_add_epi64(a, b);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(acc)) +
           static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(acc, acc)));
  }
};
#endif

}  // namespace

bool PassesMagicFilter(const unsigned char* block) {
  const unsigned char* m = block + kMagicOffset;
  return m[0] == 'u' || m[0] == 'G' || m[1] == 's' || m[1] == 'N' || m[2] == 't' || m[2] == 'U' || m[3] == 'a' ||
         m[3] == 't' || m[4] == 'r' || m[4] == 'a';
}

Verdict TestHeader(const unsigned char* block, HeaderTest test) {
  if (test.magicFilter && !PassesMagicFilter(block)) return Verdict::kFiltered;
  const std::uint64_t stored = ParseOctalField(block + kChksumOffset, kChksumWidth);
  if (stored == 0) return Verdict::kRejected;
  const std::uint32_t sum =
      SumPlain(block, kBlockSize) - SumPlain(block + kChksumOffset, kChksumWidth) + kChksumWidth * 0x20;
  if (stored != sum) return Verdict::kRejected;
  if (test.typeflagTest && block[kTypeflagOffset] >= 0x80) return Verdict::kRejected;
  if (block[kNameOffset] == 0) return Verdict::kRejected;
  return Verdict::kAccepted;
}

HeaderFinder::HeaderFinder(const unsigned char* buffer, std::size_t length, std::int64_t base, HeaderTest test,
                           ProgressMark mark, Lanes lanes)
    : m_buffer(buffer), m_length(length), m_base(base), m_test(test), m_mark(std::move(mark)), m_lanes(lanes) {
#if !defined(__SSE2__)
  m_lanes = Lanes::kPlain;
#endif
  m_segmentNumbers.fill(SIZE_MAX);
}

template <Lanes kLanes>
inline std::uint32_t HeaderFinder::SegmentSum(std::size_t segment) {
  const std::size_t slot = segment % kSegmentsKept;
  if (m_segmentNumbers[slot] != segment) {
    const std::size_t from = segment * kSegment;
    m_segmentSums[slot] = from + kSegment <= m_length ? Kernels<kLanes>::Sum64(m_buffer + from)
                          : from >= m_length          ? 0
                                                      : SumPlain(m_buffer + from, m_length - from);
    m_segmentNumbers[slot] = segment;
  }
  return m_segmentSums[slot];
}

// Bit i set when the checksum field of offset `group` + i (`group` a
// multiple of 64) may hold the sum of its block. The field must read, after
// bytes of the prefix class (white space, a sign, leading zeros), as a
// number whose first significant digit is at most five bytes in; that
// number must lie between the least and the largest sum any block of the
// group can have (from the 64-byte segment sums), which fixes how many
// significant digits it has within the field and, for the shortest and the
// longest, whether its first one is below '4'.
template <Lanes kLanes>
std::uint64_t HeaderFinder::Candidates(std::size_t group, std::uint64_t d0, std::uint64_t d1, std::uint64_t z0,
                                       std::uint64_t z1) {
  const unsigned char* field = m_buffer + kChksumOffset + group;
  // The group after the last one searched becomes this one, with what was
  // taken of it; the other slot takes the group after.
  if (m_groups[1 - m_hereSlot].at == group) {
    m_hereSlot = 1 - m_hereSlot;
  } else {
    m_groups[m_hereSlot].at = group;
    m_groups[m_hereSlot].have = 0;
  }
  GroupMasks& here = m_groups[m_hereSlot];
  GroupMasks& next = m_groups[1 - m_hereSlot];
  next.at = group + kGroup;
  next.have = 0;
  auto need = [&](GroupMasks& g, unsigned which) {
    if (g.have & which) return;
    const std::uint64_t mask = Kernels<kLanes>::Mask(field + (g.at - group), which);
    switch (which) {
      case kBigClass:
        g.big = mask;
        break;
      default:
        g.prefix = mask;
        break;
    }
    g.have |= which;
  };

  const std::uint64_t n0 = d0 & ~z0, n1 = d1 & ~z1;
  const bool allDigits = d0 == ~std::uint64_t{0} && (d1 & 0x7F) == 0x7F;

  // The blocks of the group's offsets hold the seven segments after the
  // group's own and lie within those and the two around them.
  const std::size_t segment = group / kSegment;
  if (m_innerSegment != SIZE_MAX && m_innerSegment < segment && segment - m_innerSegment < 8) {
    // Moved on by a few segments: those that left and those that came.
    for (std::size_t g = m_innerSegment + 1; g <= segment; ++g)
      m_inner += static_cast<std::int64_t>(SegmentSum<kLanes>(g + 7)) - SegmentSum<kLanes>(g);
  } else if (m_innerSegment != segment) {
    m_inner = 0;
    for (std::size_t g = segment + 1; g < segment + 8; ++g) m_inner += SegmentSum<kLanes>(g);
  }
  m_innerSegment = segment;
  const std::int64_t inner = m_inner;
  const std::int64_t outer = inner + SegmentSum<kLanes>(segment) + SegmentSum<kLanes>(segment + 8);
  // stored = sum - (the field's own bytes, 0 to 8 * 255) + the eight spaces.
  const std::int64_t least = std::max<std::int64_t>(kMinChecksum, inner - 8 * 255 + kCountedSpaces);
  const std::int64_t most = std::min<std::int64_t>(kMaxChecksum, outer + kCountedSpaces);
  if (least > most) return 0;
  const unsigned fewest = OctalDigits(static_cast<std::uint32_t>(least));
  const unsigned most_ = OctalDigits(static_cast<std::uint32_t>(most));
  // With the fewest digits the value reaches `least` only from a first
  // digit of 4 up; with the most it stays within `most` only below 4.
  const bool fewestNeedBig = (least >> (3 * (fewest - 1))) >= 4;
  const bool mostNeedSmall = (most >> (3 * (most_ - 1))) < 4;

  if (allDigits) {
    // Leading zeros alone decide how many digits are significant.
    const unsigned firstK = most_ >= 8 ? 0 : 8 - most_, lastK = std::min(5u, 8 - fewest);
    std::uint64_t candidates = 0;
    std::uint64_t zeros = ~std::uint64_t{0};  // zeros at i .. i+k-1
#pragma GCC unroll 6
    for (unsigned k = 0; k <= 5; ++k) {
      if (k > lastK || zeros == 0) break;
      if (k >= firstK) {
        std::uint64_t m0 = n0, m1 = n1;
        const unsigned digits = 8 - k;
        const bool needBig = fewestNeedBig && digits == fewest, needSmall = mostNeedSmall && digits == most_;
        if (needBig || needSmall) {
          need(here, kBigClass);
          need(next, kBigClass);
          if (needBig) m0 &= here.big, m1 &= next.big;
          if (needSmall) m0 &= ~here.big, m1 &= ~next.big;
        }
        candidates |= zeros & (k == 0 ? m0 : Shr(m0, m1, k));
      }
      zeros &= k == 0 ? z0 : Shr(z0, z1, k);
    }
    return candidates;
  }

  need(here, kBigClass);
  need(next, kBigClass);
  need(here, kPrefixClass);
  need(next, kPrefixClass);
  const GroupMasks& c0 = here;
  const GroupMasks& c1 = next;

  // run[r]: r digits from the position (r = 1 to 7), as two words.
  std::uint64_t run0[8], run1[8];
  run0[1] = d0;
  run1[1] = d1;
#pragma GCC unroll 6
  for (unsigned r = 2; r <= 7; ++r) {
    run0[r] = run0[r - 1] & Shr(d0, d1, r - 1);
    run1[r] = run1[r - 1] & (d1 >> (r - 1));
  }

  std::uint64_t candidates = 0;
  std::uint64_t prefix = ~std::uint64_t{0};  // prefix-class bytes at i .. i+k-1
  const unsigned lo = std::max(3u, fewest);
#pragma GCC unroll 6
  for (unsigned k = 0; k <= 5; ++k) {
    // The significant digits start k bytes in; 8 - k bytes of the field are left.
    const unsigned room = 8 - k;
    const unsigned hi = std::min(room, most_);
    if (lo <= hi) {
      std::uint64_t m0 = n0 & run0[lo], m1 = n1 & run1[lo];
      if (hi < room) {
        m0 &= ~run0[hi + 1];
        m1 &= ~run1[hi + 1];
      }
      if (fewestNeedBig) {
        m0 &= c0.big | (lo < hi ? run0[lo + 1] : 0);
        m1 &= c1.big | (lo < hi ? run1[lo + 1] : 0);
      }
      if (mostNeedSmall && hi == most_) {
        m0 &= ~c0.big | (lo < hi ? ~run0[hi] : 0);
        m1 &= ~c1.big | (lo < hi ? ~run1[hi] : 0);
      }
      candidates |= prefix & (k == 0 ? m0 : Shr(m0, m1, k));
    }
    prefix &= k == 0 ? c0.prefix : Shr(c0.prefix, c1.prefix, k);
    if (prefix == 0) break;
  }
  return candidates;
}

template <Lanes kLanes>
Verdict HeaderFinder::Test(std::size_t offset) {
  const unsigned char* block = m_buffer + offset;
  if (m_test.magicFilter && !PassesMagicFilter(block)) return Verdict::kFiltered;
  const std::uint32_t stored = ChecksumFieldValue(block + kChksumOffset);
  // Every block sum lies in [kMinChecksum, kMaxChecksum].
  if (stored < kMinChecksum || stored > kMaxChecksum) return Verdict::kRejected;
  const std::int64_t field = SumPlain(block + kChksumOffset, kChksumWidth);
  // The block against the 64-byte segments: the seven whole ones inside
  // it, and the partial ones at either end.
  const std::size_t first = offset / kSegment, head = offset % kSegment;
  const std::int64_t firstSum = SegmentSum<kLanes>(first);
  std::int64_t inner = 0;
  for (std::size_t g = first + 1; g < first + 8; ++g) inner += SegmentSum<kLanes>(g);
  std::int64_t sum;
  if (head == 0) {
    sum = firstSum + inner;
  } else {
    // The sum the stored value asks for must lie between the bounds.
    const std::int64_t asked = static_cast<std::int64_t>(stored) + field - kCountedSpaces;
    if (asked < inner || asked > firstSum + inner + SegmentSum<kLanes>(first + 8)) return Verdict::kRejected;
    sum = inner + Kernels<kLanes>::Sum(block, kSegment - head) +
          Kernels<kLanes>::Sum(m_buffer + (first + 8) * kSegment, head);
  }
  if (static_cast<std::int64_t>(stored) != sum - field + kCountedSpaces) return Verdict::kRejected;
  if (m_test.typeflagTest && block[kTypeflagOffset] >= 0x80) return Verdict::kRejected;
  if (block[kNameOffset] == 0) return Verdict::kRejected;
  return Verdict::kAccepted;
}

bool HeaderFinder::MarkSkipped(std::size_t offset) {
  // A rejected offset whose next position is a multiple of the progress
  // step reports, unless the magic-letter filter stopped it.
  if (m_test.magicFilter && !PassesMagicFilter(m_buffer + offset)) return true;
  return m_mark(m_base + static_cast<std::int64_t>(offset) + 1);
}

HeaderFinder::Result HeaderFinder::Find(std::size_t from, std::size_t to) {
#if defined(__SSE2__)
  if (m_lanes == Lanes::kVector) return FindWith<Lanes::kVector>(from, to);
#endif
  return FindWith<Lanes::kPlain>(from, to);
}

template <Lanes kLanes>
HeaderFinder::Result HeaderFinder::FindWith(std::size_t from, std::size_t to) {
  // The first offset at or after `from` whose next position is a multiple
  // of the progress step.
  const std::int64_t firstNext = m_base + static_cast<std::int64_t>(from) + 1;
  std::size_t markOffset =
      static_cast<std::size_t>((firstNext + kProgressStep - 1) / kProgressStep * kProgressStep - 1 - m_base);
  const unsigned char* lead = m_buffer + kChksumOffset;
  // The digit and zero masks of the group after the last one searched.
  std::size_t nextAt = SIZE_MAX, nextZerosAt = SIZE_MAX;
  std::uint64_t nextDigits = 0, nextZeros = 0;
  // Where a member ends the next one usually begins: that offset first.
  if (from < to && platform::IsRunning() && Test<kLanes>(from) == Verdict::kAccepted) return {Status::kFound, from};
  std::size_t o = from;
  while (o < to) {
    if (!platform::IsRunning()) return {Status::kStopped, o};
    const std::size_t stretchEnd = std::min(to, o + kPollInterval);
    while (o < stretchEnd) {
      // Groups of 64 offsets start at multiples of 64 in the buffer, like
      // the segments.
      const std::size_t group = o / kGroup * kGroup;
      const std::size_t groupEnd = std::min(stretchEnd, group + kGroup);
      // Offsets that cannot pass are rejected unseen; the masks read up to
      // 128 bytes past the checksum field of the group's first offset,
      // inside the header block of o. Most groups of most input hold no
      // three digits in a row, which any matching checksum needs.
      const std::uint64_t d0 = nextAt == group ? nextDigits : Kernels<kLanes>::Mask(lead + group, kDigitClass);
      const std::uint64_t d1 = Kernels<kLanes>::Mask(lead + group + kGroup, kDigitClass);
      nextAt = group + kGroup;
      nextDigits = d1;
      std::uint64_t mask = 0;
      if ((d0 & Shr(d0, d1, 1) & Shr(d0, d1, 2)) != 0 || (d1 & (d1 >> 1) & (d1 >> 2) & 0x1F) != 0) {
        // ... the first of them significant, and, where all the field's
        // bytes are digits, after two zeros at least (no more than six of
        // eight digits can be significant).
        const std::uint64_t z0 = nextZerosAt == group ? nextZeros : Kernels<kLanes>::Mask(lead + group, kZeroClass);
        const std::uint64_t z1 = Kernels<kLanes>::Mask(lead + group + kGroup, kZeroClass);
        nextZerosAt = group + kGroup;
        nextZeros = z1;
        const std::uint64_t n0 = d0 & ~z0, n1 = d1 & ~z1;
        const bool lead3 = (n0 & Shr(d0, d1, 1) & Shr(d0, d1, 2)) != 0 || (n1 & (d1 >> 1) & (d1 >> 2) & 0x1F) != 0;
        const bool allDigits = d0 == ~std::uint64_t{0} && (d1 & 0x7F) == 0x7F;
        if (lead3 && (!allDigits || (z0 & Shr(z0, z1, 1)) != 0)) mask = Candidates<kLanes>(group, d0, d1, z0, z1);
      }
      mask &= ~std::uint64_t{0} << (o - group);
      if (groupEnd - group < kGroup) mask &= (std::uint64_t{1} << (groupEnd - group)) - 1;
      while (mask != 0) {
        const std::size_t x = group + static_cast<std::size_t>(std::countr_zero(mask));
        mask &= mask - 1;
        for (; markOffset < x; markOffset += kProgressStep)
          if (!MarkSkipped(markOffset)) return {Status::kStopped, markOffset + 1};
        const Verdict v = Test<kLanes>(x);
        if (v == Verdict::kAccepted) return {Status::kFound, x};
        if (markOffset == x) {
          markOffset += kProgressStep;
          if (v == Verdict::kRejected && !m_mark(m_base + static_cast<std::int64_t>(x) + 1))
            return {Status::kStopped, x + 1};
        }
      }
      for (; markOffset < groupEnd; markOffset += kProgressStep)
        if (!MarkSkipped(markOffset)) return {Status::kStopped, markOffset + 1};
      o = groupEnd;
    }
  }
  return {Status::kEnd, to};
}

std::int64_t SparseExtensionBlocks(const unsigned char* header, const BlockReader& read) {
  if (!HasSparseMapBlocks(header)) return 0;
  unsigned char block[kBlockSize];
  std::int64_t count = 0;
  while (read(count, block)) {
    ++count;
    if (block[kSparseBlockExtendedOffset] == 0) break;
  }
  return count;
}

void RewriteMemberSize(unsigned char* header, std::int64_t size) {
  unsigned char* field = header + kSizeOffset;
  std::uint64_t value = static_cast<std::uint64_t>(size);
  if (value < (std::uint64_t{1} << 33)) {
    // Eleven octal digits and a zero byte.
    for (int i = 10; i >= 0; --i, value >>= 3) field[i] = static_cast<unsigned char>('0' + (value & 7));
    field[11] = 0;
  } else {
    for (int i = 11; i >= 1; --i, value >>= 8) field[i] = static_cast<unsigned char>(value & 0xFF);
    field[0] = 0x80;
  }
  // Six octal digits, a zero byte and a space, over the sum with the field
  // counted as spaces.
  std::uint32_t sum = kChksumWidth * 0x20;
  for (std::size_t i = 0; i < kBlockSize; ++i)
    if (i < kChksumOffset || i >= kChksumOffset + kChksumWidth) sum += header[i];
  unsigned char* chksum = header + kChksumOffset;
  for (int i = 5; i >= 0; --i, sum >>= 3) chksum[i] = static_cast<unsigned char>('0' + (sum & 7));
  chksum[6] = 0;
  chksum[7] = ' ';
}

std::uint64_t ParseOctalField(const unsigned char* field, std::size_t width) {
  std::size_t i = 0;
  while (i < width && IsFieldSpace(field[i])) ++i;
  bool negative = false;
  if (i < width && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value > (UINT64_MAX >> 3)) overflow = true;
    value = value << 3 | static_cast<std::uint64_t>(field[i] - '0');
  }
  if (overflow) return UINT64_MAX;
  if (negative) {
    // As the 32-bit strtoul: the negation of a value that fits, else the
    // largest value.
    if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(value));
  }
  return value;
}

std::int64_t ReadMemberSize(const unsigned char* header) {
  const unsigned char* field = header + kSizeOffset;
  if (field[0] == 0x80) {
    // Base-256: the other eleven bytes, big-endian.
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < kSizeWidth; ++i) {
      if (value > (static_cast<std::uint64_t>(kMaxMemberSize) >> 8)) return kMaxMemberSize;
      value = value << 8 | field[i];
    }
    return value > static_cast<std::uint64_t>(kMaxMemberSize) ? kMaxMemberSize : static_cast<std::int64_t>(value);
  }
  const std::uint64_t value = ParseOctalField(field, kSizeWidth);
  return value > static_cast<std::uint64_t>(kMaxMemberSize) ? kMaxMemberSize : static_cast<std::int64_t>(value);
}

}  // namespace tar_format
