#include "engines/tar_header.h"

#include <algorithm>
#include <array>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engines/tar.h"
#include "platform/running_flag.h"

namespace tar_format {

namespace {

// The largest sum a block can have: 504 bytes of 0xFF and eight spaces.
constexpr std::uint64_t kMaxChecksum = 504 * 255 + 8 * 0x20;
constexpr std::size_t kPollInterval = 65536;

bool IsFieldSpace(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

// Bytes that can open a checksum field whose value may match a block's sum:
// white space (skipped), '+' and octal digits. A field opening with '-'
// reads as zero or as a 32-bit wrap far above any block sum. A sum is at
// least 256 (the eight counted spaces), which takes three octal digits, so
// the first three bytes of a matching field are all of this kind.
constexpr std::array<bool, 256> MakeLeadTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '7'; ++c) t[c] = true;
  for (int c = 0x09; c <= 0x0D; ++c) t[c] = true;
  t[' '] = true;
  t['+'] = true;
  return t;
}
[[maybe_unused]] constexpr std::array<bool, 256> kChecksumLead = MakeLeadTable();

// Bit i set when p[i] may open a matching checksum field, for 64 bytes.
std::uint64_t LeadMask64(const unsigned char* p) {
#if defined(__SSE2__)
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i digit = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(7)), digit);
    const __m128i control = _mm_sub_epi8(v, _mm_set1_epi8(0x09));
    const __m128i isControl = _mm_cmpeq_epi8(_mm_min_epu8(control, _mm_set1_epi8(4)), control);
    const __m128i isOther = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('+')));
    const __m128i any = _mm_or_si128(_mm_or_si128(isDigit, isControl), isOther);
    mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(any))) << (16 * i);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<std::uint64_t>(kChecksumLead[p[i]]) << i;
  return mask;
#endif
}

std::uint32_t SumBytes(const unsigned char* p, std::size_t n) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

}  // namespace

bool PassesMagicFilter(const unsigned char* block) {
  const unsigned char* m = block + kMagicOffset;
  return m[0] == 'u' || m[0] == 'G' || m[1] == 's' || m[1] == 'N' || m[2] == 't' || m[2] == 'U' || m[3] == 'a' ||
         m[3] == 't' || m[4] == 'r' || m[4] == 'a';
}

Verdict TestHeader(const unsigned char* block, HeaderTest test) {
  if (test.magicFilter && !PassesMagicFilter(block)) return Verdict::kFiltered;
  const std::uint64_t stored = tar::ParseOctalField(block + kChksumOffset, kChksumWidth);
  if (stored == 0) return Verdict::kRejected;
  const std::uint32_t sum =
      SumBytes(block, kBlockSize) - SumBytes(block + kChksumOffset, kChksumWidth) + kChksumWidth * 0x20;
  if (stored != sum) return Verdict::kRejected;
  if (test.typeflagTest && block[kTypeflagOffset] >= 0x80) return Verdict::kRejected;
  if (block[kNameOffset] == 0) return Verdict::kRejected;
  return Verdict::kAccepted;
}

HeaderFinder::HeaderFinder(const unsigned char* buffer, std::int64_t base, HeaderTest test, ProgressMark mark)
    : m_buffer(buffer), m_base(base), m_test(test), m_mark(std::move(mark)) {}

std::uint32_t HeaderFinder::BlockSum(std::size_t offset) {
  // Neighbouring candidates share most of their bytes: move the window
  // instead of summing 512 bytes again.
  if (m_haveSum && offset > m_sumOffset && offset - m_sumOffset < kBlockSize) {
    const std::size_t step = offset - m_sumOffset;
    m_sum += SumBytes(m_buffer + m_sumOffset + kBlockSize, step);
    m_sum -= SumBytes(m_buffer + m_sumOffset, step);
  } else {
    m_sum = SumBytes(m_buffer + offset, kBlockSize);
  }
  m_haveSum = true;
  m_sumOffset = offset;
  return m_sum;
}

Verdict HeaderFinder::Test(std::size_t offset) {
  const unsigned char* block = m_buffer + offset;
  if (m_test.magicFilter && !PassesMagicFilter(block)) return Verdict::kFiltered;
  const std::uint64_t stored = tar::ParseOctalField(block + kChksumOffset, kChksumWidth);
  if (stored == 0 || stored > kMaxChecksum) return Verdict::kRejected;
  const std::uint32_t sum = BlockSum(offset) - SumBytes(block + kChksumOffset, kChksumWidth) + kChksumWidth * 0x20;
  if (stored != sum) return Verdict::kRejected;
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
  const unsigned char* lead = m_buffer + kChksumOffset;
  // The first offset at or after `from` whose next position is a multiple
  // of the progress step.
  const std::int64_t firstNext = m_base + static_cast<std::int64_t>(from) + 1;
  std::size_t markOffset =
      static_cast<std::size_t>((firstNext + kProgressStep - 1) / kProgressStep * kProgressStep - 1 - m_base);
  std::size_t o = from;
  std::uint64_t cached = 0;
  std::size_t cachedOffset = SIZE_MAX;
  while (o < to) {
    if (!platform::IsRunning()) return {Status::kStopped, o};
    const std::size_t stretchEnd = std::min(to, o + kPollInterval);
    for (; o < stretchEnd; o += 64) {
      const std::size_t groupEnd = std::min(stretchEnd, o + 64);
      // Offsets whose checksum field cannot match are rejected unseen; the
      // masks read up to 128 bytes past o, never past the buffer (a whole
      // header follows every offset below `to`).
      // Bit i: the bytes at i, i + 1 and i + 2 may all belong to a number.
      const std::uint64_t here = cachedOffset == o ? cached : LeadMask64(lead + o);
      cached = LeadMask64(lead + o + 64);
      cachedOffset = o + 64;
      std::uint64_t mask = here & (here >> 1 | cached << 63) & (here >> 2 | cached << 62);
      if (groupEnd - o < 64) mask &= (std::uint64_t{1} << (groupEnd - o)) - 1;
      while (mask != 0) {
        const std::size_t x = o + static_cast<std::size_t>(std::countr_zero(mask));
        mask &= mask - 1;
        for (; markOffset < x; markOffset += kProgressStep)
          if (!MarkSkipped(markOffset)) return {Status::kStopped, markOffset + 1};
        const Verdict v = Test(x);
        if (v == Verdict::kAccepted) return {Status::kFound, x};
        if (markOffset == x) {
          markOffset += kProgressStep;
          if (v == Verdict::kRejected && !m_mark(m_base + static_cast<std::int64_t>(x) + 1))
            return {Status::kStopped, x + 1};
        }
      }
      for (; markOffset < groupEnd; markOffset += kProgressStep)
        if (!MarkSkipped(markOffset)) return {Status::kStopped, markOffset + 1};
    }
    o = std::min(o, stretchEnd);
  }
  return {Status::kEnd, to};
}

}  // namespace tar_format

std::uint64_t tar::ParseOctalField(const unsigned char* field, std::size_t width) {
  std::size_t i = 0;
  while (i < width && tar_format::IsFieldSpace(field[i])) ++i;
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

std::int64_t tar::ReadMemberSize(const unsigned char* header) {
  const unsigned char* field = header + tar_format::kSizeOffset;
  if (field[0] == 0x80) {
    // Base-256: the other eleven bytes, big-endian.
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < tar_format::kSizeWidth; ++i) {
      if (value > (static_cast<std::uint64_t>(kMaxMemberSize) >> 8)) return kMaxMemberSize;
      value = value << 8 | field[i];
    }
    return value > static_cast<std::uint64_t>(kMaxMemberSize) ? kMaxMemberSize : static_cast<std::int64_t>(value);
  }
  const std::uint64_t value = ParseOctalField(field, tar_format::kSizeWidth);
  return value > static_cast<std::uint64_t>(kMaxMemberSize) ? kMaxMemberSize : static_cast<std::int64_t>(value);
}
